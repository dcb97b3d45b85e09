// A registry source (JSON) from fuzzed bytes: the reader accepts it or
// refuses it with one line naming the file, and whatever it accepts writes
// back, reads again to the same source and compiles or is refused. The
// same bytes read from a file (in blocks, as the parser goes) give the same
// source or the same refusal as read from memory.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "tool_checks.h"

namespace {

std::string gPath;

// The outcome of one read: the source's text, or the refusal.
template <typename Read>
std::string outcome(Read read, kxsrc::LocaleSource *accepted = nullptr) {
    try {
        kxsrc::LocaleSource s = read();
        std::string text = "accepted: " + kxsrc::writeSource(s);
        if (accepted) *accepted = std::move(s);
        return text;
    } catch (const kxsrc::SourceError &e) {
        return "refused: " + e.message;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    gPath = kxfuzz::inputFile("source", "json");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    kxsrc::LocaleSource s;
    bool ok = true;
    try {
        s = kxsrc::parseSource("fuzz.json", text);
    } catch (const kxsrc::SourceError &e) {
        if (e.message.compare(0, 9, "fuzz.json") != 0 || e.message.find('\n') != std::string::npos)
            kxfuzz::toolFail("a refusal that is not one line naming the file", e.message);
        ok = false;
    }
    std::ofstream(gPath, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(size));
    const std::string fromText = outcome([&] { return kxsrc::parseSource(gPath, text); });
    const std::string fromFile = outcome([&] { return kxsrc::readSource(gPath); });
    if (fromFile != fromText) kxfuzz::toolFail("a file reads differently from its text", fromText + "\n" + fromFile);
    if (ok) kxfuzz::checkAcceptedSource(s);
    return 0;
}
