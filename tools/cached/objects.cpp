/*
 * Checks, removes and claims a set of named objects, using lstat, shm_open and flock directly
 * beside the platform library. The claim to be the running service is an exclusive flock on the
 * instance object, held for as long as Instance keeps its descriptor open. runningService() probes
 * that lock from a descriptor of its own and, if it is held, reads the pid and directory that
 * take() wrote. Since names can vanish or change hands between calls, take() repeats its checks on
 * the opened descriptor and again once it has the lock.
 */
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
    // Digits alone are taken as the id, so "20" gives 20 without asking whether such a group
    // exists. Other text, including an out-of-range number or one with a leading '-', is tried as
    // a group name.
    if (*end == '\0' && errno == 0 && text[0] != '-' && number < 0xFFFFFFFFul) return long(number);
    const struct group *g = getgrnam(text);
    return g ? long(g->gr_gid) : -1;
}

std::string describeUser(uint32_t uid) {
    std::string out = "uid " + std::to_string(uid);
    // getpwuid gives null for a uid without an entry, and the number then stands alone.
    if (const struct passwd *p = getpwuid(uid)) out += std::string(" (") + p->pw_name + ")";
    return out;
}

namespace {

// The kind goes with the name into each path lookup and chooses the removal call in
// removeObjects().
struct Object {
    const char *name;
    int kind;
};
// Every object the service makes under its names, the control first (the
// order of removal).
const Object kObjects[] = {
    {kxcache::kControlName, SM_KIND_SEGMENT},    {kxcache::kNonEnglishName, SM_KIND_SEGMENT},
    {kxcache::kEnglishName, SM_KIND_SEGMENT},    {kxcache::kEventName, SM_KIND_EVENT},
    {kxcache::kLockName, SM_KIND_LOCK},          {kInstanceName, SM_KIND_SEGMENT},
};

// Gives the name that shm_open and shm_unlink take for an object, or an empty string when there is
// none.
std::string systemName(const char *name) {
    char out[300];
    if (SMObjectName(name, out, sizeof out) != 0) return {};
    return out;
}

// The file that holds an object; empty when it cannot be named.
std::string filePathOf(const char *name, int kind) {
    char out[300];
    if (SMObjectPath(name, kind, out, sizeof out) != 0) return {};
    return out;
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
            // ENOENT is the good case: nothing has the name yet, so the service may make the
            // object. An object whose path cannot be formed, or that cannot be looked at, counts
            // as a refusal because nothing is known about its owner.
            if (path.empty() || errno != ENOENT) {
                complain("cannot examine %s: %s", path.empty() ? o.name : path.c_str(), std::strerror(errno));
                ok = false;
            }
            // Leaves before st is read, since a failed lstat has not filled it.
            continue;
        }
        // The owner is tested first, so a foreign object is reported as foreign whatever its type.
        // lstat describes a symbolic link itself and not its target, which is why a link can be
        // recognised below.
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

void removeStaleTemporaries() {
    for (const Object &o : kObjects) SMRemoveStaleTemporaries(o.name, o.kind);
}

RemoveResult removeObjects() {
    RemoveResult result;
    // The control first: from then on lookups read the files.
    for (const Object &o : kObjects) {
        // Still held by the caller at this point; Instance::release() unlinks it.
        if (std::strcmp(o.name, kInstanceName) == 0) continue;
        uint32_t uid = 0;
        const int found = SMObjectOwner(o.name, o.kind, &uid, nullptr, nullptr);
        // Absent objects are passed over without being counted.
        if (found == 1) continue;
        const std::string path = filePathOf(o.name, o.kind);
        int rc = -1;
        if (found == 0) {
            // Events and locks have removal calls of their own; the remaining kind in the table is
            // the segment.
            switch (o.kind) {
            case SM_KIND_EVENT: rc = SMEventRemove(o.name); break;
            case SM_KIND_LOCK: rc = SMRWLRemove(o.name); break;
            default: rc = kxcache::removeSegment(o.name); break;
            }
        }
        if (rc == 0) {
            ++result.removed;
        } else if (errno != ENOENT) {
            ++result.failed;
            complain("cannot remove %s (owned by %s): %s", path.c_str(), describeUser(uid).c_str(),
                     std::strerror(errno));
        }
    }
    return result;
}

// Tells a live service from a leftover object by the lock, not by the object's existence: after a
// crash the object can remain, but the kernel has dropped the lock.
Holder runningService() {
    Holder holder;
    const std::string name = systemName(kInstanceName);
    const int fd = shm_open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) return holder;
    // A shared lock is refused while another descriptor has the exclusive one, and LOCK_NB makes
    // the refusal immediate. When it is granted, close() drops it again and pid stays 0.
    if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
        close(fd);  // nobody holds it
        return holder;
    }
    struct stat st;
    if (fstat(fd, &st) == 0) {
        holder.uid = uint32_t(st.st_uid);
        holder.gid = uint32_t(st.st_gid);
    }
    // Zeroed and read one byte short, so the text ends in a NUL for strtol and for the copy into
    // directory.
    char text[4200] = {};
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    close(fd);
    holder.pid = -1;  // held, contents not (yet) readable
    if (n <= 0) return holder;
    char *end = nullptr;
    // "812 /srv/reg\n" gives pid 812 with end at the space; directory takes what follows and is
    // cut at the newline to "/srv/reg".
    const long pid = std::strtol(text, &end, 10);
    if (pid > 0) holder.pid = pid_t(pid);
    if (end && *end == ' ') {
        holder.directory = end + 1;
        const size_t nl = holder.directory.find('\n');
        if (nl != std::string::npos) holder.directory.resize(nl);
    }
    return holder;
}

// Closing the descriptor also ends the flock taken on it, but the object keeps its name; release()
// is what unlinks it.
Instance::~Instance() {
    if (fd_ >= 0) close(fd_);
}

// Opens or creates the object, locks it, then writes "PID DIRECTORY\n". The lock comes before the
// write, so a process that loses cannot overwrite the holder's text.
bool Instance::take(const std::string &directory, const char *refusing) {
    name_ = systemName(kInstanceName);
    const std::string path = filePathOf(kInstanceName, SM_KIND_SEGMENT);
    if (name_.empty() || path.empty()) {
        complain("the instance object cannot be named");
        return false;
    }
    struct stat st;
    // Up to four tries, because another process may act between two steps: the object can go after
    // lstat saw it, appear before it is created here, or lose its name just after it was opened.
    // Each case leaves fd_ negative and starts over.
    for (int tries = 0; fd_ < 0 && tries < 4; ++tries) {
        if (lstat(path.c_str(), &st) == 0) {
            // Opened only when it is ours (checked again on the descriptor).
            if (st.st_uid != geteuid()) {
                complain("%s is owned by %s; refusing %s", path.c_str(), describeUser(st.st_uid).c_str(), refusing);
                return false;
            }
            fd_ = shm_open(name_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
            if (fd_ < 0 && errno == ENOENT) continue;  // its holder just removed it
        } else if (errno == ENOENT) {
            fd_ = SMObjectCreateNew(kInstanceName, kInstanceMode, -1);
            if (fd_ < 0 && errno == EEXIST) continue;  // another one was quicker
        }
        // Errors other than those two races end the loop and are reported below.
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
    // The lstat above judged the path; this judges what was really opened, in case the name passed
    // to another object in between.
    if (st.st_uid != geteuid() || !S_ISREG(st.st_mode)) {
        complain("%s is owned by %s; refusing %s", path.c_str(), describeUser(st.st_uid).c_str(), refusing);
        close(fd_);
        fd_ = -1;
        return false;
    }
    // Does not wait: a second service is refused at once instead of queueing behind the first.
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        // If the holder left in the meantime pid is 0, and if its text is not written yet pid is
        // -1; both lead to the message without a pid.
        const Holder holder = runningService();
        if (holder.pid > 0)
            complain("another service (pid %ld, serving %s) holds %s; refusing %s",
                     long(holder.pid), holder.directory.c_str(), path.c_str(), refusing);
        else
            complain("another service holds %s; refusing %s", path.c_str(), refusing);
        close(fd_);
        fd_ = -1;
        return false;
    }
    // Checked again now that the lock is held. The former holder may have unlinked the object and
    // closed it after we opened it; we would then hold a lock on an object without a name, while
    // another service could create a new one and run beside us.
    if (fstat(fd_, &st) != 0 || st.st_nlink == 0) {
        complain("%s was removed while it was taken; try again", path.c_str());
        close(fd_);
        fd_ = -1;
        return false;
    }
    // Compares the permission and special bits alone, so an object left with a different mode is
    // brought to the expected one.
    if ((st.st_mode & 07777) != kInstanceMode) fchmod(fd_, kInstanceMode);
    const std::string text = std::to_string(long(getpid())) + " " + directory + "\n";
    // Emptied first so that a shorter line leaves no tail of an older one. A reader arriving
    // between the two calls finds no text and reports pid -1.
    if (ftruncate(fd_, 0) != 0 || pwrite(fd_, text.data(), text.size(), 0) != ssize_t(text.size())) {
        complain("cannot write %s: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

void Instance::release() {
    if (fd_ < 0) return;
    // Unlinked while the lock is still held. Were it closed first, another process could lock the
    // object and then lose its name to this call. One that already has it open finds a link count
    // of 0 in take().
    shm_unlink(name_.c_str());
    close(fd_);
    fd_ = -1;
}

}  // namespace kxcached
