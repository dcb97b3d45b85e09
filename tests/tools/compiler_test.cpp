// The registry compiler on its own: what it refuses in a source, what it
// refuses to compile, what it warns about, and that it is deterministic.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "compiler.h"
#include "decode.h"
#include "registry_check.h"
#include "regwriter.h"
#include "source.h"
#include "testutil.h"

namespace {

using kxsrc::LocaleSource;

// Takes the text first and gives the path a default, so a case states only its source. The default
// is the "src/en.json" that the expected messages start with; tests that mix several sources pass
// their own names, such as "s0.json".
LocaleSource parse(const std::string &text, const std::string &path = "src/en.json") {
    return kxsrc::parseSource(path, text);
}

// Turns a refusal into its message so that a table can compare it as text. A source that parses
// gives "(no error)", which matches no expected message and so shows up as an ordinary mismatch.
// An exception of another type is not caught here and fails the calling test.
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

// One refused source. The text is a std::string because most rows build it with source() at run
// time; the name is only the label printed when the row fails.
struct SourceErrorCase {
    const char *name;
    std::string text;
    std::string expected;  // the whole one-line message
};

// Messages are compared whole, so a change of wording, of the place or of the list of allowed
// names has to be made here too. Faults in the JSON syntax carry a line and a column; faults in
// the content carry a line and the path of the field.
TEST(SourceErrors, NameTheFileAndThePlace) {
    // Columns count from 1. In the first row the third line is two spaces, "messages" in quotes
    // (columns 3 to 12), a colon, a space, the bracket at 15, a space and the stray brace at 17,
    // hence 3:17. A record is named with its identifier once that is known, as in messages[0]
    // (A1), and by its index alone when it has none.
    const SourceErrorCase cases[] = {
        {"malformed_json", "{\n  \"locale\": \"en\",\n  \"messages\": [ }\n}",
         "src/en.json:3:17: malformed JSON: syntax error while parsing value - unexpected '}'; expected '[', '{', or a literal"},
        {"missing_locale", "{}", "src/en.json:1: the source needs a \"locale\""},
        {"unknown_locale", "{\"locale\": \"pt\"}",
         "src/en.json:1: locale: unknown locale code \"pt\" (one of en zh fr de ja es)"},
        {"unknown_top_field", source("\"mesages\": []"), "src/en.json:1: unknown field \"mesages\" (the fields are listed in docs/tools.md)"},
        {"messages_not_array", source("\"messages\": {}"),
         "src/en.json:1: .messages: expected an array, found an object"},
        {"unknown_message_field", source("\"messages\": [{\"id\": \"A1\", \"sevrity\": \"x\"}]"),
         "src/en.json:1: messages[0] (A1): unknown field \"sevrity\" (the fields are listed in docs/tools.md)"},
        {"wrong_field_type", source("\"messages\": [{\"id\": \"A1\", \"message\": 7}]"),
         "src/en.json:1: messages[0] (A1).message: expected a string, found a number"},
        {"store_id_not_bool", source("\"messages\": [{\"id\": \"A1\", \"storeId\": \"yes\"}]"),
         "src/en.json:1: messages[0] (A1).storeId: expected true or false, found a string"},
        {"message_without_id", source("\"messages\": [{\"message\": \"m\"}]"),
         "src/en.json:1: messages[0]: a message needs an \"id\" (or a \"key\")"},
        {"id_and_key", source("\"messages\": [{\"id\": \"A1\", \"key\": \"0x1\"}]"),
         "src/en.json:1: messages[0] (A1): give \"id\" or \"key\", not both"},
        {"bad_key", source("\"messages\": [{\"key\": \"12\"}]"),
         "src/en.json:1: messages[0].key: \"12\" is not a key; expected 0x and 1 to 8 hexadecimal digits"},
        {"store_id_and_stored_id",
         source("\"messages\": [{\"id\": \"A1\", \"storeId\": true, \"storedId\": \"B\"}]"),
         "src/en.json:1: messages[0] (A1): give \"storeId\" or \"storedId\", not both"},
        {"bad_delimiter", source("\"delimiter\": \"~~\""),
         "src/en.json:1: delimiter: the delimiter must be a single ASCII character"},
        {"map_without_type", source("\"numericMap\": [{\"number\": 1}]"),
         "src/en.json:1: numericMap[0]: a record needs a \"type\""},
        {"type_of_other_map", source("\"numericMap\": [{\"type\": \"SUBCAT\", \"number\": 1}]"),
         "src/en.json:1: numericMap[0].type: \"SUBCAT\" is not a type of numericMap (one of CAT, SEVERITY, "
         "CTXCODE, LEDICON, CHASSISLED)"},
        {"unnamed_type_number", source("\"stringMap\": [{\"type\": 11, \"id\": \"x\"}]"),
         "src/en.json:1: stringMap[0].type: \"11\" is not a type of stringMap (one of SUBCAT, REVNUMSTR, 9, 10)"},
        {"ctxcode_without_context", source("\"numericMap\": [{\"type\": \"CTXCODE\", \"number\": 1}]"),
         "src/en.json:1: numericMap[0]: a CTXCODE record needs a \"context\""},
        {"context_on_cat", source("\"numericMap\": [{\"type\": \"CAT\", \"number\": 1, \"context\": 2}]"),
         "src/en.json:1: numericMap[0].context: only CTXCODE records have a context"},
        {"negative_number", source("\"numericMap\": [{\"type\": \"CAT\", \"number\": -1}]"),
         "src/en.json:1: numericMap[0].number: a negative number; expected 0 to 4294967295"},
        {"number_too_large", source("\"numericMap\": [{\"type\": \"CAT\", \"number\": 4294967296}]"),
         "src/en.json:1: numericMap[0].number: out of range; expected 0 to 4294967295"},
        {"string_map_without_string", source("\"stringMap\": [{\"type\": \"SUBCAT\", \"desc\": \"d\"}]"),
         "src/en.json:1: stringMap[0]: a record needs a lookup \"string\" (or an \"id\" that is one, or a \"key\")"},
        {"unknown_map_field", source("\"stringMap\": [{\"type\": \"SUBCAT\", \"id\": \"disk\", \"name\": \"d\"}]"),
         "src/en.json:1: stringMap[0]: unknown field \"name\" (the fields are listed in docs/tools.md)"},
        {"redfish_not_object", source("\"messages\": [{\"id\": \"A1\", \"x-redfish\": [1]}]"),
         "src/en.json:1: messages[0] (A1).x-redfish: expected an object, found an array"},
        {"number_of_args_negative",
         source("\"messages\": [{\"id\": \"A1\", \"x-redfish\": {\"NumberOfArgs\": -1}}]"),
         "src/en.json:1: messages[0] (A1).x-redfish.NumberOfArgs: expected a whole number from 0, found a negative number"},
        {"number_of_args_text",
         source("\"messages\": [{\"id\": \"A1\", \"x-redfish\": {\"NumberOfArgs\": \"2\"}}]"),
         "src/en.json:1: messages[0] (A1).x-redfish.NumberOfArgs: expected a whole number from 0, found a string"},
    };
    // EXPECT and not ASSERT, so one wrong message does not hide the rows after it.
    for (const SourceErrorCase &c : cases) EXPECT_EQ(parseError(c.text), c.expected) << c.name;
}

// A key given twice in one object is refused with both lines; the parser
// would otherwise keep the last. Faults after the first line are named by
// their own line.
TEST(SourceErrors, DuplicateFieldsAndLines) {
    const SourceErrorCase cases[] = {
        {"duplicate_in_message",
         "{\n  \"locale\": \"en\",\n  \"messages\": [\n    {\"id\": \"A0\", \"message\": \"x\"},\n    {\"id\": \"A1\",\n"
         "     \"message\": \"a\",\n     \"message\": \"b\"}\n  ]\n}",
         "src/en.json:7: messages[1]: the field \"message\" is given twice in one object (also on line 6); keep only "
         "one"},
        {"duplicate_at_top", "{\"locale\": \"en\",\n\"locale\": \"fr\"}",
         "src/en.json:2: the field \"locale\" is given twice in one object (also on line 1); keep only one"},
        // Texts that look like keys and objects do not shift the count.
        {"duplicate_after_tricky_texts",
         "{\"locale\": \"en\", \"comment\": \"{\\\"a\\\": {\\\"b\\\":\",\n \"stringMap\": [{\"type\": \"SUBCAT\", \"id\": "
         "\"x: {\", \"desc\": \"d\",\n \"desc\": \"e\"}]}",
         "src/en.json:3: stringMap[0]: the field \"desc\" is given twice in one object (also on line 2); keep only "
         "one"},
        {"same_key_in_two_objects_is_fine_but_wrong_type_is_named",
         "{\"locale\": \"en\",\n \"messages\": [{\"id\": \"A1\", \"message\": \"a\"},\n {\"id\": \"A2\",\n "
         "\"message\": 5}]}",
         "src/en.json:4: messages[1] (A2).message: expected a string, found a number"},
        {"unknown_field_on_its_line",
         "{\"locale\": \"en\",\n \"numericMap\": [\n  {\"type\": \"CAT\",\n   \"numbr\": 1}]}",
         "src/en.json:4: numericMap[0]: unknown field \"numbr\" (the fields are listed in docs/tools.md)"},
        {"record_fault_on_its_object_line",
         "{\"locale\": \"en\",\n \"numericMap\": [\n  {\"type\": \"CAT\", \"number\": 1},\n  {\"type\": \"CAT\"}]}",
         "src/en.json:4: numericMap[1]: a record needs a \"number\" (or a \"key\")"},
    };
    for (const SourceErrorCase &c : cases) EXPECT_EQ(parseError(c.text), c.expected) << c.name;
}

// A file that cannot be opened is refused with the same exception type as a bad source, so callers
// need one handler only. The message has the path and the system's reason but no line, since
// nothing was read.
TEST(SourceErrors, MissingFileIsNamed) {
    try {
        kxsrc::readSource("/nonexistent/dir/fr.json");
        // Without this a call that returned normally would skip the handler, and the test would
        // pass without having checked anything.
        FAIL() << "no error";
    } catch (const kxsrc::SourceError &e) {
        EXPECT_EQ(e.message, "/nonexistent/dir/fr.json: cannot open: No such file or directory");
    }
}

// Parses the texts as s0.json, s1.json and so on, compiles them together and returns the errors,
// so the expected messages can tell the sources apart by position. It also checks for every caller
// that a compile with errors gives out no locale. That check is an EXPECT because the ASSERT
// macros need a function returning void.
std::vector<std::string> compileErrors(const std::vector<std::string> &texts) {
    std::vector<LocaleSource> sources;
    for (size_t i = 0; i < texts.size(); ++i) sources.push_back(parse(texts[i], "s" + std::to_string(i) + ".json"));
    kxsrc::CompileResult r = kxsrc::compile(sources);
    if (!r.diagnostics.errors.empty()) {
        EXPECT_TRUE(r.locales.empty()) << "images despite errors";
    }
    return r.diagnostics.errors;
}

// Every character is one ASCII byte, so n is also the length in bytes, which is what the size
// limits count. The terminating zero is not included.
std::string bigText(size_t n) { return std::string(n, 'x'); }

// Like SourceErrorCase, but for a source that parses and is then refused by the compile step.
struct RefusalCase {
    const char *name;
    std::string text;
    std::string expected;
};

// These sources are well formed; what they ask for does not fit the binary format. The collision
// rows depend on the two words really sharing a checksum, so that is asserted first: otherwise a
// wrong pair would look like a compiler that misses collisions.
TEST(CompileRefusals, WhatTheFormatCannotHold) {
    // "plumless" and "buckeroo" have the same CRC-32 (0x4DDB0C25).
    ASSERT_EQ(kxreg::crc32("plumless"), kxreg::crc32("buckeroo"));
    // The numeric keys show why different numbers collide. 65543 is 65536 + 7, so its low 16 bits
    // are 7 and CAT 7 and CAT 65543 both give 0x02000007. Context 260 is 256 + 4, so its low 8
    // bits are 4, and 258 is 0x0102, which gives 0x06040102 for both contexts. The item limit
    // counts the zero at the end of a text: 65535 characters need 65536 bytes, one too many.
    const RefusalCase cases[] = {
        {"message_crc_collision",
         source("\"messages\": [{\"id\": \"plumless\", \"message\": \"a\"}, {\"id\": \"OK1\", \"message\": \"b\"}, "
                "{\"id\": \"buckeroo\", \"message\": \"c\"}]"),
         "s0.json:1: messages[0] (plumless) and messages[2] (buckeroo): two messages with the same CRC-32 of "
         "their identifiers (0x4DDB0C25); a registry file holds only one"},
        {"message_twice", source("\"messages\": [{\"id\": \"A1\", \"storeId\": true}, {\"id\": \"A1\", \"detail\": \"\"}]"),
         "s0.json:1: messages[0] (A1) and messages[1] (A1): two messages with the same CRC-32 of their "
         "identifiers (" + kxsrc::keyText(kxreg::crc32("A1")) + "); a registry file holds only one"},
        {"subcat_and_revnumstr_share_a_string",
         source("\"stringMap\": [{\"type\": \"SUBCAT\", \"id\": \"plumless\"}, "
                "{\"type\": \"REVNUMSTR\", \"string\": \"buckeroo\", \"desc\": \"1\"}]"),
         "s0.json:1: stringMap[0] (SUBCAT \"plumless\") and stringMap[1] (REVNUMSTR \"buckeroo\"): two string-map "
         "records with the same CRC-32 of their lookup strings (0x4DDB0C25); a registry file holds only one"},
        {"numbers_differing_above_16_bits",
         source("\"numericMap\": [{\"type\": \"CAT\", \"number\": 7, \"desc\": \"a\"}, "
                "{\"type\": \"CAT\", \"number\": 65543, \"desc\": \"b\"}]"),
         "s0.json:1: numericMap[0] (CAT 7) and numericMap[1] (CAT 65543): two numeric-map records with the same "
         "key (only the low 16 bits of a number and the low 8 bits of a context count) (0x02000007); a "
         "registry file holds only one"},
        {"contexts_differing_above_8_bits",
         source("\"numericMap\": [{\"type\": \"CTXCODE\", \"context\": 4, \"number\": 258, \"id\": \"a\"}, "
                "{\"type\": \"CTXCODE\", \"context\": 260, \"number\": 258, \"id\": \"b\"}]"),
         "s0.json:1: numericMap[0] (CTXCODE 4/258) and numericMap[1] (CTXCODE 260/258): two numeric-map records "
         "with the same key (only the low 16 bits of a number and the low 8 bits of a context count) "
         "(0x06040102); a registry file holds only one"},
        {"item_over_16_bits", source("\"messages\": [{\"id\": \"A1\", \"detail\": \"" + bigText(65535) + "\"}]"),
         "s0.json:1: messages[0] (A1): detail is 65536 bytes long with its terminating zero; an item holds at "
         "most 65535"},
        {"record_over_16_bits",
         // 4 + 2 items of 4 + 40001 + the identifier A1 kept after them (4 + 3).
         source("\"messages\": [{\"id\": \"A1\", \"detail\": \"" + bigText(40000) + "\", \"action\": \"" +
                bigText(40000) + "\"}]"),
         "s0.json:1: messages[0] (A1): the record is 80021 bytes long; a record holds at most 65535"},
        {"record_without_fields", source("\"messages\": [{\"id\": \"A1\"}]"),
         "s0.json:1: messages[0] (A1): the record has no field; a registry record holds at least one"},
        {"zero_in_text", source("\"messages\": [{\"id\": \"A1\", \"message\": \"a\\u0000b\"}]"),
         "s0.json:1: messages[0] (A1): message holds a zero character, which ends a registry text"},
        // A message that declares its argument count (imported from a Redfish
        // registry) must use no argument above it (that one would read
        // "NULL"); one it leaves unused is a warning (CompileWarnings).
        {"placeholder_above_number_of_args",
         source("\"messages\": [{\"id\": \"A1\", \"message\": \"~~1~ ~~3~ ~~2~\", \"x-redfish\": "
                "{\"NumberOfArgs\": 2}}]"),
         "s0.json:1: messages[0] (A1): the message does not match its NumberOfArgs 2: placeholder 3 above it; "
         "correct the text or NumberOfArgs"},
        {"placeholders_above_and_missing",
         source("\"messages\": [{\"id\": \"A1\", \"message\": \"~~2~ ~~5~\", \"x-redfish\": "
                "{\"NumberOfArgs\": 2}}]"),
         "s0.json:1: messages[0] (A1): the message does not match its NumberOfArgs 2: placeholder 5 above it; "
         "placeholder 1 missing; correct the text or NumberOfArgs"},
        {"zero_args_with_a_placeholder",
         source("\"messages\": [{\"id\": \"A1\", \"message\": \"at ~~1~\", \"x-redfish\": "
                "{\"NumberOfArgs\": 0}}]"),
         "s0.json:1: messages[0] (A1): the message does not match its NumberOfArgs 0: placeholder 1 above it; "
         "correct the text or NumberOfArgs"},
    };
    // Each source must give exactly one error, so a fault that also sets off a second message
    // fails here. The size is asserted because errors[0] is read next; a wrong size ends the whole
    // test and the rows after it do not run.
    for (const RefusalCase &c : cases) {
        std::vector<std::string> errors = compileErrors({c.text});
        ASSERT_EQ(errors.size(), 1u) << c.name;
        EXPECT_EQ(errors[0], c.expected) << c.name;
    }
}

// Mappings a message names: REVNUMSTR for the category and severity, types 9
// and 10 for the LEDs.
const std::string kMaps =
    "\"stringMap\": [{\"type\": \"REVNUMSTR\", \"id\": \"storage\", \"desc\": \"1\"}, "
    "{\"type\": \"REVNUMSTR\", \"id\": \"critical\", \"desc\": \"1\"}, {\"type\": \"SUBCAT\", \"id\": \"disk\"}, "
    "{\"type\": 9, \"id\": \"icon-critical\", \"desc\": \"1\"}, {\"type\": 10, \"id\": \"led-amber\", \"desc\": \"2\"}]";

// These sources would fit the format, but the names or numbers in them could not be resolved when
// a message is looked up. A category or severity must name a REVNUMSTR entry, an LED icon a type 9
// entry and a chassis LED a type 10 entry; an entry of another type with the same name does not
// count, as the "disk" and "icon-critical" rows show.
TEST(CompileRefusals, WhatWouldGoWrongAtRunTime) {
    auto message = [](const std::string &fields) {
        return "\"messages\": [{\"id\": \"A1\", \"message\": \"m\",\n" + fields + "}]";
    };
    // A correct English source, used as the first text of a pair to show how the names in a
    // translation are searched.
    const std::string en = source(message("\"category\": \"storage\"") + ", " + kMaps);
    // The texts of a row are compiled together, the English one first where there is a
    // translation. A translation's name is searched in its own string map and in the English one,
    // so that error lists both files. In the last row A1 would be filled in from English with its
    // placeholder rewritten to the delimiter '%', but the text already has a '%' after 50, so it
    // is refused. That error has no line because A1 stands nowhere in s1.json.
    const struct {
        const char *name;
        std::vector<std::string> texts;
        std::string expected;
    } cases[] = {
        {"category_without_entry", {source(message("\"category\": \"storge\"") + ", " + kMaps)},
         "s0.json:2: messages[0] (A1): category \"storge\" names no REVNUMSTR entry of the string map (in "
         "s0.json); add {\"type\": \"REVNUMSTR\", \"id\": \"storge\", \"desc\": \"NUMBER\"} or correct the name"},
        {"severity_naming_a_subcategory", {source(message("\"severity\": \"disk\"") + ", " + kMaps)},
         "s0.json:2: messages[0] (A1): severity \"disk\" names no REVNUMSTR entry of the string map (in s0.json); "
         "add {\"type\": \"REVNUMSTR\", \"id\": \"disk\", \"desc\": \"NUMBER\"} or correct the name"},
        {"led_icon_without_entry", {source(message("\"ledIcon\": \"icon-amber\""))},
         "s0.json:2: messages[0] (A1): ledIcon \"icon-amber\" names no type 9 (LED icon) entry of the string map (in "
         "s0.json); add {\"type\": 9, \"id\": \"icon-amber\", \"desc\": \"NUMBER\"} or correct the name"},
        {"chassis_led_naming_an_icon", {source(message("\"chassisLed\": \"icon-critical\"") + ", " + kMaps)},
         "s0.json:2: messages[0] (A1): chassisLed \"icon-critical\" names no type 10 (chassis LED) entry of the "
         "string map (in s0.json); add {\"type\": 10, \"id\": \"icon-critical\", \"desc\": \"NUMBER\"} or correct "
         "the name"},
        {"translation_naming_what_neither_has", {en, source(message("\"category\": \"stockage\""), "fr")},
         "s1.json:2: messages[0] (A1): category \"stockage\" names no REVNUMSTR entry of the string map (in "
         "s1.json or s0.json); add {\"type\": \"REVNUMSTR\", \"id\": \"stockage\", \"desc\": \"NUMBER\"} or correct "
         "the name"},
        {"mapping_not_a_number",
         {source("\"stringMap\": [{\"type\": \"REVNUMSTR\", \"id\": \"storage\", \"desc\": \"one\"}]")},
         "s0.json:1: stringMap[0] (REVNUMSTR \"storage\"): desc \"one\" is not a number; a mapping to a number needs "
         "a decimal number from -2147483648 to 2147483647"},
        {"mapping_in_hexadecimal", {source("\"stringMap\": [{\"type\": 9, \"id\": \"icon\", \"desc\": \"0x1\"}]")},
         "s0.json:1: stringMap[0] (type 9 \"icon\"): desc \"0x1\" is not a number; a mapping to a number needs a "
         "decimal number from -2147483648 to 2147483647"},
        {"mapping_beyond_32_bits",
         {source("\"stringMap\": [{\"type\": 10, \"id\": \"led\", \"desc\": \"2147483648\"}]")},
         "s0.json:1: stringMap[0] (type 10 \"led\"): desc \"2147483648\" is not a number; a mapping to a number "
         "needs a decimal number from -2147483648 to 2147483647"},
        {"mapping_without_desc", {source("\"stringMap\": [{\"type\": 10, \"id\": \"led\"}]")},
         "s0.json:1: stringMap[0] (type 10 \"led\"): a mapping to a number needs a \"desc\" holding the number"},
        {"english_text_holding_the_translations_delimiter",
         {source("\"messages\": [{\"id\": \"A1\", \"message\": \"~~1~ at 50%\"}]"),
          source("\"delimiter\": \"%\"", "fr")},
         "s1.json: message A1 of s0.json cannot be compiled with its en text: the text holds '%', the delimiter of "
         "s1.json; translate the message or compile with --no-fill"},
    };
    // The first error is printed along with a wrong count, since the ASSERT stops before the text
    // comparison that would otherwise show it. The empty check keeps that printing from reading an
    // element that is not there.
    for (const auto &c : cases) {
        std::vector<std::string> errors = compileErrors(c.texts);
        ASSERT_EQ(errors.size(), 1u) << c.name << ": " << (errors.empty() ? "" : errors[0]);
        EXPECT_EQ(errors[0], c.expected) << c.name;
    }
    // What is right passes: numbers with a sign, names found in English.
    EXPECT_TRUE(compileErrors({source("\"stringMap\": [{\"type\": 9, \"id\": \"i\", \"desc\": \"-2147483648\"}]")})
                    .empty());
    // The French source has no string map at all, so "storage" can only be found in the English
    // one.
    EXPECT_TRUE(compileErrors({en, source(message("\"category\": \"storage\""), "fr")}).empty());
}

// Checks the limit that comes from the total size and not from a single record: each record here
// is below 65535 bytes, and only the place where the late ones start is too far into the file.
TEST(CompileRefusals, RecordBeyond24BitOffsets) {
    // 270 records of 64009 bytes: those after the first 263 start beyond
    // 16 MiB.
    std::string messages;
    // With its zero the text is 64001 bytes; 4 bytes for the item and 4 for the record make the
    // 64009 that the offsets below are computed from. The records are given by key, so no
    // identifier adds to that.
    const std::string detail = bigText(64000);
    // The decimal digits of 1000 + i are read as hexadecimal, so the keys run from 0x1000 to
    // 0x1269. They are not consecutive, but they are all different, so no collision error can
    // appear beside the one that is wanted.
    for (int i = 0; i < 270; ++i)
        messages += std::string(i ? "," : "") + "{\"key\": \"0x" + std::to_string(1000 + i) + "\", \"detail\": \"" +
                    detail + "\"}";
    // One error is expected for the whole file, not one for each record that starts too late.
    std::vector<std::string> errors = compileErrors({source("\"messages\": [" + messages + "]")});
    ASSERT_EQ(errors.size(), 1u);
    // rfind with position 0 tests only the start of the message. Which record is named is left
    // open; the sizes in the message are checked separately below. There the header and index take
    // 16 + 2160 = 2176 bytes and the 269 records before the last take 17218421, which gives
    // 17220597. The highest start allowed is 16777215, so the file is 443382 bytes beyond it.
    EXPECT_EQ(errors[0].rfind("s0.json:1: messages[", 0), 0u) << errors[0];
    // The refusal names the limit and by how much the file passes it (the
    // last record starts at 16 + 8 * 270 + 269 * 64009), and gives no advice
    // to split the registry: one messages file per locale holds them all.
    EXPECT_NE(errors[0].find("mrmessages-en.bin would need its last record to start at offset 17220597, 443382 "
                             "bytes beyond what a registry file can hold: records start below 16 MiB (16777216 "
                             "bytes), as the index holds 3-byte offsets"),
              std::string::npos)
        << errors[0];
    // The find must fail: npos means that the word does not occur in the message.
    EXPECT_EQ(errors[0].find("split"), std::string::npos) << errors[0];
}

// The later source is the one at fault and the earlier one is named as the holder of the locale.
// Both are otherwise empty, so nothing else can be reported.
TEST(CompileRefusals, TwoSourcesOfOneLocale) {
    std::vector<std::string> errors = compileErrors({source("", "fr"), source("", "fr")});
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "s1.json: locale: \"fr\" is also the locale of s0.json; give one source per locale");
}

// Expected holds all the warnings of the compile in the order they are given; an extra, missing or
// reordered warning fails the row.
struct WarningCase {
    const char *name;
    std::vector<std::string> texts;  // the first is the default locale's when it is "en"
    std::vector<std::string> expected;
};

// Warnings mark what compiles but will not read as the source intends. Each row therefore checks
// three things: no error, exactly these warnings, and a compiled locale for every source.
TEST(CompileWarnings, WhatWouldComeOutWrong) {
    // The English side of the translation rows. A1 has two placeholders and A2 has one, so a
    // translation can match one message and differ in the other.
    const std::string en = source(
        "\"messages\": [{\"id\": \"A1\", \"message\": \"Disk ~~1~ on ~~2~\"}, {\"id\": \"A2\", \"message\": "
        "\"Fan ~~1~\"}]");
    // The first row pairs a value that is one byte too long (32 where 31 fit) with a chassisLed of
    // 63 bytes that gives no warning. Its string-map entry is there so that the LED name resolves;
    // otherwise the row would end in an error. Placeholders are compared by their numbers and not
    // their order: "%%2% sur %%1%" agrees with the English 1 2. In the last row the 64 digits are
    // also far beyond 32 bits, yet the expected result is the warning about the length and no
    // error.
    const WarningCase cases[] = {
        {"field_wider_than_content",
         {source("\"messages\": [{\"id\": \"A1\", \"storedId\": \"" + bigText(32) + "\", \"chassisLed\": \"" +
                 bigText(63) + "\"}], \"stringMap\": [{\"type\": 10, \"id\": \"" + bigText(63) + "\", \"desc\": \"1\"}]")},
         {"s0.json:1: messages[0] (A1): storedId is 32 bytes long; MRContent.text1 holds 31, so the library "
          "leaves that field empty"}},
        {"message_text_wider_than_content",
         {source("\"messages\": [{\"id\": \"A1\", \"message\": \"" + bigText(512) + "\"}]")},
         {"s0.json:1: messages[0] (A1): message is 512 bytes long; MRContent.message holds 511, so the library "
          "leaves that field empty"}},
        {"placeholders_outside_the_message",
         {source("\"messages\": [{\"id\": \"A1\", \"action\": \"Replace ~~1~\"}]")},
         {"s0.json:1: messages[0] (A1): action holds placeholders, but the library substitutes arguments only in "
          "the message text"}},
        {"translation_with_other_placeholders",
         {en, source("\"messages\": [{\"id\": \"A1\", \"message\": \"Disque ~~1~\"}, {\"id\": \"A2\", "
                     "\"message\": \"Ventilateur ~~1~\"}]",
                     "fr")},
         {"s1.json:1: messages[0] (A1): the message uses placeholders 1, the en text uses 1 2"}},
        {"translation_with_another_delimiter",
         {en, source("\"delimiter\": \"%\", \"messages\": [{\"id\": \"A1\", \"message\": \"%%2% sur %%1%\"}, "
                     "{\"id\": \"A2\", \"message\": \"~~1~\"}]",
                     "fr")},
         {"s1.json:1: messages[1] (A2): the message uses placeholders none, the en text uses 1"}},
        {"missing_translation",
         {en, source("\"messages\": [{\"id\": \"A2\", \"message\": \"Lüfter ~~1~\"}, {\"id\": \"B9\", \"message\": \"x\"}]", "de")},
         {"s1.json: message A1 of s0.json is missing: it is compiled with the en text",
          "s1.json: 1 message that s0.json does not have: B9"}},
        // Published registries name one argument twice and another never:
        // the text is served as it is, the unused argument never shown.
        {"placeholder_missing_below_number_of_args",
         {source("\"messages\": [{\"id\": \"A1\", \"message\": \"~~3~ ~~1~\", \"x-redfish\": "
                 "{\"NumberOfArgs\": 4}}]")},
         {"s0.json:1: messages[0] (A1): the message does not use every argument of its NumberOfArgs 4: "
          "placeholders 2, 4 missing, so those arguments are never shown"}},
        {"placeholder_twice_number_of_args",
         {source("\"messages\": [{\"id\": \"A1\", \"message\": \"'~~1~' is ~~1~\", \"x-redfish\": "
                 "{\"NumberOfArgs\": 2}}]")},
         {"s0.json:1: messages[0] (A1): the message does not use every argument of its NumberOfArgs 2: "
          "placeholder 2 missing, so that argument is never shown"}},
        // Arguments no placeholder names are named as runs: a count may be
        // far beyond any text.
        {"number_of_args_beyond_placeholders",
         {source("\"messages\": [{\"id\": \"A1\", \"message\": \"m\", \"x-redfish\": "
                 "{\"NumberOfArgs\": 4294967295}}]")},
         {"s0.json:1: messages[0] (A1): the message does not use every argument of its NumberOfArgs 4294967295: "
          "placeholders 1 to 4294967295 missing, so those arguments are never shown"}},
        {"number_above_16_bits", {source("\"numericMap\": [{\"type\": \"SEVERITY\", \"number\": 65538, \"id\": \"2\"}]")},
         {"s0.json:1: numericMap[0] (SEVERITY 65538): number 65538 is above 65535; only its low 16 bits (2) enter "
          "the key"}},
        {"context_above_8_bits",
         {source("\"numericMap\": [{\"type\": \"CTXCODE\", \"context\": 257, \"number\": 1, \"id\": \"1\"}]")},
         {"s0.json:1: numericMap[0] (CTXCODE 257/1): context 257 is above 255; only its low 8 bits (1) enter the "
          "key"}},
        {"number_text_too_long",
         {source("\"stringMap\": [{\"type\": 9, \"id\": \"icon\", \"desc\": \"" + std::string(64, '1') + "\"}]")},
         {"s0.json:1: stringMap[0] (type 9 \"icon\"): desc is 64 bytes long; a mapping to a number reads at most "
          "63, so it gives 0"}},
    };
    for (const WarningCase &c : cases) {
        std::vector<LocaleSource> sources;
        // The same names by position as in compileErrors, which cannot be used here because it
        // returns the errors only.
        for (size_t i = 0; i < c.texts.size(); ++i)
            sources.push_back(parse(c.texts[i], "s" + std::to_string(i) + ".json"));
        kxsrc::CompileResult r = kxsrc::compile(sources);
        EXPECT_TRUE(r.diagnostics.errors.empty()) << c.name;
        // The vectors are compared even when the previous line has failed, so the output of a
        // broken row shows the warnings as well as the errors.
        EXPECT_EQ(r.diagnostics.warnings, c.expected) << c.name;
        EXPECT_EQ(r.locales.size(), c.texts.size()) << c.name << ": warnings do not stop the compile";
    }
}

// Coverage counts a translation's messages against the English ones, by identifier. The English
// source is put second on purpose: it is recognised by its locale and not by being first.
TEST(CompileWarnings, CoveragePerLocale) {
    // Builds a list of messages that differ only in their identifiers, since nothing but the
    // identifiers matters for the counts.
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
    // Two entries for three sources: English is what the others are measured by and gets none. The
    // entries follow the order in which the sources were given, French before Japanese.
    ASSERT_EQ(r.coverage.size(), 2u);
    EXPECT_EQ(r.coverage[0].locale, "fr");
    EXPECT_EQ(r.coverage[0].present, 4u);
    EXPECT_EQ(r.coverage[0].total, 4u);
    EXPECT_EQ(r.coverage[0].extra, 0u);
    // Of A2 and Z9 only A2 exists in English, so 1 of 4 is present and Z9 is counted as extra. An
    // extra message never raises the number present.
    EXPECT_EQ(r.coverage[1].locale, "ja");
    EXPECT_EQ(r.coverage[1].present, 1u);
    EXPECT_EQ(r.coverage[1].total, 4u);
    EXPECT_EQ(r.coverage[1].extra, 1u);
    // Without the default locale nothing is compared.
    EXPECT_TRUE(kxsrc::compile({parse(fr, "fr.json"), parse(ja, "ja.json")}).coverage.empty());
}

// With strict set, a warning moves to the errors: the warnings are empty, the text gains the
// ending [--strict], and as with other errors no locale is given out. The source is one that
// compiles with just this warning in the table above.
TEST(CompileWarnings, StrictMakesThemErrors) {
    kxsrc::CompileOptions strict;
    strict.strict = true;
    kxsrc::CompileResult r = kxsrc::compile(
        {parse(source("\"messages\": [{\"id\": \"A1\", \"action\": \"Replace ~~1~\"}]"), "s0.json")}, strict);
    EXPECT_TRUE(r.locales.empty());
    EXPECT_TRUE(r.diagnostics.warnings.empty());
    EXPECT_EQ(r.diagnostics.errors,
              std::vector<std::string>{"s0.json:1: messages[0] (A1): action holds placeholders, but the library "
                                       "substitutes arguments only in the message text [--strict]"});
}

// A translation compiles to what it would if it held, itself, what it takes
// from English: the language-independent records, the identifiers of its
// numeric values, and (unless --no-fill) the messages it lacks, their
// placeholders in its own delimiter.
TEST(CompileFill, TranslationTakesWhatItLacksFromEnglish) {
    // The English text ends in "5~6" so that it holds a delimiter character that belongs to no
    // placeholder. When the text is rewritten for a translation with another delimiter, only the
    // placeholders may change and this '~' has to stay.
    const std::string en = source(
        "\"messages\": [{\"id\": \"A1\", \"message\": \"Disk ~~1~ in ~~2~ 5~6\", \"category\": \"storage\", "
        "\"severity\": \"critical\", \"ledIcon\": \"icon-critical\", \"chassisLed\": \"led-amber\"}, "
        "{\"id\": \"A2\", \"storeId\": true, \"message\": \"Fan\", \"category\": \"storage\"}], " +
        kMaps +
        ", \"numericMap\": [{\"type\": \"CAT\", \"number\": 1, \"id\": \"1\", \"desc\": \"Storage\"}, "
        "{\"type\": \"LEDICON\", \"number\": 1, \"id\": \"1\", \"desc\": \"Critical\"}, "
        "{\"type\": \"CHASSISLED\", \"number\": 2, \"id\": \"2\"}]");
    // Leaves out the mappings, the LED tables, a CAT identifier and A1.
    const std::string fr = source(
        "\"delimiter\": \"%\", \"messages\": [{\"id\": \"A2\", \"storeId\": true, \"message\": \"Ventilateur\", "
        "\"category\": \"storage\"}], \"stringMap\": [{\"type\": \"SUBCAT\", \"id\": \"disk\", \"desc\": \"Disque\"}], "
        "\"numericMap\": [{\"type\": \"CAT\", \"number\": 1, \"desc\": \"Stockage\"}]",
        "fr");
    // What the French maps should amount to after the compile. The CAT record keeps its French
    // description and gains only the English identifier, and the SUBCAT record stays as the
    // translation wrote it. The LED records and the mappings to numbers come over whole, which is
    // why "Critical" appears here in English.
    const std::string frRecords =
        "\"stringMap\": [{\"type\": \"REVNUMSTR\", \"id\": \"storage\", \"desc\": \"1\"}, "
        "{\"type\": \"REVNUMSTR\", \"id\": \"critical\", \"desc\": \"1\"}, {\"type\": \"SUBCAT\", \"id\": \"disk\", "
        "\"desc\": \"Disque\"}, {\"type\": 9, \"id\": \"icon-critical\", \"desc\": \"1\"}, {\"type\": 10, \"id\": "
        "\"led-amber\", \"desc\": \"2\"}], "
        "\"numericMap\": [{\"type\": \"CAT\", \"number\": 1, \"id\": \"1\", \"desc\": \"Stockage\"}, "
        "{\"type\": \"LEDICON\", \"number\": 1, \"id\": \"1\", \"desc\": \"Critical\"}, "
        "{\"type\": \"CHASSISLED\", \"number\": 2, \"id\": \"2\"}]";
    const std::string a2 =
        "{\"id\": \"A2\", \"storeId\": true, \"message\": \"Ventilateur\", \"category\": \"storage\"}";
    // A1 is written as the fill should make it: the placeholders become %%1% and %%2%, the text
    // stays English and the lone '~' is untouched.
    const std::string frFilled = source(
        "\"delimiter\": \"%\", \"messages\": [" + a2 +
            ", {\"id\": \"A1\", \"message\": \"Disk %%1% in %%2% 5~6\", \"category\": \"storage\", \"severity\": "
            "\"critical\", \"ledIcon\": \"icon-critical\", \"chassisLed\": \"led-amber\"}], " +
            frRecords,
        "fr");
    // The same records without A1. Switching the fill off leaves out messages only; the records of
    // the two maps are still taken from English.
    const std::string frRecordsOnly = source("\"delimiter\": \"%\", \"messages\": [" + a2 + "], " + frRecords, "fr");

    // Each row names the source that the French result must equal once that source is compiled by
    // itself.
    const struct {
        const char *name;
        bool fill;
        std::string expected;  // the source the result equals
        size_t filled;
    } cases[] = {
        {"fill", true, frFilled, 1},
        {"no_fill", false, frRecordsOnly, 0},
    };
    for (const auto &c : cases) {
        kxsrc::CompileOptions options;
        options.fill = c.fill;
        kxsrc::CompileResult r = kxsrc::compile({parse(en, "en.json"), parse(fr, "fr.json")}, options);
        ASSERT_EQ(r.diagnostics.errors, std::vector<std::string>{}) << c.name;
        ASSERT_EQ(r.locales.size(), 2u) << c.name;
        // Compiled alone, with no English source beside it, so nothing can be filled in. The
        // expected files depend only on what the expected source says.
        kxsrc::CompileResult want = kxsrc::compile({parse(c.expected, "fr.json")});
        ASSERT_EQ(want.diagnostics.errors, std::vector<std::string>{}) << c.name;
        // All three files are compared byte by byte, so a record that is filled in wrongly cannot
        // go unnoticed whichever file it lands in.
        for (int db = 0; db < 3; ++db) EXPECT_EQ(r.locales[1].images[db], want.locales[0].images[db]) << c.name << db;
        ASSERT_EQ(r.coverage.size(), 1u);
        // Only A2 is the translation's own, and it counts as 1 with and without the fill. Messages
        // taken from English are counted in filled and never in present.
        EXPECT_EQ(r.coverage[0].present, 1u) << c.name;
        EXPECT_EQ(r.coverage[0].filled, c.filled) << c.name;
        // Four mappings, two LED records, one CAT identifier.
        EXPECT_EQ(r.coverage[0].records, 7u) << c.name;
    }
    // A record the translation has is its own, whatever English says.
    const std::string frOwn = source("\"stringMap\": [{\"type\": \"REVNUMSTR\", \"id\": \"storage\", \"desc\": \"9\"}]", "fr");
    // English maps "storage" to 1 and this source maps it to 9. The 9 must survive, while the
    // three mappings that are missing here are still added.
    kxsrc::CompileResult r = kxsrc::compile({parse(en, "en.json"), parse(frOwn, "fr.json")});
    ASSERT_EQ(r.locales.size(), 2u);
    // The English SUBCAT record "disk" is left out of the expected source: its description is text
    // in a language, so unlike the mappings to numbers it is not copied into a translation.
    const std::string frWant = source(
        "\"stringMap\": [{\"type\": \"REVNUMSTR\", \"id\": \"storage\", \"desc\": \"9\"}, {\"type\": \"REVNUMSTR\", "
        "\"id\": \"critical\", \"desc\": \"1\"}, {\"type\": 9, \"id\": \"icon-critical\", \"desc\": \"1\"}, "
        "{\"type\": 10, \"id\": \"led-amber\", \"desc\": \"2\"}]",
        "fr");
    // Only the string-map file is compared, because the filled result also holds English messages
    // and numeric records that the expected source does not have. The at() call throws if that
    // source fails to compile, where an index would read past the end.
    EXPECT_EQ(r.locales[1].images[1], kxsrc::compile({parse(frWant, "fr.json")}).locales.at(0).images[1]);
}

// The numbers come back in ascending order and each only once, whatever their order in the text:
// 2, 2, 1 gives 1 and 2. The comparisons with English and with NumberOfArgs build on this reading.
TEST(Placeholders, ReadAsTheLibraryReadsThem) {
    struct Row {
        const char *name;
        const char *text;
        std::vector<int> numbers;
    };
    // In "~~2~~1~" the '~' after 2 closes that placeholder and is used up, so a single '~' is left
    // before the 1 and opens nothing. In "~~x~~1~" no number is read, so the '~' after x is still
    // free and opens ~~1~ together with the next one. Of 1234 only the first three digits count,
    // which gives 123, and 0 is not a placeholder at all.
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
    // The delimiter is passed in because each source can choose its own; the rows use '~'
    // throughout.
    for (const Row &r : rows) EXPECT_EQ(kxsrc::placeholderNumbers(r.text, '~'), r.numbers) << r.name;
}

// Identical input has to give identical files, so that a rebuild without a change leaves the
// output alone. The source mixes a chosen delimiter, a record given by key, an empty text and a
// lookup string that differs from the identifier, which the written-back source must also
// preserve.
TEST(Compile, SameInputSameBytes) {
    const std::string text = source(
        "\"delimiter\": \"%\", \"messages\": [{\"id\": \"B2\", \"message\": \"%%1%\", \"storeId\": true}, "
        "{\"key\": \"0x00000010\", \"detail\": \"\"}], "
        "\"stringMap\": [{\"type\": 10, \"string\": \"led-off\", \"id\": \"0\", \"desc\": \"0\"}], "
        "\"numericMap\": [{\"type\": \"LEDICON\", \"number\": 3, \"id\": \"3\"}, {\"type\": \"CAT\", \"number\": 1, \"desc\": \"S\"}]");
    // The text is parsed anew for each compile, so the comparison covers the parser as well and
    // the two runs share no model.
    kxsrc::CompileResult a = kxsrc::compile({parse(text)});
    kxsrc::CompileResult b = kxsrc::compile({parse(text)});
    ASSERT_EQ(a.locales.size(), 1u);
    ASSERT_EQ(b.locales.size(), 1u);
    for (int db = 0; db < 3; ++db) EXPECT_EQ(a.locales[0].images[db], b.locales[0].images[db]) << db;
    // The source written back from the model compiles to the same bytes.
    kxsrc::CompileResult c = kxsrc::compile({parse(kxsrc::writeSource(parse(text)))});
    // Asserted before the loop because locales[0] is read in it; if the written source did not
    // compile, the list would be empty.
    ASSERT_EQ(c.locales.size(), 1u);
    for (int db = 0; db < 3; ++db) EXPECT_EQ(a.locales[0].images[db], c.locales[0].images[db]) << db;
    // The delimiter goes into the header of every file.
    for (int db = 0; db < 3; ++db) EXPECT_EQ(a.locales[0].images[db][5], '%') << db;
}

// A message's published NumberOfArgs is kept after its items only where its
// text does not show it (its highest placeholder): a file whose counts the
// texts show is the bytes it was before counts were kept. The decoder gives
// the kept count back, and the source it makes compiles to the same bytes.
TEST(Compile, NumberOfArgsIsKeptWhereTheTextDoesNotShowIt) {
    // One message compiled twice, with and without its count. The count is kept as text because it
    // is pasted into the JSON and only later converted to a number.
    struct Row {
        const char *name;
        std::string message;  // the message's members but x-redfish
        const char *count;    // x-redfish.NumberOfArgs, or nullptr
        bool kept;            // a NumberOfArgs entry ends the record
    };
    // With storeId the identifier is one of the record's items, so nothing else has to be kept
    // after them. The longer identifier below has no storeId and is kept after the items as well,
    // so the rows cover the count both alone and next to a kept identifier.
    const std::string shortId = "\"id\": \"A1\", \"storeId\": true";
    const std::string longId = "\"id\": \"Environmental.ValvePositionChanged\"";
    // Kept is true exactly where the count differs from the highest placeholder. "~~1~ and ~~1~"
    // with a count of 1 is shown by the text and not kept; "Valve ~~1~ moved" has 1 as its
    // highest, so a count of 2 must be. A count above the text is a warning and not an error, so
    // these rows still compile.
    const Row rows[] = {
        {"shown, two placeholders", shortId + ", \"message\": \"~~1~ of ~~2~\"", "2", false},
        {"shown, none", shortId + ", \"message\": \"none\"", "0", false},
        {"shown, one named twice", shortId + ", \"message\": \"~~1~ and ~~1~\"", "1", false},
        {"shown, identifier kept too", longId + ", \"message\": \"~~1~\"", "1", false},
        {"above the text", shortId + ", \"message\": \"Valve ~~1~ moved\"", "2", true},
        {"above the text, identifier kept too", longId + ", \"message\": \"Valve ~~1~ moved\"", "2", true},
        {"no placeholder at all", shortId + ", \"message\": \"none\"", "3", true},
        {"beyond 16 bits", shortId + ", \"message\": \"~~1~\"", "70000", true},
    };
    // Returns the messages file of a single English source. If the compile fails, it returns an
    // empty vector instead of reading a locale that is not there, and the callers assert that the
    // result is not empty.
    auto compileOne = [](const std::string &text) {
        kxsrc::CompileResult r = kxsrc::compile({parse(text)});
        EXPECT_EQ(r.diagnostics.errors, std::vector<std::string>{});
        return r.locales.empty() ? std::vector<uint8_t>{} : r.locales[0].images[kxreg::kDbMessages];
    };
    // The scoped trace adds the row's name to every failure in the body, including those raised
    // inside compileOne.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string bare = source("\"messages\": [{" + row.message + "}]");
        const std::string text =
            source("\"messages\": [{" + row.message + ", \"x-redfish\": {\"NumberOfArgs\": " + row.count + "}}]");
        const std::vector<uint8_t> without = compileOne(bare);
        const std::vector<uint8_t> with = compileOne(text);
        ASSERT_FALSE(without.empty());
        ASSERT_FALSE(with.empty());
        if (!row.kept) {
            // Not merely the same length: a count that the text already shows must leave no trace
            // in the file.
            EXPECT_EQ(with, without);
        } else {
            // One record: its tail ends one byte (the final byte) before the file.
            const uint32_t n = uint32_t(std::stoul(row.count));
            // The last four bytes are the count with its highest byte first: 2 becomes 0 0 0 2,
            // and 70000, which is 0x00011170, becomes 0 1 0x11 0x70. That last row would fail if
            // only 16 bits were kept.
            const std::vector<uint8_t> entry = {0, 4, 3, 0, uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8),
                                                uint8_t(n)};
            // The file may grow by these 8 bytes and nothing more. This is asserted first so that
            // the range taken from the end on the next line is certain to lie inside the file.
            ASSERT_EQ(with.size(), without.size() + entry.size());
            EXPECT_EQ(std::vector<uint8_t>(with.end() - 9, with.end() - 1), entry);
        }
        // Decoded, the count comes back as x-redfish.NumberOfArgs where it
        // was kept, and the source compiles to the same bytes.
        const kxcheck::FileCheck check = kxcheck::checkRegistryImage("mrmessages-en.bin", with, true);
        // The decoder works on the header and records that the check has read, so a file with a
        // fault must not get as far as the decoding.
        ASSERT_EQ(check.fault, "");
        kxsrc::LocaleSource back;
        // The locale is set by hand: the decoder is handed only the header and the records, and
        // the source written back below needs a locale to parse.
        back.locale = "en";
        std::vector<std::string> notes;
        std::string error;
        ASSERT_TRUE(kxsrc::decodeFile(kxreg::kDbMessages, check.header, check.records, back, notes, error)) << error;
        // The notes must stay empty: a message with or without a kept count is an ordinary record
        // and gives the decoder nothing to remark on.
        EXPECT_EQ(notes, std::vector<std::string>{});
        ASSERT_EQ(back.messages.size(), 1u);
        if (row.kept) {
            EXPECT_EQ(back.messages[0].numberOfArgs, uint32_t(std::stoul(row.count)));
        } else {
            // The count is not worked out again from the placeholders. The decoded source simply
            // has none, and it still compiles to the same bytes because such a count leaves none
            // in the file.
            EXPECT_FALSE(back.messages[0].numberOfArgs.has_value());
        }
        EXPECT_EQ(compileOne(kxsrc::writeSource(back)), with);
    }
}

// The compiler checks what it built as every reader of the file does: a
// file whose index entries reach each other's records (as a fault of the
// writer would leave them) is refused as the compiler's own fault, and no
// file is given out.
TEST(CompileRefusals, OwnOutputThatFailsTheCheck) {
    // Two messages, two string-map records and two numeric-map records, so that each of the three
    // files has two index entries whose offsets can be swapped.
    const std::string text = source(
        "\"messages\": [{\"id\": \"A1\", \"storeId\": true, \"message\": \"a\"}, "
        "{\"id\": \"B2\", \"storeId\": true, \"message\": \"b\"}], "
        "\"stringMap\": [{\"type\": 3, \"id\": \"disk\", \"desc\": \"1\"}, "
        "{\"type\": 3, \"id\": \"fan\", \"desc\": \"2\"}], "
        "\"numericMap\": [{\"type\": \"CAT\", \"number\": 1, \"id\": \"1\"}, "
        "{\"type\": \"CAT\", \"number\": 2, \"id\": \"2\"}]");
    // The untouched source has to compile first; otherwise the errors below could come from the
    // source and not from the altered file.
    ASSERT_EQ(kxsrc::compile({parse(text)}).diagnostics.errors, std::vector<std::string>{});
    // One round for each file, altering only that file, so the check is shown to cover all three
    // and the error to name the right one.
    for (uint32_t db = 0; db < 3; ++db) {
        const std::string name = kxreg::fileNameOf(db, "en");
        SCOPED_TRACE(name);
        kxsrc::CompileOptions options;
        // The hook is handed each built file by reference before the check, together with its
        // number. It captures db by value and leaves the other two files as they are.
        options.alterImage = [db](uint32_t dbtype, std::vector<uint8_t> &image) {
            if (dbtype == db) image = kxtest::swapRecordOffsets(image, 0);
        };
        const kxsrc::CompileResult r = kxsrc::compile({parse(text)}, options);
        EXPECT_TRUE(r.locales.empty());
        // A single error is expected even though the swap affects two index entries, and it names
        // entry 0. The size is asserted because the reference below is bound to the first element.
        ASSERT_EQ(r.diagnostics.errors.size(), 1u);
        const std::string &e = r.diagnostics.errors[0];
        // Only the beginning and the end of the message are compared. The part between them
        // describes the keys of the particular file and differs from round to round.
        const std::string head = "src/en.json: " + name + ": the compiled file fails the registry check: index entry 0: its key ";
        const std::string tail = "; this is a fault of the compiler, not of the source: report it with the source";
        EXPECT_EQ(e.substr(0, head.size()), head) << e;
        // Without this a message shorter than the tail would make the unsigned subtraction below
        // wrap round, and substr would throw instead of reporting a mismatch.
        ASSERT_GE(e.size(), tail.size());
        EXPECT_EQ(e.substr(e.size() - tail.size()), tail) << e;
    }
}

}  // namespace

namespace {

// A source read from its file (in blocks of 64 KiB, as the parser goes) and
// from its text: the same records, or the same refusal with the same line
// and column, wherever a token falls against a block's end.
std::string readBoth(const std::string &text, std::string *fromFile) {
    // The directory has to outlive both readings, because the file is opened again inside the
    // first call of outcome.
    kxtest::TempDir dir;
    const std::string path = dir.file("en.json");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the file is read. Binary mode keeps the bytes, and with them the offsets, as they are in the
    // text.
    std::ofstream(path, std::ios::binary) << text;
    // Reduces a reading to one line of text so that success and refusal can be compared alike. A
    // success gives the number of messages, the line of the last one and its text, for example
    // "ok: 1 messages, 2 last". The last message must have a text, since field 3 is read without a
    // check.
    auto outcome = [&](auto read) {
        try {
            const LocaleSource s = read();
            return std::string("ok: ") + std::to_string(s.messages.size()) + " messages, " +
                   std::to_string(s.messages.empty() ? 0 : s.messages.back().line) + " " +
                   (s.messages.empty() ? "" : *s.messages.back().fields[3]);
        } catch (const kxsrc::SourceError &e) {
            return e.message;
        }
    };
    *fromFile = outcome([&] { return kxsrc::readSource(path); });
    // The text is parsed under the path of the file, so both refusals start with the same name and
    // can be compared as they are.
    return outcome([&] { return kxsrc::parseSource(path, text); });
}

}  // namespace

// The parser must not show where one block ends and the next begins. Each text is read both ways
// and the two outcomes are compared, so the rows need no expected message of their own.
TEST(SourceReading, FileInBlocksReadsAsItsText) {
    const std::string message = "{\"id\": \"M\", \"message\": \"last\"}";
    // Fourteen rounds, with shifts from 0 to 39. The first line is 17 bytes, the padding 65476 +
    // shift and the opening of the list 13, so the message starts at 65506 + shift. It is 30 bytes
    // long: at shift 0 it ends exactly at 65536, at shift 30 it starts there, and at 39 the block
    // ends inside the word "messages". The rounds between cut through the message.
    for (size_t shift = 0; shift < 40; shift += 3) {
        // Padding puts the tokens of the last message around byte 65536,
        // the first block's end, a few bytes further on each round.
        const std::string pad(65536 - 60 + shift, ' ');
        const std::string head = "{\"locale\": \"en\",\n" + pad + "\"messages\": [";
        // One row for each way a reading can end: success, a syntax error with a column, a key
        // given twice, a wrong type and an unknown field. Their places in the text are tracked in
        // different ways, so each could go wrong at a block's end on its own.
        const struct {
            const char *name;
            std::string text;
        } cases[] = {
            {"well_formed", head + message + "]}"},
            {"malformed", head + "{\"id\": \"M\" \"message\": 1}]}"},
            {"key_twice", head + "{\"id\": \"M\", \"id\": \"N\"}]}"},
            {"wrong_type", head + "{\"id\": \"M\", \"message\": 7}]}"},
            {"unknown_field", "{\"locale\": \"en\",\n" + pad + "\"x\\nFAKE\": 1}"},
        };
        for (const auto &c : cases) {
            std::string fromFile;
            const std::string fromText = readBoth(c.text, &fromFile);
            // The shift is printed too, because a failure may occur only when one particular token
            // is cut.
            EXPECT_EQ(fromFile, fromText) << c.name << " shifted by " << shift;
        }
    }
    // The end of the input is the place after the last byte.
    EXPECT_EQ(parseError("{\"locale\": \"en\"\n"), "src/en.json:2:1: malformed JSON: syntax error while parsing "
                                                      "object - unexpected end of input; expected '}'");
    EXPECT_EQ(parseError("{\"locale\": \"en\""), "src/en.json:1:16: malformed JSON: syntax error while parsing "
                                                    "object - unexpected end of input; expected '}'");
    EXPECT_EQ(parseError(""), "src/en.json:1:1: malformed JSON: syntax error while parsing value - unexpected end of "
                              "input; expected '[', '{', or a literal");
    std::string fromFile;
    // 17 bytes and 70000 spaces come before the list, so the first block ends inside the padding
    // and the message lies wholly in the second one. The exact outcome is stated here because the
    // loop above compares only the two readings with each other and would accept the same mistake
    // in both.
    EXPECT_EQ(readBoth("{\"locale\": \"en\",\n" + std::string(70000, ' ') + "\"messages\": [" + message + "]}",
                       &fromFile),
              "ok: 1 messages, 2 last");
    // A key with a newline is quoted escaped: the refusal stays one line.
    const std::string refusal = readBoth("{\"locale\": \"en\", \"x\\nFAKE: 2 messages compiled\\ny\": 1}", &fromFile);
    // Searched for and not compared whole, because the message starts with the path of a temporary
    // directory that changes from run to run.
    EXPECT_NE(refusal.find("en.json:1: unknown field \"x\\nFAKE: 2 messages compiled\\ny\" (the fields are listed "
                           "in docs/tools.md)"),
              std::string::npos)
        << refusal;
    // This looks for a real newline character. The escaped one in the quoted key is a backslash
    // and an n and does not match.
    EXPECT_EQ(refusal.find('\n'), std::string::npos) << refusal;
}
