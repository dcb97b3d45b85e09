// The argument substitution over a fuzzed message text, delimiter, argument
// list and buffer size, reached through MRGetMessageByMsgID and the message
// field of MRGetContentByMsgID: the result is a terminated text within the
// buffer, and nothing is written past its size.
#include "harness.h"
#include "regwriter.h"

namespace {
const char kId[] = "FUZZ0001";
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    kxfuzz::setUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const kxfuzz::SubstituteFrame f = kxfuzz::SubstituteFrame::decode(data, size);

    kxreg::FileSpec spec;
    spec.dbtype = kxreg::kDbMessages;
    spec.delimiter = f.delimiter;
    kxreg::Record record;
    record.key = kxreg::crc32(kId);
    record.mrtype = MRT_MSGREG;
    record.items.push_back(kxreg::Item::text(3, f.text));
    spec.records.push_back(record);
    kxfuzz::writeImage(kxreg::buildImageOrDie(spec));

    const kxfuzz::Bytes argBytes = f.args.list();
    kxfuzz::Buffer argList(argBytes.size());
    std::memcpy(argList.data(), argBytes.data(), argBytes.size());
    const char *args = f.args.present ? argList.data() : nullptr;

    kxfuzz::Buffer buffer(f.bufferSize);
    const int32_t status = MRGetMessageByMsgID(kId, "en", args, buffer.data(), f.bufferSize);
    kxfuzz::expect(status == MR_OK, "the message was not found");
    if (f.bufferSize) kxfuzz::expect(buffer.terminated(), "the message left its buffer unterminated");

    auto *content = static_cast<MRContent *>(std::malloc(sizeof(MRContent)));
    kxfuzz::expect(MRGetContentByMsgID(kId, "en", args, content) == MR_OK, "no content record");
    kxfuzz::expect(std::memchr(content->message, 0, sizeof content->message) != nullptr,
                   "the content message left unterminated");
    std::free(content);
    return 0;
}
