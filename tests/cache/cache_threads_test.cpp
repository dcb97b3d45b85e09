// Several threads of one process read registry records through handles at
// the same time, each source kind at once: handles are independent, and the
// cache's shared state (segments, lock, event, demand counter) holds up.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cache_fixture.h"
#include "handle_util.h"
#include "kxmsgreg.h"

namespace {

using kxcachetest::CacheSpace;
using kxcachetest::LocaleSet;

// Installs an English, a non-English and a control segment, then has eight threads open, read and
// close handles for four locales, each of which must come from its own kind of source. The threads
// write nothing of the test's own but two atomic counters, which are read once they have joined.
// At the end the demand counter in the control segment is compared with the opens counted here.
TEST(CacheThreads, ConcurrentHandlesReadTheirOwnRecords) {
    const LocaleSet en("en"), fr("fr"), de("de"), ja("ja");
    kxtest::TempDir dir, empty;
    // Only fr and ja get files, so a right answer for en or de can come from nowhere but the
    // segments.
    for (const LocaleSet *set : {&fr, &ja})
        for (uint32_t d = 0; d < 3; ++d) dir.write(kxreg::fileNameOf(d, set->locale), set->files[d]);
    kxtest::ScopedEnv path("MSGREGFILEPATH", dir.path().c_str());
    kxtest::ScopedCwd cwd(empty.path());

    CacheSpace space;
    space.install(kxcache::kEnglishName, kxcache::buildFullSegment("MRC2", en.all()));
    space.install(kxcache::kNonEnglishName, kxcache::buildFullSegment("MRC3", de.all()));
    kxcache::ControlSpec layout;
    // Index 3 is de, whose images fill the non-English segment; slot 1 carries the index of fr.
    // The control gets nothing for ja, which leaves it the plain file.
    layout.loadedLocaleIndex = 3;
    layout.files[1] = fr.all();
    space.install(kxcache::kControlName, kxcache::buildControlSegment(layout));
    space.installLockAndEvent();

    struct Ask {
        const char *locale;
        uint32_t kind;
        const char *id;
        const char *text;
    };
    const Ask asks[] = {
        {"en", MRH_CACHE_ENGLISH, "M1", "hello en"},
        {"de", MRH_CACHE_NONENGLISH, "M2", "bye de"},
        {"fr", MRH_CACHE_INDEX, "M1", "hello fr"},
        {"ja", MRH_FILE, "M2", "bye ja"},
    };
    constexpr int kThreads = 8;
    constexpr int kRounds = 50;
    std::atomic<int> failures{0};
    std::atomic<int> frOpens{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // Adding t staggers the threads: thread 0 starts with en, thread 1 with de. The
                // 400 opens give every source 100.
                const Ask &a = asks[(t + i) % 4];
                MrDBHandle *h = openMrDBHandle(1, a.locale, nullptr);
                if (!h || h->kind != a.kind) {
                    ++failures;
                    closeMrDBHandle(h);
                    continue;
                }
                if (a.kind == MRH_CACHE_INDEX) ++frOpens;
                const auto read = kxcachetest::readRecord(h, kxreg::crc32(a.id));
                if (!read.ok || read.text != a.text) ++failures;
                closeMrDBHandle(h);
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    // Concurrent counts may lose units, never invent them.
    const uint16_t counted = kxcachetest::be16(space.bytes(kxcache::kControlName) + 10 + 2);
    EXPECT_GE(counted, 1);
    EXPECT_LE(counted, frOpens.load());
    EXPECT_TRUE(space.lockIsFree());
}

}  // namespace
