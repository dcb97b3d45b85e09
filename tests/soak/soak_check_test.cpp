// The soak clients' judgement of an answer: every kind of wrong answer that
// the cache could give must be told from a right one, or the soak's
// "0 wrong" would mean nothing.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "regwriter.h"
#include "soak_check.h"

namespace {

using kxsoak::judge;
using kxsoak::messageText;
using kxsoak::Verdict;

TEST(SoakCheck, EveryKindOfAnswerIsToldApart) {
    const std::string id = kxsoak::messageId(7);
    const std::string right = messageText(id, "fr", 3);
    std::string torn = right;
    torn.back() = torn.back() == 'a' ? 'b' : 'a';
    // The first words of generation 3 with the filler of generation 2: a
    // record read across two files.
    const std::string mixed = messageText(id, "fr", 3).substr(0, id.size() + 6) +
                              messageText(id, "fr", 2).substr(id.size() + 6);
    struct Case {
        const char *name;
        int32_t status;
        std::string text;
        const char *locale;
        uint32_t oldest, newest;
        Verdict verdict;
    };
    const Case cases[] = {
        {"right", 0, right, "fr", 0, 3, Verdict::Right},
        {"an older generation that existed", 0, messageText(id, "fr", 1), "fr", 0, 3, Verdict::Right},
        {"not found", 295, right, "fr", 0, 3, Verdict::Status},
        {"no text", 0, "", "fr", 0, 3, Verdict::Empty},
        {"another message", 0, messageText(kxsoak::messageId(8), "fr", 3), "fr", 0, 3, Verdict::WrongId},
        {"another non-English locale", 0, messageText(id, "de", 3), "fr", 0, 3, Verdict::WrongLocale},
        {"a non-English text for English", 0, messageText(id, "de", 3), "en", 0, 3, Verdict::WrongLocale},
        {"English for a non-English request", 0, messageText(id, "en", 3), "fr", 0, 3, Verdict::Fallback},
        {"a generation never made", 0, messageText(id, "fr", 4), "fr", 0, 3, Verdict::UnknownGen},
        {"the generation in place before the lookup", 0, messageText(id, "fr", 2), "fr", 2, 3, Verdict::Right},
        {"older than the one in place before the lookup", 0, messageText(id, "fr", 1), "fr", 2, 3, Verdict::Stale},
        {"one letter changed", 0, torn, "fr", 0, 3, Verdict::Torn},
        {"cut short", 0, right.substr(0, right.size() - 3), "fr", 0, 3, Verdict::Torn},
        {"two generations mixed", 0, mixed, "fr", 0, 3, Verdict::Torn},
        {"not of the shape", 0, "garbage", "fr", 0, 3, Verdict::Torn},
        {"no generation number", 0, id + " fr g x", "fr", 0, 3, Verdict::Torn},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(judge(c.status, c.text.c_str(), id, c.locale, c.oldest, c.newest), c.verdict);
    }
}

TEST(SoakCheck, GenerationsMoveTheRecords) {
    // A lookup through an old index in a new file must land elsewhere than
    // on its record: most texts change length from one generation to the next.
    int moved = 0;
    for (uint32_t n = 0; n < 100; ++n) {
        const std::string id = kxsoak::messageId(n);
        moved += messageText(id, "fr", 0).size() != messageText(id, "fr", 1).size();
    }
    EXPECT_GT(moved, 90);
    EXPECT_NE(kxsoak::messagesFile("fr", 0, 50).size(), kxsoak::messagesFile("fr", 1, 50).size());
}

}  // namespace
