#include "core.h"

#include <algorithm>

namespace kxcached {

namespace {

constexpr Millis kLockPatience = 1000;    // the write lock held this long: one line says so
constexpr Millis kDeniedBackoff = 5000;   // a move refused for want of permission first waits this

Millis earliest(Millis a, Millis b) { return std::min(a, b); }

}  // namespace

// ---- Policy -------------------------------------------------------------------

void LocalePolicy::loaded(int locale, Millis now, const Counters &counters) {
    loaded_ = locale;
    since_ = now;
    windowStart_ = now;
    base_ = counters;
}

int LocalePolicy::choose(Millis now, const Counters &counters, const bool available[kLocaleCount],
                         unsigned &demand, Millis &lookAgain) {
    lookAgain = kNever;
    int best = 0;
    unsigned most = 0;
    for (int c = 0; c < kLocaleCount - 1; ++c) {
        const int l = c + 1;
        if (l == loaded_ || !available[l]) continue;
        const unsigned d = uint16_t(counters[size_t(c)] - base_[size_t(c)]);
        if (d > most) {
            best = l;
            most = d;
        }
    }
    const bool expired = now - windowStart_ >= s_.window;
    if (most >= s_.margin && loaded_ != 0 && now < since_ + s_.residency) {
        lookAgain = since_ + s_.residency;
        return 0;
    }
    if (most >= s_.margin) {
        demand = most;
        return best;
    }
    if (expired) {
        // Demand older than the window no longer counts.
        windowStart_ = now;
        base_ = counters;
    }
    return 0;
}

// ---- Core ---------------------------------------------------------------------

Core::Core(CoreSettings settings, const Clock &clock, CacheStore &store, RegistryDirectory &directory,
           Reporter &reporter)
    : s_(settings), clock_(clock), store_(store), dir_(directory), out_(reporter), policy_(settings.policy) {
    wanted_ = s_.locale;
    for (auto &row : gen_) row.fill(1);
}

void Core::begin(bool oldControl, bool oldNonEnglish) {
    if (oldControl) {
        control_.exists = true;
        control_.unknown = true;
    }
    if (oldNonEnglish) {
        nonEnglish_.exists = true;
        nonEnglish_.locale = -1;
    }
}

void Core::unsettled(int locale, uint32_t dbtype) { dirty(locale, dbtype, clock_.now() + s_.grace); }

void Core::dirty(int l, uint32_t d, Millis settleAt) {
    dirty_[size_t(l)][d] = true;
    settleAt_[size_t(l)][d] = settleAt;
}

uint64_t Core::settledGen(int l, uint32_t d) const {
    if (l < 0 || dirty_[size_t(l)][d] || !dir_.has(l, d)) return 0;
    return gen_[size_t(l)][d];
}

Core::Full Core::wantedFull(int locale) const {
    Full f;
    if (locale < 0) return f;
    f.locale = locale;
    for (uint32_t d = 0; d < 3; ++d) {
        f.gens[d] = settledGen(locale, d);
        if (f.gens[d]) f.exists = true;
    }
    if (!f.exists) f = Full{};
    return f;
}

bool Core::stale(const Full &f) const {
    if (!f.exists) return false;
    if (f.locale < 0) return true;
    for (uint32_t d = 0; d < 3; ++d)
        if (f.gens[d] && f.gens[d] != settledGen(f.locale, d)) return true;
    return false;
}

bool Core::staleControl() const {
    if (!control_.exists) return false;
    if (control_.unknown) return true;
    for (int l = 1; l < kLocaleCount; ++l)
        for (uint32_t d = 0; d < 3; ++d) {
            const uint64_t g = control_.gens[size_t(l)][d];
            if (g && g != settledGen(l, d)) return true;
        }
    return false;
}

bool Core::holdsAny(const SlotSet &slots) const {
    if (control_.unknown || nonEnglish_.locale < 0) return true;
    for (int l = 0; l < kLocaleCount; ++l)
        for (uint32_t d = 0; d < 3; ++d) {
            if (!slots[size_t(l)][d]) continue;
            if (l == 0 && english_.gens[d]) return true;
            if (l > 0 && control_.gens[size_t(l)][d]) return true;
            if (l > 0 && nonEnglish_.locale == l && nonEnglish_.gens[d]) return true;
        }
    return false;
}

SwitchPhase Core::switchPhase() const {
    if (wanted_ == 0 || (control_.exists && !control_.unknown && control_.loaded == wanted_)) return SwitchPhase::none;
    if (control_.exists && (control_.unknown || control_.loaded != 0)) return SwitchPhase::withdraw;
    if (nonEnglish_.exists && nonEnglish_.locale == wanted_) return SwitchPhase::publish;
    if (clock_.now() < unnamedAt_ + s_.grace) return SwitchPhase::grace;
    return SwitchPhase::replace;
}

// ---- What the loop saw ----------------------------------------------------------

void Core::filesMayHaveChanged(const SlotSet &named) {
    const Millis now = clock_.now();
    for (int l = 0; l < kLocaleCount; ++l)
        for (uint32_t d = 0; d < 3; ++d) {
            if (!named[size_t(l)][d]) continue;
            if (dirty_[size_t(l)][d]) {
                // Still changing: read once it has been left alone.
                if (settleAt_[size_t(l)][d] != kNever) settleAt_[size_t(l)][d] = now + s_.grace;
            } else if (dir_.changed(l, d)) {
                dirty(l, d, now + s_.grace);
            }
        }
}

void Core::everyFileMayHaveChanged() {
    SlotSet all;
    for (auto &row : all) row.fill(true);
    filesMayHaveChanged(all);
}

int Core::reread() {
    int count = 0;
    for (int l = 0; l < kLocaleCount; ++l)
        for (uint32_t d = 0; d < 3; ++d)
            if (dirty_[size_t(l)][d] || dir_.changed(l, d)) ++count;
    everyFileMayHaveChanged();
    if (count) readyDue_ = true;
    return count;
}

void Core::commitMayBePending() { commitSeen_ = true; }
void Core::demand() { demandSeen_ = true; }

void Core::stop() {
    if (stopped_) return;
    stopped_ = true;
    // A batch begun stays for the updater (or the next service) to finish.
    if (update_ != UpdatePhase::idle && update_ != UpdatePhase::lock) dir_.releaseIncoming();
}

// ---- Steps ----------------------------------------------------------------------

// A step of `t` waits for its retry.
bool Core::waiting(Target t, Millis now, Millis &next) const {
    if (retry_[t].backoff.due(now)) return false;
    next = earliest(next, retry_[t].backoff.at());
    return true;
}

bool Core::failed(Target t, const std::string &what, Millis now, Millis &next, Millis first) {
    Retry &r = retry_[t];
    // One line per failure that differs from the last; a repeat is quiet,
    // also one soon after a success (space freed by one object and taken
    // by the next).
    const bool say = !what.empty() &&
                     (what != r.last || (!r.backoff.failing() && now - r.saidAt >= r.backoff.most()));
    next = earliest(next, r.backoff.failed(now, first));
    if (say) {
        out_.complain(what + "; tried again in " + std::to_string(r.backoff.delay()) + " ms, and later less often");
        r.saidAt = now;
    }
    r.last = what;
    r.removal = false;
    return false;
}

void Core::succeeded(Target t) {
    Retry &r = retry_[t];
    r.backoff.succeeded();
    r.removal = false;
}

bool Core::stepFull(int which, const Full &want, Millis now, Millis &next) {
    Full &have = which == 0 ? english_ : nonEnglish_;
    const Target t = which == 0 ? kEnglishTarget : kNonEnglishTarget;
    if (have == want) return true;
    // A removal withdraws: it does not wait for the retry of a publish that
    // failed (no space for the new segment).
    if (!want.exists && (!retry_[t].removal || !waiting(t, now, next))) {
        if (!store_.removeFull(which)) {
            failed(t, store_.error(), now, next);
            retry_[t].removal = true;
            return false;
        }
        have = Full{};
        return true;
    }
    if (waiting(t, now, next)) return false;
    if (!store_.publishFull(want.locale, {want.gens[0] != 0, want.gens[1] != 0, want.gens[2] != 0})) {
        const std::string why = store_.error();
        // The English segment must not go on holding a changed file: none
        // at all then (lookups read the files), made again later. (The
        // non-English one goes once the control no longer names it.)
        if (which == 0 && stale(have) && store_.removeFull(0)) have = Full{};
        return failed(t, why, now, next);
    }
    succeeded(t);
    have = want;
    return true;
}

bool Core::stepControl(Millis now, Millis &next, bool &blocked) {
    Control want;
    want.exists = true;
    const bool holdsWanted = wanted_ != 0 && nonEnglish_.exists && nonEnglish_.locale == wanted_ && !stale(nonEnglish_);
    want.loaded = holdsWanted ? wanted_ : 0;
    for (int l = 1; l < kLocaleCount; ++l)
        for (uint32_t d = 0; d < 3; ++d) want.gens[size_t(l)][d] = settledGen(l, d);
    if (control_ == want) return true;
    blocked = true;
    if (waiting(kControlTarget, now, next)) return false;
    switch (store_.tryWriteLock()) {
    case TryLock::busy: {
        next = earliest(next, lockBusy_.failed(now));
        if (!lockComplained_ && now - lockBusy_.since() >= kLockPatience) {
            lockComplained_ = true;
            const std::string who = store_.writeLockHolder();
            out_.complain("the write lock stays held" + (who.empty() ? std::string(" by lookups") : " by " + who) +
                          " (" + std::to_string(now - lockBusy_.since()) + " ms so far); tried again every " +
                          std::to_string(lockBusy_.most()) + " ms");
        }
        return false;
    }
    case TryLock::failed: return failed(kControlTarget, store_.error(), now, next);
    case TryLock::taken: break;
    }
    lockBusy_.succeeded();
    lockComplained_ = false;
    const int reset = want.loaded != 0 && (control_.unknown || control_.loaded != want.loaded) ? want.loaded : 0;
    SlotSet files{};
    for (int l = 1; l < kLocaleCount; ++l)
        for (uint32_t d = 0; d < 3; ++d) files[size_t(l)][d] = want.gens[size_t(l)][d] != 0;
    const bool named = control_.exists && (control_.unknown || control_.loaded != 0);
    if (!store_.publishControl(want.loaded, files, reset)) {
        // The live control must not go on holding the index of a changed
        // file: no control at all then, lookups read the files.
        if (staleControl() && store_.removeControl()) {
            if (named) unnamedAt_ = now;
            control_ = Control{};
        }
        const std::string why = store_.error();
        store_.releaseWriteLock();
        return failed(kControlTarget, why, now, next);
    }
    store_.releaseWriteLock();
    succeeded(kControlTarget);
    if (named && want.loaded != control_.loaded) unnamedAt_ = now;
    if (named && control_.unknown) unnamedAt_ = now;
    control_ = want;
    if (reset) {
        policy_.loaded(reset, now, store_.counters());
        if (reportSwitch_ && reset == wanted_)
            out_.report("loaded " + std::string(kLocales[reset]) + " (demand " + std::to_string(switchDemand_) + ")");
        reportSwitch_ = false;
    }
    blocked = false;
    return true;
}

bool Core::reconcile(Millis now, Millis &next) {
    const Full wantNonEnglish = wantedFull(wanted_);
    bool done = true;
    // 1. The wanted locale's segment follows its settled files at once.
    if (wanted_ != 0 && nonEnglish_.exists && nonEnglish_.locale == wanted_)
        done = stepFull(1, wantNonEnglish, now, next) && done;
    // 2. The control.
    bool blocked = false;
    done = stepControl(now, next, blocked) && done;
    // 3. The English segment.
    done = stepFull(0, wantedFull(0), now, next) && done;
    // 4. A segment of another locale (or of none known).
    if (!(nonEnglish_ == wantNonEnglish)) {
        done = false;
        const bool stillNamed =
            nonEnglish_.exists && control_.exists &&
            (control_.unknown || (control_.loaded != 0 && control_.loaded == nonEnglish_.locale));
        if (stillNamed) {
            // The control is to stop naming it first (retried above).
        } else {
            bool clear = true;
            if (nonEnglish_.exists && (stale(nonEnglish_) || !wantNonEnglish.exists))
                clear = stepFull(1, Full{}, now, next);
            if (clear && wantNonEnglish.exists) {
                if (now < unnamedAt_ + s_.grace) {
                    // Lookups that read the old name get the grace period.
                    next = earliest(next, unnamedAt_ + s_.grace);
                } else if (stepFull(1, wantNonEnglish, now, next)) {
                    blocked = false;
                    done = stepControl(now, next, blocked);
                    done = done && nonEnglish_ == wantNonEnglish && english_ == wantedFull(0);
                }
            }
        }
    }
    return done;
}

void Core::settle(Millis now, Millis &next) {
    for (int l = 0; l < kLocaleCount; ++l)
        for (uint32_t d = 0; d < 3; ++d) {
            if (!dirty_[size_t(l)][d]) continue;
            const Millis at = settleAt_[size_t(l)][d];
            if (at == kNever) continue;  // held by an update
            if (now < at) {
                next = earliest(next, at);
                continue;
            }
            if (dir_.read(l, d)) {
                dirty_[size_t(l)][d] = false;
                ++gen_[size_t(l)][d];
                changedSinceReport_[size_t(l)][d] = true;
                updatedDue_ = true;
            } else {
                // Changed again while it was read: wait for it to settle.
                settleAt_[size_t(l)][d] = now + s_.grace;
                next = earliest(next, now + s_.grace);
            }
        }
}

// An updater that found no service moves its files in itself, holding the
// staging lock: nothing is published before that lock was had once (and let
// go at once), so that no segment holds a file it is about to replace. Any
// updater after that finds this service and hands its batch over. The files
// read before are looked at again (a move of that updater changed them).
bool Core::passStart(Millis now, Millis &next) {
    if (startPassed_) return true;
    if (dir_.staging()) {
        if (!incomingBusy_.due(now)) {
            next = earliest(next, incomingBusy_.at());
            return false;
        }
        switch (dir_.tryIncoming()) {
        case TryLock::busy: incomingBusy(now, next); return false;
        case TryLock::failed: break;  // said why; no updater can hold it either
        case TryLock::taken: dir_.releaseIncoming(); break;
        }
    }
    startPassed_ = true;
    incomingBusy_.succeeded();
    incomingComplained_ = false;
    everyFileMayHaveChanged();
    commitSeen_ = true;
    return true;
}

// The staging lock is held by another process: tried again later, never
// waited for; named once if it keeps it.
void Core::incomingBusy(Millis now, Millis &next) {
    next = earliest(next, incomingBusy_.failed(now));
    if (!incomingComplained_ && incomingBusy_.longest()) {
        incomingComplained_ = true;
        const std::string who = dir_.incomingHolder();
        out_.complain("the staging lock stays held" + (who.empty() ? std::string() : " by " + who) +
                      "; the update is tried again every second");
    }
}

void Core::stepUpdate(Millis now, Millis &next) {
    switch (update_) {
    case UpdatePhase::idle: updateIdle(); break;
    case UpdatePhase::lock: updateLock(now, next); break;
    case UpdatePhase::withdraw: updateWithdraw(now); break;
    case UpdatePhase::grace: updateGrace(now, next); break;
    case UpdatePhase::move: updateMove(now, next); break;
    }
}

// Idle: a commit was seen in .incoming; a batch that waits there begins.
void Core::updateIdle() {
    if (!commitSeen_ || !dir_.staging()) return;
    commitSeen_ = false;
    if (!dir_.batchPending()) return;
    update_ = UpdatePhase::lock;
    incomingBusy_.succeeded();
    incomingComplained_ = false;
}

// Lock: the staging lock is taken (tried, never waited for) and the files
// the batch replaces are marked held: from then on no object is published
// with them, and the reconcile step withdraws the published ones.
void Core::updateLock(Millis now, Millis &next) {
    if (!incomingBusy_.due(now)) {
        next = earliest(next, incomingBusy_.at());
        return;
    }
    if (waiting(kUpdateTarget, now, next)) return;
    if (lockBusy_.failing()) {
        // A change already waits for the write lock (lookups hold it): the
        // batch is not begun, and an updater that gives up on it can still
        // take it back whole.
        next = earliest(next, std::max(lockBusy_.at(), now + 1));
        return;
    }
    const TryLock got = dir_.tryIncoming();
    if (got == TryLock::failed) {
        failed(kUpdateTarget, dir_.error(), now, next);
        return;
    }
    if (got == TryLock::busy) {
        // Another updater stages or finishes a batch.
        incomingBusy(now, next);
        return;
    }
    SlotSet staged{};
    const bool pending = dir_.batchPending();
    if (!pending || !dir_.stagedSlots(staged)) {
        dir_.releaseIncoming();
        if (pending) {
            failed(kUpdateTarget, dir_.error(), now, next);
        } else {
            update_ = UpdatePhase::idle;
        }
        return;
    }
    held_ = staged;
    for (int l = 0; l < kLocaleCount; ++l)
        for (uint32_t d = 0; d < 3; ++d)
            if (held_[size_t(l)][d]) dirty(l, d, kNever);
    update_ = UpdatePhase::withdraw;
}

// Withdraw: done once no published object holds a file of the batch; the
// lookups already past the lock get the grace period from now.
void Core::updateWithdraw(Millis now) {
    if (holdsAny(held_)) return;
    update_ = UpdatePhase::grace;
    graceEndsAt_ = now + s_.grace;
}

void Core::updateGrace(Millis now, Millis &next) {
    if (now < graceEndsAt_) {
        next = earliest(next, graceEndsAt_);
        return;
    }
    update_ = UpdatePhase::move;
}

// Move: the staged files go into the directory, are read, and the batch is
// finished (the commit removed, the staging lock let go).
void Core::updateMove(Millis now, Millis &next) {
    if (waiting(kUpdateTarget, now, next)) return;
    const Failure moved = dir_.moveStaged();
    if (moved != Failure::kNone) {
        // The files that moved stay withdrawn with the rest until the batch
        // is complete. A refusal for want of permission is one line and a
        // long back-off: it lasts until someone changes the permissions.
        failed(kUpdateTarget, dir_.error(), now, next, moved == Failure::kDenied ? kDeniedBackoff : 0);
        return;
    }
    succeeded(kUpdateTarget);
    for (int l = 0; l < kLocaleCount; ++l)
        for (uint32_t d = 0; d < 3; ++d)
            if (held_[size_t(l)][d]) {
                if (dir_.read(l, d)) {
                    dirty_[size_t(l)][d] = false;
                    ++gen_[size_t(l)][d];
                    changedSinceReport_[size_t(l)][d] = true;
                } else {
                    settleAt_[size_t(l)][d] = now + s_.grace;
                }
            }
    dir_.finishBatch();
    dir_.releaseIncoming();
    held_ = SlotSet{};
    update_ = UpdatePhase::idle;
    updatedDue_ = true;
    // Another batch may wait: it begins at the next step, due at once.
    commitSeen_ = true;
    next = earliest(next, now);
}

std::vector<Core::Served> Core::served() const {
    std::vector<Served> out;
    if (!installed_) return out;
    for (int l = 0; l < kLocaleCount; ++l)
        for (uint32_t d = 0; d < 3; ++d)
            if (settledGen(l, d) != 0) out.push_back({l, d, dir_.size(l, d)});
    return out;
}

// "installed: DIR, generation 1: en fr de, 9 files, 40960 bytes
// (mrmessages-en.bin 5120, ...); loaded fr", or for an update "updated:
// DIR, generation 2: mrmessages-fr.bin 5200 (was 5000), mrstringmap-de.bin
// removed; en fr de, 9 files, 41000 bytes; loaded fr".
std::string Core::servedText(const char *what) {
    const std::vector<Served> now = served();
    std::array<std::array<uint64_t, 3>, kLocaleCount> size{};
    uint64_t total = 0;
    std::string locales, files;
    bool locale[kLocaleCount] = {};
    for (const Served &f : now) {
        size[size_t(f.locale)][f.dbtype] = f.size;
        total += f.size;
        locale[f.locale] = true;
        files += (files.empty() ? "" : ", ") + dir_.fileName(f.locale, f.dbtype) + " " + std::to_string(f.size);
    }
    for (int l = 0; l < kLocaleCount; ++l)
        if (locale[l]) locales += (locales.empty() ? "" : " ") + std::string(kLocales[l]);
    std::string text = std::string(what) + ": " + dir_.where() + ", generation " + std::to_string(generation_) + ": ";
    const std::string summary = (locales.empty() ? std::string("no locale") : locales) + ", " +
                                std::to_string(now.size()) + " file" + (now.size() == 1 ? "" : "s") + ", " +
                                std::to_string(total) + " bytes";
    if (generation_ == 1) {
        text += summary + " (" + files + ")";
    } else {
        std::string changed;
        for (int l = 0; l < kLocaleCount; ++l)
            for (uint32_t d = 0; d < 3; ++d) {
                const uint64_t was = reportedSize_[size_t(l)][d], is = size[size_t(l)][d];
                if (!changedSinceReport_[size_t(l)][d] && was == is) continue;
                std::string one = dir_.fileName(l, d) + " ";
                if (is == 0 && was == 0) continue;  // neither served before nor now
                if (is == 0) one += "removed";
                else if (was == 0) one += std::to_string(is) + " (new)";
                else one += std::to_string(is) + " (was " + std::to_string(was) + ")";
                changed += (changed.empty() ? "" : ", ") + one;
            }
        text += (changed.empty() ? std::string("no file changed") : changed) + "; " + summary;
    }
    const int shown = loaded();
    text += std::string("; loaded ") + (shown > 0 ? kLocales[shown] : "none");
    reportedSize_ = size;
    changedSinceReport_ = SlotSet{};
    return text;
}

void Core::stepPolicy(Millis now, Millis &next) {
    if (demandSeen_ || now >= policyAt_) {
        demandSeen_ = false;
        policyAt_ = kNever;
        // Not while a switch is under way, nor before the control is ours.
        if (control_.exists && !control_.unknown && (wanted_ == 0 || control_.loaded == wanted_)) {
            bool available[kLocaleCount] = {};
            for (int l = 1; l < kLocaleCount; ++l)
                for (uint32_t d = 0; d < 3; ++d) available[l] = available[l] || settledGen(l, d) != 0;
            unsigned demand = 0;
            Millis lookAgain = kNever;
            const int to = policy_.choose(now, store_.counters(), available, demand, lookAgain);
            policyAt_ = lookAgain;
            demandWakeAt_ = lookAgain == kNever ? 0 : lookAgain;
            if (to != 0 && to != wanted_) {
                wanted_ = to;
                switchDemand_ = demand;
                reportSwitch_ = true;
            }
        }
    }
    next = earliest(next, policyAt_);
}

Millis Core::step() {
    if (stopped_) return kNever;
    const Millis now = clock_.now();
    Millis next = kNever;
    if (!passStart(now, next)) return next;
    settle(now, next);
    stepPolicy(now, next);
    // What is due first (a withdrawal that may wait for the write lock),
    // then the update's phases, each followed by what it changed. The phase
    // only moves forward within a step (idle, lock, withdraw, grace, move)
    // and a batch that ends (move to idle) ends the step's rounds, the next
    // batch waiting for the next step: so there are at most as many rounds
    // as phases, and a round that moves nothing on ends them.
    bool done = reconcile(now, next);
    for (int round = 0; round < kUpdatePhases; ++round) {
        const UpdatePhase before = update_;
        stepUpdate(now, next);
        if (update_ == before) break;
        done = reconcile(now, next);
        if (update_ == UpdatePhase::idle) break;
    }
    if (done && !installed_) {
        installed_ = true;
        updatedDue_ = false;
        generation_ = 1;
        out_.report(servedText("installed"));
        out_.notify("READY=1");
    } else if (done && updatedDue_ && update_ == UpdatePhase::idle) {
        bool settling = false;
        for (const auto &row : dirty_)
            for (bool b : row) settling = settling || b;
        if (!settling) {
            updatedDue_ = false;
            ++generation_;
            out_.report(servedText("updated"));
            if (readyDue_) out_.notify("READY=1");
            readyDue_ = false;
        }
    }
    return next;
}

}  // namespace kxcached
