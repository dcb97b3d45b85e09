// The registry directory as the service sees it: the eighteen registry files
// (three database types of six locales), each with the identity of the file
// its image was read from, so that a change made behind the service's back
// is told apart from the files it serves.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "cacheimage.h"
#include "registry_layout.h"

namespace kxcached {

inline constexpr int kLocaleCount = int(kx::registry::kLocaleCount);
inline constexpr const char *const (&kLocales)[kLocaleCount] = kx::registry::kLocales;

// What identifies one state of a file: a copy over it, a rename onto it or a
// write into it changes at least one of these.
struct FileIdentity {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    int64_t mtimeNs = 0, ctimeNs = 0;
    bool operator==(const FileIdentity &) const = default;
};
FileIdentity identityOf(const std::string &path);

// Why `image` is not a well-formed registry file of `dbtype` for `locale`,
// or empty: the whole check that reload makes on staged files (the
// signature, the index, the records and their items, every key against the
// record it reaches, the total size).
std::string servedFault(const kxcache::Image &image, int locale, uint32_t dbtype);

struct RegistryFile {
    kxcache::Image image;
    bool cached = false;     // image holds a well-formed registry file
    FileIdentity identity;   // the file the image was read from
};

class Registry {
  public:
    explicit Registry(std::string directory) : directory_(std::move(directory)) {}
    const std::string &directory() const { return directory_; }
    std::string pathOf(int locale, uint32_t dbtype) const;

    // (Re)reads one file; a missing file, or one that fails the registry
    // check, is not cached (clients read it and report it themselves).
    void read(int locale, uint32_t dbtype);
    void readAll();

    const RegistryFile &file(int locale, uint32_t dbtype) const { return files_[locale][dbtype]; }
    bool any(int locale) const;
    // The images of one locale for the segment builder; `withdrawn` files
    // are left out.
    kxcache::LocaleFiles of(int locale, const bool withdrawn[3] = nullptr) const;

    // The slot (locale, dbtype) of a registry file name; false for others.
    static bool slotOf(const std::string &fileName, int &locale, uint32_t &dbtype);

  private:
    std::string directory_;
    RegistryFile files_[kLocaleCount][3];
};

// Writes `bytes` to `path` with the tools' durable writer: a temporary file
// in the same directory, fsync, rename, fsync of the directory. False (errno
// set) on failure, leaving the old file.
bool replaceFile(const std::string &path, const std::vector<uint8_t> &bytes, unsigned mode);
bool readWhole(const std::string &path, std::vector<uint8_t> &out);
bool syncDirectory(const std::string &directory);

}  // namespace kxcached
