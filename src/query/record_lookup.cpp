// The one keyed lookup: the record of a key in the registry database that
// holds an mrtype, for a locale, with one retry in the default locale.
#include <cstdio>

#include "internal.h"
#include "query/registry_read.h"
#include "support/bytes.h"
#include "support/registry_layout.h"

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

uint8_t *lookup(uint32_t crc, const char *locale, uint32_t mrtype, uint8_t *delimiter,
                uint8_t *usedDefault) {
    kxq::HandlePtr handle = kxq::openWithDefault(mrtype, locale, kTexts, usedDefault);
    if (!handle) return nullptr;

    uint32_t count = 0;
    kx::HeapPtr<uint8_t> blob = kxq::readIndexBlob(handle.get(), kTexts, delimiter, count);
    if (!blob) return nullptr;

    const uint8_t *entry = kx::registry::findEntry(blob.get(), count, crc);
    if (!entry) {
        mrlogprintf(3, KX_LOG_TAG, "getMrRecordByCRC: error crc: %X not found\n", crc);
        return nullptr;
    }
    // A cached index that no longer fits its file is caught by the handle
    // when it switches to the file (fseekMrDBHandle); it is told which entry
    // the seek is for.
    const uint32_t offset = kx::loadBe24(entry + kx::registry::kRecordOffsetAt);
    kxNoteSoughtSlot(handle.get(), static_cast<uint32_t>((entry - blob.get()) / kx::registry::kEntrySize));
    blob.reset();

    kxq::RecordRead outcome = kxq::RecordRead::ok;
    return kxq::readRecordAt(handle.get(), offset, kTexts, outcome).release();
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
