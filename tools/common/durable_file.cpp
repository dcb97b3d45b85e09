/*
 * Replaces files by way of temporary ones: add writes and flushes each new content beside its
 * target, and commit renames them in the order added, then flushes the directories concerned. The
 * entries list holds the temporary files still to be renamed, and discard, also run by the
 * destructor, unlinks whatever is left in it. A batch is not atomic as a whole: renames made
 * before a failing one stay.
 */
#include "durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

namespace kxfile {
namespace {

std::string directoryOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string baseOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool writeAll(int fd, std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        // Without this a write that makes no progress would loop forever; errno is set because the
        // caller builds its message from it.
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Flushes a directory's entries (the renames into it) to the disk.
bool syncDirectory(const std::string &dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fsync(fd) == 0;
    // Closing may change errno, which commit reports.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return ok;
}

}  // namespace

DurableBatch::~DurableBatch() { discard(); }

void DurableBatch::discard() {
    for (const Entry &e : entries_) ::unlink(e.temp.c_str());
    entries_.clear();
}

// A failure drops the whole batch, including files added earlier.
bool DurableBatch::add(const std::string &path, std::string_view bytes, mode_t mode, std::string *error) {
    // Hidden, in the same directory: a rename never crosses file systems.
    std::string pattern = directoryOf(path) + "/." + baseOf(path) + ".XXXXXX";
    // mkostemp replaces the X characters in place, so it needs a writable, terminated buffer.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        *error = path + ": cannot write: " + std::strerror(errno);
        discard();
        return false;
    }
    // Recorded before the first write, so that discard also unlinks a half-written file.
    entries_.push_back({name.data(), path});
    bool ok = writeAll(fd, bytes) && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    int saved = errno;
    // A close error counts only when nothing failed before it, which keeps the first cause in the
    // message.
    if (::close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        *error = path + ": cannot write: " + std::strerror(saved);
        discard();
        return false;
    }
    return true;
}

bool DurableBatch::commit(std::string *error, std::vector<std::string> *written) {
    std::set<std::string> dirs;
    for (size_t i = 0; i < entries_.size(); ++i) {
        const Entry &e = entries_[i];
        if (std::rename(e.temp.c_str(), e.final.c_str()) != 0) {
            *error = e.final + ": cannot rename into place: " + std::strerror(errno);
            // Entries before i have lost their temporary names to the rename. If the third of four
            // fails, two are dropped here and discard unlinks the other two.
            entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(i));
            discard();
            for (const std::string &d : dirs) syncDirectory(d);
            return false;
        }
        dirs.insert(directoryOf(e.final));
        if (written) written->push_back(e.final);
    }
    entries_.clear();
    // A failure here returns false although every file already has its final name.
    for (const std::string &d : dirs)
        if (!syncDirectory(d)) {
            *error = d + ": cannot flush the directory: " + std::strerror(errno);
            return false;
        }
    return true;
}

bool writeFileDurably(const std::string &path, std::string_view bytes, mode_t mode, std::string *error) {
    DurableBatch batch;
    return batch.add(path, bytes, mode, error) && batch.commit(error);
}

}  // namespace kxfile
