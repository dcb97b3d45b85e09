/*
 * Brings new registry files into a directory by way of its .incoming, either handing the batch to
 * a running service or moving it itself. An update refuses hopeless cases early, reads its sources
 * into memory, then stages them under the flock and writes the commit name last; whether that name
 * exists is the state both sides go by. With a service, the lock is let go and the commit's
 * disappearance awaited. Without one, old segments are withdrawn, the files are moved, and the
 * commit is removed, in that order.
 */
#include "update.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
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
#include "objects.h"
#include "registry.h"
#include "kxsupt.h"

namespace kxcached {

std::string incomingOf(const std::string &directory) { return directory + "/" + kIncomingName; }

namespace {

std::string stagingLockOf(const std::string &directory) { return incomingOf(directory) + "/" + kStagingLockName; }

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool deniedError(int error) { return error == EACCES || error == EPERM || error == EROFS; }

// A line of the calls that take `said`: kept there, or logged.
void say(std::string *said, const std::string &line) {
    if (said)
        *said = line;
    else
        complain("%s", line.c_str());
}

// Whether `uid` (primary group `gid`) may make and remove names in the
// directory `st`: the permission bits as the kernel reads them (no ACLs).
bool mayWrite(uint32_t uid, uint32_t gid, const struct stat &st) {
    if (uid == 0) return true;
    // The first class that matches decides alone: an owner under mode 0577 is refused although
    // group and others could write. 0300 is write plus search, and making or renaming a name in a
    // directory needs both.
    if (st.st_uid == uid) return (st.st_mode & 0300) == 0300;
    bool member = st.st_gid == gid;
    if (!member)
        if (const struct passwd *p = getpwuid(uid)) {
            // Supplementary groups come from the user database, as the uid may be that of another
            // process. With more than 256 groups getgrouplist fails, and the uid is judged by the
            // bits for others.
            gid_t groups[256];
            int count = 256;
            if (getgrouplist(p->pw_name, p->pw_gid, groups, &count) >= 0)
                for (int i = 0; i < count && !member; ++i) member = groups[i] == st.st_gid;
        }
    return member ? (st.st_mode & 030) == 030 : (st.st_mode & 03) == 03;
}

// Gives the directory .incoming owner `uid` and group `gid` (-1 keeps
// either) and kIncomingMode. When anything changed, its lock is made anew:
// a descriptor someone opened while they could enter it holds no lock on
// the new one. False (errno set) when it cannot.
bool settleIncoming(const std::string &incoming, long uid, long gid) {
    // A symbolic link or a plain file fails this open. The test and the changes below all go
    // through the descriptor, so they meet one and the same directory even if the name is replaced
    // meanwhile.
    const int fd = open(incoming.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0;
    // The mask takes in the set-group-ID bit, so 0770 counts as different from 02770 just as 02775
    // does.
    const bool change = ok && ((st.st_mode & 07777) != kIncomingMode || (uid >= 0 && st.st_uid != uid_t(uid)) ||
                               (gid >= 0 && st.st_gid != gid_t(gid)));
    if (change) {
        // A negative id converted to uid_t or gid_t is the value fchown reads as "leave alone";
        // with both negative the call is skipped.
        ok = ((uid < 0 && gid < 0) || fchown(fd, uid_t(uid), gid_t(gid)) == 0) && fchmod(fd, kIncomingMode) == 0;
        // The name goes only once the new mode is in force, so that a user it shuts out cannot
        // open the fresh lock file. A failure, as when there is no lock yet, does not count.
        if (ok) unlinkat(fd, kStagingLockName, 0);
    }
    // close may overwrite errno, which the callers print.
    const int saved = errno;
    close(fd);
    errno = saved;
    return ok;
}

// Makes .incoming (owner and group as for settleIncoming). False (errno).
bool makeIncoming(const std::string &incoming, long uid, long gid) {
    // Mode 0700 keeps everyone else out until settleIncoming has set the owner and the final mode.
    // A name that already exists goes through the same step, where anything but a real directory
    // fails.
    if (mkdir(incoming.c_str(), 0700) != 0 && errno != EEXIST) return false;
    return settleIncoming(incoming, uid, gid);
}

}  // namespace

bool readyForUpdates(const std::string &directory, long gid) {
    const std::string incoming = incomingOf(directory);
    if (access(directory.c_str(), W_OK | X_OK) != 0) {
        complain("%s is not writable by this service: 'msgregcached reload' cannot update it while it runs",
                 directory.c_str());
        return false;
    }
    struct stat st;
    // lstat does not follow links, so a link named .incoming is refused below as no directory,
    // wherever it leads.
    if (lstat(incoming.c_str(), &st) != 0) {
        if (errno != ENOENT || !makeIncoming(incoming, -1, gid)) {
            complain("cannot make %s: %s; 'msgregcached reload' cannot update %s while the service runs",
                     incoming.c_str(), std::strerror(errno), directory.c_str());
            return false;
        }
        return true;
    }
    if (!S_ISDIR(st.st_mode)) {
        complain("%s is not a directory: 'msgregcached reload' cannot update %s while the service runs; remove it",
                 incoming.c_str(), directory.c_str());
        return false;
    }
    if (st.st_uid != geteuid()) {
        complain("%s belongs to %s, not to this service's %s: 'msgregcached reload' cannot update %s while the "
                 "service runs; remove it",
                 incoming.c_str(), describeUser(st.st_uid).c_str(), describeUser(geteuid()).c_str(),
                 directory.c_str());
        return false;
    }
    if (!settleIncoming(incoming, -1, gid)) {
        complain("cannot give %s the mode %04o: %s; 'msgregcached reload' cannot update %s while the service runs",
                 incoming.c_str(), kIncomingMode, std::strerror(errno), directory.c_str());
        return false;
    }
    return true;
}

// Opens or makes the file, polls for the flock, then checks that the name still leads to the
// locked file. On each false return the descriptor is closed; busy_ is set only when keepWaiting
// ended the wait.
bool IncomingLock::take(const std::string &directory, const std::function<bool()> &keepWaiting,
                        std::string *said) {
    // A flock belongs to the open file, so a lock still held from an earlier call would block the
    // new descriptor: it is let go first.
    release();
    busy_ = false;
    struct stat dir;
    if (stat(directory.c_str(), &dir) != 0) {
        say(said, directory + ": " + std::strerror(errno));
        return false;
    }
    if (!S_ISDIR(dir.st_mode)) {
        say(said, directory + " is not a directory");
        return false;
    }
    const std::string path = stagingLockOf(directory);
    constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    // A round is repeated when another process made the file first or replaced it while this one
    // waited; the bound keeps endless replacement from holding the caller here.
    for (int attempt = 0; attempt < 8; ++attempt) {
        // Read-write, to note who holds it, where this process may.
        fd_ = open(path.c_str(), O_RDWR | kFlags);
        if (fd_ < 0 && deniedError(errno)) fd_ = open(path.c_str(), O_RDONLY | kFlags);
        if (fd_ < 0 && errno == ENOENT) {
            // With O_EXCL just one process makes the file. The loser gets EEXIST and opens the
            // winner's file in the next round.
            fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | kFlags, 0600);
            // Whoever may enter .incoming may read it (the directory is the gate).
            if (fd_ >= 0 && fchmod(fd_, 0664) != 0) complain("cannot set the mode of %s", path.c_str());
            if (fd_ < 0 && errno == EEXIST) continue;
        }
        struct stat st;
        if (fd_ < 0 || fstat(fd_, &st) != 0) {
            say(said, "cannot open " + path + ": " + std::strerror(errno));
            release();
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            say(said, path + " is not a regular file; remove it");
            release();
            return false;
        }
        for (;;) {
            // A blocking flock could not be given up on a deadline. keepWaiting is asked only
            // after a failed try, so a caller whose function answers false at once still gets a
            // lock that is free; the end of runUpdate relies on this.
            if (flock(fd_, LOCK_EX | LOCK_NB) == 0) break;
            if (errno != EWOULDBLOCK) {
                say(said, "cannot lock " + path + ": " + std::strerror(errno));
                release();
                return false;
            }
            if (!keepWaiting()) {
                busy_ = true;
                release();
                return false;
            }
            sleepMs(100);
        }
        // Still the live lock: a service that narrowed .incoming made it anew.
        struct stat live;
        // Suppose this process waits on inode 10 while the name is removed and another process
        // makes inode 11. The flock on 10 then succeeds but keeps out nobody who opens 11, so
        // device and inode must both agree.
        if (fstat(fd_, &st) == 0 && lstat(path.c_str(), &live) == 0 && st.st_ino == live.st_ino &&
            st.st_dev == live.st_dev) {
            const std::string pid = std::to_string(long(getpid())) + "\n";
            // holderOf reads this number. On a descriptor opened read-only ftruncate fails, and
            // the file keeps its earlier text.
            if (ftruncate(fd_, 0) == 0 && pwrite(fd_, pid.data(), pid.size(), 0) != ssize_t(pid.size())) {
                // only a note: the lock is held all the same
            }
            return true;
        }
        release();
    }
    say(said, path + " keeps being replaced");
    return false;
}

// Closing the descriptor drops the flock. The file and the pid in it stay, so text found there
// does not show that the lock is held.
void IncomingLock::release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

// Gives the pid that take() noted, or 0 when the file cannot be opened, is empty or does not start
// with a number. It may be the pid of a past holder, so it is fit for a message but not for a
// decision.
long IncomingLock::holderOf(const std::string &directory) {
    const std::string path = stagingLockOf(directory);
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 0;
    // Zeroed, and read one byte short, so that strtol finds a terminator.
    char text[32] = {};
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    close(fd);
    return n > 0 ? std::strtol(text, nullptr, 10) : 0;
}

bool batchPending(const std::string &directory) {
    // Only the existence of the name counts, not its content. A failure of access for another
    // reason, such as an .incoming this process may not search, also reads as no batch.
    return access((incomingOf(directory) + "/" + kCommitName).c_str(), F_OK) == 0;
}

bool stagedFiles(const std::string &directory, std::vector<std::string> &out, std::string *said) {
    out.clear();
    const std::string incoming = incomingOf(directory);
    DIR *d = opendir(incoming.c_str());
    if (!d) {
        const int error = errno;
        say(said, "cannot read " + incoming + ": " + std::strerror(error));
        // Logging may change errno, and moveBatch reads it after a false return to choose between
        // kDenied and kFailed.
        errno = error;
        return false;
    }
    for (;;) {
        // The end and an error both give null: errno tells them apart.
        errno = 0;
        const struct dirent *e = readdir(d);
        if (!e) break;
        int locale;
        uint32_t dbtype;
        if (Registry::slotOf(e->d_name, locale, dbtype)) out.push_back(e->d_name);
    }
    const int error = errno;
    closedir(d);
    if (error != 0) {
        say(said, "cannot read " + incoming + ": " + std::strerror(error));
        errno = error;
        return false;
    }
    return true;
}

// An empty staging directory is no failure: moveStaged then has nothing to rename and goes
// straight to the sync.
bool moveBatch(const std::string &directory, Failure *why, std::string *said) {
    std::vector<std::string> names;
    if (!stagedFiles(directory, names, said)) {
        if (why) *why = deniedError(errno) ? Failure::kDenied : Failure::kFailed;
        return false;
    }
    return moveStaged(directory, names, why, said);
}

// A failed rename does not stop the others. Each file that moved has left .incoming, so a later
// try meets only those still to be moved.
bool moveStaged(const std::string &directory, const std::vector<std::string> &names, Failure *why,
                std::string *said) {
    const std::string incoming = incomingOf(directory);
    Failure failure = Failure::kNone;
    std::string lines;
    for (const std::string &name : names)
        if (rename((incoming + "/" + name).c_str(), (directory + "/" + name).c_str()) != 0) {
            const int error = errno;
            const std::string line =
                "cannot move " + incoming + "/" + name + " into " + directory + ": " + std::strerror(error);
            // Given `said`, one line for the batch: the first failure.
            if (!said) complain("%s", line.c_str());
            if (failure == Failure::kNone) lines = line;
            // Once seen, kDenied stays: an EIO followed by an EACCES yields kDenied, while the
            // line kept for `said` is still the one about the EIO.
            if (failure != Failure::kDenied) failure = deniedError(error) ? Failure::kDenied : Failure::kFailed;
        }
    // Called even after a failed move, for the sake of the files that did move; its own failure
    // counts only when no move failed.
    if (!syncDirectory(directory) && failure == Failure::kNone) {
        failure = Failure::kFailed;
        lines = "cannot sync " + directory + ": " + std::strerror(errno);
    }
    if (said && failure != Failure::kNone) *said = lines;
    if (why) *why = failure;
    return failure == Failure::kNone;
}

// To be called after the moves have succeeded. As long as the commit exists the batch counts as
// pending, so an interruption before this point leaves it to be taken up again.
void finishBatch(const std::string &directory) {
    const std::string incoming = incomingOf(directory);
    unlink((incoming + "/" + kCommitName).c_str());
    syncDirectory(incoming);
}

namespace {

std::string realOf(const std::string &path) {
    char buffer[PATH_MAX];
    // A path that cannot be resolved stands for itself, so two such paths are equal only when
    // spelled alike.
    return realpath(path.c_str(), buffer) ? std::string(buffer) : path;
}

// The service `holder` serves the directory whose real path is `served` (one
// whose instance cannot be read yet is taken to).
bool servesHere(const Holder &holder, const std::string &served) {
    // Counting a service that cannot be read yet as serving here makes runUpdate hand it the
    // batch, rather than move files beneath a service that may be starting on them.
    return holder.pid != 0 && (holder.pid < 0 || realOf(holder.directory) == served);
}

}  // namespace

// Removes the segments found in the name space, under the write lock if it can be had, then sleeps
// the grace period with the lock released. Without any segment it returns true at once and no
// grace period is spent. An empty keepWaiting means the wait is not cut short; when keepWaiting
// does end it, the result is false even if segments are already gone.
bool withdrawLeftovers(int graceMs, const std::function<bool()> &keepWaiting) {
    constexpr int kSliceMs = 100;
    const auto waiting = [&] { return !keepWaiting || keepWaiting(); };
    const char *segments[] = {kxcache::kControlName, kxcache::kNonEnglishName, kxcache::kEnglishName};
    bool any = false;
    for (const char *name : segments) any = SMObjectOwner(name, SM_KIND_SEGMENT, nullptr, nullptr, nullptr) == 0 || any;
    if (!any) return true;
    // Without a lock object this stays 0, which skips the loop, the release and the destroy below.
    uint32_t lock = 0;
    if (SMObjectOwner(kxcache::kLockName, SM_KIND_LOCK, nullptr, nullptr, nullptr) == 0)
        lock = SMRWLCreate(kxcache::kLockName);
    // At most ten seconds for readers to let go, asking between slices.
    bool locked = false;
    // That is at most 100 tries of 100 ms. Running out of them is not a failure: the segments are
    // then removed without the lock, and the grace period still follows.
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
        // A failed removal counts only while the object still exists, as another process may have
        // removed it in between.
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
    // With a grace of 250 ms the sleeps are 100, 100 and 50. After a failed removal the wait is
    // skipped, since the caller gets false and will not move files.
    for (int left = graceMs; ok && left > 0; left -= kSliceMs) {
        sleepMs(std::min(left, kSliceMs));
        if (!waiting()) return false;
    }
    return ok;
}

namespace {

// The caller must hold the staging lock and know that no commit is pending: otherwise this would
// delete files another updater is still staging, or a batch that waits to be moved.
void clearUncommitted(const std::string &directory) {
    const std::string incoming = incomingOf(directory);
    DIR *d = opendir(incoming.c_str());
    if (!d) return;
    while (const struct dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == ".." || name == kCommitName || name == kStagingLockName) continue;
        struct stat st;
        const std::string path = incoming + "/" + name;
        // Goes by file type and not by registry name, so temporary files of an interrupted write
        // go too. Directories and links are left.
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) unlink(path.c_str());
    }
    closedir(d);
}

// One file of the batch, held in memory. Its name is the last component of the source path and
// becomes the name in the registry directory.
struct Source {
    std::string name;
    std::vector<uint8_t> bytes;
};

// Adds the file at `path`, or the registry files directly inside it when it is a directory. Other
// names in a directory are passed over, though at least one must fit, while a file given by itself
// must be named as a registry file. On false, `out` may already hold some files, so the caller
// must drop the batch.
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
        // For "new/a.bin" the slash is at 3 and the name starts at 4; a path without a slash is
        // the name itself.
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
    // This runs before the staging lock is taken, so it spares the user a doomed update but
    // settles nothing: what it found may change, and the later steps still check their own calls.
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
    // A service that is still starting (negative pid) is not judged here. It falls to the branches
    // below, which test this process's own rights.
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
        // Only root can give a directory to another owner. For anyone else both ids are -1, and
        // the directory keeps those it has.
        const long group = geteuid() == 0 ? long(dir.st_gid) : -1;
        if (!(exists ? settleIncoming(incoming, owner, group) : makeIncoming(incoming, owner, group))) {
            complain("cannot make %s safe to stage in (mode %04o): %s", incoming.c_str(), kIncomingMode,
                     std::strerror(errno));
            return 1;
        }
    }
    // Needed with a service as well: the service moves the files, but this process writes them
    // into .incoming.
    if (access(incoming.c_str(), W_OK | X_OK) != 0) {
        complain("cannot write %s: %s (run reload as the service's user or root)", incoming.c_str(),
                 std::strerror(errno));
        return 1;
    }
    return 0;
}

}  // namespace

// Returns 0 once the batch has been taken and 1 otherwise. Each round takes the lock and looks at
// the service and the commit afresh, because either may change whenever the lock is free; `staged`
// records that this call has written its commit.
int runUpdate(const std::vector<std::string> &sources, const std::string &directory, int graceMs,
              int waitSeconds) {
    const std::string incoming = incomingOf(directory);
    const std::string served = realOf(directory);
    {
        // This holder is used for the early refusal only; the loop asks again under the lock.
        const Holder holder = runningService();
        if (const int refused = refuseUpfront(directory, holder, servesHere(holder, served))) return refused;
    }
    // All sources are read and accepted before the lock is taken, so one bad file ends the update
    // with nothing staged.
    std::vector<Source> files;
    for (const std::string &s : sources)
        if (!collect(s, files)) return 1;
    if (!acceptSources(files, directory)) return 1;
    IncomingLock lock;
    // The steady clock does not jump when the system time is set.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
    auto inTime = [&] { return std::chrono::steady_clock::now() < deadline; };
    bool staged = false;
    while (inTime()) {
        if (!lock.take(directory, inTime)) {
            if (!lock.busy()) return 1;  // said why
            if (staged) break;  // the service is busy with our batch
            const long holder = IncomingLock::holderOf(directory);
            if (holder > 0)
                complain("%s stays locked by another update (pid %ld)", incoming.c_str(), holder);
            else
                complain("%s stays locked by another update", incoming.c_str());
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
                // The service needs the staging lock to take that batch, hence the release above
                // and a pause before trying for it again.
                sleepMs(10);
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
            // The files get the directory's read and write bits plus read for all: 0750 gives 0640
            // and then 0644, 02775 gives 0664.
            const unsigned mode = stat(directory.c_str(), &dir) == 0 ? (dir.st_mode & 0666) | 0444 : 0644;
            for (const Source &s : files)
                if (!replaceFile(incoming + "/" + s.name, s.bytes, mode)) {
                    complain("cannot stage %s in %s: %s", s.name.c_str(), incoming.c_str(),
                             std::strerror(errno));
                    return 1;
                }
            // Written only when every file is in place. Until then the staged files are no batch,
            // and the next updater to get that far clears them.
            if (!replaceFile(incoming + "/" + kCommitName, {}, 0644)) {
                complain("cannot commit in %s: %s", incoming.c_str(), std::strerror(errno));
                return 1;
            }
            staged = true;  // from here on, whoever finishes the batch moves our files
        }
        // In a later round the batch may have been finished between the last look at the commit
        // and the taking of the lock.
        if (!batchPending(directory)) return 0;
        if (!serving) {
            if (!withdraw()) return 1;
            if (!moveBatch(directory)) return 1;
            finishBatch(directory);
            return 0;
        }
        // Keeping the lock here would stop the service from beginning, and the wait below would
        // run to its end.
        lock.release();
        // The service takes the batch; if it stops before it has, take it over.
        while (batchPending(directory) && runningService().pid != 0 && inTime()) sleepMs(5);
        // A commit still there means that the service is gone or time has run out. In the first
        // case the next round takes the lock and moves the files itself; in the second the loop
        // ends.
        if (!batchPending(directory)) return 0;
    }
    // The service holds the staging lock while it takes a batch: with the
    // lock and the commit still there it has not begun, and the batch is
    // taken back whole.
    if (staged && lock.take(directory, [] { return false; }) && batchPending(directory)) {
        // The commit goes before the files: in the other order an interruption would leave a
        // commit for a batch with files missing.
        unlink((incoming + "/" + kCommitName).c_str());
        clearUncommitted(directory);
        complain("the service did not take the update in time (a lookup may hold its lock); nothing changed");
        return 1;
    }
    complain("the service did not finish the update in time; it goes on with it");
    return 1;
}

}  // namespace kxcached
