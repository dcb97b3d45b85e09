// Behaviour when the heap gives nothing: this program replaces malloc, calloc
// and realloc with versions that fail while a NoMemory guard is alive (built
// only without sanitizers, whose allocators cannot be replaced this way).
// Checksums stay right; the other operations refuse and change nothing.
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "kxmsgreg.h"
#include "std_capture.h"
#include "testutil.h"

extern "C" void *__libc_malloc(size_t size);
extern "C" void *__libc_calloc(size_t count, size_t size);
extern "C" void *__libc_realloc(void *block, size_t size);

namespace {
std::atomic<bool> g_noMemory{false};

struct NoMemory {
    NoMemory() { g_noMemory.store(true); }
    ~NoMemory() { g_noMemory.store(false); }
};
}  // namespace

extern "C" void *malloc(size_t size) noexcept {
    return g_noMemory.load(std::memory_order_relaxed) ? nullptr : __libc_malloc(size);
}
extern "C" void *calloc(size_t count, size_t size) noexcept {
    return g_noMemory.load(std::memory_order_relaxed) ? nullptr : __libc_calloc(count, size);
}
extern "C" void *realloc(void *block, size_t size) noexcept {
    return g_noMemory.load(std::memory_order_relaxed) ? nullptr : __libc_realloc(block, size);
}

namespace {

TEST(NoMemory, InjectionReachesTheLibrary) {
    const uint8_t byte = 1;
    char *text;
    {
        NoMemory none;
        text = u8dataToStringBit(&byte, 1);
    }
    EXPECT_EQ(text, nullptr) << "the library's calloc is not the replaced one";
    std::free(text);
}

TEST(NoMemory, ChecksumsWithoutTableOrCopyAreStillRight) {
    const uint32_t lower = mr_crc32_str("hello, world");  // with the table
    crc32_fini();
    uint32_t check, mixed, mixedAgain;
    {
        NoMemory none;  // neither the table nor a lower-case copy can be had
        check = mr_crc32_str("123456789");
        mixed = mr_crc32_strn("Hello, World");
    }
    EXPECT_EQ(check, 0xCBF43926u);
    EXPECT_EQ(mixed, lower);
    EXPECT_EQ(mr_crc32_str("123456789"), 0xCBF43926u) << "the table is built once memory is back";
    {
        NoMemory none;  // the table exists, the copy cannot be had
        mixedAgain = mr_crc32_strn("HELLO, WORLD");
    }
    EXPECT_EQ(mixedAgain, lower);
}

TEST(NoMemory, NsvoInitFailsWithoutBufferAndCatRefusesIt) {
    NSVO r{};
    int rc;
    {
        NoMemory none;
        rc = _NSVOInit(&r, 40);
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(r.capacity, 40u);
    EXPECT_EQ(r.used, 1u);
    EXPECT_EQ(r.buffer, nullptr);
    EXPECT_EQ(_NSVOCat(&r, "a"), nullptr);
    EXPECT_EQ(r.used, 1u);
    _NSVOUninit(&r);
}

TEST(NoMemory, FailedGrowthLeavesTheListAsItWas) {
    NSVO r{};
    ASSERT_EQ(_NSVOInit(&r, 0), 0);
    ASSERT_NE(_NSVOCat(&r, "abc"), nullptr);
    const NSVO before = r;
    const std::string big(40, 'g');
    char *copy;
    {
        NoMemory none;
        copy = _NSVOCat(&r, big.c_str());
    }
    EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(r.capacity, before.capacity);
    EXPECT_EQ(r.used, before.used);
    EXPECT_EQ(r.buffer, before.buffer);
    EXPECT_EQ(std::string(r.buffer, 5), std::string("abc\0\0", 5));
    EXPECT_NE(_NSVOCat(&r, big.c_str()), nullptr) << "grows once memory is back";
    _NSVOUninit(&r);
}

TEST(NoMemory, FbackupMovesNothing) {
    kxtest::TempDir dir;
    const std::string x = dir.write("x", {'1'});
    char *name;
    kxtest::StdCapture cap;
    {
        NoMemory none;
        name = fbackup(x.c_str());
    }
    cap.finish();
    EXPECT_EQ(name, nullptr);
    std::free(name);
    struct stat st;
    EXPECT_EQ(stat(x.c_str(), &st), 0) << "the file was moved";
    EXPECT_NE(stat((x + "-0000").c_str(), &st), 0);
    EXPECT_EQ(cap.err(), "");
}

}  // namespace
