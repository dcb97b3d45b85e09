// The identifier checksum against an independent bit-wise CRC-32.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "kxmsgreg.h"

namespace {

// Reference: bit by bit, reflected polynomial, finished-checksum chaining.
uint32_t referenceCrc(uint32_t crc, const std::string &bytes) {
    // The incoming crc is a finished checksum, so inverting it restores the register it ended
    // with. A crc of 0 becomes all ones, the normal start value, which lets one function serve
    // both a fresh checksum and a continued one.
    uint32_t reg = ~crc;
    // The unsigned type matters for bytes above 0x7F: as a negative char, 0xC4 would be XORed in
    // as 0xFFFFFFC4.
    for (unsigned char b : bytes) {
        reg ^= b;
        // The factor 0u - (reg & 1u) is all ones when the low bit is set and 0 otherwise, so the
        // polynomial is applied only when a 1 bit is shifted out.
        for (int i = 0; i < 8; ++i) reg = (reg >> 1) ^ (0xEDB88320u & (0u - (reg & 1u)));
    }
    return ~reg;
}

std::string allBytes() {
    std::string s;
    // Byte 0 is left out because the text is handed to the library as a C string, which would end
    // there while the reference went on by size.
    for (int b = 1; b < 256; ++b) s.push_back(char(b));
    return s;
}

// Runs first in the program: releasing a table that was never built, twice,
// does nothing, and the first checksum afterwards is right.
TEST(Crc32Fini, BeforeAnyChecksumAndTwiceInARowDoesNothing) {
    crc32_fini();
    crc32_fini();
    EXPECT_EQ(mr_crc32_str("123456789"), 0xCBF43926u);
    crc32_fini();
    crc32_fini();
    EXPECT_EQ(mr_crc32_str("123456789"), 0xCBF43926u) << "rebuilt table differs";
    EXPECT_EQ(mr_crc32_strn("ABC"), referenceCrc(0, "abc"));
}

TEST(Crc32, NullAndEmptyGiveZero) {
    EXPECT_EQ(mr_crc32_str(nullptr), 0u);
    EXPECT_EQ(mr_crc32_str(""), 0u);
    EXPECT_EQ(mr_crc32_strn(nullptr), 0u);
    EXPECT_EQ(mr_crc32_strn(""), 0u);
}

struct Text {
    const char *name;
    std::string bytes;
};

const Text kTexts[] = {
    {"check_value", "123456789"},
    {"one_byte", "a"},
    {"message_id", "KXM0001I"},
    {"mixed_case", "Hello, World"},
    {"every_byte_value", allBytes()},
    {"long", std::string(10000, 'q') + "end"},
};

class Crc32Texts : public testing::TestWithParam<Text> {};

TEST_P(Crc32Texts, EqualsTheStandardCrcOfTheBytes) {
    const std::string &t = GetParam().bytes;
    EXPECT_EQ(mr_crc32_str(t.c_str()), referenceCrc(0, t));
}

INSTANTIATE_TEST_SUITE_P(Table, Crc32Texts, testing::ValuesIn(kTexts),
                         [](const testing::TestParamInfo<Text> &info) {
                             return std::string(info.param.name);
                         });

TEST(Crc32, CheckValueIsThePublishedOne) {
    EXPECT_EQ(mr_crc32_str("123456789"), 0xCBF43926u);
}

// Checksums chain: the standard CRC continued over a second text equals the
// library's checksum of both texts joined.
TEST(Crc32, JoinedTextEqualsTheChainedChecksum) {
    // The empty halves check the neutral cases: referenceCrc(crc, "") inverts twice and returns
    // crc unchanged, and referenceCrc(0, "") is 0, the value that starts a fresh checksum.
    const std::pair<std::string, std::string> pairs[] = {
        {"1234", "56789"}, {"", "abc"}, {"abc", ""}, {"KXM", "0001I"}, {allBytes(), "tail"}};
    for (const auto &[first, second] : pairs) {
        EXPECT_EQ(mr_crc32_str((first + second).c_str()),
                  referenceCrc(referenceCrc(0, first), second))
            << first.size() << "+" << second.size();
    }
}

struct CaseForms {
    const char *name;
    const char *text;
    const char *lower;
};

const CaseForms kCaseForms[] = {
    {"capitals", "KXM0001I", "kxm0001i"},
    {"mixed", "Hello World", "hello world"},
    {"already_lower", "abc", "abc"},
    {"no_letters", "12-34_56", "12-34_56"},
    {"high_bytes_unchanged", "A\xC4\xE4Z", "a\xC4\xE4z"},  // C locale: only A..Z change
};

class Crc32CaseForms : public testing::TestWithParam<CaseForms> {};

TEST_P(Crc32CaseForms, StrIsCaseSensitiveStrnIsNot) {
    const CaseForms &c = GetParam();
    // The copy must be taken before the calls, since c.text is the very storage they receive.
    const std::string before = c.text;
    EXPECT_EQ(mr_crc32_strn(c.text), mr_crc32_str(c.lower));
    EXPECT_EQ(mr_crc32_strn(c.lower), mr_crc32_str(c.lower));
    // Rows whose two forms are identical must give equal checksums, so a difference is demanded
    // only where the texts differ.
    if (std::strcmp(c.text, c.lower) != 0) {
        EXPECT_NE(mr_crc32_str(c.text), mr_crc32_str(c.lower));
    }
    EXPECT_EQ(std::string(c.text), before) << "the caller's text changed";
}

INSTANTIATE_TEST_SUITE_P(Table, Crc32CaseForms, testing::ValuesIn(kCaseForms),
                         [](const testing::TestParamInfo<CaseForms> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
