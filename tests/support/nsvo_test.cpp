// The growable text list: initial capacity, appends and their addresses,
// growth to three times the need, and refusals that leave the list unchanged.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kxmsgreg.h"

namespace {

// The list's texts up to the first empty one, as a reader walks them.
std::vector<std::string> texts(const NSVO &r) {
    std::vector<std::string> out;
    for (const char *p = r.buffer; *p != '\0'; p += std::strlen(p) + 1) out.emplace_back(p);
    return out;
}

struct Released {
    NSVO r{};
    ~Released() { _NSVOUninit(&r); }
};

struct InitCase {
    const char *name;
    uint32_t size;
    uint32_t capacity;
};

const InitCase kInitCases[] = {
    {"zero", 0, 32}, {"below_min", 31, 32}, {"min", 32, 32}, {"larger", 100, 100}};

class NsvoInit : public testing::TestWithParam<InitCase> {};

TEST_P(NsvoInit, StartsAnEmptyListOfAtLeast32Bytes) {
    Released l;
    l.r = {77, 77, nullptr};  // whatever the record held before is not looked at
    ASSERT_EQ(_NSVOInit(&l.r, GetParam().size), 0);
    EXPECT_EQ(l.r.capacity, GetParam().capacity);
    EXPECT_EQ(l.r.used, 1u);
    ASSERT_NE(l.r.buffer, nullptr);
    EXPECT_EQ(std::string(l.r.buffer, l.r.capacity), std::string(l.r.capacity, '\0'));
}

INSTANTIATE_TEST_SUITE_P(Table, NsvoInit, testing::ValuesIn(kInitCases),
                         [](const testing::TestParamInfo<InitCase> &info) {
                             return std::string(info.param.name);
                         });

TEST(Nsvo, InitOfNullIsRefused) { EXPECT_EQ(_NSVOInit(nullptr, 10), -1); }

TEST(Nsvo, AppendsTextsBackToBackEndedByAnEmptyText) {
    Released l;
    ASSERT_EQ(_NSVOInit(&l.r, 0), 0);
    char *abc = _NSVOCat(&l.r, "abc");
    EXPECT_EQ(abc, l.r.buffer);
    EXPECT_EQ(l.r.used, 5u);
    char *de = _NSVOCat(&l.r, "de");
    EXPECT_EQ(de, l.r.buffer + 4);
    EXPECT_EQ(l.r.used, 8u);
    EXPECT_EQ(l.r.capacity, 32u);
    EXPECT_EQ(std::string(l.r.buffer, 8), std::string("abc\0de\0\0", 8));
    EXPECT_EQ(texts(l.r), (std::vector<std::string>{"abc", "de"}));
}

TEST(Nsvo, GrowsToThreeTimesTheNeedOnlyWhenCapacityIsShort) {
    Released l;
    ASSERT_EQ(_NSVOInit(&l.r, 32), 0);
    const std::string thirty(30, 'a');  // need 32 == capacity: no growth
    ASSERT_NE(_NSVOCat(&l.r, thirty.c_str()), nullptr);
    EXPECT_EQ(l.r.capacity, 32u);
    EXPECT_EQ(l.r.used, 32u);
    EXPECT_EQ(l.r.buffer[31], '\0');

    Released m;
    ASSERT_EQ(_NSVOInit(&m.r, 32), 0);
    const std::string thirtyOne(31, 'b');  // need 33: grows to 99
    char *copy = _NSVOCat(&m.r, thirtyOne.c_str());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(m.r.capacity, 99u);
    EXPECT_EQ(m.r.used, 33u);
    EXPECT_EQ(copy, m.r.buffer);
    EXPECT_EQ(texts(m.r), std::vector<std::string>{thirtyOne});
    EXPECT_EQ(std::string(m.r.buffer + 32, 99 - 32), std::string(99 - 32, '\0'))
        << "the list's end and the grown tail are zero";
}

TEST(Nsvo, ManyAppendsKeepEveryText) {
    Released l;
    ASSERT_EQ(_NSVOInit(&l.r, 0), 0);
    std::vector<std::string> expected;
    uint32_t used = 1;
    for (int i = 0; i < 500; ++i) {
        expected.push_back("argument-" + std::to_string(i));
        ASSERT_NE(_NSVOCat(&l.r, expected.back().c_str()), nullptr) << i;
        used += uint32_t(expected.back().size() + 1);
        ASSERT_EQ(l.r.used, used);
        ASSERT_LE(l.r.used, l.r.capacity);
    }
    EXPECT_EQ(texts(l.r), expected);
}

TEST(Nsvo, EmptyTextAddsAnEntryThatEndsTheList) {
    Released l;
    ASSERT_EQ(_NSVOInit(&l.r, 0), 0);
    _NSVOCat(&l.r, "a");
    char *empty = _NSVOCat(&l.r, "");
    EXPECT_EQ(empty, l.r.buffer + 2);
    EXPECT_EQ(l.r.used, 4u);
    _NSVOCat(&l.r, "b");
    EXPECT_EQ(texts(l.r), std::vector<std::string>{"a"});
    EXPECT_EQ(std::string(l.r.buffer, 6), std::string("a\0\0b\0\0", 6));
}

// An address inside the list itself may be appended, also when the append
// grows (and so moves) the buffer.
TEST(Nsvo, TextFromTheListItselfIsAppendedWhenTheBufferMoves) {
    Released l;
    ASSERT_EQ(_NSVOInit(&l.r, 0), 0);
    const std::string first(20, 'x');
    char *earlier = _NSVOCat(&l.r, first.c_str());
    ASSERT_NE(earlier, nullptr);
    char *again = _NSVOCat(&l.r, earlier);  // need 43 > 32: grows
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(l.r.capacity, 129u);
    EXPECT_EQ(texts(l.r), (std::vector<std::string>{first, first}));
    char *tail = _NSVOCat(&l.r, l.r.buffer + 15);  // the last five x of the first text
    ASSERT_NE(tail, nullptr);
    EXPECT_EQ(texts(l.r), (std::vector<std::string>{first, first, "xxxxx"}));
}

struct Refusal {
    const char *name;
    NSVO record;      // buffer: null, or replaced by a real 32-byte block when "live"
    bool live;
    const char *text;
};

// A record is refused unchanged, and nothing is written through its buffer,
// when there is no text, no buffer, or fields no live list can have,
// including sizes whose sum or growth would not fit 32 bits.
const Refusal kRefusals[] = {
    {"null_text", {32, 1, nullptr}, true, nullptr},
    {"released_record", {0, 0, nullptr}, false, "a"},
    {"failed_init_no_buffer", {32, 1, nullptr}, false, "a"},
    {"used_zero", {32, 0, nullptr}, true, "a"},
    {"used_beyond_capacity", {32, 33, nullptr}, true, "a"},
    {"used_plus_n_overflows", {0xFFFFFFF0u, 0xFFFFFFF0u, nullptr}, true,
     "abcdefghijklmnopqrstuvwxyz"},
    {"growth_overflows", {0x60000000u, 0x60000000u, nullptr}, true, "x"},
};

class NsvoRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(NsvoRefusal, ReturnsNullAndChangesNothing) {
    const Refusal &c = GetParam();
    std::vector<char> block(32, 'k');
    NSVO r = c.record;
    if (c.live) r.buffer = block.data();
    const NSVO before = r;
    EXPECT_EQ(_NSVOCat(&r, c.text), nullptr);
    EXPECT_EQ(r.capacity, before.capacity);
    EXPECT_EQ(r.used, before.used);
    EXPECT_EQ(r.buffer, before.buffer);
    EXPECT_EQ(std::string(block.data(), block.size()), std::string(32, 'k'));
}

INSTANTIATE_TEST_SUITE_P(Table, NsvoRefusal, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<Refusal> &info) {
                             return std::string(info.param.name);
                         });

TEST(Nsvo, CatOnNullRecordIsRefused) { EXPECT_EQ(_NSVOCat(nullptr, "a"), nullptr); }

TEST(Nsvo, UninitZeroesTheRecordAndMayRepeat) {
    NSVO r{};
    ASSERT_EQ(_NSVOInit(&r, 0), 0);
    _NSVOCat(&r, "abc");
    _NSVOUninit(&r);
    EXPECT_EQ(r.capacity, 0u);
    EXPECT_EQ(r.used, 0u);
    EXPECT_EQ(r.buffer, nullptr);
    _NSVOUninit(&r);
    EXPECT_EQ(r.buffer, nullptr);
    _NSVOUninit(nullptr);
    EXPECT_EQ(_NSVOCat(&r, "a"), nullptr) << "a released record has no buffer";
    ASSERT_EQ(_NSVOInit(&r, 0), 0) << "a released record starts again";
    EXPECT_EQ(_NSVOCat(&r, "z"), r.buffer);
    _NSVOUninit(&r);
}

}  // namespace
