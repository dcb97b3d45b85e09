#include "registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bytes.h"
#include "diag.h"
#include "durable_file.h"
#include "registry_check.h"
#include "regwriter.h"

namespace kxcached {

namespace {

FileIdentity identityOfStat(const struct stat &st) {
    FileIdentity id;
    id.exists = true;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.size = st.st_size;
    id.mtimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    id.ctimeNs = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return id;
}

}  // namespace

std::string servedFault(const kxcache::Image &image, int locale, uint32_t dbtype) {
    return kxcheck::checkRegistryImage(kxreg::fileNameOf(dbtype, kLocales[locale]), image).fault;
}

FileIdentity identityOf(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return {};
    return identityOfStat(st);
}

std::string Registry::pathOf(int locale, uint32_t dbtype) const {
    return directory_ + "/" + kxreg::fileNameOf(dbtype, kLocales[locale]);
}

namespace {

// Opens `path` (following symbolic links) for reading only if it is a
// regular file of a size a registry file can have; a FIFO, a device or a
// directory under a registry name is refused without waiting on it. -1 with
// a diagnostic line when refused, -1 quietly when it cannot be opened; `st`
// holds what fstat saw whenever the open succeeded.
int openRegular(const std::string &path, struct stat &st) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        complain("%s is not a regular file, not read", path.c_str());
        close(fd);
        return -1;
    }
    if (st.st_size < 0 || uint64_t(st.st_size) > uint64_t(UINT32_MAX) - 8) {
        complain("%s is too large for a registry file, not read", path.c_str());
        close(fd);
        return -1;
    }
    return fd;
}

// Reads exactly `size` bytes; false on a short file or an error.
bool readSize(int fd, size_t size, std::vector<uint8_t> &out) {
    out.assign(size, 0);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, out.data() + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

}  // namespace

bool readWhole(const std::string &path, std::vector<uint8_t> &out) {
    out.clear();
    struct stat st;
    const int fd = openRegular(path, st);
    if (fd < 0) return false;
    const bool ok = readSize(fd, size_t(st.st_size), out);
    close(fd);
    if (!ok) out.clear();
    return ok;
}

void Registry::read(int locale, uint32_t dbtype) {
    RegistryFile &f = files_[locale][dbtype];
    const std::string path = pathOf(locale, dbtype);
    f = RegistryFile{};
    struct stat before, after;
    const int fd = openRegular(path, before);
    if (fd < 0) {
        // Missing, unreadable, not a regular file or too large: not cached,
        // with the identity of what is there so a change to it is seen.
        f.identity = identityOf(path);
        return;
    }
    const bool complete = readSize(fd, size_t(before.st_size), f.image) && fstat(fd, &after) == 0;
    close(fd);
    // The identity it had before the read: a write during the read changes
    // it, and the file is then seen as changed and read again.
    f.identity = identityOfStat(before);
    if (!complete || identityOfStat(after) != f.identity) {
        f.identity.ctimeNs = -1;
        f.image.clear();
        return;
    }
    const std::string fault = servedFault(f.image, locale, dbtype);
    if (!fault.empty()) {
        complain("%s is not a well-formed registry file, not cached: %s", path.c_str(), fault.c_str());
        f.image.clear();
        return;
    }
    f.cached = true;
}

void Registry::readAll() {
    for (int l = 0; l < kLocaleCount; ++l)
        for (uint32_t d = 0; d < 3; ++d) read(l, d);
}

bool Registry::any(int locale) const {
    return files_[locale][0].cached || files_[locale][1].cached || files_[locale][2].cached;
}

kxcache::LocaleFiles Registry::of(int locale, const bool withdrawn[3]) const {
    kxcache::LocaleFiles out{};
    for (uint32_t d = 0; d < 3; ++d)
        out[d] = files_[locale][d].cached && !(withdrawn && withdrawn[d]) ? &files_[locale][d].image
                                                                          : nullptr;
    return out;
}

bool Registry::slotOf(const std::string &fileName, int &locale, uint32_t &dbtype) {
    const char *code = nullptr;
    size_t length = 0;
    uint32_t db = 0;
    if (!kx::registry::parseFileName(fileName.data(), fileName.size(), db, code, length)) return false;
    const int l = kx::registry::localeIndexOf(code, length);
    if (l < 0) return false;
    locale = l;
    dbtype = db;
    return true;
}

bool syncDirectory(const std::string &directory) {
    const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

bool replaceFile(const std::string &path, const std::vector<uint8_t> &bytes, unsigned mode) {
    std::string error;
    return kxfile::writeFileDurably(path, std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()),
                                    mode_t(mode), &error);
}

}  // namespace kxcached
