/* kxsupt: files */
#include <stdint.h>
#include <sys/stat.h>

#include "kxsupt.h"

/* 0 with the size stored; -1 for a null argument (nothing stored), a path
 * that cannot be examined (0 stored) or a size that 32 bits cannot hold
 * (UINT32_MAX stored). */
int SMGetSizeOfFile(const char *path, uint32_t *size) {
    struct stat st;
    if (!path || !size) return -1;
    if (stat(path, &st) != 0) {
        *size = 0;
        return -1;
    }
    if (st.st_size < 0 || (uint64_t)st.st_size > UINT32_MAX) {
        *size = UINT32_MAX;
        return -1;
    }
    *size = (uint32_t)st.st_size;
    return 0;
}
