// See environment.h.
#include "support/environment.h"

#include <sys/auxv.h>
#include <unistd.h>

#include <cstdlib>

namespace kx {

bool isSecureProcess() { return getauxval(AT_SECURE) != 0; }

bool isPrivilegedProcess() { return isSecureProcess() || geteuid() == 0; }

const char *environmentValue(const char *name) {
    // secure_getenv answers from the same AT_SECURE flag the loader was given.
    return secure_getenv(name);
}

}  // namespace kx
