// Fixtures of the query tests: registries built with the registry writer and
// served to the library either as files (MSGREGFILEPATH) or from the
// shared-memory cache, in a name space of the test program's own.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cacheimage.h"
#include "regwriter.h"
#include "testutil.h"

namespace qtest {

// Where a lookup's registry comes from.
enum class Source {
    File,         // registry files only, no cache
    CacheEnglish, // the English segment ("en")
    CacheLoaded,  // the non-English segment, locale loaded by the service
    CacheIndex,   // the control segment's index blob, records from the file
};
const char *sourceName(Source source);
// The locale the main cases ask for with a source: "en" for the English
// segment, "fr" otherwise.
const char *localeFor(Source source);
uint16_t localeIndexOf(const std::string &locale);

// One locale's three registry files, by dbtype.
struct Registry {
    kxreg::FileSpec messages;
    kxreg::FileSpec stringMap;
    kxreg::FileSpec numericMap;
    Registry();
    kxreg::FileSpec &of(uint32_t dbtype);
    const kxreg::FileSpec &of(uint32_t dbtype) const;
};

// A message record of the given items (mrtype 1), keyed by the id's CRC-32.
kxreg::Record message(const std::string &id, std::vector<kxreg::Item> items);
// A type record with an id item and, when desc is not null, a desc item.
kxreg::Record typeRecord(uint32_t key, uint8_t mrtype, const std::string &id, const char *desc);
kxreg::Item text(uint8_t mdtType, const std::string &value);

// The registry of the main cases. Texts that a locale localizes carry the
// locale code in brackets, so that a test sees which locale served.
//  messages:   KXM0001 every field (1..8), text "[loc] Disk ~~1~ failed on ~~2~"
//              KXM0002 only a message text "[loc] Plain text"
//  string map: SUBCAT disk "[loc] Disk drives", fan "[loc] Cooling";
//              REVNUMSTR A01 "42", B02 "-7"; type 9 led-on "1000";
//              type 10 chassis "2147483647"
//  numeric:    CAT 7 "[loc] Storage", CAT 3 "[loc] Power", SEVERITY 3
//              "[loc] Critical", CTXCODE 4/258 "[loc] Context 4/258"
Registry standardRegistry(const std::string &locale);

// Serves registries for its life: a temporary registry directory named by
// MSGREGFILEPATH, a cache name space "kxq<pid>_" of the program's own
// (KXSUPT_NAME_PREFIX) holding no objects until serve() installs them, and
// the log file directory pointed away from /tmp's.
class Served {
  public:
    Served();
    ~Served();
    Served(const Served &) = delete;
    Served &operator=(const Served &) = delete;

    // Makes `locale`'s registry available from `source`. Whole images in a
    // cache segment are not written as files, so that a lookup that works
    // shows that the cache served it; an index-only cache needs the files.
    void serve(Source source, const std::string &locale, const Registry &registry);
    // The same with prepared file images (for malformed registries).
    void serveImages(Source source, const std::string &locale,
                     const std::vector<kxcache::Image> &images);
    // Writes one registry file into the registry directory.
    void writeFile(const std::string &name, const std::vector<uint8_t> &bytes);
    const std::string &directory() const { return dir_.path(); }

  private:
    kxtest::TempDir dir_;
    kxtest::ScopedEnv prefix_;
    kxtest::ScopedEnv path_;
    kxtest::ScopedEnv logPath_;
    std::vector<uint32_t> segments_;
};

std::vector<kxcache::Image> imagesOf(const Registry &registry);

// Takes the result of a value listing: the pairs, with every text and the
// array released.
std::vector<std::pair<std::string, std::string>> takeValues(char **values, int32_t count);

// A buffer with canary bytes after the part the library is given.
struct Canaried {
    static constexpr unsigned char kCanary = 0xA5;
    std::vector<char> bytes;
    uint32_t size;
    explicit Canaried(uint32_t size, size_t slack = 16);
    char *data() { return bytes.data(); }
    // The text in the first `size` bytes (all of them when unterminated).
    std::string text() const;
    // True when no byte at or after `size` was written.
    bool canaryIntact() const;
};

}  // namespace qtest
