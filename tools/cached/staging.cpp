/*
 * Hands updated registry files over from the .incoming subdirectory to the served directory.
 * Readying .incoming gives it its owner, group and mode; after that an exclusive flock on a file
 * inside it keeps two holders from working there at once. A commit file marks a batch as pending:
 * the staged names are listed, renamed into place and synced, and only then should the commit be
 * removed, so an interrupted batch still shows as pending. Failures go to the caller's string when
 * one is given, otherwise mostly to the log.
 */
#include "staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "diag.h"
#include "instance.h"
#include "registry.h"

namespace kxcached {

std::string incomingOf(const std::string &directory) { return directory + "/" + kIncomingName; }

namespace {

std::string stagingLockOf(const std::string &directory) { return incomingOf(directory) + "/" + kStagingLockName; }

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A line of the calls that take `said`: kept there, or logged.
void say(std::string *said, const std::string &line) {
    if (said)
        *said = line;
    else
        complain("%s", line.c_str());
}

}  // namespace

// Works through one descriptor, so the checks and the changes hit the same directory even if the
// name is swapped meanwhile. O_NOFOLLOW and O_DIRECTORY refuse a link or a plain file. A negative
// uid or gid means "leave as it is", which fchown also understands as -1.
bool settleIncoming(const std::string &incoming, long uid, long gid) {
    const int fd = open(incoming.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0;
    const bool change = ok && ((st.st_mode & 07777) != kIncomingMode || (uid >= 0 && st.st_uid != uid_t(uid)) ||
                               (gid >= 0 && st.st_gid != gid_t(gid)));
    if (change) {
        ok = ((uid < 0 && gid < 0) || fchown(fd, uid_t(uid), gid_t(gid)) == 0) && fchmod(fd, kIncomingMode) == 0;
        // A process let in under the old mode may still have the old lock file open; removing the
        // name makes later takers create a new one. IncomingLock::take notices when its file is no
        // longer the one under the name.
        if (ok) unlinkat(fd, kStagingLockName, 0);
    }
    // close may overwrite errno, which callers print.
    const int saved = errno;
    close(fd);
    errno = saved;
    return ok;
}

bool makeIncoming(const std::string &incoming, long uid, long gid) {
    // Made with 0700 so that nobody else gets in before the group and the final mode are set. An
    // existing entry is accepted here and judged by settleIncoming.
    if (mkdir(incoming.c_str(), 0700) != 0 && errno != EEXIST) return false;
    return settleIncoming(incoming, uid, gid);
}

bool deniedError(int error) { return error == EACCES || error == EPERM || error == EROFS; }

// False leaves the service running without handed-over updates, with a line saying why. An
// .incoming owned by another user is refused rather than taken over.
bool readyForUpdates(const std::string &directory, long gid) {
    const std::string incoming = incomingOf(directory);
    if (access(directory.c_str(), W_OK | X_OK) != 0) {
        complain("%s is not writable by this service: 'msgregcached reload' cannot update it while it runs",
                 directory.c_str());
        return false;
    }
    struct stat st;
    if (lstat(incoming.c_str(), &st) != 0) {
        if (errno != ENOENT || !makeIncoming(incoming, -1, gid)) {
            complain("cannot make %s: %s; 'msgregcached reload' cannot update %s while the service runs",
                     incoming.c_str(), std::strerror(errno), directory.c_str());
            return false;
        }
        return true;
    }
    // lstat does not follow links, so a symbolic link to a directory is refused here too.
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

// Tries to lock the staging lock file, asking keepWaiting after each busy try; a callback that
// returns false at once makes this a single try. On a busy result the descriptor is closed but
// device_ and inode_ stay set, so the caller can still look up who holds the lock.
bool IncomingLock::take(const std::string &directory, const std::function<bool()> &keepWaiting,
                        std::string *said) {
    release();
    busy_ = false;
    device_ = 0;
    inode_ = 0;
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
    // O_NONBLOCK keeps the open from hanging on a FIFO put under this name; the S_ISREG check then
    // refuses it.
    constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    for (int attempt = 0; attempt < 8; ++attempt) {
        // A flock needs only a read descriptor.
        fd_ = open(path.c_str(), O_RDONLY | kFlags);
        if (fd_ < 0 && errno == ENOENT) {
            fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | kFlags, 0600);
            // Whoever may enter .incoming may read it (the directory is the gate).
            if (fd_ >= 0 && fchmod(fd_, 0664) != 0) complain("cannot set the mode of %s", path.c_str());
            // Another process created the file between the two opens: go round and open theirs.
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
        device_ = st.st_dev;
        inode_ = st.st_ino;
        for (;;) {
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
        // A flock belongs to the inode, not the name. If the name now leads to another file,
        // someone else could lock that one at the same time, so this lock is dropped and the new
        // file tried, within the eight attempts.
        if (fstat(fd_, &st) == 0 && lstat(path.c_str(), &live) == 0 && st.st_ino == live.st_ino &&
            st.st_dev == live.st_dev)
            return true;
        release();
    }
    say(said, path + " keeps being replaced");
    return false;
}

// Closing the descriptor drops the flock. Calling it with nothing held does nothing.
void IncomingLock::release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

bool batchPending(const std::string &directory) {
    return access((incomingOf(directory) + "/" + kCommitName).c_str(), F_OK) == 0;
}

// Lists only names that Registry::slotOf accepts; other entries are skipped. On failure errno is
// put back after closedir and the message, because moveBatch classifies it.
bool stagedFiles(const std::string &directory, std::vector<std::string> &out, std::string *said) {
    out.clear();
    const std::string incoming = incomingOf(directory);
    DIR *d = opendir(incoming.c_str());
    if (!d) {
        const int error = errno;
        say(said, "cannot read " + incoming + ": " + std::strerror(error));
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

// Lists afresh on each call, so a repeat after a partial failure picks up just the files still in
// .incoming.
bool moveBatch(const std::string &directory, Failure *why, std::string *said) {
    std::vector<std::string> names;
    if (!stagedFiles(directory, names, said)) {
        if (why) *why = deniedError(errno) ? Failure::kDenied : Failure::kFailed;
        return false;
    }
    return moveStaged(directory, names, why, said);
}

// A failed rename does not stop the rest. The text kept is that of the first failure, but kDenied
// outranks kFailed: ENOSPC followed by EACCES gives kDenied with the ENOSPC line.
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
            if (failure != Failure::kDenied) failure = deniedError(error) ? Failure::kDenied : Failure::kFailed;
        }
    if (!syncDirectory(directory) && failure == Failure::kNone) {
        failure = Failure::kFailed;
        lines = "cannot sync " + directory + ": " + std::strerror(errno);
    }
    if (said && failure != Failure::kNone) *said = lines;
    if (why) *why = failure;
    return failure == Failure::kNone;
}

// Call after the files are moved. Syncing .incoming makes the commit's removal durable, so a crash
// does not bring a finished batch back as pending.
void finishBatch(const std::string &directory) {
    const std::string incoming = incomingOf(directory);
    unlink((incoming + "/" + kCommitName).c_str());
    syncDirectory(incoming);
}


}  // namespace kxcached
