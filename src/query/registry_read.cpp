#include "query/registry_read.h"

#include <cerrno>
#include <cstring>

#include "query/record_items.h"
#include "support/bytes.h"
#include "support/environment.h"
#include "support/error_text.h"
#include "support/registry_layout.h"

namespace kxq {
namespace {

using kx::registry::kCacheDelimiter;
using kx::registry::kEntrySize;
using kx::registry::kHeaderSize;

// True when the first four header bytes are the signature of `dbtype`.
bool signatureMatches(const uint8_t *header, uint32_t dbtype) {
    if (dbtype >= getMrFileStaticPropCount()) return false;
    const MrFileStaticProp *props = getMrFileStaticProp();
    const char *expected = props ? props[dbtype].signature : nullptr;
    if (!expected) return false;
    for (int i = 0; i < 4; ++i) {
        // A shorter expected signature ends at its zero, which no header
        // byte equal to it can pass.
        if (expected[i] == '\0' || header[i] != static_cast<uint8_t>(expected[i])) return false;
    }
    return true;
}

// The header's first four bytes as the signature line shows them. A
// process started with more privileges than its invoker shows 0 instead:
// its log may be one the invoker reads, and the bytes, of a file the
// invoker may not read, are not theirs to learn.
uint32_t shownSignature(const uint8_t *header) {
    return kx::isSecureProcess() ? 0 : kx::loadBe32(header);
}

}  // namespace

HandlePtr openWithDefault(uint32_t mrtype, const char *locale, const ReadTexts &texts,
                          uint8_t *usedDefault) {
    HandlePtr handle(openMrDBHandle(mrtype, locale, nullptr));
    if (handle) return handle;
    mrlogprintf(3, KX_LOG_TAG, texts.openFailed, kxShow(locale));
    const char *fallback = getLocaleByIndex(0);
    mrlogprintf(5, KX_LOG_TAG, texts.usingDefault, kxShow(fallback));
    handle.reset(openMrDBHandle(mrtype, fallback, nullptr));
    if (handle && usedDefault) *usedDefault = 1;
    return handle;
}

kx::HeapPtr<uint8_t> readIndexBlob(MrDBHandle *handle, const ReadTexts &texts, uint8_t *delimiter,
                                   uint32_t &count) {
    count = 0;
    uint32_t size = 0;
    const KxHandleIndex index = kxHandleIndexOf(handle, &size);
    if (index != KxHandleIndex::inHeader) {
        if (delimiter) *delimiter = kCacheDelimiter;
        if (index == KxHandleIndex::missing) {
            mrlogprintf(3, KX_LOG_TAG, "%s", texts.noCacheBlob);
            return nullptr;
        }
        count = size / kEntrySize;
    } else {
        uint8_t header[kHeaderSize] = {};
        uint32_t position = 0;
        if (readAndAdvanceMrDBHandle(header, kHeaderSize, handle, &position) != MR_OK)
            return nullptr;
        if (!signatureMatches(header, handle->dbtype)) {
            mrlogprintf(3, KX_LOG_TAG, texts.signature, shownSignature(header));
            return nullptr;
        }
        if (delimiter) *delimiter = header[kx::registry::kDelimiterAt];
        const uint32_t entries = kx::loadBe32(header + kx::registry::kEntryCountAt);
        // The index blob is 8 bytes per entry and its size a 32-bit number.
        if (entries > UINT32_MAX / kEntrySize) {
            mrlogprintf(3, KX_LOG_TAG, texts.countTooLarge, entries);
            return nullptr;
        }
        count = entries;
        size = entries * kEntrySize;
    }
    mrlogprintf(5, KX_LOG_TAG, texts.indexSize, size, count);

    // Filled end to end by the read below, or released unread when it fails.
    kx::HeapPtr<uint8_t> blob = kx::heapUnfilled(size);
    if (!blob) {
        count = 0;
        return nullptr;
    }
    uint32_t position = 0;
    if (readAndAdvanceMrDBHandle(blob.get(), size, handle, &position) != MR_OK) {
        count = 0;
        return nullptr;
    }
    return blob;
}

kx::HeapPtr<uint8_t> readRecordAt(MrDBHandle *handle, uint32_t offset, const ReadTexts &texts,
                                  RecordRead &outcome) {
    mrlogprintf(5, KX_LOG_TAG, texts.offset, offset);
    errno = 0;
    if (fseekMrDBHandle(handle, static_cast<int32_t>(offset), SEEK_SET) != 0) {
        const int err = errno;
        char reason[128];
        mrlogprintf(3, KX_LOG_TAG, texts.seekFailed, kx::errorText(err, reason));
        outcome = RecordRead::seekFailed;
        return nullptr;
    }
    uint8_t lengthBytes[2] = {};
    if (readAndAdvanceMrDBHandle(lengthBytes, sizeof lengthBytes, handle, nullptr) != MR_OK) {
        outcome = RecordRead::lengthFailed;
        return nullptr;
    }
    const uint16_t length = kx::loadBe16(lengthBytes);
    // A record cannot be shorter than its own head: reading its body would
    // count length - 2 below zero.
    if (length < kRecordHeadSize) {
        mrlogprintf(3, KX_LOG_TAG, texts.malformed, offset, "length below 4");
        outcome = RecordRead::malformed;
        return nullptr;
    }
    kx::HeapPtr<uint8_t> record = kx::heapZeroed(length);
    if (!record) {
        outcome = RecordRead::allocFailed;
        return nullptr;
    }
    kx::storeBe16(record.get(), length);
    if (readAndAdvanceMrDBHandle(record.get() + 2, length - 2u, handle, nullptr) != MR_OK) {
        outcome = RecordRead::bodyFailed;
        return nullptr;
    }
    if (const char *why = recordFault(record.get(), length)) {
        mrlogprintf(3, KX_LOG_TAG, texts.malformed, offset, why);
        outcome = RecordRead::malformed;
        return nullptr;
    }
    outcome = RecordRead::ok;
    return record;
}

kx::HeapPtr<uint8_t> recordById(const char *id, const char *locale, uint32_t mrtype,
                                uint8_t *delimiter, const char *notFound) {
    uint8_t usedDefault = 0;
    kx::HeapPtr<uint8_t> record(
        getMrRecordByCRC(mr_crc32_str(id), locale, mrtype, delimiter, &usedDefault));
    if (!record) mrlogprintf(3, KX_LOG_TAG, notFound, kxShow(id), kxShow(locale));
    return record;
}

}  // namespace kxq
