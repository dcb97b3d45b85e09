// The service's instance: the instance object that keeps one service per
// object name space and tells who runs it (its pid, its directory and what
// it serves, for `msgregcached status`), and around it the modes of the
// service's named objects, the check that nobody else made them, and their
// removal. The objects are looked at, made, locked and removed through the
// platform library (kxsupt.h).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "cache_layout.h"

namespace kxcached {

// The service's objects carry the permission bits of cache_layout.h; owner =
// the service's user, group = --group (default: the service's primary group).
inline constexpr unsigned kFullSegmentMode = kx::cache::kSegmentMode;
inline constexpr unsigned kControlMode = kx::cache::kControlMode;
inline constexpr unsigned kLockMode = kx::cache::kLockMode;
inline constexpr unsigned kEventMode = kx::cache::kEventMode;
inline constexpr unsigned kInstanceMode = kx::cache::kInstanceMode;
inline constexpr const char *kInstanceName = kx::cache::kInstanceName;

// The group --group names: a name or a number; -1 when there is none.
long groupOf(const char *text);
// "uid 1001 (mallory)".
std::string describeUser(uint32_t uid);
// The real path of `path`, or `path` itself when it cannot be resolved.
std::string realOf(const std::string &path);

// Refuses (false, with a line saying who owns what) when any of the five
// objects or the instance object exists and belongs to another user, or is
// ours but nothing this service makes (a link, a directory, a second name).
// Only looks: an object of another user is never opened.
bool checkOwners();

// Removes what a service killed half-way left under temporary names of its
// objects (this user's, their maker no longer running; see
// SMRemoveStaleTemporaries). Call before making any object.
void removeStaleTemporaries();

// Removes the five cache objects (not the instance), the control first, each
// that is not found skipped; a line for each that cannot be removed.
struct RemoveResult {
    int removed = 0;
    int failed = 0;
};
RemoveResult removeObjects();

// The instance of this name space. Its text, written by the service only
// (the object is its own, mode 0640): "PID DIRECTORY\n", then what it
// serves, one "KEY VALUE\n" line each ("generation 3", "file
// mrmessages-en.bin 5120"), kept to kInstanceTextSize bytes.
inline constexpr size_t kInstanceTextSize = 4096;
struct Holder {
    pid_t pid = 0;              // 0: none; -1: held, its text not (yet) readable
    std::string directory;
    std::string served;         // the lines after the first
    uint32_t uid = 0, gid = 0;  // the service's effective user and group (the object's)
    bool unreadable = false;    // the object exists but this user may not read it
};
// The service that holds the instance, if any (pid 0: none).
Holder runningService();

class Instance {
  public:
    Instance() = default;
    ~Instance();
    Instance(const Instance &) = delete;
    Instance &operator=(const Instance &) = delete;
    // Takes the instance for this process serving `directory` (an object
    // made now gets the group `gid`, -1: the primary group); false (with a
    // line naming the holder, "...; refusing " + `refusing`) when another
    // process holds it or the object is another user's.
    bool take(const std::string &directory, const char *refusing = "to start", long gid = -1);
    // Gives it up, removing the object.
    void release();
    // Replaces what the text says after its first line (what the service
    // serves). False when it cannot be written (the first line stays).
    bool describe(const std::string &served);

  private:
    int fd_ = -1;
    std::string first_;
};

}  // namespace kxcached
