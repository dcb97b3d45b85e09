// The order of the cache client's platform calls and log lines. This
// program defines the platform's segment, lock and event calls itself (the
// library calls them by name, so it reaches these), records each call, and
// passes it on to the platform library.
#include <dlfcn.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache_fixture.h"
#include "cache_layout.h"
#include "kxmsgreg.h"
#include "kxsupt.h"
#include "log_capture.h"

namespace {

// One platform call as a wrapper saw it. The wrappers append these through record(), and trace()
// later merges them with the captured log, using linesBefore as the only link between the two
// sequences. It counts from the last clearing of the log, so it has meaning only within one
// startTrace() span.
struct Call {
    std::string what;
    size_t linesBefore;  // log lines captured when the call was made
};

// Guards calls and handleNames. It is not recursive, so a wrapper must let go of it before it
// calls record().
std::mutex traceMutex;
std::vector<Call> calls;
// Detaching passes only a handle, so the name given at attach is kept here for the "detach" row.
// Entries are not erased; a handle number given out again overwrites its old name.
std::map<uint32_t, std::string> handleNames;
// Run by the read-unlock wrapper once the lock is really released; empty means nothing happens. It
// is read without traceMutex, so set it only while no other thread is making platform calls.
std::function<void()> afterReadUnlock;

void record(const std::string &what) {
    // Counted before traceMutex is taken, so the log capture is not entered with that mutex held.
    const size_t lines = kxtest::logLines().size();
    std::lock_guard<std::mutex> lock(traceMutex);
    calls.push_back({what, lines});
}

template <typename F>
F next(const char *name) {
    // RTLD_NEXT skips this program's own definition and finds the platform library's; calling by
    // plain name would enter the wrapper again without end. The cast is unchecked, so F must match
    // the real signature exactly.
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Empties log and calls together: if one kept its old entries, linesBefore would point at the
// wrong lines. Whatever the set-up recorded is dropped as well.
void startTrace() {
    kxtest::clearLog();
    std::lock_guard<std::mutex> lock(traceMutex);
    calls.clear();
}

// The calls and the log lines in the order they happened.
std::vector<std::string> trace() {
    const auto lines = kxtest::logLines();
    std::vector<std::string> out;
    size_t shown = 0;
    // Emits the lines not yet shown, up to a call's count; `shown` only moves forward, so no line
    // appears twice. With the bad English signature, attach was recorded at 0 lines and detach at
    // 1, which gives attach, the log line, then detach.
    auto showLines = [&](size_t upTo) {
        for (; shown < upTo && shown < lines.size(); ++shown) {
            std::string text = lines[shown].text;
            if (!text.empty() && text.back() == '\n') text.pop_back();
            out.push_back("log " + std::to_string(lines[shown].level) + " " + text);
        }
    };
    std::lock_guard<std::mutex> lock(traceMutex);
    for (const Call &c : calls) {
        showLines(c.linesBefore);
        out.push_back(c.what);
    }
    // Lines logged after the last call belong to no call's count and are added here.
    showLines(lines.size());
    return out;
}

std::string dump(const std::vector<std::string> &rows) {
    std::string s;
    for (const auto &r : rows) s += "  " + r + "\n";
    return s;
}

}  // namespace

extern "C" {

uint32_t SMSharedMemOpen(const char *name) {
    const uint32_t h = next<uint32_t (*)(const char *)>("SMSharedMemOpen")(name);
    // Recorded after the real call, because the row tells whether it failed; a handle of 0 is the
    // failure.
    record(std::string("attach ") + name + (h ? "" : " failed"));
    std::lock_guard<std::mutex> lock(traceMutex);
    if (h) handleNames[h] = name;
    return h;
}

int SMSharedMemFree(uint32_t handle) {
    std::string name;
    {
        // The block ends the lock before record() takes the same mutex; without it this call would
        // deadlock. An unknown handle yields an empty name.
        std::lock_guard<std::mutex> lock(traceMutex);
        name = handleNames[handle];
    }
    record("detach " + name);
    return next<int (*)(uint32_t)>("SMSharedMemFree")(handle);
}

uint32_t SMRWLCreate(const char *name) {
    const uint32_t h = next<uint32_t (*)(const char *)>("SMRWLCreate")(name);
    record(std::string("lock handle ") + name + (h ? "" : " failed"));
    return h;
}

int SMRWLReadLockGet(uint32_t handle, int32_t waitMs) {
    // Recorded before it is passed on, so the row is there even while the real call is still
    // waiting.
    record("read lock " + std::to_string(waitMs));
    return next<int (*)(uint32_t, int32_t)>("SMRWLReadLockGet")(handle, waitMs);
}

int SMRWLReadLockRelease(uint32_t handle) {
    record("read unlock");
    const int rc = next<int (*)(uint32_t)>("SMRWLReadLockRelease")(handle);
    // Runs after the real release but before the client regains control, so a test can change the
    // segment exactly between the release and the client's next step.
    if (afterReadUnlock) afterReadUnlock();
    return rc;
}

int SMRWLDestroy(uint32_t handle) {
    record("lock handle closed");
    return next<int (*)(uint32_t)>("SMRWLDestroy")(handle);
}

uint32_t SMEventOpen(const char *name) {
    const uint32_t h = next<uint32_t (*)(const char *)>("SMEventOpen")(name);
    record(std::string("event open ") + name + (h ? "" : " failed"));
    return h;
}

int SMEventSet(uint32_t handle) {
    record("event set");
    return next<int (*)(uint32_t)>("SMEventSet")(handle);
}

int SMEventDestroy(uint32_t handle) {
    record("event closed");
    return next<int (*)(uint32_t)>("SMEventDestroy")(handle);
}

}  // extern "C"

namespace {

using kxcache::Image;
using kxcachetest::CacheSpace;
using kxcachetest::LocaleSet;

// Owns the images that install() points the control layout at, so it must live until the segments
// are built.
struct Registry {
    LocaleSet en{"en"}, fr{"fr"}, de{"de"};
};

// "en" and "de" (loaded) in full, the index of "fr" with its counter at 4;
// `mangle` may change a segment's bytes before it is installed. Unless
// `kept`, the segments carry no withdrawal mark, as another builder's: every
// lookup then attaches and detaches them in the order traced here.
void install(CacheSpace &space, const Registry &r, bool withNonEnglish,
             const std::function<void(const char *, Image &)> &mangle, bool kept = false) {
    Image english = kxcache::buildFullSegment("MRC2", r.en.all());
    Image nonEnglish = kxcache::buildFullSegment("MRC3", r.de.all());
    kxcache::ControlSpec layout;
    layout.loadedLocaleIndex = 3;
    // Slot 1 belongs to locale index 2, "fr": a first lookup counts 4 up to 5, the number in the
    // expected line. Only its messages file is given below, so a lookup of dbtype 1 meets an empty
    // offset.
    layout.counters[1] = 4;
    layout.files[1] = {&r.fr.files[0], nullptr, nullptr};
    Image control = kxcache::buildControlSegment(layout);
    if (!kept)
        for (Image *segment : {&english, &nonEnglish, &control})
            kxcachetest::putBe16(segment->data() + kx::cache::kMarkAt, 0);
    if (mangle) {
        // Called for all three segments, even one that is then not installed, so a mangle has to
        // check the name and leave the others alone.
        mangle(kxcache::kEnglishName, english);
        mangle(kxcache::kNonEnglishName, nonEnglish);
        mangle(kxcache::kControlName, control);
    }
    space.install(kxcache::kEnglishName, english);
    if (withNonEnglish) space.install(kxcache::kNonEnglishName, nonEnglish);
    space.install(kxcache::kControlName, control);
    space.installLockAndEvent();
}

// Spoils the first signature byte of the one segment named `which`: "MRC2" becomes "?RC2", as the
// expected log lines quote it.
void badSignature(const char *which, const char *name, Image &bytes) {
    if (std::string(which) == name) bytes[0] = '?';
}

TEST(MrCOpenCacheOrder, StepsOfEveryPath) {
    using Mangle = std::function<void(const char *, Image &)>;
    struct Case {
        const char *name;
        uint16_t localeIndex;
        uint32_t dbtype;
        bool withNonEnglish;
        Mangle mangle;
        bool served;
        std::vector<std::string> steps;
    };
    // The start shared by every case with a non-English locale index; with() appends what differs.
    // The English cases (index 0) take none of these steps.
    const std::vector<std::string> underLock = {"lock handle 2MRCCtrlRWLock", "read lock -1",
                                                "attach 3MRCSmControl"};
    auto with = [&](std::vector<std::string> tail) {
        std::vector<std::string> all = underLock;
        all.insert(all.end(), tail.begin(), tail.end());
        return all;
    };
    const Case cases[] = {
        {"English: no lock, no control segment", 0, 0, true, nullptr, true,
         {"attach 4MRCSmEnglish", "log 1 Cache opened, using en full cache"}},
        {"English signature", 0, 0, true,
         [](const char *n, Image &b) { badSignature(kxcache::kEnglishName, n, b); }, false,
         {"attach 4MRCSmEnglish", "log 2 MrCOpenCache: failed signature check, found: ?RC2",
          "detach 4MRCSmEnglish"}},
        {"FILE index: count, event, release, then the line", 2, 0, true, nullptr, true,
         with({"event open 1MRCEventSem",
               "log 1 MrCOpenCache: sending event signal to worker thread ctrlidx: 1",
               "event set", "event closed", "read unlock", "lock handle closed",
               "log 1 Cache opened, using fr FILE index counter: 5"})},
        {"full non-English: control detached before the lock is released", 3, 0, true, nullptr,
         true,
         with({"detach 3MRCSmControl", "read unlock", "lock handle closed",
               "attach 5MRCSmNonEnglish", "log 1 Cache opened, using de full cache"})},
        {"non-English segment missing", 3, 0, false, nullptr, false,
         with({"detach 3MRCSmControl", "read unlock", "lock handle closed",
               "attach 5MRCSmNonEnglish failed",
               "log 4 MrCOpenCache: failed SMSharedMemOpen NONENGLISH dbtype: 0, ignoring"})},
        {"non-English signature", 3, 0, true,
         [](const char *n, Image &b) { badSignature(kxcache::kNonEnglishName, n, b); }, false,
         with({"detach 3MRCSmControl", "read unlock", "lock handle closed",
               "attach 5MRCSmNonEnglish",
               "log 2 MrCOpenCache: failed signature check, found: ?RC3",
               "detach 5MRCSmNonEnglish"})},
        {"control signature: lock released, then the segment", 2, 0, true,
         [](const char *n, Image &b) { badSignature(kxcache::kControlName, n, b); }, false,
         with({"log 2 MrCOpenCache: failed signature check, found: ?RC1", "read unlock",
               "lock handle closed", "detach 3MRCSmControl"})},
        {"index offset empty", 2, 1, true, nullptr, false,
         with({"log 3 MrCOpenCache: MrIndex offset empty dbtype: 1 localeIndex: 2, ignoring",
               "read unlock", "lock handle closed", "detach 3MRCSmControl"})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CacheSpace space;
        Registry r;
        install(space, r, c.withNonEnglish, c.mangle);
        startTrace();
        uint32_t kind = 0;
        MrCache *cache = MrCOpenCache(c.localeIndex, c.dbtype, &kind);
        // Taken before the close below, so a served case's final detach is not among its steps.
        const auto steps = trace();
        EXPECT_EQ(cache != nullptr, c.served);
        EXPECT_EQ(steps, c.steps) << dump(steps);
        MrCCloseCache(cache);
    }
}

// Only the lock and the event exist, so attaching the control segment fails while the read lock is
// held. The failure path must still release the lock and close its handle, or later writers would
// be held up.
TEST(MrCOpenCacheOrder, ControlSegmentMissingReleasesTheLock) {
    CacheSpace space;
    space.installLockAndEvent();
    startTrace();
    uint32_t kind = 0;
    EXPECT_EQ(MrCOpenCache(4, 2, &kind), nullptr);
    const std::vector<std::string> expected = {
        "lock handle 2MRCCtrlRWLock", "read lock -1", "attach 3MRCSmControl failed",
        "log 4 MrCOpenCache: failed SMSharedMemOpen CONTROL dbtype: 2, ignoring", "read unlock",
        "lock handle closed"};
    EXPECT_EQ(trace(), expected) << dump(trace());
}

TEST(MrCOpenCacheOrder, CloseDetachesTheSegment) {
    CacheSpace space;
    Registry r;
    install(space, r, true, nullptr);
    uint32_t kind = 0;
    MrCache *cache = MrCOpenCache(2, 0, &kind);
    ASSERT_NE(cache, nullptr);
    // Started after the open, so only the close is traced. An index handle keeps the control
    // segment attached, while lock and event were already given back during the open.
    startTrace();
    MrCCloseCache(cache);
    EXPECT_EQ(trace(), std::vector<std::string>{"detach 3MRCSmControl"}) << dump(trace());
}

// Segments marked by their builder stay attached between lookups: a lookup
// through them makes no segment call, the lock and the event are the
// design's, and a segment marked withdrawn is attached anew (the old one
// detached once nothing uses it). The control segment, which the objects'
// group may write, is attached at each lookup.
TEST(MrCOpenCacheOrder, KeptSegmentsAreAttachedOnceUntilWithdrawn) {
    CacheSpace space;
    Registry r;
    install(space, r, true, nullptr, true);
    uint32_t kind = 0;
    // Attaches each segment for the first time, untraced. The "fr" lookup also raises its counter
    // from 4 to 5, which is why the traced one below reports 6.
    for (uint16_t locale : {0, 2, 3}) MrCCloseCache(MrCOpenCache(locale, 0, &kind));

    startTrace();
    MrCCloseCache(MrCOpenCache(0, 0, &kind));
    MrCCloseCache(MrCOpenCache(3, 0, &kind));
    MrCCloseCache(MrCOpenCache(2, 0, &kind));
    const std::vector<std::string> again = {
        "log 1 Cache opened, using en full cache",
        "lock handle 2MRCCtrlRWLock", "read lock -1", "attach 3MRCSmControl", "detach 3MRCSmControl",
        "read unlock", "lock handle closed",
        "log 1 Cache opened, using de full cache",
        "lock handle 2MRCCtrlRWLock", "read lock -1", "attach 3MRCSmControl", "event open 1MRCEventSem",
        "log 1 MrCOpenCache: sending event signal to worker thread ctrlidx: 1", "event set",
        "event closed", "read unlock", "lock handle closed",
        "log 1 Cache opened, using fr FILE index counter: 6", "detach 3MRCSmControl"};
    EXPECT_EQ(trace(), again) << dump(trace());

    // Replaced the way the service replaces it: marked, then renamed over.
    space.install(kxcache::kEnglishName, kxcache::buildFullSegment("MRC2", r.en.all()));
    startTrace();
    // Finds the kept segment withdrawn, attaches the new one and only then detaches the old; the
    // second lookup uses the new attachment without any segment call.
    MrCCloseCache(MrCOpenCache(0, 0, &kind));
    MrCCloseCache(MrCOpenCache(0, 0, &kind));
    const std::vector<std::string> replaced = {
        "attach 4MRCSmEnglish", "detach 4MRCSmEnglish", "log 1 Cache opened, using en full cache",
        "log 1 Cache opened, using en full cache"};
    EXPECT_EQ(trace(), replaced) << dump(trace());
}

// The FILE-index line reads the counter again after the lock is released,
// so it shows what other processes counted in the meantime.
TEST(MrCOpenCacheOrder, CounterLineReadsTheSegmentAfterTheRelease) {
    CacheSpace space;
    Registry r;
    install(space, r, true, nullptr);
    // Counters are two bytes each from byte 10 of the control segment, so slot 1 is at byte 12.
    // The fixture keeps the segment attached, which keeps the pointer valid for the hook.
    uint8_t *counter = space.bytes(kxcache::kControlName) + 10 + 2 * 1;
    // The lookup itself counts 4 up to 5 under the lock; the hook then writes 40, so a line built
    // from a value remembered under the lock would show 5.
    afterReadUnlock = [counter] { kxcachetest::putBe16(counter, 40); };
    kxtest::LogCapture log;
    uint32_t kind = 0;
    MrCache *cache = MrCOpenCache(2, 0, &kind);
    // Cleared before the assertion, which may leave the test early: the hook would otherwise stay
    // set for later tests with a pointer into this test's segment.
    afterReadUnlock = nullptr;
    ASSERT_NE(cache, nullptr);
    EXPECT_TRUE(log.has(1, "Cache opened, using fr FILE index counter: 40\n")) << log.dump();
    MrCCloseCache(cache);
}

}  // namespace
