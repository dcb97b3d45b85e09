// Lookups held up in the middle, past the service's grace period.
//
// A lookup served the cache's index of a file opens the file only when it
// reads the record. If the file is replaced in between (the service waited
// its grace period, but this lookup was held up longer), the record offsets
// of the cached index point into a file they do not describe. This program
// defines openRegistryFile2 (the library calls it by name, so it reaches
// this one) to replace the file at exactly that moment, and checks that the
// lookup answers from the file it opened: its own record, or not found
// when that file has no such message.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache_fixture.h"
#include "kxmsgreg.h"
#include "log_capture.h"

namespace {

// Run once, just before the library opens a registry file.
std::function<void()> beforeOpen;

// The library's calls of its own exported handle, cache and file
// operations, in order, while `recording` is set: each as its name and its
// numbers (sizes, offsets, whence; a pointer argument as 1 or 0).
bool recording = false;
std::vector<std::string> calls;

template <typename F>
F real(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void record(const std::string &call) {
    if (recording) calls.push_back(call);
}

std::string flag(const void *p) { return p ? "1" : "0"; }

}  // namespace

extern "C" {

FILE *openRegistryFile2(const char *locale, uint32_t dbtype, uint32_t *fileSize) {
    if (beforeOpen) {
        const std::function<void()> hook = std::move(beforeOpen);
        beforeOpen = nullptr;
        hook();
    }
    record("openRegistryFile2 " + std::string(locale) + " " + std::to_string(dbtype) + " " + flag(fileSize));
    static auto next = real<FILE *(*)(const char *, uint32_t, uint32_t *)>("openRegistryFile2");
    return next(locale, dbtype, fileSize);
}

FILE *openRegistryFile(uint32_t mrtype, const char *locale, uint8_t *dbtype, uint32_t *fileSize) {
    record("openRegistryFile " + std::to_string(mrtype) + " " + locale);
    static auto next = real<FILE *(*)(uint32_t, const char *, uint8_t *, uint32_t *)>("openRegistryFile");
    return next(mrtype, locale, dbtype, fileSize);
}

MrDBHandle *openMrDBHandle(uint32_t mrtype, const char *locale, uint32_t *fileSize) {
    record("openMrDBHandle " + std::to_string(mrtype) + " " + locale + " " + flag(fileSize));
    static auto next = real<MrDBHandle *(*)(uint32_t, const char *, uint32_t *)>("openMrDBHandle");
    return next(mrtype, locale, fileSize);
}

void closeMrDBHandle(MrDBHandle *handle) {
    record("closeMrDBHandle");
    static auto next = real<void (*)(MrDBHandle *)>("closeMrDBHandle");
    next(handle);
}

int32_t fseekMrDBHandle(MrDBHandle *handle, int32_t offset, int32_t whence) {
    record("fseekMrDBHandle " + std::to_string(offset) + " " + std::to_string(whence));
    static auto next = real<int32_t (*)(MrDBHandle *, int32_t, int32_t)>("fseekMrDBHandle");
    return next(handle, offset, whence);
}

int32_t readAndAdvanceMrDBHandle(void *buffer, uint32_t size, MrDBHandle *handle, uint32_t *position) {
    record("readAndAdvanceMrDBHandle " + std::to_string(size) + " " + flag(position));
    static auto next =
        real<int32_t (*)(void *, uint32_t, MrDBHandle *, uint32_t *)>("readAndAdvanceMrDBHandle");
    return next(buffer, size, handle, position);
}

int32_t readAndAdvanceMrFile(void *buffer, uint32_t size, FILE *stream, uint32_t *position) {
    record("readAndAdvanceMrFile " + std::to_string(size) + " " + flag(position));
    static auto next = real<int32_t (*)(void *, uint32_t, FILE *, uint32_t *)>("readAndAdvanceMrFile");
    return next(buffer, size, stream, position);
}

MrCache *MrCOpenCache(uint16_t localeIndex, uint32_t dbtype, uint32_t *kind) {
    record("MrCOpenCache " + std::to_string(localeIndex) + " " + std::to_string(dbtype));
    static auto next = real<MrCache *(*)(uint16_t, uint32_t, uint32_t *)>("MrCOpenCache");
    return next(localeIndex, dbtype, kind);
}

int32_t readAndAdvanceMrCache(void *buffer, uint32_t size, MrCache *cache, uint32_t *position) {
    record("readAndAdvanceMrCache " + std::to_string(size) + " " + flag(position));
    static auto next = real<int32_t (*)(void *, uint32_t, MrCache *, uint32_t *)>("readAndAdvanceMrCache");
    return next(buffer, size, cache, position);
}

int32_t fseekMrCache(MrCache *cache, uint32_t offset, uint16_t whence) {
    record("fseekMrCache " + std::to_string(offset) + " " + std::to_string(whence));
    static auto next = real<int32_t (*)(MrCache *, uint32_t, uint16_t)>("fseekMrCache");
    return next(cache, offset, whence);
}

void MrCCloseCache(MrCache *cache) {
    record("MrCCloseCache");
    static auto next = real<void (*)(MrCache *)>("MrCCloseCache");
    next(cache);
}

}  // extern "C"

namespace {

using kxcache::Image;
using kxcachetest::CacheSpace;
using kxcachetest::LocaleSet;
using kxcachetest::registryImage;

// Messages M0..M9 of one generation; the texts' lengths depend on it, so
// that the records of two generations sit at other offsets.
Image generation(int g, bool withM7 = true) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (int n = 0; n < 10; ++n) {
        if (n == 7 && !withM7) continue;
        rows.emplace_back("M" + std::to_string(n),
                          "de g" + std::to_string(g) + " " + std::string(size_t(3 + (n * 7 + g * 5) % 23), 'x'));
    }
    return registryImage(kxreg::kDbMessages, rows);
}

// Sub-category values S0..S(count-1) of one generation, of other lengths
// in each.
Image values(int g, int count) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (int n = 0; n < count; ++n)
        rows.emplace_back("S" + std::to_string(n), "value g" + std::to_string(g) + std::string(size_t(1 + (n + g * 3) % 9), '*'));
    return registryImage(kxreg::kDbStringMap, rows);
}

// Where an image's index puts the record of `key`, and the record's length.
struct Placed {
    uint32_t offset = 0;
    uint32_t length = 0;
};
Placed placeOf(const Image &image, uint32_t key) {
    const uint32_t count = kxcachetest::be32(image.data() + 12);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t *e = image.data() + 16 + 8 * i;
        if (kxcachetest::be32(e) != key) continue;
        const uint32_t at = uint32_t(e[5]) << 16 | uint32_t(e[6]) << 8 | e[7];
        return {at, kxcachetest::be16(image.data() + at)};
    }
    return {};
}

// The same file with its records stored in the reverse order of its
// index (the index stays sorted by key): a layout that the writer does not
// make, but a registry file may have.
Image reversedRecords(const Image &image) {
    const uint32_t count = kxcachetest::be32(image.data() + 12);
    Image out(image.begin(), image.begin() + 16 + 8 * count);
    for (uint32_t i = count; i-- > 0;) {
        const uint8_t *e = image.data() + 16 + 8 * i;
        const uint32_t at = uint32_t(e[5]) << 16 | uint32_t(e[6]) << 8 | e[7];
        const uint32_t length = kxcachetest::be16(image.data() + at);
        const uint32_t to = uint32_t(out.size());
        out[16 + 8 * i + 5] = uint8_t(to >> 16);
        out[16 + 8 * i + 6] = uint8_t(to >> 8);
        out[16 + 8 * i + 7] = uint8_t(to);
        out.insert(out.end(), image.begin() + at, image.begin() + at + length);
    }
    out.insert(out.end(), image.begin() + (image.size() - 1), image.end());  // the final byte
    return out;
}

class StaleIndex : public ::testing::Test {
  protected:
    StaleIndex() : path_("MSGREGFILEPATH", dir_.path().c_str()), cwd_(emptyDir_.path()) {
        for (uint32_t d = 0; d < 3; ++d) dir_.write(kxreg::fileNameOf(d, "en"), en_.files[d]);
        dir_.write(name(), generation(1));
        dir_.write(valuesName(), values(1, 6));
    }
    void SetUp() override {
        struct stat st;
        for (const char *locale : {"en", "de"})
            if (stat(("/usr/local/lib/msgreg/" + kxreg::fileNameOf(kxreg::kDbMessages, locale)).c_str(), &st) == 0)
                GTEST_SKIP() << "a registry file in /usr/local/lib/msgreg would be found first";
        // The cache serves "en" and the index of the first generation of
        // "de", which is not loaded.
        space_.install(kxcache::kEnglishName, kxcache::buildFullSegment("MRC2", en_.all()));
        const Image first = generation(1), firstValues = values(1, 6);
        kxcache::ControlSpec control;
        control.files[2] = {&first, &firstValues, nullptr};
        space_.install(kxcache::kControlName, kxcache::buildControlSegment(control));
        space_.installLockAndEvent();
    }
    void TearDown() override {
        beforeOpen = nullptr;
        recording = false;
        calls.clear();
    }

    static std::string name() { return kxreg::fileNameOf(kxreg::kDbMessages, "de"); }
    static std::string valuesName() { return kxreg::fileNameOf(kxreg::kDbStringMap, "de"); }
    // The file replaced as the service does it: written aside, renamed over.
    void replace(const Image &bytes, const std::string &file = name()) {
        dir_.write(".staged", bytes);
        ASSERT_EQ(std::rename(dir_.file(".staged").c_str(), dir_.file(file).c_str()), 0);
    }
    std::pair<int32_t, std::string> lookup(const char *id) {
        char text[256] = {};
        const int32_t status = MRGetMessageByMsgID(id, "de", nullptr, text, sizeof text);
        return {status, text};
    }
    static std::string textOf(int g, int n) {
        return "de g" + std::to_string(g) + " " + std::string(size_t(3 + (n * 7 + g * 5) % 23), 'x');
    }

    LocaleSet en_{"en"};
    kxtest::TempDir dir_, emptyDir_;
    kxtest::ScopedEnv path_;
    kxtest::ScopedCwd cwd_;
    CacheSpace space_;
};

TEST_F(StaleIndex, LookupAnswersFromTheFileItOpens) {
    struct Case {
        const char *name;
        std::function<Image()> fileAtOpen;  // null: the file stays
        const char *id;
        int32_t status;
        std::string text;
        bool noticed;  // the lookup logs that the file no longer matches
    };
    const Case cases[] = {
        {"file unchanged: the cached index serves", nullptr, "M7", 0, textOf(1, 7), false},
        {"newer generation, records moved", [] { return generation(2); }, "M7", 0, textOf(2, 7), true},
        // The record of the lowest key comes first in every generation: the
        // new file holds the cached entry, and its record is the new one.
        {"newer generation, record in the same place", [] { return generation(3); }, "M0", 0, textOf(3, 0), false},
        {"newer generation without the message", [] { return generation(2, false); }, "M7", MR_ERR_NOT_FOUND,
         "", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        replace(generation(1));
        if (c.fileAtOpen) beforeOpen = [&] { replace(c.fileAtOpen()); };
        kxtest::LogCapture log;
        const auto [status, text] = lookup(c.id);
        EXPECT_EQ(status, c.status) << log.dump();
        EXPECT_EQ(text, c.text) << log.dump();
        EXPECT_EQ(log.count("Cache opened, using de FILE index counter: "), 1u) << log.dump();
        EXPECT_EQ(log.has(3, "fseekMrDBHandle: registry file changed after its cached index, reading its own index\n"),
                  c.noticed)
            << log.dump();
    }
}

// A lookup of a loaded locale reads the control's loadedLocaleIndex under
// the lock and attaches the non-English segment after it: held up in
// between, it finds the segment of the locale loaded since. A segment that
// says it holds another locale is not served; the lookup reads the file.
TEST_F(StaleIndex, ANonEnglishSegmentOfAnotherLocaleIsNotServed) {
    const LocaleSet fr{"fr"}, de{"de"};
    struct Case {
        const char *name;
        const LocaleSet *held;
        uint16_t says;
        std::string text;
        const char *source;
    };
    const Case cases[] = {
        {"the named locale", &de, 3, "hello de", "Cache opened, using de full cache\n"},
        {"the locale loaded since", &fr, 2, textOf(1, 1), nullptr},
    };
    replace(generation(1));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        space_.install(kxcache::kNonEnglishName, kxcache::buildFullSegment("MRC3", c.held->all(), c.says));
        kxcache::ControlSpec control;
        control.loadedLocaleIndex = 3;
        space_.install(kxcache::kControlName, kxcache::buildControlSegment(control));
        kxtest::LogCapture log;
        const auto [status, text] = lookup("M1");
        EXPECT_EQ(status, 0) << log.dump();
        EXPECT_EQ(text, c.text) << log.dump();
        if (c.source) {
            EXPECT_TRUE(log.has(1, c.source)) << log.dump();
        } else {
            EXPECT_TRUE(log.has(3, "MrCOpenCache: non-English segment holds localeIndex: 2, not 3, ignoring\n"))
                << log.dump();
            EXPECT_TRUE(log.has(1, "FILE opened " + dir_.file(name()) + " in openRegistryFile2\n")) << log.dump();
        }
    }
}

// The exported calls of a lookup through a FILE index are the same whether
// the file still fits the cached index or not: the handle reads what it
// compares with pread, and seeks through the file's own index itself.
TEST_F(StaleIndex, ExportedCallsOfAFileIndexLookup) {
    const Image cached = generation(1);
    const Placed sought = placeOf(cached, kxreg::crc32("M7"));
    ASSERT_NE(sought.offset, 0u);
    for (const int g : {1, 2}) {
        SCOPED_TRACE("file of generation " + std::to_string(g));
        const Image atOpen = generation(g);
        const Placed record = placeOf(atOpen, kxreg::crc32("M7"));
        replace(generation(1));
        beforeOpen = [&] { replace(atOpen); };
        kxtest::LogCapture log;
        recording = true;
        const auto [status, text] = lookup("M7");
        recording = false;
        EXPECT_EQ(status, 0) << log.dump();
        EXPECT_EQ(text, textOf(g, 7)) << log.dump();
        const std::vector<std::string> expected = {
            "openMrDBHandle 1 de 0",
            "MrCOpenCache 3 0",
            "readAndAdvanceMrDBHandle 80 1",
            "readAndAdvanceMrCache 80 1",
            "fseekMrDBHandle " + std::to_string(sought.offset) + " 0",
            "MrCCloseCache",
            "openRegistryFile2 de 0 1",
            "readAndAdvanceMrDBHandle 2 0",
            "readAndAdvanceMrFile 2 0",
            "readAndAdvanceMrDBHandle " + std::to_string(record.length - 2) + " 0",
            "readAndAdvanceMrFile " + std::to_string(record.length - 2) + " 0",
            "closeMrDBHandle",
        };
        EXPECT_EQ(calls, expected) << log.dump();
        calls.clear();
    }
}

// A mapping lookup (as the content lookups make them) through a FILE index
// whose string map was replaced answers from the file it opened.
TEST_F(StaleIndex, MappingAnswersFromTheFileItOpens) {
    for (const int g : {1, 2}) {
        SCOPED_TRACE("file of generation " + std::to_string(g));
        replace(values(1, 6), valuesName());
        beforeOpen = [&] { replace(values(g, 6), valuesName()); };
        kxtest::LogCapture log;
        char text[64] = {};
        EXPECT_EQ(MRGetStringMapping("S3", "de", text, sizeof text, 3), MR_OK) << log.dump();
        EXPECT_EQ(std::string(text), "value g" + std::to_string(g) + std::string(size_t(1 + (3 + g * 3) % 9), '*'))
            << log.dump();
        EXPECT_EQ(log.has(3, "fseekMrDBHandle: registry file changed after its cached index, reading its own index\n"),
                  g != 1)
            << log.dump();
    }
}

// A listing through a FILE index whose file was replaced lists the values of
// the file it opened, never those of the index nor records found at its
// offsets.
TEST_F(StaleIndex, ListingAnswersFromTheFileItOpens) {
    struct Case {
        const char *name;
        Image atOpen;
        int generation, count;
        bool noticed;
    };
    const Case cases[] = {
        {"file unchanged", values(1, 6), 1, 6, false},
        {"values of other lengths", values(2, 6), 2, 6, true},
        {"fewer values", values(3, 3), 3, 3, true},
        {"more values", values(4, 9), 4, 9, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        replace(values(1, 6), valuesName());
        beforeOpen = [&] { replace(c.atOpen, valuesName()); };
        kxtest::LogCapture log;
        char **list = nullptr;
        int32_t count = 0;
        EXPECT_EQ(MRGetTypeValues("de", 3, &list, &count), MR_OK) << log.dump();
        std::vector<std::string> got, want;
        for (int32_t k = 0; list && k < 2 * count; ++k) {
            got.push_back(list[k]);
            std::free(list[k]);
        }
        std::free(list);
        const Image &file = c.atOpen;
        // The file's values in index order, as the file walker sees them.
        const uint32_t entries = kxcachetest::be32(file.data() + 12);
        for (uint32_t i = 0; i < entries; ++i) {
            const uint8_t *e = file.data() + 16 + 8 * i;
            const uint8_t *r = file.data() + (uint32_t(e[5]) << 16 | uint32_t(e[6]) << 8 | e[7]);
            const uint8_t *item = r + 4;
            for (int k = 0; k < 2; ++k) {
                const uint16_t length = kxcachetest::be16(item);
                want.emplace_back(reinterpret_cast<const char *>(item + 4));
                item += 4 + length;
            }
        }
        EXPECT_EQ(count, c.count) << log.dump();
        EXPECT_EQ(got, want) << log.dump();
        EXPECT_EQ(log.count("Cache opened, using de FILE index counter: "), 1u) << log.dump();
        EXPECT_EQ(log.has(3, "fseekMrDBHandle: registry file changed after its cached index, reading its own index\n"),
                  c.noticed)
            << log.dump();
        EXPECT_EQ(log.count("malformed record"), 0u) << log.dump();
    }
}

// Records that are not stored in the order of the index: the handle still
// finds the entry a seek is for, told by the lookup or, for a caller of the
// handle's own operations, by itself, and notices a replaced file.
TEST_F(StaleIndex, RecordsOutOfIndexOrder) {
    const Image first = reversedRecords(generation(1)), firstValues = values(1, 6);
    kxcache::ControlSpec control;
    control.files[2] = {&first, &firstValues, nullptr};
    space_.install(kxcache::kControlName, kxcache::buildControlSegment(control));
    for (const int g : {1, 2}) {
        SCOPED_TRACE("file of generation " + std::to_string(g));
        const Image atOpen = reversedRecords(generation(g));
        for (const bool throughHandle : {false, true}) {
            SCOPED_TRACE(throughHandle ? "the handle's own operations" : "a lookup");
            replace(first);
            beforeOpen = [&] { replace(atOpen); };
            kxtest::LogCapture log;
            std::string text;
            if (!throughHandle) {
                const auto [status, got] = lookup("M7");
                EXPECT_EQ(status, 0) << log.dump();
                text = got;
            } else {
                // Read the index, seek to M7's record as the cached index
                // has it, read the record and take its text item.
                MrDBHandle *handle = openMrDBHandle(1, "de", nullptr);
                ASSERT_NE(handle, nullptr) << log.dump();
                std::vector<uint8_t> index(80);
                ASSERT_EQ(readAndAdvanceMrDBHandle(index.data(), 80, handle, nullptr), 0) << log.dump();
                const Placed placed = placeOf(first, kxreg::crc32("M7"));
                ASSERT_EQ(fseekMrDBHandle(handle, int32_t(placed.offset), 0), 0) << log.dump();
                uint8_t length[2];
                ASSERT_EQ(readAndAdvanceMrDBHandle(length, 2, handle, nullptr), 0);
                std::vector<uint8_t> record(size_t(length[0] << 8 | length[1]) - 2);
                ASSERT_EQ(readAndAdvanceMrDBHandle(record.data(), uint32_t(record.size()), handle, nullptr), 0);
                closeMrDBHandle(handle);
                text = reinterpret_cast<const char *>(record.data() + 6);
            }
            EXPECT_EQ(text, textOf(g, 7)) << log.dump();
            EXPECT_EQ(log.has(3, "fseekMrDBHandle: registry file changed after its cached index, reading its own index\n"),
                      g != 1)
                << log.dump();
        }
    }
}

}  // namespace
