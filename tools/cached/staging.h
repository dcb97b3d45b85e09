// The staging directory DIRECTORY/.incoming, where updates of a served
// registry directory are handed over: what the service (staging of a batch,
// core.h) and the `reload` client (reload.h) share.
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

#include <sys/types.h>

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

// Gives the directory .incoming owner `uid` and group `gid` (-1 keeps
// either) and kIncomingMode. When anything changed, its lock is made anew:
// a descriptor someone opened while they could enter it holds no lock on
// the new one. False (errno set) when it cannot.
bool settleIncoming(const std::string &incoming, long uid, long gid);
// Makes .incoming (owner and group as for settleIncoming). False (errno).
bool makeIncoming(const std::string &incoming, long uid, long gid);
// A refusal for want of permission (EACCES, EPERM, EROFS).
bool deniedError(int error);

// The flock on DIRECTORY/.incoming/lock (the file made when missing). The
// file holds nothing: whoever may enter .incoming may write it, so its
// holder is told by the lock itself (lockHolders, holders.h), never by what
// the file says.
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
    // The lock file the last take() opened (device and inode; 0 and 0 when
    // it opened none): the file whose holders are named when it is busy.
    dev_t device() const { return device_; }
    ino_t inode() const { return inode_; }

  private:
    int fd_ = -1;
    bool busy_ = false;
    dev_t device_ = 0;
    ino_t inode_ = 0;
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

}  // namespace kxcached
