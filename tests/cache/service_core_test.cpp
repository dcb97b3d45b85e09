// The service's core driven through its phases with a fake clock, a fake
// set of cache objects and a fake registry directory: no process, no sleep.
// The driver moves the clock only to the deadlines the core gives, so a
// step that forgets its deadline stalls the test, and one that retries at
// once shows as a run of steps.
//
// The fakes check the rules that keep lookups right at every call: no file
// moves into the directory while a published object holds its old image or
// before the grace period since it was withdrawn, and no non-English
// segment of another locale is published before the control has named no
// locale for the grace period.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core.h"

namespace {

using kxcached::Core;
using kxcached::CoreSettings;
using kxcached::Counters;
using kxcached::kLocaleCount;
using kxcached::kNever;
using kxcached::LocalePolicy;
using kxcached::Failure;
using kxcached::Millis;
using kxcached::PolicySettings;
using kxcached::SlotSet;
using kxcached::TryLock;
using kxcached::UpdatePhase;

constexpr int kFr = 2, kDe = 3;
constexpr Millis kGrace = 200;

struct FakeClock : kxcached::Clock {
    Millis t = 1000;
    Millis now() const override { return t; }
};

// The registry directory: per file the version on disk and the version read.
struct FakeDirectory : kxcached::RegistryDirectory {
    int version[kLocaleCount][3] = {}, readVersion[kLocaleCount][3] = {};
    bool present[kLocaleCount][3] = {};
    bool incomingBusy = false, incomingHeld = false, pending = false;
    SlotSet staged{};
    int moveFailures = 0, moves = 0;
    std::string lastError;
    // Set by the fixture: checks made when files move in.
    std::function<void(int, uint32_t)> beforeMove;

    FakeDirectory() {
        for (int l : {0, kFr, kDe})
            for (uint32_t d = 0; d < 3; ++d) present[l][d] = true;
    }
    bool read(int l, uint32_t d) override {
        readVersion[l][d] = version[l][d];
        return true;
    }
    bool has(int l, uint32_t d) const override { return present[l][d]; }
    std::string where() const override { return "/reg"; }
    std::string fileName(int l, uint32_t d) const override {
        static const char *const kinds[] = {"mrmessages", "mrstringmap", "mrnumericmap"};
        return std::string(kinds[d]) + "-" + kxcached::kLocales[l] + ".bin";
    }
    // Each version read of a file is one byte longer.
    uint64_t size(int l, uint32_t d) const override { return present[l][d] ? 100 * (d + 1) + readVersion[l][d] : 0; }
    bool changed(int l, uint32_t d) const override { return version[l][d] != readVersion[l][d]; }
    bool staging() const override { return true; }
    TryLock tryIncoming() override {
        if (incomingBusy) return TryLock::busy;
        incomingHeld = true;
        return TryLock::taken;
    }
    void releaseIncoming() override { incomingHeld = false; }
    std::string incomingHolder() const override { return "pid 4242"; }
    bool batchPending() const override { return pending; }
    bool stagedSlots(SlotSet &out) override {
        out = staged;
        return true;
    }
    Failure moveStaged() override {
        EXPECT_TRUE(incomingHeld) << "files moved without the staging lock";
        if (moveFailures > 0) {
            --moveFailures;
            lastError = "cannot move .incoming/mrmessages-fr.bin: Permission denied";
            return Failure::kDenied;
        }
        for (int l = 0; l < kLocaleCount; ++l)
            for (uint32_t d = 0; d < 3; ++d)
                if (staged[l][d]) {
                    if (beforeMove) beforeMove(l, d);
                    ++version[l][d];
                    present[l][d] = true;
                    staged[l][d] = false;
                }
        ++moves;
        return Failure::kNone;
    }
    void finishBatch() override { pending = false; }
    std::string error() const override { return lastError; }
    // A change made by hand.
    void change(int l, uint32_t d) { ++version[l][d]; }
};

// The cache objects: which version of which file each one holds.
struct FakeStore : kxcached::CacheStore {
    struct Full {
        bool exists = false;
        int locale = 0;
        int held[3] = {-1, -1, -1};  // the version of each file; -1 none
    };
    struct Control {
        bool exists = false;
        int loaded = 0;
        int held[kLocaleCount][3];
    };
    const FakeClock *clock;
    const FakeDirectory *dir;
    Full english, nonEnglish;
    Control control;
    Counters counts{};
    bool lockBusy = false, locked = false;
    std::string lockHolder;  // who the busy lock is said to be held by
    int failFull = 0, failControl = 0;
    int calls = 0, fullPublishes = 0;
    Millis unnamedAt = -1000000;  // when the control last stopped naming a locale
    std::string lastError;

    FakeStore(const FakeClock &c, const FakeDirectory &d) : clock(&c), dir(&d) {
        for (auto &row : control.held) std::fill(std::begin(row), std::end(row), -1);
    }
    bool publishFull(int locale, const std::array<bool, 3> &files) override {
        ++calls;
        if (failFull > 0) {
            --failFull;
            lastError = "cannot make a new 4MRCSmEnglish: No space left on device";
            return false;
        }
        Full &f = locale == 0 ? english : nonEnglish;
        if (locale != 0 && f.exists && f.locale != locale) {
            EXPECT_TRUE(!control.exists || control.loaded == 0) << "replaced while the control names it";
            EXPECT_GE(clock->now() - unnamedAt, kGrace) << "another locale before the grace period";
        }
        f.exists = true;
        f.locale = locale;
        for (uint32_t d = 0; d < 3; ++d) f.held[d] = files[d] ? dir->readVersion[locale][d] : -1;
        ++fullPublishes;
        return true;
    }
    bool removeFull(int locale) override {
        ++calls;
        (locale == 0 ? english : nonEnglish) = Full{};
        return true;
    }
    TryLock tryWriteLock() override {
        ++calls;
        if (lockBusy) return TryLock::busy;
        locked = true;
        return TryLock::taken;
    }
    void releaseWriteLock() override { locked = false; }
    std::string writeLockHolder() const override { return lockHolder; }
    bool publishControl(int loaded, const SlotSet &files, int reset) override {
        ++calls;
        EXPECT_TRUE(locked) << "control changed without the write lock";
        if (failControl > 0) {
            --failControl;
            lastError = "cannot publish 3MRCSmControl: No space left on device";
            return false;
        }
        if (control.exists && control.loaded != 0 && loaded != control.loaded) unnamedAt = clock->now();
        if (loaded != 0) {
            EXPECT_TRUE(nonEnglish.exists && nonEnglish.locale == loaded) << "names a locale it does not hold";
        }
        control.exists = true;
        control.loaded = loaded;
        for (int l = 0; l < kLocaleCount; ++l)
            for (uint32_t d = 0; d < 3; ++d) control.held[l][d] = l > 0 && files[l][d] ? dir->readVersion[l][d] : -1;
        if (reset) counts[size_t(reset - 1)] = 0;
        return true;
    }
    bool removeControl() override {
        ++calls;
        EXPECT_TRUE(locked);
        control.exists = false;
        return true;
    }
    Counters counters() const override { return counts; }
    std::string error() const override { return lastError; }

    // Some published object holds this file.
    bool holds(int l, uint32_t d) const {
        if (l == 0) return english.exists && english.held[d] >= 0;
        return (control.exists && control.held[l][d] >= 0) ||
               (nonEnglish.exists && nonEnglish.locale == l && nonEnglish.held[d] >= 0);
    }
};

struct Lines : kxcached::Reporter {
    std::vector<std::string> reports, complaints, notes;
    void report(const std::string &l) override { reports.push_back(l); }
    void complain(const std::string &l) override { complaints.push_back(l); }
    void notify(const char *s) override { notes.push_back(s); }
    int count(const std::string &prefix) const {
        return int(std::count_if(reports.begin(), reports.end(),
                                 [&](const std::string &r) { return r.rfind(prefix, 0) == 0; }));
    }
};

class ServiceCore : public ::testing::Test {
  public:
    // A fresh world for the next case of a table.
    void reset() {
        core_.reset();
        clock_ = FakeClock{};
        dir_ = FakeDirectory{};
        store_ = FakeStore(clock_, dir_);
        lines_ = Lines{};
    }
    void make(int locale = kFr, Millis residency = 0, bool oldControl = false, bool oldNonEnglish = false) {
        CoreSettings s;
        s.locale = locale;
        s.grace = kGrace;
        s.policy.residency = residency;
        s.policy.window = 60000;
        // A file moves in only when nothing published holds it and its
        // withdrawal is a grace period old.
        dir_.beforeMove = [this](int l, uint32_t d) {
            EXPECT_FALSE(store_.holds(l, d)) << "moved in while published, file " << l << "/" << d;
            EXPECT_GE(clock_.t - withdrawnAt_, kGrace) << "moved in before the grace period";
        };
        core_ = std::make_unique<Core>(s, clock_, store_, dir_, lines_);
        core_->begin(oldControl, oldNonEnglish);
    }
    // Installed with fr loaded.
    void start() {
        make(kFr);
        run(clock_.t);
    }
    // Steps until `until`, moving the clock only to the deadlines given.
    // Gives the number of steps; a step that is due again at once, over and
    // over, fails the test.
    int run(Millis until) {
        int steps = 0, atOnce = 0;
        for (;;) {
            const Millis next = core_->step();
            ++steps;
            recordWithdrawal();
            if (next <= clock_.t) {
                EXPECT_LT(++atOnce, 10) << "steps again at once";
                if (atOnce >= 10) return steps;
                continue;
            }
            atOnce = 0;
            if (next == kNever || next > until) break;
            clock_.t = next;
        }
        clock_.t = std::max(clock_.t, until);
        return steps;
    }
    void recordWithdrawal() {
        bool held = false;
        for (int l = 0; l < kLocaleCount; ++l)
            for (uint32_t d = 0; d < 3; ++d) held = held || (dir_.staged[l][d] && store_.holds(l, d));
        if (held) withdrawnAt_ = kNever / 2;
        else if (withdrawnAt_ == kNever / 2) withdrawnAt_ = clock_.t;
    }
    void stage(int l, uint32_t d) {
        dir_.staged[l][d] = true;
        dir_.pending = true;
        withdrawnAt_ = clock_.t;
        core_->commitMayBePending();
    }
    void changeByHand(int l, uint32_t d) {
        dir_.change(l, d);
        SlotSet named{};
        named[l][d] = true;
        core_->filesMayHaveChanged(named);
    }
    // Demand for `l` as the clients count it: `n` lookups, the event set.
    void ask(int l, int n) {
        store_.counts[size_t(l - 1)] = uint16_t(store_.counts[size_t(l - 1)] + n);
        core_->demand();
    }
    bool servesCurrent(int l) const {
        const FakeStore::Full &f = l == 0 ? store_.english : store_.nonEnglish;
        if (!f.exists || f.locale != l) return false;
        for (uint32_t d = 0; d < 3; ++d)
            if (dir_.present[l][d] && f.held[d] != dir_.version[l][d]) return false;
        return true;
    }

    FakeClock clock_;
    FakeDirectory dir_;
    FakeStore store_{clock_, dir_};
    Lines lines_;
    std::unique_ptr<Core> core_;
    Millis withdrawnAt_ = 0;
};

// ---- Start ------------------------------------------------------------------------

TEST_F(ServiceCore, AStartInstallsEverythingAtOnceWhenNoControlWasLeft) {
    start();
    EXPECT_TRUE(core_->installed());
    EXPECT_TRUE(servesCurrent(0));
    EXPECT_TRUE(servesCurrent(kFr));
    EXPECT_EQ(store_.control.loaded, kFr);
    EXPECT_EQ(lines_.reports,
              std::vector<std::string>{
                  "installed: /reg, generation 1: en fr de, 9 files, 1800 bytes (mrmessages-en.bin 100, "
                  "mrstringmap-en.bin 200, mrnumericmap-en.bin 300, mrmessages-fr.bin 100, mrstringmap-fr.bin 200, "
                  "mrnumericmap-fr.bin 300, mrmessages-de.bin 100, mrstringmap-de.bin 200, mrnumericmap-de.bin 300); "
                  "loaded fr"});
    EXPECT_EQ(lines_.notes, std::vector<std::string>{"READY=1"});
    EXPECT_EQ(core_->generation(), 1u);
    EXPECT_EQ(core_->served().size(), 9u);
}

TEST_F(ServiceCore, AStartOverALeftControlNamesNoLocaleForTheGracePeriod) {
    make(kDe, 0, true, true);
    const Millis start = clock_.t;
    run(start + kGrace - 1);
    EXPECT_FALSE(core_->installed());
    EXPECT_TRUE(store_.control.exists);
    EXPECT_EQ(store_.control.loaded, 0);
    EXPECT_FALSE(store_.nonEnglish.exists) << "the left segment, of a locale not known, is gone";
    EXPECT_EQ(core_->switchPhase(), kxcached::SwitchPhase::grace);
    run(start + kGrace);
    EXPECT_TRUE(core_->installed());
    EXPECT_EQ(store_.control.loaded, kDe);
    EXPECT_TRUE(servesCurrent(kDe));
}

// An updater that found no service running moves its files in itself
// under the staging lock; a service that starts meanwhile read some files
// before the move. It publishes nothing while the lock is held, and looks at
// every file again once it was had: no segment describes a file replaced
// behind it (the move's directory event may come after the first step).
TEST_F(ServiceCore, AStartPublishesNothingWhileAnUpdaterWithNoServiceHoldsTheStagingLock) {
    make(kFr);
    dir_.incomingBusy = true;
    const int steps = run(clock_.t + 3000);
    EXPECT_LE(steps, 15) << "tried again, not spun";
    EXPECT_FALSE(store_.english.exists || store_.control.exists || store_.nonEnglish.exists);
    EXPECT_FALSE(core_->installed());
    EXPECT_FALSE(dir_.incomingHeld);
    dir_.change(kFr, 0);  // moved in by the updater, no event seen yet
    dir_.change(0, 0);
    dir_.incomingBusy = false;
    run(clock_.t + 2000);
    EXPECT_TRUE(core_->installed());
    EXPECT_FALSE(dir_.incomingHeld) << "let go at once";
    EXPECT_TRUE(servesCurrent(kFr));
    EXPECT_TRUE(servesCurrent(0));
    EXPECT_EQ(store_.control.held[kFr][0], dir_.version[kFr][0]);
}

TEST_F(ServiceCore, AStartStoppedBeforeItIsInstalledChangesNothingMore) {
    make(kDe, 0, true, true);
    run(clock_.t + kGrace / 2);
    const int calls = store_.calls;
    core_->stop();
    run(clock_.t + 10 * kGrace);
    EXPECT_FALSE(core_->installed());
    EXPECT_EQ(store_.calls, calls);
    EXPECT_TRUE(lines_.reports.empty());
}

// ---- Changes by hand ------------------------------------------------------------------

// The row: a de file changed during the grace period of a switch to de was
// built out of the new segment and never put back.
TEST_F(ServiceCore, AFileOfTheLocaleSwitchedToChangedDuringTheGraceIsRepublished) {
    start();
    ask(kDe, 5);
    run(clock_.t);
    ASSERT_EQ(store_.control.loaded, 0) << "the switch withdrew fr";
    ASSERT_EQ(core_->switchPhase(), kxcached::SwitchPhase::grace);
    clock_.t += kGrace / 2;
    changeByHand(kDe, 0);
    run(clock_.t + 10 * kGrace);
    EXPECT_EQ(store_.control.loaded, kDe);
    EXPECT_TRUE(servesCurrent(kDe)) << "held de messages version " << store_.nonEnglish.held[0] << ", on disk "
                                    << dir_.version[kDe][0];
    EXPECT_EQ(store_.control.held[kDe][0], dir_.version[kDe][0]);
    EXPECT_EQ(lines_.count("loaded de"), 1);
    EXPECT_EQ(lines_.count("updated"), 1);
}

TEST_F(ServiceCore, AFileChangedByHandIsWithdrawnAtOnceAndReadOnceLeftAlone) {
    struct Case {
        const char *name;
        int locale;
    };
    const Case cases[] = {{"English", 0}, {"the loaded locale", kFr}, {"a FILE index", kDe}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        start();
        changeByHand(c.locale, 1);
        run(clock_.t);
        EXPECT_FALSE(store_.holds(c.locale, 1)) << "withdrawn at once";
        // Changed again before it settled: the quiet period starts again.
        clock_.t += kGrace - 1;
        changeByHand(c.locale, 1);
        run(clock_.t + kGrace - 1);
        EXPECT_FALSE(store_.holds(c.locale, 1));
        run(clock_.t + 1);
        EXPECT_TRUE(store_.holds(c.locale, 1));
        if (c.locale != kDe) {
            EXPECT_TRUE(servesCurrent(c.locale));
        }
        EXPECT_EQ(lines_.count("updated"), 1);
        // The line names the file that changed, its size before and now,
        // and the new generation.
        EXPECT_EQ(lines_.reports.back(), "updated: /reg, generation 2: " + dir_.fileName(c.locale, 1) +
                                             " 202 (was 200); en fr de, 9 files, 1802 bytes; loaded fr");
        EXPECT_EQ(core_->generation(), 2u);
    }
}

// ---- Failures ---------------------------------------------------------------------------

TEST_F(ServiceCore, AFailedPublishIsOneLineAndARetryLaterNeverALoop) {
    start();
    store_.failFull = 6;  // /dev/shm full for a while
    changeByHand(0, 0);
    const Millis changed = clock_.t;
    const int steps = run(changed + 60000);
    EXPECT_LE(steps, 20) << "retried with a growing back-off";
    EXPECT_EQ(lines_.complaints.size(), 1u);
    if (!lines_.complaints.empty()) {
        EXPECT_NE(lines_.complaints[0].find("No space left on device"), std::string::npos) << lines_.complaints[0];
    }
    EXPECT_TRUE(servesCurrent(0)) << "published once it could be";
    EXPECT_EQ(lines_.count("updated"), 1);
}

TEST_F(ServiceCore, AControlThatCannotBeReplacedIsRemovedRatherThanLeftHoldingAChangedFile) {
    start();
    store_.failControl = 1;
    changeByHand(kDe, 0);
    run(clock_.t);
    EXPECT_FALSE(store_.control.exists) << "lookups read the files";
    run(clock_.t + 10000);
    EXPECT_TRUE(store_.control.exists);
    EXPECT_EQ(store_.control.held[kDe][0], dir_.version[kDe][0]);
}

TEST_F(ServiceCore, AWriteLockHeldByLookupsIsTriedAgainNeverWaitedFor) {
    start();
    store_.lockBusy = true;
    store_.lockHolder = "pid 4343 (uid 1001 (mallory))";
    changeByHand(kDe, 0);
    const int steps = run(clock_.t + 5000);
    EXPECT_TRUE(store_.holds(kDe, 0)) << "not withdrawn while the lock is held";
    EXPECT_GE(steps, 40) << "tried again soon";
    EXPECT_LE(steps, 80) << "every 100 ms at most";
    ASSERT_EQ(lines_.complaints.size(), 1u) << "one line says it stays held";
    EXPECT_NE(lines_.complaints[0].find("held by pid 4343 (uid 1001 (mallory))"), std::string::npos)
        << lines_.complaints[0];
    store_.lockBusy = false;
    run(clock_.t + 100);
    EXPECT_EQ(store_.control.held[kDe][0], dir_.version[kDe][0]) << "the file, settled meanwhile, is published";
}

// ---- Updates ------------------------------------------------------------------------------

TEST_F(ServiceCore, AnUpdateWithdrawsWaitsMovesAndPublishes) {
    start();
    stage(kFr, 0);
    stage(0, 2);
    run(clock_.t);
    EXPECT_EQ(core_->updatePhase(), UpdatePhase::grace);
    EXPECT_TRUE(dir_.incomingHeld);
    EXPECT_FALSE(store_.holds(kFr, 0));
    EXPECT_FALSE(store_.holds(0, 2));
    EXPECT_TRUE(store_.holds(kFr, 1)) << "only the files to change";
    run(clock_.t + kGrace);
    EXPECT_EQ(dir_.moves, 1);
    EXPECT_EQ(core_->updatePhase(), UpdatePhase::idle);
    EXPECT_FALSE(dir_.incomingHeld);
    EXPECT_FALSE(dir_.pending);
    EXPECT_TRUE(servesCurrent(kFr));
    EXPECT_TRUE(servesCurrent(0));
    EXPECT_EQ(lines_.count("updated"), 1);
}

// A move refused for want of permission (root staged into a directory the
// service cannot write) once withdrew, failed and rebuilt 77 times in 8 s.
TEST_F(ServiceCore, AMoveRefusedIsOneLineAndALongBackOffWithTheFilesKeptWithdrawn) {
    start();
    dir_.moveFailures = 3;
    stage(kFr, 0);
    int steps = run(clock_.t + 4000);
    EXPECT_EQ(dir_.moves, 0);
    EXPECT_FALSE(store_.holds(kFr, 0)) << "republished while the batch is not moved";
    steps += run(clock_.t + 60000);
    EXPECT_LE(steps, 20);
    EXPECT_EQ(lines_.complaints.size(), 1u);
    EXPECT_EQ(dir_.moves, 1);
    EXPECT_TRUE(servesCurrent(kFr));
}

// /dev/shm full during an update of the loaded locale and of English: no
// segment can be made. A publish that keeps failing must not hold up the
// withdrawal (each object has its own back-off): what holds the files is
// removed, the batch moves in, and the retry publishes once there is space.
TEST_F(ServiceCore, SegmentsThatCannotBeMadeDoNotHoldUpAnUpdate) {
    start();
    store_.failFull = 1000000;
    stage(kFr, 0);
    stage(0, 0);
    int steps = run(clock_.t + 5000);
    EXPECT_EQ(dir_.moves, 1) << "the update waited for a segment that cannot be made";
    EXPECT_FALSE(dir_.pending);
    EXPECT_FALSE(store_.nonEnglish.exists && store_.nonEnglish.held[0] >= 0 &&
                 store_.nonEnglish.held[0] != dir_.version[kFr][0]);
    EXPECT_FALSE(store_.english.exists && store_.english.held[0] != dir_.version[0][0]);
    EXPECT_LE(lines_.complaints.size(), 2u) << "a line per object, not per try";
    store_.failFull = 0;
    steps += run(clock_.t + 60000);
    EXPECT_LE(steps, 40);
    EXPECT_TRUE(servesCurrent(kFr));
    EXPECT_TRUE(servesCurrent(0));
    EXPECT_EQ(lines_.count("updated"), 1);
}

TEST_F(ServiceCore, ABatchIsNotBegunWhileAChangeWaitsForTheWriteLock) {
    start();
    store_.lockBusy = true;
    changeByHand(kDe, 0);
    stage(kFr, 0);
    run(clock_.t + 1000);
    EXPECT_EQ(core_->updatePhase(), UpdatePhase::lock);
    EXPECT_FALSE(dir_.incomingHeld) << "the updater can still take its batch back";
    store_.lockBusy = false;
    run(clock_.t + 1000);
    EXPECT_EQ(dir_.moves, 1);
}

TEST_F(ServiceCore, AStagingLockHeldElsewhereIsTriedAgainAndNamedOnce) {
    start();
    dir_.incomingBusy = true;
    stage(kFr, 0);
    const int steps = run(clock_.t + 10000);
    EXPECT_LE(steps, 30);
    ASSERT_EQ(lines_.complaints.size(), 1u);
    EXPECT_NE(lines_.complaints[0].find("pid 4242"), std::string::npos) << lines_.complaints[0];
    EXPECT_TRUE(store_.holds(kFr, 0)) << "nothing withdrawn for a batch not begun";
    dir_.incomingBusy = false;
    run(clock_.t + 2000);
    EXPECT_EQ(dir_.moves, 1);
}

// A stop request in each phase: nothing is changed after it, the staging
// lock is let go, and a batch begun stays for the updater to finish.
TEST_F(ServiceCore, AStopInEachPhaseChangesNothingMore) {
    struct Case {
        const char *name;
        std::function<void(ServiceCore &)> reach;
        UpdatePhase update;
        kxcached::SwitchPhase swtch;
    };
    const Case cases[] = {
        {"update waits for the staging lock",
         [](ServiceCore &t) {
             t.dir_.incomingBusy = true;
             t.stage(kFr, 0);
         },
         UpdatePhase::lock, kxcached::SwitchPhase::none},
        {"update withdraws, the write lock held",
         [](ServiceCore &t) {
             t.stage(kFr, 0);
             t.run(t.clock_.t);  // lock and staged files taken...
             t.store_.lockBusy = true;
             t.stage(kDe, 0);    // ...and a second file, withdrawn behind the lock
             t.dir_.pending = true;
         },
         UpdatePhase::idle, kxcached::SwitchPhase::none},
        {"update in its grace period", [](ServiceCore &t) { t.stage(kFr, 0); }, UpdatePhase::grace,
         kxcached::SwitchPhase::none},
        {"update whose move is refused",
         [](ServiceCore &t) {
             t.dir_.moveFailures = 100;
             t.stage(kFr, 0);
             t.run(t.clock_.t + kGrace);
         },
         UpdatePhase::move, kxcached::SwitchPhase::none},
        {"switch withdraws, the write lock held",
         [](ServiceCore &t) {
             t.store_.lockBusy = true;
             t.ask(kDe, 5);
         },
         UpdatePhase::idle, kxcached::SwitchPhase::withdraw},
        {"switch in its grace period", [](ServiceCore &t) { t.ask(kDe, 5); }, UpdatePhase::idle,
         kxcached::SwitchPhase::grace},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        start();
        c.reach(*this);
        run(clock_.t + 1);
        if (c.update != UpdatePhase::idle) {
            EXPECT_EQ(core_->updatePhase(), c.update);
        }
        EXPECT_EQ(core_->switchPhase(), c.swtch);
        const int calls = store_.calls, moves = dir_.moves;
        const bool pending = dir_.pending;
        core_->stop();
        EXPECT_FALSE(dir_.incomingHeld);
        store_.lockBusy = false;
        dir_.incomingBusy = false;
        dir_.moveFailures = 0;
        run(clock_.t + 60000);
        EXPECT_EQ(store_.calls, calls);
        EXPECT_EQ(dir_.moves, moves);
        EXPECT_EQ(dir_.pending, pending) << "a batch begun is left for the updater";
        EXPECT_TRUE(core_->stopped());
    }
}

// ---- The locale policy ----------------------------------------------------------------

// The row: fr and de asked for equally loaded a locale at every round.
TEST_F(ServiceCore, EqualDemandForTwoLocalesSwitchesAtMostOncePerResidency) {
    constexpr Millis kResidency = 30000;
    make(0, kResidency);
    run(clock_.t);
    const Millis start = clock_.t;
    // Every second, 8 lookups of fr and 8 of de; only the one not loaded
    // counts (the loaded one is served whole).
    for (Millis at = start; at < start + 120000; at += 1000) {
        run(at);
        for (int l : {kFr, kDe})
            if (store_.control.loaded != l) ask(l, 8);
        run(at);
    }
    const int loads = lines_.count("loaded ");
    EXPECT_GE(loads, 1);
    EXPECT_LE(loads, 1 + 120000 / kResidency) << ::testing::PrintToString(lines_.reports);
}

TEST(LocalePolicy, DemandResidencyAndWindow) {
    PolicySettings s;
    s.residency = 1000;
    s.window = 5000;
    s.margin = 5;
    bool available[kLocaleCount] = {true, true, true, true, false, true};
    struct Case {
        const char *name;
        int loaded;
        Millis loadedAt, now;
        Counters counters;
        int expect;
    };
    const Case cases[] = {
        {"nothing loaded: the first to reach the margin", 0, 0, 10, {0, 5, 4, 0, 0}, kFr},
        {"nothing loaded, below the margin", 0, 0, 10, {0, 4, 4, 0, 0}, 0},
        {"within the residency", kFr, 0, 999, {0, 0, 50, 0, 0}, 0},
        {"after the residency", kFr, 0, 1000, {0, 0, 5, 0, 0}, kDe},
        {"the most wanted of two", kFr, 0, 2000, {9, 0, 7, 0, 0}, 1},
        {"a locale without files", kFr, 0, 2000, {0, 0, 0, 9, 0}, 0},
        {"the loaded locale's own count", kFr, 0, 2000, {0, 9, 0, 0, 0}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LocalePolicy p(s);
        p.loaded(c.loaded, c.loadedAt, Counters{});
        unsigned demand = 0;
        Millis again = 0;
        EXPECT_EQ(p.choose(c.now, c.counters, available, demand, again), c.expect);
        if (c.expect) {
            EXPECT_EQ(demand, c.counters[size_t(c.expect - 1)]);
        }
    }
    // Demand older than the window does not count.
    LocalePolicy p(s);
    p.loaded(kFr, 0, Counters{});
    unsigned demand = 0;
    Millis again = 0;
    EXPECT_EQ(p.choose(6000, Counters{0, 0, 4, 0, 0}, available, demand, again), 0);
    EXPECT_EQ(p.choose(6100, Counters{0, 0, 5, 0, 0}, available, demand, again), 0);
    EXPECT_EQ(p.choose(6200, Counters{0, 0, 9, 0, 0}, available, demand, again), kDe);
    // The residency's end is when to look again.
    p.loaded(kDe, 10000, Counters{0, 0, 9, 0, 0});
    EXPECT_EQ(p.choose(10500, Counters{0, 9, 9, 0, 0}, available, demand, again), 0);
    EXPECT_EQ(again, 11000);
}

}  // namespace
