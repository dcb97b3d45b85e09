#include "status.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bytes.h"
#include "cache_layout.h"
#include "diag.h"
#include "holders.h"
#include "instance.h"
#include "kxsupt.h"
#include "registry.h"
#include "staging.h"

namespace kxcached {

namespace {

namespace layout = kx::cache;

// "free", "held by pid 4242 (uid 1001 (mallory)) for reading", or, where
// /proc/locks cannot be read, what a lock tried without waiting tells.
std::string lockLine(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return errno == ENOENT ? "free" : std::string("cannot be seen (") + std::strerror(errno) + ")";
    const LockHolders holders = lockHolders(st.st_dev, st.st_ino);
    if (holders.seen) {
        if (holders.who.empty()) return "free";
        return "held by " + holders.who + (holders.writer ? " for writing" : " for reading");
    }
    // A shared lock, as each lookup takes, tells a writer from none; readers
    // cannot be told without /proc/locks.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::string("cannot be seen (") + std::strerror(errno) + ")";
    const bool writer = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return writer ? "held by another process for writing" : "not held for writing (readers cannot be seen)";
}

// The loaded locale and the demand counters of the live control segment.
void showControl() {
    const uint32_t handle = SMSharedMemOpen(layout::kControlName);
    const uint8_t *bytes = handle ? static_cast<const uint8_t *>(SMSharedMemGetAddressPtr(handle)) : nullptr;
    const uint32_t size = handle ? SMSharedMemGetSize(handle) : 0;
    if (!bytes || size < layout::kControlHeaderSize ||
        kx::loadBe32(bytes) != layout::signatureWord(layout::kControlSignature)) {
        std::printf("loaded: none (no control segment: lookups of other locales read the files)\n");
        std::printf("demand: none counted\n");
        if (handle) SMSharedMemFree(handle);
        return;
    }
    const uint16_t loaded = kx::loadBe16(bytes + layout::kLoadedLocaleAt);
    std::printf("loaded: %s\n", loaded >= 1 && loaded < kLocaleCount ? kLocales[loaded] : "none");
    std::string demand;
    for (uint32_t c = 0; c < layout::kControlLocales; ++c)
        demand += (c ? ", " : "") + std::string(kLocales[c + 1]) + " " +
                  std::to_string(kx::loadBe16(bytes + layout::counterAt(c)));
    std::printf("demand: %s\n", demand.c_str());
    SMSharedMemFree(handle);
}

}  // namespace

int showStatus(const std::string &directory) {
    const Holder holder = runningService();
    char instancePath[SM_OBJECT_PATH_SIZE] = "";
    SMObjectPath(kInstanceName, SM_KIND_SEGMENT, instancePath, sizeof instancePath);
    if (holder.unreadable) {
        complain("cannot read %s: %s (status is for root, the service's user and the members of its group)",
                 instancePath, std::strerror(EACCES));
        return 1;
    }
    if (holder.pid == 0) {
        std::printf("service: not running\n");
        return kStatusNotRunning;
    }
    if (holder.pid < 0) {
        std::printf("service: starting (its instance object is held, not yet written)\n");
        return 0;
    }
    if (!directory.empty() && realOf(directory) != realOf(holder.directory)) {
        std::printf("service: pid %ld serves %s, not %s\n", long(holder.pid), shownText(holder.directory).c_str(),
                    shownText(directory).c_str());
        return kStatusNotRunning;
    }
    std::printf("service: running, pid %ld, %s\n", long(holder.pid), describeUser(holder.uid).c_str());
    std::printf("directory: %s\n", shownText(holder.directory).c_str());
    // The instance's text: "generation N" and "file NAME SIZE" lines.
    unsigned long long generation = 0, total = 0;
    int files = 0;
    std::string lines;
    size_t at = 0;
    while (at < holder.served.size()) {
        size_t nl = holder.served.find('\n', at);
        if (nl == std::string::npos) break;  // a line being written
        const std::string line = holder.served.substr(at, nl - at);
        at = nl + 1;
        char name[128];
        unsigned long long n = 0;
        if (std::sscanf(line.c_str(), "generation %llu", &n) == 1) {
            generation = n;
        } else if (std::sscanf(line.c_str(), "file %127s %llu", name, &n) == 2) {
            lines += "file: " + shownText(name) + " " + std::to_string(n) + " bytes\n";
            total += n;
            ++files;
        }
    }
    if (generation == 0) {
        std::printf("generation: none yet (installing)\n");
    } else {
        std::printf("generation: %llu\n", generation);
        std::fputs(lines.c_str(), stdout);
        std::printf("served: %d file%s, %llu bytes\n", files, files == 1 ? "" : "s", total);
    }
    showControl();
    char lockPath[SM_OBJECT_PATH_SIZE] = "";
    if (SMObjectPath(kx::cache::kLockName, SM_KIND_LOCK, lockPath, sizeof lockPath) == 0)
        std::printf("lock: %s\n", lockLine(lockPath).c_str());
    const std::string incoming = incomingOf(holder.directory);
    struct stat st;
    if (stat(incoming.c_str(), &st) != 0) {
        const int error = errno;
        std::printf("staging lock: none (%s: %s)\n", shownText(incoming).c_str(), std::strerror(error));
    } else {
        std::printf("staging lock: %s\n", lockLine(incoming + "/" + kStagingLockName).c_str());
        std::printf("update: %s\n", batchPending(holder.directory) ? "pending" : "none pending");
    }
    std::fflush(stdout);
    return 0;
}

int signalReload(const std::string &pid) {
    const Holder holder = runningService();
    if (holder.pid <= 0) {
        complain("no service runs in this name space: nothing to reload");
        return 1;
    }
    if (!pid.empty() && pid != std::to_string(long(holder.pid))) {
        complain("pid %s is not the service (pid %ld holds the instance): nothing sent", pid.c_str(),
                 long(holder.pid));
        return 1;
    }
    // Whoever may make the instance object (a free name in /dev/shm) may
    // write any pid into it: only a process of the object's owner is
    // signalled, so that it cannot aim root's SIGHUP at someone else. The
    // owner itself (the unit's ExecReload) is not looked up: it may signal
    // that pid anyway (a non-root owner's signal reaches only its own
    // processes), and under the unit's confinement (ProtectProc=invisible,
    // PrivateUsers=) the service's /proc entry is hidden from ExecReload.
    // Anyone else, root by hand, must see the pid as the owner's.
    struct stat process;
    if (uint32_t(geteuid()) != holder.uid &&
        (stat(("/proc/" + std::to_string(long(holder.pid))).c_str(), &process) != 0 ||
         uint32_t(process.st_uid) != holder.uid)) {
        complain("pid %ld is not a process of %s, who holds the instance: nothing sent", long(holder.pid),
                 describeUser(holder.uid).c_str());
        return 1;
    }
    if (kill(holder.pid, SIGHUP) != 0) {
        complain("cannot signal the service (pid %ld): %s", long(holder.pid), std::strerror(errno));
        return 1;
    }
    return 0;
}

}  // namespace kxcached
