// A Redfish message registry from fuzzed bytes: import accepts it or
// refuses it with one line naming the file; every source it gives writes
// back and reads again, compiles or is refused, and exports or is refused.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "redfish.h"
#include "tool_checks.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<kxsrc::LocaleSource> sources;
    try {
        sources = kxsrc::redfish::importRegistries({{"fuzz.json", std::string(reinterpret_cast<const char *>(data), size)}});
    } catch (const kxsrc::SourceError &e) {
        if (e.message.compare(0, 9, "fuzz.json") != 0 || e.message.find('\n') != std::string::npos)
            kxfuzz::toolFail("a refusal that is not one line naming the file", e.message);
        return 0;
    }
    for (const kxsrc::LocaleSource &s : sources) {
        kxfuzz::checkAcceptedSource(s);
        try {
            (void)kxsrc::redfish::exportRegistry(sources, s.locale, std::nullopt);
        } catch (const kxsrc::SourceError &) {
        }
    }
    return 0;
}
