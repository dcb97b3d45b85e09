// Helpers of the security tests: a second, unprivileged identity that exists
// only as numbers (no account is made), work done as that identity in a
// forked child, and a private mount name space for programs that would
// otherwise see (or write) the machine's own files.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace kxsec {

// A user and group id that no account and no group of the machine uses.
struct Identity {
    uid_t uid;
    gid_t gid;
};
// The same pair for the whole test program; a second call gives a second,
// different pair when `second` is set.
Identity unusedIdentity(bool second = false);

struct ChildResult {
    int exitCode = -1;  // -1 when the child did not exit normally
    int signal = 0;     // the signal that ended it, if one did
    std::string output; // its standard output and error
};

// Runs `body` in a forked child that has become `who` (no supplementary
// groups, real, effective and saved ids all changed); the child exits with
// what body returns. Output of the child is collected.
ChildResult runAs(const Identity &who, const std::function<int()> &body);

// Runs `body` in a forked child (as root, unchanged); as runAs.
ChildResult runChild(const std::function<int()> &body);

// Exit status a child uses to say that it could not set up what it needed:
// the first line of its output is the reason, and the test skips with it.
inline constexpr int kCannotSetUp = 77;

// A child that keeps running beside the test (e.g. holding a lock as the
// other user) until stopped. `body` gets a descriptor on which it writes one
// line when it is ready (or a reason when it cannot be); start returns that
// line. The child is killed by stop() or the destructor.
class Background {
  public:
    Background() = default;
    Background(const Background &) = delete;
    Background &operator=(const Background &) = delete;
    ~Background() { stop(); }
    // As `who` when given, else unchanged.
    std::string start(const Identity *who, const std::function<int(int readyFd)> &body);
    void stop();

  private:
    pid_t pid_ = -1;
};

// In the calling (child) process: a mount name space of its own, in which
// /tmp, /dev/shm and `fixedDir` are empty file systems of their own (the
// machine's files under them cannot be seen or written). `keep`, a directory
// below /tmp, stays visible at its path (none when empty). False with a
// reason when the name space or a mount cannot be had.
bool enterPrivateMounts(const std::string &keep, const std::string &fixedDir, std::string &why);

// enterPrivateMounts for the whole test program, entered at the first call
// (nothing kept below /tmp but the build tree; `fixedDir` empty): empty
// when they are had, else the reason (also when the program is not root).
const std::string &programPrivateMounts(const std::string &fixedDir);

// Copies file `from` to `to`; false on failure.
bool copyFile(const std::string &from, const std::string &to);

}  // namespace kxsec
