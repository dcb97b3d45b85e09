/*
 * Gives each cache test its own names for shared-memory objects and measures what is left behind
 * in them. A CacheSpace sets its name prefix in the environment before it touches an object; calls
 * that take object names pass them bare, while paths and scans under /dev/shm add the prefix. The
 * handles of installed segments stay in segments_, which lookup, replacement and the destructor
 * share. The free functions build small registry images in memory and write them out per locale.
 */
#include "cache_fixture.h"

#include "bytes.h"

#include <dirent.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "kxsupt.h"

namespace kxcachetest {
namespace {

// The process id separates test programs that run at once, the counter separates fixtures within
// one. The closing underscore keeps fixture 1 from matching the objects of fixture 12 in the
// destructor's prefix scan.
std::string freshPrefix() {
    static unsigned sequence = 0;
    return "kxt" + std::to_string(getpid()) + "_" + std::to_string(++sequence) + "_";
}

}  // namespace

// prefix_ is declared before env_ and so is ready when env_ takes its c_str(). removeAll() runs in
// the body, when the variable is already set.
CacheSpace::CacheSpace() : prefix_(freshPrefix()), env_("KXSUPT_NAME_PREFIX", prefix_.c_str()) {
    kxcache::removeAll();
}

CacheSpace::~CacheSpace() {
    // The destructor body runs before env_ is destroyed, so the prefix is still in force for
    // removeAll().
    for (auto &s : segments_) SMSharedMemFree(s.second);
    kxcache::removeAll();
    // Whatever else a test made in its name space, also when it failed
    // half-way: segments and locks are /dev/shm/<prefix>..., events
    // /dev/shm/sem.<prefix>...
    if (DIR *dir = opendir("/dev/shm")) {
        const std::string event = "sem." + prefix_;
        while (dirent *e = readdir(dir)) {
            const std::string name = e->d_name;
            // rfind() with position 0 can match only at the start of the name.
            if (name.rfind(prefix_, 0) == 0 || name.rfind(event, 0) == 0)
                unlink(("/dev/shm/" + name).c_str());
        }
        closedir(dir);
    }
}

std::string CacheSpace::objectPath(const char *name) const {
    return "/dev/shm/" + prefix_ + name;
}

void CacheSpace::install(const char *name, const Image &bytes) {
    // The old entry goes first, so a name has one handle at most. The break is required because
    // erase() invalidates the iterator.
    for (auto it = segments_.begin(); it != segments_.end(); ++it)
        if (it->first == name) {
            SMSharedMemFree(it->second);
            segments_.erase(it);
            break;
        }
    const uint32_t handle = kxcache::installSegment(name, bytes);
    // A fatal assertion leaves only this function: the caller runs on, and bytes() then returns
    // null for the name.
    ASSERT_NE(handle, 0u) << "cannot install " << name;
    segments_.emplace_back(name, handle);
}

uint8_t *CacheSpace::bytes(const char *name) {
    for (auto &s : segments_)
        if (s.first == name) return static_cast<uint8_t *>(SMSharedMemGetAddressPtr(s.second));
    return nullptr;
}

uint32_t CacheSpace::size(const char *name) {
    for (auto &s : segments_)
        if (s.first == name) return SMSharedMemGetSize(s.second);
    return 0;
}

void CacheSpace::installLockAndEvent() { ASSERT_TRUE(kxcache::installLockAndEvent()); }

int CacheSpace::pendingEvents() const {
    const uint32_t event = SMEventOpen(kxcache::kEventName);
    if (event == 0) return -1;
    const int pending = SMEventPending(event);
    SMEventDestroy(event);
    return pending;
}

int CacheSpace::freeHandles() const {
    // Opens the same object until the library refuses, then gives everything back. The added 1 is
    // the probe's own handle: five successful opens give 6.
    const uint32_t probe = SMSharedMemCreate("handleprobe", 8, 0600);
    if (probe == 0) return -1;
    std::vector<uint32_t> taken;
    for (uint32_t h; (h = SMSharedMemOpen("handleprobe")) != 0;) taken.push_back(h);
    for (uint32_t h : taken) SMSharedMemFree(h);
    SMSharedMemFree(probe);
    SMSharedMemRemove("handleprobe");
    return static_cast<int>(taken.size()) + 1;
}

int CacheSpace::attachments() const {
    const std::string mark = "/dev/shm/";
    int count = 0;
    auto ours = [&](const std::string &text) {
        // segments and locks "/dev/shm/<prefix>...", events "/dev/shm/sem.<prefix>..."
        return text.find(mark + prefix_) != std::string::npos ||
               text.find(mark + "sem." + prefix_) != std::string::npos;
    };
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (ours(line)) ++count;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (dirent *e = readdir(dir)) {
            char target[512];
            const std::string link = std::string("/proc/self/fd/") + e->d_name;
            // readlink() writes no terminator, hence the spare byte. The entries "." and ".." are
            // not links, so they fail here and are skipped.
            const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = '\0';
            if (ours(target)) ++count;
        }
        closedir(dir);
    }
    return count;
}

bool CacheSpace::lockIsFree() const {
    const uint32_t lock = SMRWLCreate(kxcache::kLockName);
    if (lock == 0) return false;
    // With a wait of 0 a held lock gives false instead of blocking the test.
    const bool free = SMRWLWriteLockGet(lock, 0) == 0;
    if (free) SMRWLWriteLockRelease(lock);
    SMRWLDestroy(lock);
    return free;
}

Image registryImage(uint32_t dbtype, const std::vector<std::pair<std::string, std::string>> &rows) {
    kxreg::FileSpec layout;
    layout.dbtype = dbtype;
    uint32_t n = 0;
    for (const auto &row : rows) {
        kxreg::Record r;
        if (dbtype == kxreg::kDbMessages) {
            r.key = kxreg::crc32(row.first);
            r.mrtype = 1;
            r.items.push_back(kxreg::Item::text(3, row.second));
        } else {
            // A numeric key comes from the row's position, not its text, so rows must be listed as
            // "0", "1" and so on for key and id to agree.
            r.key = dbtype == kxreg::kDbStringMap ? kxreg::crc32(row.first)
                                                  : kxreg::numericKey(2, 0, n);
            r.mrtype = dbtype == kxreg::kDbStringMap ? 3 : 2;
            r.items.push_back(kxreg::Item::text(1, row.first));
            r.items.push_back(kxreg::Item::text(2, row.second));
        }
        ++n;
        layout.records.push_back(std::move(r));
    }
    return kxreg::buildImageOrDie(layout);
}

LocaleSet::LocaleSet(const std::string &loc) : locale(loc) {
    // The order messages, string map, numeric map is also the index d that writeLocaleFiles()
    // passes to fileNameOf().
    files[0] = registryImage(kxreg::kDbMessages, {{"M1", "hello " + loc}, {"M2", "bye " + loc}});
    files[1] = registryImage(kxreg::kDbStringMap, {{"S1", "sub " + loc}});
    files[2] = registryImage(kxreg::kDbNumericMap, {{"0", "cat " + loc}});
}

bool writeLocaleFiles(const kxtest::TempDir &dir, const std::vector<const LocaleSet *> &sets, mode_t mode) {
    for (const LocaleSet *set : sets)
        for (uint32_t d = 0; d < 3; ++d) {
            const std::string path = dir.write(kxreg::fileNameOf(d, set->locale), set->files[d]);
            if (chmod(path.c_str(), mode) != 0) return false;
        }
    return true;
}

uint32_t be32(const uint8_t *p) { return kx::loadBe32(p); }
uint16_t be16(const uint8_t *p) { return kx::loadBe16(p); }
void putBe16(uint8_t *p, uint16_t v) { kx::storeBe16(p, v); }
void putBe32(uint8_t *p, uint32_t v) { kx::storeBe32(p, v); }

}  // namespace kxcachetest
