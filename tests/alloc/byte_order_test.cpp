// The two byte orders the library deals in, shown on whatever machine runs
// the test (the build machine and the 32-bit big-endian PowerPC target):
// registry files and cache segments are big-endian byte for byte, while the
// numbers the library hands to its caller (MRContentWN, the walker's decoded
// offsets) are plain integers in the machine's own order.
#include <unistd.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cacheimage.h"
#include "kxmsgreg.h"
#include "kxsupt.h"
#include "regwriter.h"
#include "testutil.h"

namespace {

// The bytes of a 32-bit integer as this machine stores it.
std::vector<uint8_t> hostBytes(int32_t v) {
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

std::vector<uint8_t> fieldBytes(const void *field) {
    const auto *p = static_cast<const uint8_t *>(field);
    return {p[0], p[1], p[2], p[3]};
}

// A numeric map written out byte by byte as it lies on disk: header with
// entryCount 1, one index entry (CAT 7: key 02 00 00 07, record at 0x18), one
// record of 17 bytes with the items id "7" and desc "Hw", the final byte.
const std::vector<uint8_t> kNumericMap = {
    'R', 'E', 'G', 'N', 0, '~', 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x01,  // header
    0x02, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x18,                        // index entry
    0x00, 0x11, 0x02, 0x02,                                                 // length 17, 2 items, CAT
    0x00, 0x02, 0x01, 0x00, '7', 0,                                         // id "7"
    0x00, 0x03, 0x02, 0x00, 'H', 'w', 0,                                    // desc "Hw"
    0x00,                                                                   // final byte
};

TEST(ByteOrder, HandWrittenBigEndianFileIsReadOnThisMachine) {
    kxtest::TempDir dir;
    kxtest::ScopedEnv path("MSGREGFILEPATH", dir.path().c_str());
    kxtest::ScopedEnv cache("KXSUPT_NAME_PREFIX", ("kxbo" + std::to_string(getpid()) + ".").c_str());
    mrlogsetlevel(0);
    const std::string file = dir.write("mrnumericmap-en.bin", kNumericMap);
    // The registry writer lays out exactly these bytes.
    kxreg::FileSpec layout;
    layout.dbtype = kxreg::kDbNumericMap;
    kxreg::Record r;
    r.key = kxreg::numericKey(MRT_CAT, 0, 7);
    r.mrtype = MRT_CAT;
    r.items = {kxreg::Item::text(1, "7"), kxreg::Item::text(2, "Hw")};
    layout.records = {r};
    EXPECT_EQ(kxreg::buildImageOrDie(layout), kNumericMap);

    char buffer[16] = {};
    ASSERT_EQ(MRGetNumericMapping(0, 7, "en", buffer, sizeof buffer, MRT_CAT), MR_OK);
    EXPECT_STREQ(buffer, "Hw");

    // The walker hands the stored bytes over unchanged and the offset it
    // decoded from them as a host integer.
    struct Seen {
        std::vector<uint8_t> entry;
        uint32_t offset = 0;
    } seen;
    uint32_t total = 0;
    ASSERT_EQ(MrFileParse(file.c_str(), nullptr,
                          [](const uint8_t *entry, uint32_t, uint32_t offset, void *context) -> int32_t {
                              auto *s = static_cast<Seen *>(context);
                              s->entry.assign(entry, entry + 8);
                              s->offset = offset;
                              return 0;
                          },
                          nullptr, &seen, &total),
              MR_OK);
    EXPECT_EQ(seen.entry, std::vector<uint8_t>(kNumericMap.begin() + 16, kNumericMap.begin() + 24));
    EXPECT_EQ(seen.offset, 0x18u);
    EXPECT_EQ(total, uint32_t(kNumericMap.size() - 1));
}

TEST(ByteOrder, ContentNumbersAreInTheMachinesOrder) {
    kxtest::TempDir dir;
    kxtest::ScopedEnv path("MSGREGFILEPATH", dir.path().c_str());
    kxtest::ScopedEnv cache("KXSUPT_NAME_PREFIX", ("kxbo" + std::to_string(getpid()) + ".").c_str());
    mrlogsetlevel(0);

    kxreg::FileSpec messages;
    messages.dbtype = kxreg::kDbMessages;
    kxreg::Record m;
    m.key = kxreg::crc32("BYTE0001");
    m.mrtype = MRT_MSGREG;
    m.items = {kxreg::Item::text(3, "bytes"), kxreg::Item::text(4, "four"), kxreg::Item::text(5, "five"),
               kxreg::Item::text(7, "seven"), kxreg::Item::text(8, "eight")};
    messages.records = {m};
    dir.write("mrmessages-en.bin", kxreg::buildImageOrDie(messages));

    // Four numbers whose four bytes all differ, one of them negative.
    const struct {
        const char *text;
        uint8_t mrtype;
        const char *number;
    } maps[] = {{"four", 4, "305419896"}, {"five", 4, "-16909061"}, {"seven", 9, "16909060"},
                {"eight", 10, "2147418112"}};
    kxreg::FileSpec strings;
    strings.dbtype = kxreg::kDbStringMap;
    for (const auto &row : maps) {
        kxreg::Record s;
        s.key = kxreg::crc32(row.text);
        s.mrtype = row.mrtype;
        s.items = {kxreg::Item::text(1, row.text), kxreg::Item::text(2, row.number)};
        strings.records.push_back(s);
    }
    dir.write("mrstringmap-en.bin", kxreg::buildImageOrDie(strings));

    MRContentWN wn;
    ASSERT_EQ(MRGetContentWNByMsgID("BYTE0001", "en", nullptr, &wn), MR_OK);
    EXPECT_EQ(wn.number4, 0x12345678);
    EXPECT_EQ(wn.number5, -0x01020305);
    EXPECT_EQ(wn.number7, 0x01020304);
    EXPECT_EQ(wn.number8, 0x7FFF0000);
    // The bytes at the documented offsets are the machine's representation.
    const auto *raw = reinterpret_cast<const uint8_t *>(&wn);
    EXPECT_EQ(fieldBytes(raw + 36), hostBytes(0x12345678));
    EXPECT_EQ(fieldBytes(raw + 32), hostBytes(-0x01020305));
    EXPECT_EQ(fieldBytes(raw + 4648), hostBytes(0x01020304));
    EXPECT_EQ(fieldBytes(raw + 4652), hostBytes(0x7FFF0000));
    if constexpr (std::endian::native == std::endian::big)
        EXPECT_EQ(fieldBytes(raw + 36), (std::vector<uint8_t>{0x12, 0x34, 0x56, 0x78}));
    else
        EXPECT_EQ(fieldBytes(raw + 36), (std::vector<uint8_t>{0x78, 0x56, 0x34, 0x12}));
}

TEST(ByteOrder, CacheCounterIsCountedBigEndian) {
    kxtest::ScopedEnv cache("KXSUPT_NAME_PREFIX", ("kxbo" + std::to_string(getpid()) + ".").c_str());
    mrlogsetlevel(0);
    kxcache::removeAll();
    ASSERT_TRUE(kxcache::installLockAndEvent());
    kxcache::ControlSpec layout;
    layout.loadedLocaleIndex = 0;
    layout.counters[1] = 0x00FF;  // fr: a count whose next value carries into the high byte
    layout.files[1][0] = &kNumericMap;
    const uint32_t control = kxcache::installSegment(kxcache::kControlName, kxcache::buildControlSegment(layout));
    ASSERT_NE(control, 0u);
    const auto *bytes = static_cast<const uint8_t *>(SMSharedMemGetAddressPtr(control));

    uint32_t kind = 0;
    MrCache *c = MrCOpenCache(2, 0, &kind);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(kind, uint32_t(MRH_CACHE_INDEX));
    // The counter of ctrlidx 1 at offset 12, big-endian: 00 FF became 01 00.
    EXPECT_EQ(bytes[12], 0x01);
    EXPECT_EQ(bytes[13], 0x00);
    // The blob's length word is big-endian too: 8 bytes, one index entry.
    EXPECT_EQ(fieldBytes(c->blob), (std::vector<uint8_t>{0, 0, 0, 8}));
    uint8_t entry[8];
    ASSERT_EQ(readAndAdvanceMrCache(entry, sizeof entry, c, nullptr), MR_OK);
    EXPECT_EQ(std::vector<uint8_t>(entry, entry + 8),
              std::vector<uint8_t>(kNumericMap.begin() + 16, kNumericMap.begin() + 24));
    MrCCloseCache(c);
    SMSharedMemFree(control);
    kxcache::removeAll();
}

}  // namespace
