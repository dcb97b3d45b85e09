// What one lookup costs, by source and registry size, side by side in one
// run: a file floor written here with plain stdio, the design floor (the
// floor plus the steps the design adds to a file lookup), a copy-only floor
// (the floor's steps on a file image in memory), the floors of the three
// cache outcomes (what the design makes an English full cache, a loaded
// non-English cache and a FILE index lookup do, written plainly), the library reading the
// files, the English full cache, the loaded non-English cache, the cached
// FILE index (records read from the file), the content record with numbers,
// a 50-value listing, and two message catalogs of the C library (catgets,
// gettext) holding the same messages. Also lookups per second at 1 to 8
// threads (and of the shared flock pair alone), and the small pieces around
// a lookup (checksum, a filtered-out log line, a category name, the system
// calls a lookup adds to the floor).
//
//   build/plain/bench/kxmr_bench [--benchmark_filter=...]
//   KXMR_BENCH_SIZES=40,1000 build/plain/bench/kxmr_bench   # fewer sizes
//   bench/run.sh                                             # ratios + picture
//
// Benchmark names are GROUP/SOURCE/N[/real_time/threads:T]. Registries of N
// messages are generated into a private temporary directory, and the cache
// objects of each size get a private name prefix (KXSUPT_NAME_PREFIX, put
// after the one the environment gives, if any), so a running cache service is
// neither seen nor disturbed. Every benchmark checks up to 40 answers spread
// over the registry before it is timed (right text, right locale, right
// source) and stops with an error instead of timing a failure; the program
// then exits with status 1, which makes a short run a smoke test:
//
//   KXMR_BENCH_SIZES=40 build/plain/bench/kxmr_bench --benchmark_min_time=0.001
//
// A peer whose tool is missing (gencat, msgfmt) is reported as not measured
// and is no failure.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <libintl.h>
#include <nl_types.h>
#include <semaphore.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cache_layout.h"
#include "cacheimage.h"
#include "kxmsgreg.h"
#include "regwriter.h"

namespace {

constexpr int kDefaultSizes[] = {40, 1000, 10000, 60000};
constexpr int kThreadSize = 1000;       // registry size of the thread runs
constexpr int kCatalogSetSize = 10000;  // catgets messages per set
constexpr int kSubCategories = 50;      // values of the listed type
constexpr uint16_t kFrLocaleIndex = 2;  // the loaded non-English locale
constexpr uint32_t kDeCtrlIdx = 2;      // "de" (locale index 3): FILE index only
constexpr size_t kChecked = 40;         // answers checked before a benchmark is timed

const char kArgs[] = "sda\0enclosure-3\0" "123456\0";
const char kFileMark[] = "(file)";
const char kCacheMark[] = "(cache)";

// ---- Registry contents --------------------------------------------------

std::string messageId(int i) { return "KXB" + std::to_string(100000 + i); }

// The text of message i in a locale, as stored; `mark` tells a file's copy
// from the cache's, so a check sees which source answered.
std::string storedText(const std::string &locale, int i, const char *mark) {
    return "[" + locale + "] " + messageId(i) +
           ": Disk ~~1~ in enclosure ~~2~ reported a media error at LBA ~~3~ " + mark;
}
std::string expectedText(const std::string &locale, int i, const char *mark) {
    return "[" + locale + "] " + messageId(i) +
           ": Disk sda in enclosure enclosure-3 reported a media error at LBA 123456 " + mark;
}

kxreg::FileSpec messages(int count, const std::string &locale, const char *mark) {
    kxreg::FileSpec layout;
    layout.dbtype = kxreg::kDbMessages;
    layout.records.reserve(size_t(count));
    for (int i = 0; i < count; ++i) {
        kxreg::Record r;
        r.key = kxreg::crc32(messageId(i));
        r.mrtype = 1;
        r.items = {kxreg::Item::text(1, messageId(i)),
                   kxreg::Item::text(3, storedText(locale, i, mark)),
                   kxreg::Item::text(4, "rev1"), kxreg::Item::text(5, "rev2"),
                   kxreg::Item::text(6, "Replace the disk when the error count keeps rising."),
                   kxreg::Item::text(7, "led"), kxreg::Item::text(8, "chassis")};
        layout.records.push_back(std::move(r));
    }
    return layout;
}

std::string subCategoryText(int i, const char *mark) {
    return "Sub-category " + std::to_string(i) + " " + mark;
}

// The four strings the content record maps to numbers, and the listed type.
kxreg::FileSpec stringMap(const char *mark) {
    kxreg::FileSpec layout;
    layout.dbtype = kxreg::kDbStringMap;
    const char *strings[][3] = {{"rev1", "1", "4"}, {"rev2", "2", "4"}, {"led", "7", "9"},
                                {"chassis", "9", "10"}};
    for (auto &s : strings) {
        kxreg::Record r;
        r.key = kxreg::crc32(s[0]);
        r.mrtype = uint8_t(std::atoi(s[2]));
        r.items = {kxreg::Item::text(1, s[0]), kxreg::Item::text(2, s[1])};
        layout.records.push_back(r);
    }
    for (int i = 0; i < kSubCategories; ++i) {
        kxreg::Record r;
        std::string id = "subcat" + std::to_string(i);
        r.key = kxreg::crc32(id);
        r.mrtype = 3;
        r.items = {kxreg::Item::text(1, id), kxreg::Item::text(2, subCategoryText(i, mark))};
        layout.records.push_back(r);
    }
    return layout;
}

kxreg::FileSpec numericMap() {
    kxreg::FileSpec layout;
    layout.dbtype = kxreg::kDbNumericMap;
    for (int i = 0; i < 40; ++i) {
        kxreg::Record r;
        r.key = kxreg::numericKey(2, 0, uint32_t(i));
        r.mrtype = 2;
        r.items = {kxreg::Item::text(1, std::to_string(i)),
                   kxreg::Item::text(2, "Category " + std::to_string(i))};
        layout.records.push_back(r);
    }
    return layout;
}

bool haveTool(const char *name) {
    std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

bool run(const std::string &command) { return std::system(command.c_str()) == 0; }

// ---- One registry size --------------------------------------------------

// The cache objects as the FILE index floor uses them (see
// fileIndexFloorRecord).
struct FileIndexFloor {
    uint8_t *control = nullptr;  // the control segment, mapped writable
    size_t controlSize = 0;
    sem_t *event = SEM_FAILED;
    std::string lockPath, path, firstPlace;
};

// Everything the benchmarks of one size N need: the registry files ("en",
// "fr" and "de"), the cache objects under the size's own prefix ("en" full,
// "fr" loaded, "de" as FILE index only), and the two peer catalogs.
struct Registry {
    int n = 0;
    std::string dir;           // MSGREGFILEPATH of this size
    std::string cachePrefix;   // KXSUPT_NAME_PREFIX with the cache installed
    std::vector<int> order;    // message numbers in lookup order
    std::vector<std::string> ids;
    std::vector<uint8_t> enImage;  // mrmessages-en.bin, for the copy-only floor
    FileIndexFloor fileIndexFloor;  // the FILE index floor's view of the cache objects

    nl_catd catalog = nl_catd(-1);
    std::string catalogSkip;  // why catgets is not measured, if it is not
    std::string domain;       // gettext text domain of this size
    std::string gettextSkip;
};

struct World {
    std::string base;
    std::string prefixBase;  // the environment's KXSUPT_NAME_PREFIX + "kxbench<pid>_"
    std::string noCachePrefix;
    std::map<int, std::unique_ptr<Registry>> sizes;
    std::vector<int> sizeList;
    std::string setupError;  // set by a setup, reported by the benchmark
    std::atomic<int> failures{0};  // wrong answers and failed lookups, all benchmarks
    bool haveGencat = false, haveMsgfmt = false, messagesLocale = false;
};

World &world() {
    static World w;
    return w;
}

void setPrefix(const std::string &prefix) { setenv("KXSUPT_NAME_PREFIX", prefix.c_str(), 1); }

void makeCatgetsCatalog(Registry &r) {
    if (!world().haveGencat) {
        r.catalogSkip = "catgets skipped: gencat not found (package libc-bin)";
        return;
    }
    const std::string source = r.dir + "/kxbench.msg", cat = r.dir + "/kxbench.cat";
    {
        std::ofstream out(source);
        for (int i = 0; i < r.n; ++i) {
            if (i % kCatalogSetSize == 0) out << "$set " << i / kCatalogSetSize + 1 << "\n";
            out << i % kCatalogSetSize + 1 << " " << expectedText("fr", i, kFileMark) << "\n";
        }
    }
    if (!run("gencat '" + cat + "' '" + source + "'")) {
        r.catalogSkip = "catgets skipped: gencat failed";
        return;
    }
    r.catalog = catopen(cat.c_str(), 0);
    if (r.catalog == nl_catd(-1)) r.catalogSkip = "catgets skipped: catopen failed";
}

void makeGettextCatalog(Registry &r) {
    if (!world().haveMsgfmt) {
        r.gettextSkip = "gettext skipped: msgfmt not found (package gettext)";
        return;
    }
    if (!world().messagesLocale) {
        r.gettextSkip = "gettext skipped: no C.UTF-8 locale for LC_MESSAGES";
        return;
    }
    r.domain = "kxbench" + std::to_string(r.n);
    const std::string localeDir = r.dir + "/locale";
    std::filesystem::create_directories(localeDir + "/fr/LC_MESSAGES");
    const std::string po = r.dir + "/kxbench.po";
    {
        std::ofstream out(po);
        out << "msgid \"\"\nmsgstr \"\"\n\"Content-Type: text/plain; charset=UTF-8\\n\"\n\n";
        for (int i = 0; i < r.n; ++i)
            out << "msgid \"" << messageId(i) << "\"\nmsgstr \"" << expectedText("fr", i, kFileMark)
                << "\"\n\n";
    }
    if (!run("msgfmt -o '" + localeDir + "/fr/LC_MESSAGES/" + r.domain + ".mo' '" + po + "'")) {
        r.gettextSkip = "gettext skipped: msgfmt failed";
        return;
    }
    bindtextdomain(r.domain.c_str(), localeDir.c_str());
}

void installCache(const Registry &r, const std::vector<uint8_t> (&deFiles)[3]) {
    const auto enMessages = kxreg::buildImageOrDie(messages(r.n, "en", kCacheMark));
    const auto frMessages = kxreg::buildImageOrDie(messages(r.n, "fr", kCacheMark));
    const auto strings = kxreg::buildImageOrDie(stringMap(kCacheMark));
    const auto numbers = kxreg::buildImageOrDie(numericMap());
    kxcache::ControlSpec control;
    control.loadedLocaleIndex = kFrLocaleIndex;
    control.files[kDeCtrlIdx] = {&deFiles[0], &deFiles[1], &deFiles[2]};  // index blobs only
    setPrefix(r.cachePrefix);
    bool ok = kxcache::installSegment(kxcache::kEnglishName,
                                      kxcache::buildFullSegment(kx::cache::kEnglishSignature, {&enMessages, &strings, &numbers})) &&
              kxcache::installSegment(kxcache::kNonEnglishName,
                                      kxcache::buildFullSegment(kx::cache::kNonEnglishSignature, {&frMessages, &strings, &numbers})) &&
              kxcache::installSegment(kxcache::kControlName, kxcache::buildControlSegment(control)) &&
              kxcache::installLockAndEvent();
    if (!ok) {
        std::fprintf(stderr, "kxmr_bench: cannot install the cache segments of N=%d\n", r.n);
        std::exit(1);
    }
}

void mapFileIndexFloor(Registry &r) {
    FileIndexFloor &f = r.fileIndexFloor;
    const std::string control = "/" + r.cachePrefix + kxcache::kControlName;
    const int fd = shm_open(control.c_str(), O_RDWR, 0);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && st.st_size > 0) {
        void *p = mmap(nullptr, size_t(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p != MAP_FAILED) {
            f.control = static_cast<uint8_t *>(p);
            f.controlSize = size_t(st.st_size);
        }
    }
    if (fd >= 0) close(fd);
    f.event = sem_open(("/" + r.cachePrefix + kxcache::kEventName).c_str(), 0);
    f.lockPath = "/dev/shm/" + r.cachePrefix + kxcache::kLockName;
    f.path = r.dir + "/mrmessages-de.bin";
    f.firstPlace = "/usr/local/lib/msgreg/mrmessages-de.bin";
    if (!f.control || f.event == SEM_FAILED) {
        std::fprintf(stderr, "kxmr_bench: cannot map the cache objects of N=%d\n", r.n);
        std::exit(1);
    }
}

Registry &registry(int n) {
    World &w = world();
    auto &slot = w.sizes[n];
    if (slot) return *slot;
    slot = std::make_unique<Registry>();
    Registry &r = *slot;
    r.n = n;
    r.dir = w.base + "/n" + std::to_string(n);
    r.cachePrefix = w.prefixBase + std::to_string(n) + "_";
    std::filesystem::create_directories(r.dir);
    std::vector<uint8_t> files[3];
    for (const char *loc : {"en", "fr", "de"}) {
        files[0] = kxreg::buildImageOrDie(messages(n, loc, kFileMark));
        files[1] = kxreg::buildImageOrDie(stringMap(kFileMark));
        files[2] = kxreg::buildImageOrDie(numericMap());
        for (uint32_t d = 0; d < 3; ++d)
            if (!kxreg::writeFile(r.dir + "/" + kxreg::fileNameOf(d, loc), files[d])) {
                std::perror("kxmr_bench: writing a registry file");
                std::exit(1);
            }
        if (std::strcmp(loc, "en") == 0) r.enImage = files[0];
    }
    installCache(r, files);  // files holds "de", whose index the control segment carries
    mapFileIndexFloor(r);
    // A stride prime to every size visits all messages in an order that is
    // neither sequential nor repeated within one cycle.
    r.order.resize(size_t(n));
    for (int i = 0; i < n; ++i) r.order[size_t(i)] = int((int64_t(i) * 7919) % n);
    for (int i : r.order) r.ids.push_back(messageId(i));
    makeCatgetsCatalog(r);
    makeGettextCatalog(r);
    return r;
}

void cleanUp() {
    World &w = world();
    for (auto &[n, r] : w.sizes) {
        if (r->catalog != nl_catd(-1)) catclose(r->catalog);
        if (r->fileIndexFloor.control) munmap(r->fileIndexFloor.control, r->fileIndexFloor.controlSize);
        if (r->fileIndexFloor.event != SEM_FAILED) sem_close(r->fileIndexFloor.event);
        setPrefix(r->cachePrefix);
        kxcache::removeAll();
    }
    setPrefix(w.noCachePrefix);
    kxcache::removeAll();
    if (!w.base.empty()) std::filesystem::remove_all(w.base);
}

// ---- The file floor, written with plain stdio ---------------------------

uint32_t crcTable[256];
void makeCrcTable() {
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
        crcTable[n] = c;
    }
}
uint32_t crcOf(const std::string &text) {
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : text) c = crcTable[(c ^ b) & 0xFF] ^ (c >> 8);
    return ~c;
}

uint32_t be32(const unsigned char *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

int compareKey(const void *key, const void *entry) {
    const uint32_t want = *static_cast<const uint32_t *>(key);
    const uint32_t have = be32(static_cast<const unsigned char *>(entry));
    return want < have ? -1 : want > have ? 1 : 0;
}

// The record at `offset` of an open file, as the record lookup reads it:
// seek, the length, then `index` released (when there is one) and the
// record read into a zeroed heap copy. Null when that fails.
unsigned char *recordAt(FILE *f, long offset, unsigned char *&index) {
    unsigned char length[2];
    if (std::fseek(f, offset, SEEK_SET) != 0 || std::fread(length, 1, 2, f) != 2) return nullptr;
    std::free(index);
    index = nullptr;
    const size_t size = size_t(length[0]) << 8 | length[1];
    auto *record = static_cast<unsigned char *>(std::calloc(size ? size : 1, 1));
    if (record && size >= 2) {
        std::memcpy(record, length, 2);
        if (std::fread(record + 2, 1, size - 2, f) != size - 2) {
            std::free(record);
            record = nullptr;
        }
    }
    return record;
}

// One record by key, as the record lookup does it and no more: open, header,
// the whole index into a zeroed heap block, binary search, seek, the length,
// the record into a zeroed heap copy, close. The caller frees the copy.
// With `positionQueries`, each of the two reads is followed by a position
// query (ftello), as the library's reads of the header and the index are.
unsigned char *floorRecord(const char *path, uint32_t key, bool positionQueries = false) {
    FILE *f = std::fopen(path, "rb");
    if (!f) return nullptr;
    unsigned char *record = nullptr;
    unsigned char header[16];
    if (std::fread(header, 1, 16, f) == 16 && (!positionQueries || ftello(f) == 16)) {
        const uint32_t count = be32(header + 12);
        auto *index = static_cast<unsigned char *>(std::calloc(count ? count : 1, 8));
        if (index && std::fread(index, 8, count, f) == count && (!positionQueries || ftello(f) >= 16)) {
            auto *entry = static_cast<unsigned char *>(std::bsearch(&key, index, count, 8, compareKey));
            if (entry) record = recordAt(f, long(be32(entry + 4) & 0xFFFFFFu), index);
        }
        std::free(index);
    }
    std::fclose(f);
    return record;
}

// The design floor: the floor plus the steps that the design adds to every
// file lookup of the library: the failed open in the fixed directory (where
// the file is not), the two position queries of the header and index reads
// (ftello), and, when the library runs with its default log settings, the
// log-file test of the one line that passes the level (the source that
// serves the lookup, level 1): is there a /tmp/mrlog.log? The filtered lines
// cost a load and a compare each (see piece/filtered_log_line).
bool g_logFileTest = true;  // false when the library's log is switched off for the run
const char kLogFile[] = "/tmp/mrlog.log";

unsigned char *designFloorRecord(const char *path, uint32_t key, const char *firstPlace) {
    if (FILE *f = std::fopen(firstPlace, "rb")) std::fclose(f);
    unsigned char *record = floorRecord(path, key, true);
    if (g_logFileTest) benchmark::DoNotOptimize(access(kLogFile, F_OK));
    return record;
}

// The copy-only floor: the floor's steps on an image of the file held in
// memory, with no system call: the header and the whole index copied into a
// zeroed heap block, binary search, the record copied into a zeroed heap
// copy. What a cache lookup cannot go below; its thread rates show what the
// machine gives to work that shares nothing.
unsigned char *copyFloorRecord(const std::vector<uint8_t> &image, uint32_t key) {
    if (image.size() < 16) return nullptr;
    unsigned char header[16];
    std::memcpy(header, image.data(), 16);
    const uint32_t count = be32(header + 12);
    if (16 + size_t(count) * 8 > image.size()) return nullptr;
    auto *index = static_cast<unsigned char *>(std::calloc(count ? count : 1, 8));
    if (!index) return nullptr;
    std::memcpy(index, image.data() + 16, size_t(count) * 8);
    unsigned char *record = nullptr;
    auto *entry = static_cast<unsigned char *>(std::bsearch(&key, index, count, 8, compareKey));
    if (entry) {
        const size_t at = be32(entry + 4) & 0xFFFFFFu;
        if (at + 2 <= image.size()) {
            const size_t size = size_t(image[at]) << 8 | image[at + 1];
            if (size >= 2 && at + size <= image.size()) {
                record = static_cast<unsigned char *>(std::calloc(size, 1));
                if (record) std::memcpy(record, image.data() + at, size);
            }
        }
    }
    std::free(index);
    return record;
}

// The design's cache floor: the copy-only floor plus the one log-file test
// of the line that names the source (level 1), what an English full cache
// lookup cannot go below.
unsigned char *cacheFloorRecord(const std::vector<uint8_t> &image, uint32_t key) {
    unsigned char *record = copyFloorRecord(image, key);
    if (g_logFileTest) benchmark::DoNotOptimize(access(kLogFile, F_OK));
    return record;
}

// The loaded cache's floor: the shared lock of the control segment taken and
// released (a flock pair, through the caller's own descriptor, as the
// platform layer keeps one per thread), the copy, the log-file test.
unsigned char *loadedFloorRecord(int lockFd, const std::vector<uint8_t> &image, uint32_t key) {
    flock(lockFd, LOCK_SH);
    flock(lockFd, LOCK_UN);
    return cacheFloorRecord(image, key);
}

// What the design makes a FILE-index lookup do, written plainly: under the
// control segment's shared lock count one unit of demand for the locale in
// the segment and, from 5 on, write the level-1 line of the signal (a
// log-file test) and post the event; release the lock; the level-1 line of
// the source (a log-file test); copy the locale's index blob out of the
// control segment into a zeroed heap block (after the lock's release, as
// the design reads every blob) and search it; then the switch to the file:
// the failed open in the fixed directory, the open, its level-1 line (a
// log-file test), the file's size asked for by path (what SMGetSizeOfFile
// is on this platform: a stat), the seek to the record, its length and body
// into a zeroed heap copy, the close.

unsigned char *fileIndexFloorRecord(const FileIndexFloor &f, int lockFd, uint32_t key) {
    uint8_t *control = f.control;
    flock(lockFd, LOCK_SH);
    const uint32_t at = kx::cache::counterAt(kDeCtrlIdx);
    const uint16_t count = uint16_t((control[at] << 8 | control[at + 1]) + 1);
    control[at] = uint8_t(count >> 8);
    control[at + 1] = uint8_t(count);
    if (count >= kx::cache::kDemandThreshold) {
        if (g_logFileTest) benchmark::DoNotOptimize(access(kLogFile, F_OK));
        sem_post(f.event);
    }
    flock(lockFd, LOCK_UN);
    if (g_logFileTest) benchmark::DoNotOptimize(access(kLogFile, F_OK));
    const uint32_t blob = be32(control + kx::cache::indexOffsetAt(kDeCtrlIdx, 0));
    if (blob + 4 > f.controlSize) return nullptr;
    const uint32_t size = be32(control + blob);
    if (size > f.controlSize - blob - 4) return nullptr;
    auto *index = static_cast<unsigned char *>(std::calloc(size ? size : 1, 1));
    if (!index) return nullptr;
    std::memcpy(index, control + blob + 4, size);
    unsigned char *record = nullptr;
    const auto *entry = static_cast<const unsigned char *>(std::bsearch(&key, index, size / 8, 8, compareKey));
    if (entry) {
        const long offset = long(be32(entry + 4) & 0xFFFFFFu);
        std::free(index);
        index = nullptr;
        if (FILE *none = std::fopen(f.firstPlace.c_str(), "rb")) std::fclose(none);
        if (FILE *file = std::fopen(f.path.c_str(), "rb")) {
            if (g_logFileTest) benchmark::DoNotOptimize(access(kLogFile, F_OK));
            struct stat st;
            benchmark::DoNotOptimize(stat(f.path.c_str(), &st));
            record = recordAt(file, offset, index);
            std::fclose(file);
        }
    }
    std::free(index);
    return record;
}

// The first text item of a record (its identifier), or "" when malformed.
std::string firstItemText(const unsigned char *record) {
    const size_t length = size_t(record[0]) << 8 | record[1];
    if (length < 9 || record[2] == 0) return "";
    const size_t dataLength = size_t(record[4]) << 8 | record[5];
    if (8 + dataLength > length || dataLength == 0) return "";
    return std::string(reinterpret_cast<const char *>(record + 8), strnlen(reinterpret_cast<const char *>(record + 8), dataLength));
}

// ---- Setups: choose the source, check one answer --------------------------

// Each setup runs on the main thread before the timed threads start: it points
// the library at the size's files and the chosen cache name space, and checks
// one answer of the source; a failure is reported by the benchmark.
Registry &selectFiles(const benchmark::State &state) {
    Registry &r = registry(int(state.range(0)));
    setenv("MSGREGFILEPATH", r.dir.c_str(), 1);
    setPrefix(world().noCachePrefix);
    world().setupError.clear();
    return r;
}
Registry &selectCache(const benchmark::State &state) {
    Registry &r = selectFiles(state);
    setPrefix(r.cachePrefix);
    return r;
}
// A wrong answer or a failed lookup: the benchmark is not timed and the
// program's exit status becomes 1.
void fail(std::string why) {
    if (!world().setupError.empty()) return;
    world().setupError = std::move(why);
    ++world().failures;
}
// A source that cannot be measured here (a missing tool): not timed, no failure.
void notMeasured(std::string why) {
    if (world().setupError.empty()) world().setupError = std::move(why);
}

// The positions of the lookup cycle that a setup checks: up to kChecked,
// spread evenly over the registry.
std::vector<size_t> checkedPositions(const Registry &r) {
    std::vector<size_t> at;
    const size_t n = r.ids.size(), count = n < kChecked ? n : kChecked;
    for (size_t k = 0; k < count; ++k) at.push_back(k * n / count);
    return at;
}

// Returns the number of lookups made.
int checkMessage(const Registry &r, const char *locale, const char *mark) {
    int lookups = 0;
    for (size_t at : checkedPositions(r)) {
        char buffer[512] = {};
        const int32_t status = MRGetMessageByMsgID(r.ids[at].c_str(), locale, kArgs, buffer, sizeof buffer);
        ++lookups;
        const std::string what = r.ids[at] + " (" + locale + "): ";
        if (status != 0) {
            fail(what + "lookup failed with status " + std::to_string(status));
            break;
        }
        if (buffer != expectedText(locale, r.order[at], mark)) {
            fail(what + "wrong answer: " + buffer);
            break;
        }
    }
    return lookups;
}

// The demand counter of "de" in the control segment, read directly: a FILE
// index lookup must add one to it.
int deDemandCounter(const Registry &r) {
    const std::string name = "/" + r.cachePrefix + kxcache::kControlName;
    const int fd = shm_open(name.c_str(), O_RDONLY, 0);
    if (fd < 0) return -1;
    int value = -1;
    void *p = mmap(nullptr, kx::cache::kControlHeaderSize, PROT_READ, MAP_SHARED, fd, 0);
    if (p != MAP_FAILED) {
        const auto *b = static_cast<const unsigned char *>(p);
        const uint32_t at = kx::cache::counterAt(kDeCtrlIdx);
        value = b[at] << 8 | b[at + 1];
        munmap(p, kx::cache::kControlHeaderSize);
    }
    close(fd);
    return value;
}

void setupFloor(const benchmark::State &s) {
    Registry &r = selectFiles(s);
    const std::string path = r.dir + "/mrmessages-en.bin";
    for (size_t at : checkedPositions(r)) {
        unsigned char *record = floorRecord(path.c_str(), crcOf(r.ids[at]));
        const bool right = record && firstItemText(record) == r.ids[at];
        std::free(record);
        if (!right) return fail(r.ids[at] + ": the floor read the wrong record");
    }
}
void setupCopyFloor(const benchmark::State &s) {
    Registry &r = selectFiles(s);
    for (size_t at : checkedPositions(r)) {
        unsigned char *record = copyFloorRecord(r.enImage, crcOf(r.ids[at]));
        const bool right = record && firstItemText(record) == r.ids[at];
        std::free(record);
        if (!right) return fail(r.ids[at] + ": the copy-only floor read the wrong record");
    }
}
// The floors' setups check their records as the floors' own do.
void checkFloor(const Registry &r, const char *what, unsigned char *(*read)(const Registry &, uint32_t)) {
    for (size_t at : checkedPositions(r)) {
        unsigned char *record = read(r, crcOf(r.ids[at]));
        const bool right = record && firstItemText(record) == r.ids[at];
        std::free(record);
        if (!right) return fail(r.ids[at] + ": the " + what + " read the wrong record");
    }
}
// Each floor's lock descriptor is the calling thread's own.
int lockDescriptor(const Registry &r) { return open(r.fileIndexFloor.lockPath.c_str(), O_RDONLY | O_CLOEXEC); }

void setupCacheFloor(const benchmark::State &s) {
    checkFloor(selectFiles(s), "cache floor",
               [](const Registry &r, uint32_t key) { return cacheFloorRecord(r.enImage, key); });
}
void setupLoadedFloor(const benchmark::State &s) {
    checkFloor(selectFiles(s), "loaded cache floor", [](const Registry &r, uint32_t key) {
        const int fd = lockDescriptor(r);
        unsigned char *record = fd < 0 ? nullptr : loadedFloorRecord(fd, r.enImage, key);
        if (fd >= 0) close(fd);
        return record;
    });
}
void setupFileIndexFloor(const benchmark::State &s) {
    checkFloor(selectFiles(s), "FILE index floor", [](const Registry &r, uint32_t key) {
        const int fd = lockDescriptor(r);
        unsigned char *record = fd < 0 ? nullptr : fileIndexFloorRecord(r.fileIndexFloor, fd, key);
        if (fd >= 0) close(fd);
        return record;
    });
}
void setupLibFile(const benchmark::State &s) { checkMessage(selectFiles(s), "en", kFileMark); }
void setupEnglishCache(const benchmark::State &s) { checkMessage(selectCache(s), "en", kCacheMark); }
void setupLoadedCache(const benchmark::State &s) { checkMessage(selectCache(s), "fr", kCacheMark); }
void setupFileIndex(const benchmark::State &s) {
    Registry &r = selectCache(s);
    const int before = deDemandCounter(r);
    const int lookups = checkMessage(r, "de", kFileMark);
    if (before < 0 || deDemandCounter(r) != ((before + lookups) & 0xFFFF))
        fail("the lookups did not use the cached FILE index");
}
void setupCatgets(const benchmark::State &s) {
    Registry &r = selectFiles(s);
    if (!r.catalogSkip.empty()) return notMeasured(r.catalogSkip);
    for (size_t at : checkedPositions(r)) {
        const int i = r.order[at];
        const char *text = catgets(r.catalog, i / kCatalogSetSize + 1, i % kCatalogSetSize + 1, nullptr);
        if (!text || text != expectedText("fr", i, kFileMark))
            return fail(r.ids[at] + ": catgets gave the wrong text");
    }
}
void setupGettext(const benchmark::State &s) {
    Registry &r = selectFiles(s);
    if (!r.gettextSkip.empty()) return notMeasured(r.gettextSkip);
    for (size_t at : checkedPositions(r)) {
        const char *text = dgettext(r.domain.c_str(), r.ids[at].c_str());
        if (text != expectedText("fr", r.order[at], kFileMark))
            return fail("gettext did not translate (LANGUAGE=fr, LC_MESSAGES=C.UTF-8): " + std::string(text));
    }
}

void checkContent(const Registry &r) {
    for (size_t at : checkedPositions(r)) {
        MRContentWN content;
        const int32_t status = MRGetContentWNByMsgID(r.ids[at].c_str(), "en", kArgs, &content);
        if (status != 0)
            return fail(r.ids[at] + ": content lookup failed with status " + std::to_string(status));
        if (std::strcmp(content.text1, r.ids[at].c_str()) != 0 || content.number4 != 1 ||
            content.number5 != 2 || content.number7 != 7 || content.number8 != 9)
            return fail(r.ids[at] + ": wrong content record");
    }
}
void setupContentFile(const benchmark::State &s) { checkContent(selectFiles(s)); }
void setupContentCache(const benchmark::State &s) { checkContent(selectCache(s)); }

void checkListing(const char *mark) {
    char **values = nullptr;
    int32_t count = 0;
    if (MRGetTypeValues("en", 3, &values, &count) != 0 || count != kSubCategories)
        return fail("listing failed");
    bool found = false;
    for (int32_t k = 0; k < 2 * count; ++k) {
        found = found || subCategoryText(0, mark) == values[k];
        std::free(values[k]);
    }
    std::free(values);
    if (!found) fail("listing from the wrong source");
}
void setupListingFile(const benchmark::State &s) {
    selectFiles(s);
    checkListing(kFileMark);
}
void setupListingCache(const benchmark::State &s) {
    selectCache(s);
    checkListing(kCacheMark);
}

// ---- Timed loops ---------------------------------------------------------

bool skipped(benchmark::State &state) {
    if (world().setupError.empty()) return false;
    state.SkipWithError(world().setupError.c_str());
    return true;
}

// Runs `lookup(message number in cycle)` over the size's identifiers; each
// thread starts at a different place of the cycle.
template <class Lookup>
void cycle(benchmark::State &state, Lookup lookup) {
    if (skipped(state)) return;
    const Registry &r = registry(int(state.range(0)));
    const size_t n = r.ids.size();
    size_t i = size_t(state.thread_index()) * (n / size_t(state.threads())) % n;
    for (auto _ : state) {
        if (!lookup(r, i)) {
            ++world().failures;
            state.SkipWithError("lookup failed");
            break;
        }
        if (++i == n) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

// Times one floor, `read(registry, key)`, over the size's identifiers.
template <class Read>
void floorCycle(benchmark::State &state, Read read) {
    cycle(state, [&](const Registry &r, size_t i) {
        unsigned char *record = read(r, crcOf(r.ids[i]));
        benchmark::DoNotOptimize(record);
        std::free(record);
        return record != nullptr;
    });
}

void runFloor(benchmark::State &state) {
    const std::string path = registry(int(state.range(0))).dir + "/mrmessages-en.bin";
    floorCycle(state, [&](const Registry &, uint32_t key) { return floorRecord(path.c_str(), key); });
}

void runDesignFloor(benchmark::State &state) {
    const std::string path = registry(int(state.range(0))).dir + "/mrmessages-en.bin";
    const std::string firstPlace = "/usr/local/lib/msgreg/mrmessages-en.bin";
    floorCycle(state, [&](const Registry &, uint32_t key) {
        return designFloorRecord(path.c_str(), key, firstPlace.c_str());
    });
}

void runCopyFloor(benchmark::State &state) {
    floorCycle(state, [](const Registry &r, uint32_t key) { return copyFloorRecord(r.enImage, key); });
}

void runCacheFloor(benchmark::State &state) {
    floorCycle(state, [](const Registry &r, uint32_t key) { return cacheFloorRecord(r.enImage, key); });
}

void runLoadedFloor(benchmark::State &state) {
    const int fd = lockDescriptor(registry(int(state.range(0))));
    if (fd < 0) return state.SkipWithError("cannot open the lock object");
    floorCycle(state, [&](const Registry &r, uint32_t key) { return loadedFloorRecord(fd, r.enImage, key); });
    close(fd);
}

void runFileIndexFloor(benchmark::State &state) {
    const int fd = lockDescriptor(registry(int(state.range(0))));
    if (fd < 0) return state.SkipWithError("cannot open the lock object");
    floorCycle(state, [&](const Registry &r, uint32_t key) {
        return fileIndexFloorRecord(r.fileIndexFloor, fd, key);
    });
    close(fd);
}

void runMessage(benchmark::State &state, const char *locale) {
    cycle(state, [&](const Registry &r, size_t i) {
        char buffer[512];
        const bool ok = MRGetMessageByMsgID(r.ids[i].c_str(), locale, kArgs, buffer, sizeof buffer) == 0;
        benchmark::DoNotOptimize(buffer);
        return ok;
    });
}
void runEnglish(benchmark::State &state) { runMessage(state, "en"); }
void runLoaded(benchmark::State &state) { runMessage(state, "fr"); }
void runFileIndex(benchmark::State &state) { runMessage(state, "de"); }

void runCatgets(benchmark::State &state) {
    cycle(state, [](const Registry &r, size_t i) {
        const int m = r.order[i];
        const char *text = catgets(r.catalog, m / kCatalogSetSize + 1, m % kCatalogSetSize + 1, nullptr);
        benchmark::DoNotOptimize(text);
        return text != nullptr;
    });
}

void runGettext(benchmark::State &state) {
    cycle(state, [](const Registry &r, size_t i) {
        const char *text = dgettext(r.domain.c_str(), r.ids[i].c_str());
        benchmark::DoNotOptimize(text);
        return text != r.ids[i].c_str();
    });
}

void runContent(benchmark::State &state) {
    cycle(state, [](const Registry &r, size_t i) {
        MRContentWN content;
        const bool ok = MRGetContentWNByMsgID(r.ids[i].c_str(), "en", kArgs, &content) == 0;
        benchmark::DoNotOptimize(content);
        return ok;
    });
}

void runListing(benchmark::State &state) {
    cycle(state, [](const Registry &, size_t) {
        char **values = nullptr;
        int32_t count = 0;
        const bool ok = MRGetTypeValues("en", 3, &values, &count) == 0 && count == kSubCategories;
        for (int32_t k = 0; k < 2 * count; ++k) std::free(values[k]);
        std::free(values);
        return ok;
    });
}

// ---- Small pieces, at one size --------------------------------------------

void setupCategory(const benchmark::State &s) {
    selectFiles(s);
    char buffer[128];
    if (MsgRegGetCategoryStr(7, "en", buffer, sizeof buffer) != 0 || std::strcmp(buffer, "Category 7") != 0)
        fail("wrong category name");
}
void runCategory(benchmark::State &state) {
    cycle(state, [](const Registry &, size_t i) {
        char buffer[128];
        const bool ok = MsgRegGetCategoryStr(uint32_t(i % 40), "en", buffer, sizeof buffer) == 0;
        benchmark::DoNotOptimize(buffer);
        return ok;
    });
}

void runChecksum(benchmark::State &state) {
    std::string text(size_t(state.range(0)), 'k');
    for (auto _ : state) benchmark::DoNotOptimize(mr_crc32_str(text.c_str()));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void runFilteredLogLine(benchmark::State &state) {
    for (auto _ : state) mrlogprintf(5, 9, "bench: %s %d\n", "filtered", 5);
}

// The system calls that a lookup adds to the floor, one by one, to tell where
// a source's cost goes: the failed open in the first search place, the size
// of the registry file by path, a shared flock taken and released, and one
// fstat (the revalidation of a kept object).
void setupSyscalls(const benchmark::State &s) { selectFiles(s); }
void runFailedFirstPlace(benchmark::State &state) {
    for (auto _ : state) {
        FILE *f = std::fopen("/usr/local/lib/msgreg/mrmessages-en.bin", "rb");
        benchmark::DoNotOptimize(f);
        if (f) std::fclose(f);
    }
}
void runStatByPath(benchmark::State &state) {
    const std::string path = registry(int(state.range(0))).dir + "/mrmessages-en.bin";
    for (auto _ : state) {
        struct stat st;
        benchmark::DoNotOptimize(stat(path.c_str(), &st));
    }
}
// Also timed at 1 to 8 threads, as the loaded cache's lock alone: every
// thread takes and releases a shared flock on one file through a descriptor
// of its own, as the lookups of the threads of one process do on the lock
// object.
void runFlockPair(benchmark::State &state) {
    const std::string path = registry(int(state.range(0))).dir + "/mrmessages-en.bin";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return state.SkipWithError("cannot open the registry file");
    for (auto _ : state) {
        flock(fd, LOCK_SH);
        flock(fd, LOCK_UN);
    }
    close(fd);
    state.SetItemsProcessed(state.iterations());
}
// A position query of a stream (ftello), two of which each file lookup makes.
void runPositionQuery(benchmark::State &state) {
    const std::string path = registry(int(state.range(0))).dir + "/mrmessages-en.bin";
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return state.SkipWithError("cannot open the registry file");
    unsigned char header[16];
    if (std::fread(header, 1, 16, f) != 16) state.SkipWithError("cannot read the registry file");
    for (auto _ : state) benchmark::DoNotOptimize(ftello(f));
    std::fclose(f);
}
// The log-file test of a line that passes the level: is there a log file?
void runLogFileTest(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(access(kLogFile, F_OK));
}
// The platform layer's look at its /dev/shm watch when nothing is queued.
void runWatchLook(benchmark::State &state) {
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0 || inotify_add_watch(fd, "/dev/shm", IN_CREATE | IN_DELETE | IN_MOVED_TO) < 0) {
        if (fd >= 0) close(fd);
        return state.SkipWithError("no inotify watch");
    }
    for (auto _ : state) {
        int queued = 0;
        benchmark::DoNotOptimize(ioctl(fd, FIONREAD, &queued));
    }
    close(fd);
}
void runFstat(benchmark::State &state) {
    const std::string path = registry(int(state.range(0))).dir + "/mrmessages-en.bin";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return state.SkipWithError("cannot open the registry file");
    for (auto _ : state) {
        struct stat st;
        benchmark::DoNotOptimize(fstat(fd, &st));
    }
    close(fd);
}

// ---- Registration ----------------------------------------------------------

struct Source {
    const char *name;
    void (*setup)(const benchmark::State &);
    void (*body)(benchmark::State &);
    bool threads;  // also timed at 1, 2, 4 and 8 threads
};

const Source kSources[] = {
    {"msg/floor", setupFloor, runFloor, true},
    {"msg/floor_design", setupFloor, runDesignFloor, false},
    {"msg/floor_copy", setupCopyFloor, runCopyFloor, true},
    {"msg/floor_cache", setupCacheFloor, runCacheFloor, false},
    {"msg/floor_loaded", setupLoadedFloor, runLoadedFloor, false},
    {"msg/floor_file_index", setupFileIndexFloor, runFileIndexFloor, false},
    {"msg/lib_file", setupLibFile, runEnglish, true},
    {"msg/en_cache", setupEnglishCache, runEnglish, true},
    {"msg/loaded_cache", setupLoadedCache, runLoaded, true},
    {"msg/file_index", setupFileIndex, runFileIndex, true},
    {"peer/catgets", setupCatgets, runCatgets, false},
    {"peer/gettext", setupGettext, runGettext, false},
    {"content_wn/lib_file", setupContentFile, runContent, false},
    {"content_wn/en_cache", setupContentCache, runContent, false},
    {"listing50/lib_file", setupListingFile, runListing, false},
    {"listing50/en_cache", setupListingCache, runListing, false},
};

std::vector<int> sizesFromEnvironment() {
    std::vector<int> sizes;
    if (const char *list = std::getenv("KXMR_BENCH_SIZES")) {
        for (const char *p = list; *p;) {
            char *end = nullptr;
            const long n = std::strtol(p, &end, 10);
            if (end == p) break;
            if (n > 0 && n <= 60000) sizes.push_back(int(n));
            p = *end ? end + 1 : end;
        }
    }
    if (sizes.empty()) sizes.assign(std::begin(kDefaultSizes), std::end(kDefaultSizes));
    return sizes;
}

void registerAll() {
    const std::vector<int> sizes = sizesFromEnvironment();
    for (const Source &s : kSources) {
        auto *b = benchmark::RegisterBenchmark(s.name, s.body)->Setup(s.setup);
        for (int n : sizes) b->Arg(n);
    }
    for (const Source &s : kSources) {
        if (!s.threads) continue;
        const std::string name = std::string("threads/") + (std::strchr(s.name, '/') + 1);
        benchmark::RegisterBenchmark(name.c_str(), s.body)
            ->Setup(s.setup)
            ->Arg(kThreadSize)
            ->Threads(1)->Threads(2)->Threads(4)->Threads(8)
            ->UseRealTime();
    }
    benchmark::RegisterBenchmark("piece/category_name", runCategory)->Setup(setupCategory)->Arg(kThreadSize);
    benchmark::RegisterBenchmark("piece/checksum", runChecksum)->Arg(8)->Arg(4096);
    benchmark::RegisterBenchmark("piece/filtered_log_line", runFilteredLogLine);
    benchmark::RegisterBenchmark("piece/failed_first_place", runFailedFirstPlace);
    benchmark::RegisterBenchmark("piece/stat_by_path", runStatByPath)->Setup(setupSyscalls)->Arg(sizes[0]);
    benchmark::RegisterBenchmark("piece/flock_pair", runFlockPair)->Setup(setupSyscalls)->Arg(sizes[0]);
    benchmark::RegisterBenchmark("piece/fstat", runFstat)->Setup(setupSyscalls)->Arg(sizes[0]);
    benchmark::RegisterBenchmark("piece/position_query", runPositionQuery)->Setup(setupSyscalls)->Arg(sizes[0]);
    benchmark::RegisterBenchmark("piece/log_file_test", runLogFileTest);
    benchmark::RegisterBenchmark("piece/watch_look", runWatchLook);
    benchmark::RegisterBenchmark("threads/flock_pair", runFlockPair)
        ->Setup(setupSyscalls)
        ->Arg(kThreadSize)
        ->Threads(1)->Threads(2)->Threads(4)->Threads(8)
        ->UseRealTime();
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    World &w = world();
    const char *tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/kxmr-bench-XXXXXX";
    if (!mkdtemp(tmpl.data())) {
        std::perror("kxmr_bench: mkdtemp");
        return 1;
    }
    w.base = tmpl;
    const char *outer = std::getenv("KXSUPT_NAME_PREFIX");
    w.prefixBase = std::string(outer ? outer : "") + "kxbench" + std::to_string(getpid()) + "_";
    w.noCachePrefix = w.prefixBase + "none_";
    std::atexit(cleanUp);
    makeCrcTable();
    // The library runs with its default log settings (level 3, the log file
    // only), as deployed: the level-1 line of each lookup makes it look for
    // its log file, which does not exist. Where /tmp/mrlog.log exists the
    // lookups would write into it: the log is then switched off, and the
    // design floor has no log-file test either.
    unsetenv("MRLOGFILEPATH");
    if (access(kLogFile, F_OK) == 0) {
        mrlogsetlevel(0);
        g_logFileTest = false;
        benchmark::AddCustomContext("library_log", "off (/tmp/mrlog.log exists)");
    } else {
        benchmark::AddCustomContext("library_log", "default settings, no log file");
    }
    // The peers look up in French: gettext takes the language from LANGUAGE,
    // which it ignores under the "C" locale, so messages get C.UTF-8.
    setenv("LANGUAGE", "fr", 1);
    w.messagesLocale = std::setlocale(LC_MESSAGES, "C.UTF-8") || std::setlocale(LC_MESSAGES, "C.utf8");
    w.haveGencat = haveTool("gencat");
    w.haveMsgfmt = haveTool("msgfmt");

    registerAll();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (w.failures > 0) {
        std::fprintf(stderr, "kxmr_bench: %d benchmark(s) stopped on a wrong answer or a failed lookup\n",
                     w.failures.load());
        return 1;
    }
    return 0;
}
