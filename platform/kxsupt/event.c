/* kxsupt: event */
#include "kxsupt.h"
