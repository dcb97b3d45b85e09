// Common ground of the fuzz targets of the tools' readers (JSON sources,
// Redfish registries, PO files): a broken expectation is reported as a
// crash, so that the fuzzer keeps the input.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "compiler.h"
#include "source.h"

// A smaller quarantine than AddressSanitizer's 256 MB, so that the
// process's resident memory stays well below the limit that scripts/fuzz.sh
// sets for these targets and measures what the reader itself takes. (Each
// target is one translation unit: the definition is its only one.)
extern "C" __attribute__((used)) const char *__asan_default_options() { return "quarantine_size_mb=32"; }

namespace kxfuzz {

[[noreturn]] inline void toolFail(const char *what, const std::string &detail) {
    std::fprintf(stderr, "fuzz expectation broken: %s: %s\n", what, detail.c_str());
    std::abort();
}

// A file of this process's own under TMPDIR for the inputs of a reader of
// files ("kxfuzz-STEM-PID.EXT"), removed when the process ends.
inline std::string inputFile(const char *stem, const char *extension) {
    static std::string path;
    const char *tmp = std::getenv("TMPDIR");
    path = std::string(tmp && *tmp ? tmp : "/tmp") + "/kxfuzz-" + stem + "-" + std::to_string(::getpid()) + "." +
           extension;
    std::atexit([] { ::unlink(path.c_str()); });
    return path;
}

// A source a reader accepted: its text must read back as the same source,
// and the compiler must answer it with files or refusals, never a crash.
inline void checkAcceptedSource(const kxsrc::LocaleSource &s) {
    const std::string text = kxsrc::writeSource(s);
    kxsrc::LocaleSource again;
    try {
        again = kxsrc::parseSource("again.json", text);
    } catch (const kxsrc::SourceError &e) {
        toolFail("a written source does not read back", e.message);
    }
    if (kxsrc::writeSource(again) != text) toolFail("a written source reads back differently", text);
    (void)kxsrc::compile({s});
}

}  // namespace kxfuzz
