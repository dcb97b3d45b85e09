/*
 * kxsupt: object names.
 *
 * Every named object of this library is the POSIX object "/" + prefix + name,
 * the prefix being the value of KXSUPT_NAME_PREFIX (read at every call; unset
 * or empty means none). The prefix is a name space for tests, which must
 * never touch the machine's real objects.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "kxsupt.h"
#include "kxsupt_private.h"

int kxsuptObjectName(const char *name, char out[KXSUPT_NAME_SIZE]) {
    out[0] = '\0';
    if (name == NULL || name[0] == '\0' || strchr(name, '/') != NULL) {
        errno = EINVAL;
        return -1;
    }
    const char *prefix = getenv("KXSUPT_NAME_PREFIX");
    if (prefix == NULL) prefix = "";
    if (strchr(prefix, '/') != NULL) {
        errno = EINVAL;
        return -1;
    }
    size_t p = strlen(prefix);
    size_t n = strlen(name);
    /* room: '/', prefix, name, terminating zero */
    if (p >= KXSUPT_NAME_SIZE - 2 || n > KXSUPT_NAME_SIZE - 2 - p) {
        errno = ENAMETOOLONG;
        return -1;
    }
    out[0] = '/';
    memcpy(out + 1, prefix, p);
    memcpy(out + 1 + p, name, n);
    out[1 + p + n] = '\0';
    return 0;
}
