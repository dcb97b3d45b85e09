// The argument substitution over a fuzzed message text, delimiter, argument
// list and buffer size, reached through MRGetMessageByMsgID and the message
// field of MRGetContentByMsgID: the result is a terminated text within the
// buffer, and nothing is written past its size.
#include <algorithm>
#include <cstdio>

#include "harness.h"
#include "regwriter.h"

namespace {

const char kId[] = "FUZZ0001";

// The substitution as the message text's documentation states it, over
// std::string, with the bounded copies' rule: a piece that does not fit
// (with what is already there and the final zero) empties the destination.
class Reference {
  public:
    Reference(size_t size, const std::string &text, char delimiter, const kxfuzz::Args &args)
        : size_(size) {
        if (!args.present) {
            out_ = text.size() + 1 <= size_ ? text : "";
            return;
        }
        size_t p = 0;
        for (;;) {
            const size_t d = text.find(delimiter, p);
            if (d == std::string::npos) {
                append(text.substr(p));
                return;
            }
            if (d + 1 >= text.size() || text[d + 1] != delimiter) {
                append(text.substr(p, d - p + 1));
                p = d + 1;
                continue;
            }
            const size_t close = text.find(delimiter, d + 2);
            if (close == std::string::npos) {
                append(text.substr(p));
                return;
            }
            const int number = atoiOf(text.substr(d + 2, std::min<size_t>(3, close - (d + 2))));
            if (number == 0) {
                append(text.substr(p, close - p));
                p = close;
                continue;
            }
            append(text.substr(p, d - p));
            append(number > 0 && size_t(number) <= args.texts.size() ? args.texts[size_t(number) - 1]
                                                                    : std::string("NULL"));
            p = close + 1;
        }
    }
    const std::string &text() const { return out_; }

  private:
    void append(const std::string &piece) {
        if (out_.size() + piece.size() + 1 <= size_) out_ += piece;
        else out_.clear();
    }
    static int atoiOf(const std::string &s) {
        size_t i = 0;
        while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
        bool negative = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
        int value = 0;
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) value = value * 10 + (s[i] - '0');
        return negative ? -value : value;
    }
    size_t size_;
    std::string out_;
};

void compare(const char *got, const Reference &want, const char *where) {
    if (want.text() == got) return;
    std::fprintf(stderr, "%s: library gave \"%s\", expected \"%s\"\n", where, got, want.text().c_str());
    kxfuzz::fail("the substitution differs from its documented result");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    kxfuzz::setUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const kxfuzz::SubstituteFrame f = kxfuzz::SubstituteFrame::decode(data, size);

    kxreg::FileSpec layout;
    layout.dbtype = kxreg::kDbMessages;
    layout.delimiter = f.delimiter;
    kxreg::Record record;
    record.key = kxreg::crc32(kId);
    record.mrtype = MRT_MSGREG;
    record.items.push_back(kxreg::Item::text(3, f.text));
    layout.records.push_back(record);
    kxfuzz::writeImage(kxreg::buildImageOrDie(layout));

    const kxfuzz::Bytes argBytes = f.args.list();
    kxfuzz::Buffer argList(argBytes.size());
    std::memcpy(argList.data(), argBytes.data(), argBytes.size());
    const char *args = f.args.present ? argList.data() : nullptr;

    kxfuzz::Buffer buffer(f.bufferSize);
    const int32_t status = MRGetMessageByMsgID(kId, "en", args, buffer.data(), f.bufferSize);
    kxfuzz::expect(status == MR_OK, "the message was not found");
    if (f.bufferSize) kxfuzz::expect(buffer.terminated(), "the message left its buffer unterminated");
    // A delimiter of 0 marks nothing: how such texts come out is the
    // library's choice.
    if (f.bufferSize && f.delimiter != 0)
        compare(buffer.data(), Reference(f.bufferSize, f.text, char(f.delimiter), f.args), "message");

    auto *content = static_cast<MRContent *>(std::malloc(sizeof(MRContent)));
    kxfuzz::expect(MRGetContentByMsgID(kId, "en", args, content) == MR_OK, "no content record");
    kxfuzz::expect(std::memchr(content->message, 0, sizeof content->message) != nullptr,
                   "the content message left unterminated");
    if (f.delimiter != 0)
        compare(content->message, Reference(sizeof content->message, f.text, char(f.delimiter), f.args),
                "content message");
    std::free(content);
    return 0;
}
