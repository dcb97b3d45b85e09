// The one keyed lookup: the record of a key in the registry database that
// holds an mrtype, for a locale, with one retry in the default locale.
//
// When the cache serves only the index, the record comes from the file, and
// the two may be of different versions: a file replaced by hand under the
// running cache service is read through the index of the file it replaced.
// What the lookup reads anyway (the record's length against the index's
// offsets, the file's size, a message's stored identifier) shows most such
// mismatches, and the lookup then reads the file's own index instead of
// answering with whatever record the old offset meets.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "internal.h"
#include "query/record_items.h"
#include "query/registry_read.h"
#include "support/bytes.h"
#include "support/error_text.h"

namespace {

constexpr kxq::ReadTexts kTexts = {
    "getMrRecordByCRC: openMrDBHandle failed for locale: %s\n",
    "getMrRecordByCRC: openMrDBHandle using default locale: %s\n",
    "getMrRecordByCRC: binary signature unknown: %X\n",
    "getMrRecordByCRC: index entry count %u too large for a 32-bit index size\n",
    "getMrRecordByCRC: cache index handle without an index blob\n",
    "getMrRecordByCRC: index blob size: %u count: %u\n",
    "getMrRecordByCRC: offset=0x%x\n",
    "getMrRecordByCRC: failed fseek error: %s\n",
    "getMrRecordByCRC: malformed record at offset=0x%x: %s\n",
};

// Binary search over `count` 8-byte entries sorted by their big-endian key,
// compared as unsigned 32-bit numbers. The entry, or null.
const uint8_t *findEntry(const uint8_t *blob, uint32_t count, uint32_t key) {
    uint32_t low = 0;
    uint32_t high = count;
    while (low < high) {
        const uint32_t mid = low + (high - low) / 2;
        const uint8_t *entry = blob + 8u * static_cast<size_t>(mid);
        const uint32_t entryKey = kx::loadBe32(entry);
        if (key < entryKey)
            high = mid;
        else if (key > entryKey)
            low = mid + 1;
        else
            return entry;
    }
    return nullptr;
}

// What one pass over an index and its record gave.
struct Found {
    kx::HeapPtr<uint8_t> record;
    bool entryFound = false;  // the key was in the index: the record was read for
    bool fitsIndex = true;    // see lengthFitsIndex and idFitsKey; checked for a cache index only
    kxq::RecordRead outcome = kxq::RecordRead::ok;
    uint32_t offset = 0;
};

// The least record offset of the index above `offset`; 0 when none is.
uint32_t nextRecordStart(const uint8_t *blob, uint32_t count, uint32_t offset) {
    uint32_t next = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t at = kxq::entryOffset(blob, i);
        if (at > offset && (next == 0 || at < next)) next = at;
    }
    return next;
}

// True when a record of `length` at the `offset` of entry `i` ends where the
// index says it must: the records of a registry file lie back to back
// behind its index, so each ends where the next one in the file begins (the
// least offset of the index above its own), and the last one before the
// file's final byte. Records written in key order are checked against the
// next entry alone; only a mismatch there costs a look at the whole index.
bool lengthFitsIndex(const uint8_t *blob, uint32_t count, uint32_t i, uint32_t offset,
                     uint32_t length, const MrDBHandle *handle) {
    const uint32_t end = offset + length;
    if (i + 1 < count && kxq::entryOffset(blob, i + 1) == end) return true;
    const uint32_t next = nextRecordStart(blob, count, offset);
    if (next != 0) return next == end;
    if (handle->kind != MRH_FILE || !handle->source) return true;
    struct stat st;
    const int fd = fileno(static_cast<FILE *>(handle->source));
    // A file without its final byte is still read by every lookup.
    return fd < 0 || fstat(fd, &st) != 0 || st.st_size == off_t(end) + 1 ||
           st.st_size == off_t(end);
}

// False when a message record stores an identifier (its first item of MDT
// type 1) whose CRC-32 is not the key it was looked up by.
bool idFitsKey(const uint8_t *record, uint32_t dbtype, uint32_t crc) {
    if (dbtype != MRDB_MESSAGES) return true;
    kxq::ItemWalker items(const_cast<uint8_t *>(record));
    kxq::RecordItem item;
    while (items.next(item))
        if (item.mdtType == kxq::kMdtId) return !item.terminated() || mr_crc32_str(item.text()) == crc;
    return true;
}

// Reads the index of an open handle, finds `crc` in it and reads its
// record. With `checkFit` (the index came from the cache, the record comes
// from the file) a record that does not fit the index is not read on, or
// not handed out, and `fitsIndex` says so.
Found findAndRead(MrDBHandle *handle, uint32_t crc, uint8_t *delimiter, bool checkFit) {
    Found found;
    uint32_t count = 0;
    kx::HeapPtr<uint8_t> blob = kxq::readIndexBlob(handle, kTexts, delimiter, count);
    if (!blob) return found;

    const uint8_t *entry = findEntry(blob.get(), count, crc);
    if (!entry) {
        mrlogprintf(3, KX_LOG_TAG, "getMrRecordByCRC: error crc: %X not found\n", crc);
        return found;
    }
    found.entryFound = true;
    found.offset = kx::loadBe24(entry + 5);
    const uint32_t i = static_cast<uint32_t>((entry - blob.get()) / 8);

    // The blob is held until the record's length has been read.
    uint16_t length = 0;
    if (!kxq::seekRecord(handle, found.offset, kTexts, length, found.outcome)) {
        found.fitsIndex = false;
        return found;
    }
    if (checkFit && !lengthFitsIndex(blob.get(), count, i, found.offset, length, handle)) {
        found.fitsIndex = false;
        return found;
    }
    blob.reset();

    found.record = kxq::readRecordBody(handle, found.offset, length, kTexts, found.outcome);
    if (!found.record) {
        found.fitsIndex = found.outcome == kxq::RecordRead::allocFailed;
    } else if (checkFit && !idFitsKey(found.record.get(), handle->dbtype, crc)) {
        found.record.reset();
        found.fitsIndex = false;
    }
    return found;
}

uint8_t *lookup(uint32_t crc, const char *locale, uint32_t mrtype, uint8_t *delimiter,
                uint8_t *usedDefault) {
    kxq::HandlePtr handle = kxq::openWithDefault(mrtype, locale, kTexts, usedDefault);
    if (!handle) return nullptr;

    const bool cacheIndex = handle->kind == MRH_CACHE_INDEX;
    Found found = findAndRead(handle.get(), crc, delimiter, cacheIndex);
    // A record that fits, a key the index does not hold, or a failure that
    // reading again cannot mend (no memory, no file) is the answer.
    if (!cacheIndex || !found.entryFound || found.fitsIndex || !handle->source)
        return found.record.release();

    // The index came from the cache and the record from the file, and they
    // do not belong together. The lookup is served as if the cache held no
    // index for the file: from the file's own header and index.
    mrlogprintf(3, KX_LOG_TAG,
                "getMrRecordByCRC: record at offset=0x%x does not fit the cache's index, "
                "reading the file's own index\n",
                found.offset);
    errno = 0;
    if (fseekMrDBHandle(handle.get(), 0, SEEK_SET) != 0) {
        const int err = errno;
        char reason[128];
        mrlogprintf(3, KX_LOG_TAG, kTexts.seekFailed, kx::errorText(err, reason));
        return nullptr;
    }
    return findAndRead(handle.get(), crc, delimiter, false).record.release();
}

}  // namespace

uint8_t *getMrRecordByCRC(uint32_t crc, const char *locale, uint32_t mrtype, uint8_t *delimiter,
                          uint8_t *usedDefault) {
    mrlogprintf(5, KX_LOG_TAG, "getMrRecordByCRC: entry\n");
    if (usedDefault) *usedDefault = 0;
    uint8_t *record = lookup(crc, locale, mrtype, delimiter, usedDefault);
    mrlogprintf(5, KX_LOG_TAG, "getMrRecordByCRC: exit %p\n", static_cast<void *>(record));
    return record;
}
