// A cache FILE index made for one version of a registry file, and the file
// replaced by another version behind the cache service (copied in by hand):
// the index's offset then points into the new file wherever the old record
// stood. A lookup must not answer with the text of whichever message stands
// there now: it sees that the file no longer holds the index entry, reads the file's own
// index and answers from the new file.
//
// Each case builds the old file A (whose index the control segment holds)
// and the new file B (on disk) so that the old offset of the wanted message
// meets, in B, another message's record, or nothing at all.
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache_fixture.h"
#include "kxmsgreg.h"
#include "log_capture.h"
#include "regwriter.h"
#include "testutil.h"

namespace {

using kxcache::Image;

// Message identifiers in the order of their keys (CRC-32).
constexpr const char *kX = "KXS006";
constexpr const char *kY = "KXS002";
constexpr const char *kZ = "KXS003";
constexpr const char *kW = "KXS007";
constexpr const char *kV = "KXS005";

struct Message {
    const char *id;
    size_t length;  // of its text
    const char *version = "A";
};

// A message's text: its identifier and version, filled up to `length`.
std::string textOf(const Message &m) {
    std::string text = std::string(m.id) + " of " + m.version;
    text.resize(m.length, '.');
    return text;
}

Image messagesFile(const std::vector<Message> &messages, bool storeIds) {
    kxreg::FileSpec layout;
    layout.dbtype = kxreg::kDbMessages;
    for (const Message &m : messages) {
        kxreg::Record r;
        r.key = kxreg::crc32(m.id);
        r.mrtype = 1;
        if (storeIds) r.items.push_back(kxreg::Item::text(1, m.id));
        r.items.push_back(kxreg::Item::text(3, textOf(m)));
        layout.records.push_back(std::move(r));
    }
    return kxreg::buildImageOrDie(layout);
}

// The record offset the image's index gives for a key; 0 when none.
uint32_t offsetOf(const Image &image, uint32_t key) {
    const uint32_t count = kxcachetest::be32(image.data() + 12);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t *e = image.data() + 16 + 8 * i;
        if (kxcachetest::be32(e) == key) return uint32_t(e[5]) << 16 | uint32_t(e[6]) << 8 | e[7];
    }
    return 0;
}

struct Case {
    const char *name;
    std::vector<Message> before, after;
    bool storeIds;
    const char *wanted;
    // Whose record stands in the new file at the wanted one's old offset
    // (null: none, the offset is beyond its end).
    const char *standing;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

const Case kCases[] = {
    // X removed: Y moves back over its index entry and its own record ends
    // where Z now begins; Z is shorter than Y.
    {"another_message_of_another_length",
     {{kX, 10}, {kY, 18}, {kZ, 5}},
     {{kY, 18, "B"}, {kZ, 5, "B"}},
     false, kY, kZ},
    // The same, Z as long as Y: only the identifier the records store
    // tells them apart.
    {"another_message_of_the_same_length_storing_its_identifier",
     {{kX, 10}, {kY, 18}, {kZ, 18}},
     {{kY, 18, "B"}, {kZ, 18, "B"}},
     true, kY, kZ},
    // Z was the last record; at its offset W now stands, and does not end
    // where the file does.
    {"another_message_where_the_last_one_was",
     {{kX, 10}, {kY, 18}, {kZ, 5}},
     {{kY, 10, "B"}, {kZ, 10, "B"}, {kW, 7, "B"}, {kV, 3, "B"}},
     false, kZ, kW},
    // The new file ends before the old offset.
    {"an_offset_beyond_the_new_file",
     {{kX, 10}, {kY, 18}, {kZ, 5}},
     {{kZ, 5, "B"}},
     false, kZ, nullptr},
};

class StaleIndex : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        const std::string fixed = "/usr/local/lib/msgreg/" + kxreg::fileNameOf(0, "fr");
        struct stat st;
        if (stat(fixed.c_str(), &st) == 0) GTEST_SKIP() << fixed << " exists and would be found first";
    }

    // The control segment holds the index of `indexed`, "de" is loaded (so
    // "fr" is served from its FILE index), and `onDisk` is the file.
    void serve(const Image &indexed, const Image &onDisk) {
        const kxcachetest::LocaleSet maps("fr");
        kxcache::ControlSpec control;
        control.loadedLocaleIndex = 3;
        control.files[1] = {&indexed, &maps.files[1], &maps.files[2]};
        space_.install(kxcache::kControlName, kxcache::buildControlSegment(control));
        space_.installLockAndEvent();
        dir_.write(kxreg::fileNameOf(0, "fr"), onDisk);
    }

    // Looks `id` up in "fr": "<status> <text>".
    static std::string lookUp(const char *id) {
        char text[256] = {};
        const int32_t status = MsgRegGetMessageByMsgID(id, "fr", nullptr, text, sizeof text);
        return std::to_string(status) + " " + text;
    }

    kxtest::TempDir dir_, emptyDir_;
    kxtest::ScopedEnv path_{"MSGREGFILEPATH", dir_.path().c_str()};
    kxtest::ScopedCwd cwd_{emptyDir_.path()};
    kxcachetest::CacheSpace space_;
};

const char kFallbackLine[] = "fseekMrDBHandle: registry file changed after its cached index, reading its own index";

TEST_P(StaleIndex, NeverAnswersAnotherMessagesText) {
    const Case &c = GetParam();
    const Image before = messagesFile(c.before, c.storeIds);
    const Image after = messagesFile(c.after, c.storeIds);

    // The fixture shows what it is meant to: at the wanted message's old
    // offset the new file holds another message's record, or ends.
    const uint32_t old = offsetOf(before, kxreg::crc32(c.wanted));
    ASSERT_NE(old, 0u);
    if (c.standing)
        ASSERT_EQ(offsetOf(after, kxreg::crc32(c.standing)), old);
    else
        ASSERT_GE(old, after.size());

    serve(before, after);
    kxtest::LogCapture log;
    std::string want;
    for (const Message &m : c.after)
        if (std::string(m.id) == c.wanted) want = "0 " + textOf(m);
    EXPECT_EQ(lookUp(c.wanted), want) << log.dump();
    EXPECT_EQ(log.count("Cache opened, using fr FILE index"), 1u) << log.dump();
    EXPECT_EQ(log.count(kFallbackLine), 1u) << log.dump();
}

INSTANTIATE_TEST_SUITE_P(Table, StaleIndex, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) {
                             return std::string(info.param.name);
                         });

// An index that fits its file is used as it is: every message is answered
// through it, from the file's records, and no record is read twice.
TEST_F(StaleIndex, AnIndexThatFitsItsFileIsUsedAsItIs) {
    const std::vector<Message> messages = {{kX, 10}, {kY, 18}, {kZ, 5}, {kW, 7}};
    for (const bool storeIds : {false, true}) {
        SCOPED_TRACE(storeIds ? "identifiers stored" : "no identifiers");
        const Image file = messagesFile(messages, storeIds);
        serve(file, file);
        for (const Message &m : messages) {
            kxtest::LogCapture log;
            EXPECT_EQ(lookUp(m.id), "0 " + textOf(m));
            EXPECT_EQ(log.count("Cache opened, using fr FILE index"), 1u) << log.dump();
            EXPECT_EQ(log.count(kFallbackLine), 0u) << log.dump();
            EXPECT_EQ(log.count("getMrRecordByCRC: offset=0x"), 1u) << log.dump();
        }
    }
}

}  // namespace
