// The type value enumeration over a fuzzed registry file: every record of the
// image is read, and every value handed out must be a terminated text that
// the caller can free.
#include "harness.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    kxfuzz::setUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const kxfuzz::EnumerationFrame f = kxfuzz::EnumerationFrame::decode(data, size);
    kxfuzz::writeImage(f.image);
    char **values = nullptr;
    int32_t count = -7;
    const int32_t status = MRGetTypeValues(kxfuzz::localeFor(f.locale), f.mrtype % 12, &values, &count);
    kxfuzz::releaseValues(status, values, count);
    return 0;
}
