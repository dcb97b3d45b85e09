/*
 * securecompat.c - bounds-checked string functions (stand-in build).
 *
 * Every function decides whether the whole result fits before it writes
 * anything, and never writes at or beyond dest + destsz. A result that does
 * not fit, or a null argument, leaves dest as an empty text (when there is
 * room for one) and returns an error. Sources are read only up to their
 * terminating zero or up to the number of bytes that could still fit,
 * whichever comes first.
 */
#include "securecompat.h"

#include <string.h>

/* Length of s when it is shorter than limit; limit otherwise. Reads at most
 * limit bytes of s. */
static size_t boundedLength(const char *s, size_t limit) {
    const char *zero = memchr(s, '\0', limit);
    return zero ? (size_t)(zero - s) : limit;
}

/* Appends at most count bytes of src to the text in dest. */
static int appendBounded(char *dest, size_t destsz, const char *src, size_t count) {
    size_t used, room, n;

    if (dest == NULL || destsz == 0) return SECURECOMPAT_EINVAL;
    used = boundedLength(dest, destsz);
    if (used == destsz) {
        /* dest holds no terminated text within its size */
        dest[0] = '\0';
        return SECURECOMPAT_EINVAL;
    }
    if (src == NULL) {
        dest[0] = '\0';
        return SECURECOMPAT_EINVAL;
    }
    room = destsz - used - 1; /* bytes that fit before the final zero */
    /* A length of room + 1 means "more than fits"; count caps the length. */
    n = boundedLength(src, (count < room + 1) ? count : room + 1);
    if (n > room) {
        dest[0] = '\0';
        return SECURECOMPAT_ERANGE;
    }
    memcpy(dest + used, src, n);
    dest[used + n] = '\0';
    return SECURECOMPAT_EOK;
}

int strcpy_s(char *dest, size_t destsz, const char *src) {
    size_t n;

    if (dest == NULL || destsz == 0) return SECURECOMPAT_EINVAL;
    if (src == NULL) {
        dest[0] = '\0';
        return SECURECOMPAT_EINVAL;
    }
    n = boundedLength(src, destsz);
    if (n == destsz) {
        dest[0] = '\0';
        return SECURECOMPAT_ERANGE;
    }
    memmove(dest, src, n);
    dest[n] = '\0';
    return SECURECOMPAT_EOK;
}

int strcat_s(char *dest, size_t destsz, const char *src) {
    return appendBounded(dest, destsz, src, (size_t)-1);
}

int strncat_s(char *dest, size_t destsz, const char *src, size_t count) {
    return appendBounded(dest, destsz, src, count);
}
