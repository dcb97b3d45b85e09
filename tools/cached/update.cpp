#include "update.h"

#include <dirent.h>
#include <fcntl.h>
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

bool IncomingLock::take(const std::string &directory, const std::function<bool()> &keepWaiting) {
    release();
    const std::string incoming = incomingOf(directory);
    struct stat dir;
    if (stat(directory.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode)) {
        complain("%s is not a directory", directory.c_str());
        return false;
    }
    if (mkdir(incoming.c_str(), 0700) == 0) {
        // Whoever may change the directory may stage files for it.
        if (chown(incoming.c_str(), uid_t(-1), dir.st_gid) != 0 ||
            chmod(incoming.c_str(), dir.st_mode & 0777) != 0)
            complain("cannot give %s the permissions of %s: %s", incoming.c_str(), directory.c_str(),
                     std::strerror(errno));
    } else if (errno != EEXIST) {
        complain("cannot make %s: %s", incoming.c_str(), std::strerror(errno));
        return false;
    }
    fd_ = open(incoming.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) {
        complain("cannot open %s: %s", incoming.c_str(), std::strerror(errno));
        return false;
    }
    for (;;) {
        if (flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK || !keepWaiting()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    release();
    return false;
}

void IncomingLock::release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

bool batchPending(const std::string &directory) {
    return access((incomingOf(directory) + "/" + kCommitName).c_str(), F_OK) == 0;
}

bool stagedFiles(const std::string &directory, std::vector<std::string> &out) {
    out.clear();
    const std::string incoming = incomingOf(directory);
    DIR *d = opendir(incoming.c_str());
    if (!d) {
        complain("cannot read %s: %s", incoming.c_str(), std::strerror(errno));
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
        complain("cannot read %s: %s", incoming.c_str(), std::strerror(error));
        return false;
    }
    return true;
}

bool moveBatch(const std::string &directory) {
    std::vector<std::string> names;
    return stagedFiles(directory, names) && moveStaged(directory, names);
}

bool moveStaged(const std::string &directory, const std::vector<std::string> &names) {
    const std::string incoming = incomingOf(directory);
    bool ok = true;
    for (const std::string &name : names)
        if (rename((incoming + "/" + name).c_str(), (directory + "/" + name).c_str()) != 0) {
            complain("cannot move %s/%s into %s: %s", incoming.c_str(), name.c_str(), directory.c_str(),
                     std::strerror(errno));
            ok = false;
        }
    return syncDirectory(directory) && ok;
}

void finishBatch(const std::string &directory) {
    const std::string incoming = incomingOf(directory);
    unlink((incoming + "/" + kCommitName).c_str());
    syncDirectory(incoming);
}

namespace {

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string realOf(const std::string &path) {
    char buffer[PATH_MAX];
    return realpath(path.c_str(), buffer) ? std::string(buffer) : path;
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
        if (SMSharedMemRemove(name) != 0 &&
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
        if (name == "." || name == ".." || name == kCommitName) continue;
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

int runUpdate(const std::vector<std::string> &sources, const std::string &directory, int graceMs,
              int waitSeconds) {
    std::vector<Source> files;
    for (const std::string &s : sources)
        if (!collect(s, files)) return 1;
    if (!acceptSources(files, directory)) return 1;
    const std::string incoming = incomingOf(directory);
    const std::string served = realOf(directory);
    IncomingLock lock;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
    auto inTime = [&] { return std::chrono::steady_clock::now() < deadline; };
    bool staged = false;
    while (inTime()) {
        if (!lock.take(directory, inTime)) {
            if (staged) break;  // the service is busy with our batch
            complain("%s stays locked by another update", incoming.c_str());
            return 1;
        }
        const Holder holder = runningService();
        const bool serving = holder.pid != 0 && (holder.pid < 0 || realOf(holder.directory) == served);
        // A service of this name space that serves another directory: the
        // objects describe its files, not these, and stay as they are.
        const bool elsewhere = holder.pid != 0 && !serving;
        auto withdraw = [&] { return elsewhere || withdrawLeftovers(graceMs); };
        if (!staged && batchPending(directory)) {
            if (serving) {
                // The service has yet to take an earlier batch: ours goes after it.
                lock.release();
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
        while (batchPending(directory) && runningService().pid != 0 && inTime()) sleepMs(5);
        if (!batchPending(directory)) return 0;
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
