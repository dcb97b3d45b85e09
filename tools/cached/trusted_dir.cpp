/*
 * Judges by ownership and mode bits whether a service of a given user may serve a directory. The
 * answer is a text, empty for no objection and otherwise the reason, ready to print. A link is
 * judged by its own owner first, then its target by owner and mode.
 */
#include "trusted_dir.h"

#include <pwd.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "instance.h"

namespace kxcached {

namespace {

bool trustedOwner(uint32_t uid, uint32_t serviceUid) { return uid == 0 || uid == serviceUid; }

// "not to root or the service's user uid 997 (msgregcache)"
std::string notTrusted(uint32_t serviceUid) {
    return serviceUid == 0 ? std::string("not to root")
                           : "not to root or the service's user " + describeUser(serviceUid);
}

}  // namespace

std::string directoryRefusal(const std::string &directory, uint32_t serviceUid) {
    struct stat link;
    // What is missing, or no directory, the caller says (or waits for).
    if (lstat(directory.c_str(), &link) != 0) return std::string();
    const bool isLink = S_ISLNK(link.st_mode);
    if (isLink && !trustedOwner(link.st_uid, serviceUid))
        return directory + " is a symbolic link that belongs to " + describeUser(link.st_uid) + ", " +
               notTrusted(serviceUid);
    // Both calls follow links, so st describes the final directory while link still describes the
    // path's last component.
    char real[PATH_MAX];
    struct stat st;
    if (!realpath(directory.c_str(), real) || stat(real, &st) != 0 || !S_ISDIR(st.st_mode)) return std::string();
    const std::string shown = isLink ? directory + " (a link to " + real + ")" : directory;
    if (!trustedOwner(st.st_uid, serviceUid))
        return shown + " belongs to " + describeUser(st.st_uid) + ", " + notTrusted(serviceUid);
    // A plain directory of mode 0775 passes, but the same directory reached through a link is
    // refused.
    if (isLink && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return shown + " may be written by its group or others: a link is followed only to a directory they "
                       "may not write";
    return std::string();
}

uint32_t packagedServiceUid() {
    const struct passwd *pw = getpwnam(KXCACHED_SERVICE_USER);
    return pw ? uint32_t(pw->pw_uid) : 0;
}

}  // namespace kxcached
