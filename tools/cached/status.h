// msgregcached status [DIRECTORY]: what the running service serves, for
// root, the service's user and the members of its group. Only looks: it
// reads the instance object, the control segment and /proc/locks, and
// changes nothing.
#pragma once

#include <string>

namespace kxcached {

// Exit status: 0 a service runs (and serves DIRECTORY when one is named);
// 1 when it cannot be told (the instance object may not be read); 3 when no
// service runs, or the one that runs serves another directory.
inline constexpr int kStatusNotRunning = 3;
int showStatus(const std::string &directory);

// msgregcached reload-service [PID]: SIGHUP to the running service (the one
// that holds the instance object, and only when that process belongs to
// the object's owner; when PID is given, only if it is that one), for
// service managers that have no kill(1). Exit 0 sent, 1 not.
int signalReload(const std::string &pid);

}  // namespace kxcached
