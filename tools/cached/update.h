// The one safe way to change the files of a served registry directory.
//
// The new files are staged in DIRECTORY/.incoming (each written to a
// temporary name, fsync'd and renamed there), then the file "commit" is
// put beside them. A running service serving DIRECTORY (the instance object
// says which) notices the commit and, under the write lock, withdraws what
// describes the files to be replaced, waits the grace period for lookups
// already past the lock, moves the staged files into DIRECTORY (rename,
// fsync of the directory), rebuilds and publishes the segments, and removes
// "commit": the updater waits for that. With no service running, the
// updater does the same itself: it removes the segments a stopped service
// left (they may describe the old files), waits the grace period, and moves
// the files. A flock on DIRECTORY/.incoming keeps updaters, and a service
// that starts, from meeting halfway; a batch left by an interrupted updater
// is finished by the next updater or service.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kxcached {

inline constexpr const char *kIncomingName = ".incoming";
inline constexpr const char *kCommitName = "commit";

std::string incomingOf(const std::string &directory);

// The flock on DIRECTORY/.incoming (made when missing, with the directory's
// permission bits and group).
class IncomingLock {
  public:
    ~IncomingLock() { release(); }
    // Waits for the lock; `keepWaiting` is asked every 100 ms and a false
    // answer gives up. False when it could not be had.
    bool take(const std::string &directory, const std::function<bool()> &keepWaiting);
    void release();

  private:
    int fd_ = -1;
};

// A committed batch waits in DIRECTORY/.incoming.
bool batchPending(const std::string &directory);
// The registry files staged in DIRECTORY/.incoming; false (with a line)
// when the directory cannot be read to its end.
bool stagedFiles(const std::string &directory, std::vector<std::string> &out);
// Moves them into DIRECTORY (rename, then fsync of the directory). False,
// with a line, when a move failed.
bool moveStaged(const std::string &directory, const std::vector<std::string> &names);
// stagedFiles, then moveStaged.
bool moveBatch(const std::string &directory);
// Removes the commit: the batch is done.
void finishBatch(const std::string &directory);

// With no service running: removes the segments a stopped service left (they
// may describe files about to change) under the write lock, and waits the
// grace period for lookups already past it. False, with a line, when they
// cannot be removed, or as soon as `keepWaiting` (asked between slices of
// both waits) says no.
bool withdrawLeftovers(int graceMs, const std::function<bool()> &keepWaiting = {});

// msgregcached reload SOURCE... DIRECTORY: the registry files named by the
// sources (files, or directories whose registry files are taken) become the
// files of DIRECTORY. Exit status.
// It waits at most `waitSeconds` for the service (and other updaters); a
// batch the service has not begun by then is taken back (exit 1, nothing
// changed).
inline constexpr int kUpdateLimitSeconds = 120;
int runUpdate(const std::vector<std::string> &sources, const std::string &directory, int graceMs,
              int waitSeconds = kUpdateLimitSeconds);

}  // namespace kxcached
