/* kxsupt: files */
#include "kxsupt.h"
