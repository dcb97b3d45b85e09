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
    kxq::RecordRead outcome = kxq::RecordRead::ok;
    uint32_t offset = 0;
    uint32_t nextStart = 0;  // see nextRecordStart; asked for only for a cache index
};

// Where the record at `offset` ends in the file an index was made for: the
// records of a registry file lie back to back behind the index, so a record
// ends where the next one in the file begins, at the least offset of the
// index above its own. 0 when it is the last record, which ends before the
// file's final byte.
uint32_t nextRecordStart(const uint8_t *blob, uint32_t count, uint32_t offset) {
    uint32_t next = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t at = kxq::entryOffset(blob, i);
        if (at > offset && (next == 0 || at < next)) next = at;
    }
    return next;
}

// Reads the index of an open handle, finds `crc` in it and reads its record.
Found findAndRead(MrDBHandle *handle, uint32_t crc, uint8_t *delimiter, bool wantNextStart) {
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
    if (wantNextStart) found.nextStart = nextRecordStart(blob.get(), count, found.offset);
    blob.reset();

    found.record = kxq::readRecordAt(handle, found.offset, kTexts, found.outcome);
    return found;
}

// True unless what was read shows that the record at the offset a cache
// index gave is not the record the index names for `crc`: the cache's index
// was made for another version of the file than the one read now (the file
// was replaced behind the cache service). The record must end where the
// index says the next one begins (or, the last one, at the file's end), and
// a message record that stores its identifier must store one whose CRC-32
// is the key.
bool recordFitsIndex(const Found &found, MrDBHandle *handle, uint32_t crc) {
    uint8_t *record = found.record.get();
    const uint32_t end = found.offset + kxq::recordLength(record);
    if (found.nextStart != 0) {
        if (end != found.nextStart) return false;
    } else if (handle->kind == MRH_FILE && handle->source) {
        struct stat st;
        const int fd = fileno(static_cast<FILE *>(handle->source));
        // A file without its final byte is still read by every lookup.
        if (fd >= 0 && fstat(fd, &st) == 0 && st.st_size != off_t(end) + 1 && st.st_size != off_t(end))
            return false;
    }
    if (handle->dbtype == MRDB_MESSAGES) {
        kxq::ItemWalker items(record);
        kxq::RecordItem item;
        while (items.next(item)) {
            if (item.mdtType != kxq::kMdtId) continue;
            return !item.terminated() || mr_crc32_str(item.text()) == crc;
        }
    }
    return true;
}

uint8_t *lookup(uint32_t crc, const char *locale, uint32_t mrtype, uint8_t *delimiter,
                uint8_t *usedDefault) {
    kxq::HandlePtr handle = kxq::openWithDefault(mrtype, locale, kTexts, usedDefault);
    if (!handle) return nullptr;

    const bool cacheIndex = handle->kind == MRH_CACHE_INDEX;
    Found found = findAndRead(handle.get(), crc, delimiter, cacheIndex);
    if (!cacheIndex || !found.entryFound) return found.record.release();
    // The index came from the cache and the record from the file. A record
    // that fits it, or a failure that rereading cannot mend (no memory, no
    // file), is the answer.
    if (found.record ? recordFitsIndex(found, handle.get(), crc)
                     : found.outcome == kxq::RecordRead::allocFailed || !handle->source)
        return found.record.release();

    // Otherwise the lookup is served as if the cache held no index for the
    // file: from the file's own header and index.
    mrlogprintf(3, KX_LOG_TAG,
                "getMrRecordByCRC: record at offset=0x%x does not fit the cache's index, "
                "reading the file's own index\n",
                found.offset);
    found.record.reset();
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
