#include "reload.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "batch_check.h"
#include "cacheimage.h"
#include "diag.h"
#include "holders.h"
#include "kxsupt.h"
#include "instance.h"
#include "registry.h"
#include "staging.h"
#include "trusted_dir.h"

namespace kxcached {

namespace {

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Whether `uid` (primary group `gid`) may make and remove names in the
// directory `st`: the permission bits as the kernel reads them (no ACLs).
bool mayWrite(uint32_t uid, uint32_t gid, const struct stat &st) {
    if (uid == 0) return true;
    if (st.st_uid == uid) return (st.st_mode & 0300) == 0300;
    bool member = st.st_gid == gid;
    if (!member)
        if (const struct passwd *p = getpwuid(uid)) {
            gid_t groups[256];
            int count = 256;
            if (getgrouplist(p->pw_name, p->pw_gid, groups, &count) >= 0)
                for (int i = 0; i < count && !member; ++i) member = groups[i] == st.st_gid;
        }
    return member ? (st.st_mode & 030) == 030 : (st.st_mode & 03) == 03;
}


// The service `holder` serves the directory whose real path is `served` (one
// whose instance cannot be read yet is taken to).
bool servesHere(const Holder &holder, const std::string &served) {
    return holder.pid != 0 && (holder.pid < 0 || realOf(holder.directory) == served);
}

}  // namespace

bool withdrawLeftovers(int graceMs, const std::function<bool()> &keepWaiting) {
    constexpr int kSliceMs = 100;
    const auto waiting = [&] { return !keepWaiting || keepWaiting(); };
    const char *segments[] = {kxcache::kControlName, kxcache::kNonEnglishName, kxcache::kEnglishName};
    bool any = false;
    for (const char *name : segments) any = SMObjectOwner(name, SM_KIND_SEGMENT, nullptr, nullptr, nullptr) == 0 || any;
    if (!any) return true;
    uint32_t lock = 0;
    if (SMObjectOwner(kxcache::kLockName, SM_KIND_LOCK, nullptr, nullptr, nullptr) == 0)
        lock = SMRWLCreate(kxcache::kLockName);
    // At most ten seconds for readers to let go, asking between slices.
    bool locked = false;
    for (int waited = 0; lock && !locked && waited < 10000; waited += kSliceMs) {
        locked = SMRWLWriteLockGet(lock, kSliceMs) == 0;
        if (!locked && !waiting()) {
            SMRWLDestroy(lock);
            return false;
        }
    }
    bool ok = true;
    for (const char *name : segments) {
        uint32_t uid = 0;
        if (SMObjectOwner(name, SM_KIND_SEGMENT, &uid, nullptr, nullptr) != 0) continue;
        if (kxcache::removeSegment(name) != 0 &&
            SMObjectOwner(name, SM_KIND_SEGMENT, nullptr, nullptr, nullptr) == 0) {
            complain("cannot remove %s left by a stopped service (owned by %s): run this as that user "
                     "or start the service",
                     name, describeUser(uid).c_str());
            ok = false;
        }
    }
    if (locked) SMRWLWriteLockRelease(lock);
    if (lock) SMRWLDestroy(lock);
    for (int left = graceMs; ok && left > 0; left -= kSliceMs) {
        sleepMs(std::min(left, kSliceMs));
        if (!waiting()) return false;
    }
    return ok;
}

namespace {

void clearUncommitted(const std::string &directory) {
    const std::string incoming = incomingOf(directory);
    DIR *d = opendir(incoming.c_str());
    if (!d) return;
    while (const struct dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == ".." || name == kCommitName || name == kStagingLockName) continue;
        struct stat st;
        const std::string path = incoming + "/" + name;
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) unlink(path.c_str());
    }
    closedir(d);
}

struct Source {
    std::string name;
    std::vector<uint8_t> bytes;
};

bool collect(const std::string &path, std::vector<Source> &out) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        complain("%s: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    std::vector<std::string> files;
    if (S_ISDIR(st.st_mode)) {
        DIR *d = opendir(path.c_str());
        if (!d) {
            complain("%s: %s", path.c_str(), std::strerror(errno));
            return false;
        }
        while (const struct dirent *e = readdir(d)) {
            int locale;
            uint32_t dbtype;
            if (Registry::slotOf(e->d_name, locale, dbtype)) files.push_back(path + "/" + e->d_name);
        }
        closedir(d);
        if (files.empty()) {
            complain("%s holds no registry file", path.c_str());
            return false;
        }
    } else {
        files.push_back(path);
    }
    for (const std::string &file : files) {
        const size_t slash = file.rfind('/');
        Source s{slash == std::string::npos ? file : file.substr(slash + 1), {}};
        int locale;
        uint32_t dbtype;
        if (!Registry::slotOf(s.name, locale, dbtype)) {
            complain("%s: not named as a registry file", file.c_str());
            return false;
        }
        if (!readWhole(file, s.bytes)) {
            complain("%s: %s", file.c_str(), std::strerror(errno));
            return false;
        }
        out.push_back(std::move(s));
    }
    return true;
}

}  // namespace

namespace {

// Refuses, with the one real fault, an update that cannot succeed, before
// anything is staged; makes .incoming when no service runs. 0 to go on, or
// the exit status.
int refuseUpfront(const std::string &directory, const Holder &holder, bool serving) {
    // The files go to the service that serves the directory, or to the
    // one of this user or of the packages that will serve it.
    const uint32_t service = serving && holder.pid > 0 ? holder.uid : uint32_t(geteuid());
    std::string why = directoryRefusal(directory, service);
    if (!why.empty() && !serving && geteuid() == 0) {
        const uint32_t packaged = packagedServiceUid();
        if (packaged != 0 && directoryRefusal(directory, packaged).empty()) why.clear();
    }
    if (!why.empty()) {
        complain("%s; nothing changed", why.c_str());
        return 1;
    }
    struct stat dir;
    if (stat(directory.c_str(), &dir) != 0) {
        complain("cannot reload into %s: %s", directory.c_str(), std::strerror(errno));
        return 1;
    }
    if (!S_ISDIR(dir.st_mode)) {
        complain("cannot reload into %s: not a directory", directory.c_str());
        return 1;
    }
    const std::string incoming = incomingOf(directory);
    struct stat in;
    const bool exists = lstat(incoming.c_str(), &in) == 0;
    if (!exists && errno != ENOENT) {
        complain("cannot examine %s: %s", incoming.c_str(), std::strerror(errno));
        return 1;
    }
    if (exists && !S_ISDIR(in.st_mode)) {
        complain("%s is not a directory; remove it", incoming.c_str());
        return 1;
    }
    if (serving && holder.pid > 0) {
        // The service moves the files: it must be able to, or it would
        // withdraw them and fail at every turn.
        const std::string service = "the service (pid " + std::to_string(long(holder.pid)) + ", " +
                                    describeUser(holder.uid) + ")";
        if (!mayWrite(holder.uid, holder.gid, dir)) {
            complain("%s cannot write %s, so it cannot take an update; nothing changed", service.c_str(),
                     directory.c_str());
            return 1;
        }
        if (!exists) {
            complain("%s takes no updates of %s (%s is missing: restart it); nothing changed", service.c_str(),
                     directory.c_str(), incoming.c_str());
            return 1;
        }
        if (in.st_uid != holder.uid) {
            complain("%s belongs to %s, not to %s, which cannot take an update through it: remove it and "
                     "restart the service; nothing changed",
                     incoming.c_str(), describeUser(in.st_uid).c_str(), service.c_str());
            return 1;
        }
    } else if (access(directory.c_str(), W_OK | X_OK) != 0) {
        complain("cannot write %s: %s", directory.c_str(), std::strerror(errno));
        return 1;
    } else if (exists && in.st_uid != dir.st_uid && in.st_uid != geteuid()) {
        // The service that will serve the directory is its owner's.
        complain("%s belongs to %s, neither to the owner of %s (%s) nor to this user: remove it; nothing "
                 "changed",
                 incoming.c_str(), describeUser(in.st_uid).c_str(), directory.c_str(),
                 describeUser(dir.st_uid).c_str());
        return 1;
    } else if (!exists || (in.st_mode & 0007) != 0) {
        // Made (or narrowed) for the directory's owner, whose service will use it.
        const long owner = geteuid() == 0 ? long(dir.st_uid) : -1;
        const long group = geteuid() == 0 ? long(dir.st_gid) : -1;
        if (!(exists ? settleIncoming(incoming, owner, group) : makeIncoming(incoming, owner, group))) {
            complain("cannot make %s safe to stage in (mode %04o): %s", incoming.c_str(), kIncomingMode,
                     std::strerror(errno));
            return 1;
        }
    }
    if (access(incoming.c_str(), W_OK | X_OK) != 0) {
        complain("cannot write %s: %s (run reload as the service's user or root)", incoming.c_str(),
                 std::strerror(errno));
        return 1;
    }
    return 0;
}

}  // namespace

namespace {

// The end of a committed batch, waited for on an inotify watch of
// DIRECTORY/.incoming (the service removes "commit" when it is done) and on
// the service's own end (a pidfd, where the kernel has them): no polling of
// the directory. Looked at again at least every second all the same, for a
// service that ends where no pidfd can be had.
class CommitWatch {
  public:
    explicit CommitWatch(const std::string &directory) : directory_(directory) {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0)
            inotify_add_watch(fd_, incomingOf(directory).c_str(),
                              IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    }
    ~CommitWatch() {
        if (fd_ >= 0) close(fd_);
        if (service_ >= 0) close(service_);
    }
    CommitWatch(const CommitWatch &) = delete;
    CommitWatch &operator=(const CommitWatch &) = delete;

    // Waits until the batch is no longer pending (true), or the service
    // serving it has gone or `deadline` has passed (false).
    template <class Deadline>
    bool waitDone(const Deadline &deadline) {
        for (;;) {
            // The watch is there before each look: a removal after the look
            // wakes the poll below.
            if (!batchPending(directory_)) return true;
            const Holder holder = runningService();
            if (holder.pid == 0) return false;
            follow(holder.pid);
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            struct pollfd fds[2] = {{fd_, POLLIN, 0}, {service_, POLLIN, 0}};
            const int n = poll(fds, service_ >= 0 ? 2 : 1, int(std::min<long long>(left.count(), 1000)));
            if (n > 0 && (fds[0].revents & POLLIN)) drain();
            if (fd_ < 0) sleepMs(int(std::min<long long>(left.count(), 100)));
        }
    }

  private:
    void follow(pid_t pid) {
        if (pid == followed_) return;
        if (service_ >= 0) close(service_);
        service_ = -1;
        followed_ = pid;
#ifdef SYS_pidfd_open
        if (pid > 0) service_ = int(syscall(SYS_pidfd_open, pid, 0));
#endif
    }
    void drain() {
        alignas(struct inotify_event) char buffer[4096];
        while (read(fd_, buffer, sizeof buffer) > 0) {
        }
    }

    std::string directory_;
    int fd_ = -1, service_ = -1;
    pid_t followed_ = 0;
};

}  // namespace

int runUpdate(const std::vector<std::string> &sources, const std::string &directory, int graceMs,
              int waitSeconds) {
    const std::string incoming = incomingOf(directory);
    const std::string served = realOf(directory);
    {
        const Holder holder = runningService();
        if (const int refused = refuseUpfront(directory, holder, servesHere(holder, served))) return refused;
    }
    std::vector<Source> files;
    for (const std::string &s : sources)
        if (!collect(s, files)) return 1;
    if (!acceptSources(files, directory)) return 1;
    IncomingLock lock;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
    auto inTime = [&] { return std::chrono::steady_clock::now() < deadline; };
    bool staged = false;
    CommitWatch watch(directory);
    while (inTime()) {
        if (!lock.take(directory, inTime)) {
            if (!lock.busy()) return 1;  // said why
            if (staged) break;  // the service is busy with our batch
            complain("%s stays locked by another update (held by %s)", incoming.c_str(),
                     holderText(lockHolders(lock.device(), lock.inode())).c_str());
            return 1;
        }
        const Holder holder = runningService();
        const bool serving = servesHere(holder, served);
        // A service of this name space that serves another directory: the
        // objects describe its files, not these, and stay as they are.
        const bool elsewhere = holder.pid != 0 && !serving;
        auto withdraw = [&] { return elsewhere || withdrawLeftovers(graceMs); };
        if (!staged && batchPending(directory)) {
            if (serving) {
                // The service has yet to take an earlier batch: ours goes after it.
                lock.release();
                watch.waitDone(deadline);
                continue;
            }
            // An earlier updater was interrupted: finish its batch first.
            if (!withdraw() || !moveBatch(directory)) return 1;
            finishBatch(directory);
        }
        if (!staged) {
            // Files an updater staged and never committed (it was stopped
            // half-way) are not part of this batch.
            clearUncommitted(directory);
            struct stat dir;
            const unsigned mode = stat(directory.c_str(), &dir) == 0 ? (dir.st_mode & 0666) | 0444 : 0644;
            for (const Source &s : files)
                if (!replaceFile(incoming + "/" + s.name, s.bytes, mode)) {
                    complain("cannot stage %s in %s: %s", s.name.c_str(), incoming.c_str(),
                             std::strerror(errno));
                    return 1;
                }
            if (!replaceFile(incoming + "/" + kCommitName, {}, 0644)) {
                complain("cannot commit in %s: %s", incoming.c_str(), std::strerror(errno));
                return 1;
            }
            staged = true;  // from here on, whoever finishes the batch moves our files
        }
        if (!batchPending(directory)) return 0;
        if (!serving) {
            if (!withdraw()) return 1;
            if (!moveBatch(directory)) return 1;
            finishBatch(directory);
            return 0;
        }
        lock.release();
        // The service takes the batch; if it stops before it has, take it over.
        if (watch.waitDone(deadline)) return 0;
    }
    // The service holds the staging lock while it takes a batch: with the
    // lock and the commit still there it has not begun, and the batch is
    // taken back whole.
    if (staged && lock.take(directory, [] { return false; }) && batchPending(directory)) {
        unlink((incoming + "/" + kCommitName).c_str());
        clearUncommitted(directory);
        complain("the service did not take the update in time (a lookup may hold its lock); nothing changed");
        return 1;
    }
    complain("the service did not finish the update in time; it goes on with it");
    return 1;
}

}  // namespace kxcached
