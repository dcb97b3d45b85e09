#include "objects.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cacheimage.h"
#include "diag.h"
#include "kxsupt.h"

namespace kxcached {

long groupOf(const char *text) {
    if (!text || !*text) return -1;
    char *end = nullptr;
    errno = 0;
    const unsigned long number = std::strtoul(text, &end, 10);
    if (*end == '\0' && errno == 0 && text[0] != '-' && number < 0xFFFFFFFFul) return long(number);
    const struct group *g = getgrnam(text);
    return g ? long(g->gr_gid) : -1;
}

std::string describeUser(uint32_t uid) {
    std::string out = "uid " + std::to_string(uid);
    if (const struct passwd *p = getpwuid(uid)) out += std::string(" (") + p->pw_name + ")";
    return out;
}

namespace {

// Every object the service makes under its names.
struct Object {
    const char *name;
    int kind;
};
const Object kObjects[] = {
    {kxcache::kEventName, SM_KIND_EVENT},       {kxcache::kLockName, SM_KIND_LOCK},
    {kxcache::kControlName, SM_KIND_SEGMENT},   {kxcache::kEnglishName, SM_KIND_SEGMENT},
    {kxcache::kNonEnglishName, SM_KIND_SEGMENT}, {kInstanceName, SM_KIND_SEGMENT},
};

std::string systemName(const char *name) {
    char out[300];
    if (SMObjectName(name, out, sizeof out) != 0) return {};
    return out;
}

// The file that holds an object (kxsupt.h: a segment or lock "/N" is
// /dev/shm/N, an event /dev/shm/sem.N); empty when it cannot be named.
std::string filePathOf(const char *name, int kind) {
    const std::string object = systemName(name);
    if (object.empty()) return {};
    return std::string("/dev/shm/") + (kind == SM_KIND_EVENT ? "sem." : "") + object.substr(1);
}

// A new empty object file made by this call (O_EXCL, under a temporary
// name) with `mode` and `gid`, then given the name `live`: renamed over
// whatever holds it (`replace`), or linked only when no one holds it (errno
// EEXIST otherwise). Returns its descriptor (read-write) or -1.
int makeObjectFile(const std::string &live, unsigned mode, long gid, bool replace) {
    static unsigned serial;
    const std::string temp = live + "." + std::to_string(long(getpid())) + ".t" + std::to_string(serial++);
    const int fd = open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    bool ok = fchmod(fd, mode) == 0 && (gid < 0 || fchown(fd, uid_t(-1), gid_t(gid)) == 0);
    if (ok) ok = replace ? rename(temp.c_str(), live.c_str()) == 0 : link(temp.c_str(), live.c_str()) == 0;
    const int saved = errno;
    unlink(temp.c_str());  // after a rename: no such name, nothing happens
    if (!ok) {
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

}  // namespace

bool checkOwners() {
    bool ok = true;
    for (const Object &o : kObjects) {
        const std::string path = filePathOf(o.name, o.kind);
        struct stat st;
        // Looked at, never opened: an object someone else made under our
        // names is theirs to remove.
        if (path.empty() || lstat(path.c_str(), &st) != 0) {
            if (path.empty() || errno != ENOENT) {
                complain("cannot examine %s: %s", path.empty() ? o.name : path.c_str(), std::strerror(errno));
                ok = false;
            }
            continue;
        }
        if (st.st_uid != geteuid()) {
            complain("%s is owned by %s, not by this service's %s; refusing to start", path.c_str(),
                     describeUser(st.st_uid).c_str(), describeUser(geteuid()).c_str());
            ok = false;
        } else if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
            // Ours by owner, but no object this service makes: a link may
            // lead anywhere, and a second name is a way back into it.
            complain("%s is %s, not an object this service makes; remove it, then start again", path.c_str(),
                     S_ISLNK(st.st_mode)   ? "a symbolic link"
                     : !S_ISREG(st.st_mode) ? "not a regular file"
                                            : "a file with more than one name");
            ok = false;
        }
    }
    return ok;
}

namespace {

// "PID.N" or "PID.tN": the pid of a temporary name's maker; 0 for none.
long makerOf(const std::string &rest) {
    const size_t dot = rest.find('.');
    if (dot == 0 || dot == std::string::npos || rest.find_first_not_of("0123456789") != dot) return 0;
    const std::string serial = rest.substr(dot + 1);
    const size_t digits = serial.rfind('t', 0) == 0 ? 1 : 0;
    if (serial.size() <= digits || serial.find_first_not_of("0123456789", digits) != std::string::npos) return 0;
    return std::strtol(rest.c_str(), nullptr, 10);
}

}  // namespace

void removeStaleTemporaries() {
    DIR *dir = opendir("/dev/shm");
    if (!dir) return;
    while (const struct dirent *e = readdir(dir)) {
        const std::string file = e->d_name;
        for (const Object &o : kObjects) {
            const std::string path = filePathOf(o.name, o.kind);
            const std::string live = path.substr(path.rfind('/') + 1) + ".";
            if (file.size() <= live.size() || file.compare(0, live.size(), live) != 0) continue;
            const long pid = makerOf(file.substr(live.size()));
            struct stat st;
            const std::string full = "/dev/shm/" + file;
            if (pid <= 0 || lstat(full.c_str(), &st) != 0 || st.st_uid != geteuid()) continue;
            if (pid != long(getpid()) && (kill(pid_t(pid), 0) == 0 || errno != ESRCH)) continue;
            unlink(full.c_str());
        }
    }
    closedir(dir);
}

bool replaceLock(unsigned mode, long gid) {
    const std::string path = filePathOf(kxcache::kLockName, SM_KIND_LOCK);
    if (path.empty()) return false;
    const int fd = makeObjectFile(path, mode, gid, true);
    if (fd < 0) return false;
    close(fd);
    return true;
}

Holder runningService() {
    Holder holder;
    const std::string name = systemName(kInstanceName);
    const int fd = shm_open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) return holder;
    if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
        close(fd);  // nobody holds it
        return holder;
    }
    char text[4200] = {};
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    close(fd);
    holder.pid = -1;  // held, contents not (yet) readable
    if (n <= 0) return holder;
    char *end = nullptr;
    const long pid = std::strtol(text, &end, 10);
    if (pid > 0) holder.pid = pid_t(pid);
    if (end && *end == ' ') {
        holder.directory = end + 1;
        const size_t nl = holder.directory.find('\n');
        if (nl != std::string::npos) holder.directory.resize(nl);
    }
    return holder;
}

Instance::~Instance() {
    if (fd_ >= 0) close(fd_);
}

bool Instance::take(const std::string &directory) {
    name_ = systemName(kInstanceName);
    const std::string path = filePathOf(kInstanceName, SM_KIND_SEGMENT);
    if (name_.empty() || path.empty()) {
        complain("the instance object cannot be named");
        return false;
    }
    struct stat st;
    for (int tries = 0; fd_ < 0 && tries < 4; ++tries) {
        if (lstat(path.c_str(), &st) == 0) {
            // Opened only when it is ours (checked again on the descriptor).
            if (st.st_uid != geteuid()) {
                complain("%s is owned by %s; refusing to start", path.c_str(), describeUser(st.st_uid).c_str());
                return false;
            }
            fd_ = shm_open(name_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
            if (fd_ < 0 && errno == ENOENT) continue;  // its holder just removed it
        } else if (errno == ENOENT) {
            fd_ = makeObjectFile(path, kInstanceMode, -1, false);
            if (fd_ < 0 && errno == EEXIST) continue;  // another one was quicker
        }
        if (fd_ < 0) break;
        // An object its holder removed while we opened it is no instance.
        if (fstat(fd_, &st) != 0 || st.st_nlink == 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    if (fd_ < 0 || fstat(fd_, &st) != 0) {
        complain("cannot open %s: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    if (st.st_uid != geteuid() || !S_ISREG(st.st_mode)) {
        complain("%s is owned by %s; refusing to start", path.c_str(), describeUser(st.st_uid).c_str());
        close(fd_);
        fd_ = -1;
        return false;
    }
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        const Holder holder = runningService();
        if (holder.pid > 0)
            complain("another service (pid %ld, serving %s) holds %s; refusing to start",
                     long(holder.pid), holder.directory.c_str(), path.c_str());
        else
            complain("another service holds %s; refusing to start", path.c_str());
        close(fd_);
        fd_ = -1;
        return false;
    }
    if (fstat(fd_, &st) != 0 || st.st_nlink == 0) {
        complain("%s was removed while it was taken; try again", path.c_str());
        close(fd_);
        fd_ = -1;
        return false;
    }
    if ((st.st_mode & 07777) != kInstanceMode) fchmod(fd_, kInstanceMode);
    const std::string text = std::to_string(long(getpid())) + " " + directory + "\n";
    if (ftruncate(fd_, 0) != 0 || pwrite(fd_, text.data(), text.size(), 0) != ssize_t(text.size())) {
        complain("cannot write %s: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

void Instance::release() {
    if (fd_ < 0) return;
    shm_unlink(name_.c_str());
    close(fd_);
    fd_ = -1;
}

}  // namespace kxcached
