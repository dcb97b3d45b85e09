// The registry compiler on its own: what it refuses in a source, what it
// refuses to compile, what it warns about, and that it is deterministic.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "compiler.h"
#include "regwriter.h"
#include "source.h"

namespace {

using kxsrc::LocaleSource;

LocaleSource parse(const std::string &text, const std::string &path = "src/en.json") {
    return kxsrc::parseSource(path, text);
}

std::string parseError(const std::string &text) {
    try {
        parse(text);
    } catch (const kxsrc::SourceError &e) {
        return e.message;
    }
    return "(no error)";
}

// A source of `locale` holding the given JSON members.
std::string source(const std::string &members, const std::string &locale = "en") {
    return "{\"locale\": \"" + locale + "\"" + (members.empty() ? "" : ", " + members) + "}";
}

struct SourceErrorCase {
    const char *name;
    std::string text;
    std::string expected;  // the whole one-line message
};

TEST(SourceErrors, NameTheFileAndThePlace) {
    const SourceErrorCase cases[] = {
        {"malformed_json", "{\n  \"locale\": \"en\",\n  \"messages\": [ }\n}",
         "src/en.json:3:17: malformed JSON: syntax error while parsing value - unexpected '}'; expected '[', '{', or a literal"},
        {"missing_locale", "{}", "src/en.json: the source needs a \"locale\""},
        {"unknown_locale", "{\"locale\": \"pt\"}",
         "src/en.json: locale: unknown locale code \"pt\" (one of en zh fr de ja es)"},
        {"unknown_top_field", source("\"mesages\": []"), "src/en.json: unknown field \"mesages\""},
        {"messages_not_array", source("\"messages\": {}"),
         "src/en.json: .messages: expected an array, found an object"},
        {"unknown_message_field", source("\"messages\": [{\"id\": \"A1\", \"sevrity\": \"x\"}]"),
         "src/en.json: messages[0] (A1): unknown field \"sevrity\""},
        {"wrong_field_type", source("\"messages\": [{\"id\": \"A1\", \"message\": 7}]"),
         "src/en.json: messages[0] (A1).message: expected a string, found a number"},
        {"store_id_not_bool", source("\"messages\": [{\"id\": \"A1\", \"storeId\": \"yes\"}]"),
         "src/en.json: messages[0] (A1).storeId: expected true or false, found a string"},
        {"message_without_id", source("\"messages\": [{\"message\": \"m\"}]"),
         "src/en.json: messages[0]: a message needs an \"id\" (or a \"key\")"},
        {"id_and_key", source("\"messages\": [{\"id\": \"A1\", \"key\": \"0x1\"}]"),
         "src/en.json: messages[0] (A1): give \"id\" or \"key\", not both"},
        {"bad_key", source("\"messages\": [{\"key\": \"12\"}]"),
         "src/en.json: messages[0].key: \"12\" is not a key; expected 0x and 1 to 8 hexadecimal digits"},
        {"store_id_and_stored_id",
         source("\"messages\": [{\"id\": \"A1\", \"storeId\": true, \"storedId\": \"B\"}]"),
         "src/en.json: messages[0] (A1): give \"storeId\" or \"storedId\", not both"},
        {"bad_delimiter", source("\"delimiter\": \"~~\""),
         "src/en.json: delimiter: the delimiter must be a single ASCII character"},
        {"map_without_type", source("\"numericMap\": [{\"number\": 1}]"),
         "src/en.json: numericMap[0]: a record needs a \"type\""},
        {"type_of_other_map", source("\"numericMap\": [{\"type\": \"SUBCAT\", \"number\": 1}]"),
         "src/en.json: numericMap[0].type: \"SUBCAT\" is not a type of numericMap (one of CAT, SEVERITY, "
         "CTXCODE, LEDICON, CHASSISLED)"},
        {"unnamed_type_number", source("\"stringMap\": [{\"type\": 11, \"id\": \"x\"}]"),
         "src/en.json: stringMap[0].type: \"11\" is not a type of stringMap (one of SUBCAT, REVNUMSTR, 9, 10)"},
        {"ctxcode_without_context", source("\"numericMap\": [{\"type\": \"CTXCODE\", \"number\": 1}]"),
         "src/en.json: numericMap[0]: a CTXCODE record needs a \"context\""},
        {"context_on_cat", source("\"numericMap\": [{\"type\": \"CAT\", \"number\": 1, \"context\": 2}]"),
         "src/en.json: numericMap[0].context: only CTXCODE records have a context"},
        {"negative_number", source("\"numericMap\": [{\"type\": \"CAT\", \"number\": -1}]"),
         "src/en.json: numericMap[0].number: a negative number; expected 0 to 4294967295"},
        {"number_too_large", source("\"numericMap\": [{\"type\": \"CAT\", \"number\": 4294967296}]"),
         "src/en.json: numericMap[0].number: out of range; expected 0 to 4294967295"},
        {"string_map_without_string", source("\"stringMap\": [{\"type\": \"SUBCAT\", \"desc\": \"d\"}]"),
         "src/en.json: stringMap[0]: a record needs a lookup \"string\" (or an \"id\" that is one, or a \"key\")"},
        {"unknown_map_field", source("\"stringMap\": [{\"type\": \"SUBCAT\", \"id\": \"disk\", \"name\": \"d\"}]"),
         "src/en.json: stringMap[0]: unknown field \"name\""},
        {"redfish_not_object", source("\"messages\": [{\"id\": \"A1\", \"x-redfish\": [1]}]"),
         "src/en.json: messages[0] (A1).x-redfish: expected an object, found an array"},
        {"number_of_args_negative",
         source("\"messages\": [{\"id\": \"A1\", \"x-redfish\": {\"NumberOfArgs\": -1}}]"),
         "src/en.json: messages[0] (A1).x-redfish.NumberOfArgs: expected a whole number from 0, found a negative number"},
        {"number_of_args_text",
         source("\"messages\": [{\"id\": \"A1\", \"x-redfish\": {\"NumberOfArgs\": \"2\"}}]"),
         "src/en.json: messages[0] (A1).x-redfish.NumberOfArgs: expected a whole number from 0, found a string"},
    };
    for (const SourceErrorCase &c : cases) EXPECT_EQ(parseError(c.text), c.expected) << c.name;
}

TEST(SourceErrors, MissingFileIsNamed) {
    try {
        kxsrc::readSource("/nonexistent/dir/fr.json");
        FAIL() << "no error";
    } catch (const kxsrc::SourceError &e) {
        EXPECT_EQ(e.message, "/nonexistent/dir/fr.json: cannot open: No such file or directory");
    }
}

std::vector<std::string> compileErrors(const std::vector<std::string> &texts) {
    std::vector<LocaleSource> sources;
    for (size_t i = 0; i < texts.size(); ++i) sources.push_back(parse(texts[i], "s" + std::to_string(i) + ".json"));
    kxsrc::CompileResult r = kxsrc::compile(sources);
    if (!r.diagnostics.errors.empty()) {
        EXPECT_TRUE(r.locales.empty()) << "images despite errors";
    }
    return r.diagnostics.errors;
}

std::string bigText(size_t n) { return std::string(n, 'x'); }

struct RefusalCase {
    const char *name;
    std::string text;
    std::string expected;
};

TEST(CompileRefusals, WhatTheFormatCannotHold) {
    // "plumless" and "buckeroo" have the same CRC-32 (0x4DDB0C25).
    ASSERT_EQ(kxreg::crc32("plumless"), kxreg::crc32("buckeroo"));
    const RefusalCase cases[] = {
        {"message_crc_collision",
         source("\"messages\": [{\"id\": \"plumless\", \"message\": \"a\"}, {\"id\": \"OK1\", \"message\": \"b\"}, "
                "{\"id\": \"buckeroo\", \"message\": \"c\"}]"),
         "s0.json: messages[0] (plumless) and messages[2] (buckeroo): two messages with the same CRC-32 of "
         "their identifiers (0x4DDB0C25); a registry file holds only one"},
        {"message_twice", source("\"messages\": [{\"id\": \"A1\", \"storeId\": true}, {\"id\": \"A1\", \"detail\": \"\"}]"),
         "s0.json: messages[0] (A1) and messages[1] (A1): two messages with the same CRC-32 of their "
         "identifiers (" + kxsrc::keyText(kxreg::crc32("A1")) + "); a registry file holds only one"},
        {"subcat_and_revnumstr_share_a_string",
         source("\"stringMap\": [{\"type\": \"SUBCAT\", \"id\": \"plumless\"}, "
                "{\"type\": \"REVNUMSTR\", \"string\": \"buckeroo\", \"desc\": \"1\"}]"),
         "s0.json: stringMap[0] (SUBCAT \"plumless\") and stringMap[1] (REVNUMSTR \"buckeroo\"): two string-map "
         "records with the same CRC-32 of their lookup strings (0x4DDB0C25); a registry file holds only one"},
        {"numbers_differing_above_16_bits",
         source("\"numericMap\": [{\"type\": \"CAT\", \"number\": 7, \"desc\": \"a\"}, "
                "{\"type\": \"CAT\", \"number\": 65543, \"desc\": \"b\"}]"),
         "s0.json: numericMap[0] (CAT 7) and numericMap[1] (CAT 65543): two numeric-map records with the same "
         "key (only the low 16 bits of a number and the low 8 bits of a context count) (0x02000007); a "
         "registry file holds only one"},
        {"contexts_differing_above_8_bits",
         source("\"numericMap\": [{\"type\": \"CTXCODE\", \"context\": 4, \"number\": 258, \"id\": \"a\"}, "
                "{\"type\": \"CTXCODE\", \"context\": 260, \"number\": 258, \"id\": \"b\"}]"),
         "s0.json: numericMap[0] (CTXCODE 4/258) and numericMap[1] (CTXCODE 260/258): two numeric-map records "
         "with the same key (only the low 16 bits of a number and the low 8 bits of a context count) "
         "(0x06040102); a registry file holds only one"},
        {"item_over_16_bits", source("\"messages\": [{\"id\": \"A1\", \"detail\": \"" + bigText(65535) + "\"}]"),
         "s0.json: messages[0] (A1): detail is 65536 bytes long with its terminating zero; an item holds at "
         "most 65535"},
        {"record_over_16_bits",
         source("\"messages\": [{\"id\": \"A1\", \"detail\": \"" + bigText(40000) + "\", \"action\": \"" +
                bigText(40000) + "\"}]"),
         "s0.json: messages[0] (A1): the record is 80014 bytes long; a record holds at most 65535"},
        {"record_without_fields", source("\"messages\": [{\"id\": \"A1\"}]"),
         "s0.json: messages[0] (A1): the record has no field; a registry record holds at least one"},
        {"zero_in_text", source("\"messages\": [{\"id\": \"A1\", \"message\": \"a\\u0000b\"}]"),
         "s0.json: messages[0] (A1): message holds a zero character, which ends a registry text"},
        // A message that declares its argument count (imported from a Redfish
        // registry) must use every argument up to it and none above.
        {"placeholder_above_number_of_args",
         source("\"messages\": [{\"id\": \"A1\", \"message\": \"~~1~ ~~3~ ~~2~\", \"x-redfish\": "
                "{\"NumberOfArgs\": 2}}]"),
         "s0.json: messages[0] (A1): the message does not match its NumberOfArgs 2: placeholder 3 above it; "
         "correct the text or NumberOfArgs"},
        {"placeholder_missing_below_number_of_args",
         source("\"messages\": [{\"id\": \"A1\", \"message\": \"~~3~ ~~1~\", \"x-redfish\": "
                "{\"NumberOfArgs\": 4}}]"),
         "s0.json: messages[0] (A1): the message does not match its NumberOfArgs 4: placeholders 2, 4 missing; "
         "correct the text or NumberOfArgs"},
        {"placeholders_above_and_missing",
         source("\"messages\": [{\"id\": \"A1\", \"message\": \"~~2~ ~~5~\", \"x-redfish\": "
                "{\"NumberOfArgs\": 2}}]"),
         "s0.json: messages[0] (A1): the message does not match its NumberOfArgs 2: placeholder 5 above it; "
         "placeholder 1 missing; correct the text or NumberOfArgs"},
        {"zero_args_with_a_placeholder",
         source("\"messages\": [{\"id\": \"A1\", \"message\": \"at ~~1~\", \"x-redfish\": "
                "{\"NumberOfArgs\": 0}}]"),
         "s0.json: messages[0] (A1): the message does not match its NumberOfArgs 0: placeholder 1 above it; "
         "correct the text or NumberOfArgs"},
    };
    for (const RefusalCase &c : cases) {
        std::vector<std::string> errors = compileErrors({c.text});
        ASSERT_EQ(errors.size(), 1u) << c.name;
        EXPECT_EQ(errors[0], c.expected) << c.name;
    }
}

TEST(CompileRefusals, RecordBeyond24BitOffsets) {
    // 270 records of 64009 bytes: those after the first 263 start beyond
    // 16 MiB.
    std::string messages;
    const std::string detail = bigText(64000);
    for (int i = 0; i < 270; ++i)
        messages += std::string(i ? "," : "") + "{\"key\": \"0x" + std::to_string(1000 + i) + "\", \"detail\": \"" +
                    detail + "\"}";
    std::vector<std::string> errors = compileErrors({source("\"messages\": [" + messages + "]")});
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("s0.json: messages[", 0), 0u) << errors[0];
    EXPECT_NE(errors[0].find("beyond the 24-bit offsets of the index (16777215)"), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find("of mrmessages-en.bin"), std::string::npos) << errors[0];
}

TEST(CompileRefusals, TwoSourcesOfOneLocale) {
    std::vector<std::string> errors = compileErrors({source("", "fr"), source("", "fr")});
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "s1.json: locale: \"fr\" is also the locale of s0.json");
}

struct WarningCase {
    const char *name;
    std::vector<std::string> texts;  // the first is the default locale's when it is "en"
    std::vector<std::string> expected;
};

TEST(CompileWarnings, WhatWouldComeOutWrong) {
    const std::string en = source(
        "\"messages\": [{\"id\": \"A1\", \"message\": \"Disk ~~1~ on ~~2~\"}, {\"id\": \"A2\", \"message\": "
        "\"Fan ~~1~\"}]");
    const WarningCase cases[] = {
        {"field_wider_than_content",
         {source("\"messages\": [{\"id\": \"A1\", \"storedId\": \"" + bigText(32) + "\", \"chassisLed\": \"" +
                 bigText(63) + "\"}]")},
         {"s0.json: messages[0] (A1): storedId is 32 bytes long; MRContent.text1 holds 31, so the library "
          "leaves that field empty"}},
        {"message_text_wider_than_content",
         {source("\"messages\": [{\"id\": \"A1\", \"message\": \"" + bigText(512) + "\"}]")},
         {"s0.json: messages[0] (A1): message is 512 bytes long; MRContent.message holds 511, so the library "
          "leaves that field empty"}},
        {"placeholders_outside_the_message",
         {source("\"messages\": [{\"id\": \"A1\", \"action\": \"Replace ~~1~\"}]")},
         {"s0.json: messages[0] (A1): action holds placeholders, but the library substitutes arguments only in "
          "the message text"}},
        {"translation_with_other_placeholders",
         {en, source("\"messages\": [{\"id\": \"A1\", \"message\": \"Disque ~~1~\"}, {\"id\": \"A2\", "
                     "\"message\": \"Ventilateur ~~1~\"}]",
                     "fr")},
         {"s1.json: messages[0] (A1): the message uses placeholders 1, the en text uses 1 2"}},
        {"translation_with_another_delimiter",
         {en, source("\"delimiter\": \"%\", \"messages\": [{\"id\": \"A1\", \"message\": \"%%2% sur %%1%\"}, "
                     "{\"id\": \"A2\", \"message\": \"~~1~\"}]",
                     "fr")},
         {"s1.json: messages[1] (A2): the message uses placeholders none, the en text uses 1"}},
        {"missing_translation",
         {en, source("\"messages\": [{\"id\": \"A2\", \"message\": \"Lüfter ~~1~\"}, {\"id\": \"B9\", \"message\": \"x\"}]", "de")},
         {"s1.json: message A1 of s0.json is missing: a lookup in \"de\" gives 295, not the en text",
          "s1.json: 1 message(s) that s0.json does not have"}},
        {"number_above_16_bits", {source("\"numericMap\": [{\"type\": \"SEVERITY\", \"number\": 65538, \"id\": \"2\"}]")},
         {"s0.json: numericMap[0] (SEVERITY 65538): number 65538 is above 65535; only its low 16 bits (2) enter "
          "the key"}},
        {"context_above_8_bits",
         {source("\"numericMap\": [{\"type\": \"CTXCODE\", \"context\": 257, \"number\": 1, \"id\": \"1\"}]")},
         {"s0.json: numericMap[0] (CTXCODE 257/1): context 257 is above 255; only its low 8 bits (1) enter the "
          "key"}},
        {"number_text_too_long",
         {source("\"stringMap\": [{\"type\": 9, \"id\": \"icon\", \"desc\": \"" + std::string(64, '1') + "\"}]")},
         {"s0.json: stringMap[0] (type 9 \"icon\"): desc is 64 bytes long; a mapping to a number reads at most "
          "63, so it gives 0"}},
    };
    for (const WarningCase &c : cases) {
        std::vector<LocaleSource> sources;
        for (size_t i = 0; i < c.texts.size(); ++i)
            sources.push_back(parse(c.texts[i], "s" + std::to_string(i) + ".json"));
        kxsrc::CompileResult r = kxsrc::compile(sources);
        EXPECT_TRUE(r.diagnostics.errors.empty()) << c.name;
        EXPECT_EQ(r.diagnostics.warnings, c.expected) << c.name;
        EXPECT_EQ(r.locales.size(), c.texts.size()) << c.name << ": warnings do not stop the compile";
    }
}

TEST(CompileWarnings, CoveragePerLocale) {
    auto messages = [](std::vector<std::string> ids) {
        std::string list;
        for (const std::string &id : ids)
            list += (list.empty() ? "" : ", ") + std::string("{\"id\": \"") + id + "\", \"message\": \"m\"}";
        return "\"messages\": [" + list + "]";
    };
    const std::string en = source(messages({"A1", "A2", "A3", "A4"}));
    const std::string fr = source(messages({"A1", "A2", "A3", "A4"}), "fr");
    const std::string ja = source(messages({"A2", "Z9"}), "ja");
    kxsrc::CompileResult r =
        kxsrc::compile({parse(fr, "fr.json"), parse(en, "en.json"), parse(ja, "ja.json")});
    ASSERT_EQ(r.coverage.size(), 2u);
    EXPECT_EQ(r.coverage[0].locale, "fr");
    EXPECT_EQ(r.coverage[0].present, 4u);
    EXPECT_EQ(r.coverage[0].total, 4u);
    EXPECT_EQ(r.coverage[0].extra, 0u);
    EXPECT_EQ(r.coverage[1].locale, "ja");
    EXPECT_EQ(r.coverage[1].present, 1u);
    EXPECT_EQ(r.coverage[1].total, 4u);
    EXPECT_EQ(r.coverage[1].extra, 1u);
    // Without the default locale nothing is compared.
    EXPECT_TRUE(kxsrc::compile({parse(fr, "fr.json"), parse(ja, "ja.json")}).coverage.empty());
}

TEST(Placeholders, ReadAsTheLibraryReadsThem) {
    struct Row {
        const char *name;
        const char *text;
        std::vector<int> numbers;
    };
    const Row rows[] = {
        {"two", "Disk ~~1~ failed on ~~2~", {1, 2}},
        {"repeated", "~~2~ and ~~2~ and ~~1~", {1, 2}},
        {"closing_does_not_open", "~~2~~1~", {2}},
        {"zero_is_text", "50~60 ~~0~", {}},
        {"zero_closer_opens_next", "~~x~~1~", {1}},
        {"three_digits_at_most", "~~1234~", {123}},
        {"leading_zero", "~~01~", {1}},
        {"unclosed", "abc ~~1 end", {}},
        {"negative", "~~-1~", {-1}},
    };
    for (const Row &r : rows) EXPECT_EQ(kxsrc::placeholderNumbers(r.text, '~'), r.numbers) << r.name;
}

TEST(Compile, SameInputSameBytes) {
    const std::string text = source(
        "\"delimiter\": \"%\", \"messages\": [{\"id\": \"B2\", \"message\": \"%%1%\", \"storeId\": true}, "
        "{\"key\": \"0x00000010\", \"detail\": \"\"}], "
        "\"stringMap\": [{\"type\": 10, \"string\": \"led-off\", \"id\": \"0\", \"desc\": \"0\"}], "
        "\"numericMap\": [{\"type\": \"LEDICON\", \"number\": 3, \"id\": \"3\"}, {\"type\": \"CAT\", \"number\": 1, \"desc\": \"S\"}]");
    kxsrc::CompileResult a = kxsrc::compile({parse(text)});
    kxsrc::CompileResult b = kxsrc::compile({parse(text)});
    ASSERT_EQ(a.locales.size(), 1u);
    ASSERT_EQ(b.locales.size(), 1u);
    for (int db = 0; db < 3; ++db) EXPECT_EQ(a.locales[0].images[db], b.locales[0].images[db]) << db;
    // The source written back from the model compiles to the same bytes.
    kxsrc::CompileResult c = kxsrc::compile({parse(kxsrc::writeSource(parse(text)))});
    ASSERT_EQ(c.locales.size(), 1u);
    for (int db = 0; db < 3; ++db) EXPECT_EQ(a.locales[0].images[db], c.locales[0].images[db]) << db;
    // The delimiter goes into the header of every file.
    for (int db = 0; db < 3; ++db) EXPECT_EQ(a.locales[0].images[db][5], '%') << db;
}

}  // namespace
