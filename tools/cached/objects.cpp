#include "objects.h"

#include <fcntl.h>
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

std::string systemName(const char *name) {
    char out[300];
    if (SMObjectName(name, out, sizeof out) != 0) return {};
    return out;
}

}  // namespace

bool checkOwners() {
    struct Object {
        const char *name;
        int kind;
    };
    const Object objects[] = {
        {kxcache::kEventName, SM_KIND_EVENT},       {kxcache::kLockName, SM_KIND_LOCK},
        {kxcache::kControlName, SM_KIND_SEGMENT},   {kxcache::kEnglishName, SM_KIND_SEGMENT},
        {kxcache::kNonEnglishName, SM_KIND_SEGMENT}, {kInstanceName, SM_KIND_SEGMENT},
    };
    bool ok = true;
    for (const Object &o : objects) {
        uint32_t uid = 0, gid = 0, mode = 0;
        const int found = SMObjectOwner(o.name, o.kind, &uid, &gid, &mode);
        if (found < 0) {
            complain("cannot examine %s: %s", systemName(o.name).c_str(), std::strerror(errno));
            ok = false;
        } else if (found == 0 && uid != geteuid()) {
            complain("%s is owned by %s, not by this service's %s; refusing to start",
                     systemName(o.name).c_str(), describeUser(uid).c_str(),
                     describeUser(geteuid()).c_str());
            ok = false;
        }
    }
    return ok;
}

bool fixLockMode(unsigned mode, long gid) {
    const std::string name = systemName(kxcache::kLockName);
    const int fd = shm_open(name.c_str(), O_RDONLY | O_NOFOLLOW, 0);
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && st.st_uid == geteuid();
    if (ok && (st.st_mode & 07777) != mode) ok = fchmod(fd, mode) == 0;
    if (ok && gid >= 0 && st.st_gid != gid_t(gid)) ok = fchown(fd, uid_t(-1), gid_t(gid)) == 0;
    close(fd);
    return ok;
}

Holder runningService() {
    Holder holder;
    const std::string name = systemName(kInstanceName);
    const int fd = shm_open(name.c_str(), O_RDONLY | O_NOFOLLOW, 0);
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
    if (name_.empty()) {
        complain("the instance object cannot be named");
        return false;
    }
    struct stat st;
    for (int tries = 0;; ++tries) {
        fd_ = shm_open(name_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
        // An object its holder removed while we opened it is no instance.
        if (fd_ < 0 || fstat(fd_, &st) != 0 || st.st_nlink > 0 || tries == 3) break;
        close(fd_);
    }
    if (fd_ < 0 || fstat(fd_, &st) != 0) {
        complain("cannot open %s: %s", name_.c_str(), std::strerror(errno));
        return false;
    }
    if (st.st_uid != geteuid()) {
        complain("%s is owned by %s; refusing to start", name_.c_str(), describeUser(st.st_uid).c_str());
        return false;
    }
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        const Holder holder = runningService();
        if (holder.pid > 0)
            complain("another service (pid %ld, serving %s) holds %s; refusing to start",
                     long(holder.pid), holder.directory.c_str(), name_.c_str());
        else
            complain("another service holds %s; refusing to start", name_.c_str());
        close(fd_);
        fd_ = -1;
        return false;
    }
    if (fstat(fd_, &st) != 0 || st.st_nlink == 0) {
        complain("%s was removed while it was taken; try again", name_.c_str());
        return false;
    }
    fchmod(fd_, kInstanceMode);
    const std::string text = std::to_string(long(getpid())) + " " + directory + "\n";
    if (ftruncate(fd_, 0) != 0 || pwrite(fd_, text.data(), text.size(), 0) != ssize_t(text.size())) {
        complain("cannot write %s: %s", name_.c_str(), std::strerror(errno));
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
