/*
 * securecompat.h - bounds-checked string functions (stand-in build).
 *
 * Each function never writes beyond `destsz` bytes of `dest`. When the result
 * does not fit (with its terminating zero), or an argument is null, the
 * destination is left as an empty text (when destsz is at least 1) and a
 * non-zero error is returned. A destsz of 0 writes nothing.
 */
#ifndef SECURECOMPAT_H
#define SECURECOMPAT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SECURECOMPAT_EOK 0
#define SECURECOMPAT_EINVAL 22
#define SECURECOMPAT_ERANGE 34

/* Copies src into dest. */
int strcpy_s(char *dest, size_t destsz, const char *src);
/* Appends src to the text in dest. */
int strcat_s(char *dest, size_t destsz, const char *src);
/* Appends at most count bytes of src (stopping at its zero) to dest. */
int strncat_s(char *dest, size_t destsz, const char *src, size_t count);

#ifdef __cplusplus
}
#endif

#endif
