// The cache client over fuzzed segments (the control segment's offsets,
// counters and index blobs included): MrCOpenCache for any locale index and
// database type, then a script of reads and seeks. The served blob must lie
// inside its segment, and every read and seek must keep the cursor in it.
// The same segments are then installed again at other sizes (cut or padded)
// and opened once more: the process keeps its mappings between attachments,
// and a record must never come from a mapping of the old size.
#include "harness.h"
#include "kxsupt.h"

namespace {

// The segment that an open of that kind serves from.
const kxfuzz::Bytes &servedFrom(const kxfuzz::CacheFrame &f, uint32_t kind) {
    return kind == MRH_CACHE_ENGLISH ? f.english : kind == MRH_CACHE_NONENGLISH ? f.nonEnglish : f.control;
}

// A copy of bytes cut to a part of its size or padded past it, by `how`.
kxfuzz::Bytes resized(const kxfuzz::Bytes &bytes, uint8_t how) {
    if (bytes.empty()) return bytes;
    kxfuzz::Bytes out(bytes);
    const size_t quarter = bytes.size() / 4;
    switch (how % 4) {
    case 0: out.resize(bytes.size() - quarter); break;
    case 1: out.resize(bytes.size() + 1 + quarter, 0); break;
    case 2: out.resize(bytes.size() + 4096, 0xFF); break;
    default: out.resize(bytes.size() / 2 > 0 ? bytes.size() / 2 : 1); break;
    }
    return out;
}

}  // namespace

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

    // Other sizes under the same names: the next attachment must see them.
    kxfuzz::CacheFrame again = f;
    again.control = resized(f.control, f.selector);
    again.english = resized(f.english, uint8_t(f.selector >> 2));
    again.nonEnglish = resized(f.nonEnglish, uint8_t(f.selector >> 4));
    kxfuzz::installSegments(again.control, again.english, again.nonEnglish);
    cache = MrCOpenCache(f.localeIndex, f.dbtype, &kind);
    if (!cache) return 0;
    kxfuzz::checkCacheRecord(cache);
    kxfuzz::expect(SMSharedMemGetSize(cache->segment) == servedFrom(again, kind).size(),
                   "a record served from a mapping of a replaced segment");
    uint8_t byte = 0;
    for (int i = 0; i < 4096 && readAndAdvanceMrCache(&byte, 1, cache, nullptr) == MR_OK; ++i) {
    }
    kxfuzz::checkCacheRecord(cache);
    MrCCloseCache(cache);
    return 0;
}
