// Durable file writes for the tools: a management controller may lose power
// in the middle of an update, and afterwards every file must hold either its
// old bytes or its new ones, never a part.
//
// Each file is written under a temporary name in its own directory, flushed
// to the disk (fsync), renamed over the final name, and the directory is
// flushed so that the rename itself survives. A batch writes all of its files
// before it renames any, so that a refusal or a failed write leaves every
// final name untouched.
//
// A temporary is named ".FINAL.tmp.PID.XXXXXX" beside FINAL: the process id
// of its writer tells a temporary left by a writer that no longer runs.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kxfile {

class DurableBatch {
  public:
    DurableBatch() = default;
    DurableBatch(const DurableBatch &) = delete;
    DurableBatch &operator=(const DurableBatch &) = delete;
    // Removes the temporaries of a batch that was not committed.
    ~DurableBatch();

    // Writes `bytes` under a temporary name beside `path`, with `mode`, and
    // flushes it. False with `error` set ("PATH: cannot write: REASON"); the
    // batch is then discarded.
    bool add(const std::string &path, std::string_view bytes, mode_t mode, std::string *error);

    // Renames every temporary over its final name, in the order added, then
    // flushes each directory. False with `error` set; what was renamed
    // before the failure stays renamed, the rest is removed. `written`
    // receives the final names renamed into place.
    bool commit(std::string *error, std::vector<std::string> *written = nullptr);

    // Removes every temporary not yet renamed.
    void discard();
    // Forgets the temporaries without removing them: a journal names them.
    void forget() { entries_.clear(); }

    // The temporaries and their final names, in the order added.
    struct Entry {
        std::string temp, final;
    };
    const std::vector<Entry> &entries() const { return entries_; }

  private:
    std::vector<Entry> entries_;
};

// One file, durably: DurableBatch with a single file.
bool writeFileDurably(const std::string &path, std::string_view bytes, mode_t mode, std::string *error);

// An output file as a user names it. A regular file (or a name not there
// yet) is replaced durably, as writeFileDurably does; through a symbolic
// link the file it leads to is replaced and the link stays (a link of
// another user than this process's or root is not followed). Anything else, a
// device (/dev/null), a FIFO, a socket, or a link to one, is opened and
// written through, never replaced; so is a name of an open descriptor
// (/dev/stdout, /dev/fd/N, /proc/self/fd/N), appended to when it leads to a
// regular file, as the shell's redirection left it. False with `error` set.
bool writeOutputFile(const std::string &path, std::string_view bytes, mode_t mode, std::string *error);

// Whether `name` (a file name, no directory) is a temporary of this writer
// for the final name `final`; `pid` receives its writer's process id.
bool isTemporaryOf(const std::string &name, const std::string &final, long *pid);

// A set of files in one directory replaced together: after a kill at any
// moment the directory serves the old set or, once the set was committed,
// the new one.
//
//  1. The directory is locked (DIR/.msgreg-lock, which holds the holder's
//     process id): a second writer waits for the first.
//  2. A journal left by a writer that was killed after its commit point is
//     rolled forward; then the temporaries of the set's names (and of the
//     journal) whose writer no longer runs are removed.
//  3. Every file is written under its temporary name and flushed.
//  4. The journal DIR/.msgreg-journal, naming each temporary and its final
//     name, is written under a temporary name, flushed and renamed into
//     place: the commit point.
//  5. The temporaries are renamed over their final names, the journal is
//     removed, and the lock is released and removed.
//
// A kill before the commit point leaves the old set and temporaries that
// the next writer removes; a kill after it leaves the journal, which the
// next writer (or rollForward) completes.
struct SetFile {
    std::string name;  // within the directory
    std::string_view bytes;
};
struct SetOptions {
    mode_t mode = 0644;
    // Names whose stale temporaries the writer removes besides the set's
    // own (the files of earlier sets that this set does not hold).
    std::function<bool(const std::string &name)> ownsName;
    // Told once when the directory is locked by another writer, which is
    // then waited for: "DIR is being written by process PID".
    std::function<void(const std::string &note)> onWait;
};
bool replaceSet(const std::string &dir, const std::vector<SetFile> &files, const SetOptions &options,
                std::vector<std::string> *written, std::string *error);

// The journal's name in a directory, and the lock's.
inline constexpr const char *kJournalName = ".msgreg-journal";
inline constexpr const char *kLockName = ".msgreg-lock";

// Completes the set a killed writer committed in `dir`: renames the
// temporaries its journal names that are still there, then removes the
// journal. True when there was nothing to do or all went well. Callers hold
// the directory's lock.
bool rollForward(const std::string &dir, std::string *error);

}  // namespace kxfile
