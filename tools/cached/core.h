// The service's core: what should be published, what is, and the steps
// between them, with no system call of its own. The loop (service.cpp)
// feeds it what it saw (directory changes, a commit, demand, SIGHUP, a stop
// request) and the time, calls step(), and sleeps until the deadline step()
// gives or until something else happens. Everything it does to the world
// goes through three small interfaces: the clock, the cache objects
// (CacheStore) and the registry directory (RegistryDirectory), so that tests
// drive it with fakes.
//
// One reconcile step compares the wanted state (the settled files, the
// locale the policy wants) with the published one and changes only the
// difference, in the order that keeps lookups right:
//   1. a non-English segment of the wanted locale that differs from the
//      settled files is replaced at once (same locale: no grace needed);
//   2. the control segment (under the write lock, tried without waiting):
//      the index blobs of the settled files, naming the loaded locale only
//      when the non-English segment holds it;
//   3. the English segment: the settled English files;
//   4. a non-English segment of another locale is replaced only once the
//      control has named no locale for the grace period (a locale switch:
//      withdraw -> grace -> replace -> publish).
// A file that changed (by hand, or because an update is about to replace
// it) is not settled: nothing published holds it, and it is read again once
// left alone for the grace period. A failed step is one line and a retry
// after a back-off; nothing waits inside a step.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "registry.h"
#include "staging.h"

namespace kxcached {

using Millis = int64_t;  // a monotonic time or a duration, in milliseconds
inline constexpr Millis kNever = std::numeric_limits<Millis>::max();

struct Clock {
    virtual ~Clock() = default;
    virtual Millis now() const = 0;
};

// Per locale and database type: whether a file takes part.
using SlotSet = std::array<std::array<bool, 3>, kLocaleCount>;
using Counters = std::array<uint16_t, kLocaleCount - 1>;  // by ctrlidx

enum class TryLock { taken, busy, failed };

// The cache objects.
struct CacheStore {
    virtual ~CacheStore() = default;
    // A full segment of `locale` (0: the English one) with the images of
    // the files in `files`, renamed over the old one; or the live one
    // removed. False (with a line) on failure: the old one stays.
    virtual bool publishFull(int locale, const std::array<bool, 3> &files) = 0;
    virtual bool removeFull(int locale) = 0;
    // The write lock, tried without waiting.
    virtual TryLock tryWriteLock() = 0;
    virtual void releaseWriteLock() = 0;
    // Who holds the write lock, when it can be told ("pid 123 (uid 1001
    // (mallory))"); empty otherwise.
    virtual std::string writeLockHolder() const { return {}; }
    // Under the write lock: a control naming `loaded` with the index blobs
    // of `files` (locale 0 ignored), counters carried over but that of
    // `resetLocale`. False (with a line) on failure.
    virtual bool publishControl(int loaded, const SlotSet &files, int resetLocale) = 0;
    // Under the write lock: no control at all (lookups read the files).
    virtual bool removeControl() = 0;
    // The demand counters of the live control.
    virtual Counters counters() const = 0;
    // What the last failed call met ("cannot publish 3MRCSmControl: ...").
    virtual std::string error() const = 0;
};

// The registry directory and the updates handed over in it.
struct RegistryDirectory {
    virtual ~RegistryDirectory() = default;
    // Reads one file again; false when it changed while being read.
    virtual bool read(int locale, uint32_t dbtype) = 0;
    // A cached image of the file is at hand.
    virtual bool has(int locale, uint32_t dbtype) const = 0;
    // For the lines that say what is served: the directory, a file's name
    // ("mrmessages-fr.bin") and the size of its cached image.
    virtual std::string where() const = 0;
    virtual std::string fileName(int locale, uint32_t dbtype) const = 0;
    virtual uint64_t size(int locale, uint32_t dbtype) const = 0;
    // The file on disk is no longer the one read.
    virtual bool changed(int locale, uint32_t dbtype) const = 0;
    // Updates can be handed over (the directory is writable).
    virtual bool staging() const = 0;
    virtual TryLock tryIncoming() = 0;
    virtual void releaseIncoming() = 0;
    // Who holds the staging lock, when it can be told ("pid 123"); empty
    // otherwise.
    virtual std::string incomingHolder() const = 0;
    virtual bool batchPending() const = 0;
    // The files the pending batch replaces; false when they cannot be
    // listed.
    virtual bool stagedSlots(SlotSet &out) = 0;
    // Moves the staged files into the directory: kNone when all moved;
    // kDenied when a move was refused for want of permission (trying again
    // changes nothing until someone changes the permissions), kFailed for
    // other faults (the files not moved stay staged). Says nothing itself:
    // error() tells what failed.
    virtual Failure moveStaged() = 0;
    // What the last failed call met.
    virtual std::string error() const = 0;
    virtual void finishBatch() = 0;
};

// Progress lines and manager notifications.
struct Reporter {
    virtual ~Reporter() = default;
    virtual void report(const std::string &line) = 0;     // "installed: ...", "loaded de (demand 5)"...
    virtual void complain(const std::string &line) = 0;   // one problem
    virtual void notify(const char *state) = 0;            // "READY=1"...
};

// Which non-English locale to keep loaded. Demand is what clients count in
// the control segment: only lookups of locales that are not loaded count
// (the loaded one is served whole and counts nothing), so the loaded
// locale's own demand cannot be seen. Damping instead:
//  - a loaded locale stays at least `residency`;
//  - after that, another locale replaces it only when it was asked for at
//    least `margin` times within the current demand window (`window` long,
//    restarted at each switch and whenever it runs out);
//  - with nothing loaded, the first locale to reach `margin` is loaded at
//    once.
// Equal demand for two locales therefore switches at most once per
// residency.
struct PolicySettings {
    Millis residency = 30000;
    Millis window = 60000;
    unsigned margin = 5;  // the clients wake the service from this count on
};

class LocalePolicy {
  public:
    explicit LocalePolicy(PolicySettings s) : s_(s) {}
    // `locale` (0: none) is loaded from `now`, with these counters.
    void loaded(int locale, Millis now, const Counters &counters);
    // The locale to switch to (0: stay), with its demand. `available`
    // says which locales have files. `lookAgain` is set to when a decision
    // may change without new demand (the end of the residency), or kNever.
    int choose(Millis now, const Counters &counters, const bool available[kLocaleCount], unsigned &demand,
               Millis &lookAgain);
    int current() const { return loaded_; }

  private:
    PolicySettings s_;
    int loaded_ = 0;
    Millis since_ = 0, windowStart_ = 0;
    Counters base_{};
};

// A retry that waits longer after each failure: `first`, then twice as long
// each time, up to `most`; a success starts it again. The core's three
// schemes are each one of these (below): a failed step, the write lock
// held by lookups and the staging lock held by another updater.
class Backoff {
  public:
    constexpr Backoff(Millis first, Millis most) : first_(first), most_(most) {}
    // A failure at `now`: the next try is due at the returned time. `first`,
    // when longer than the usual first wait, is the first wait of this run.
    Millis failed(Millis now, Millis first = 0) {
        if (delay_ == 0) since_ = now;
        delay_ = delay_ ? std::min(delay_ * 2, most_) : std::max(first, first_);
        at_ = now + delay_;
        return at_;
    }
    void succeeded() {
        delay_ = at_ = 0;
        since_ = -1;
    }
    bool failing() const { return delay_ != 0; }
    // A try is due (none is, while a wait runs).
    bool due(Millis now) const { return now >= at_; }
    Millis at() const { return at_; }
    Millis delay() const { return delay_; }
    Millis most() const { return most_; }
    bool longest() const { return delay_ == most_; }
    // When this run of failures began (-1: none runs).
    Millis since() const { return since_; }

  private:
    Millis first_, most_;
    Millis delay_ = 0, at_ = 0, since_ = -1;
};

inline constexpr Backoff kStepBackoff{100, 30000};     // a failed step
inline constexpr Backoff kLockBackoff{1, 100};         // a lookup holds the write lock for a few reads
inline constexpr Backoff kIncomingBackoff{10, 1000};   // another updater holds the staging lock

struct CoreSettings {
    int locale = 0;  // the locale to load first; 0 = none until demand
    Millis grace = 200;
    PolicySettings policy;
};

// The phases of an update handed over in DIRECTORY/.incoming.
enum class UpdatePhase { idle, lock, withdraw, grace, move };
inline constexpr int kUpdatePhases = 5;
// The phases of a locale switch, as the published objects show it.
enum class SwitchPhase { none, withdraw, grace, replace, publish };

class Core {
  public:
    Core(CoreSettings settings, const Clock &clock, CacheStore &store, RegistryDirectory &directory,
         Reporter &reporter);

    // The objects found at the start: a control or a non-English segment
    // left by an earlier service (their contents are not known).
    void begin(bool oldControl, bool oldNonEnglish);
    // Marks files that changed while read at the start.
    void unsettled(int locale, uint32_t dbtype);

    // What the loop saw.
    void filesMayHaveChanged(const SlotSet &named);  // directory events
    void everyFileMayHaveChanged();                  // overflow, directory replaced
    int reread();                                    // SIGHUP: the number of files changed
    void commitMayBePending();                       // an event in .incoming
    void demand();                                   // the event was set
    void stop();                                     // SIGTERM, SIGINT

    // Does what is due now; gives the next deadline (kNever: none).
    Millis step();

    bool installed() const { return installed_; }
    bool stopped() const { return stopped_; }
    // A step failed and waits for its retry.
    bool failing() const {
        for (const Retry &r : retry_)
            if (r.backoff.failing()) return true;
        return false;
    }
    UpdatePhase updatePhase() const { return update_; }
    SwitchPhase switchPhase() const;
    int loaded() const { return control_.exists ? control_.loaded : 0; }
    // What is published, once installed: the generation (1 at the
    // installation, one more at each update published since) and the files
    // whose images or indexes it holds.
    struct Served {
        int locale;
        uint32_t dbtype;
        uint64_t size;
    };
    uint64_t generation() const { return generation_; }
    std::vector<Served> served() const;
    int wanted() const { return wanted_; }
    // When the demand event is worth being woken for again.
    Millis demandWakeAt() const { return demandWakeAt_; }

  private:
    using Gens = std::array<uint64_t, 3>;  // 0 = file not held
    struct Full {
        bool exists = false;
        int locale = 0;     // -1: left by an earlier service, not known
        Gens gens{};
        bool operator==(const Full &) const = default;
    };
    struct Control {
        bool exists = false;
        bool unknown = false;  // left by an earlier service
        int loaded = 0;
        std::array<Gens, kLocaleCount> gens{};
        bool operator==(const Control &) const = default;
    };

    uint64_t settledGen(int l, uint32_t d) const;
    Full wantedFull(int locale) const;
    bool stale(const Full &f) const;
    bool staleControl() const;
    bool holdsAny(const SlotSet &slots) const;
    void dirty(int l, uint32_t d, Millis settleAt);
    bool reconcile(Millis now, Millis &next);
    bool stepControl(Millis now, Millis &next, bool &blocked);
    bool stepFull(int which, const Full &want, Millis now, Millis &next);
    void settle(Millis now, Millis &next);
    bool passStart(Millis now, Millis &next);
    void incomingBusy(Millis now, Millis &next);
    // The update's phases, one function each; stepUpdate runs the current
    // one, which moves the phase on when its work is done.
    void stepUpdate(Millis now, Millis &next);
    void updateIdle();
    void updateLock(Millis now, Millis &next);
    void updateWithdraw(Millis now);
    void updateGrace(Millis now, Millis &next);
    void updateMove(Millis now, Millis &next);
    void stepPolicy(Millis now, Millis &next);
    // What a failed step retries: each has its own back-off, so that one
    // that keeps failing does not hold up the others (a withdrawal above
    // all).
    enum Target { kEnglishTarget, kNonEnglishTarget, kControlTarget, kUpdateTarget, kTargets };
    struct Retry {
        Backoff backoff = kStepBackoff;
        std::string last;      // the last failure
        Millis saidAt = 0;     // when a line last said it
        bool removal = false;  // that failure was a removal
    };
    bool waiting(Target t, Millis now, Millis &next) const;
    bool failed(Target t, const std::string &what, Millis now, Millis &next, Millis first = 0);
    void succeeded(Target t);

    CoreSettings s_;
    const Clock &clock_;
    CacheStore &store_;
    RegistryDirectory &dir_;
    Reporter &out_;
    LocalePolicy policy_;

    std::array<Gens, kLocaleCount> gen_{};        // per file: the generation read
    SlotSet dirty_{};                              // not settled
    std::array<std::array<Millis, 3>, kLocaleCount> settleAt_{};  // kNever: held by an update
    Full english_, nonEnglish_;
    Control control_;
    Millis unnamedAt_ = std::numeric_limits<Millis>::min() / 2;  // the control stopped naming a locale
    int wanted_ = 0;
    unsigned switchDemand_ = 0;
    bool reportSwitch_ = false;

    // Past the lock phase, the staging lock is held until the batch is done.
    UpdatePhase update_ = UpdatePhase::idle;
    bool commitSeen_ = true;  // look at .incoming at the first step
    SlotSet held_{};
    Millis graceEndsAt_ = 0;  // grace phase: when the files may move
    Backoff incomingBusy_ = kIncomingBackoff;  // the staging lock held by another process
    bool incomingComplained_ = false;
    bool startPassed_ = false;  // the staging lock was had once since the start

    bool demandSeen_ = false;
    Millis policyAt_ = kNever;
    Millis demandWakeAt_ = 0;

    // Back-off of failed steps (a failed publish, a move refused...).
    std::array<Retry, kTargets> retry_{};
    // The write lock, tried again soon while a lookup holds it.
    Backoff lockBusy_ = kLockBackoff;
    bool lockComplained_ = false;

    bool installed_ = false, stopped_ = false, updatedDue_ = false, readyDue_ = false;
    // The lines that say what is served.
    uint64_t generation_ = 0;
    SlotSet changedSinceReport_{};                         // a new generation of the file was read
    std::array<std::array<uint64_t, 3>, kLocaleCount> reportedSize_{};  // 0: not served when last said
    std::string servedText(const char *what);
};

}  // namespace kxcached
