// Malformed registries: a record or header whose fields promise more than
// the bytes hold. Every lookup answers with a status and a log line, and
// reads nothing outside what it read (the sanitizer builds watch that).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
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
using Image = std::vector<uint8_t>;

// Writes the high byte first, as the registry format stores its numbers. Access through at() makes
// a wrong offset throw and not write past the image.
void putBe16(Image &image, size_t at, uint32_t v) {
    image.at(at) = uint8_t(v >> 8);
    image.at(at + 1) = uint8_t(v);
}
// Stores the low 24 bits of the value in three bytes: 0x012345 becomes 01 23 45.
void putBe24(Image &image, size_t at, uint32_t v) {
    image.at(at) = uint8_t(v >> 16);
    putBe16(image, at + 1, v & 0xFFFF);
}
uint32_t be16(const Image &image, size_t at) { return uint32_t(image.at(at)) << 8 | image.at(at + 1); }
uint32_t be24(const Image &image, size_t at) { return uint32_t(image.at(at)) << 16 | be16(image, at + 1); }

// The offsets of the last index entry used below assume exactly three records.
const char *const kIds[] = {"KXBAD0", "KXBAD1", "KXBAD2"};

// The patched record is the one of the last index entry, so that a failure
// that ends the enumeration's collecting still leaves the other two.
struct Row {
    const char *name;
    // Changes the image in place; record is the offset of the victim record from the start of the
    // image.
    std::function<void(Image &image, size_t record)> patch;
    const char *line;       // part of a line the message lookup writes
    const char *cacheLine;  // the same when the cache serves, if different
    // Set for broken headers: then the other records cannot be found either, and the listing comes
    // back empty.
    bool wholeFile;         // no record of the file can be read
    bool malformed = false; // `line` is the reason of the malformed-record line
};

// Builds the complete expected log line, with the record's offset in hex as the reader reports it.
std::string offsetLine(uint32_t offset, const char *why) {
    char line[128];
    std::snprintf(line, sizeof line, "getMrRecordByCRC: malformed record at offset=0x%x: %s\n",
                  offset, why);
    return line;
}

// The parameter selects whether the images are served from files or from the cache, which read
// through different functions and so fail with different lines.
class MalformedTest : public ::testing::TestWithParam<Source> {};

TEST_P(MalformedTest, Registries) {
    // The patches follow the record layout: a 16-bit length at offset 0, counted from the start of
    // the record, the item count at 2, and the first item's data length at 4. The byte at length -
    // 1 is therefore the terminating zero of the last item.
    const std::vector<Row> rows = {
        {"length_0", [](Image &im, size_t r) { putBe16(im, r, 0); }, "length below 4", nullptr,
         false, true},
        {"length_1", [](Image &im, size_t r) { putBe16(im, r, 1); }, "length below 4", nullptr,
         false, true},
        {"length_3", [](Image &im, size_t r) { putBe16(im, r, 3); }, "length below 4", nullptr,
         false, true},
        {"length_4_with_items", [](Image &im, size_t r) { putBe16(im, r, 4); },
         "items run past the record length", nullptr, false, true},
        {"length_one_short_of_the_items",
         [](Image &im, size_t r) { putBe16(im, r, be16(im, r) - 1); },
         "items run past the record length", nullptr, false, true},
        {"item_count_beyond_the_items", [](Image &im, size_t r) { im.at(r + 2) = 3; },
         "items run past the record length", nullptr, false, true},
        {"data_length_beyond_the_record", [](Image &im, size_t r) { putBe16(im, r + 4, 0xFFFF); },
         "items run past the record length", nullptr, false, true},
        {"text_without_terminating_zero",
         [](Image &im, size_t r) { im.at(r + be16(im, r) - 1) = 'X'; },
         "item text without terminating zero", nullptr, false, true},
        {"item_without_data", [](Image &im, size_t r) { putBe16(im, r + 4, 0); },
         "item text without terminating zero", nullptr, false, true},
        {"length_beyond_the_file", [](Image &im, size_t r) { putBe16(im, r, 0xFFFF); },
         "readAndAdvanceMrFile", "readAndAdvanceMrCache: request size", false},
        {"record_offset_beyond_the_file",
         [](Image &im, size_t) { putBe24(im, 16 + 8 * 2 + 5, 0xFFFFFF); }, "readAndAdvanceMrFile",
         "getMrRecordByCRC: failed fseek error", false},
        {"entry_count_too_large_for_32_bits",
         [](Image &im, size_t) {
             // The 32-bit entry count at offset 12 becomes 0x20000000, or 536870912. At 8 bytes
             // per entry the index would take 2^32 bytes, one more than 32 bits can express.
             putBe16(im, 12, 0x2000);
             putBe16(im, 14, 0);
         },
         "getMrRecordByCRC: index entry count 536870912 too large", nullptr, true},
        {"entry_count_beyond_the_file",
         [](Image &im, size_t) {
             // This count is 0x00100000, or 1048576 entries. The index size of 8 MiB fits 32 bits,
             // so the failure comes from the read and not from the size check.
             putBe16(im, 12, 0x0010);
             putBe16(im, 14, 0);
         },
         "readAndAdvanceMrFile", "readAndAdvanceMrCache: request size", true},
    };

    qtest::Registry reg;
    for (const char *id : kIds)
        reg.messages.records.push_back(
            qtest::message(id, {qtest::text(1, id), qtest::text(3, std::string("text ") + id)}));
    const Image good = kxreg::buildImageOrDie(reg.messages);
    // Index entries start at 16, take 8 bytes each and hold the record offset in their last three
    // bytes, so the third entry's offset is at 16 + 16 + 5 = 37.
    const uint32_t lastOffset = be24(good, 16 + 8 * 2 + 5);
    std::string lastId, otherId;
    {
        std::vector<std::pair<uint32_t, std::string>> keys;
        for (const char *id : kIds) keys.emplace_back(kxreg::crc32(id), id);
        // The index is in key order, not in the order of kIds, so sorting the CRCs is what tells
        // which id belongs to the patched last entry.
        std::sort(keys.begin(), keys.end());
        lastId = keys[2].second;
        otherId = keys[0].second;
    }

    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        qtest::Served served;
        // Fresh images for each row keep the damage of one row out of the next. The patch goes
        // into the first image, whose layout has to match the one lastOffset was taken from.
        std::vector<Image> images = qtest::imagesOf(reg);
        row.patch(images[0], lastOffset);
        served.serveImages(GetParam(), "en", images);

        kxtest::LogCapture log;
        qtest::Canaried buffer(64);
        EXPECT_EQ(MRGetMessageByMsgID(lastId.c_str(), "en", nullptr, buffer.data(), buffer.size),
                  MR_ERR_NOT_FOUND);
        EXPECT_TRUE(buffer.canaryIntact());
        // The cache wording applies only when the row gives one and the source is not a file.
        const char *line =
            GetParam() != Source::File && row.cacheLine ? row.cacheLine : row.line;
        EXPECT_GE(log.count(line), 1u) << log.dump();
        if (row.malformed) {
            EXPECT_TRUE(log.has(3, offsetLine(lastOffset, row.line))) << log.dump();
        }
        EXPECT_TRUE(log.has(5, "getMrRecordByCRC: exit (nil)\n"));

        MRContent content;
        std::memset(&content, 0x5A, sizeof content);
        EXPECT_EQ(MRGetContentByMsgID(lastId.c_str(), "en", nullptr, &content), MR_ERR_NOT_FOUND);
        // A failed lookup leaves the caller's record alone, unlike a record without items, which
        // is found and clears it.
        EXPECT_EQ(reinterpret_cast<unsigned char *>(&content)[0], 0x5A);

        // The sound records stay readable, and the listing leaves out what
        // it cannot read.
        char text[64] = "";
        EXPECT_EQ(MRGetMessageByMsgID(otherId.c_str(), "en", nullptr, text, sizeof text),
                  row.wholeFile ? MR_ERR_NOT_FOUND : MR_OK);
        if (!row.wholeFile) {
            EXPECT_EQ(std::string(text), "text " + otherId);
        }
        char **values = nullptr;
        int32_t count = -1;
        // The listing reports success even when it had to skip records; the count alone shows the
        // loss, 2 of 3 or 0 for a broken header.
        EXPECT_EQ(MRGetTypeValues("en", MRT_MSGREG, &values, &count), MR_OK);
        EXPECT_EQ(count, row.wholeFile ? 0 : 2);
        if (row.wholeFile) {
            EXPECT_EQ(values, nullptr);
        }
        for (const auto &pair : qtest::takeValues(values, count)) EXPECT_NE(pair.first, lastId);
    }
}

INSTANTIATE_TEST_SUITE_P(FileAndCache, MalformedTest,
                         ::testing::Values(Source::File, Source::CacheEnglish),
                         [](const ::testing::TestParamInfo<Source> &info) {
                             // googletest puts this name into the test's name, so it may hold only
                             // letters, digits and underscores and must differ per source.
                             return std::string(qtest::sourceName(info.param));
                         });

}  // namespace
