// Every value of a registry type, as identifier and description pairs.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "internal.h"
#include "query/record_items.h"
#include "query/registry_read.h"
#include "support/heap.h"

namespace {

constexpr kxq::ReadTexts kTexts = {
    "getMrRecordsByType: openMrDBHandle failed for locale: %s\n",
    "getMrRecordsByType: openMrDBHandle using default locale: %s\n",
    "getMrRecordsByType: binary signature unknown: %X\n",
    "getMrRecordsByType: index entry count %u too large for a 32-bit index size\n",
    "getMrRecordsByType: cache index handle without an index blob\n",
    "getMrRecordsByType: index blob size: %u count: %u\n",
    "getMrRecordsByType: offset=0x%x\n",
    "getMrRecordsByType: failed fseek error: %s\n",
    "getMrRecordsByType: malformed record at offset=0x%x: %s\n",
};

// The records of one registry database, each a sound record copy. Owns the
// array and every record still in it.
class RecordList {
  public:
    RecordList() = default;
    RecordList(const RecordList &) = delete;
    RecordList &operator=(const RecordList &) = delete;
    ~RecordList() { clear(); }
    // No array: as before any registry was read.
    void clear() {
        for (uint32_t i = 0; i < size_; ++i) std::free(records_.get()[i]);
        records_.reset();
        capacity_ = size_ = 0;
    }

    bool reserve(uint32_t capacity) {
        clear();
        records_ = kx::heapZeroed<uint8_t *>(static_cast<size_t>(capacity) * sizeof(uint8_t *));
        capacity_ = capacity;
        return records_ != nullptr;
    }
    bool exists() const { return records_ != nullptr; }
    uint8_t *array() const { return reinterpret_cast<uint8_t *>(records_.get()); }
    void append(kx::HeapPtr<uint8_t> record) {
        if (size_ < capacity_) records_.get()[size_++] = record.release();
    }
    uint32_t size() const { return size_; }
    uint8_t *at(uint32_t i) const { return records_.get()[i]; }

  private:
    kx::HeapPtr<uint8_t *> records_;
    uint32_t capacity_ = 0;
    uint32_t size_ = 0;
};

// getMrRecordsByType: reads every record of the database that holds
// mrtype. The list does not exist when no registry could be read.
void collectRecords(const char *locale, uint32_t mrtype, RecordList &list) {
    mrlogprintf(5, KX_LOG_TAG, "getMrRecordsByType: entry\n");
    {
        kxq::HandlePtr handle = kxq::openWithDefault(mrtype, locale, kTexts, nullptr);
        // A cached index whose file was replaced: the handle says so at its
        // first seek, and the records are collected again through the
        // file's own index.
        for (bool again = handle != nullptr; again;) {
            again = false;
            uint32_t count = 0;
            kx::HeapPtr<uint8_t> blob = kxq::readIndexBlob(handle.get(), kTexts, nullptr, count);
            if (!blob || !list.reserve(count)) break;
            kxCheckWholeIndex(handle.get());
            kxNoteSoughtSlot(handle.get(), 0);
            for (uint32_t i = 0; i < count; ++i) {
                kxq::RecordRead outcome = kxq::RecordRead::ok;
                kx::HeapPtr<uint8_t> record = kxq::readRecordAt(
                    handle.get(), kxq::entryOffset(blob.get(), i), kTexts, outcome);
                if (i == 0 && kxIndexReplaced(handle.get())) {
                    again = fseekMrDBHandle(handle.get(), 0, SEEK_SET) == 0;
                    list.clear();
                    break;
                }
                if (outcome == kxq::RecordRead::ok) {
                    list.append(std::move(record));
                    continue;
                }
                // A record that cannot be read, or is malformed, is left
                // out; a source that cannot be positioned or read any
                // further ends the collecting.
                if (outcome == kxq::RecordRead::bodyFailed || outcome == kxq::RecordRead::malformed)
                    continue;
                break;
            }
        }
    }
    mrlogprintf(5, KX_LOG_TAG, "getMrRecordsByType: exit %p\n", static_cast<void *>(list.array()));
}

// The id and desc items of a type record (the last of each), or a null id.
struct Pair {
    kxq::RecordItem id;
    kxq::RecordItem desc;
};

bool hasId(uint8_t *record) {
    kxq::ItemWalker walker(record);
    kxq::RecordItem item;
    while (walker.next(item))
        if (item.mdtType == kxq::kMdtId) return true;
    return false;
}

Pair pairOf(uint8_t *record, uint32_t n) {
    Pair pair;
    kxq::ItemWalker walker(record);
    kxq::RecordItem item;
    while (walker.next(item)) {
        if (item.mdtType == kxq::kMdtId) {
            mrlogprintf(5, KX_LOG_TAG, "MRGetTypeValues: %d. id = %s\n", static_cast<int>(n),
                        item.text());
            pair.id = item;
        } else if (item.mdtType == kxq::kMdtDesc) {
            mrlogprintf(5, KX_LOG_TAG, "MRGetTypeValues: %d. desc = %s\n", static_cast<int>(n),
                        item.text());
            pair.desc = item;
        } else {
            mrlogprintf(5, KX_LOG_TAG, "MRGetTypeValues: %d. datatype = %d, value = %s\n",
                        static_cast<int>(n), int{item.mdtType}, item.text());
        }
    }
    return pair;
}

// A heap copy of an item's value, exactly dataLength bytes; the value of a
// sound record copy ends with its zero. A missing item gives an empty text.
char *copyText(const kxq::RecordItem &item) {
    if (!item.data) return static_cast<char *>(std::calloc(1, 1));
    char *copy = static_cast<char *>(std::calloc(item.dataLength, 1));
    if (copy) std::memcpy(copy, item.data, item.dataLength);
    return copy;
}

int32_t listValues(const char *locale, uint32_t mrtype, char ***values, int32_t *count) {
    RecordList list;
    collectRecords(locale, mrtype, list);
    if (!list.exists()) return MR_OK;

    uint32_t counted = 0;
    for (uint32_t i = 0; i < list.size(); ++i)
        if (kxq::recordMrtype(list.at(i)) == mrtype && hasId(list.at(i))) ++counted;
    *count = static_cast<int32_t>(counted);
    mrlogprintf(5, KX_LOG_TAG, "MRGetTypeValues: num type records: %d\n", *count);

    const uint32_t slots = 2 * counted;
    char **array = static_cast<char **>(
        std::calloc(slots == 0 ? 1 : slots, sizeof(char *)));
    *values = array;
    uint32_t n = 0;
    for (uint32_t i = 0; array && i < list.size(); ++i) {
        uint8_t *record = list.at(i);
        if (kxq::recordMrtype(record) != mrtype) continue;
        const Pair pair = pairOf(record, n);
        if (!pair.id.data || n + 2 > slots) continue;
        mrlogprintf(5, KX_LOG_TAG, "MRGetTypeValues: %d. id = %s, desc = %s\n", static_cast<int>(n),
                    pair.id.text(), pair.desc.data ? pair.desc.text() : "");
        char *id = copyText(pair.id);
        char *desc = copyText(pair.desc);
        if (!id || !desc) {
            std::free(id);
            std::free(desc);
            continue;
        }
        array[n] = id;
        array[n + 1] = desc;
        n += 2;
    }
    if (n == slots) return MR_OK;
    *count = static_cast<int32_t>(n / 2);
    return MR_ERR_FAILED;
}

}  // namespace

extern "C" int32_t MRGetTypeValues(const char *locale, uint32_t mrtype, char ***values,
                                   int32_t *count) {
    if (count) *count = 0;
    mrlogprintf(5, KX_LOG_TAG, "MRGetTypeValues: entry\n");
    // Nothing to hand the listing to: refused before any registry is read.
    const int32_t status = (values && count) ? listValues(locale, mrtype, values, count)
                                              : MR_ERR_FAILED;
    mrlogprintf(5, KX_LOG_TAG, "MRGetTypeValues: exit status: %d\n", status);
    return status;
}
