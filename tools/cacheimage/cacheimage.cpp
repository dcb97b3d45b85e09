#include "cacheimage.h"
