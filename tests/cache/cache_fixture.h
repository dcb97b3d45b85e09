// Test fixtures of the cache tests: a name space of the test's own for the
// cache's named objects (removed again at both ends, also when a test
// fails), small registry images, and what a user can observe of the
// objects: segment bytes, pending events, attachments and the lock.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cacheimage.h"
#include "regwriter.h"
#include "testutil.h"

namespace kxcachetest {

using kxcache::Image;

// KXSUPT_NAME_PREFIX set to "kxt<pid>_<n>_" for the fixture's life; the
// cache's objects are removed when it starts, and every object of the name
// space when it ends.
class CacheSpace {
  public:
    CacheSpace();
    ~CacheSpace();
    CacheSpace(const CacheSpace &) = delete;
    CacheSpace &operator=(const CacheSpace &) = delete;

    const std::string &prefix() const { return prefix_; }
    // /dev/shm path of a named object (segment or lock).
    std::string objectPath(const char *name) const;

    // Installs a segment and keeps it attached read-write for the test.
    void install(const char *name, const Image &bytes);
    // The installed segment's bytes (null when not installed) and size.
    uint8_t *bytes(const char *name);
    uint32_t size(const char *name);
    void installLockAndEvent();
    // Signals pending on the event; -1 when it does not exist.
    int pendingEvents() const;

    // Mappings and descriptors of this process that refer to objects of
    // this name space (the fixture's own attachments included).
    int attachments() const;
    // Handles the platform library can still give out: a handle that an
    // open or close left behind shows as one fewer (mappings themselves are
    // kept between attachments and do not tell).
    int freeHandles() const;
    // True when the lock is free: a write lock can be taken at once.
    bool lockIsFree() const;

  private:
    std::string prefix_;
    kxtest::ScopedEnv env_;
    std::vector<std::pair<std::string, uint32_t>> segments_;
};

// A registry file image: for messages one record per (id, text) with the
// text as MDT type 3; for the maps one record per (key text, desc) with
// id and desc items, keyed by the CRC-32 of the key (string map) or by
// numericKey(2, 0, n) with n the key's position (numeric map).
Image registryImage(uint32_t dbtype, const std::vector<std::pair<std::string, std::string>> &rows);

// The three files of one locale, each holding texts that name the locale
// (message "M1" -> "hello <locale>"; sub-category "S1" -> "sub <locale>";
// category 0 -> "cat <locale>").
struct LocaleSet {
    explicit LocaleSet(const std::string &locale);
    std::string locale;
    Image files[3];
    kxcache::LocaleFiles all() const { return {&files[0], &files[1], &files[2]}; }
};

// Writes the files of each set into `dir` with mode `mode` (past the
// umask); false when one cannot be written.
bool writeLocaleFiles(const kxtest::TempDir &dir, const std::vector<const LocaleSet *> &sets, mode_t mode);

// Reads a blob's 32-bit big-endian length word.
uint32_t be32(const uint8_t *p);
uint16_t be16(const uint8_t *p);
void putBe16(uint8_t *p, uint16_t v);
void putBe32(uint8_t *p, uint32_t v);

}  // namespace kxcachetest
