// A translator's PO file from fuzzed bytes, read by libgettextpo (from a
// private file: it reads named files only) and turned into a source: each
// step accepts it or refuses it with one line, and a source it gives writes
// back, reads again and compiles or is refused.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "po.h"
#include "tool_checks.h"

namespace {

std::string gPath;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    gPath = kxfuzz::inputFile("po", "po");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::ofstream(gPath, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char *>(data),
                                                                   static_cast<std::streamsize>(size));
    kxpo::ImportResult result;
    try {
        const kxpo::PoFile po = kxpo::readPoFile(gPath);
        result = kxpo::importCatalog(po, std::optional<std::string>("fr"), nullptr);
    } catch (const kxsrc::SourceError &e) {
        if (e.message.find('\n') != std::string::npos) kxfuzz::toolFail("a refusal of more than one line", e.message);
        return 0;
    }
    kxfuzz::checkAcceptedSource(result.source);
    return 0;
}
