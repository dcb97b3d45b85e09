// A registry source (JSON) from fuzzed bytes: the reader accepts it or
// refuses it with one line naming the file, and whatever it accepts writes
// back, reads again to the same source and compiles or is refused.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tool_checks.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    kxsrc::LocaleSource s;
    try {
        s = kxsrc::parseSource("fuzz.json", text);
    } catch (const kxsrc::SourceError &e) {
        if (e.message.compare(0, 9, "fuzz.json") != 0 || e.message.find('\n') != std::string::npos)
            kxfuzz::toolFail("a refusal that is not one line naming the file", e.message);
        return 0;
    }
    kxfuzz::checkAcceptedSource(s);
    return 0;
}
