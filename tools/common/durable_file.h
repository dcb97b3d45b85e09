// Durable file writes for the tools: a management controller may lose power
// in the middle of an update, and afterwards every file must hold either its
// old bytes or its new ones, never a part.
//
// Each file is written under a temporary name in its own directory, flushed
// to the disk (fsync), renamed over the final name, and the directory is
// flushed so that the rename itself survives. A batch writes all of its files
// before it renames any, so that a refusal or a failed write leaves every
// final name untouched.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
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

  private:
    struct Entry {
        std::string temp, final;
    };
    std::vector<Entry> entries_;
};

// One file, durably: DurableBatch with a single file.
bool writeFileDurably(const std::string &path, std::string_view bytes, mode_t mode, std::string *error);

}  // namespace kxfile
