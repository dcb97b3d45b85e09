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
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "cache_fixture.h"
#include "kxmsgreg.h"
#include "log_capture.h"

namespace {

// Run once, just before the library opens a registry file.
std::function<void()> beforeOpen;

}  // namespace

extern "C" FILE *openRegistryFile2(const char *locale, uint32_t dbtype, uint32_t *fileSize) {
    if (beforeOpen) {
        const std::function<void()> hook = std::move(beforeOpen);
        beforeOpen = nullptr;
        hook();
    }
    using Open = FILE *(*)(const char *, uint32_t, uint32_t *);
    return reinterpret_cast<Open>(dlsym(RTLD_NEXT, "openRegistryFile2"))(locale, dbtype, fileSize);
}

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

class StaleIndex : public ::testing::Test {
  protected:
    StaleIndex() : path_("MSGREGFILEPATH", dir_.path().c_str()), cwd_(emptyDir_.path()) {
        for (uint32_t d = 0; d < 3; ++d) dir_.write(kxreg::fileNameOf(d, "en"), en_.files[d]);
        dir_.write(name(), generation(1));
    }
    void SetUp() override {
        struct stat st;
        for (const char *locale : {"en", "de"})
            if (stat(("/usr/local/lib/msgreg/" + kxreg::fileNameOf(kxreg::kDbMessages, locale)).c_str(), &st) == 0)
                GTEST_SKIP() << "a registry file in /usr/local/lib/msgreg would be found first";
        // The cache serves "en" and the index of the first generation of
        // "de", which is not loaded.
        space_.install(kxcache::kEnglishName, kxcache::buildFullSegment("MRC2", en_.all()));
        const Image first = generation(1);
        kxcache::ControlSpec control;
        control.files[2] = {&first, nullptr, nullptr};
        space_.install(kxcache::kControlName, kxcache::buildControlSegment(control));
        space_.installLockAndEvent();
    }
    void TearDown() override { beforeOpen = nullptr; }

    static std::string name() { return kxreg::fileNameOf(kxreg::kDbMessages, "de"); }
    // The file replaced as the service does it: written aside, renamed over.
    void replace(const Image &bytes) {
        dir_.write(".staged", bytes);
        ASSERT_EQ(std::rename(dir_.file(".staged").c_str(), dir_.file(name()).c_str()), 0);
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
        EXPECT_EQ(log.has(3, "getMrRecordByCRC: registry file changed after its cached index, reading its own index\n"),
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

}  // namespace
