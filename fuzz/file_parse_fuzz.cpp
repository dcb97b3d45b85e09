// MrFileParse over a fuzzed registry file image: the walker must hand every
// callback exactly the bytes it announces (the callbacks read all of them),
// and end with one of its statuses. The format's reader over bytes in memory
// (registry_walk.h, which the checker uses) must walk the same image to the
// same end, reach the same records, and find the same key in each of them.
#include <string>
#include <vector>

#include "harness.h"
#include "registry_walk.h"

namespace {

namespace layout = kx::registry;

// What the key check says of one record: where its key comes from and the key.
std::string keyOf(uint32_t dbtype, const uint8_t *record, size_t length) {
    const layout::RecordCheck c = layout::checkRecord(record, length);
    std::string out = std::to_string(int(c.fault)) + ":";
    if (c.fault != layout::RecordFault::none) return out;
    const layout::RecordKey k = layout::keyOfRecord(dbtype, record, length, c);
    kxfuzz::expect(k.source != layout::KeySource::tail || k.text != nullptr, "a kept identifier without its text");
    // A kept NumberOfArgs is the record's last entry.
    const layout::Tail t = layout::decodeTail(record, length, c.itemsEnd);
    kxfuzz::expect(!t.hasArguments || (length >= c.itemsEnd + layout::kArgumentsTailSize &&
                                       record[length - layout::kArgumentsTailSize + 2] == layout::kTailArguments &&
                                       kx::loadBe32(record + length - 4) == t.numberOfArgs),
                   "a kept NumberOfArgs that is not the record's last entry");
    return out + std::to_string(int(k.source)) + ":" + std::to_string(k.key) +
           (t.hasArguments ? ":" + std::to_string(t.numberOfArgs) : "");
}

struct Walk {
    uint32_t entries = 0;
    uint32_t records = 0;
    uint32_t sum = 0;
    int32_t stopAt = -1;  // entry number whose record callback ends the walk
    uint32_t dbtype = 0;
    std::vector<std::string> keys;  // per record: keyOf
};

// The walk over the bytes in memory.
struct ImageWalk {
    uint32_t dbtype = 0;
    uint32_t records = 0;
    std::vector<std::string> keys;
    bool header(const layout::Header &h) {
        const int db = layout::dbtypeOfSignature(h.bytes);
        dbtype = db < 0 ? 0 : uint32_t(db);
        return true;
    }
    bool entry(uint32_t, const layout::Entry &) { return true; }
    bool record(uint32_t, const layout::Entry &, const uint8_t *r, size_t length) {
        kxfuzz::expect(length == ((size_t{r[0]} << 8) | r[1]), "the image walk's record length");
        ++records;
        keys.push_back(keyOf(dbtype, r, length));
        return true;
    }
};

uint32_t touch(const uint8_t *p, size_t n) {
    uint32_t s = 0;
    for (size_t i = 0; i < n; ++i) s += p[i];
    return s;
}

int32_t onHeader(const uint8_t *header, void *context) {
    auto *w = static_cast<Walk *>(context);
    w->sum += touch(header, 16);
    const int db = layout::dbtypeOfSignature(header);
    w->dbtype = db < 0 ? 0 : uint32_t(db);
    return 0;
}

int32_t onEntry(const uint8_t *entry, uint32_t number, uint32_t recordOffset, void *context) {
    auto *w = static_cast<Walk *>(context);
    kxfuzz::expect(number == w->entries, "entries out of order");
    kxfuzz::expect(recordOffset == ((uint32_t{entry[5]} << 16) | (uint32_t{entry[6]} << 8) | entry[7]),
                   "record offset not the entry's bytes 5 to 7");
    w->sum += touch(entry, 8);
    ++w->entries;
    return 0;
}

int32_t onRecord(const uint8_t *record, uint32_t number, void *context) {
    auto *w = static_cast<Walk *>(context);
    const size_t length = (size_t{record[0]} << 8) | record[1];
    kxfuzz::expect(length >= 9, "record shorter than 9 bytes handed to the callback");
    w->sum += touch(record, length);
    ++w->records;
    w->keys.push_back(keyOf(w->dbtype, record, length));
    return int32_t(number) == w->stopAt ? 77 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    kxfuzz::setUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    // The first byte chooses the callbacks; the rest is the file.
    const uint8_t mode = data[0];
    kxfuzz::writeImage(kxfuzz::Bytes(data + 1, data + size));

    Walk walk;
    if (mode & 0x80) walk.stopAt = mode & 0x0F;
    uint32_t total = 0xDEADBEEF;
    const int32_t status = MrFileParse(kxfuzz::imagePath().c_str(), (mode & 1) ? onHeader : nullptr,
                                       (mode & 2) ? onEntry : nullptr, onRecord, &walk,
                                       (mode & 4) ? &total : nullptr);
    kxfuzz::expect(status == MR_OK || status == MR_ERR_FAILED || status == MR_ERR_READ ||
                       status == 77,
                   "unexpected MrFileParse status");
    kxfuzz::expect(status != 77 || walk.stopAt >= 0, "callback status without a callback stop");
    if (status == MR_OK && (mode & 4))
        kxfuzz::expect(total != 0xDEADBEEF, "a finished walk stored no total size");

    // A full walk of MrFileParse (every callback, none stopping it) and the
    // walk over the bytes agree on where they end and on every record.
    if ((mode & 0x83) != 0x03) return 0;
    ImageWalk image;
    const layout::WalkResult r = layout::walkImage(data + 1, size - 1, image);
    switch (r.end) {
    case layout::WalkEnd::done:
        kxfuzz::expect(status == MR_OK, "the image walk finished where MrFileParse did not");
        if (mode & 4) kxfuzz::expect(uint64_t{total} == r.total, "the walks' total sizes differ");
        break;
    case layout::WalkEnd::tinyRecord:
        kxfuzz::expect(status == MR_ERR_FAILED, "a record below 9 bytes: MrFileParse did not fail");
        break;
    case layout::WalkEnd::stopped:
        kxfuzz::fail("the image walk stopped without a visitor stopping it");
    default:
        kxfuzz::expect(status == MR_ERR_READ, "a walk past the end: MrFileParse did not end short");
        break;
    }
    kxfuzz::expect(image.records == walk.records && image.keys == walk.keys,
                   "the walks reached different records or keys");
    return 0;
}
