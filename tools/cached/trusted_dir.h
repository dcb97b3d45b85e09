// Whether a registry directory may be served, or updated, for a service of
// one user: the files it serves go to every process's lookups (root's too),
// and the service renames files into the directory.
#ifndef KXCACHED_TRUSTED_DIR_H
#define KXCACHED_TRUSTED_DIR_H

#include <cstdint>
#include <string>

namespace kxcached {

// Empty when DIRECTORY may be served by a service running as `serviceUid`,
// else the reason (the text of one line); a path that names no directory
// is the caller's to refuse or wait for. The directory must belong to root
// or to that user. A symbolic link (as the packages make from the library's
// fixed directory to the registry store) is followed only when the link
// itself belongs to root or that user, so that no other user made it, and
// it leads to a directory of root's or that user's which neither its group
// nor others may write.
std::string directoryRefusal(const std::string &directory, uint32_t serviceUid);

// The uid of the user the packaged service runs as (fixed at build time,
// as the platform library's), 0 when there is no such user.
uint32_t packagedServiceUid();

}  // namespace kxcached

#endif
