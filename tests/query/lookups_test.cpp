// Record lookup, message, content and mapping lookups on registry files:
// key order, locales and the default locale, record shapes, argument checks
// and the log lines that tell a user what happened.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kxmsgreg.h"
#include "log_capture.h"
#include "query_fixture.h"
#include "regwriter.h"
#include "testutil.h"

namespace {

using qtest::Source;

// The format must take exactly one 32-bit value; a result longer than 127 characters is cut to fit
// the line buffer.
std::string hex(const char *format, uint32_t value) {
    char line[128];
    std::snprintf(line, sizeof line, format, value);
    return line;
}

// googletest builds a new fixture object for each test, so served registries and the last status
// do not carry over from one test to the next.
class LookupsTest : public ::testing::Test {
  protected:
    // Serves the registry from files under one locale. A test may call it once per locale, as
    // DefaultLocale does for "en" and "fr", and a test that never calls it runs without a
    // registry.
    void serve(const std::string &locale, const qtest::Registry &registry) {
        served_.serve(Source::File, locale, registry);
    }
    // Runs one message lookup and returns what the buffer holds afterwards. The buffer starts as
    // "untouched", so getting that word back means the lookup wrote nothing. The status goes to
    // last_, which has to be checked before the next call replaces it.
    std::string message(const char *id, const char *locale, const char *args = nullptr) {
        char buffer[256];
        std::strcpy(buffer, "untouched");
        last_ = MRGetMessageByMsgID(id, locale, args, buffer, sizeof buffer);
        return buffer;
    }

    qtest::Served served_;
    int32_t last_ = 0;
};

// Keys compare as unsigned numbers: keys of 2^31 and above sort after the
// others, and every key on either side is found.
TEST_F(LookupsTest, KeysOnBothSidesOfTheTopBitAreFound) {
    // Sixty-four ids give keys spread over the 32-bit range. A signed comparison would place those
    // with the top bit set before the others, and a search of the sorted index would then miss
    // records.
    qtest::Registry reg;
    std::vector<std::string> ids;
    int high = 0;
    for (int i = 0; i < 64; ++i) {
        const std::string id = "KXK" + std::to_string(i);
        ids.push_back(id);
        if (kxreg::crc32(id) >= 0x80000000u) ++high;
        reg.messages.records.push_back(qtest::message(id, {qtest::text(3, "text of " + id)}));
    }
    // Guards the test's own premise: with nearly all keys on one side of 2^31 the loop below would
    // pass without showing anything about the order. From 9 to 55 high keys are accepted.
    ASSERT_GT(high, 8);
    ASSERT_LT(high, 56);
    serve("en", reg);
    for (const std::string &id : ids) {
        EXPECT_EQ(message(id.c_str(), "en"), "text of " + id);
        EXPECT_EQ(last_, MR_OK);
    }
}

TEST_F(LookupsTest, EmptyRegistryFindsNothing) {
    // The registry is served but holds no records, so the locale opens and the search itself
    // fails. That differs from NoRegistryAtAll, where the open already fails.
    serve("en", qtest::Registry());
    kxtest::LogCapture log;
    EXPECT_EQ(message("KXM0001", "en"), "untouched");
    EXPECT_EQ(last_, MR_ERR_NOT_FOUND);
    EXPECT_TRUE(log.has(5, "getMrRecordByCRC: index blob size: 0 count: 0\n")) << log.dump();
    // The log names the key and not the id, so the expected line is built from the same CRC, in
    // upper-case hex without leading zeros.
    EXPECT_TRUE(log.has(3, hex("getMrRecordByCRC: error crc: %X not found\n",
                               kxreg::crc32("KXM0001"))))
        << log.dump();
}

// Only a locale that no handle opens for falls back to "en".
TEST_F(LookupsTest, DefaultLocale) {
    serve("en", qtest::standardRegistry("en"));
    // This registry deliberately lacks KXM0002. Asking "fr" for it separates a record that is
    // missing in an open locale, which ends as not found, from a locale that cannot be opened,
    // which falls back.
    qtest::Registry fr;
    fr.messages.records.push_back(qtest::message("KXMFR", {qtest::text(3, "[fr] only")}));
    serve("fr", fr);

    // The flag fellBack stands for two log lines, the failed open and the switch to "en". Both are
    // compared with it, so rows with false also check that neither line appears.
    struct Row {
        const char *name;
        const char *locale;
        const char *id;
        std::string expected;
        int32_t status;
        bool fellBack;
    } rows[] = {
        {"unknown code", "pt", "KXM0002", "[en] Plain text", MR_OK, true},
        {"one character", "f", "KXM0002", "[en] Plain text", MR_OK, true},
        {"known code without files", "de", "KXM0002", "[en] Plain text", MR_OK, true},
        {"null is the default", nullptr, "KXM0002", "[en] Plain text", MR_OK, false},
        {"long form of a code", "fr_FR", "KXMFR", "[fr] only", MR_OK, false},
        {"record missing in a known locale", "fr", "KXM0002", "untouched", MR_ERR_NOT_FOUND,
         false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Each row needs its own capture; otherwise the fallback lines of an earlier row could
        // satisfy or spoil the checks of a later one.
        kxtest::LogCapture log;
        EXPECT_EQ(message(row.id, row.locale), row.expected);
        EXPECT_EQ(last_, row.status);
        // The null locale needs the replacement by an empty text, since adding a null pointer to a
        // std::string is undefined behaviour.
        const std::string failed =
            std::string("getMrRecordByCRC: openMrDBHandle failed for locale: ") +
            (row.locale ? row.locale : "") + "\n";
        EXPECT_EQ(log.has(3, failed), row.fellBack) << log.dump();
        EXPECT_EQ(log.has(5, "getMrRecordByCRC: openMrDBHandle using default locale: en\n"),
                  row.fellBack)
            << log.dump();
    }
}

// Nothing is served here, so the requested locale fails to open and the default one cannot help
// either. The lookup still has to end with a plain not-found status.
TEST_F(LookupsTest, NoRegistryAtAll) {
    kxtest::LogCapture log;
    EXPECT_EQ(message("KXM0001", "fr"), "untouched");
    EXPECT_EQ(last_, MR_ERR_NOT_FOUND);
    EXPECT_TRUE(log.has(3, "getMrRecordByCRC: openMrDBHandle failed for locale: fr\n"));
    EXPECT_TRUE(log.has(5, "getMrRecordByCRC: openMrDBHandle using default locale: en\n"));
    // "(nil)" is how glibc prints a null pointer, here the record that was not found; a C library
    // with another spelling would need another expected text.
    EXPECT_TRUE(log.has(5, "getMrRecordByCRC: exit (nil)\n"));
    // The final line names the locale the caller asked for, "fr", and not the default that was
    // tried after it.
    EXPECT_TRUE(log.has(3, "MRGetMessageByMsgID: failed to find record id: KXM0001 locale: fr\n"));
}

TEST_F(LookupsTest, WrongSignatureIsRefused) {
    qtest::Registry reg = qtest::standardRegistry("en");
    // The log shows the signature as the hex of its four bytes: R, E, G, S are 52, 45, 47, 53.
    reg.messages.signature = "REGS";
    serve("en", reg);
    kxtest::LogCapture log;
    EXPECT_EQ(message("KXM0002", "en"), "untouched");
    EXPECT_EQ(last_, MR_ERR_NOT_FOUND);
    EXPECT_TRUE(log.has(3, "getMrRecordByCRC: binary signature unknown: 52454753\n")) << log.dump();
    // A file that opens but has the wrong signature is not treated like a missing locale: the
    // lookup ends without trying the default one.
    EXPECT_EQ(log.count("openMrDBHandle using default locale"), 0u);
}

TEST_F(LookupsTest, MessageRecordShapes) {
    qtest::Registry reg;
    // A record that is found but has no type-3 item still counts as success. The next two records
    // cover this, one without items and one with items of types 1 and 2, and in both cases the
    // caller's buffer keeps its content.
    reg.messages.records.push_back(qtest::message("KXNOITEMS", {}));
    reg.messages.records.push_back(
        qtest::message("KXNOTEXT", {qtest::text(1, "KXNOTEXT"), qtest::text(2, "detail")}));
    // With two type-3 items the message lookup takes the first: "first ~~1~" with the argument A
    // becomes "first A". The content lookup in ContentItems behaves the other way round for
    // repeated items, where the last one stays.
    reg.messages.records.push_back(
        qtest::message("KXTWO", {qtest::text(1, "id"), qtest::text(3, "first ~~1~"),
                                 qtest::text(3, "second ~~1~")}));
    serve("en", reg);
    const std::string args = kxtest::argList({"A"});
    EXPECT_EQ(message("KXNOITEMS", "en", args.c_str()), "untouched");
    EXPECT_EQ(last_, MR_OK);
    EXPECT_EQ(message("KXNOTEXT", "en", args.c_str()), "untouched");
    EXPECT_EQ(last_, MR_OK);
    EXPECT_EQ(message("KXTWO", "en", args.c_str()), "first A");
    EXPECT_EQ(last_, MR_OK);

    // A record without items clears the whole content record.
    MRContent content;
    // The fill pattern is not zero, so a byte that the lookup fails to clear makes the comparison
    // with the zeroed record below fail.
    std::memset(&content, 0x5A, sizeof content);
    EXPECT_EQ(MRGetContentByMsgID("KXNOITEMS", "en", nullptr, &content), MR_OK);
    const MRContent zero{};
    EXPECT_EQ(std::memcmp(&content, &zero, sizeof content), 0);
}

TEST_F(LookupsTest, ContentItems) {
    qtest::Registry reg = qtest::standardRegistry("en");
    // One record collects the odd cases: type 1 twice, the types 9 and 0 that the lookups do not
    // know, and a type-5 text too long for its field. The type-2 item comes last to show that none
    // of these stops the walk through the items.
    reg.messages.records.push_back(qtest::message(
        "KXITEMS", {qtest::text(1, "first"), qtest::text(9, "nine"), qtest::text(1, "second"),
                    qtest::text(0, "zero"), qtest::text(5, std::string(40, 'x')),
                    qtest::text(2, "two")}));
    serve("en", reg);
    MRContent content;
    kxtest::LogCapture log;
    // The record starts uninitialised, so the test must stop here on failure and not go on to
    // compare its fields.
    ASSERT_EQ(MRGetContentByMsgID("KXITEMS", "en", nullptr, &content), MR_OK);
    EXPECT_STREQ(content.text1, "second");  // the later item decides
    EXPECT_STREQ(content.text5, "");        // 40 characters do not fit 32
    EXPECT_STREQ(content.text2, "two");
    EXPECT_TRUE(log.has(2, "MRGetContentByMsgID: unknown MDT type: 9\n")) << log.dump();
    EXPECT_TRUE(log.has(2, "MRGetContentByMsgID: unknown MDT type: 0\n")) << log.dump();

    MRContentWN wn;
    kxtest::LogCapture logWN;
    // The numbered lookup walks the same items, but turns the type-5 text into number5 through the
    // string map where the plain lookup copies it into text5. Its warnings carry its own function
    // name.
    ASSERT_EQ(MRGetContentWNByMsgID("KXITEMS", "en", nullptr, &wn), MR_OK);
    EXPECT_STREQ(wn.text1, "second");
    EXPECT_EQ(wn.number5, 0);  // 40 x: no string-map record
    EXPECT_TRUE(logWN.has(2, "MRGetContentWNByMsgID: unknown MDT type: 9\n")) << logWN.dump();
    EXPECT_TRUE(logWN.has(2, "MRGetContentWNByMsgID: unknown MDT type: 0\n")) << logWN.dump();
}

// The same record through both content lookups: the text fields agree.
TEST_F(LookupsTest, BothContentRecordsAgree) {
    serve("en", qtest::standardRegistry("en"));
    // Both calls get the same argument list, so the filled-in message texts have to match as well.
    const std::string args = kxtest::argList({"sda", "node7"});
    MRContent content;
    MRContentWN wn;
    ASSERT_EQ(MRGetContentByMsgID("KXM0001", "en", args.c_str(), &content), MR_OK);
    ASSERT_EQ(MRGetContentWNByMsgID("KXM0001", "en", args.c_str(), &wn), MR_OK);
    // Four fields are compared. The items of types 4, 5, 7 and 8 arrive as numbers in the second
    // record and have no text there to compare.
    EXPECT_STREQ(content.text1, wn.text1);
    EXPECT_STREQ(content.message, wn.message);
    EXPECT_STREQ(content.text6, wn.text6);
    EXPECT_STREQ(content.text2, wn.text2);
}

// Which items the numbered content record maps, and with which locale.
TEST_F(LookupsTest, ContentNumbersMapping) {
    qtest::Registry reg = qtest::standardRegistry("en");
    reg.stringMap.records.push_back(qtest::typeRecord(0, 4, "", "5"));  // the empty text's key
    reg.messages.records.push_back(qtest::message(
        "KXEMPTY", {qtest::text(4, ""), qtest::text(7, ""), qtest::text(8, "")}));
    serve("en", reg);

    MRContentWN wn;
    // Without this fill, a number7 or number8 that the lookup never wrote could be zero by chance
    // and pass.
    std::memset(&wn, 0x5A, sizeof wn);
    kxtest::LogCapture log;
    ASSERT_EQ(MRGetContentWNByMsgID("KXEMPTY", "en", nullptr, &wn), MR_OK);
    EXPECT_EQ(wn.number4, 5);  // an empty type-4 text is still looked up
    EXPECT_EQ(wn.number7, 0);  // empty type-7 and type-8 texts are not
    EXPECT_EQ(wn.number8, 0);
    // One entry line for three empty items: the type-4 item reached the mapping, the other two
    // were skipped before the call.
    EXPECT_EQ(log.count("MRGetStringToNumMapping: entry"), 1u) << log.dump();

    // The message served by the default locale: each mapping asks for the
    // caller's locale and falls back by itself.
    kxtest::LogCapture logPt;
    ASSERT_EQ(MRGetContentWNByMsgID("KXM0001", "pt", nullptr, &wn), MR_OK);
    EXPECT_EQ(wn.number4, 42);
    EXPECT_EQ(wn.number8, 2147483647);
    // Five failed opens add up as one for the message record itself and one for each of the four
    // mapped numbers, number4, number5, number7 and number8.
    EXPECT_EQ(logPt.count("getMrRecordByCRC: openMrDBHandle failed for locale: pt"), 5u)
        << logPt.dump();
}

// A null output argument is refused before anything is looked up.
TEST_F(LookupsTest, NullOutputArguments) {
    serve("en", qtest::standardRegistry("en"));
    // The calls are lambdas without captures, which convert to plain function pointers, so each
    // row has to carry its arguments and locals inside its own body. The function field is the
    // name found in the log: the MsgReg calls write their lines under the name of the MR function
    // behind them.
    struct Row {
        const char *name;
        int32_t (*call)();
        const char *function;
    } rows[] = {
        {"message", [] { return MsgRegGetMessageByMsgID("KXM0001", "en", nullptr, nullptr, 10); },
         "MRGetMessageByMsgID"},
        {"content", [] { return MsgRegGetContentByMsgID("KXM0001", "en", nullptr, nullptr); },
         "MRGetContentByMsgID"},
        {"content with numbers",
         [] { return MsgRegGetContentWNByMsgID("KXM0001", "en", nullptr, nullptr); },
         "MRGetContentWNByMsgID"},
        {"sub-category", [] { return MsgRegGetSubCategoryStr("disk", "en", nullptr, 10); },
         "MRGetStringMapping"},
        {"category", [] { return MsgRegGetCategoryStr(7, "en", nullptr, 10); },
         "MRGetNumericMapping"},
        {"values array", [] { int32_t n; return MRGetTypeValues("en", 3, nullptr, &n); },
         "MRGetTypeValues"},
        {"values count",
         [] { char **v = nullptr; return MRGetTypeValues("en", 3, &v, nullptr); },
         "MRGetTypeValues"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        kxtest::LogCapture log;
        EXPECT_EQ(row.call(), MR_ERR_FAILED);
        const std::string f = row.function;
        // The whole log is compared, not searched. Entry and exit being the only two lines is what
        // shows that no lookup was started; -1 is the printed value of MR_ERR_FAILED.
        EXPECT_EQ(kxtest::logDump(), "5 " + f + ": entry\n5 " + f + ": exit status: -1\n");
    }
}

TEST_F(LookupsTest, NumericMappingServesThreeTypesOnly) {
    serve("en", qtest::standardRegistry("en"));
    char buffer[32] = "untouched";
    kxtest::LogCapture log;
    // The full dump below has no getMrRecordByCRC line, so a type this mapping does not serve is
    // turned away before any record search, yet it is reported as not found, status 295.
    EXPECT_EQ(MRGetNumericMapping(0, 7, "en", buffer, sizeof buffer, MRT_LEDICON),
              MR_ERR_NOT_FOUND);
    EXPECT_STREQ(buffer, "untouched");
    EXPECT_EQ(kxtest::logDump(),
              "5 MRGetNumericMapping: entry\n"
              "3 MRGetNumericMapping: failed to find record context: 0 id: 7 locale: en\n"
              "5 MRGetNumericMapping: exit status: 295\n");
    // A null locale appears as an empty text at the end of the log line.
    EXPECT_EQ(MRGetNumericMapping(3, 7, nullptr, buffer, sizeof buffer, MRT_SUBCAT),
              MR_ERR_NOT_FOUND);
    EXPECT_TRUE(log.has(3, "MRGetNumericMapping: failed to find record context: 3 id: 7 locale: \n"));
}

TEST_F(LookupsTest, TypeOutOfRange) {
    serve("en", qtest::standardRegistry("en"));
    char buffer[32] = "untouched";
    // Type 11 is refused here, while StringMappingRecordShapes shows that 10 is still accepted.
    EXPECT_EQ(MRGetStringMapping("disk", "en", buffer, sizeof buffer, 11), MR_ERR_NOT_FOUND);
    EXPECT_STREQ(buffer, "untouched");
    // Any non-null address will do as a marker, because the pointer is compared and never
    // followed. The count starts at 7 so that the 0 checked below must have been written.
    char **values = reinterpret_cast<char **>(&buffer);
    int32_t count = 7;
    // The same type that fails in the string mapping is no error here: the listing succeeds with
    // zero values and leaves the array pointer alone.
    EXPECT_EQ(MRGetTypeValues("en", 11, &values, &count), MR_OK);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(values, reinterpret_cast<char **>(&buffer));  // not written
}

TEST_F(LookupsTest, StringMappingRecordShapes) {
    qtest::Registry reg;
    // The null description leaves the desc item out of the record. The lookup then finds the
    // record and succeeds, but has nothing to copy, so the buffer stays as it was.
    reg.stringMap.records.push_back(qtest::typeRecord(kxreg::crc32("idonly"), 3, "idonly", nullptr));
    kxreg::Record two = qtest::typeRecord(kxreg::crc32("twodesc"), 3, "twodesc", "first");
    // A second desc item does not replace the first: the mapping returns "first".
    two.items.push_back(qtest::text(2, "second"));
    reg.stringMap.records.push_back(two);
    serve("en", reg);
    char buffer[32] = "untouched";
    EXPECT_EQ(MRGetStringMapping("idonly", "en", buffer, sizeof buffer, MRT_SUBCAT), MR_OK);
    EXPECT_STREQ(buffer, "untouched");
    EXPECT_EQ(MRGetStringMapping("twodesc", "en", buffer, sizeof buffer, MRT_SUBCAT), MR_OK);
    EXPECT_STREQ(buffer, "first");
    // One key space for every string-map type.
    EXPECT_EQ(MRGetStringMapping("twodesc", "en", buffer, sizeof buffer, 10), MR_OK);
    EXPECT_STREQ(buffer, "first");
}

// Conversions follow strtol with a signed 32-bit range on every host.
TEST_F(LookupsTest, StringToNumberConversions) {
    // The log lines contain the system's own wording for a range error, which differs between C
    // libraries, so it is fetched and not spelled out.
    const std::string range = std::strerror(ERANGE);
    // The name of each row is also the id of its record, and its CRC is the key, so names must
    // differ.
    struct Row {
        const char *name;
        const char *desc;  // null: the record has no desc item
        int32_t number;
        int32_t status;
        // The two flags go together in this table because a value out of range in base 10 is out
        // of range in base 16 too: "2147483648" read as hex has ten digits and is above 2^32. Base
        // 16 does not help texts that base 10 accepts in part: "0x1F" stops at the x and gives 0
        // with success.
        bool base10Line;
        bool base16Line;
    } rows[] = {
        {"decimal", "42", 42, MR_OK, false, false},
        {"negative", "-7", -7, MR_OK, false, false},
        {"blank_and_sign", "  +12", 12, MR_OK, false, false},
        {"hex_text_reads_leading_digits", "0x1F", 0, MR_OK, false, false},
        {"letters", "abc", 0, MR_OK, false, false},
        {"no_desc_item", nullptr, 0, MR_OK, false, false},
        {"largest", "2147483647", INT32_MAX, MR_OK, false, false},
        {"smallest", "-2147483648", INT32_MIN, MR_OK, false, false},
        {"one_above_largest", "2147483648", INT32_MAX, MR_ERR_FAILED, true, true},
        {"one_below_smallest", "-2147483649", INT32_MIN, MR_ERR_FAILED, true, true},
        {"eleven_nines", "99999999999", INT32_MAX, MR_ERR_FAILED, true, true},
        {"beyond_64_bits", "99999999999999999999999", INT32_MAX, MR_ERR_FAILED, true, true},
        {"63_characters_fit", "000000000000000000000000000000000000000000000000000000000000017",
         17, MR_OK, false, false},
        {"64_characters_do_not_fit",
         "0000000000000000000000000000000000000000000000000000000000000017", 0, MR_OK, false,
         false},
    };
    qtest::Registry reg;
    // All rows share one registry, so it is built and served once before the checks start.
    for (const Row &row : rows)
        reg.stringMap.records.push_back(
            qtest::typeRecord(kxreg::crc32(row.name), 4, row.name, row.desc));
    serve("en", reg);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // No row expects 12345, so a lookup that leaves the number alone is noticed, also in the
        // rows that expect 0.
        int32_t number = 12345;
        kxtest::LogCapture log;
        EXPECT_EQ(MRGetStringToNumMapping(row.name, "en", &number, sizeof number, MRT_REVNUMSTR),
                  row.status);
        EXPECT_EQ(number, row.number);
        const std::string value = std::string(", value: \"") + (row.desc ? row.desc : "") + "\"\n";
        // Comparing the search result with the flag also checks that rows without a range error
        // write neither line.
        EXPECT_EQ(log.has(4, "MRGetStringToNumMapping: base 10 " + range + value), row.base10Line)
            << log.dump();
        EXPECT_EQ(log.has(3, "MRGetStringToNumMapping: base 16 " + range + value), row.base16Line)
            << log.dump();
        EXPECT_TRUE(log.has(5, "MRGetStringToNumMapping: exit status: " +
                                   std::to_string(row.status) + "\n"));
    }
}

TEST_F(LookupsTest, StringToNumberWithoutUsableNumber) {
    serve("en", qtest::standardRegistry("en"));
    int32_t number = 12345;
    // Sizes below the four bytes of an int32_t leave no room for the result. The call then reports
    // success, writes nothing and does not even search for the record.
    for (uint32_t size : {0u, 2u, 3u}) {
        kxtest::LogCapture log;
        EXPECT_EQ(MRGetStringToNumMapping("A01", "en", &number, size, MRT_REVNUMSTR), MR_OK);
        EXPECT_EQ(number, 12345);
        EXPECT_EQ(log.count("getMrRecordByCRC"), 0u);
    }
    EXPECT_EQ(MRGetStringToNumMapping("A01", "en", nullptr, 4, MRT_REVNUMSTR), MR_OK);
    EXPECT_EQ(MRGetStringToNumMapping("A01", "en", &number, 8, MRT_REVNUMSTR), MR_OK);
    EXPECT_EQ(number, 42);
}

TEST_F(LookupsTest, TypeValuesRecordShapes) {
    qtest::Registry reg;
    // Pairs of key and id: sorting them by key gives the order in which the listing is expected to
    // return the records, which is not the order of insertion.
    std::vector<std::pair<uint32_t, std::string>> subcats;
    for (int i = 0; i < 10; ++i) {
        const std::string id = "sub" + std::to_string(i);
        subcats.emplace_back(kxreg::crc32(id), id);
        reg.stringMap.records.push_back(
            qtest::typeRecord(kxreg::crc32(id), 3, id, ("desc " + id).c_str()));
    }
    // These records share the string map with the sub-categories but have type 4, so the listing
    // of type 3 must pass over them.
    for (int i = 0; i < 5; ++i) {
        const std::string id = "rev" + std::to_string(i);
        reg.stringMap.records.push_back(qtest::typeRecord(kxreg::crc32(id), 4, id, "r"));
    }
    // Of the numeric map's severities: one without id, one without desc,
    // one desc first, one with two ids.
    kxreg::Record noId;
    noId.key = kxreg::numericKey(5, 0, 1);
    noId.mrtype = 5;
    noId.items.push_back(qtest::text(2, "orphan"));
    reg.numericMap.records.push_back(noId);
    reg.numericMap.records.push_back(qtest::typeRecord(kxreg::numericKey(5, 0, 2), 5, "2", nullptr));
    // The id comes last and an item of type 7 stands between, so the listing has to pick items by
    // type and not by position.
    kxreg::Record descFirst;
    descFirst.key = kxreg::numericKey(5, 0, 3);
    descFirst.mrtype = 5;
    descFirst.items = {qtest::text(2, "Critical"), qtest::text(7, "other"), qtest::text(1, "3")};
    reg.numericMap.records.push_back(descFirst);
    // Of two ids in one record the later one is listed, "4b" and not "4a".
    kxreg::Record twoIds = qtest::typeRecord(kxreg::numericKey(5, 0, 4), 5, "4a", "Warning");
    twoIds.items.push_back(qtest::text(1, "4b"));
    reg.numericMap.records.push_back(twoIds);
    serve("en", reg);

    std::sort(subcats.begin(), subcats.end());
    std::vector<std::pair<std::string, std::string>> expected;
    for (auto &s : subcats) expected.emplace_back(s.second, "desc " + s.second);
    char **values = nullptr;
    int32_t count = 0;
    EXPECT_EQ(MsgRegGetSubCatValues("en", &values, &count), MR_OK);
    EXPECT_EQ(qtest::takeValues(values, count), expected);

    kxtest::LogCapture log;
    values = nullptr;
    EXPECT_EQ(MsgRegGetSeverityValues("en", &values, &count), MR_OK);
    // Three pairs from four stored severities: the record without an id is gone, and the one
    // without a description is kept with an empty text.
    const std::vector<std::pair<std::string, std::string>> severities = {
        {"2", ""}, {"3", "Critical"}, {"4b", "Warning"}};
    EXPECT_EQ(qtest::takeValues(values, count), severities);
    // The record without an id is already left out of this number.
    EXPECT_TRUE(log.has(5, "MRGetTypeValues: num type records: 3\n")) << log.dump();
    // The number in front steps by two per record, as each takes an id and a description: the
    // first record logs as 0, the second as 2.
    EXPECT_TRUE(log.has(5, "MRGetTypeValues: 2. datatype = 7, value = other\n")) << log.dump();
    EXPECT_TRUE(log.has(5, "MRGetTypeValues: 2. id = 3, desc = Critical\n")) << log.dump();
    EXPECT_TRUE(log.has(5, "MRGetTypeValues: 0. id = 2, desc = \n")) << log.dump();

    // An unknown locale lists the default locale's values.
    values = nullptr;
    EXPECT_EQ(MsgRegGetSeverityValues("pt", &values, &count), MR_OK);
    EXPECT_EQ(qtest::takeValues(values, count), severities);
}

TEST_F(LookupsTest, TypeValuesOfAnEmptyRegistry) {
    serve("en", qtest::Registry());
    char **values = nullptr;
    // Starting from 3 shows that the count is written even when there is nothing to list.
    int32_t count = 3;
    EXPECT_EQ(MsgRegGetCatValues("en", &values, &count), MR_OK);
    EXPECT_EQ(count, 0);
    EXPECT_NE(values, nullptr);  // an allocation without slots, for the caller to free
    std::free(values);
}

TEST_F(LookupsTest, TypeValuesWithoutRegistry) {
    // The test object's address serves as a marker that must come back unchanged. Unlike with the
    // empty registry above, no array is allocated when no locale opens, so there is nothing to
    // free.
    char **values = reinterpret_cast<char **>(this);
    int32_t count = 3;
    kxtest::LogCapture log;
    EXPECT_EQ(MsgRegGetCatValues("fr", &values, &count), MR_OK);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(values, reinterpret_cast<char **>(this));
    EXPECT_TRUE(log.has(3, "getMrRecordsByType: openMrDBHandle failed for locale: fr\n"));
    EXPECT_TRUE(log.has(5, "getMrRecordsByType: openMrDBHandle using default locale: en\n"));
    EXPECT_TRUE(log.has(5, "getMrRecordsByType: exit (nil)\n")) << log.dump();
    EXPECT_TRUE(log.has(5, "MRGetTypeValues: exit status: 0\n"));
}

}  // namespace
