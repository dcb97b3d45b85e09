// The cache client against real segments, a real lock and a real event.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cache_fixture.h"
#include "cache_layout.h"
#include "kxmsgreg.h"
#include "kxsupt.h"
#include "log_capture.h"

namespace {

using kxcache::Image;
using kxcachetest::be16;
using kxcachetest::be32;
using kxcachetest::CacheSpace;
using kxcachetest::LocaleSet;
using kxcachetest::putBe16;
using kxcachetest::putBe32;

// Sentinel for out-parameters: a value still 77 after a call shows that the call did not write it.
// It lies outside the cursor tests' range too, where the highest reported position is 14.
constexpr uint32_t kUntouched = 77;

// The registries the cache holds: "en" in the English segment, "de" (3)
// loaded in the non-English one, the index blobs of "zh" (1), "fr" (2) and
// "de" in the control segment.
struct Registry {
    // Each set holds one locale's blobs in files[0] to files[2], and the dbtype of a lookup picks
    // the entry. The builders are handed pointers to these images (a null pointer stands for an
    // absent blob), so a Registry has to be alive while a segment is built from it.
    LocaleSet en{"en"}, zh{"zh"}, fr{"fr"}, de{"de"};
};

Image englishSegment(const Registry &r) { return kxcache::buildFullSegment("MRC2", r.en.all()); }
Image nonEnglishSegment(const Registry &r) { return kxcache::buildFullSegment("MRC3", r.de.all()); }
// Locale indexes count from 1 here while layout.files counts from 0: files[0] is locale 1 (zh),
// files[1] is 2 (fr), files[2] is 3 (de). Locales 4 and 5 get no blobs. The value of loaded
// decides whether a lookup goes on to the non-English segment or is answered from this one.
Image controlSegment(const Registry &r, uint16_t loaded = 3) {
    kxcache::ControlSpec layout;
    layout.loadedLocaleIndex = loaded;
    layout.files[0] = r.zh.all();
    layout.files[1] = r.fr.all();
    layout.files[2] = r.de.all();
    return kxcache::buildControlSegment(layout);
}

// The non-English segment holds the "de" blobs whatever loaded says. A test that passes another
// value can therefore check the kind of a lookup that ends there, but not compare its bytes with
// the named locale's files.
void installAll(CacheSpace &space, const Registry &r, uint16_t loaded = 3) {
    space.install(kxcache::kEnglishName, englishSegment(r));
    space.install(kxcache::kNonEnglishName, nonEnglishSegment(r));
    space.install(kxcache::kControlName, controlSegment(r, loaded));
    space.installLockAndEvent();
}

// The whole blob a record serves, read through the cursor.
Image readAll(MrCache *cache) {
    // The record points at the blob's length word, four bytes big-endian, with the data behind it.
    // The position handed back counts that word too: after all of a 10-byte blob it is 14, not 10.
    // The record must be freshly opened, because the read asks for the full length from the
    // cursor's place.
    const uint32_t length = be32(cache->blob);
    Image out(length);
    uint32_t position = 0;
    EXPECT_EQ(readAndAdvanceMrCache(out.data(), length, cache, &position), MR_OK);
    EXPECT_EQ(position, length + 4);
    return out;
}

// The counters are two-byte big-endian words from offset 10 on: locale 1 at 10, locale 2 at 12,
// locale 5 at 18. An index of 0 would land on offset 8, the word that names the loaded locale. The
// control segment has to be installed before the call, as the result points into its bytes.
uint8_t *counterOf(CacheSpace &space, uint16_t localeIndex) {
    return space.bytes(kxcache::kControlName) + 10 + 2 * (localeIndex - 1);
}

// One case for each source of a blob: the English segment, the non-English segment when the
// control segment names the locale as loaded, and otherwise the index blob in the control segment.
// The three cases also use three different dbtypes, so a wrong file slot shows up in the byte
// comparison.
TEST(MrCOpenCache, ServesEachOutcome) {
    struct Case {
        const char *name;
        uint16_t localeIndex;
        uint32_t dbtype;
        uint32_t kind;
        std::function<Image(const Registry &)> blob;
        const char *line;
    };
    const Case cases[] = {
        {"en: English image", 0, 0, MRH_CACHE_ENGLISH,
         [](const Registry &r) { return r.en.files[0]; }, "Cache opened, using en full cache\n"},
        {"de loaded: non-English image", 3, 1, MRH_CACHE_NONENGLISH,
         [](const Registry &r) { return r.de.files[1]; }, "Cache opened, using de full cache\n"},
        {"fr not loaded: index blob", 2, 2, MRH_CACHE_INDEX,
         [](const Registry &r) { return kxcache::indexBlobOf(r.fr.files[2]); },
         "Cache opened, using fr FILE index counter: 1\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CacheSpace space;
        Registry r;
        installAll(space, r);
        // Without their withdrawal marks the segments are not kept between
        // lookups: the record's own attachment is what is counted.
        for (const char *name : {kxcache::kEnglishName, kxcache::kNonEnglishName, kxcache::kControlName})
            if (uint8_t *bytes = space.bytes(name)) putBe16(bytes + kx::cache::kMarkAt, 0);
        // Taken after the setup and before the lookup, so that the difference is the lookup's own
        // doing.
        const int handles = space.freeHandles();
        kxtest::LogCapture log;
        uint32_t kind = kUntouched;
        MrCache *cache = MrCOpenCache(c.localeIndex, c.dbtype, &kind);
        ASSERT_NE(cache, nullptr) << log.dump();
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(readAll(cache), c.blob(r));
        ASSERT_EQ(log.lines().size(), 1u) << log.dump();
        EXPECT_TRUE(log.has(1, c.line)) << log.dump();
        EXPECT_TRUE(space.lockIsFree());
        // The handles counted are those of the platform library this
        // program shares with the registry library.
        if (kxtest::platformHasExtensions()) {
            // Exactly one handle is gone in all three cases. For "de" the lookup goes through the
            // control segment to the non-English one, so the control segment and the lock handle
            // must both have been given back by the time it returns.
            EXPECT_EQ(space.freeHandles(), handles - 1) << "the record keeps one segment attached";
        }
        MrCCloseCache(cache);
        if (kxtest::platformHasExtensions()) {
            EXPECT_EQ(space.freeHandles(), handles);
        }
    }
}

// Segments marked by their builder stay attached between lookups (without
// the platform's extensions nothing is kept, and the same holds).
Image englishOf(uint32_t dbtype) {
    // A failed open gives an empty image, which makes the caller's comparison fail instead of
    // reading through a null record. The record is closed before returning, so whatever stays
    // attached afterwards is the library's own hold and not a record's.
    MrCache *cache = MrCOpenCache(0, dbtype, nullptr);
    if (!cache) return {};
    Image blob = readAll(cache);
    MrCCloseCache(cache);
    return blob;
}

// Lookups before the replacement give the library the chance to hold on to the segment, and
// lookups after it must show the new content at once. The unmarked case demands the same result
// from segments that carry nothing to tell a holder they were withdrawn.
TEST(KeptSegments, AReplacementIsServedFromTheNextLookupOn) {
    struct Case {
        const char *name;
        bool marked;  // the segments carry the live mark
    };
    for (const Case c : {Case{"marked", true}, Case{"another builder's, unmarked", false}}) {
        SCOPED_TRACE(c.name);
        CacheSpace space;
        Registry r;
        auto install = [&](const LocaleSet &set) {
            Image segment = kxcache::buildFullSegment("MRC2", set.all());
            // The builder sets the mark, so the unmarked case wipes it from the image before the
            // install. No lookup can then have seen this segment as a marked one.
            if (!c.marked) putBe16(segment.data() + kx::cache::kMarkAt, 0);
            space.install(kxcache::kEnglishName, segment);
        };
        install(r.en);
        EXPECT_EQ(englishOf(0), r.en.files[0]);
        // Opened with dbtype 1 and left open while the name gets another segment. It must go on
        // reading en.files[1] from the old one, although new lookups already find "fr".
        MrCache *before = MrCOpenCache(0, 1, nullptr);  // open across the replacement
        ASSERT_NE(before, nullptr);
        EXPECT_EQ(englishOf(0), r.en.files[0]);
        install(r.fr);
        EXPECT_EQ(englishOf(0), r.fr.files[0]);
        EXPECT_EQ(englishOf(2), r.fr.files[2]);
        EXPECT_EQ(readAll(before), r.en.files[1]) << "a record keeps what it attached";
        MrCCloseCache(before);
        // With the names gone, a lookup has to end as if nothing had been installed. A segment
        // still held from the lookups above must not answer it.
        kxcache::removeAll();
        kxtest::LogCapture log;
        EXPECT_EQ(MrCOpenCache(0, 0, nullptr), nullptr) << "a removed segment is not served";
        EXPECT_TRUE(log.has(4, "MrCOpenCache: failed SMSharedMemOpen en dbtype: 0, ignoring\n"))
            << log.dump();
    }
}

// A second name of a live segment (a hard link, which whoever may write
// the object can make, and anyone where links are not protected): the
// platform refuses to open the name then, so the builder must mark the
// segment it replaces without opening it by its name.
TEST(KeptSegments, ASegmentWithASecondNameIsMarkedWhenItIsReplaced) {
    // The English and the control segment are tried in turn, since a lookup can hold on to either.
    // They need different evidence: a stale English segment shows in the bytes served, a stale
    // control segment in the kind of outcome.
    for (const char *name : {kxcache::kEnglishName, kxcache::kControlName}) {
        SCOPED_TRACE(name);
        CacheSpace space;
        Registry r;
        // Locale 1 is the loaded one at first, so the lookup of locale 2 below is answered from
        // the control segment and gets it attached in this process.
        installAll(space, r, 1);
        EXPECT_EQ(englishOf(0), r.en.files[0]);
        MrCCloseCache(MrCOpenCache(2, 0, nullptr));  // the control kept, zh loaded
        const std::string second = space.objectPath(name) + ".second";
        // The link has to exist before the install, because it is the object being replaced that
        // must have two names at that moment.
        ASSERT_EQ(link(space.objectPath(name).c_str(), second.c_str()), 0);
        if (std::strcmp(name, kxcache::kEnglishName) == 0)
            space.install(name, kxcache::buildFullSegment("MRC2", r.fr.all()));
        else
            space.install(name, controlSegment(r, 2));
        unlink(second.c_str());
        if (std::strcmp(name, kxcache::kEnglishName) == 0) {
            EXPECT_EQ(englishOf(0), r.fr.files[0]) << "the replaced segment is still served";
        } else {
            uint32_t kind = kUntouched;
            // The new control segment names locale 2 as loaded, so the lookup goes on to the
            // non-English segment. The replaced one named locale 1 and would have led to the index
            // blob. The kind is all that is compared, as the non-English segment holds the "de"
            // blobs.
            MrCache *cache = MrCOpenCache(2, 0, &kind);  // fr: loaded now
            ASSERT_NE(cache, nullptr);
            EXPECT_EQ(kind, MRH_CACHE_NONENGLISH) << "the replaced control segment is still used";
            MrCCloseCache(cache);
        }
    }
}

// The objects' group writes the control segment (demand counters), and so
// may cut it short: a process that kept a mapping of it was killed (SIGBUS)
// at its next lookup of a locale that is not English. In a child, which
// keeps segments of its own.
TEST(KeptSegments, AControlSegmentCutShortKillsNoLookup) {
    CacheSpace space;
    Registry r;
    installAll(space, r, 1);
    const std::string control = space.objectPath(kxcache::kControlName);
    // The child leaves through _exit, which skips destructors and gtest's own ending, so the
    // objects and the report stay with the parent. Status 2 means the first lookup failed, 3 that
    // the object could not be cut, 0 that the second lookup came back.
    const pid_t child = fork();
    if (child == 0) {
        MrCache *first = MrCOpenCache(2, 0, nullptr);  // fr: the index blob
        if (!first) _exit(2);
        MrCCloseCache(first);
        const int fd = open(control.c_str(), O_RDWR | O_CLOEXEC);
        // Cutting to length 0 takes the pages away from under every mapping of the object. From
        // here on, touching the control segment through an old mapping raises SIGBUS.
        if (fd < 0 || ftruncate(fd, 0) != 0) _exit(3);
        close(fd);
        // The result is deliberately not looked at: null and a record are both accepted here, and
        // closing null is allowed. What counts is that the child gets past this line.
        MrCCloseCache(MrCOpenCache(2, 0, nullptr));
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Checked ahead of the exit status so that a death by signal is reported with its number.
    // WTERMSIG has a meaning just in that case, and the message is evaluated just when the
    // expectation fails.
    EXPECT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Both caches use the same segment name under different prefixes. The inner space switches the
// prefix, and its end brings back the first one, so the last lookup must find "en" again. A hold
// remembered by the bare name alone would serve the wrong blob in the second or third lookup.
TEST(KeptSegments, AnotherNamePrefixIsAnotherCache) {
    Registry r;
    CacheSpace first;
    first.install(kxcache::kEnglishName, kxcache::buildFullSegment("MRC2", r.en.all()));
    EXPECT_EQ(englishOf(0), r.en.files[0]);
    {
        CacheSpace second;
        second.install(kxcache::kEnglishName, kxcache::buildFullSegment("MRC2", r.de.all()));
        EXPECT_EQ(englishOf(0), r.de.files[0]);
    }
    EXPECT_EQ(englishOf(0), r.en.files[0]);
}

// A record may end in another thread than the one that opened it, also
// after that thread let the segment go (it found it withdrawn) or ended.
TEST(KeptSegments, RecordsOutliveTheirThreadsHold) {
    CacheSpace space;
    Registry r;
    installAll(space, r);
    // The records are shared between threads without a lock. The joins order the accesses: the
    // opener has ended before the main thread reads the pointers, and the closer starts after
    // that.
    MrCache *english = nullptr, *control = nullptr;
    std::thread opener([&] {
        english = MrCOpenCache(0, 0, nullptr);
        control = MrCOpenCache(2, 0, nullptr);  // fr: the index blob
        // One more lookup in the same thread while its first record is open. Closing this one must
        // not take the segment away from the record that stays.
        MrCCloseCache(MrCOpenCache(0, 0, nullptr));
    });
    opener.join();
    ASSERT_NE(english, nullptr);
    ASSERT_NE(control, nullptr);
    // Replaced between the two threads, so the closer's new lookup finds "zh" while the two old
    // records still have to read what was current when they were opened.
    space.install(kxcache::kEnglishName, kxcache::buildFullSegment("MRC2", r.zh.all()));
    std::thread closer([&] {
        EXPECT_EQ(englishOf(0), r.zh.files[0]);
        EXPECT_EQ(readAll(english), r.en.files[0]);
        EXPECT_EQ(readAll(control), kxcache::indexBlobOf(r.fr.files[0]));
        MrCCloseCache(english);
        MrCCloseCache(control);
    });
    closer.join();
    // Asked once more after both old records were closed in the other thread: their end must not
    // disturb the segment that is now current.
    EXPECT_EQ(englishOf(0), r.zh.files[0]);
}

TEST(MrCOpenCache, NoCounterMovesOutsideTheFileIndexOutcome) {
    CacheSpace space;
    Registry r;
    installAll(space, r);
    // The first 80 bytes are the whole header of the control segment: 20 bytes up to and including
    // the counters (10 to 19), then a table of 5 locales with 3 four-byte offsets each, 5 * 12 =
    // 60. Comparing them covers the loaded locale, the counters and the offsets in one go.
    const Image before(space.bytes(kxcache::kControlName), space.bytes(kxcache::kControlName) + 80);
    uint32_t kind = 0;
    MrCCloseCache(MrCOpenCache(0, 0, &kind));
    EXPECT_EQ(kind, uint32_t{MRH_CACHE_ENGLISH});
    MrCCloseCache(MrCOpenCache(3, 0, &kind));
    EXPECT_EQ(kind, uint32_t{MRH_CACHE_NONENGLISH});
    const Image after(space.bytes(kxcache::kControlName), space.bytes(kxcache::kControlName) + 80);
    EXPECT_EQ(before, after);
    EXPECT_EQ(space.pendingEvents(), 0);
}

// Every way the cache cannot serve: null, one line, the kind as far as the
// open got, the lock free again and nothing left attached.
TEST(MrCOpenCache, FailureTable) {
    using Setup = std::function<std::string(CacheSpace &, const Registry &)>;
    // The expected line comes out of setup instead of standing in the table because several lines
    // name sizes or lengths that are known just after the segment was built. Level and kind tell
    // how far the open came and how it judged the failure: absent objects are logged at 4,
    // malformed ones at 2.
    struct Case {
        const char *name;
        Setup setup;  // installs and returns the expected line
        uint16_t localeIndex;
        uint32_t dbtype;
        unsigned level;
        uint32_t kind;
    };
    auto fixed = [](const char *line) { return std::string(line); };
    const Case cases[] = {
        {"English segment missing",
         [&](CacheSpace &, const Registry &) {
             return fixed("MrCOpenCache: failed SMSharedMemOpen en dbtype: 1, ignoring\n");
         },
         0, 1, 4, MRH_CACHE_ENGLISH},
        {"English signature",
         [&](CacheSpace &s, const Registry &r) {
             Image seg = englishSegment(r);
             seg[0] = 'X';
             s.install(kxcache::kEnglishName, seg);
             return fixed("MrCOpenCache: failed signature check, found: XRC2\n");
         },
         0, 0, 2, MRH_CACHE_ENGLISH},
        {"English file offset empty",
         [&](CacheSpace &s, const Registry &r) {
             s.install(kxcache::kEnglishName,
                       kxcache::buildFullSegment("MRC2", {&r.en.files[0], nullptr, &r.en.files[2]}));
             return fixed("MrCOpenCache: MrFile offset empty dbtype: 1 language: en\n");
         },
         0, 1, 2, MRH_CACHE_ENGLISH},
        {"English segment smaller than its table",
         [&](CacheSpace &s, const Registry &) {
             // Twelve bytes with a valid signature and, at offset 8, a first blob offset of 20.
             // The word needed for dbtype 0 could be read, yet the segment is refused because the
             // header takes 20 bytes: 8 before the table and 3 offsets of 4.
             s.install(kxcache::kEnglishName, Image{'M', 'R', 'C', '2', 0, 0, 0, 0, 0, 0, 0, 20});
             return fixed("MrCOpenCache: malformed segment 4MRCSmEnglish: too small for its "
                          "header, need 20, segment size: 12\n");
         },
         0, 0, 2, MRH_CACHE_ENGLISH},
        {"English offset past the end",
         [&](CacheSpace &s, const Registry &r) {
             Image seg = englishSegment(r);
             const uint32_t size = uint32_t(seg.size());
             // The length word needs four bytes, and an offset of size - 3 leaves three. The
             // offset itself still lies inside the segment, so comparing it with the size alone
             // would let it through.
             putBe32(seg.data() + 8, size - 3);  // no room for the length word
             s.install(kxcache::kEnglishName, seg);
             return "MrCOpenCache: malformed segment 4MRCSmEnglish: blob offset out of range: " +
                    std::to_string(size - 3) + ", segment size: " + std::to_string(size) + "\n";
         },
         0, 0, 2, MRH_CACHE_ENGLISH},
        {"English offset into the table",
         [&](CacheSpace &s, const Registry &r) {
             Image seg = englishSegment(r);
             // Offset 12 is the table entry for dbtype 1. Its new value, 4, points into the
             // 20-byte header, where header bytes would be taken for a length word.
             putBe32(seg.data() + 12, 4);
             s.install(kxcache::kEnglishName, seg);
             return "MrCOpenCache: malformed segment 4MRCSmEnglish: blob offset out of range: 4, "
                    "segment size: " + std::to_string(seg.size()) + "\n";
         },
         0, 1, 2, MRH_CACHE_ENGLISH},
        {"English blob longer than the segment",
         [&](CacheSpace &s, const Registry &r) {
             Image seg = englishSegment(r);
             const uint32_t offset = be32(seg.data() + 8);
             // One more than what follows the length word, the smallest length that must be
             // refused. With a segment of 100 bytes and the blob at 20, 76 bytes follow the word
             // and the length written is 77.
             const uint32_t length = uint32_t(seg.size()) - offset - 4 + 1;
             putBe32(seg.data() + offset, length);
             s.install(kxcache::kEnglishName, seg);
             return "MrCOpenCache: malformed segment 4MRCSmEnglish: blob length out of range: " +
                    std::to_string(length) + ", segment size: " + std::to_string(seg.size()) +
                    "\n";
         },
         0, 0, 2, MRH_CACHE_ENGLISH},
        {"no lock handle",
         [&](CacheSpace &, const Registry &) {
             // A prefix too long for any object name: no lock can be had.
             setenv("KXSUPT_NAME_PREFIX", std::string(250, 'x').c_str(), 1);
             return fixed("MrCOpenCache: failed to create RW lock, check runtime and IPC "
                          "permissions\n");
         },
         3, 0, 2, kUntouched},
        {"control segment missing",
         [&](CacheSpace &s, const Registry &) {
             s.installLockAndEvent();
             return fixed("MrCOpenCache: failed SMSharedMemOpen CONTROL dbtype: 0, ignoring\n");
         },
         3, 0, 4, MRH_CACHE_INDEX},
        {"control signature",
         [&](CacheSpace &s, const Registry &r) {
             Image seg = controlSegment(r);
             seg[3] = 'X';
             s.install(kxcache::kControlName, seg);
             s.installLockAndEvent();
             return fixed("MrCOpenCache: failed signature check, found: MRCX\n");
         },
         3, 0, 2, MRH_CACHE_INDEX},
        {"control segment smaller than its table",
         [&](CacheSpace &s, const Registry &) {
             // Half the 80 bytes that the header needs, with a correct signature. The loaded
             // locale and the counters would fit into the 40 bytes, but the size is judged before
             // any of them is used.
             Image seg(40, 0);
             std::memcpy(seg.data(), "MRC1", 4);
             s.install(kxcache::kControlName, seg);
             s.installLockAndEvent();
             return fixed("MrCOpenCache: malformed segment 3MRCSmControl: too small for its "
                          "header, need 80, segment size: 40\n");
         },
         2, 0, 2, MRH_CACHE_INDEX},
        {"index offset empty",
         [&](CacheSpace &s, const Registry &r) {
             kxcache::ControlSpec layout;
             // Locale 1 is loaded, which sends locale 3 to the index blobs. The null entry leaves
             // the offset for dbtype 1 empty while its neighbours are filled, so the lookup has to
             // look at exactly that slot.
             layout.loadedLocaleIndex = 1;
             layout.files[2] = {&r.de.files[0], nullptr, &r.de.files[2]};
             s.install(kxcache::kControlName, kxcache::buildControlSegment(layout));
             s.installLockAndEvent();
             return fixed("MrCOpenCache: MrIndex offset empty dbtype: 1 localeIndex: 3, "
                          "ignoring\n");
         },
         3, 1, 3, MRH_CACHE_INDEX},
        {"index blob longer than the segment",
         [&](CacheSpace &s, const Registry &r) {
             Image seg = controlSegment(r, 1);
             // The offset table starts at 20 with 12 bytes a locale and 4 a dbtype, so this is
             // offset 32: locale 2, dbtype 0.
             const uint32_t offset = be32(seg.data() + 20 + 12 * 1 + 4 * 0);
             // Large enough to wrap a 32-bit sum: with the blob at 80, 80 + 4 + 0xFFFFFFF0 comes
             // to 68, which looks like an end inside the segment. The range check must hold
             // without such a sum.
             putBe32(seg.data() + offset, 0xFFFFFFF0u);
             s.install(kxcache::kControlName, seg);
             s.installLockAndEvent();
             return "MrCOpenCache: malformed segment 3MRCSmControl: blob length out of range: " +
                    std::to_string(0xFFFFFFF0u) + ", segment size: " + std::to_string(seg.size()) +
                    "\n";
         },
         2, 0, 2, MRH_CACHE_INDEX},
        {"index offset over the counters",
         [&](CacheSpace &s, const Registry &r) {
             Image seg = controlSegment(r, 1);
             // 10 is where the first demand counter stands, well below the 80 bytes of the header.
             // Accepted, it would turn counters into a length word.
             putBe32(seg.data() + 20 + 12 * 1, 10);
             s.install(kxcache::kControlName, seg);
             s.installLockAndEvent();
             return "MrCOpenCache: malformed segment 3MRCSmControl: blob offset out of range: 10, "
                    "segment size: " + std::to_string(seg.size()) + "\n";
         },
         2, 0, 2, MRH_CACHE_INDEX},
        {"non-English segment missing",
         [&](CacheSpace &s, const Registry &r) {
             // The control segment says that "de" is loaded, but the segment it refers to is
             // absent. The kind has already moved on to the non-English one, and the lookup gives
             // up there; it does not fall back to the index blob.
             s.install(kxcache::kControlName, controlSegment(r, 3));
             s.installLockAndEvent();
             return fixed("MrCOpenCache: failed SMSharedMemOpen NONENGLISH dbtype: 0, ignoring\n");
         },
         3, 0, 4, MRH_CACHE_NONENGLISH},
        {"non-English signature",
         [&](CacheSpace &s, const Registry &r) {
             // The right blobs under the signature of the English segment. Each segment has a
             // signature of its own, so a well-formed one under the wrong name is refused.
             s.install(kxcache::kNonEnglishName, kxcache::buildFullSegment("MRC2", r.de.all()));
             s.install(kxcache::kControlName, controlSegment(r, 3));
             s.installLockAndEvent();
             return fixed("MrCOpenCache: failed signature check, found: MRC2\n");
         },
         3, 0, 2, MRH_CACHE_NONENGLISH},
        {"non-English file offset empty",
         [&](CacheSpace &s, const Registry &r) {
             s.install(kxcache::kNonEnglishName,
                       kxcache::buildFullSegment("MRC3", {&r.de.files[0], &r.de.files[1], nullptr}));
             s.install(kxcache::kControlName, controlSegment(r, 3));
             s.installLockAndEvent();
             return fixed("MrCOpenCache: MrFile offset empty dbtype: 2 localeIndex: 3\n");
         },
         3, 2, 2, MRH_CACHE_NONENGLISH},
        {"non-English segment smaller than its table",
         [&](CacheSpace &s, const Registry &r) {
             s.install(kxcache::kNonEnglishName, Image{'M', 'R', 'C', '3'});
             s.install(kxcache::kControlName, controlSegment(r, 3));
             s.installLockAndEvent();
             return fixed("MrCOpenCache: malformed segment 5MRCSmNonEnglish: too small for its "
                          "header, need 20, segment size: 4\n");
         },
         3, 0, 2, MRH_CACHE_NONENGLISH},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CacheSpace space;
        Registry r;
        const std::string line = c.setup(space, r);
        // A segment is judged by its size only where the platform tells it.
        if (!kxtest::platformHasExtensions() && line.find("segment size:") != std::string::npos)
            continue;
        // Counted after setup, which installs objects of its own, so that the comparison below
        // sees just what the open left behind.
        const int installed = space.freeHandles();
        // Copied when the case installed a control segment, and left empty otherwise. The empty
        // image later switches off the check that no demand was counted.
        const Image control = space.bytes(kxcache::kControlName)
                                  ? Image(space.bytes(kxcache::kControlName),
                                          space.bytes(kxcache::kControlName) + 80)
                                  : Image();
        kxtest::LogCapture log;
        uint32_t kind = kUntouched;
        EXPECT_EQ(MrCOpenCache(c.localeIndex, c.dbtype, &kind), nullptr);
        EXPECT_EQ(kind, c.kind);
        ASSERT_EQ(log.lines().size(), 1u) << log.dump();
        EXPECT_EQ(log.lines()[0].level, c.level) << log.dump();
        EXPECT_EQ(log.lines()[0].text, line);
        if (kxtest::platformHasExtensions()) {
            EXPECT_EQ(space.freeHandles(), installed) << "a segment or handle was left attached";
        }
        if (!control.empty()) {
            const Image now(space.bytes(kxcache::kControlName),
                            space.bytes(kxcache::kControlName) + 80);
            EXPECT_EQ(now, control) << "a failed open counted demand";
        }
        // The lock handle case replaced the prefix in the environment. It has to be put back
        // before the lock is looked at, or lockIsFree() and the cases after this one would work
        // under the overlong name.
        setenv("KXSUPT_NAME_PREFIX", space.prefix().c_str(), 1);
        EXPECT_TRUE(space.lockIsFree()) << "the read lock was kept";
    }
}

// Accepted are locale indexes 0 to 5 and dbtypes 0 to 2. The arguments are judged before the kind
// is written, a segment attached or the lock asked for, so a refusal leaves one line at level 3
// and no other trace.
TEST(MrCOpenCache, OutOfRangeArgumentsTouchNothing) {
    struct Case {
        const char *name;
        uint16_t localeIndex;
        uint32_t dbtype;
        const char *line;
    };
    const Case cases[] = {
        {"locale index 6", 6, 0, "MrCOpenCache: out of range localeIndex: 6 dbtype: 0\n"},
        {"locale index 65535", 65535, 1,
         "MrCOpenCache: out of range localeIndex: 65535 dbtype: 1\n"},
        {"English dbtype 3", 0, 3, "MrCOpenCache: out of range localeIndex: 0 dbtype: 3\n"},
        {"non-English dbtype 3", 2, 3, "MrCOpenCache: out of range localeIndex: 2 dbtype: 3\n"},
        {"dbtype all ones", 1, 0xFFFFFFFFu,
         "MrCOpenCache: out of range localeIndex: 1 dbtype: 4294967295\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CacheSpace space;
        Registry r;
        // Segments only: the lock object does not exist, and an open that
        // asked for a lock handle would create it.
        space.install(kxcache::kEnglishName, englishSegment(r));
        space.install(kxcache::kControlName, controlSegment(r, 1));
        // Taken after the installs and the first use of the segments, so an attachment made by the
        // refused call would show as a difference.
        const int attached = space.attachments();
        const Image control(space.bytes(kxcache::kControlName),
                            space.bytes(kxcache::kControlName) + 80);
        kxtest::LogCapture log;
        uint32_t kind = kUntouched;
        EXPECT_EQ(MrCOpenCache(c.localeIndex, c.dbtype, &kind), nullptr);
        EXPECT_EQ(kind, kUntouched);
        ASSERT_EQ(log.lines().size(), 1u) << log.dump();
        EXPECT_TRUE(log.has(3, c.line)) << log.dump();
        EXPECT_EQ(space.attachments(), attached);
        struct stat st;
        EXPECT_NE(stat(space.objectPath(kxcache::kLockName).c_str(), &st), 0)
            << "the lock was asked for";
        EXPECT_EQ(Image(space.bytes(kxcache::kControlName),
                        space.bytes(kxcache::kControlName) + 80),
                  control);
    }
}

// The event goes by the counter's value after the step: 4 stays silent, 5 signals, and 10 signals
// again, so it is not tied to reaching 5 exactly. The counter is 16 bits wide; 65535 goes to 0,
// which is below the threshold and sends nothing.
TEST(MrCOpenCache, DemandCounterAndEvent) {
    struct Case {
        const char *name;
        uint16_t localeIndex;
        uint16_t stored;
        uint16_t counted;
        bool event;
    };
    const Case cases[] = {
        {"de 3 becomes 4, no event", 3, 3, 4, false},
        {"de 4 becomes 5, event", 3, 4, 5, true},
        {"de 9 becomes 10, event again", 3, 9, 10, true},
        {"de 65535 wraps to 0, no event", 3, 65535, 0, false},
        {"zh counts at offset 10", 1, 0, 1, false},
        {"es counts at offset 18", 5, 4, 5, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CacheSpace space;
        Registry r;
        kxcache::ControlSpec layout;
        layout.loadedLocaleIndex = 2;  // "fr" loaded: the others are served by index
        // Every slot starts with a different value, 1000 plus its locale index, so a step on the
        // wrong counter, or bytes written across two of them, is seen in the loop below.
        layout.counters = {1001, 1002, 1003, 1004, 1005};
        layout.counters[c.localeIndex - 1] = c.stored;
        // Just the locale under test gets blobs, and they are the "de" ones whatever its name.
        // This test looks at counters, events and log lines and does not compare the bytes served.
        layout.files[c.localeIndex - 1] = r.de.all();
        space.install(kxcache::kControlName, kxcache::buildControlSegment(layout));
        space.installLockAndEvent();
        kxtest::LogCapture log;
        uint32_t kind = kUntouched;
        MrCache *cache = MrCOpenCache(c.localeIndex, 0, &kind);
        ASSERT_NE(cache, nullptr) << log.dump();
        EXPECT_EQ(kind, uint32_t{MRH_CACHE_INDEX});
        const uint8_t *control = space.bytes(kxcache::kControlName);
        for (uint16_t i = 1; i <= 5; ++i) {
            // The stepped counter must hold the new value and the other four their starting ones.
            // For locale 3, slot 1 still reads 1001 and slot 5 still 1005.
            const uint16_t expected = i == c.localeIndex ? c.counted : uint16_t(1000 + i);
            EXPECT_EQ(be16(control + 10 + 2 * (i - 1)), expected) << "counter of locale " << i;
        }
        EXPECT_EQ(space.pendingEvents(), c.event ? 1 : 0);
        const std::string name = getLocaleByIndex(c.localeIndex);
        const std::string opened = "Cache opened, using " + name +
                                   " FILE index counter: " + std::to_string(c.counted) + "\n";
        // The log names the slot from 0 on, so "de", locale 3, appears as ctrlidx 2. The signal's
        // line comes before the one that reports the open.
        const std::string signal = "MrCOpenCache: sending event signal to worker thread ctrlidx: " +
                                   std::to_string(c.localeIndex - 1) + "\n";
        if (c.event) {
            ASSERT_EQ(log.lines().size(), 2u) << log.dump();
            EXPECT_EQ(log.lines()[0].level, 1u);
            EXPECT_EQ(log.lines()[0].text, signal);
        } else {
            ASSERT_EQ(log.lines().size(), 1u) << log.dump();
        }
        EXPECT_EQ(log.lines().back().level, 1u);
        EXPECT_EQ(log.lines().back().text, opened);
        MrCCloseCache(cache);
    }
}

TEST(MrCOpenCache, MissingEventStillServesTheIndex) {
    CacheSpace space;
    Registry r;
    kxcache::ControlSpec layout;
    layout.loadedLocaleIndex = 1;
    // Locale 2 starts at 4, so this one lookup brings it to 5 and has to send the event, which
    // does not exist. The count must still be written and the record still served; the failure
    // shows as a line at level 2 in front of the usual one.
    layout.counters[1] = 4;
    layout.files[1] = r.fr.all();
    space.install(kxcache::kControlName, kxcache::buildControlSegment(layout));
    // a lock, no event
    const uint32_t lock = SMRWLCreateService(kxcache::kLockName, kx::cache::kLockMode, -1);
    ASSERT_NE(lock, 0u);
    // Gives back the handle that was needed to create the lock object. The lookup below gets a
    // handle of its own.
    SMRWLDestroy(lock);
    kxtest::LogCapture log;
    uint32_t kind = 0;
    MrCache *cache = MrCOpenCache(2, 0, &kind);
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(kind, uint32_t{MRH_CACHE_INDEX});
    EXPECT_EQ(be16(counterOf(space, 2)), 5);
    ASSERT_EQ(log.lines().size(), 2u) << log.dump();
    EXPECT_TRUE(log.has(2, "MrCOpenCache: failed to open event semaphore\n"));
    EXPECT_EQ(log.lines()[1].text, "Cache opened, using fr FILE index counter: 5\n");
    MrCCloseCache(cache);
}

// An object that another user could have forged or could block is not used:
// the lookup gives up as if it were absent, and the log says which object
// and whose it is, once, at a level that the default log level shows.
TEST(MrCOpenCache, UntrustedObjectIsIgnoredAndNamed) {
    if (!kxtest::platformHasExtensions()) GTEST_SKIP() << "the owner check is the platform library's";
    struct Case {
        const char *name;
        const char *object;
        const char *file;  // under /dev/shm/<prefix>
        mode_t mode;
        uint16_t localeIndex;
        const char *failure;  // the line of the path that gives up
    };
    const Case cases[] = {
        {"English segment writable by all", kxcache::kEnglishName, kxcache::kEnglishName, 0666, 0,
         "MrCOpenCache: failed SMSharedMemOpen en dbtype: 0, ignoring"},
        {"control segment writable by all", kxcache::kControlName, kxcache::kControlName, 0666, 2,
         "MrCOpenCache: failed SMSharedMemOpen CONTROL dbtype: 0, ignoring"},
        {"non-English segment writable by all", kxcache::kNonEnglishName,
         kxcache::kNonEnglishName, 0666, 3,
         "MrCOpenCache: failed SMSharedMemOpen NONENGLISH dbtype: 0, ignoring"},
        {"lock readable by all", kxcache::kLockName, kxcache::kLockName, 0644, 2,
         "MrCOpenCache: failed to create RW lock, check runtime and IPC permissions"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CacheSpace space;
        Registry r;
        installAll(space, r, 3);
        // Set with chmod after the install, because a mode given at creation would be narrowed by
        // the umask.
        ASSERT_EQ(chmod(space.objectPath(c.file).c_str(), c.mode), 0);
        kxtest::LogCapture log;
        uint32_t kind = kUntouched;
        EXPECT_EQ(MrCOpenCache(c.localeIndex, 0, &kind), nullptr);
        char owner[64];
        // The objects belong to the user running the test, so it is the mode that gets them
        // refused and not a foreign owner. The owner is named in the line all the same.
        std::snprintf(owner, sizeof owner, " owned by uid %u", unsigned(geteuid()));
        char mode[16];
        std::snprintf(mode, sizeof mode, ", mode %04o", unsigned(c.mode));
        const std::string refused = "MrCOpenCache: untrusted cache object /" + space.prefix() +
                                    c.object + owner;
        ASSERT_GE(log.lines().size(), 1u) << log.dump();
        EXPECT_EQ(log.lines()[0].level, 2u) << log.dump();
        // rfind with position 0 tests whether the line starts with the text. What stands between
        // the owner and the mode is left open, and the mode is looked for on its own.
        EXPECT_EQ(log.lines()[0].text.rfind(refused, 0), 0u) << log.dump();
        EXPECT_NE(log.lines()[0].text.find(mode), std::string::npos) << log.dump();
        EXPECT_EQ(log.count(c.failure), 1u) << log.dump();
        // Refused again: said once.
        kxtest::clearLog();
        // The object is still refused and the result still null. What must be missing the second
        // time is the line that names the object.
        EXPECT_EQ(MrCOpenCache(c.localeIndex, 0, &kind), nullptr);
        for (const auto &line : log.lines())
            EXPECT_EQ(line.text.find("untrusted"), std::string::npos) << log.dump();
    }
}

TEST(MrCOpenCache, AnotherProcessSeesTheDemand) {
    CacheSpace space;
    Registry r;
    installAll(space, r, 3);
    // One below the threshold, so the child's single lookup both steps the counter to 5 and sends
    // the event. The parent then has to see the two through its own mapping and its own look at
    // the event.
    putBe16(counterOf(space, 2), 4);
    const pid_t pid = fork();
    if (pid == 0) {
        uint32_t kind = 0;
        MrCache *cache = MrCOpenCache(2, 0, &kind);
        MrCCloseCache(cache);
        // The child cannot report through gtest to the parent, so the exit status carries its
        // verdict: 0 stands for a record of the index kind.
        _exit(cache && kind == MRH_CACHE_INDEX ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(be16(counterOf(space, 2)), 5);
    EXPECT_EQ(space.pendingEvents(), 1);
}

// The inode of a lock object, as /proc/locks shows it.
bool someoneWaitsOn(const std::string &path) {
    // In /proc/locks a blocked request is marked with "->", and the object is given as
    // major:minor:inode followed by a space. The colon and the space around the number keep inode
    // 42 from matching 142. An object that does not exist, or a list that cannot be read, counts
    // as nobody waiting.
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);)
        if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos)
            return true;
    return false;
}

// While the service holds the write lock, an open waits; what the service
// changes meanwhile is what the open then finds.
TEST(MrCOpenCache, WaitsForTheServicesWriteLock) {
    CacheSpace space;
    Registry r;
    installAll(space, r, 2);  // "fr" loaded; "de" would be served by index
    // Two pipes order the two processes: through held the child says that it has the write lock,
    // through go the parent lets it carry on. Without the first, the open could run before the
    // lock is taken.
    int held[2], go[2];
    ASSERT_EQ(pipe(held), 0);
    ASSERT_EQ(pipe(go), 0);
    uint8_t *control = space.bytes(kxcache::kControlName);
    const pid_t pid = fork();
    if (pid == 0) {
        const uint32_t lock = SMRWLCreate(kxcache::kLockName);
        if (lock == 0 || SMRWLWriteLockGet(lock, -1) != 0) _exit(1);
        char c = 'h';
        if (write(held[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) _exit(2);
        // Written while the write lock is held, into the mapping inherited over the fork. Offset 8
        // is the loaded locale, which changes from 2 to 3.
        putBe16(control + 8, 3);  // the service loads "de"
        SMRWLWriteLockRelease(lock);
        SMRWLDestroy(lock);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(held[0], &c, 1), 1);

    // The flag is atomic because the waiting loop reads it while the opener runs. The record and
    // the kind are plain variables and are read after the join.
    std::atomic<bool> done{false};
    uint32_t kind = kUntouched;
    MrCache *cache = nullptr;
    std::thread opener([&] {
        cache = MrCOpenCache(3, 0, &kind);
        done = true;
    });
    // Ends when the opener is seen waiting for the lock or when it has finished, which would mean
    // it did not wait. Watching the list of locks avoids a fixed delay that could be too short on
    // a busy machine.
    while (!done && !someoneWaitsOn(space.objectPath(kxcache::kLockName)))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // An expectation, not an assertion: returning from here would destroy a thread that is still
    // joinable, which ends the program, and would leave the child waiting for its byte.
    EXPECT_FALSE(done.load()) << "the open went on under the write lock";
    ASSERT_EQ(write(go[1], "g", 1), 1);
    opener.join();
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_NE(cache, nullptr);
    // This outcome proves that the loaded locale was read after the lock was had. Read earlier, it
    // would have been 2, and locale 3 would have been served by its index blob.
    EXPECT_EQ(kind, uint32_t{MRH_CACHE_NONENGLISH});
    EXPECT_EQ(readAll(cache), r.de.files[0]);
    MrCCloseCache(cache);
    for (int fd : {held[0], held[1], go[0], go[1]}) close(fd);
}

// A process that may not write the control segment still gets the index;
// its demand is not counted.
TEST(MrCOpenCache, ReadOnlyControlSegmentServesWithoutCounting) {
    if (!kxtest::platformHasExtensions()) GTEST_SKIP() << "the platform attaches the control segment writable";
    CacheSpace space;
    Registry r;
    installAll(space, r, 3);
    putBe16(counterOf(space, 2), 4);
    const bool root = geteuid() == 0;
    // Permission bits do not stop root, so under root the child changes to another user, who gets
    // read access from 0644. Otherwise the child remains the owner, and 0444 takes its write
    // access away.
    ASSERT_EQ(chmod(space.objectPath(kxcache::kControlName).c_str(), root ? 0644 : 0444), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        if (root && setuid(65534) != 0) _exit(10);
        // The child captures its own log, since what it logs after the fork does not reach the
        // parent's memory. Each check has its own exit status, so a failure tells which one it
        // was.
        kxtest::LogCapture log;
        uint32_t kind = 0;
        MrCache *cache = MrCOpenCache(2, 0, &kind);
        if (!cache || kind != MRH_CACHE_INDEX) _exit(1);
        if (be32(cache->blob) != kxcache::indexBlobOf(r.fr.files[0]).size()) _exit(2);
        if (!log.has(4, "MrCOpenCache: control segment is read-only, demand not counted "
                        "ctrlidx: 1\n"))
            _exit(3);
        // The counter is reported as it stands, 4, and not as the 5 that a counted demand would
        // give. The parent checks the same value in the segment and that no event was sent.
        if (!log.has(1, "Cache opened, using fr FILE index counter: 4\n")) _exit(4);
        MrCCloseCache(cache);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(be16(counterOf(space, 2)), 4);
    EXPECT_EQ(space.pendingEvents(), 0);
}

TEST(MrCOpenCache, NullKindIsAccepted) {
    CacheSpace space;
    Registry r;
    installAll(space, r);
    MrCache *cache = MrCOpenCache(0, 0, nullptr);
    ASSERT_NE(cache, nullptr);
    MrCCloseCache(cache);
}

// A record over a 10-byte blob "0123456789" of the English segment, with
// another blob behind it.
class CacheCursor : public ::testing::Test {
  protected:
    void SetUp() override {
        const Image blob = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
        // Lies behind the blob under test, so a read that ran past the ten digits would bring back
        // letters instead of stopping at the end of the segment.
        const Image behind = {'a', 'b', 'c', 'd', 'e', 'f'};
        space_.install(kxcache::kEnglishName,
                       kxcache::buildFullSegment("MRC2", {&blob, &behind}));
        uint32_t kind = 0;
        cache_ = MrCOpenCache(0, 0, &kind);
        // If this fails, gtest skips the test body but still runs TearDown, which then closes a
        // null record; that is allowed.
        ASSERT_NE(cache_, nullptr);
    }
    void TearDown() override { MrCCloseCache(cache_); }
    // The read position, through a read of nothing.
    uint32_t position() {
        uint32_t p = kUntouched;
        EXPECT_EQ(readAndAdvanceMrCache(nullptr, 0, cache_, &p), MR_OK);
        return p - 4;
    }
    CacheSpace space_;
    MrCache *cache_ = nullptr;
};

// A read is all or nothing. From 3, seven bytes remain: asking for 7 succeeds and reports 3 + 7 +
// 4 = 14, asking for 8 copies nothing, leaves the out-parameter and the cursor as they were and
// logs one line with both sizes.
TEST_F(CacheCursor, ReadTable) {
    struct Case {
        const char *name;
        uint32_t from;  // position before the read
        uint32_t size;
        int32_t status;
        const char *bytes;     // what the buffer receives
        uint32_t positionOut;  // the out-parameter; kUntouched when not written
        const char *line;      // level 3, or null for none
    };
    const Case cases[] = {
        {"header-sized read from 0", 0, 4, MR_OK, "0123", 8, nullptr},
        {"all that remains", 3, 7, MR_OK, "3456789", 14, nullptr},
        {"one byte more than remains", 3, 8, MR_ERR_READ, "", kUntouched,
         "readAndAdvanceMrCache: request size: 8 > source size: 7\n"},
        {"nothing at the end", 10, 0, MR_OK, "", 14, nullptr},
        {"one byte at the end", 10, 1, MR_ERR_READ, "", kUntouched,
         "readAndAdvanceMrCache: request size: 1 > source size: 0\n"},
        {"size all ones", 0, 0xFFFFFFFFu, MR_ERR_READ, "", kUntouched,
         "readAndAdvanceMrCache: request size: 4294967295 > source size: 10\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(fseekMrCache(cache_, c.from, 0), 0);
        kxtest::LogCapture log;
        char buffer[16];
        // The buffer is longer than any successful read here, and the filler occurs in neither
        // blob. Bytes written by a refused read, or beyond the requested size, therefore show.
        std::memset(buffer, '#', sizeof buffer);
        uint32_t out = kUntouched;
        EXPECT_EQ(readAndAdvanceMrCache(buffer, c.size, cache_, &out), c.status);
        EXPECT_EQ(out, c.positionOut);
        const size_t n = std::strlen(c.bytes);
        EXPECT_EQ(std::string(buffer, n), c.bytes);
        for (size_t i = n; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], '#') << "byte " << i;
        if (c.line) {
            ASSERT_EQ(log.lines().size(), 1u) << log.dump();
            EXPECT_TRUE(log.has(3, c.line)) << log.dump();
        } else {
            EXPECT_TRUE(log.lines().empty()) << log.dump();
        }
        const uint32_t expectedAt = c.status == MR_OK ? c.from + c.size : c.from;
        EXPECT_EQ(position(), expectedAt) << "cursor";
    }
}

// Whence 0 counts from the start, 1 from the cursor and 2 backwards from the end, so an offset of
// 3 with whence 2 gives 10 - 3 = 7. Offsets are unsigned: uint32_t(-2) from 6 is a huge step
// forward, not a step back to 4, and is refused even though the 32-bit sum would wrap to 4.
TEST_F(CacheCursor, SeekTable) {
    struct Case {
        const char *name;
        uint32_t from;
        uint32_t offset;
        uint16_t whence;
        int32_t result;
        uint32_t to;  // position afterwards
    };
    const Case cases[] = {
        {"start: 0", 5, 0, 0, 0, 0},
        {"start: the end", 0, 10, 0, 0, 10},
        {"start: one past the end", 4, 11, 0, -1, 4},
        {"start: negative offset", 4, uint32_t(-1), 0, -1, 4},
        {"current: forward", 3, 4, 1, 0, 7},
        {"current: exactly to the end", 3, 7, 1, 0, 10},
        {"current: one past the end", 3, 8, 1, -1, 3},
        {"current: at the end only 0", 10, 0, 1, 0, 10},
        {"current: at the end 1", 10, 1, 1, -1, 10},
        {"current: negative offset", 6, uint32_t(-2), 1, -1, 6},
        {"end: 0 is the end", 2, 0, 2, 0, 10},
        {"end: length is the start", 2, 10, 2, 0, 0},
        {"end: 3 back", 0, 3, 2, 0, 7},
        {"end: one before the start", 2, 11, 2, -1, 2},
        {"whence 3", 2, 0, 3, -1, 2},
        {"whence 65535", 2, 0, 65535, -1, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(fseekMrCache(cache_, c.from, 0), 0);
        kxtest::LogCapture log;
        // Cleared first, so that the check after the call shows that a seek leaves errno alone
        // even when it is refused. Refused seeks are silent as well, unlike refused reads.
        errno = 0;
        EXPECT_EQ(fseekMrCache(cache_, c.offset, c.whence), c.result);
        EXPECT_EQ(errno, 0);
        EXPECT_TRUE(log.lines().empty()) << log.dump();
        EXPECT_EQ(position(), c.to);
    }
}

TEST_F(CacheCursor, AtTheEndAReadFails) {
    ASSERT_EQ(fseekMrCache(cache_, 10, 0), 0);
    char byte = '#';
    // The out-parameter for the position may be null. The byte must keep its filler, since nothing
    // is copied at the end of the blob.
    EXPECT_EQ(readAndAdvanceMrCache(&byte, 1, cache_, nullptr), MR_ERR_READ);
    EXPECT_EQ(byte, '#');
}

// The service must not change a blob under its readers; if it does, reads
// still stay inside the segment.
TEST_F(CacheCursor, BlobLengthChangedAfterTheOpenStaysInsideTheSegment) {
    if (!kxtest::platformHasExtensions()) GTEST_SKIP() << "the segment's size is not known";
    uint8_t *segment = space_.bytes(kxcache::kEnglishName);
    const uint32_t size = space_.size(kxcache::kEnglishName);
    const uint32_t offset = be32(segment + 8);
    const uint32_t held = size - offset - 4;  // what really follows the length word
    // Makes sure that the bytes up to the segment's end are more than the blob's real ten.
    // Otherwise the positions below could not tell a limit set by the segment from the length
    // found at the open.
    ASSERT_GT(held, 10u);
    // The length is changed under an open record to a value far beyond the segment. The seek to
    // the end then has to stop at held, the last position that the segment can back.
    putBe32(segment + offset, 0xFFFFFF00u);
    EXPECT_EQ(fseekMrCache(cache_, 0, 2), 0);
    EXPECT_EQ(position(), held);
    EXPECT_EQ(fseekMrCache(cache_, held + 1, 0), -1);
    ASSERT_EQ(fseekMrCache(cache_, 0, 0), 0);
    Image buffer(held + 1, 0);
    // One byte too many is refused and leaves the cursor at 0, which the next read depends on: it
    // takes all of held from the start and must succeed.
    EXPECT_EQ(readAndAdvanceMrCache(buffer.data(), held + 1, cache_, nullptr), MR_ERR_READ);
    EXPECT_EQ(readAndAdvanceMrCache(buffer.data(), held, cache_, nullptr), MR_OK);
}

TEST(MrCache, NullAndEmptyRecords) {
    EXPECT_EQ(readAndAdvanceMrCache(nullptr, 0, nullptr, nullptr), MR_ERR_READ);
    EXPECT_EQ(fseekMrCache(nullptr, 0, 0), -1);
    MrCCloseCache(nullptr);
    // A zeroed record has no blob behind it. Reading from it and seeking in it fail like they do
    // for a null record, without a log line and without writing the position.
    MrCache empty{};
    uint32_t position = kUntouched;
    char byte = 0;
    kxtest::LogCapture log;
    EXPECT_EQ(readAndAdvanceMrCache(&byte, 1, &empty, &position), MR_ERR_READ);
    EXPECT_EQ(position, kUntouched);
    EXPECT_EQ(fseekMrCache(&empty, 0, 0), -1);
    EXPECT_TRUE(log.lines().empty()) << log.dump();
}

}  // namespace
