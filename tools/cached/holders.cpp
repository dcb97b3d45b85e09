/*
 * Scans the kernel's lock table for flock entries on one file and joins the matching holders into
 * a printable text. The result is a snapshot: a holder may let go before it is used.
 */
#include "holders.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "instance.h"

namespace kxcached {

LockHolders lockHolders(dev_t device, ino_t inode) {
    LockHolders out;
    FILE *locks = std::fopen("/proc/locks", "re");
    if (!locks) return out;
    // Set before any entry is parsed, so an empty `who` with `seen` true means that no holder was
    // listed.
    out.seen = true;
    // "1: FLOCK  ADVISORY  WRITE 4242 00:1a:5678 0 EOF", the device as
    // major:minor in hex, the inode in decimal; "1: -> FLOCK ..." waits.
    char line[512];
    while (std::fgets(line, sizeof line, locks)) {
        char type[16], advisory[16], mode[16], where[64];
        long pid = 0;
        if (std::strstr(line, " -> ")) continue;
        // The skipped "1:" is not counted, hence 5; each width leaves room for the terminating
        // zero.
        if (std::sscanf(line, "%*s %15s %15s %15s %ld %63s", type, advisory, mode, &pid, where) != 5) continue;
        if (std::strcmp(type, "FLOCK") != 0) continue;
        unsigned major_ = 0, minor_ = 0;
        unsigned long long number = 0;
        // 00:1a:5678 gives major 0, minor 26, inode 5678.
        if (std::sscanf(where, "%x:%x:%llu", &major_, &minor_, &number) != 3) continue;
        if (major_ != major(device) || minor_ != minor(device) || number != uint64_t(inode)) continue;
        std::string who = "pid " + std::to_string(pid);
        struct stat proc;
        // A process already gone is still listed, by pid alone.
        if (pid > 0 && stat(("/proc/" + std::to_string(pid)).c_str(), &proc) == 0)
            who += " (" + describeUser(uint32_t(proc.st_uid)) + ")";
        out.who += (out.who.empty() ? "" : ", ") + who;
        out.writer = out.writer || std::strcmp(mode, "WRITE") == 0;
    }
    std::fclose(locks);
    return out;
}

LockHolders lockHoldersOf(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return {};
    return lockHolders(st.st_dev, st.st_ino);
}

std::string holderText(const LockHolders &holders) {
    return holders.who.empty() ? std::string("another process") : holders.who;
}

}  // namespace kxcached
