// The cache client over fuzzed segments (the control segment's offsets,
// counters and index blobs included): MrCOpenCache for any locale index and
// database type, then a script of reads and seeks. The served blob must lie
// inside its segment, and every read and seek must keep the cursor in it.
#include "harness.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    kxfuzz::setUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const kxfuzz::CacheFrame f = kxfuzz::CacheFrame::decode(data, size);
    kxfuzz::installSegments(f.control, f.english, f.nonEnglish);

    uint32_t kind = 0xABCD;
    MrCache *cache = MrCOpenCache(f.localeIndex, f.dbtype, &kind);
    if (!cache) return 0;
    kxfuzz::expect(kind == MRH_CACHE_ENGLISH || kind == MRH_CACHE_NONENGLISH || kind == MRH_CACHE_INDEX,
                   "an open cache of no known kind");
    kxfuzz::checkCacheRecord(cache);

    for (const kxfuzz::Step &s : f.steps) {
        const uint8_t *before = cache->cursor;
        if (s.op % 2 == 0) {
            const uint32_t count = s.value % 70000;
            kxfuzz::Buffer buffer(count);
            uint32_t position = 0xFFFFFFFF;
            const int32_t status = readAndAdvanceMrCache(buffer.data(), count, cache, &position);
            kxfuzz::expect(status == MR_OK || status == MR_ERR_READ, "readAndAdvanceMrCache status");
            if (status == MR_OK)
                kxfuzz::expect(position == uint32_t(cache->cursor - cache->blob),
                               "read position is not cursor - blob");
            else
                kxfuzz::expect(cache->cursor == before, "a failed read moved the cursor");
        } else {
            const int32_t status = fseekMrCache(cache, s.value, s.whence);
            kxfuzz::expect(status == 0 || status == -1, "fseekMrCache status");
            if (status != 0) kxfuzz::expect(cache->cursor == before, "a failed seek moved the cursor");
        }
        kxfuzz::checkCacheRecord(cache);
    }
    MrCCloseCache(cache);
    return 0;
}
