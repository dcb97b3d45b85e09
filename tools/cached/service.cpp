#include "service.h"

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "bytes.h"
#include "cache_layout.h"
#include "cacheimage.h"
#include "diag.h"
#include "objects.h"
#include "kxsupt.h"
#include "update.h"

namespace kxcached {

namespace {

namespace layout = kx::cache;

constexpr int kLockSliceMs = 100;   // a wait for the write lock looks at signals this often
constexpr long kLockRetryNs = 20000;      // tries again this soon after a reader held it,
constexpr long kLockPatientNs = 1000000;  // and this soon once it has tried for
constexpr int kLockEagerMs = 100;         // this long
constexpr int kIdleSliceMs = 50;    // the demand event is looked at this often

uint8_t *bytesOf(uint32_t handle) { return static_cast<uint8_t *>(SMSharedMemGetAddressPtr(handle)); }

}  // namespace

Service::Service(Settings settings) : settings_(std::move(settings)), registry_(settings_.directory) {
    wanted_ = settings_.locale;
}

Service::~Service() {
    for (uint32_t h : {english_, nonEnglish_, control_})
        if (h) SMSharedMemFree(h);
    if (event_) SMEventDestroy(event_);
    if (lock_) SMRWLDestroy(lock_);
    if (inotifyFd_ >= 0) close(inotifyFd_);
    if (signalFd_ >= 0) close(signalFd_);
}

// ---- Signals: read from a descriptor, never acted on in a handler --------

void Service::takeSignals(int timeoutMs) {
    struct pollfd p = {signalFd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return;
    struct signalfd_siginfo info;
    while (read(signalFd_, &info, sizeof info) == ssize_t(sizeof info)) {
        if (info.ssi_signo == SIGHUP)
            reloading_ = true;
        else
            stopping_ = true;
    }
}

// Waits `ms`; false as soon as a stop is asked for. A file changed behind
// the service's back meanwhile is withdrawn at once, not after the wait: a
// grace period of a locale switch or an update must not keep an index of a
// changed file published.
bool Service::pause(int ms) {
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
    while (!stopping_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) return true;
        struct pollfd fds[2] = {{signalFd_, POLLIN, 0}, {inotifyFd_, POLLIN, 0}};
        const bool watching = serving_ && inotifyFd_ >= 0;
        poll(fds, watching ? 2 : 1, int(left));
        takeSignals(0);
        if (watching && !stopping_ && (fds[1].revents & POLLIN)) readDirectoryEvents();
    }
    return false;
}

// The write lock: false when a stop is asked for first. Readers hold it for
// a few reads of the control segment, so it is tried again soon, backing
// off when a reader keeps it (never waited for blindly: a withdrawal waits
// for it, and a SIGTERM must be noticed); signals are looked at every slice.
bool Service::writeLock() {
    const Clock::time_point patient = Clock::now() + std::chrono::milliseconds(kLockEagerMs);
    while (!stopping_) {
        const Clock::time_point slice = Clock::now() + std::chrono::milliseconds(kLockSliceMs);
        do {
            if (SMRWLWriteLockGet(lock_, 0) == 0) return true;
            const struct timespec retry = {0, Clock::now() < patient ? kLockRetryNs : kLockPatientNs};
            nanosleep(&retry, nullptr);
        } while (Clock::now() < slice);
        takeSignals(0);
    }
    return false;
}

// ---- Segments -------------------------------------------------------------

uint32_t Service::buildStaged(const char *name, const kxcache::Image &bytes, unsigned mode) {
    const uint32_t handle = SMSharedMemCreateStaged(name, uint32_t(bytes.size()), mode, settings_.gid);
    if (!handle) {
        complain("cannot make a new %s: %s", name, std::strerror(errno));
        return 0;
    }
    uint8_t *address = bytesOf(handle);
    if (!address || SMSharedMemGetSize(handle) != bytes.size()) {
        SMSharedMemDiscard(handle);
        complain("cannot fill a new %s", name);
        return 0;
    }
    std::memcpy(address, bytes.data(), bytes.size());
    return handle;
}

// A full segment with the images of `locale` (English or the non-English
// one), renamed over the old.
bool Service::publishFull(int locale) {
    const char *name = locale == 0 ? kxcache::kEnglishName : kxcache::kNonEnglishName;
    const uint32_t fresh =
        buildStaged(name,
                    kxcache::buildFullSegment(locale == 0 ? layout::kEnglishSignature
                                                          : layout::kNonEnglishSignature,
                                              registry_.of(locale, withdrawn_[locale])),
                    kFullSegmentMode);
    if (!fresh) return false;
    if (SMSharedMemPublish(fresh) != 0) {
        complain("cannot publish %s: %s", name, std::strerror(errno));
        SMSharedMemDiscard(fresh);
        return false;
    }
    uint32_t &kept = locale == 0 ? english_ : nonEnglish_;
    if (kept) SMSharedMemFree(kept);
    kept = fresh;
    return true;
}

// A new control segment naming loaded_ and holding the index blobs of every
// file not withdrawn; put in place under the write lock with the clients'
// counters carried over (that of `resetLocale` set to 0).
bool Service::publishControl(int resetLocale) {
    kxcache::ControlSpec shape;
    shape.loadedLocaleIndex = uint16_t(loaded_);
    for (uint32_t c = 0; c < layout::kControlLocales; ++c) shape.files[c] = registry_.of(int(c) + 1, withdrawn_[c + 1]);
    const uint32_t fresh = buildStaged(kxcache::kControlName, kxcache::buildControlSegment(shape), kControlMode);
    if (!fresh) return false;
    if (!writeLock()) {
        SMSharedMemDiscard(fresh);
        return false;
    }
    if (control_) {
        const uint8_t *old = bytesOf(control_);
        uint8_t *counters = bytesOf(fresh);
        for (uint32_t c = 0; c < layout::kControlLocales; ++c)
            if (int(c) + 1 != resetLocale)
                std::memcpy(counters + layout::counterAt(c), old + layout::counterAt(c), 2);
    }
    const bool ok = SMSharedMemPublish(fresh) == 0;
    SMRWLWriteLockRelease(lock_);
    if (!ok) {
        complain("cannot publish %s: %s", kxcache::kControlName, std::strerror(errno));
        SMSharedMemDiscard(fresh);
        return false;
    }
    if (control_) SMSharedMemFree(control_);
    control_ = fresh;
    controlStale_ = false;
    return true;
}

void Service::removeSegment(const char *name, uint32_t &handle) {
    SMSharedMemRemove(name);
    if (handle) SMSharedMemFree(handle);
    handle = 0;
}

// No object under its live name before it is complete, the control last. A
// control left by an earlier service may name another locale than the one
// to load: a control naming none goes first, and lookups that read the old
// one get the grace period before the non-English segment changes.
bool Service::install() {
    if (!publishFull(0)) return false;
    const bool oldControl =
        SMObjectOwner(kxcache::kControlName, SM_KIND_SEGMENT, nullptr, nullptr, nullptr) == 0;
    loaded_ = 0;
    if (!publishControl()) return false;
    // From here on a file changed by hand is withdrawn at once, also during
    // the grace period below.
    serving_ = true;
    if (wanted_ > 0 && registry_.any(wanted_)) {
        if (oldControl && !pause(settings_.graceMs)) return false;
        if (!publishFull(wanted_)) return false;
        loaded_ = wanted_;
        if (!publishControl(wanted_)) return false;
    } else {
        removeSegment(kxcache::kNonEnglishName, nonEnglish_);
    }
    return true;
}

bool Service::start() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
    signalFd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signalFd_ < 0) {
        complain("cannot take signals: %s", std::strerror(errno));
        return false;
    }
    if (!checkOwners()) return false;
    removeStaleTemporaries();

    // Watch before reading, so that no change slips between.
    inotifyFd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotifyFd_ >= 0) watchDirectory();
    if (dirWatch_ < 0) complain("cannot watch %s: %s; changes made by hand go unnoticed",
                                settings_.directory.c_str(), std::strerror(errno));

    // Updates are handed over in DIRECTORY/.incoming; a directory the service
    // may not write gets none (changes by hand are still followed).
    const std::string incomingDir = incomingOf(settings_.directory);
    staging_ = readyForUpdates(settings_.directory, settings_.gid);
    IncomingLock incoming;
    if (staging_ && !incoming.take(settings_.directory, [this] {
            takeSignals(0);
            return !stopping_;
        }))
        return false;
    if (staging_ && inotifyFd_ >= 0)
        incomingWatch_ = inotify_add_watch(inotifyFd_, incomingDir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_ONLYDIR);
    if (staging_ && batchPending(settings_.directory)) {
        // Left by an updater that was interrupted: finish it before reading.
        if (!withdrawLeftovers(settings_.graceMs,
                               [this] {
                                   takeSignals(0);
                                   return !stopping_;
                               }) ||
            !moveBatch(settings_.directory)) return false;
        finishBatch(settings_.directory);
    }
    registry_.readAll();
    // A file that changed while it was read is left out, and read again once
    // it has been left alone.
    for (int l = 0; l < kLocaleCount; ++l)
        for (uint32_t d = 0; d < 3; ++d)
            if (registry_.file(l, d).identity.ctimeNs < 0) {
                withdrawn_[l][d] = true;
                rebuildDue_ = true;
                rebuildAt_ = Clock::now() + std::chrono::milliseconds(settings_.graceMs);
            }
    if (!registry_.any(0)) {
        complain("no registry file of en in %s", settings_.directory.c_str());
        return false;
    }
    if (wanted_ > 0 && !registry_.any(wanted_)) {
        complain("no registry file of %s in %s", kLocales[wanted_], settings_.directory.c_str());
        return false;
    }
    // Only now, with a start that can go through, are the lock and the
    // event replaced: a refused start leaves every object as it found it.
    lock_ = SMRWLReplaceService(kxcache::kLockName, kLockMode, settings_.gid);
    if (!lock_) {
        complain("cannot make the lock %s: %s", kxcache::kLockName, std::strerror(errno));
        return false;
    }
    event_ = SMEventCreateService(kxcache::kEventName, kEventMode, settings_.gid);
    if (!event_) {
        complain("cannot make the event %s: %s", kxcache::kEventName, std::strerror(errno));
        return false;
    }
    if (!install()) return false;
    // A change that came between the reads and the watch being acted on.
    if (directoryReplaced())
        followDirectory();
    else
        noticeChanges(true, nullptr);
    incoming.release();
    report("installed");
    notifyManager("READY=1");
    return true;
}

// ---- Changes ----------------------------------------------------------------

// Watches the directory the path names now (a path renamed away, removed or
// a symbolic link pointed elsewhere leaves the old watch on the old
// directory) and keeps its identity, to tell when the path names another.
void Service::watchDirectory() {
    if (dirWatch_ >= 0) inotify_rm_watch(inotifyFd_, dirWatch_);
    dirWatch_ = -1;
    watched_ = DirectoryIdentity{};
    struct stat st;
    if (stat(settings_.directory.c_str(), &st) == 0) watched_ = {true, st.st_dev, st.st_ino};
    dirWatch_ = inotify_add_watch(inotifyFd_, settings_.directory.c_str(),
                                  IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                      IN_MOVED_TO | IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR);
}

bool Service::directoryReplaced() const {
    struct stat st;
    DirectoryIdentity now;
    if (stat(settings_.directory.c_str(), &st) == 0) now = {true, st.st_dev, st.st_ino};
    return now != watched_;
}

// The path names another directory (or none): every file is looked at again
// and the new directory is watched.
void Service::followDirectory() {
    if (inotifyFd_ >= 0) watchDirectory();
    noticeChanges(true, nullptr);
}

// Under the write lock: a control without the index blobs of `slots` (and
// naming no locale when the loaded one is among them), and no full segment
// holding one of them.
bool Service::withdraw(const bool slots[kLocaleCount][3]) {
    bool english = false, loadedToo = false, any = false;
    for (int l = 0; l < kLocaleCount; ++l)
        for (int d = 0; d < 3; ++d) {
            if (!slots[l][d] || withdrawn_[l][d]) continue;
            withdrawn_[l][d] = true;
            any = true;
            if (l == 0) english = true;
            if (l > 0 && l == loaded_) loadedToo = true;
        }
    if (!any && !controlStale_) return true;
    if (english) removeSegment(kxcache::kEnglishName, english_);
    if (loadedToo) loaded_ = 0;
    bool ok = publishControl();
    if (!ok && control_ && writeLock()) {
        // The live control still holds the index of a withdrawn file: no
        // control at all, lookups read the files.
        ok = SMSharedMemRemove(kxcache::kControlName) == 0;
        SMRWLWriteLockRelease(lock_);
        if (ok) {
            SMSharedMemFree(control_);
            control_ = 0;
        }
    } else if (!ok && !control_) {
        ok = true;
    }
    controlStale_ = !ok;
    // The non-English segment is removed once no control names it.
    if (ok && loadedToo) removeSegment(kxcache::kNonEnglishName, nonEnglish_);
    return ok;
}

// Reads the withdrawn files again and publishes what they give.
void Service::rebuild() {
    bool english = false, any = false;
    for (int l = 0; l < kLocaleCount; ++l)
        for (uint32_t d = 0; d < 3; ++d)
            if (withdrawn_[l][d]) {
                registry_.read(l, d);
                // Changed again while it was read: wait for it to settle.
                if (registry_.file(l, d).identity.ctimeNs < 0) {
                    rebuildDue_ = true;
                    rebuildAt_ = Clock::now() + std::chrono::milliseconds(settings_.graceMs);
                    continue;
                }
                withdrawn_[l][d] = false;
                any = true;
                if (l == 0) english = true;
            }
    if (!any) return;
    if (english && registry_.any(0) && !publishFull(0)) return;
    if (wanted_ > 0 && loaded_ == 0 && registry_.any(wanted_)) {
        if (!publishControl()) return;
        if (!publishFull(wanted_)) return;
        loaded_ = wanted_;
    }
    publishControl();
    report("updated");
}

void Service::takeBatch() {
    IncomingLock incoming;
    if (!incoming.take(settings_.directory, [this] {
            takeSignals(0);
            return !stopping_;
        }))
        return;
    if (!batchPending(settings_.directory)) return;
    std::vector<std::string> names;
    if (!stagedFiles(settings_.directory, names)) return;  // tried again at the next turn
    bool slots[kLocaleCount][3] = {};
    for (const std::string &name : names) {
        int l;
        uint32_t d;
        if (Registry::slotOf(name, l, d)) slots[l][d] = true;
    }
    // The files are moved in only once no control holds an index of them.
    if (!withdraw(slots) || !pause(settings_.graceMs)) return;
    if (!moveStaged(settings_.directory, names)) {
        // The files that did move are read again; the batch stays for a retry.
        rebuildDue_ = true;
        rebuildAt_ = Clock::now();
        return;
    }
    rebuild();
    finishBatch(settings_.directory);
}

// Withdraws at once every file that is no longer the one served; the
// rebuild follows once the files have been left alone for the grace period.
int Service::noticeChanges(bool all, const bool named[kLocaleCount][3]) {
    bool changed[kLocaleCount][3] = {};
    bool any = false;
    int count = 0;
    for (int l = 0; l < kLocaleCount; ++l)
        for (uint32_t d = 0; d < 3; ++d) {
            if (!all && !named[l][d]) continue;
            if (withdrawn_[l][d] || identityOf(registry_.pathOf(l, d)) != registry_.file(l, d).identity) {
                changed[l][d] = true;
                any = true;
                ++count;
            }
        }
    if (!any) return 0;
    withdraw(changed);
    rebuildDue_ = true;
    rebuildAt_ = Clock::now() + std::chrono::milliseconds(settings_.graceMs);
    return count;
}

void Service::readDirectoryEvents() {
    alignas(struct inotify_event) char buffer[8192];
    bool named[kLocaleCount][3] = {};
    bool any = false, moved = false;
    for (;;) {
        const ssize_t n = read(inotifyFd_, buffer, sizeof buffer);
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto *e = reinterpret_cast<const struct inotify_event *>(buffer + at);
            at += ssize_t(sizeof *e + e->len);
            int l;
            uint32_t d;
            if (e->mask & IN_Q_OVERFLOW) {
                // Events were lost: every file is looked at.
                for (auto &row : named)
                    for (bool &slot : row) slot = true;
                any = true;
            } else if (e->wd == dirWatch_ && (e->mask & (IN_MOVE_SELF | IN_DELETE_SELF | IN_IGNORED))) {
                moved = true;
            } else if (e->wd == dirWatch_ && e->len && Registry::slotOf(e->name, l, d)) {
                named[l][d] = true;
                any = true;
            }
        }
    }
    if (moved || directoryReplaced())
        followDirectory();
    else if (any)
        noticeChanges(false, named);
}

void Service::loadMostWanted() {
    if (!control_) return;
    const uint8_t *ctl = bytesOf(control_);
    int best = -1;
    uint16_t bestCount = 0;
    for (int c = 0; c < int(layout::kControlLocales); ++c) {
        const uint16_t count = kx::loadBe16(ctl + layout::counterAt(uint32_t(c)));
        if (c + 1 != loaded_ && registry_.any(c + 1) && count > bestCount) {
            best = c + 1;
            bestCount = count;
        }
    }
    if (best < 0) return;
    // Clients read loadedLocaleIndex under the lock but attach the
    // non-English segment after releasing it: first a control naming no
    // locale, then the grace period for clients that read the old one, and
    // only then the new segment and a control naming it.
    wanted_ = best;
    loaded_ = 0;
    if (!publishControl() || !pause(settings_.graceMs)) return;
    if (!publishFull(best)) return;
    loaded_ = best;
    if (!publishControl(best)) return;
    report("loaded %s (demand %u)", kLocales[best], unsigned{bestCount});
}

void Service::run() {
    while (!stopping_) {
        int timeout = kIdleSliceMs;
        if (rebuildDue_) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(rebuildAt_ - Clock::now()).count();
            timeout = int(std::clamp<long long>(left, 0, kIdleSliceMs));
        }
        struct pollfd fds[2] = {{signalFd_, POLLIN, 0}, {inotifyFd_, POLLIN, 0}};
        poll(fds, inotifyFd_ >= 0 ? 2 : 1, timeout);
        takeSignals(0);
        if (stopping_) break;
        if (inotifyFd_ >= 0)
            readDirectoryEvents();
        else if (directoryReplaced())
            followDirectory();
        if (reloading_) {
            reloading_ = false;
            notifyManager("RELOADING=1");
            const int changed = noticeChanges(true, nullptr);
            report("reload: %d file%s changed", changed, changed == 1 ? "" : "s");
            if (!rebuildDue_) notifyManager("READY=1");
        }
        if (staging_ && batchPending(settings_.directory)) takeBatch();
        if (rebuildDue_ && Clock::now() >= rebuildAt_) {
            rebuildDue_ = false;
            rebuild();
            if (!rebuildDue_) notifyManager("READY=1");
        }
        bool demand = false;
        while (SMEventWait(event_, 0) == 0) demand = true;
        if (demand) loadMostWanted();
    }
}

void Service::stop() {
    notifyManager("STOPPING=1");
    if (settings_.keep) return;
    // Only what this service made (a start that was refused leaves what it
    // found); the control first: from then on lookups read the files, never
    // stale data.
    if (control_) removeSegment(kxcache::kControlName, control_);
    if (nonEnglish_) removeSegment(kxcache::kNonEnglishName, nonEnglish_);
    if (english_) removeSegment(kxcache::kEnglishName, english_);
    if (event_) SMEventRemove(kxcache::kEventName);
    if (lock_) SMRWLRemove(kxcache::kLockName);
}

}  // namespace kxcached
