// The registry database handle over fuzzed cache segments and a fuzzed
// registry file: openMrDBHandle, a script of reads and seeks (the switch of
// an index-only handle to the file included), then the lookups and the
// enumeration through the same sources.
#include "harness.h"

namespace {

// Replays the decoded steps on one open handle. The kind is tested afresh at each step because a
// read or seek may have switched the handle to its file, after which its source must no longer be
// taken for a cache record.
void runScript(const kxfuzz::CacheFrame &f, MrDBHandle *handle) {
    for (const kxfuzz::Step &s : f.steps) {
        if (handle->kind != MRH_FILE) kxfuzz::checkCacheRecord(static_cast<MrCache *>(handle->source));
        if (s.op % 2 == 0) {
            // Keeps the count within 0 to 69999: a value of 70005 reads 5 bytes, and 70000 makes a
            // read of zero bytes.
            const uint32_t count = s.value % 70000;
            kxfuzz::Buffer buffer(count);
            uint32_t position = 0;
            const int32_t status = readAndAdvanceMrDBHandle(buffer.data(), count, handle, &position);
            kxfuzz::expect(status == MR_OK || status == MR_ERR_READ, "readAndAdvanceMrDBHandle status");
        } else {
            // The cast lets large values seek backwards: 0xFFFFFFFF becomes -1.
            const int32_t status = fseekMrDBHandle(handle, int32_t(s.value), s.whence % 4);
            kxfuzz::expect(status == 0 || status == -1, "fseekMrDBHandle status");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    kxfuzz::setUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const kxfuzz::CacheFrame f = kxfuzz::CacheFrame::decode(data, size);
    // Segments and image must both be in place before the open below, which chooses its source
    // from them.
    kxfuzz::installSegments(f.control, f.english, f.nonEnglish);
    kxfuzz::writeImage(f.image);
    const char *locale = kxfuzz::localeFor(f.localeIndex);

    uint32_t fileSize = 0;
    // A refused open skips the script, but the lookups further down still run.
    if (MrDBHandle *handle = openMrDBHandle(f.mrtype % 12, locale, &fileSize)) {
        kxfuzz::expect(handle->kind >= MRH_FILE && handle->kind <= MRH_CACHE_INDEX, "handle of no kind");
        kxfuzz::expect(handle->dbtype < 3 && handle->localeIndex < 6, "handle fields out of range");
        runScript(f, handle);
        closeMrDBHandle(handle);
    }

    // Zero selects every lookup; a value with none of the low five bits set, such as 0x20, runs
    // none.
    const unsigned ops = f.selector ? f.selector : 0xFF;
    if (ops & 1) {
        kxfuzz::Buffer buffer(512, 0);
        // The literal's own closing zero supplies the empty text that ends the list: a, 0, b, 0,
        // 0.
        const int32_t status = MRGetMessageByMsgID(f.id.c_str(), locale, "a\0b\0", buffer.data(), 512);
        kxfuzz::expect(status == MR_OK || status == MR_ERR_NOT_FOUND, "MRGetMessageByMsgID status");
        kxfuzz::expect(buffer.terminated(), "message buffer unterminated");
    }
    if (ops & 2) {
        kxfuzz::Buffer buffer(64, 0);
        const int32_t status = MRGetStringMapping(f.id.c_str(), locale, buffer.data(), 64, MRT_SUBCAT);
        kxfuzz::expect(status == MR_OK || status == MR_ERR_NOT_FOUND, "MRGetStringMapping status");
    }
    if (ops & 4) {
        kxfuzz::Buffer buffer(64, 0);
        // The top byte picks the type, the next is the first argument and the low half the second:
        // 0x..120034 passes 0x12 and 0x34.
        const uint32_t type = (f.number >> 24) == MRT_CTXCODE ? MRT_CTXCODE
                              : (f.number >> 24) == MRT_SEVERITY ? MRT_SEVERITY
                                                                 : MRT_CAT;
        const int32_t status =
            MRGetNumericMapping((f.number >> 16) & 0xFF, f.number & 0xFFFF, locale, buffer.data(), 64, type);
        kxfuzz::expect(status == MR_OK || status == MR_ERR_NOT_FOUND, "MRGetNumericMapping status");
    }
    if (ops & 8) {
        auto *content = static_cast<MRContentWN *>(std::malloc(sizeof(MRContentWN)));
        const int32_t status = MRGetContentWNByMsgID(f.id.c_str(), locale, nullptr, content);
        kxfuzz::expect(status == MR_OK || status == MR_ERR_NOT_FOUND, "MRGetContentWNByMsgID status");
        std::free(content);
    }
    if (ops & 16) {
        // Starting from null and zero lets releaseValues accept a call that hands out nothing.
        char **values = nullptr;
        int32_t count = 0;
        const int32_t status = MRGetTypeValues(locale, f.mrtype % 12, &values, &count);
        kxfuzz::releaseValues(status, values, count);
    }
    return 0;
}
