// MrFileParse over a fuzzed registry file image: the walker must hand every
// callback exactly the bytes it announces (the callbacks read all of them),
// and end with one of its statuses.
#include "harness.h"

namespace {

struct Walk {
    uint32_t entries = 0;
    uint32_t records = 0;
    uint32_t sum = 0;
    int32_t stopAt = -1;  // entry number whose record callback ends the walk
};

uint32_t touch(const uint8_t *p, size_t n) {
    uint32_t s = 0;
    for (size_t i = 0; i < n; ++i) s += p[i];
    return s;
}

int32_t onHeader(const uint8_t *header, void *context) {
    static_cast<Walk *>(context)->sum += touch(header, 16);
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
    return 0;
}
