// msgregcached reload: the client that hands a batch of new registry files
// to the service serving a directory (or, with none running, moves them in
// itself), through the staging directory of staging.h. It runs in a process
// of its own, as the service's user or root, and waits on an inotify watch
// of DIRECTORY/.incoming for the service to finish its batch.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kxcached {

// With no service running: removes the segments a stopped service left (they
// may describe files about to change) under the write lock, and waits the
// grace period for lookups already past it. False, with a line, when they
// cannot be removed, or as soon as `keepWaiting` (asked between slices of
// both waits) says no.
bool withdrawLeftovers(int graceMs, const std::function<bool()> &keepWaiting = {});

// msgregcached reload SOURCE... DIRECTORY: the registry files named by the
// sources (files, or directories whose registry files are taken) become the
// files of DIRECTORY. Exit status: 0 done, 1 when it cannot be done, 2 for
// a usage error. An update that cannot succeed is refused before anything
// is staged, naming the one real fault: DIRECTORY is missing or no
// directory; a running service serving DIRECTORY cannot write it, or
// .incoming belongs to another user than the service's; this process
// cannot write .incoming (or, with no service, DIRECTORY).
// It waits at most `waitSeconds` for the service (and other updaters); a
// batch the service has not begun by then is taken back (exit 1, nothing
// changed).
inline constexpr int kUpdateLimitSeconds = 120;
int runUpdate(const std::vector<std::string> &sources, const std::string &directory, int graceMs,
              int waitSeconds = kUpdateLimitSeconds);

}  // namespace kxcached
