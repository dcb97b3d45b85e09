#include "service.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "bytes.h"
#include "cache_layout.h"
#include "cacheimage.h"
#include "diag.h"
#include "holders.h"
#include "kxsupt.h"
#include "regwriter.h"
#include "instance.h"
#include "staging.h"
#include "trusted_dir.h"

namespace kxcached {

namespace {

namespace layout = kx::cache;

uint8_t *bytesOf(uint32_t handle) { return static_cast<uint8_t *>(SMSharedMemGetAddressPtr(handle)); }

std::string errorText(const char *what, const char *name) {
    return std::string(what) + " " + name + ": " + std::strerror(errno);
}

}  // namespace

// ---- The cache objects ----------------------------------------------------------

class Service::SharedCache : public CacheStore {
  public:
    SharedCache(const Registry &registry, long gid, uint32_t lock) : registry_(registry), gid_(gid), lock_(lock) {}
    ~SharedCache() override {
        for (uint32_t h : {english_, nonEnglish_, control_})
            if (h) SMSharedMemFree(h);
    }

    bool publishFull(int locale, const std::array<bool, 3> &files) override {
        const char *name = locale == 0 ? kxcache::kEnglishName : kxcache::kNonEnglishName;
        const bool withdrawn[3] = {!files[0], !files[1], !files[2]};
        const uint32_t fresh = staged(
            name,
            kxcache::buildFullSegment(locale == 0 ? layout::kEnglishSignature : layout::kNonEnglishSignature,
                                      registry_.of(locale, withdrawn), uint16_t(locale)),
            kFullSegmentMode);
        if (!fresh) return false;
        kxcache::markWithdrawn(name);
        if (SMSharedMemPublish(fresh) != 0) {
            error_ = errorText("cannot publish", name);
            SMSharedMemDiscard(fresh);
            return false;
        }
        uint32_t &kept = locale == 0 ? english_ : nonEnglish_;
        if (kept) SMSharedMemFree(kept);
        kept = fresh;
        return true;
    }

    bool removeFull(int locale) override {
        const char *name = locale == 0 ? kxcache::kEnglishName : kxcache::kNonEnglishName;
        uint32_t &kept = locale == 0 ? english_ : nonEnglish_;
        if (!removeSegment(name)) return false;
        if (kept) SMSharedMemFree(kept);
        kept = 0;
        return true;
    }

    TryLock tryWriteLock() override {
        if (SMRWLWriteLockGet(lock_, 0) == 0) return TryLock::taken;
        // A time-out is a lookup holding the read lock; the library gives no
        // other reason for a lock of its own object.
        return TryLock::busy;
    }
    void releaseWriteLock() override { SMRWLWriteLockRelease(lock_); }
    std::string writeLockHolder() const override {
        char path[SM_OBJECT_PATH_SIZE];
        if (SMObjectPath(kxcache::kLockName, SM_KIND_LOCK, path, sizeof path) != 0) return {};
        return holderText(lockHoldersOf(path));
    }

    bool publishControl(int loaded, const SlotSet &files, int resetLocale) override {
        kxcache::ControlSpec shape;
        shape.loadedLocaleIndex = uint16_t(loaded);
        bool withdrawn[kLocaleCount][3] = {};
        for (uint32_t c = 0; c < layout::kControlLocales; ++c) {
            for (uint32_t d = 0; d < 3; ++d) withdrawn[c + 1][d] = !files[c + 1][d];
            shape.files[c] = registry_.of(int(c) + 1, withdrawn[c + 1]);
        }
        const uint32_t fresh = staged(kxcache::kControlName, kxcache::buildControlSegment(shape), kControlMode);
        if (!fresh) return false;
        if (control_) {
            const uint8_t *old = bytesOf(control_);
            uint8_t *counters = bytesOf(fresh);
            for (uint32_t c = 0; c < layout::kControlLocales; ++c)
                if (int(c) + 1 != resetLocale)
                    std::memcpy(counters + layout::counterAt(c), old + layout::counterAt(c), 2);
        }
        kxcache::markWithdrawn(kxcache::kControlName);
        if (SMSharedMemPublish(fresh) != 0) {
            error_ = errorText("cannot publish", kxcache::kControlName);
            SMSharedMemDiscard(fresh);
            return false;
        }
        if (control_) SMSharedMemFree(control_);
        control_ = fresh;
        return true;
    }

    bool removeControl() override {
        if (!removeSegment(kxcache::kControlName)) return false;
        if (control_) SMSharedMemFree(control_);
        control_ = 0;
        return true;
    }

    Counters counters() const override {
        Counters out{};
        if (!control_) return out;
        const uint8_t *ctl = bytesOf(control_);
        for (uint32_t c = 0; c < layout::kControlLocales; ++c) out[c] = kx::loadBe16(ctl + layout::counterAt(c));
        return out;
    }

    std::string error() const override { return error_; }

    // What this service made, the control first: from then on lookups read
    // the files, never stale data.
    void removeOwn() {
        if (control_) removeControl();
        if (nonEnglish_) removeFull(1);
        if (english_) removeFull(0);
    }

  private:
    // The segment `name` is gone (removed, or it was not there); false, with
    // error() saying why, when it stays.
    bool removeSegment(const char *name) {
        if (kxcache::removeSegment(name) == 0 ||
            SMObjectOwner(name, SM_KIND_SEGMENT, nullptr, nullptr, nullptr) != 0)
            return true;
        error_ = errorText("cannot remove", name);
        return false;
    }

    uint32_t staged(const char *name, const kxcache::Image &bytes, unsigned mode) {
        const uint32_t handle = SMSharedMemCreateStaged(name, uint32_t(bytes.size()), mode, gid_);
        if (!handle) {
            error_ = errorText("cannot make a new", name);
            return 0;
        }
        uint8_t *address = bytesOf(handle);
        if (!address || SMSharedMemGetSize(handle) != bytes.size()) {
            SMSharedMemDiscard(handle);
            error_ = std::string("cannot fill a new ") + name;
            return 0;
        }
        std::memcpy(address, bytes.data(), bytes.size());
        return handle;
    }

    const Registry &registry_;
    long gid_;
    uint32_t lock_;
    uint32_t english_ = 0, nonEnglish_ = 0, control_ = 0;
    std::string error_;
};

// ---- The registry directory -------------------------------------------------------

class Service::ServedDirectory : public RegistryDirectory {
  public:
    ServedDirectory(Registry &registry, bool staging) : registry_(registry), staging_(staging) {}

    bool read(int locale, uint32_t dbtype) override {
        registry_.read(locale, dbtype);
        return registry_.file(locale, dbtype).identity.ctimeNs >= 0;
    }
    bool has(int locale, uint32_t dbtype) const override { return registry_.file(locale, dbtype).cached; }
    std::string where() const override { return registry_.directory(); }
    std::string fileName(int locale, uint32_t dbtype) const override {
        return kxreg::fileNameOf(dbtype, kLocales[locale]);
    }
    uint64_t size(int locale, uint32_t dbtype) const override {
        const RegistryFile &f = registry_.file(locale, dbtype);
        return f.cached ? f.image.size() : 0;
    }
    bool changed(int locale, uint32_t dbtype) const override {
        return identityOf(registry_.pathOf(locale, dbtype)) != registry_.file(locale, dbtype).identity;
    }
    bool staging() const override { return staging_; }
    TryLock tryIncoming() override {
        error_.clear();
        if (incoming_.take(registry_.directory(), [] { return false; }, &error_)) return TryLock::taken;
        return incoming_.busy() ? TryLock::busy : TryLock::failed;
    }
    void releaseIncoming() override { incoming_.release(); }
    std::string incomingHolder() const override {
        return holderText(lockHolders(incoming_.device(), incoming_.inode()));
    }
    bool batchPending() const override { return kxcached::batchPending(registry_.directory()); }
    bool stagedSlots(SlotSet &out) override {
        std::vector<std::string> names;
        if (!stagedFiles(registry_.directory(), names, &error_)) return false;
        out = SlotSet{};
        for (const std::string &name : names) {
            int l;
            uint32_t d;
            if (Registry::slotOf(name, l, d)) out[size_t(l)][d] = true;
        }
        return true;
    }
    Failure moveStaged() override {
        Failure why = Failure::kNone;
        moveBatch(registry_.directory(), &why, &error_);
        return why;
    }
    void finishBatch() override { kxcached::finishBatch(registry_.directory()); }
    std::string error() const override { return error_; }

  private:
    Registry &registry_;
    bool staging_;
    IncomingLock incoming_;
    std::string error_;
};

Millis Service::Monotonic::now() const {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return Millis(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void Service::Lines::report(const std::string &line) { kxcached::report("%s", line.c_str()); }
void Service::Lines::complain(const std::string &line) { kxcached::complain("%s", line.c_str()); }
void Service::Lines::notify(const char *state) { notifyManager(state); }

// ---- Start ------------------------------------------------------------------------

Service::Service(Settings settings, Instance *instance)
    : settings_(std::move(settings)), registry_(settings_.directory), instance_(instance) {}

Service::~Service() {
    bridge_.stop();
    core_.reset();
    cache_.reset();
    directory_.reset();
    if (event_) SMEventDestroy(event_);
    if (lock_) SMRWLDestroy(lock_);
    for (int fd : {epollFd_, inotifyFd_, signalFd_})
        if (fd >= 0) close(fd);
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

    // Watch before reading, so that no change slips between.
    inotifyFd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotifyFd_ >= 0) watchDirectory();
    if (dirWatch_ < 0) complain("cannot watch %s: %s; changes made by hand go unnoticed",
                                settings_.directory.c_str(), std::strerror(errno));
    // Updates are handed over in DIRECTORY/.incoming; a directory the service
    // may not write gets none (changes by hand are still followed).
    // (.incoming is made, or narrowed to its mode, here; a line says why
    // when it cannot be.)
    staging_ = readyForUpdates(settings_.directory, settings_.gid);
    watchIncoming();

    // Everything that can refuse the start comes before the first object is
    // touched: a refused start leaves every object as it found it.
    registry_.readAll();
    if (!registry_.any(0)) {
        complain("no registry file of en in %s", settings_.directory.c_str());
        return false;
    }
    if (settings_.locale > 0 && !registry_.any(settings_.locale)) {
        complain("no registry file of %s in %s", kLocales[settings_.locale], settings_.directory.c_str());
        return false;
    }

    removeStaleTemporaries();
    // Only now, with a start that can go through, are the lock and the
    // event replaced.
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

    cache_ = std::make_unique<SharedCache>(registry_, settings_.gid, lock_);
    directory_ = std::make_unique<ServedDirectory>(registry_, staging_);
    CoreSettings core;
    core.locale = settings_.locale;
    core.grace = settings_.graceMs;
    core.policy = settings_.policy;
    core_ = std::make_unique<Core>(core, clock_, *cache_, *directory_, lines_);
    core_->begin(SMObjectOwner(kxcache::kControlName, SM_KIND_SEGMENT, nullptr, nullptr, nullptr) == 0,
                 SMObjectOwner(kxcache::kNonEnglishName, SM_KIND_SEGMENT, nullptr, nullptr, nullptr) == 0);
    // A file that changed while it was read is left out, and read again once
    // it has been left alone; so is one changed between the read and now.
    for (int l = 0; l < kLocaleCount; ++l)
        for (uint32_t d = 0; d < 3; ++d)
            if (registry_.file(l, d).identity.ctimeNs < 0) core_->unsettled(l, d);
    core_->everyFileMayHaveChanged();

    epollFd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epollFd_ < 0 || !bridge_.start(event_)) {
        complain("cannot wait for events: %s", std::strerror(errno));
        return false;
    }
    for (int fd : {signalFd_, inotifyFd_, bridge_.fd()}) {
        if (fd < 0) continue;
        struct epoll_event e = {};
        e.events = EPOLLIN;
        e.data.fd = fd;
        if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &e) != 0) {
            complain("cannot wait for events: %s", std::strerror(errno));
            return false;
        }
    }
    return true;
}

// ---- The loop --------------------------------------------------------------------

void Service::takeSignals() {
    struct signalfd_siginfo info;
    while (read(signalFd_, &info, sizeof info) == ssize_t(sizeof info)) {
        if (info.ssi_signo != SIGHUP) {
            core_->stop();
        } else if (core_->installed()) {
            notifyManager("RELOADING=1");
            const int changed = core_->reread();
            report("reload: %d file%s changed", changed, changed == 1 ? "" : "s");
            if (changed == 0) notifyManager("READY=1");
        }
    }
}

// The instance's text says what is served: the generation and each file
// with the size of its image (`msgregcached status` shows it). Written when
// the generation changes; the loaded locale, the demand counters and the
// locks are read where they are by whoever asks.
void Service::describe() {
    if (!instance_ || core_->generation() == described_) return;
    described_ = core_->generation();
    std::string text = "generation " + std::to_string(described_) + "\n";
    for (const Core::Served &f : core_->served())
        text += "file " + directory_->fileName(f.locale, f.dbtype) + " " + std::to_string(f.size) + "\n";
    if (!instance_->describe(text))
        complain("cannot write what is served to the instance object: %s", std::strerror(errno));
}

bool Service::run(bool once) {
    bool armed = true;  // the bridge reports demand
    while (!core_->stopped()) {
        Millis next = core_->step();
        describe();
        if (once && (core_->installed() || core_->failing())) break;
        const Millis now = clock_.now();
        if (!armed) {
            const Millis wakeAt = core_->demandWakeAt();
            if (now >= wakeAt) {
                bridge_.rearm();
                armed = true;
            } else {
                next = std::min(next, wakeAt);
            }
        }
        const int timeout = next == kNever ? -1 : int(std::clamp<Millis>(next - now, 0, INT_MAX));
        struct epoll_event events[4];
        const int n = epoll_wait(epollFd_, events, 4, timeout);
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == signalFd_) {
                takeSignals();
            } else if (fd == inotifyFd_) {
                readDirectoryEvents();
            } else if (fd == bridge_.fd() && bridge_.take()) {
                core_->demand();
                armed = false;
            }
        }
    }
    return core_->installed() && !refused_;
}

void Service::stop() {
    notifyManager("STOPPING=1");
    bridge_.stop();
    const bool started = core_ != nullptr;
    if (core_) core_->stop();
    if (settings_.keep) {
        if (started) report("stopped: %s: the objects are kept (--keep), serving generation %llu",
                            settings_.directory.c_str(), static_cast<unsigned long long>(core_->generation()));
        return;
    }
    // Only what this service made (a start that was refused leaves what it
    // found).
    if (cache_) cache_->removeOwn();
    if (event_) SMEventRemove(kxcache::kEventName);
    if (lock_) SMRWLRemove(kxcache::kLockName);
    if (started) report("stopped: %s: the objects are removed, lookups read the files", settings_.directory.c_str());
}

// ---- Watches --------------------------------------------------------------------

// Watches the directory the path names now (a path renamed away, removed or
// a symbolic link pointed elsewhere leaves the old watch on the old
// directory) and keeps its identity, to tell when the path names another;
// the parent is watched for the path's name being made, renamed or removed.
// The path may change while the watches are being put in place (a directory
// made under the name after it was found missing, before the parent was
// watched, sends no event to anyone): once they are, it is looked at again,
// and watched anew when it names another directory by then. A change after
// that sends an event on a watch already there.
void Service::watchDirectory() {
    for (int pass = 0; pass < 3; ++pass) {
        if (dirWatch_ >= 0) inotify_rm_watch(inotifyFd_, dirWatch_);
        dirWatch_ = -1;
        watched_ = DirectoryIdentity{};
        struct stat st;
        if (stat(settings_.directory.c_str(), &st) == 0) watched_ = {true, st.st_dev, st.st_ino};
        dirWatch_ = inotify_add_watch(inotifyFd_, settings_.directory.c_str(),
                                      IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                          IN_MOVED_TO | IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR);
        // The parent tells of the path's name being made, renamed or
        // removed: watched only while that can change what the path names
        // without an event on the directory itself (a symbolic link pointed
        // elsewhere, or no directory under the name), so that a busy parent
        // wakes nobody.
        struct stat link;
        const bool parentNeeded = !watched_.exists ||
                                  (lstat(settings_.directory.c_str(), &link) == 0 && S_ISLNK(link.st_mode));
        if (parentNeeded && parentWatch_ < 0) {
            std::string parent = settings_.directory;
            while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
            const size_t slash = parent.rfind('/');
            parent = slash == 0 ? "/" : parent.substr(0, slash);
            parentWatch_ = inotify_add_watch(inotifyFd_, parent.c_str(),
                                             IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR);
        } else if (!parentNeeded && parentWatch_ >= 0) {
            inotify_rm_watch(inotifyFd_, parentWatch_);
            parentWatch_ = -1;
        }
        if (!directoryReplaced()) return;
    }
}

// The watch on DIRECTORY/.incoming, where a commit is noticed; made again
// whenever the directory or .incoming is made anew. Only names being made
// (the commit is renamed into place) are watched, and only "commit" is
// acted on: the lock file inside is rewritten by every holder, and a write
// of a file that stays must wake nobody.
void Service::watchIncoming() {
    if (!staging_ || inotifyFd_ < 0) return;
    if (incomingWatch_ >= 0) inotify_rm_watch(inotifyFd_, incomingWatch_);
    incomingWatch_ = inotify_add_watch(inotifyFd_, incomingOf(settings_.directory).c_str(),
                                       IN_MOVED_TO | IN_CREATE | IN_ONLYDIR);
}

bool Service::directoryReplaced() const {
    struct stat st;
    DirectoryIdentity now;
    if (stat(settings_.directory.c_str(), &st) == 0) now = {true, st.st_dev, st.st_ino};
    return now != watched_;
}

// The path names another directory (or none): every file is looked at again
// and the new directory (and its .incoming) is watched.
void Service::followDirectory() {
    if (inotifyFd_ >= 0) watchDirectory();
    watchIncoming();
    core_->everyFileMayHaveChanged();
    core_->commitMayBePending();
}

void Service::readDirectoryEvents() {
    alignas(struct inotify_event) char buffer[8192];
    SlotSet named{};
    bool any = false, moved = false, incoming = false, commit = false;
    std::string base = settings_.directory;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    base = base.substr(base.rfind('/') + 1);
    for (;;) {
        const ssize_t n = read(inotifyFd_, buffer, sizeof buffer);
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto *e = reinterpret_cast<const struct inotify_event *>(buffer + at);
            at += ssize_t(sizeof *e + e->len);
            int l;
            uint32_t d;
            if (e->mask & IN_Q_OVERFLOW) {
                // Events were lost: every file is looked at, and .incoming.
                for (auto &row : named) row.fill(true);
                any = commit = true;
            } else if (e->wd == incomingWatch_) {
                if (e->mask & IN_IGNORED) incomingWatch_ = -1;
                if (e->len && std::strcmp(e->name, kCommitName) == 0) commit = true;
            } else if (e->wd == parentWatch_) {
                if (e->len && base == e->name) moved = true;
                if (e->mask & IN_IGNORED) parentWatch_ = -1;
            } else if (e->wd == dirWatch_ && (e->mask & (IN_MOVE_SELF | IN_DELETE_SELF | IN_IGNORED))) {
                moved = true;
            } else if (e->wd == dirWatch_ && e->len && std::strcmp(e->name, kIncomingName) == 0) {
                incoming = true;
            } else if (e->wd == dirWatch_ && e->len && Registry::slotOf(e->name, l, d)) {
                named[size_t(l)][d] = true;
                any = true;
            }
        }
    }
    if (moved && directoryReplaced()) {
        // The path may now name a directory (or a link) of another user's:
        // its files are not served, the service stops (and the clients
        // read the files themselves, as they would without it).
        if (const std::string why = directoryRefusal(settings_.directory, uint32_t(geteuid())); !why.empty()) {
            complain("%s; refusing to serve it, stopping", why.c_str());
            refused_ = true;
            core_->stop();
            return;
        }
        followDirectory();
        return;
    }
    if (incoming) {
        watchIncoming();
        commit = true;
    }
    if (any) core_->filesMayHaveChanged(named);
    if (commit) core_->commitMayBePending();
}

}  // namespace kxcached
