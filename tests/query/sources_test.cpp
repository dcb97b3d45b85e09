// The main cases of every public lookup, each run against the four sources a
// registry can be served from: files, the English cache segment, the loaded
// non-English segment, and the control segment's index with the records in
// the file.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "kxmsgreg.h"
#include "log_capture.h"
#include "query_fixture.h"
#include "regwriter.h"
#include "testutil.h"

namespace {

using qtest::Source;

// Each test serves a registry for the source under test, runs lookups in that source's locale, and
// expects the same answer whichever source is behind it; PlaceholderDelimiter is the one case with
// a differing result. Where a test opens a LogCapture of its own, it does so to look at a narrower
// stretch of the log. log_ spans the whole test and must still receive those lines, because
// expectServedByCache counts in it.
class SourcesTest : public ::testing::TestWithParam<Source> {
  protected:
    Source source() const { return GetParam(); }
    const char *locale() const { return qtest::localeFor(source()); }
    std::string tag() const { return std::string("[") + locale() + "] "; }
    void serveStandard() { served_.serve(source(), locale(), qtest::standardRegistry(locale())); }
    void serve(const qtest::Registry &registry) { served_.serve(source(), locale(), registry); }

    // The line that names the source of a lookup, when it is the cache.
    size_t cacheLines() const {
        // The locale is part of the text searched for, so a cache opened for some other locale
        // does not count as having served the lookup.
        switch (source()) {
        case Source::CacheEnglish:
        case Source::CacheLoaded:
            return log_.count(std::string("Cache opened, using ") + locale() + " full cache");
        case Source::CacheIndex:
            return log_.count(std::string("Cache opened, using ") + locale() + " FILE index");
        case Source::File:
            // With files alone, any opened cache is wrong, so the search leaves out the locale and
            // the kind of cache.
            return log_.count("Cache opened");
        }
        return 0;
    }
    // `opens` is the number of registry handles the test's lookups take in total, since each one
    // logs its own line: 1 for a plain message, 5 for a content record with numbers.
    void expectServedByCache(size_t opens) const {
        EXPECT_EQ(cacheLines(), source() == Source::File ? 0u : opens) << log_.dump();
    }

    qtest::Served served_;
    kxtest::LogCapture log_;
};

TEST_P(SourcesTest, MessageTextWithArguments) {
    serveStandard();
    const std::string args = kxtest::argList({"sda", "node7"});
    qtest::Canaried buffer(64);
    kxtest::LogCapture log;
    EXPECT_EQ(MsgRegGetMessageByMsgID("KXM0001", locale(), args.c_str(), buffer.data(), buffer.size),
              MR_OK);
    EXPECT_EQ(buffer.text(), tag() + "Disk sda failed on node7");
    EXPECT_TRUE(buffer.canaryIntact());
    EXPECT_TRUE(log.has(5, "MRGetMessageByMsgID: entry\n"));
    EXPECT_TRUE(log.has(5, "MRGetMessageByMsgID: exit status: 0\n"));
    // A found record is logged as a pointer, "exit 0x...", and a missing one as "exit (nil)". A
    // count of 1 therefore means one successful record lookup and no second attempt.
    EXPECT_EQ(log.count("getMrRecordByCRC: exit 0x"), 1u) << log.dump();
    expectServedByCache(1);
}

TEST_P(SourcesTest, MessageTextWithoutArgumentsKeepsPlaceholders) {
    serveStandard();
    qtest::Canaried buffer(64);
    EXPECT_EQ(MRGetMessageByMsgID("KXM0001", locale(), nullptr, buffer.data(), buffer.size), MR_OK);
    EXPECT_EQ(buffer.text(), tag() + "Disk ~~1~ failed on ~~2~");
    EXPECT_TRUE(buffer.canaryIntact());
}

// "[en] Plain text" has 15 characters and needs 16 bytes, twice what the buffer offers. The lookup
// still returns MR_OK and leaves an empty string instead of a cut one, so the status does not tell
// a caller that the text was too long. Both the plain copy and the path with arguments must behave
// this way.
TEST_P(SourcesTest, MessageTextTooLongLeavesEmptyBufferAndNothingBeyondIt) {
    serveStandard();
    const std::string args = kxtest::argList({"sda", "node7"});
    // The cast is needed because the list's element type cannot be deduced from nullptr next to a
    // const char pointer.
    for (const char *a : {static_cast<const char *>(nullptr), args.c_str()}) {
        qtest::Canaried buffer(8);
        EXPECT_EQ(MRGetMessageByMsgID("KXM0002", locale(), a, buffer.data(), buffer.size), MR_OK);
        EXPECT_EQ(buffer.text(), "") << (a ? "with arguments" : "without arguments");
        EXPECT_TRUE(buffer.canaryIntact());
    }
}

TEST_P(SourcesTest, UnknownMessageIsNotFound) {
    serveStandard();
    qtest::Canaried buffer(32);
    // Seven bytes take in the terminator, so the later comparison with "before" shows that a
    // failed lookup left the buffer alone.
    std::memcpy(buffer.data(), "before", 7);
    kxtest::LogCapture log;
    EXPECT_EQ(MsgRegGetMessageByMsgID("KXM9999", locale(), nullptr, buffer.data(), buffer.size),
              MR_ERR_NOT_FOUND);
    EXPECT_EQ(buffer.text(), "before");
    char crcLine[64];
    std::snprintf(crcLine, sizeof crcLine, "getMrRecordByCRC: error crc: %X not found\n",
                  kxreg::crc32("KXM9999"));
    EXPECT_TRUE(log.has(3, crcLine)) << log.dump();
    EXPECT_TRUE(log.has(3, std::string("MRGetMessageByMsgID: failed to find record id: KXM9999 "
                                       "locale: ") + locale() + "\n"))
        << log.dump();
    EXPECT_TRUE(log.has(5, "getMrRecordByCRC: exit (nil)\n")) << log.dump();
    EXPECT_TRUE(log.has(5, "MRGetMessageByMsgID: exit status: 295\n"));
    // The requested locale's registry was opened and merely lacks the record, so there must be no
    // fallback to the default locale.
    EXPECT_EQ(log.count("openMrDBHandle using default locale"), 0u);
}

// The delimiter comes from the messages file's header, except when the index
// is served from the cache's index image, whose lookups use '~'.
TEST_P(SourcesTest, PlaceholderDelimiter) {
    qtest::Registry reg;
    reg.messages.delimiter = '#';
    // The same placeholder appears once with each delimiter, and only the one matching the
    // delimiter in use is replaced by X. The result thus shows which delimiter the lookup took.
    reg.messages.records.push_back(qtest::message("KXD", {qtest::text(3, "a ##1# b ~~1~")}));
    serve(reg);
    const std::string args = kxtest::argList({"X"});
    qtest::Canaried buffer(64);
    EXPECT_EQ(MRGetMessageByMsgID("KXD", locale(), args.c_str(), buffer.data(), buffer.size), MR_OK);
    EXPECT_EQ(buffer.text(), source() == Source::CacheIndex ? "a ##1# b X" : "a X b ~~1~");
}

TEST_P(SourcesTest, ContentRecord) {
    serveStandard();
    MRContent content;
    // The fill is not zero, so bytes the lookup fails to clear or write cannot pass for cleared
    // ones.
    std::memset(&content, 0x5A, sizeof content);
    const std::string args = kxtest::argList({"sda", "node7"});
    kxtest::LogCapture log;
    ASSERT_EQ(MsgRegGetContentByMsgID("KXM0001", locale(), args.c_str(), &content), MR_OK);
    EXPECT_STREQ(content.text1, "KXM0001");
    EXPECT_STREQ(content.text2, (tag() + "Replace the disk").c_str());
    EXPECT_STREQ(content.message, (tag() + "Disk sda failed on node7").c_str());
    EXPECT_STREQ(content.text4, "A01");
    EXPECT_STREQ(content.text5, "B02");
    EXPECT_STREQ(content.text6, (tag() + "The disk stopped answering").c_str());
    EXPECT_STREQ(content.text7, "led-on");
    EXPECT_STREQ(content.text8, "chassis");
    // Cleared before filling: the bytes after each text are zero.
    EXPECT_EQ(content.text1[sizeof content.text1 - 1], 0);
    EXPECT_EQ(content.text8[sizeof content.text8 - 1], 0);
    EXPECT_TRUE(log.has(5, "MRGetContentByMsgID: entry\n"));
    EXPECT_TRUE(log.has(5, "MRGetContentByMsgID: exit status: 0\n"));
}

TEST_P(SourcesTest, ContentRecordOnlyMessage) {
    serveStandard();
    MRContent content;
    std::memset(&content, 0x5A, sizeof content);
    ASSERT_EQ(MRGetContentByMsgID("KXM0002", locale(), nullptr, &content), MR_OK);
    MRContent expected;
    std::memset(&expected, 0, sizeof expected);
    std::strcpy(expected.message, (tag() + "Plain text").c_str());
    // Comparing the whole structure also covers the bytes after each terminator and the fields the
    // record has no item for. text1 must stay empty too: KXM0002 stores no id item, and the id
    // asked for is not copied in its place.
    EXPECT_EQ(std::memcmp(&content, &expected, sizeof content), 0);
}

TEST_P(SourcesTest, ContentRecordWithNumbers) {
    serveStandard();
    MRContentWN content;
    std::memset(&content, 0x5A, sizeof content);
    const std::string args = kxtest::argList({"sda", "node7"});
    kxtest::LogCapture log;
    // Fields 4, 5, 7 and 8 arrive as numbers through a second step: the message record gives
    // "B02", the string map turns that into "-7", and number5 becomes -7. number8 checks the
    // largest int32_t value.
    ASSERT_EQ(MsgRegGetContentWNByMsgID("KXM0001", locale(), args.c_str(), &content), MR_OK);
    EXPECT_STREQ(content.text1, "KXM0001");
    EXPECT_STREQ(content.text2, (tag() + "Replace the disk").c_str());
    EXPECT_STREQ(content.message, (tag() + "Disk sda failed on node7").c_str());
    EXPECT_STREQ(content.text6, (tag() + "The disk stopped answering").c_str());
    EXPECT_EQ(content.number4, 42);
    EXPECT_EQ(content.number5, -7);
    EXPECT_EQ(content.number7, 1000);
    EXPECT_EQ(content.number8, 2147483647);
    // One message lookup and four string-map lookups, each with its own
    // handle on the registry.
    EXPECT_EQ(log.count("getMrRecordByCRC: entry"), 5u);
    EXPECT_EQ(log.count("MRGetStringToNumMapping: exit status: 0"), 4u);
    EXPECT_TRUE(log.has(5, "MRGetContentWNByMsgID: exit status: 0\n"));
    expectServedByCache(5);
}

// Clearing the record belongs to a successful lookup. When the id is unknown, every byte of the
// caller's structure must keep its old value.
TEST_P(SourcesTest, ContentRecordsNotFoundLeaveTheRecordAlone) {
    serveStandard();
    MRContent content;
    std::memset(&content, 0x5A, sizeof content);
    MRContentWN contentWN;
    std::memset(&contentWN, 0x5A, sizeof contentWN);
    kxtest::LogCapture log;
    EXPECT_EQ(MRGetContentByMsgID("KXM9999", locale(), nullptr, &content), MR_ERR_NOT_FOUND);
    EXPECT_EQ(MRGetContentWNByMsgID("KXM9999", locale(), nullptr, &contentWN), MR_ERR_NOT_FOUND);
    for (size_t i = 0; i < sizeof content; ++i)
        ASSERT_EQ(reinterpret_cast<unsigned char *>(&content)[i], 0x5A) << "byte " << i;
    for (size_t i = 0; i < sizeof contentWN; ++i)
        ASSERT_EQ(reinterpret_cast<unsigned char *>(&contentWN)[i], 0x5A) << "byte " << i;
    const std::string at = std::string(" locale: ") + locale() + "\n";
    EXPECT_TRUE(log.has(3, "MRGetContentByMsgID: failed to find record id: KXM9999" + at));
    EXPECT_TRUE(log.has(3, "MRGetContentWNByMsgID: failed to find record id: KXM9999" + at));
}

TEST_P(SourcesTest, SubCategoryString) {
    serveStandard();
    qtest::Canaried buffer(32);
    EXPECT_EQ(MsgRegGetSubCategoryStr("disk", locale(), buffer.data(), buffer.size), MR_OK);
    EXPECT_EQ(buffer.text(), tag() + "Disk drives");
    EXPECT_TRUE(buffer.canaryIntact());

    // Started after the first lookup, so this capture holds the lines of the failing one alone.
    kxtest::LogCapture log;
    qtest::Canaried missing(32);
    EXPECT_EQ(MsgRegGetSubCategoryStr("tape", locale(), missing.data(), missing.size),
              MR_ERR_NOT_FOUND);
    EXPECT_TRUE(log.has(3, std::string("MRGetStringMapping: failed to find record id: tape "
                                       "locale: ") + locale() + "\n"))
        << log.dump();
    EXPECT_TRUE(missing.canaryIntact());
}

// "[en] Disk drives" needs 17 bytes with its terminator. As with message texts, a buffer of 8
// yields MR_OK and an empty string.
TEST_P(SourcesTest, DescriptionLongerThanBufferLeavesEmptyText) {
    serveStandard();
    qtest::Canaried buffer(8);
    EXPECT_EQ(MsgRegGetSubCategoryStr("disk", locale(), buffer.data(), buffer.size), MR_OK);
    EXPECT_EQ(buffer.text(), "");
    EXPECT_TRUE(buffer.canaryIntact());
}

TEST_P(SourcesTest, StringToNumber) {
    serveStandard();
    int32_t number = 99;
    EXPECT_EQ(MRGetStringToNumMapping("B02", locale(), &number, sizeof number, MRT_REVNUMSTR),
              MR_OK);
    EXPECT_EQ(number, -7);
    // Set again so that the check after the failed lookup cannot be met by the -7 of the first
    // one.
    number = 99;
    EXPECT_EQ(MRGetStringToNumMapping("none", locale(), &number, sizeof number, MRT_REVNUMSTR),
              MR_ERR_NOT_FOUND);
    EXPECT_EQ(number, 99);
}

TEST_P(SourcesTest, NumericMappings) {
    serveStandard();
    struct Row {
        const char *name;
        int32_t (*call)(const char *locale, char *buffer, uint32_t size);
        const char *expected;  // after the locale tag; null: not found
    };
    // 65543 is 65536 + 7 and 260 is 256 + 4. Both must reach the record of the smaller value, so
    // bit 16 of a number and bit 8 of a context do not enter the key. The absent rows use numbers
    // that exist under another type or context, which shows that those are part of the key.
    const Row rows[] = {
        {"category 7",
         [](const char *l, char *b, uint32_t s) { return MsgRegGetCategoryStr(7, l, b, s); },
         "Storage"},
        {"category 65543 keys as 7",
         [](const char *l, char *b, uint32_t s) { return MsgRegGetCategoryStr(65543, l, b, s); },
         "Storage"},
        {"category 3",
         [](const char *l, char *b, uint32_t s) { return MsgRegGetCategoryStr(3, l, b, s); },
         "Power"},
        {"severity 3",
         [](const char *l, char *b, uint32_t s) { return MsgRegGetSeverityStr(3, l, b, s); },
         "Critical"},
        {"severity 7 absent",
         [](const char *l, char *b, uint32_t s) { return MsgRegGetSeverityStr(7, l, b, s); },
         nullptr},
        {"context 4 code 258",
         [](const char *l, char *b, uint32_t s) {
             // The code comes before the locale and the context after it, so the row's 4 and 258
             // stand in reverse order here.
             return MsgRegGetStringByContextID(258, l, 4, b, s);
         },
         "Context 4/258"},
        {"context 260 keys as 4",
         [](const char *l, char *b, uint32_t s) {
             return MsgRegGetStringByContextID(258, l, 260, b, s);
         },
         "Context 4/258"},
        {"context 5 absent",
         [](const char *l, char *b, uint32_t s) {
             return MsgRegGetStringByContextID(258, l, 5, b, s);
         },
         nullptr},
    };
    for (const Row &row : rows) {
        // All rows share the checks below, so the row's name has to be added to a failure message
        // to tell which one failed.
        SCOPED_TRACE(row.name);
        qtest::Canaried buffer(40);
        std::memcpy(buffer.data(), "before", 7);
        const int32_t status = row.call(locale(), buffer.data(), buffer.size);
        if (row.expected) {
            EXPECT_EQ(status, MR_OK);
            EXPECT_EQ(buffer.text(), tag() + row.expected);
        } else {
            EXPECT_EQ(status, MR_ERR_NOT_FOUND);
            EXPECT_EQ(buffer.text(), "before");
        }
        EXPECT_TRUE(buffer.canaryIntact());
    }
}

TEST_P(SourcesTest, TypeValues) {
    serveStandard();
    // Ascending key order, which is the order of the index.
    auto byKey = [](std::vector<std::pair<uint32_t, std::pair<std::string, std::string>>> v) {
        std::sort(v.begin(), v.end());
        std::vector<std::pair<std::string, std::string>> out;
        for (auto &e : v) out.push_back(e.second);
        return out;
    };
    const std::string t = tag();
    struct Row {
        const char *name;
        int32_t (*call)(const char *, char ***, int32_t *);
        std::vector<std::pair<std::string, std::string>> expected;
    } rows[] = {
        {"sub-categories", MsgRegGetSubCatValues,
         byKey({{kxreg::crc32("disk"), {"disk", t + "Disk drives"}},
                {kxreg::crc32("fan"), {"fan", t + "Cooling"}}})},
        {"categories", MsgRegGetCatValues, {{"3", t + "Power"}, {"7", t + "Storage"}}},
        {"severities", MsgRegGetSeverityValues, {{"3", t + "Critical"}}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // A null array and a count of -1 make it visible when a call reports success without
        // setting its outputs.
        char **values = nullptr;
        int32_t count = -1;
        EXPECT_EQ(row.call(locale(), &values, &count), MR_OK);
        // takeValues reads and frees as many pairs as count says, so a wrong count has to stop the
        // test before that call.
        ASSERT_EQ(count, int32_t(row.expected.size()));
        ASSERT_NE(values, nullptr);
        EXPECT_EQ(qtest::takeValues(values, count), row.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(AllSources, SourcesTest,
                         ::testing::Values(Source::File, Source::CacheEnglish, Source::CacheLoaded,
                                           Source::CacheIndex),
                         [](const ::testing::TestParamInfo<Source> &info) {
                             // The source's name becomes the end of the test name, as in
                             // AllSources/SourcesTest.TypeValues/CacheIndex. GoogleTest needs
                             // these names to be unique and made of letters, digits or
                             // underscores, so a new source needs its own case in sourceName: the
                             // "?" there is not allowed.
                             return std::string(qtest::sourceName(info.param));
                         });

}  // namespace
