// The bounds-checked string stand-in: a result is written whole or the
// destination becomes an empty text, and nothing is ever written at or past
// the destination size.
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "securecompat.h"

namespace {

enum class Op { Copy, Cat, NCat };

struct Case {
    const char *name;
    Op op;
    size_t destsz;
    const char *initial;  // dest content before the call (null: dest itself null)
    const char *src;      // null: src null
    size_t count;         // strncat_s only
    int rc;
    const char *expected; // dest text after the call (null: dest not touched at all)
};

constexpr size_t kArea = 16;
constexpr unsigned char kCanary = 0xA5;

const Case kCases[] = {
    {"copy_fits_exactly", Op::Copy, 4, "", "abc", 0, SECURECOMPAT_EOK, "abc"},
    {"copy_with_room", Op::Copy, 8, "zzzz", "ab", 0, SECURECOMPAT_EOK, "ab"},
    {"copy_one_too_long", Op::Copy, 4, "zz", "abcd", 0, SECURECOMPAT_ERANGE, ""},
    {"copy_empty_into_one", Op::Copy, 1, "", "", 0, SECURECOMPAT_EOK, ""},
    {"copy_char_into_one", Op::Copy, 1, "", "a", 0, SECURECOMPAT_ERANGE, ""},
    {"copy_size_zero", Op::Copy, 0, "zz", "a", 0, SECURECOMPAT_EINVAL, nullptr},
    {"copy_null_src", Op::Copy, 8, "zz", nullptr, 0, SECURECOMPAT_EINVAL, ""},
    {"copy_null_dest", Op::Copy, 8, nullptr, "a", 0, SECURECOMPAT_EINVAL, nullptr},

    {"cat_fits_exactly", Op::Cat, 5, "ab", "cd", 0, SECURECOMPAT_EOK, "abcd"},
    {"cat_one_too_long", Op::Cat, 5, "ab", "cde", 0, SECURECOMPAT_ERANGE, ""},
    {"cat_empty_src", Op::Cat, 3, "ab", "", 0, SECURECOMPAT_EOK, "ab"},
    {"cat_into_empty", Op::Cat, 4, "", "xyz", 0, SECURECOMPAT_EOK, "xyz"},
    {"cat_dest_unterminated", Op::Cat, 3, "abc", "d", 0, SECURECOMPAT_EINVAL, ""},
    {"cat_size_zero", Op::Cat, 0, "ab", "c", 0, SECURECOMPAT_EINVAL, nullptr},
    {"cat_null_src", Op::Cat, 8, "ab", nullptr, 0, SECURECOMPAT_EINVAL, ""},
    {"cat_null_dest", Op::Cat, 8, nullptr, "a", 0, SECURECOMPAT_EINVAL, nullptr},

    {"ncat_count_cuts_src", Op::NCat, 5, "ab", "cdef", 2, SECURECOMPAT_EOK, "abcd"},
    {"ncat_stops_at_zero", Op::NCat, 5, "ab", "c", 10, SECURECOMPAT_EOK, "abc"},
    {"ncat_count_zero", Op::NCat, 5, "ab", "cdef", 0, SECURECOMPAT_EOK, "ab"},
    {"ncat_fits_exactly", Op::NCat, 5, "ab", "cdef", 2, SECURECOMPAT_EOK, "abcd"},
    {"ncat_one_too_long", Op::NCat, 5, "ab", "cdef", 3, SECURECOMPAT_ERANGE, ""},
    {"ncat_size_zero", Op::NCat, 0, "ab", "c", 1, SECURECOMPAT_EINVAL, nullptr},
    {"ncat_null_src", Op::NCat, 8, "ab", nullptr, 1, SECURECOMPAT_EINVAL, ""},
    {"ncat_null_dest", Op::NCat, 8, nullptr, "a", 1, SECURECOMPAT_EINVAL, nullptr},
};

int call(Op op, char *dest, size_t destsz, const char *src, size_t count) {
    switch (op) {
        case Op::Copy: return strcpy_s(dest, destsz, src);
        case Op::Cat: return strcat_s(dest, destsz, src);
        case Op::NCat: return strncat_s(dest, destsz, src, count);
    }
    return -1;
}

class SecureCompat : public testing::TestWithParam<Case> {};

TEST_P(SecureCompat, WritesWholeResultOrEmptyTextWithinSize) {
    const Case &c = GetParam();
    unsigned char area[kArea];
    std::memset(area, kCanary, sizeof area);
    char *dest = nullptr;
    if (c.initial != nullptr) {
        dest = reinterpret_cast<char *>(area);
        // The initial text may fill the whole size without its zero (the
        // unterminated case): copy its characters only, then its zero when
        // there is room for it inside the size.
        const size_t len = std::strlen(c.initial);
        std::memcpy(dest, c.initial, len);
        if (len < c.destsz) dest[len] = '\0';
    }
    unsigned char before[kArea];
    std::memcpy(before, area, sizeof area);

    EXPECT_EQ(call(c.op, dest, c.destsz, c.src, c.count), c.rc);

    if (c.expected == nullptr) {
        EXPECT_EQ(0, std::memcmp(area, before, sizeof area)) << "destination was touched";
    } else {
        EXPECT_STREQ(dest, c.expected);
    }
    for (size_t i = c.destsz; i < kArea; ++i) {
        if (c.initial != nullptr && i < std::strlen(c.initial) + 1) continue;  // initial content
        EXPECT_EQ(area[i], kCanary) << "byte " << i << " past the size was written";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SecureCompat, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &info) { return info.param.name; });

// Sources are read only as far as the result could still fit: a source
// without a terminating zero is safe when the size or the count bounds it.
// (Exact-size heap blocks let the address sanitizer see any over-read.)
TEST(SecureCompatSource, IsNotReadPastWhatCouldFit) {
    std::unique_ptr<char[]> src(new char[8]);
    std::memset(src.get(), 'x', 8);  // no zero anywhere
    char dest[4] = "zz";

    EXPECT_EQ(strcpy_s(dest, sizeof dest, src.get()), SECURECOMPAT_ERANGE);
    EXPECT_STREQ(dest, "");

    std::strcpy(dest, "a");
    EXPECT_EQ(strcat_s(dest, sizeof dest, src.get()), SECURECOMPAT_ERANGE);
    EXPECT_STREQ(dest, "");

    std::strcpy(dest, "a");
    EXPECT_EQ(strncat_s(dest, sizeof dest, src.get(), 2), SECURECOMPAT_EOK);
    EXPECT_STREQ(dest, "axx");
}

}  // namespace
