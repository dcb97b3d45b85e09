#include "securecompat.h"
