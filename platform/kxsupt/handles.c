/* kxsupt: handles */
#include "kxsupt.h"
