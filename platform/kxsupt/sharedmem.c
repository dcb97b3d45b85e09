/* kxsupt: sharedmem */
#include "kxsupt.h"
