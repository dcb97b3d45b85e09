// Reading a registry database through a handle: the steps that the record
// lookup (getMrRecordByCRC) and the enumeration (getMrRecordsByType) share.
// Each caller passes its own log texts, so that every line names the
// function that writes it.
#pragma once

#include <cstdint>
#include <memory>

#include "internal.h"
#include "support/bytes.h"
#include "support/heap.h"
#include "support/registry_layout.h"
#include "support/registry_walk.h"

namespace kxq {

// Closes a handle through the exported closeMrDBHandle.
struct HandleCloser {
    void operator()(MrDBHandle *handle) const { closeMrDBHandle(handle); }
};
using HandlePtr = std::unique_ptr<MrDBHandle, HandleCloser>;

// The log lines of one reader, each a printf format naming the reader.
struct ReadTexts {
    const char *openFailed;    // %s locale
    const char *usingDefault;  // %s default locale
    const char *signature;     // %X first four header bytes
    const char *countTooLarge; // %u entryCount
    const char *noCacheBlob;   // (no arguments)
    const char *indexSize;     // %u size, %u count
    const char *offset;        // %x recordOffset
    const char *seekFailed;    // %s strerror
    const char *malformed;     // %x recordOffset, %s reason
};

// Opens a handle for mrtype and locale; when none opens, logs the failure,
// falls back to the default locale and sets *usedDefault (when not null) to 1
// if that handle opens. Null when neither opens.
HandlePtr openWithDefault(uint32_t mrtype, const char *locale, const ReadTexts &texts,
                          uint8_t *usedDefault);

// The whole index blob of an open handle, positioned at its start: after the
// file header, or the cache's index image for an MRH_CACHE_INDEX handle (the
// delimiter is then '~'). Writes the header's delimiter to `delimiter` when
// not null, as soon as it is known. Null on failure, with its line logged.
kx::HeapPtr<uint8_t> readIndexBlob(MrDBHandle *handle, const ReadTexts &texts, uint8_t *delimiter,
                                   uint32_t &count);

// The record offset of entry `i` of an index blob.
inline uint32_t entryOffset(const uint8_t *blob, uint32_t i) {
    return kx::registry::decodeEntry(blob + kx::registry::kEntrySize * static_cast<size_t>(i)).offset;
}

enum class RecordRead {
    ok,
    seekFailed,    // logged here
    lengthFailed,  // logged by the handle's read
    allocFailed,
    bodyFailed,    // logged by the handle's read
    malformed,     // logged here
};

// Positions the handle at `offset` and reads the record there into a sound
// record copy (see recordFault). The outcome tells the caller what failed.
kx::HeapPtr<uint8_t> readRecordAt(MrDBHandle *handle, uint32_t offset, const ReadTexts &texts,
                                  RecordRead &outcome);

// The record keyed by the CRC-32 of `id` (mr_crc32_str) in the database of
// mrtype for locale, as the lookups by identifier and by string find it; when
// there is none, logs `notFound` (a level-3 format with %s id, %s locale) and
// gives null. `delimiter` as for getMrRecordByCRC.
kx::HeapPtr<uint8_t> recordById(const char *id, const char *locale, uint32_t mrtype,
                                uint8_t *delimiter, const char *notFound);

}  // namespace kxq
