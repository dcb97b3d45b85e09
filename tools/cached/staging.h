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
// the files. A flock on DIRECTORY/.incoming/lock keeps updaters, and a
// service that starts, from meeting halfway; a batch left by an interrupted
// updater is finished by the next updater or service.
//
// DIRECTORY/.incoming belongs to the service's user (the owner of
// DIRECTORY when an updater makes it), mode 2770, group the service's
// group: nobody else can enter it, so nobody else can open the lock and
// hold it. One that others could enter (an older service made it with the
// directory's mode) is narrowed by its owner, and its lock made anew, before
// it is used; one that belongs to another user is refused.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kxcached {

inline constexpr const char *kIncomingName = ".incoming";
inline constexpr const char *kCommitName = "commit";
inline constexpr const char *kStagingLockName = "lock";
inline constexpr unsigned kIncomingMode = 02770;

std::string incomingOf(const std::string &directory);

// Why a step of an update failed. kDenied: the system refused it for want of
// permission (EACCES, EPERM, EROFS), so that trying again changes nothing
// until someone changes the permissions: the service says so once and
// backs off instead of retrying at once.
enum class Failure { kNone, kFailed, kDenied };

// The service side of DIRECTORY/.incoming, at its start: makes it when
// missing (mode 2770, group `gid`; -1 keeps the primary group), narrows an
// own one that others could enter. False, with a line saying why, when this
// process cannot take updates of DIRECTORY: it cannot write DIRECTORY, or
// .incoming is not a directory of its own.
bool readyForUpdates(const std::string &directory, long gid);

// The flock on DIRECTORY/.incoming/lock (the file made when missing); it
// holds the pid of the process that has it.
class IncomingLock {
  public:
    ~IncomingLock() { release(); }
    // Waits for the lock; `keepWaiting` is asked every 100 ms and a false
    // answer gives up. False when it could not be had: busy() tells a lock
    // that another process kept from one that cannot be taken at all (no
    // .incoming, no permission), which take() has said with a line (put in
    // `said` when given, for a caller that tries again later).
    bool take(const std::string &directory, const std::function<bool()> &keepWaiting,
              std::string *said = nullptr);
    void release();
    bool busy() const { return busy_; }
    // The pid written by the process that holds the lock of DIRECTORY; 0
    // when none can be read.
    static long holderOf(const std::string &directory);

  private:
    int fd_ = -1;
    bool busy_ = false;
};

// A committed batch waits in DIRECTORY/.incoming.
bool batchPending(const std::string &directory);
// The lines of the calls below go to `said` when it is given (each
// replaces what it held: a caller that retries says the reason once),
// else they are logged.
//
// The registry files staged in DIRECTORY/.incoming; false (with a line)
// when the directory cannot be read to its end.
bool stagedFiles(const std::string &directory, std::vector<std::string> &out, std::string *said = nullptr);
// Moves them into DIRECTORY (rename, then fsync of the directory). False,
// with a line, when a move failed; `why` (when given) says kDenied when a
// move was refused for want of permission, kFailed for other faults.
bool moveStaged(const std::string &directory, const std::vector<std::string> &names,
                Failure *why = nullptr, std::string *said = nullptr);
// stagedFiles, then moveStaged.
bool moveBatch(const std::string &directory, Failure *why = nullptr, std::string *said = nullptr);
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
