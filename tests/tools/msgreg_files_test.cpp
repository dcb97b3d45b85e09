// msgreg compile, validate and dump as a user runs them: refused input leaves
// no file behind, validate names the first fault of corrupt files, and
// dumping and compiling again gives the same bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bytes.h"
#include "msgreg_run.h"
#include "registry_layout.h"
#include "regwriter.h"
#include "source.h"
#include "testutil.h"

namespace {

using kxtest::runMsgreg;

// The compiled sample: 18 files, three for each of the six locales. The tests read it and write
// only into their own temporary directories. Some expected texts depend on its content (40
// messages, the names FAN1000 and icon-warning, the 22 records taken from English), so a change to
// the sample can change them too.
const std::string kRegistry = KX_SAMPLE_REGISTRY;
const std::string kSources = KX_SAMPLE_SOURCES;
using kx::registry::kLocales;

// Binary mode keeps every byte as given, since expected lines, columns and offsets are counted
// from these texts. The stream is a temporary that closes at the end of the statement, so the file
// is complete before msgreg is started on it.
void writeText(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

// One refused source. The full error line is put together in the test, because the path before the
// message lies in a temporary directory and differs from run to run.
struct BadSourceCase {
    const char *name;
    const char *file;     // written into the source directory unless null text
    std::string text;     // empty: the file does not exist
    std::string message;  // the error line after "msgreg: <path>"
};

// The compile gets a good source first and the bad one second, with an older registry file waiting
// in the output directory. A compile that wrote each locale as soon as it was read would leave
// German files behind, and one that cleared the directory first would lose the old file.
TEST(MsgregCompile, RefusedInputLeavesNoFileBehind) {
    // The column in the first case counts from 1: the brace is 1, the quoted word locale 2 to 9,
    // the colon 10, the space 11, the quoted en 12 to 15, the first comma 16 and the unexpected
    // one 17. The two words of the last case are a known pair with equal CRC-32, and as the CRC is
    // the record's key, one file cannot hold both.
    const BadSourceCase cases[] = {
        {"malformed_json", "en.json", "{\"locale\": \"en\",,}",
         ":1:17: malformed JSON: syntax error while parsing object key - unexpected ','; expected string literal"},
        {"wrong_field_type", "en.json", "{\"locale\": \"en\", \"messages\": [{\"id\": \"A\", \"detail\": [1]}]}",
         ":1: messages[0] (A).detail: expected a string, found an array"},
        {"unknown_field", "en.json", "{\"locale\": \"en\", \"numericMap\": [{\"type\": \"CAT\", \"numbr\": 1}]}",
         ":1: numericMap[0]: unknown field \"numbr\" (the fields are listed in docs/tools.md)"},
        {"unknown_locale", "xx.json", "{\"locale\": \"EN\"}",
         ":1: locale: unknown locale code \"EN\" (one of en zh fr de ja es)"},
        {"missing_file", "fr.json", "", ": cannot open: No such file or directory"},
        {"crc_collision", "en.json",
         "{\"locale\": \"en\", \"messages\": [{\"id\": \"plumless\", \"message\": \"a\"}, "
         "{\"id\": \"buckeroo\", \"message\": \"b\"}]}",
         ":1: messages[0] (plumless) and messages[1] (buckeroo): two messages with the same CRC-32 of their "
         "identifiers (0x4DDB0C25); a registry file holds only one"},
    };
    for (const BadSourceCase &c : cases) {
        kxtest::TempDir dir;
        const std::string out = dir.file("out");
        std::filesystem::create_directory(out);
        // A registry file already in place stays as it was.
        const std::vector<uint8_t> before = {'o', 'l', 'd'};
        dir.write("out/mrmessages-en.bin", before);
        const std::string src = dir.file(c.file);
        // An empty text means that the file is not created, so the path given to msgreg leads
        // nowhere and opening it fails.
        if (!c.text.empty()) writeText(src, c.text);
        // A good source beside the bad one is not written either.
        writeText(dir.file("de.json"), "{\"locale\": \"de\"}");
        kxtest::RunResult r = runMsgreg({"compile", "-o", out, dir.file("de.json"), src}, dir.path());
        EXPECT_EQ(r.status, 2) << c.name;
        EXPECT_EQ(r.err, "msgreg: " + src + c.message + "\n") << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        // The exact listing covers both the German files and any leftover under another name. The
        // comparison after it shows that the old file was not replaced by one of the same name.
        EXPECT_EQ(kxtest::listDir(out), std::vector<std::string>{"mrmessages-en.bin"}) << c.name;
        EXPECT_EQ(kxtest::readFile(out + "/mrmessages-en.bin"), before) << c.name;
    }
}

// Inputs that once ended the program: every one is a one-line refusal with
// exit status 2.
TEST(MsgregCompile, NoInputEndsTheProgramWithoutAWord) {
    kxtest::TempDir dir;
    std::filesystem::create_directory(dir.file("sources"));
    // An empty directory stands where the dump wants to put its file. The dump itself succeeds,
    // and only the last step, the rename onto this name, is refused by the system.
    std::filesystem::create_directory(dir.file("taken"));
    writeText(dir.file("en.json"), "{\"locale\": \"en\"}");
    const struct {
        const char *name;
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {"directory_as_source", {"compile", "-o", dir.file("x"), dir.file("sources")},
         "msgreg: " + dir.file("sources") + ": a directory, not a source file; name the .json files in it\n"},
        {"empty_source", {"compile", "-o", dir.file("x"), "/dev/null"},
         "msgreg: /dev/null:1:1: malformed JSON: syntax error while parsing value - unexpected end of input; "
         "expected '[', '{', or a literal\n"},
        {"dump_over_a_directory", {"dump", "-o", dir.file("taken"), "-l", "en", kRegistry},
         "msgreg: " + dir.file("taken") + ": cannot rename into place: Is a directory\n"},
    };
    for (const auto &c : cases) {
        kxtest::RunResult r = runMsgreg(c.args, dir.path());
        EXPECT_EQ(r.status, 2) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
    }
    // Temporary files carry a name with a leading dot and are put beside their target. The failed
    // rename onto the directory must therefore leave no such name here.
    for (const std::string &name : kxtest::listDir(dir.path())) EXPECT_NE(name[0], '.') << "temporary file " << name;
}

// A translation that leaves out what does not depend on the language is
// answered with English's numbers, not with 0.
TEST(MsgregCompile, TranslationWithoutMappingsGetsEnglishNumbers) {
    // The French source is cut down to what a translator has to write, then compiled together with
    // the full English one. The numbers looked up in the result must equal those of the sample
    // registry, which was built from complete sources.
    kxtest::TempDir dir;
    nlohmann::ordered_json fr = nlohmann::ordered_json::parse(kxtest::readText(kSources + "/fr.json"));
    nlohmann::ordered_json keep = nlohmann::ordered_json::array();
    // Of the string map only the SUBCAT records stay, as they carry text to translate. The other
    // types map a name to a number that is the same in each language, and English has to supply
    // them.
    for (const auto &r : fr["stringMap"])
        if (r["type"] == "SUBCAT") keep.push_back(r);
    fr["stringMap"] = keep;
    keep = nlohmann::ordered_json::array();
    // In the numeric map it is the other way round: the two LED types are dropped and the rest
    // stays.
    for (const auto &r : fr["numericMap"])
        if (r["type"] != "LEDICON" && r["type"] != "CHASSISLED") keep.push_back(r);
    fr["numericMap"] = keep;
    writeText(dir.file("fr.json"), fr.dump(2));
    kxtest::RunResult c =
        runMsgreg({"compile", "-o", dir.file("reg"), kSources + "/en.json", dir.file("fr.json")}, dir.path());
    ASSERT_EQ(c.status, 0) << c.err;
    // All 40 messages are still in the French source, so the message coverage stays at 100%. The
    // records taken from English are counted apart and do not lower it.
    EXPECT_NE(c.out.find("coverage fr: 40 of 40 en messages (100%), 22 language-independent record(s) from en\n"),
              std::string::npos)
        << c.out;
    // Each identifier is asked for twice in French, once in the sample registry and once in the
    // one just compiled. Comparing the two outputs avoids writing the numbers down here, where
    // they would have to follow the sample.
    for (const char *id : {"DSK1001", "FAN1003", "PSU1002"}) {
        kxtest::RunResult want = runMsgreg({"-r", kRegistry, "-l", "fr", "content", "--numbers", id}, dir.path());
        kxtest::RunResult got = runMsgreg({"-r", dir.file("reg"), "-l", "fr", "content", "--numbers", id}, dir.path());
        EXPECT_EQ(got.status, 0) << got.err;
        EXPECT_EQ(got.out, want.out) << id;
    }
}

TEST(MsgregCompile, UnwritableOutputLeavesNoTemporaryFile) {
    kxtest::TempDir dir;
    writeText(dir.file("en.json"), "{\"locale\": \"en\"}");
    writeText(dir.file("fr.json"), "{\"locale\": \"fr\"}");
    const std::string out = dir.file("out");
    std::filesystem::create_directory(out);
    // The French messages file's name is taken by a directory: its rename fails.
    std::filesystem::create_directory(out + "/mrmessages-fr.bin");
    // The entry inside makes the directory non-empty, so it cannot be replaced by way of an empty
    // one either.
    std::filesystem::create_directory(out + "/mrmessages-fr.bin/keep");
    kxtest::RunResult r = runMsgreg({"compile", "-o", out, dir.file("en.json"), dir.file("fr.json")}, dir.path());
    EXPECT_EQ(r.status, 2);
    // A search backwards from position 0 can match only at the start, so this is a test for a
    // prefix. The reason given by the system follows the prefix and is left open.
    EXPECT_EQ(r.err.rfind("msgreg: " + out + "/mrmessages-fr.bin: cannot rename into place: ", 0), 0u) << r.err;
    // French is the second source, so its files are prepared when the rename fails. Whatever was
    // prepared under a temporary name has to be gone, while files already renamed are not looked
    // at here.
    for (const std::string &name : kxtest::listDir(out)) EXPECT_NE(name[0], '.') << "temporary file " << name;
}

// One pair of sources is compiled four ways: by default, with JSON output, with --no-fill and with
// --strict. Each run has its own output directory, so no run can find files of another. French
// lacks A1 and uses one of A2's two placeholders, which gives exactly one warning of each kind.
TEST(MsgregCompile, WarningsAndCoverageSummary) {
    kxtest::TempDir dir;
    writeText(dir.file("en.json"),
              "{\"locale\": \"en\", \"messages\": [{\"id\": \"A1\", \"message\": \"Disk ~~1~\"}, "
              "{\"id\": \"A2\", \"message\": \"Fan ~~1~ at ~~2~\"}]}");
    writeText(dir.file("fr.json"),
              "{\"locale\": \"fr\", \"messages\": [{\"id\": \"A2\", \"message\": \"Ventilateur ~~1~\"}]}");
    kxtest::RunResult r =
        runMsgreg({"compile", "-o", dir.file("reg"), dir.file("en.json"), dir.file("fr.json")}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    // Only the second warning has a line number, as it is about a record that stands in the French
    // source. A missing message has no place there, so the first warning names the English file
    // instead.
    EXPECT_EQ(r.err, "msgreg: warning: " + dir.file("fr.json") + ": message A1 of " + dir.file("en.json") +
                         " is missing: it is compiled with the en text\n"
                         "msgreg: warning: " + dir.file("fr.json") +
                         ":1: messages[0] (A2): the message uses placeholders 1, the en text uses 1 2\n");
    // French counts 2 messages although its source has one, because the filled-in A1 is part of
    // the file. The coverage line counts only what was translated: 1 of 2, or 50%.
    EXPECT_EQ(r.out, "en: 2 messages, 0 string-map and 0 numeric-map records -> " + dir.file("reg") +
                         "\n"
                         "fr: 2 messages, 0 string-map and 0 numeric-map records -> " + dir.file("reg") +
                         "\n"
                         "coverage fr: 1 of 2 en messages (50%), 1 compiled with the en text\n");
    // Each locale gets all three files, even when its source has no map records. A database
    // without records is a file of 17 bytes, not a missing one.
    EXPECT_EQ(kxtest::listDir(dir.file("reg")),
              (std::vector<std::string>{"mrmessages-en.bin", "mrmessages-fr.bin", "mrnumericmap-en.bin",
                                        "mrnumericmap-fr.bin", "mrstringmap-en.bin", "mrstringmap-fr.bin"}));
    // An empty registry is a header and the final byte.
    EXPECT_EQ(kxtest::readFile(dir.file("reg/mrnumericmap-fr.bin")),
              (std::vector<uint8_t>{'R', 'E', 'G', 'N', 0, '~', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // The message missing in French is answered there in English.
    kxtest::RunResult q = runMsgreg({"-r", dir.file("reg"), "-l", "fr", "message", "A1", "sda"}, dir.path());
    EXPECT_EQ(q.status, 0) << q.err;
    EXPECT_EQ(q.out, "Disk sda\n");
    // The same summary for scripts.
    kxtest::RunResult j = runMsgreg(
        {"--json", "compile", "-o", dir.file("reg2"), dir.file("en.json"), dir.file("fr.json")}, dir.path());
    EXPECT_EQ(j.status, 0) << j.err;
    nlohmann::json doc = nlohmann::json::parse(j.out);
    // The fields keep apart what the text output joins: present counts translated messages, filled
    // those compiled with the English text, and records the language-independent records taken
    // from English, of which there are none here.
    EXPECT_EQ(doc["coverage"], nlohmann::json::parse(
                                   R"([{"locale": "fr", "present": 1, "total": 2, "extra": 0, "filled": 1, "records": 0}])"));
    EXPECT_EQ(doc["warnings"], 2);
    // Two locales with three databases each.
    EXPECT_EQ(doc["files"].size(), 6u);
    // --no-fill: the translation missing in French stays missing, and the
    // library answers 295 there.
    kxtest::RunResult n = runMsgreg(
        {"compile", "--no-fill", "-o", dir.file("reg3"), dir.file("en.json"), dir.file("fr.json")}, dir.path());
    EXPECT_EQ(n.status, 0) << n.err;
    EXPECT_NE(n.err.find(" is missing: a lookup in \"fr\" gives 295, not the en text\n"), std::string::npos) << n.err;
    // Without the fill the French file holds one message, so this count now agrees with the
    // coverage line, and that line loses its part about the English text.
    EXPECT_NE(n.out.find("fr: 1 messages, 0 string-map"), std::string::npos) << n.out;
    EXPECT_NE(n.out.find("coverage fr: 1 of 2 en messages (50%)\n"), std::string::npos) << n.out;
    kxtest::RunResult m = runMsgreg({"-r", dir.file("reg3"), "-l", "fr", "message", "A1", "sda"}, dir.path());
    // The lookup fails with status 1, the status of a question without an answer, and not with 2,
    // which the other tests expect for refused input.
    EXPECT_EQ(m.status, 1);
    // --strict: every warning stops the compile, and nothing is written.
    kxtest::RunResult st = runMsgreg(
        {"compile", "--strict", "-o", dir.file("reg4"), dir.file("en.json"), dir.file("fr.json")}, dir.path());
    EXPECT_EQ(st.status, 2);
    // The texts are those of the warnings above, without the word warning and with the option's
    // name at the end. Both are listed, so the compile does not stop at the first one.
    EXPECT_EQ(st.err, "msgreg: " + dir.file("fr.json") + ": message A1 of " + dir.file("en.json") +
                          " is missing: it is compiled with the en text [--strict]\n"
                          "msgreg: " + dir.file("fr.json") +
                          ":1: messages[0] (A2): the message uses placeholders 1, the en text uses 1 2 [--strict]\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("reg4/mrmessages-en.bin")));
}

// Registry file fixtures for validate: a well-formed messages file of three
// records (keys 0x10, 0x20, 0x30; records from offset 40), and the faults
// made from it.
kxreg::FileSpec messagesSpec() {
    kxreg::FileSpec layout;
    layout.dbtype = kxreg::kDbMessages;
    // Each record takes 24 bytes: a head of 4, then 4 + 5 for "text" and 4 + 7 for "detail", each
    // with its terminating zero. With three index entries of 8 bytes after the 16-byte header, the
    // records start at 40, 64 and 88 and end at 112, and the final byte makes 113. The offsets in
    // the cases below are counted from this, so a change to these texts moves them.
    for (uint32_t key : {0x10u, 0x20u, 0x30u})
        layout.records.push_back({key, 1, {kxreg::Item::text(3, "text"), kxreg::Item::text(2, "detail")}});
    return layout;
}

// Faults that a layout can express, such as a wrong signature or a missing final byte, are built
// through here. Faults inside the fields of a file are patched into the finished bytes instead.
std::vector<uint8_t> image(const kxreg::FileSpec &layout) { return kxreg::buildImageOrDie(layout); }

// The file name is part of the case, because validate derives from it which signature to expect.
// The fault is the text that follows the path in the one line of output.
struct CorruptCase {
    const char *name;
    const char *fileName;
    std::vector<uint8_t> bytes;
    std::string fault;
};

// Each case plants one fault in an otherwise well-formed file, so the line that validate prints
// can come only from that fault. The groups follow the file from front to back: size, header,
// index, records, items and the total.
std::vector<CorruptCase> corruptCases() {
    const std::vector<uint8_t> good = image(messagesSpec());
    const std::string size = std::to_string(good.size());
    std::vector<CorruptCase> cases;
    // Most faults are put in an English messages file, so the name comes last and has a default.
    // Cases about another database, or about a name that tells nothing, give their own.
    auto add = [&](const char *name, std::vector<uint8_t> bytes, std::string fault,
                   const char *fileName = "mrmessages-en.bin") {
        cases.push_back({name, fileName, std::move(bytes), std::move(fault)});
    };
    add("empty", {}, "truncated: 0 bytes, shorter than the 16-byte header");
    add("truncated_header", std::vector<uint8_t>(good.begin(), good.begin() + 10),
        "truncated: 10 bytes, shorter than the 16-byte header");
    add("truncated_index", std::vector<uint8_t>(good.begin(), good.begin() + 30),
        "truncated: the header announces 3 entries, whose index ends at byte 40 of a 30-byte file");
    {
        // Taking 6 bytes off the 113 removes the final byte and the last 5 of the third record,
        // which starts at 88 and should end at 112. The header and the index are still whole, so
        // the fault is found at entry 2.
        std::vector<uint8_t> b(good.begin(), good.end() - 6);
        add("truncated_record", b,
            "index entry 2: the record at offset 88 runs past the end of the file");
    }
    {
        // The signature is a valid one of another database, so it is the disagreement with the
        // file's name that is reported.
        kxreg::FileSpec s = messagesSpec();
        s.signature = "REGS";
        add("wrong_signature", image(s),
            "signature \"REGS\" does not match the messages file name (expected \"REGM\")");
        // These four bytes cannot be printed, so the message shows them in hex rather than between
        // quotes.
        s.signature = std::string("\x01\x02\x03\x04", 4);
        add("binary_signature", image(s),
            "signature 0x01020304 does not match the messages file name (expected \"REGM\")");
        // The name registry.bin says nothing about the database. There is no signature to expect,
        // and the message says only that this one is unknown.
        s.signature = "ABCD";
        add("unknown_signature_without_name", image(s), "unknown signature \"ABCD\"", "registry.bin");
    }
    {
        kxreg::FileSpec s = messagesSpec();
        // Without this the writer would put the keys in order and the swap below would have no
        // effect. The keys come out as 0x20, 0x10, 0x30, and entry 1 is the first that is below
        // its neighbour.
        s.sortKeys = false;
        std::swap(s.records[0], s.records[1]);
        add("unsorted_index", image(s),
            "index entry 1: key 0x00000010 is below the key 0x00000020 of the entry before it: the index is not "
            "sorted");
        // The first record had the key 0x20 after the swap, so the keys are now 0x10, 0x10, 0x30.
        // Equal neighbours are in order but still refused, with a message of their own.
        s.records[0].key = 0x10;
        add("repeated_key", image(s), "index entry 1: key 0x00000010 repeats the key of the entry before it");
    }
    {
        // An index entry is a 4-byte key, a reserved byte and a 3-byte offset with the high byte
        // first. Setting the high byte of entry 1 turns its offset 64 into 0xFF0040, or 16711744,
        // far outside the 113 bytes.
        std::vector<uint8_t> b = good;
        b[16 + 8 + 5] = 0xFF;  // entry 1's offset: 0xFF....
        add("offset_outside_file", b,
            "index entry 1: record offset " + std::to_string(0xFF0000 | b[16 + 8 + 6] << 8 | b[16 + 8 + 7]) +
                " is outside the " + size + "-byte file");
        b = good;
        // The low byte of the first offset goes from 40 to 20. That is inside the file, so a check
        // against the file's size alone would accept it, though it points into the index.
        b[16 + 7] = 20;  // entry 0's offset: into the index
        add("offset_inside_index", b,
            "index entry 0: record offset 20 lies inside the header or the index (which end at 40)");
    }
    {
        kxreg::FileSpec s = messagesSpec();
        // Without items only the 4-byte head is left. The smallest record has a head, one item
        // head of 4 bytes and one byte of text, its zero: 9 bytes.
        s.records[0].items.clear();
        add("record_below_9_bytes", image(s),
            "index entry 0: the record at offset 40 is 4 bytes long, shorter than the smallest record (9 bytes)");
    }
    {
        std::vector<uint8_t> b = good;
        // The length of an item is two bytes, high byte first, and counts the terminating zero.
        // The 5 of "text" becomes 0x0105, or 261, while the record has only 24 bytes.
        b[40 + 4] = 0x01;  // first item's dataLength: 0x0105
        add("item_past_record", b,
            "record of entry 0 (offset 40): item 0 (261 data bytes at record byte 4) runs past the end of its "
            "24-byte record");
        b = good;
        // The two real items end at byte 24, the end of the record, so a third one would have its
        // head outside it.
        b[40 + 2] = 3;  // itemCount 3 of 2 items
        add("item_head_past_record", b,
            "record of entry 0 (offset 40): item 2 starts past the end of its 24-byte record");
        b = good;
        // The second item is no longer counted, and its 4 + 7 bytes are left at the end of the
        // record. Only a few known entries may stand there, and these 11 bytes are none of them.
        b[40 + 2] = 1;  // itemCount 1: the second item is left over
        add("bytes_after_items", b,
            "record of entry 0 (offset 40): 11 bytes after the last of its 1 items are not the record's identifier");
    }
    {
        kxreg::FileSpec s = messagesSpec();
        // The data is set directly, past the helper that adds the zero. The length of the item is
        // still correct, so only the check of the last byte can find this.
        s.records[1].items[0].data = {'a', 'b'};
        add("unterminated_text", image(s),
            "record of entry 1 (offset 64): item 0 holds a text without its terminating zero");
        // An item of length 0 has no last byte to look at. It gets the same message, so a check
        // that reads the last byte must ask for the length first.
        s.records[1].items[0].data = {};
        add("empty_item", image(s), "record of entry 1 (offset 64): item 0 holds a text without its terminating zero");
    }
    {
        kxreg::FileSpec s = messagesSpec();
        // Header, index and records take 112 bytes, and so does the file. The message lists the
        // final byte apart, which is why the same number appears twice in it.
        s.finalByte = false;
        const std::string n = std::to_string(good.size() - 1);
        add("missing_final_byte", image(s),
            "total size: the file is " + n + " bytes; its header, index and records account for " + n +
                " and the final byte for 1 (the final byte is missing)");
        // The three zeros come after the final byte: 116 bytes in the file against 112 + 1
        // accounted for.
        std::vector<uint8_t> b = good;
        b.insert(b.end(), {0, 0, 0});
        add("bytes_after_the_end", b,
            "total size: the file is " + std::to_string(b.size()) + " bytes; its header, index and records account "
            "for " + n + " and the final byte for 1");
    }
    {
        // With one record the index ends at 16 + 8, so the record is at offset 24 in this case and
        // the next two.
        kxreg::FileSpec s;
        s.dbtype = kxreg::kDbStringMap;
        s.records.push_back({kxreg::crc32("disk"), 5, {kxreg::Item::text(1, "disk"), kxreg::Item::text(2, "Disk")}});
        add("foreign_record_type", image(s),
            "record of entry 0 (offset 24): record type 5 does not belong in a string-map file", "mrstringmap-fr.bin");
    }
    {
        // The key is built for type 5, which ends up in its highest byte, while the record says
        // type 2, CAT. A lookup builds its key from the type it is asked for and would pass this
        // record by.
        kxreg::FileSpec s;
        s.dbtype = kxreg::kDbNumericMap;
        s.records.push_back({kxreg::numericKey(5, 0, 1), 2, {kxreg::Item::text(1, "1"), kxreg::Item::text(2, "x")}});
        add("key_of_another_type", image(s),
            "record of entry 0 (offset 24): key 0x05000001 is not a CAT key, so no lookup can find the record",
            "mrnumericmap-fr.bin");
    }
    {
        // Only a message has a NumberOfArgs.
        kxreg::FileSpec s;
        s.dbtype = kxreg::kDbStringMap;
        s.records.push_back({kxreg::crc32("disk"), 3, {kxreg::Item::text(1, "disk"), kxreg::Item::text(2, "Disk")}});
        s.records[0].numberOfArgs = 1;
        add("number_of_args_of_a_map_record", image(s),
            "record of entry 0 (offset 24): it keeps a NumberOfArgs after its items, which only a message record does",
            "mrstringmap-fr.bin");
    }
    return cases;
}

// A fault found is a result of validate, so it goes to standard output with status 1 and the error
// stream stays empty. A file that cannot be read at all gives status 2 and an error line instead,
// as the next test shows.
TEST(MsgregValidate, NamesTheFirstFaultOfCorruptFiles) {
    for (const CorruptCase &c : corruptCases()) {
        kxtest::TempDir dir;
        const std::string path = dir.write(c.fileName, c.bytes);
        kxtest::RunResult r = runMsgreg({"validate", path}, dir.path());
        EXPECT_EQ(r.status, 1) << c.name << "\n" << r.err;
        EXPECT_EQ(r.out, path + ": " + c.fault + "\n") << c.name;
        EXPECT_EQ(r.err, "") << c.name;
    }
}

// One directory with a good, an empty and a truncated file serves every way of calling validate:
// files by name, JSON output, a whole directory and a directory narrowed to one locale.
TEST(MsgregValidate, WellFormedFilesAndSeveralAtOnce) {
    kxtest::TempDir dir;
    const std::vector<uint8_t> good = image(messagesSpec());
    const std::string ok = dir.write("mrmessages-fr.bin", good);
    kxreg::FileSpec empty;
    empty.dbtype = kxreg::kDbNumericMap;
    const std::string none = dir.write("mrnumericmap-fr.bin", image(empty));
    std::vector<uint8_t> cut(good.begin(), good.begin() + 12);
    const std::string bad = dir.write("mrmessages-de.bin", cut);

    // Its records keep no identifier (they are keyed 0x10, 0x20, 0x30): the
    // check cannot tie them to their keys, and says so.
    const std::string okLine = ok + ": ok (3 records, " + std::to_string(good.size()) +
                               " bytes; 3 of them keep no identifier, so their keys could not be checked)\n";
    kxtest::RunResult r = runMsgreg({"validate", ok, none}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, okLine + none + ": ok (0 records, 17 bytes)\n");
    r = runMsgreg({"validate", bad, ok}, dir.path());
    EXPECT_EQ(r.status, 1);
    // The fault of the first file does not keep the second from being checked. The lines come in
    // the order of the arguments, and one bad file is enough for status 1.
    EXPECT_EQ(r.out, bad + ": truncated: 12 bytes, shorter than the 16-byte header\n" + okLine);
    r = runMsgreg({"validate", dir.file("mrmessages-xx.bin")}, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "msgreg: " + dir.file("mrmessages-xx.bin") + ": cannot open: No such file or directory\n");

    r = runMsgreg({"--json", "validate", ok, bad}, dir.path());
    EXPECT_EQ(r.status, 1);
    // The two objects differ in their fields: a sound file has its number of entries and of
    // unchecked records, a corrupt one has the fault in their place. The whole text is compared,
    // so the order of the fields and the indentation are fixed as well.
    EXPECT_EQ(r.out, "[\n  {\n    \"file\": \"" + ok + "\",\n    \"ok\": true,\n    \"entries\": 3,\n    \"unchecked\": 3,\n    \"size\": " +
                         std::to_string(good.size()) + "\n  },\n  {\n    \"file\": \"" + bad +
                         "\",\n    \"ok\": false,\n    \"fault\": \"truncated: 12 bytes, shorter than the 16-byte "
                         "header\",\n    \"size\": 12\n  }\n]\n");

    std::vector<std::string> sample;
    for (const std::string &name : kxtest::listDir(kRegistry)) sample.push_back(kRegistry + "/" + name);
    // Six locales with three databases each. The count is taken before the command's name is put
    // in front, and it stops the test if the sample directory is incomplete, since the comparison
    // below would then prove little.
    ASSERT_EQ(sample.size(), 18u);
    sample.insert(sample.begin(), "validate");
    r = runMsgreg(sample, dir.path());
    EXPECT_EQ(r.status, 0) << r.out;

    // A directory stands for its registry files, as for dump: the same
    // report as naming them.
    kxtest::RunResult named = r;
    r = runMsgreg({"validate", kRegistry}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, named.out);
    // The locale may be given with a region: fr_FR selects the files of fr. One line for each of
    // the three databases is left, the messages file first.
    r = runMsgreg({"validate", "--locale", "fr_FR", kRegistry}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), kRegistry + "/mrmessages-fr.bin: ok (40 records, " +
                                                    std::to_string(kxtest::readFile(kRegistry + "/mrmessages-fr.bin").size()) +
                                                    " bytes)");
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3);
    // This directory: the fault of its de file among the others.
    r = runMsgreg({"validate", dir.path()}, dir.path());
    EXPECT_EQ(r.status, 1);
    // The files come in the order of their names: the German messages, the French messages, then
    // the French numeric map. This differs from the order in which they were written above.
    EXPECT_EQ(r.out, bad + ": truncated: 12 bytes, shorter than the 16-byte header\n" + okLine + none +
                         ": ok (0 records, 17 bytes)\n");
    // A directory without files to check gives status 2, not a silent success. The same holds when
    // files are there but none of them is of the locale asked for.
    kxtest::TempDir nothing;
    r = runMsgreg({"validate", nothing.path()}, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "msgreg: " + nothing.path() + ": no registry file in the directory\n");
    r = runMsgreg({"validate", "-l", "ja", dir.path()}, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "msgreg: " + dir.path() + ": no registry file of locale \"ja\" in the directory\n");
}

// The six sources dumped from the sample are compiled in one run and give 18 files to compare. The
// error stream must be empty on both sides, so the bytes agree without a record having been
// dropped, changed or filled in from English.
TEST(MsgregDump, CompilingTheDumpGivesTheSameBytes) {
    kxtest::TempDir dir;
    std::vector<std::string> compile = {"compile", "-o", dir.file("again")};
    for (const char *locale : kLocales) {
        const std::string src = dir.file(std::string(locale) + ".json");
        kxtest::RunResult d = runMsgreg({"dump", "-l", locale, "-o", src, kRegistry}, dir.path());
        ASSERT_EQ(d.status, 0) << locale << ": " << d.err;
        EXPECT_EQ(d.err, "") << locale;
        compile.push_back(src);
    }
    kxtest::RunResult c = runMsgreg(compile, dir.path());
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.err, "");
    for (const char *locale : kLocales)
        for (uint32_t db = 0; db < 3; ++db) {
            const std::string name = kxreg::fileNameOf(db, locale);
            EXPECT_EQ(kxtest::readFile(dir.file("again/" + name)), kxtest::readFile(kRegistry + "/" + name)) << name;
        }
}

TEST(MsgregDump, WhatTheSourceKeepsAndRecordsWithoutIdentifiers) {
    // Identifiers not stored, a stored identifier of its own, lookup strings
    // that are not the id, keys given as such, empty texts, every map type.
    const std::string source = R"({
  "locale": "ja",
  "delimiter": "%",
  "messages": [
    {"id": "A1", "message": "%%1% failed", "severity": ""},
    {"id": "A2", "storeId": true, "detail": "d", "ledIcon": "icon"},
    {"id": "A3", "storedId": "other", "chassisLed": "x"},
    {"key": "0xDEADBEEF", "message": "orphan"}
  ],
  "stringMap": [
    {"type": "SUBCAT", "id": "disk", "desc": "Disk"},
    {"type": "REVNUMSTR", "string": "crit", "id": "c", "desc": "1"},
    {"type": 9, "key": "0x00000001", "desc": "2"},
    {"type": 9, "id": "icon", "desc": "-3"},
    {"type": 10, "string": "x", "desc": "0"}
  ],
  "numericMap": [
    {"type": "CAT", "number": 7, "id": "7", "desc": ""},
    {"type": "CTXCODE", "context": 4, "number": 258, "desc": "c"},
    {"type": "LEDICON", "number": 3, "id": "3"},
    {"type": "CHASSISLED", "key": "0x12345678", "id": "odd"}
  ]
})";
    kxtest::TempDir dir;
    writeText(dir.file("ja.json"), source);
    kxtest::RunResult c = runMsgreg({"compile", "-o", dir.file("one"), dir.file("ja.json")}, dir.path());
    ASSERT_EQ(c.status, 0) << c.err;
    // The files are named one by one, and the locale comes from their names. Without -o the source
    // goes to standard output, where the test looks at it and then saves it for the second
    // compile.
    kxtest::RunResult d = runMsgreg({"dump", dir.file("one/mrmessages-ja.bin"), dir.file("one/mrstringmap-ja.bin"),
                                     dir.file("one/mrnumericmap-ja.bin")},
                                    dir.path());
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(d.err, "");
    // Messages whose identifier is not stored as their MDT type 1 item come
    // back under it all the same: it is kept after their items. Only a
    // message compiled from its key comes back keyed.
    EXPECT_NE(d.out.find("\"id\": \"A1\",\n      \"message\""), std::string::npos) << d.out;
    // The two names of A3 are different things: id is the identifier its key is made from, and
    // storedId the text kept in the record's item. Mixing them up would give the message another
    // key on the next compile.
    EXPECT_NE(d.out.find("\"id\": \"A3\",\n      \"storedId\": \"other\""), std::string::npos) << d.out;
    EXPECT_NE(d.out.find("\"key\": \"0xDEADBEEF\""), std::string::npos) << d.out;
    EXPECT_NE(d.out.find("\"id\": \"A2\",\n      \"storeId\": true"), std::string::npos) << d.out;
    EXPECT_NE(d.out.find("\"storedId\": \"other\""), std::string::npos) << d.out;
    EXPECT_NE(d.out.find("\"delimiter\": \"%\""), std::string::npos) << d.out;
    writeText(dir.file("again.json"), d.out);
    c = runMsgreg({"compile", "-o", dir.file("two"), dir.file("again.json")}, dir.path());
    ASSERT_EQ(c.status, 0) << c.err;
    // The second registry is compared with the first, not the dumped text with the source above.
    // The dump may write a record in another form as long as it compiles to the same bytes.
    for (uint32_t db = 0; db < 3; ++db) {
        const std::string name = kxreg::fileNameOf(db, "ja");
        EXPECT_EQ(kxtest::readFile(dir.file("two/" + name)), kxtest::readFile(dir.file("one/" + name))) << name;
    }
}

TEST(MsgregDump, WarnsAboutWhatTheSourceCannotKeep) {
    kxtest::TempDir dir;
    kxreg::FileSpec layout;
    // This record passes the format check but has four things a source cannot express: record type
    // 0, an item of a type without a field, a second item of type 3, and the identifier's item of
    // type 1 at the end instead of the start.
    layout.records.push_back({kxreg::crc32("A1"), 0,
                            {kxreg::Item::text(3, "first"), kxreg::Item::text(9, "odd"), kxreg::Item::text(3, "second"),
                             kxreg::Item::text(1, "A1")}});
    const std::string path = dir.write("mrmessages-de.bin", image(layout));
    kxtest::RunResult r = runMsgreg({"dump", path}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string key = kxsrc::keyText(kxreg::crc32("A1"));
    // Each loss has its own warning, in a fixed order, and the dump still succeeds with status 0.
    // The message is named by its key, the CRC-32 of A1.
    EXPECT_EQ(r.err, "msgreg: warning: " + path + ": message " + key + ": record type 0 becomes 1 (MSGREG)\n" +
                         "msgreg: warning: " + path + ": message " + key + ": an item of MDT type 9 is dropped\n" +
                         "msgreg: warning: " + path + ": message " + key + ": a second item of MDT type 3 is dropped\n" +
                         "msgreg: warning: " + path + ": message " + key + ": its items are put in MDT type order\n");
    // Of two items of the same type the first one wins, and the text of the second must not turn
    // up anywhere in the source.
    EXPECT_NE(r.out.find("\"message\": \"first\""), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("second"), std::string::npos) << r.out;
}

// Two neighbouring index entries of a compiled file with their record
// offsets swapped: every count still adds up, and before the key check
// validate said ok while "message FAN1004" answered FAN1000's text and
// "category 1" the text of category 2. Each database names its records by
// what their key is made of.
TEST(MsgregValidate, RefusesAFileWhoseKeysReachOtherRecords) {
    struct Case {
        uint32_t dbtype;
        std::string reached;  // what the record reached by entry 0 is
    };
    // Entry 0 now leads to the record that belongs to entry 1, so each name here is that of the
    // second record in key order. The order follows the keys and not the names, so adding a record
    // to the sample can change which one this is.
    const Case cases[] = {
        {kxreg::kDbMessages, "message \"FAN1000\""},
        {kxreg::kDbStringMap, "string-map record \"icon-warning\""},
        {kxreg::kDbNumericMap, "CAT record \"2\""},
    };
    for (const Case &c : cases) {
        const std::string name = kxreg::fileNameOf(c.dbtype, "fr");
        SCOPED_TRACE(name);
        const std::vector<uint8_t> sound = kxtest::readFile(kRegistry + "/" + name);
        const std::vector<uint8_t> swapped = kxtest::swapRecordOffsets(sound, 0);
        // The two keys are read from the untouched file, at the start of entries 0 and 1. The swap
        // exchanges only offsets, so they hold for the damaged file too, and entry 1's old offset,
        // read in the same way below, is the one that entry 0 now has.
        const uint32_t key0 = kx::loadBe32(sound.data() + 16), key1 = kx::loadBe32(sound.data() + 24);
        kxtest::TempDir dir;
        const std::string path = dir.write(name, swapped);
        kxtest::RunResult r = runMsgreg({"validate", path}, dir.path());
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out, path + ": index entry 0: its key " + kxsrc::keyText(key0) +
                             " reaches the record at offset " + std::to_string(kx::loadBe24(sound.data() + 24 + 5)) +
                             ", which is " + c.reached + " with the key " + kxsrc::keyText(key1) +
                             ": a lookup of either would answer another record's text; the index does not belong "
                             "to these records, so compile the registry again from its source (msgreg compile) "
                             "instead of using this file\n");
        // The dump makes the same check before it writes anything. Without it, the texts would be
        // written to a source under the wrong identifiers, and the next compile would make that
        // permanent.
        r = runMsgreg({"dump", path}, dir.path());
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("not a well-formed registry file: index entry 0: its key"), std::string::npos) << r.err;
    }
}

// What follows the last item of a record, on both sides: the library's
// lookups walk itemCount items and never read it (the same answer, and no
// item type they do not know), while the check takes only nothing, the
// record's identifier or the mark that it is not known.
TEST(MsgregValidate, BytesAfterTheLastItemOfARecord) {
    using kxreg::Tail;
    // What follows the items is built in up to three steps, in this order: the tail with its
    // identifier, the NumberOfArgs and the raw bytes. The raw bytes allow forms that the writer
    // does not produce by itself.
    struct Case {
        const char *name;
        Tail tail;
        std::string identifier;
        std::vector<uint8_t> raw;  // put after the items and the tail
        std::string checked;       // what validate says after "FILE: "
        std::optional<uint32_t> numberOfArgs{};  // kept after the identifier entry
    };
    const std::string noId = "; 1 of them keep no identifier, so their keys could not be checked)";
    const std::string stray = "record of entry 0 (offset 24): ";
    // An entry after the items looks like an item: a 2-byte length, a kind, a zero and the data.
    // A1 with its terminating zero is 4 + 3 = 7 bytes, and a NumberOfArgs is 4 + 4 = 8. So one
    // stray byte after the identifier gives 8, a NumberOfArgs before the identifier 15, and two of
    // them 16. The accepted order is identifier first, NumberOfArgs second.
    const Case cases[] = {
        {"nothing", Tail::none, "", {}, "ok (1 records, SIZE bytes" + noId},
        {"its identifier", Tail::identifier, "A1", {}, "ok (1 records, SIZE bytes)"},
        {"another identifier", Tail::identifier, "B7", {},
         "index entry 0: its key " + kxsrc::keyText(kxreg::crc32("A1")) +
             " reaches the record at offset 24, which is message \"B7\" with the key " +
             kxsrc::keyText(kxreg::crc32("B7")) +
             ": a lookup of either would answer another record's text; the index does not belong to these records, "
             "so compile the registry again from its source (msgreg compile) instead of using this file"},
        // The identifier is the file's: its control bytes make no line of
        // validate's own.
        {"another identifier with control bytes", Tail::identifier, "B7\nFILE: ok\r\x1b[2K", {},
         "index entry 0: its key " + kxsrc::keyText(kxreg::crc32("A1")) +
             " reaches the record at offset 24, which is message \"B7\\nFILE: ok\\r\\u001b[2K\" with the key " +
             kxsrc::keyText(kxreg::crc32("B7\nFILE: ok\r\x1b[2K")) +
             ": a lookup of either would answer another record's text; the index does not belong to these records, "
             "so compile the registry again from its source (msgreg compile) instead of using this file"},
        {"identifier not known", Tail::unknown, "", {}, "ok (1 records, SIZE bytes" + noId},
        {"stray bytes", Tail::none, "", {0, 0, 0},
         stray + "3 bytes after the last of its 1 items are not the record's identifier"},
        {"identifier without its zero", Tail::none, "", {0, 2, 1, 0, 'A', '1'},
         stray + "6 bytes after the last of its 1 items are not the record's identifier"},
        {"entry of an unknown kind", Tail::none, "", {0, 3, 7, 0, 'A', '1', 0},
         stray + "7 bytes after the last of its 1 items are not the record's identifier"},
        {"an item itemCount leaves out", Tail::none, "", {0, 6, 3, 0, 'o', 't', 'h', 'e', 'r', 0},
         stray + "10 bytes after the last of its 1 items are not the record's identifier"},
        {"identifier, then more", Tail::identifier, "A1", {0},
         stray + "8 bytes after the last of its 1 items are not the record's identifier"},
        // A message's published NumberOfArgs, alone or after its identifier.
        {"NumberOfArgs", Tail::none, "", {}, "ok (1 records, SIZE bytes" + noId, 2},
        {"its identifier, then NumberOfArgs", Tail::identifier, "A1", {}, "ok (1 records, SIZE bytes)", 2},
        {"not known, then NumberOfArgs", Tail::unknown, "", {}, "ok (1 records, SIZE bytes" + noId, 2},
        {"another identifier, then NumberOfArgs", Tail::identifier, "B7", {},
         "index entry 0: its key " + kxsrc::keyText(kxreg::crc32("A1")) +
             " reaches the record at offset 24, which is message \"B7\" with the key " +
             kxsrc::keyText(kxreg::crc32("B7")) +
             ": a lookup of either would answer another record's text; the index does not belong to these records, "
             "so compile the registry again from its source (msgreg compile) instead of using this file",
         2},
        {"NumberOfArgs, then the identifier", Tail::none, "", {0, 3, 1, 0, 'A', '1', 0},
         stray + "15 bytes after the last of its 1 items are not the record's identifier", 2},
        {"NumberOfArgs twice", Tail::none, "", {0, 4, 3, 0, 0, 0, 0, 2},
         stray + "16 bytes after the last of its 1 items are not the record's identifier", 2},
        {"NumberOfArgs of 2 bytes", Tail::none, "", {0, 2, 3, 0, 0, 2},
         stray + "6 bytes after the last of its 1 items are not the record's identifier"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kxreg::FileSpec file;
        // The key is that of A1 in every case, whatever identifier the tail names. With B7 in the
        // tail the record contradicts its key, which validate reports, while a lookup of A1 goes
        // by the key and still finds the text.
        kxreg::Record record{kxreg::crc32("A1"), 1, {kxreg::Item::text(3, "Disk ~~1~ failed")}};
        record.tail = c.tail;
        record.identifier = c.identifier;
        record.numberOfArgs = c.numberOfArgs;
        file.records.push_back(record);
        if (!c.raw.empty()) file.trailing.push_back({0, c.raw});
        kxtest::TempDir dir;
        const std::vector<uint8_t> bytes = image(file);
        const std::string path = dir.write("mrmessages-en.bin", bytes);
        kxtest::RunResult r = runMsgreg({"validate", path}, dir.path());
        std::string checked = c.checked;
        // The size depends on the tail, so the table has a placeholder that is filled in here. The
        // texts of faults do not have it and stay as they are.
        if (const size_t at = checked.find("SIZE"); at != std::string::npos)
            checked.replace(at, 4, std::to_string(bytes.size()));
        EXPECT_EQ(r.out, path + ": " + checked + "\n");
        // The expected status follows from the expected text: a line that starts with ok means 0,
        // everything else is a fault and means 1.
        EXPECT_EQ(r.status, c.checked.rfind("ok (", 0) == 0 ? 0 : 1);
        // The library: the same text, the same content, no level-2 line (an
    // item type it does not know would give one).
        r = runMsgreg({"-r", dir.path(), "--log", "2", "message", "A1", "3"}, dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        // The lookup succeeds also for the records that validate refuses. The bytes after the
        // counted items have no influence on the answer, so an older reader that knows nothing of
        // them gets the same text.
        EXPECT_EQ(r.out, "Disk 3 failed\n");
        r = runMsgreg({"-r", dir.path(), "--log", "2", "content", "A1"}, dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("Disk ~~1~ failed"), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find("ERROR"), std::string::npos) << r.err;
    }
}

// What is not a regular file under a registry name is refused at once, as
// the library refuses it: a FIFO without a writer used to hold validate and
// dump until killed.
TEST(MsgregValidate, WhatIsNotARegularFileIsRefusedAtOnce) {
    // The FIFO and the directory have proper registry names, so only their kind can be the reason
    // for the refusal. No writer opens the FIFO, and a plain blocking open for reading would make
    // this test hang instead of fail.
    kxtest::TempDir dir;
    const std::string fifo = dir.file("mrmessages-fr.bin");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string directory = dir.file("mrstringmap-fr.bin");
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    struct Case {
        std::vector<std::string> args;
        std::string err;  // empty: any refusal
    };
    // A device and a FIFO give the same error although their names differ, as the kind of file is
    // looked at before the name. For a whole directory the messages file is the first to be
    // refused, so the FIFO is the one reported.
    const Case cases[] = {
        {{"validate", fifo}, "msgreg: " + fifo + ": cannot open: No such device or address\n"},
        {{"dump", fifo}, "msgreg: " + fifo + ": cannot open: No such device or address\n"},
        {{"validate", "/dev/zero"}, "msgreg: /dev/zero: cannot open: No such device or address\n"},
        {{"dump", "/dev/zero"}, "msgreg: /dev/zero: cannot open: No such device or address\n"},
        // A directory given stands for the registry files in it: this one has none.
        {{"validate", directory}, ""},
        {{"dump", directory}, ""},
        // The registry files of a directory: a FIFO and a directory among them.
        {{"validate", dir.path()}, "msgreg: " + fifo + ": cannot open: No such device or address\n"},
        {{"dump", "--locale", "fr", dir.path()}, "msgreg: " + fifo + ": cannot open: No such device or address\n"},
    };
    for (const Case &c : cases) {
        // The cases have no names, so the command line itself marks a failure in the output.
        std::string line;
        for (const std::string &a : c.args) line += " " + a;
        SCOPED_TRACE(line);
        const kxtest::RunResult r = runMsgreg(c.args, dir.path());
        EXPECT_EQ(r.status, 2);
        if (!c.err.empty()) {
            EXPECT_EQ(r.err, c.err);
        }
        EXPECT_EQ(r.out, "");
    }
}

TEST(MsgregDump, RefusesWhatIsNotAWellFormedRegistry) {
    kxtest::TempDir dir;
    std::vector<uint8_t> bytes = image(messagesSpec());
    // The same damage as in the case item_past_record: the first item claims 261 bytes. Here the
    // dump has to find it, refuse with status 2 and print no part of a source.
    bytes[40 + 4] = 0x01;
    const std::string bad = dir.write("mrmessages-en.bin", bytes);
    kxtest::RunResult r = runMsgreg({"dump", bad}, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "msgreg: " + bad +
                         ": not a well-formed registry file: record of entry 0 (offset 40): item 0 (261 data bytes at "
                         "record byte 4) runs past the end of its 24-byte record\n");
    // The file is sound, but its name has no locale, and a source must state one. The same file is
    // accepted as soon as the option supplies it, so the name is needed for nothing else here.
    const std::string anon = dir.write("registry.bin", image(messagesSpec()));
    r = runMsgreg({"dump", anon}, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "msgreg: " + anon + ": the file name names no locale; give --locale\n");
    r = runMsgreg({"dump", "-l", "fr", anon}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace

namespace {

// A source is JSON, which holds only UTF-8: a text in another encoding is
// refused with the record and the offset, never replaced. Well-formed
// sequences of every length pass unchanged.
TEST(MsgregDump, RefusesTextsThatAreNotUtf8) {
    // The cases go through the ways a sequence can be malformed: a byte that starts nothing valid,
    // a continuation without a start, a sequence cut short, a form longer than needed, a surrogate
    // and a value above U+10FFFF. The offset is that of the sequence's first byte, so the text cut
    // short after three characters gives 3, not its end.
    const struct {
        const char *name;
        std::string text;
        int bad;  // offset in the text of the first bad byte; -1: none
    } cases[] = {
        {"latin1", "Temp\xE9rature", 4},
        {"lone_continuation", "ab\x80", 2},
        {"truncated_at_the_end", "ok \xE2\x82", 3},
        {"overlong_slash", "\xC0\xAF", 0},
        {"surrogate", "x\xED\xA0\x80", 1},
        {"above_u10ffff", "\xF4\x90\x80\x80", 0},
        {"every_length", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", -1},
    };
    for (const auto &c : cases) {
        kxtest::TempDir dir;
        kxreg::FileSpec layout;
        // The identifier is stored as item 0 and the text under test as item 1, the number named
        // in the message. The length of A1 is part of the offset worked out below.
        layout.records.push_back({kxreg::crc32("A1"), 1, {kxreg::Item::text(1, "A1"), kxreg::Item::text(3, c.text)}});
        const std::string path = dir.write("mrmessages-fr.bin", image(layout));
        kxtest::RunResult r = runMsgreg({"dump", "-o", dir.file("fr.json"), path}, dir.path());
        if (c.bad < 0) {
            EXPECT_EQ(r.status, 0) << c.name << r.err;
            kxtest::RunResult again = runMsgreg({"compile", "-o", dir.file("again"), dir.file("fr.json")}, dir.path());
            ASSERT_EQ(again.status, 0) << c.name << again.err;
            // The round trip through the source must give back the same file, which shows that
            // sequences of two, three and four bytes were neither escaped away nor replaced.
            EXPECT_EQ(kxtest::readFile(dir.file("again/mrmessages-fr.bin")), kxtest::readFile(path)) << c.name;
            continue;
        }
        // Record head 4, item "A1" 4 + 3, item head 4.
        const int recordByte = 4 + 7 + 4 + c.bad;
        EXPECT_EQ(r.status, 2) << c.name;
        EXPECT_EQ(r.err, "msgreg: " + path + ": message " + kxsrc::keyText(kxreg::crc32("A1")) +
                             ": the text of item 1 (MDT type 3) is not UTF-8 at record byte " +
                             std::to_string(recordByte) + " (file offset " + std::to_string(24 + recordByte) +
                             "); a source holds only UTF-8, so the file cannot be dumped unchanged: convert the "
                             "registry's texts to UTF-8 first\n")
            << c.name;
        // The text is refused before the output file appears, so no partial source is left that
        // could be taken for a complete one.
        EXPECT_FALSE(std::filesystem::exists(dir.file("fr.json"))) << c.name;
    }
}

// The reserved byte of an index entry is not part of the source form: the
// dump says so.
TEST(MsgregDump, WarnsAboutANonZeroReservedIndexByte) {
    kxtest::TempDir dir;
    kxreg::FileSpec layout;
    for (uint32_t key : {0x10u, 0x20u}) layout.records.push_back({key, 1, {kxreg::Item::text(3, "text")}});
    std::vector<uint8_t> bytes = image(layout);
    // The header has 16 bytes and the first entry 8, and the reserved byte follows the 4-byte key
    // of the second. The warning shows 0x5A in decimal, as 90. No lookup depends on this byte, so
    // the dump goes on and ends with status 0.
    bytes[16 + 8 + 4] = 0x5A;  // the second entry's reserved byte
    const std::string path = dir.write("mrmessages-en.bin", bytes);
    kxtest::RunResult r = runMsgreg({"dump", path}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "msgreg: warning: " + path + ": message 0x00000020: the reserved byte of its index entry (90) "
                     "is not kept\n");
}

}  // namespace

namespace {

// With --json a refused compile lists every error, the last one also as
// "error", and writes nothing.
TEST(MsgregCompile, JsonRefusalListsEveryError) {
    kxtest::TempDir dir;
    writeText(dir.file("en.json"),
              "{\"locale\": \"en\",\n \"messages\": [{\"id\": \"A1\", \"message\": \"m\", \"ledIcon\": \"blue\"}]}");
    writeText(dir.file("fr.json"), "{\"locale\": \"fr\",\n \"stringMap\": [{\"type\": 10, \"id\": \"led\", \"desc\": \"x\"}]}");
    kxtest::RunResult r =
        runMsgreg({"--json", "compile", "-o", dir.file("reg"), dir.file("en.json"), dir.file("fr.json")}, dir.path());
    EXPECT_EQ(r.status, 2);
    const std::vector<std::string> errors = {
        dir.file("en.json") + ":2: messages[0] (A1): ledIcon \"blue\" names no type 9 (LED icon) entry of the string "
                              "map (in " + dir.file("en.json") + "); add {\"type\": 9, \"id\": \"blue\", \"desc\": "
                              "\"NUMBER\"} or correct the name",
        dir.file("fr.json") + ":2: stringMap[0] (type 10 \"led\"): desc \"x\" is not a number; a mapping to a number "
                              "needs a decimal number from -2147483648 to 2147483647",
    };
    // The ordered type keeps the fields as they are written here, and the output is compared as
    // text, so their order is part of what is checked. The error lines also go to the error
    // stream, one for each entry of the list.
    nlohmann::ordered_json want = {{"error", errors.back()}, {"exit", 2}, {"errors", errors}};
    EXPECT_EQ(r.out, want.dump(2) + "\n");
    EXPECT_EQ(r.err, "msgreg: " + errors[0] + "\nmsgreg: " + errors[1] + "\n");
    // Not even the output directory is created, so sources are checked in full before anything is
    // prepared for writing.
    EXPECT_FALSE(std::filesystem::exists(dir.file("reg")));
}

}  // namespace

// A refusal or warning that quotes input shows its control characters
// escaped: a key holding a newline cannot print a line that reads as one of
// msgreg's own ("FAKE: 2 messages compiled"), nor an escape sequence reach
// the terminal.
TEST(MsgregRefusals, QuotedInputStaysOnOneLine) {
    // The paths in the arguments are relative, and msgreg is run in the temporary directory. The
    // messages therefore begin with the bare file name, and the expected lines can be written out
    // in full.
    struct Case {
        const char *name;
        const char *file;
        std::string text;
        std::vector<std::string> args;
        std::string expected;
    };
    // The sources hold JSON escapes, which the parser turns into real control characters, and the
    // message has to escape them again. For the first key, a newline printed as it is would make
    // three lines of one. The second key has U+0085 besides the escape character, so characters
    // from 0x80 to 0x9F count as control characters too.
    const Case cases[] = {
        {"source_key_with_newlines", "s.json", "{\"locale\": \"en\", \"x\\nFAKE: 2 messages compiled\\ny\": 1}",
         {"compile", "-o", "reg", "s.json"},
         "msgreg: s.json:1: unknown field \"x\\nFAKE: 2 messages compiled\\ny\" (the fields are listed in "
         "docs/tools.md)\n"},
        {"registry_key_with_escape", "r.json",
         "{\"RegistryPrefix\": \"A\", \"Language\": \"en\", \"Messages\": {\"k\\u001b[2J\\u0085\": 1}}",
         {"import", "redfish", "-o", "src", "r.json"},
         "msgreg: r.json:1: Messages.k\\u001b[2J\\u0085: expected an object, found a number\n"},
        {"key_given_twice", "t.json", "{\"locale\": \"en\", \"a\\tb\": 1, \"a\\tb\": 2}",
         {"compile", "-o", "reg", "t.json"},
         "msgreg: t.json:1: the field \"a\\tb\" is given twice in one object (also on line 1); keep only one\n"},
    };
    for (const Case &c : cases) {
        kxtest::TempDir dir;
        writeText(dir.file(c.file), c.text);
        kxtest::RunResult r = runMsgreg(c.args, dir.path());
        EXPECT_EQ(r.status, 2) << c.name;
        EXPECT_EQ(r.err, c.expected) << c.name;
    }
}
