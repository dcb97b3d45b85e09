// The keyed lookups over a fuzzed registry file: the message text, both
// content records, the string, string-to-number and numeric mappings. The
// one image serves every database type and locale, so the signature decides
// which lookups get past the header.
#include "harness.h"

namespace {

const uint32_t kStringTypes[] = {MRT_SUBCAT, MRT_REVNUMSTR, 9, 10, 11};
const uint32_t kNumericTypes[] = {MRT_CAT, MRT_SEVERITY, MRT_CTXCODE, MRT_LEDICON};

void textResult(int32_t status, kxfuzz::Buffer &buffer, const char *what) {
    kxfuzz::expect(status == MR_OK || status == MR_ERR_NOT_FOUND, what);
    if (buffer.size()) kxfuzz::expect(buffer.terminated(), "a lookup left its buffer unterminated");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    kxfuzz::setUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const kxfuzz::LookupFrame f = kxfuzz::LookupFrame::decode(data, size);
    kxfuzz::writeImage(f.image);
    const char *locale = kxfuzz::localeFor(f.locale);
    const kxfuzz::Bytes argBytes = f.args.list();
    // The argument list in a block of exactly its size.
    kxfuzz::Buffer argList(argBytes.size());
    std::memcpy(argList.data(), argBytes.data(), argBytes.size());
    const char *args = f.args.present ? argList.data() : nullptr;
    const unsigned ops = f.operations ? f.operations : 0xFF;

    if (ops & 1) {
        kxfuzz::Buffer buffer(f.bufferSize, 0);
        textResult(MRGetMessageByMsgID(f.id.c_str(), locale, args, buffer.data(), f.bufferSize),
                   buffer, "MRGetMessageByMsgID status");
    }
    if (ops & 2) {
        auto *content = static_cast<MRContent *>(std::malloc(sizeof(MRContent)));
        const int32_t status = MRGetContentByMsgID(f.id.c_str(), locale, args, content);
        kxfuzz::expect(status == MR_OK || status == MR_ERR_NOT_FOUND, "MRGetContentByMsgID status");
        if (status == MR_OK) {
            const char *fields[] = {content->text1, content->text5, content->text4, content->message,
                                    content->text6, content->text2, content->text7, content->text8};
            const size_t widths[] = {32, 32, 32, 512, 2048, 2048, 64, 64};
            for (size_t i = 0; i < 8; ++i)
                kxfuzz::expect(std::memchr(fields[i], 0, widths[i]) != nullptr,
                               "a content field left unterminated");
        }
        std::free(content);
    }
    if (ops & 4) {
        auto *content = static_cast<MRContentWN *>(std::malloc(sizeof(MRContentWN)));
        const int32_t status = MRGetContentWNByMsgID(f.id.c_str(), locale, args, content);
        kxfuzz::expect(status == MR_OK || status == MR_ERR_NOT_FOUND, "MRGetContentWNByMsgID status");
        if (status == MR_OK)
            kxfuzz::expect(std::memchr(content->message, 0, sizeof content->message) != nullptr,
                           "the content message left unterminated");
        std::free(content);
    }
    const uint32_t stringType = kStringTypes[f.selector % 5];
    if (ops & 8) {
        kxfuzz::Buffer buffer(f.bufferSize, 0);
        textResult(MRGetStringMapping(f.id.c_str(), locale, buffer.data(), f.bufferSize, stringType),
                   buffer, "MRGetStringMapping status");
    }
    if (ops & 16) {
        auto *number = static_cast<int32_t *>(std::malloc(sizeof(int32_t)));
        const int32_t status = MRGetStringToNumMapping(f.id.c_str(), locale, number, 4, stringType);
        kxfuzz::expect(status == MR_OK || status == MR_ERR_NOT_FOUND || status == MR_ERR_FAILED,
                       "MRGetStringToNumMapping status");
        std::free(number);
    }
    if (ops & 32) {
        kxfuzz::Buffer buffer(f.bufferSize, 0);
        const uint32_t numericType = kNumericTypes[(f.selector >> 3) % 4];
        textResult(MRGetNumericMapping(f.context, f.number, locale, buffer.data(), f.bufferSize,
                                       numericType),
                   buffer, "MRGetNumericMapping status");
    }
    return 0;
}
