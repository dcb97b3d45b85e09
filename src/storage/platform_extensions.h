// The platform library's own extensions (kxsupt.h marks them [ours]),
// beyond the eleven calls every platform offers: referred to weakly, so that
// the library loads beside a platform library with only those eleven, and
// used only where they are defined (a null address otherwise). Without them
// a segment is attached for each lookup, its size is not known, and every
// read is bounded by the segment's own tables and blob lengths alone.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
int SMSharedMemGetView(uint32_t handle, void **address, uint32_t *size) __attribute__((weak));
int SMSharedMemIsWritable(uint32_t handle) __attribute__((weak));
int SMTakeRefusal(char *out, size_t size) __attribute__((weak));
int SMTakeWatchNotice(char *out, size_t size) __attribute__((weak));
void SMViewBegin(void) __attribute__((weak));
void SMViewBeginUnlooked(void) __attribute__((weak));
void SMViewEnd(void) __attribute__((weak));
const char *SMNamePrefix(void) __attribute__((weak));
}
