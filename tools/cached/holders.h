// Who holds a lock: the processes that /proc/locks shows holding a flock on
// one file, the file told by its device and inode (an inode number alone is
// another file on another file system). What a file says of its holder is
// never taken: whoever may open the file may write that.
#pragma once

#include <sys/types.h>

#include <string>

namespace kxcached {

struct LockHolders {
    bool seen = false;  // /proc/locks could be read (a unit with ProcSubset=pid hides it)
    std::string who;    // "pid 123 (uid 1001 (mallory))[, ...]"; empty: none shown
    bool writer = false;  // one of them holds it exclusively
};
// The holders of flocks on the file (`device`, `inode`); those only waiting
// for one ("->") are left out.
LockHolders lockHolders(dev_t device, ino_t inode);
// The same for the file at `path` (followed); nothing seen when it is missing.
LockHolders lockHoldersOf(const std::string &path);
// Who, for a line about a lock that another process is known to hold: the
// holders, or "another process" when they cannot be seen from here, never
// a guess.
std::string holderText(const LockHolders &holders);

}  // namespace kxcached
