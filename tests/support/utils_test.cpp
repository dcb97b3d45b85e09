// atou8, u8dataToStringBit and fbackup.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kxmsgreg.h"
#include "std_capture.h"
#include "testutil.h"

namespace {

// Results of the library are heap blocks that the caller releases with free; the default delete of
// unique_ptr would not match that. unique_ptr skips the deleter for null, so a refused call needs
// no special handling.
struct FreeText {
    void operator()(char *p) const { std::free(p); }
};
using Text = std::unique_ptr<char, FreeText>;

// Uses lstat, not stat: stat follows a symbolic link and would report a dangling one as absent,
// although its name is taken.
bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// ---- atou8 --------------------------------------------------------------

struct Atou8Case {
    const char *name;
    const char *text;
    unsigned expected;
};

// Out-of-range numbers give 0 instead of being cut to eight bits. "-1" cut down would give 255,
// and 4294967297 is 2^32 + 1, which would come out as 1 after wrapping in 32 bits.
const Atou8Case kAtou8Cases[] = {
    {"max", "255", 255},
    {"one_above_max", "256", 0},
    {"zero", "0", 0},
    {"minus_one", "-1", 0},
    {"minus_zero", "-0", 0},
    {"plus_sign", "+7", 7},
    {"leading_space", " \t\n42", 42},
    {"leading_zeros", "000255", 255},
    {"digits_then_letters", "12abc", 12},
    {"digits_then_space", "25 5", 25},
    {"letters", "abc", 0},
    {"sign_only", "-", 0},
    {"empty", "", 0},
    {"null", nullptr, 0},
    {"int_max_plus_one", "2147483648", 0},
    {"wraps_to_1_in_32_bits", "4294967297", 0},
    {"huge", "99999999999999999999999999999999", 0},
    {"huge_negative", "-99999999999999999999999999999999", 0},
};

class Atou8 : public testing::TestWithParam<Atou8Case> {};

TEST_P(Atou8, ReadsADecimalByteOrGivesZero) {
    // Widened to unsigned so that a failure prints a number; a byte type would be printed as a
    // character.
    EXPECT_EQ(unsigned(atou8(GetParam().text)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, Atou8, testing::ValuesIn(kAtou8Cases),
                         [](const testing::TestParamInfo<Atou8Case> &info) {
                             return std::string(info.param.name);
                         });

// ---- u8dataToStringBit --------------------------------------------------

struct BitsCase {
    const char *name;
    std::vector<uint8_t> data;
    const char *expected;
};

// 0xA5 (10100101) reads the same in both directions, so the bytes after it show the order: 0x0F
// becomes 11110000 and 0x30 becomes 00001100.
const BitsCase kBitsCases[] = {
    {"one", {1}, "10000000"},
    {"high_bit", {128}, "00000001"},
    {"two_bytes", {1, 128}, "1000000000000001"},
    {"zero_byte", {0}, "00000000"},
    {"all_ones", {0xFF}, "11111111"},
    {"pattern", {0xA5, 0x0F, 0x30}, "101001011111000000001100"},
};

class BitText : public testing::TestWithParam<BitsCase> {};

TEST_P(BitText, SpellsEachByteLowestBitFirst) {
    const BitsCase &c = GetParam();
    Text text(u8dataToStringBit(c.data.data(), uint32_t(c.data.size())));
    // Fatal, because the next line would hand a null pointer to a string comparison.
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text.get(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, BitText, testing::ValuesIn(kBitsCases),
                         [](const testing::TestParamInfo<BitsCase> &info) {
                             return std::string(info.param.name);
                         });

// A null pointer is refused with a nonzero count too, so the count alone does not decide whether
// the data is read.
TEST(BitTextRefusal, CountZeroOrNullDataGivesNull) {
    const uint8_t one = 1;
    EXPECT_EQ(u8dataToStringBit(&one, 0), nullptr);
    EXPECT_EQ(u8dataToStringBit(nullptr, 0), nullptr);
    EXPECT_EQ(u8dataToStringBit(nullptr, 3), nullptr);
}

// ---- fbackup ------------------------------------------------------------

enum class Kind { File, Directory, DanglingLink };

struct Present {
    const char *suffix;
    Kind kind;
};

struct BackupCase {
    const char *name;
    std::vector<Present> present;  // numbered names that already exist
    const char *expected;          // suffix of the name taken
};

// The number taken is the first free one, not one above the highest: with -0000 and -0002 present
// the result is -0001. A name counts as taken whatever kind of entry holds it, but it must have
// the four-digit form.
const BackupCase kBackupCases[] = {
    {"none_present", {}, "-0000"},
    {"gap_is_filled", {{"-0000", Kind::File}, {"-0002", Kind::File}}, "-0001"},
    {"next_after_run", {{"-0000", Kind::File}, {"-0001", Kind::File}}, "-0002"},
    {"directory_counts", {{"-0000", Kind::Directory}}, "-0001"},
    {"dangling_link_is_not_replaced", {{"-0000", Kind::DanglingLink}}, "-0001"},
    {"unrelated_names_ignored", {{"-1", Kind::File}, {".0000", Kind::File}}, "-0000"},
};

class Fbackup : public testing::TestWithParam<BackupCase> {};

TEST_P(Fbackup, RenamesToTheLowestFreeNumber) {
    const BackupCase &c = GetParam();
    kxtest::TempDir dir;
    // The content differs from the "old" put into the numbered files below, so the later checks
    // can tell the moved file from one that was already there.
    const std::string x = dir.write("x", {'d', 'a', 't', 'a'});
    for (const Present &p : c.present) {
        const std::string path = x + p.suffix;
        switch (p.kind) {
            // TempDir::write takes a name within the directory, while mkdir and symlink in the
            // other cases need the full path.
            case Kind::File: dir.write(std::string("x") + p.suffix, {'o', 'l', 'd'}); break;
            case Kind::Directory: ASSERT_EQ(mkdir(path.c_str(), 0700), 0); break;
            case Kind::DanglingLink: ASSERT_EQ(symlink("nowhere", path.c_str()), 0); break;
        }
    }
    Text name(fbackup(x.c_str()));
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::string(name.get()), x + c.expected);
    EXPECT_FALSE(exists(x)) << "the file was not moved";
    EXPECT_EQ(kxtest::readText(x + c.expected), "data");
    // A rename silently replaces an existing file or link, so a correct result name is not proof
    // enough: the earlier entries must still hold what they held.
    for (const Present &p : c.present) {
        if (p.kind == Kind::File) {
            EXPECT_EQ(kxtest::readText(x + p.suffix), "old") << p.suffix;
        }
        if (p.kind == Kind::DanglingLink) {
            // readlink adds no terminating zero. The zeroed array, with one byte held back from
            // the call, keeps the text terminated.
            char target[64] = {};
            EXPECT_GT(readlink((x + p.suffix).c_str(), target, sizeof target - 1), 0);
            EXPECT_STREQ(target, "nowhere");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Fbackup, testing::ValuesIn(kBackupCases),
                         [](const testing::TestParamInfo<BackupCase> &info) {
                             return std::string(info.param.name);
                         });

// Takes the 10000 names from x-0000 to x-9999. %04u sets a minimum width, not a maximum, so the
// number after them is written as 10000.
TEST(FbackupNumbers, FiveDigitsAfterEveryFourDigitNameIsTaken) {
    kxtest::TempDir dir;
    const std::string x = dir.write("x", {'1'});
    char suffix[16];
    for (unsigned k = 0; k <= 9999; ++k) {
        std::snprintf(suffix, sizeof suffix, "x-%04u", k);
        // The files are left empty, so the "1" read at the end can only come from the moved x.
        FILE *f = std::fopen(dir.file(suffix).c_str(), "w");
        ASSERT_NE(f, nullptr) << suffix;
        std::fclose(f);
    }
    Text name(fbackup(x.c_str()));
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::string(name.get()), x + "-10000");
    EXPECT_EQ(kxtest::readText(x + "-10000"), "1");
}

TEST(FbackupFailure, MissingFileWritesTheMessageAndGivesNull) {
    kxtest::TempDir dir;
    const std::string x = dir.file("absent");
    char *name;
    kxtest::StdCapture cap;
    name = fbackup(x.c_str());
    cap.finish();
    EXPECT_EQ(name, nullptr);
    // Does nothing for the expected null; it releases the name if the call succeeded against
    // expectation.
    std::free(name);
    EXPECT_EQ(cap.err(), "error renaming file: No such file or directory\n");
    EXPECT_EQ(cap.out(), "");
    EXPECT_FALSE(exists(x + "-0000"));
}

TEST(FbackupFailure, NullPathGivesNull) { EXPECT_EQ(fbackup(nullptr), nullptr); }

}  // namespace
