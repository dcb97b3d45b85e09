/*
 * Runs test work in forked children, if wanted under another user's ids, and gives the program
 * mounts of its own. runAs and runChild share runForked, which waits for the child and gathers its
 * output through a pipe; Background also forks, but returns after one line and leaves the child
 * running. Both change identity through becomeOrExit before the body runs. Children forked after
 * programPrivateMounts inherit the mounts it made.
 */
#include "security_fixture.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <utility>
#include <vector>

namespace kxsec {
namespace {

// Identity uses one number as both uid and gid, so it has to be free in both tables.
bool unused(uint32_t id) { return getpwuid(id) == nullptr && getgrgid(id) == nullptr; }

// From high ids that accounts seldom use, the first free one at or after
// `from`.
uint32_t firstUnused(uint32_t from) {
    for (uint32_t id = from; id < from + 100000; ++id)
        if (unused(id)) return id;
    return from;
}

// In a forked child: takes on `who` (no supplementary groups), or says on
// `fd` why it cannot and exits with kCannotSetUp. Null stays as it is.
void becomeOrExit(const Identity *who, int fd) {
    if (!who) return;
    // The uid goes last: once root is given up, the process may no longer change its groups or
    // gid.
    if (setgroups(0, nullptr) != 0 || setresgid(who->gid, who->gid, who->gid) != 0 ||
        setresuid(who->uid, who->uid, who->uid) != 0) {
        dprintf(fd, "cannot become uid %u: %s\n", unsigned(who->uid), std::strerror(errno));
        _exit(kCannotSetUp);
    }
}

// If the pipe or the fork fails, the caller gets the defaults: exitCode -1, signal 0 and no
// output.
ChildResult runForked(const std::function<int()> &body, const Identity *who) {
    ChildResult result;
    int out[2];
    if (pipe(out) != 0) return result;
    const pid_t pid = fork();
    if (pid < 0) return result;
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        close(out[1]);
        becomeOrExit(who, 1);
        const int code = body();
        // _exit does not flush stdio, so without this, text that body printed into the pipe would
        // be lost.
        fflush(nullptr);
        _exit(code);
    }
    // While the parent holds a write end, the read below never sees end of file.
    close(out[1]);
    char buffer[4096];
    // Drains the pipe before waitpid: a child that writes more than the pipe holds would otherwise
    // block while the parent waits for it to exit.
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        result.output.append(buffer, size_t(n));
    }
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by SIGKILL leaves exitCode at -1 and sets signal to 9.
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

bool mountTmpfs(const char *where, std::string &why) {
    if (mount("kxsec", where, "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == 0) return true;
    why = std::string("cannot mount a tmpfs on ") + where + ": " + std::strerror(errno);
    return false;
}

bool isDirectory(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Identity unusedIdentity(bool second) {
    // Below 2^31, so that a 32-bit long (which some programs parse ids
    // into) holds them.
    static const uint32_t first = firstUnused(2100000000u);
    // The search starts one past the first id, so the pairs differ: if first is 2100000000, other
    // is at least 2100000001.
    static const uint32_t other = firstUnused(first + 1);
    const uint32_t id = second ? other : first;
    return {id, id};
}

ChildResult runAs(const Identity &who, const std::function<int()> &body) {
    return runForked(body, &who);
}

ChildResult runChild(const std::function<int()> &body) { return runForked(body, nullptr); }

bool enterPrivateMounts(const std::string &keep, const std::string &fixedDir, std::string &why) {
    if (unshare(CLONE_NEWNS) != 0) {
        why = std::string("no private mount name space (unshare): ") + std::strerror(errno);
        return false;
    }
    // Where mounts are shared, the new name space still passes its mounts on to the old one; this
    // must come before the first tmpfs.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        why = std::string("cannot make the mounts private: ") + std::strerror(errno);
        return false;
    }
    // What must stay visible below /tmp: the test's folder, and the build
    // tree (its programs and libraries) when it lies there too. Opened
    // inside the new name space, so that they can be bound there.
    std::vector<std::pair<std::string, int>> kept;
    for (const std::string &dir : {keep, std::string(KXSEC_BUILD_DIR)}) {
        // Matches only at the start of the path; an empty keep fails here too and is skipped.
        if (dir.rfind("/tmp/", 0) != 0) continue;
        const int fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            why = "cannot open " + dir + ": " + std::strerror(errno);
            return false;
        }
        kept.emplace_back(dir, fd);
    }
    // The fixed directory, or (when the machine has none) its parent, so
    // that it can be made inside.
    if (isDirectory(fixedDir)) {
        if (!mountTmpfs(fixedDir.c_str(), why)) return false;
    } else {
        // For /usr/local/lib/msgreg the parent is /usr/local/lib, and everything else in it is
        // hidden as well.
        const std::string parent = fixedDir.substr(0, fixedDir.rfind('/'));
        if (!isDirectory(parent)) {
            why = "neither " + fixedDir + " nor " + parent + " exists to mount over";
            return false;
        }
        if (!mountTmpfs(parent.c_str(), why)) return false;
        if (mkdir(fixedDir.c_str(), 0755) != 0) {
            why = "cannot make " + fixedDir + ": " + std::strerror(errno);
            return false;
        }
    }
    if (!mountTmpfs("/dev/shm", why) || !mountTmpfs("/tmp", why)) return false;
    for (const auto &[dir, fd] : kept) {
        // Makes each level below /tmp in the empty tmpfs: for /tmp/a/b first /tmp/a, then
        // /tmp/a/b, where find returns npos and the loop ends.
        for (size_t at = 5; at != std::string::npos;) {
            at = dir.find('/', at + 1);
            const std::string part = dir.substr(0, at);
            if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
                why = "cannot make " + part + ": " + std::strerror(errno);
                return false;
            }
        }
        // The path now leads into the new tmpfs; only the descriptor opened earlier still reaches
        // the old directory.
        const std::string source = "/proc/self/fd/" + std::to_string(fd);
        if (mount(source.c_str(), dir.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            why = "cannot bind " + dir + " back: " + std::strerror(errno);
            return false;
        }
        close(fd);
    }
    return true;
}

const std::string &programPrivateMounts(const std::string &fixedDir) {
    // Runs once per process: later calls return the first answer, even for another fixedDir.
    static const std::string why = [&] {
        std::string reason;
        if (geteuid() != 0) return std::string("needs root to act as other users in mounts of its own");
        if (!enterPrivateMounts("", fixedDir, reason)) return reason;
        return std::string();
    }();
    return why;
}

std::string Background::start(const Identity *who, const std::function<int(int)> &body) {
    stop();
    int ready[2];
    if (pipe(ready) != 0) return "no pipe";
    pid_ = fork();
    if (pid_ < 0) {
        close(ready[0]);
        close(ready[1]);
        return "no fork";
    }
    if (pid_ == 0) {
        close(ready[0]);
        becomeOrExit(who, ready[1]);
        _exit(body(ready[1]));
    }
    // Lets the read end if the child dies without writing a line; start then returns an empty
    // string.
    close(ready[1]);
    std::string line;
    char c;
    for (ssize_t n; (n = read(ready[0], &c, 1)) != 0 && c != '\n';) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        line += c;
    }
    // Nobody reads after the first line, so a later write by body to its descriptor fails with
    // SIGPIPE or EPIPE.
    close(ready[0]);
    return line;
}

void Background::stop() {
    // kill with 0 or -1 would signal a whole process group or every process it may reach.
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // The child is reaped and its pid may be reused, so a second stop must not signal it.
    pid_ = -1;
}

// Copies the bytes only: a newly made file gets the default mode, not that of the source.
bool copyFile(const std::string &from, const std::string &to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    if (!in || !out) return false;
    out << in.rdbuf();
    return bool(out);
}

}  // namespace kxsec
