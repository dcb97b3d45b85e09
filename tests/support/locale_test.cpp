// The locale table: resolution by the first two letters in any case, the
// table's own texts handed out, and the default locale for null.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "kxmsgreg.h"

namespace {

// The position in this array is the expected table index, which the index column of kResolutions
// also relies on.
const char *const kNames[] = {"en", "zh", "fr", "de", "ja", "es"};

TEST(LocaleTable, ListsTheSixLocalesInIndexOrder) {
    uint32_t count = 0;
    const char *const *list = getValidLocaleList(&count);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(count, 6u);
    for (unsigned i = 0; i < 6; ++i) {
        EXPECT_STREQ(list[i], kNames[i]) << "index " << i;
        // Comparing const char pointers with EXPECT_EQ compares addresses, so an equal copy of the
        // text would fail here although it passes EXPECT_STREQ above.
        EXPECT_EQ(getLocaleByIndex(i), list[i]) << "index " << i << ": not the table's own text";
    }
    EXPECT_EQ(list[0], getValidLocale(nullptr));
    EXPECT_EQ(getValidLocaleList(nullptr), list) << "a null count is accepted";
}

TEST(LocaleTable, ByIndexBeyondTheTableIsNull) {
    EXPECT_STREQ(getLocaleByIndex(5), "es");
    // 6 is the first index past the end. 65536 has all its low 16 bits clear, so an index cut to
    // 16 bits would wrongly find entry 0.
    for (unsigned index : {6u, 7u, 255u, 65536u, 0xFFFFFFFFu})
        EXPECT_EQ(getLocaleByIndex(index), nullptr) << index;
}

struct Resolution {
    const char *name;   // test name
    const char *input;  // null: a null text
    int index;          // table index it resolves to; -1 for none
};

const Resolution kResolutions[] = {
    {"null_is_default", nullptr, 0},
    {"empty", "", -1},
    {"single_letter", "e", -1},
    {"en", "en", 0},
    {"upper_EN", "EN", 0},
    {"mixed_eN", "eN", 0},
    {"en_US", "en_US", 0},
    {"en_GB_hyphen", "en-GB", 0},
    {"english", "english", 0},
    {"upper_ZH", "ZH", 1},
    {"fr", "fr", 2},
    {"de", "de", 3},
    {"de_with_more", "de_DE.UTF-8@x", 3},
    {"ja", "ja", 4},
    {"es", "es", 5},
    {"unlisted_it", "it", -1},
    {"unlisted_pt_BR", "pt_BR", -1},
    {"reversed_ne", "ne", -1},
    {"digits", "12", -1},
    {"high_bytes", "\xC5\xEE", -1},
};

class LocaleResolution : public testing::TestWithParam<Resolution> {};

TEST_P(LocaleResolution, ByFirstTwoLettersIgnoringCase) {
    const Resolution &r = GetParam();
    std::string before = r.input ? r.input : "";
    const char *valid = getValidLocale(r.input);
    const uint16_t index = getLocaleIndex(r.input);
    // getLocaleIndex gives 0 both for "en" and for a name it cannot resolve, so its result alone
    // does not tell them apart; only the null from getValidLocale does. The row "it" expects null
    // and 0, the row "en" the table's text and 0.
    if (r.index < 0) {
        EXPECT_EQ(valid, nullptr);
        EXPECT_EQ(index, 0u) << "an unresolved name gives index 0";
    } else {
        EXPECT_EQ(valid, getLocaleByIndex(unsigned(r.index))) << "not the table's own text";
        EXPECT_EQ(index, uint16_t(r.index));
    }
    if (r.input) {
        EXPECT_EQ(std::string(r.input), before) << "the caller's text changed";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, LocaleResolution, testing::ValuesIn(kResolutions),
                         [](const testing::TestParamInfo<Resolution> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
