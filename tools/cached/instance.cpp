/*
 * Guards a fixed set of named objects and the claim that lets one service run at a time. One table
 * of names and kinds drives the owner check, the clearing of stale temporaries and the removal.
 * Instance holds the claim as a descriptor: take() obtains it and writes the first line of text,
 * describe() rewrites the text through it, and release() gives it up. runningService() reads that
 * same text back from another process, so the format built in take() and the parsing there must
 * change together.
 */
#include "instance.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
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
    // A number counts if it fills the whole text: "1000" gives 1000, while "12ab" stops at 'a' and
    // is looked up as a group name. The '-' test is needed because strtoul accepts a sign and
    // wraps the value.
    if (*end == '\0' && errno == 0 && text[0] != '-' && number < 0xFFFFFFFFul) return long(number);
    const struct group *g = getgrnam(text);
    return g ? long(g->gr_gid) : -1;
}

std::string describeUser(uint32_t uid) {
    std::string out = "uid " + std::to_string(uid);
    // A uid without a passwd entry is still described, as the bare "uid 1001".
    if (const struct passwd *p = getpwuid(uid)) out += std::string(" (") + p->pw_name + ")";
    return out;
}

std::string realOf(const std::string &path) {
    char buffer[PATH_MAX];
    return realpath(path.c_str(), buffer) ? std::string(buffer) : path;
}

namespace {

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

// The file that holds an object; empty when it cannot be named.
std::string filePathOf(const char *name, int kind) {
    char out[SM_OBJECT_PATH_SIZE];
    // An empty result makes checkOwners() and take() show the bare object name in their messages.
    if (SMObjectPath(name, kind, out, sizeof out) != 0) return {};
    return out;
}

}  // namespace

bool checkOwners() {
    bool ok = true;
    for (const Object &o : kObjects) {
        // Looked at, never opened: an object someone else made under our
        // names is theirs to remove.
        uint32_t uid = 0;
        if (SMObjectCheckOwn(o.name, o.kind, &uid) >= 0) continue;
        // Saved at once, since building the path and the user descriptions below may change errno.
        const int error = errno;
        const std::string path = filePathOf(o.name, o.kind);
        const char *shown = path.empty() ? o.name : path.c_str();
        if (error == EPERM) {
            complain("%s is owned by %s, not by this service's %s; refusing to start", shown,
                     describeUser(uid).c_str(), describeUser(geteuid()).c_str());
        } else if (error == ELOOP || error == EINVAL || error == EMLINK) {
            complain("%s is %s, not an object this service makes; remove it, then start again", shown,
                     error == ELOOP    ? "a symbolic link"
                     : error == EINVAL ? "not a regular file"
                                       : "a file with more than one name");
        } else {
            complain("cannot examine %s: %s", shown, std::strerror(error));
        }
        // The loop goes on after a refusal, so one run reports each object that stands in the way.
        ok = false;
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
        // The instance stays out of this loop because the caller holds it while the objects go;
        // Instance::release() removes it afterwards.
        if (std::strcmp(o.name, kInstanceName) == 0) continue;
        uint32_t uid = 0;
        const int found = SMObjectOwner(o.name, o.kind, &uid, nullptr, nullptr);
        // An object that is not there changes neither counter, so a caller that finds both at zero
        // knows there was nothing to remove.
        if (found == 1) continue;
        const std::string path = filePathOf(o.name, o.kind);
        int rc = -1;
        if (found == 0) {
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

Holder runningService() {
    Holder holder;
    // One byte longer than the longest text describe() writes, which leaves room for a terminator.
    char text[kInstanceTextSize + 1];
    const int held = SMInstanceRead(kInstanceName, text, sizeof text, &holder.uid, &holder.gid);
    // pid stays 0 on this path, so unreadable is what tells a caller that an instance object
    // exists but is closed to this user.
    if (held < 0) holder.unreadable = errno == EACCES || errno == EPERM;
    if (held <= 0) return holder;
    holder.pid = -1;  // held, contents not (yet) readable
    char *end = nullptr;
    // For "812 /srv/reg\ngeneration 3\n" the pid is 812 and end stops at the space; directory
    // becomes "/srv/reg" and served "generation 3\n". With empty text strtol gives 0, so pid keeps
    // its -1.
    const long pid = std::strtol(text, &end, 10);
    if (pid > 0) holder.pid = pid_t(pid);
    if (end && *end == ' ') {
        holder.directory = end + 1;
        const size_t nl = holder.directory.find('\n');
        if (nl != std::string::npos) {
            // Copied before the resize below, which cuts these lines off directory.
            holder.served = holder.directory.substr(nl + 1);
            holder.directory.resize(nl);
        }
    }
    return holder;
}

// Closes the descriptor without calling SMInstanceRelease(); that step belongs to release().
Instance::~Instance() {
    if (fd_ >= 0) close(fd_);
}

bool Instance::take(const std::string &directory, const char *refusing, long gid) {
    const std::string path = filePathOf(kInstanceName, SM_KIND_SEGMENT);
    const char *shown = path.empty() ? kInstanceName : path.c_str();
    uint32_t owner = 0;
    fd_ = SMInstanceTake(kInstanceName, kInstanceMode, gid, &owner);
    if (fd_ < 0) {
        const int error = errno;
        if (error == EPERM) {
            complain("%s is owned by %s; refusing %s", shown, describeUser(owner).c_str(), refusing);
        } else if (error == EWOULDBLOCK) {
            // The holder is looked up after the refusal, so it may have left or not yet written
            // its text; pid is then 0 or -1 and the shorter message is used.
            const Holder holder = runningService();
            if (holder.pid > 0)
                complain("another service (pid %ld, serving %s) holds %s; refusing %s", long(holder.pid),
                         holder.directory.c_str(), shown, refusing);
            else
                complain("another service holds %s; refusing %s", shown, refusing);
        } else if (error == ENOENT) {
            complain("%s was removed while it was taken; try again", shown);
        } else if (error == ELOOP || error == EINVAL || error == EMLINK) {
            complain("%s is not an object this service makes; refusing %s", shown, refusing);
        } else {
            complain("cannot open %s: %s", shown, std::strerror(error));
        }
        return false;
    }
    // Kept as a member because describe() puts it in front of each later text; the describe({})
    // below writes it alone.
    first_ = std::to_string(long(getpid())) + " " + directory + "\n";
    if (!describe({})) {
        complain("cannot write %s: %s", shown, std::strerror(errno));
        return false;
    }
    return true;
}

bool Instance::describe(const std::string &served) {
    if (fd_ < 0) return false;
    std::string text = first_ + served;
    // Text beyond the limit loses its tail, so a very long list of served files may end in the
    // middle of a line.
    if (text.size() > kInstanceTextSize) text.resize(kInstanceTextSize);
    // Written over what was there, then cut: a reader sees the first line
    // at every moment.
    return pwrite(fd_, text.data(), text.size(), 0) == ssize_t(text.size()) && ftruncate(fd_, off_t(text.size())) == 0;
}

// Does nothing unless an instance is held. Clearing fd_ turns a second call, a later describe()
// and the destructor's close into no-ops.
void Instance::release() {
    if (fd_ < 0) return;
    SMInstanceRelease(kInstanceName, fd_);
    fd_ = -1;
}

}  // namespace kxcached
