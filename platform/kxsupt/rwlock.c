/* kxsupt: rwlock */
#include "kxsupt.h"
