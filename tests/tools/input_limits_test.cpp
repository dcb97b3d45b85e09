// Every reader of outside files is bounded: objects and arrays nest at most
// 64 deep (a refusal naming the line, long before the depth costs memory),
// and a file larger than the input limit is refused, a device that never
// ends included. Each command that reads a source, a Redfish registry or a
// PO file gives the same refusals.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "msgreg_run.h"
#include "testutil.h"

namespace {

using kxtest::runMsgreg;

void writeText(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

// A value nested `depth` deep: {"x":{"x":...1...}} with one level per line,
// so that the refusal's line tells the level.
std::string nested(int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "{\"x\":\n";
    s += "1";
    for (int i = 0; i < depth; ++i) s += "}";
    return s;
}

// A Redfish registry whose one message carries `value` in its Oem field.
std::string registryWith(const std::string &value) {
    return "{\"RegistryPrefix\": \"Deep\", \"Language\": \"en\", \"Messages\": {\"A\": {\"Message\": \"m\", "
           "\"MessageSeverity\": \"OK\", \"Oem\":\n" +
           value + "}}}";
}

const std::string kDepthRefusal = ": objects and arrays nested more than 64 deep; a registry or a source needs a few levels\n";

TEST(InputLimits, NestingIsRefusedWithItsLine) {
    struct Case {
        const char *name;
        std::vector<std::string> command;  // the file's path follows
        std::string text;
        int status;
        std::string err;  // after "msgreg: PATH"
    };
    // The registry, "Messages" and the message are three levels: the Oem
    // value may nest 61 deep; its 62nd object, on line 63, is refused.
    const Case cases[] = {
        {"registry_at_the_limit", {"import", "redfish", "-o", "src"}, registryWith(nested(61)), 0, ""},
        {"registry_one_deeper", {"import", "redfish", "-o", "src"}, registryWith(nested(62)), 2, ":63" + kDepthRefusal},
        {"source", {"compile", "-o", "reg"}, nested(65), 2, ":65" + kDepthRefusal},
        {"arrays", {"compile", "-o", "reg"}, std::string(65, '[') + std::string(65, ']'), 2, ":1" + kDepthRefusal},
        // 20,000 levels once took a gigabyte; now the 65th is refused.
        {"very_deep", {"export", "redfish"}, nested(20000), 2, ":65" + kDepthRefusal},
    };
    for (const Case &c : cases) {
        kxtest::TempDir dir;
        const std::string file = dir.file("in.json");
        writeText(file, c.text);
        std::vector<std::string> args = c.command;
        args.push_back(file);
        const kxtest::RunResult r = runMsgreg(args, dir.path());
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.err, c.status ? "msgreg: " + file + c.err : "") << c.name;
    }
}

TEST(InputLimits, FilesOverTheLimitAreRefused) {
    kxtest::TempDir dir;
    const std::string source = dir.file("en.json");
    const std::string text = "{\"locale\": \"en\"}";  // 16 bytes
    writeText(source, text);
    const std::string po = dir.file("fr.po");
    writeText(po, "msgid \"\"\nmsgstr \"Language: fr\\n\"\n");  // 33 bytes
    auto refusal = [](const std::string &path, const std::string &limit) {
        return "msgreg: " + path + ": larger than the input limit of " + limit +
               " bytes; a larger file needs --max-input-size BYTES\n";
    };
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    std::vector<Case> cases = {
        {"source_at_the_limit", {"--max-input-size", "16", "compile", "-o", "reg", source}, 0, ""},
        {"source_over_it", {"--max-input-size", "15", "compile", "-o", "reg", source}, 2, refusal(source, "15")},
        {"registry", {"--max-input-size=15", "import", "redfish", source}, 2, refusal(source, "15")},
        {"export", {"--max-input-size", "15", "export", "redfish", source}, 2, refusal(source, "15")},
        // A device is read up to the limit, not until memory runs out.
        {"zero_device", {"import", "redfish", "/dev/zero"}, 2, refusal("/dev/zero", "268435456")},
        {"zero_device_source", {"--max-input-size", "64K", "compile", "/dev/zero"}, 2, refusal("/dev/zero", "65536")},
        {"not_a_size", {"--max-input-size", "1T", "compile", source}, 2,
         "msgreg: --max-input-size: \"1T\" is not a size (a number of bytes from 1, or followed by K, M or G)\n"},
        {"zero_size", {"--max-input-size", "0", "compile", source}, 2,
         "msgreg: --max-input-size: \"0\" is not a size (a number of bytes from 1, or followed by K, M or G)\n"},
    };
#if KX_HAVE_PO
    cases.push_back({"po_over_it", {"--max-input-size", "32", "po", "import", "-o", "out", po}, 2, refusal(po, "32")});
    cases.push_back({"po_export", {"--max-input-size", "15", "po", "export", source}, 2, refusal(source, "15")});
    cases.push_back({"po_zero_device", {"--max-input-size", "1M", "po", "import", "/dev/zero"}, 2,
                     refusal("/dev/zero", "1048576")});
#endif
    for (const Case &c : cases) {
        const kxtest::RunResult r = runMsgreg(c.args, dir.path());
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
    }
}

}  // namespace
