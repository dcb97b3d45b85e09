// Small helpers for the tests: temporary directories, environment guards,
// file contents.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kxtest {

// A fresh directory under $TMPDIR (or /tmp), removed with its content at the end.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    // path()/name
    std::string file(const std::string &name) const;
    // Writes bytes to path()/name and returns the path.
    std::string write(const std::string &name, const std::vector<uint8_t> &bytes) const;

  private:
    std::string path_;
};

// Sets (or, with a null value, unsets) an environment variable for the
// guard's life and restores the earlier value afterwards.
class ScopedEnv {
  public:
    ScopedEnv(const char *name, const char *value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

  private:
    std::string name_;
    std::string old_;
    bool had_;
};

// Changes the working directory for the guard's life.
class ScopedCwd {
  public:
    explicit ScopedCwd(const std::string &dir);
    ~ScopedCwd();
    ScopedCwd(const ScopedCwd &) = delete;
    ScopedCwd &operator=(const ScopedCwd &) = delete;

  private:
    std::string old_;
};

// Gives this process a mount name space of its own with an empty tmpfs at
// `dir` (a system directory such as the fixed registry directory), so that a
// test can write there without touching the machine's directory. Call it
// before the test starts threads. False with `why` set when the name space
// cannot be had (no privilege for either a mount or a user name space); the
// test then skips with that reason. The name space ends with the process.
bool privateSystemDir(const std::string &dir, std::string *why);

std::vector<uint8_t> readFile(const std::string &path);
std::string readText(const std::string &path);

// A registry file image with the record offsets of index entries `entry`
// and `entry` + 1 swapped: each key then reaches its neighbour's record,
// and every byte count (index, records, total size) still adds up.
std::vector<uint8_t> swapRecordOffsets(std::vector<uint8_t> image, uint32_t entry);

// Builds an argument list (texts back to back, ended by an empty text).
std::string argList(const std::vector<std::string> &args);

// True when the platform library the registry library runs on has this
// project's own extensions (kxsupt.h marks them [ours]); false on a platform
// with only the eleven platform calls (the basic-platform test runs), where
// the library cannot know a segment's size, a refused object or whether an
// attachment is writable.
bool platformHasExtensions();

}  // namespace kxtest
