/* kxsupt: names */
#include "kxsupt.h"
