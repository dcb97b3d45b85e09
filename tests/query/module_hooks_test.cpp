// The load and unload hooks, seen from programs that load the library at run
// time (module_probe.cpp).
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

// Runs a program of the build (through the emulator of a cross build, when
// the test environment names one) and returns its standard output.
std::string run(const char *program) {
    const char *emulator = std::getenv("KXMR_TEST_EMULATOR");
    const std::string command =
        (emulator && *emulator ? std::string(emulator) + " " : std::string()) + program;
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) return "popen failed";
    char chunk[256];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
    const int status = pclose(pipe);
    if (status != 0) out += "[exit status " + std::to_string(status) + "]";
    return out;
}

// Position of `part` in `text` at or after `from`, or npos.
size_t after(const std::string &text, const std::string &part, size_t from) {
    return from == std::string::npos ? std::string::npos : text.find(part, from);
}

TEST(ModuleHooks, LinesOfLoadAndUnload) {
    const std::string out = run(KXQ_PROBE_OWN_LOG);
    // Attach at load, before dlopen returns; detach at unload (at dlclose, or
    // at the latest when the process ends).
    size_t at = after(out, "5 kxmsgreg32 ModuleAttach: entry\n", 0);
    at = after(out, "5 kxmsgreg32 ModuleAttach: exit\n", at);
    at = after(out, "loaded\n", at);
    at = after(out, "5 kxmsgreg32 ModuleDetach: entry\n", at);
    at = after(out, "5 kxmsgreg32 ModuleDetach: exit\n", at);
    EXPECT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.find("[exit status"), std::string::npos) << out;
}

TEST(ModuleHooks, InitialLevelKeepsTheAttachLinesQuiet) {
    const std::string out = run(KXQ_PROBE_LIBRARY_LOG);
    EXPECT_EQ(out.find("ModuleAttach"), std::string::npos) << out;
    const size_t entry = out.find("debug: kxmsgreg32 ModuleDetach: entry\n");
    EXPECT_NE(entry, std::string::npos) << out;
    EXPECT_NE(after(out, "debug: kxmsgreg32 ModuleDetach: exit\n", entry), std::string::npos)
        << out;
    EXPECT_EQ(out.find("[exit status"), std::string::npos) << out;
}

}  // namespace
