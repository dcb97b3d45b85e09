// Routines shared inside the library and hidden from its users. Exported
// functions are declared in kxmsgreg.h and are always called by their
// exported names, so that a host program may interpose them.
#pragma once

#include <cstdint>

#include "kxmsgreg.h"

#define KX_LOG_TAG 9u

// The text a log line shows for a null text.
inline const char *kxShow(const char *text) { return text ? text : ""; }

// Query subsystem: the one keyed lookup. Returns a zero-filled calloc'd copy
// of the whole record (length as stored), or null.
uint8_t *getMrRecordByCRC(uint32_t crc, const char *locale, uint32_t mrtype, uint8_t *delimiter,
                          uint8_t *usedDefault);

// Query subsystem: copies `text` into dest replacing placeholders with args.
void substituteMrArgs(char *dest, uint32_t destSize, char *text, uint8_t delimiter,
                      const char *args);

// Support subsystem: extends a finished CRC-32 by `count` bytes.
uint32_t crc32_update(uint32_t crc, const uint8_t *bytes, uint32_t count);

// Storage subsystem: the name of an mrtype for log lines ("MSGREG", ...);
// never reads the name table beyond its nine entries.
const char *mrtName(uint32_t mrtype);

// Storage subsystem: the bytes that a cache record serves (behind its blob's
// length word) and their number, cut to what the attached segment holds;
// the cursor does not move. False when the record serves nothing.
bool kxCacheServedBytes(const MrCache *cache, const uint8_t **bytes, uint32_t *length);

// Storage subsystem: how the index of a handle is read.
enum class KxHandleIndex {
    inHeader,  // from the registry image: its header, then the index behind it
    cached,    // a cached index blob alone (no header), of *size bytes
    missing,   // a cached-index handle whose record serves no blob
};
// For a handle that serves a cached index blob only (until its first seek),
// the blob's size in bytes; every other handle reads its header.
KxHandleIndex kxHandleIndexOf(const MrDBHandle *handle, uint32_t *size);

// Storage subsystem: the next seek of `handle` (in this thread) goes to the
// record of entry `slot` of the cached index the handle served. Only a
// hint: the handle takes it when that entry's record lies where the seek
// goes, and finds the entry itself otherwise.
void kxNoteSoughtSlot(const MrDBHandle *handle, uint32_t slot);

// Storage subsystem: `handle`'s reader (in this thread) goes on to every
// entry of the cached index it reads, not only to one: at its switch to the
// file the handle compares the file's whole index with the cached one, not
// only the entry count and the sought entry.
void kxCheckWholeIndex(const MrDBHandle *handle);

// Storage subsystem: whether the last switch of `handle` to its registry
// file, in this thread, found that the file no longer fits the cached index
// it served (the seek was then made through the file's own index). Asked
// once: the answer is forgotten afterwards. A reader that goes on from the
// cached index (the enumeration) reads the file's own index instead.
bool kxIndexReplaced(const MrDBHandle *handle);
