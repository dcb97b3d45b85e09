#include "durable_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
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

// The tests stop a writer at a named moment (KXMR_TEST_STOP_AT=committed,
// renamed:2, ...) as a kill at that moment would: no handler, no clean-up.
void stopAt(const std::string &point) {
    const char *wanted = std::getenv("KXMR_TEST_STOP_AT");
    if (wanted && point == wanted) ::raise(SIGKILL);
}

bool running(long pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

// A name of an open descriptor rather than of a file: what it leads to is
// what the process was given, not a file to replace.
bool namesDescriptor(const std::string &path) {
    return path.rfind("/proc/", 0) == 0 || path.rfind("/dev/fd/", 0) == 0 || path == "/dev/stdout" ||
           path == "/dev/stderr";
}

// Opens an existing output that is not a regular file to replace and writes
// `bytes` through it. Only a descriptor's name may lead to a regular file
// here: any other name that does was changed after it was looked at (a link
// put in its place), and nothing is written through it.
bool writeThrough(const std::string &path, std::string_view bytes, bool descriptor, std::string *error) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *error = path + ": cannot write: " + std::strerror(errno);
        return false;
    }
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0;
    if (ok && S_ISREG(st.st_mode) && !descriptor) {
        ::close(fd);
        *error = path + ": cannot write: it became a regular file after it was looked at; nothing written";
        return false;
    }
    // A regular file behind a descriptor's name: after what is there, as
    // the descriptor itself would write.
    if (ok && S_ISREG(st.st_mode)) ok = ::lseek(fd, 0, SEEK_END) >= 0;
    ok = ok && writeAll(fd, bytes);
    if (ok && S_ISREG(st.st_mode) && ::fsync(fd) != 0 && errno != EINVAL) ok = false;
    int saved = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (!ok) *error = path + ": cannot write: " + std::strerror(saved);
    return ok;
}

// The directory's lock, held for the writer's whole run.
class DirectoryLock {
  public:
    ~DirectoryLock() { release(); }

    bool acquire(const std::string &dir, const std::function<void(const std::string &)> &onWait,
                 std::string *error) {
        path_ = dir + "/" + kLockName;
        bool told = false;
        for (int attempt = 0; attempt < 1000; ++attempt) {
            fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
            if (fd_ < 0) {
                *error = path_ + ": cannot lock the directory: " + std::strerror(errno);
                return false;
            }
            if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
                if (errno != EWOULDBLOCK) return fail(error);
                if (!told && onWait) onWait(dir + " is being written by " + holder() + "; waiting for it");
                told = true;
                while (::flock(fd_, LOCK_EX) != 0)
                    if (errno != EINTR) return fail(error);
            }
            // The holder before removed the lock as it released it: this
            // one is locked only if the name still leads to it.
            struct stat mine, named;
            if (::fstat(fd_, &mine) == 0 && ::stat(path_.c_str(), &named) == 0 && mine.st_dev == named.st_dev &&
                mine.st_ino == named.st_ino) {
                // The holder's pid goes only into a lock file of this user
                // with no other name: in a directory others may write, the
                // name may be another user's file, or a second name of a
                // file of ours that is not theirs to have us cut.
                if (!S_ISREG(mine.st_mode) || mine.st_uid != ::geteuid() || mine.st_nlink != 1) return true;
                const std::string pid = std::to_string(::getpid()) + "\n";
                if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, pid.data(), pid.size(), 0) < 0) return fail(error);
                return true;
            }
            ::close(fd_);
            fd_ = -1;
        }
        *error = path_ + ": cannot lock the directory: it is replaced again and again";
        return false;
    }

    void release() {
        if (fd_ < 0) return;
        ::unlink(path_.c_str());
        ::close(fd_);
        fd_ = -1;
    }

  private:
    bool fail(std::string *error) {
        *error = path_ + ": cannot lock the directory: " + std::strerror(errno);
        ::close(fd_);
        fd_ = -1;
        return false;
    }

    // "process 1234", as the holder wrote it.
    std::string holder() const {
        char buf[32] = {};
        const ssize_t n = ::pread(fd_, buf, sizeof buf - 1, 0);
        std::string pid = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
        while (!pid.empty() && pid.back() == '\n') pid.pop_back();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) return "another process";
        return "process " + pid;
    }

    std::string path_;
    int fd_ = -1;
};

// Names of the directory; empty when it cannot be listed.
std::vector<std::string> namesIn(const std::string &dir) {
    std::vector<std::string> names;
    DIR *d = ::opendir(dir.c_str());
    if (!d) return names;
    while (const dirent *e = ::readdir(d)) names.push_back(e->d_name);
    ::closedir(d);
    return names;
}

// A temporary of the writer before the process id was part of the name:
// ".FINAL.XXXXXX".
bool isUnmarkedTemporaryOf(const std::string &name, const std::string &final) {
    if (name.size() != final.size() + 8 || name[0] != '.' || name.compare(1, final.size(), final) != 0 ||
        name[final.size() + 1] != '.')
        return false;
    for (size_t i = final.size() + 2; i < name.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

// Removes the temporaries of `owned` names whose writer no longer runs.
void removeStale(const std::string &dir, const std::function<bool(const std::string &)> &owned) {
    for (const std::string &name : namesIn(dir)) {
        if (name.size() < 2 || name[0] != '.') continue;
        // ".FINAL.tmp.PID.XXXXXX" or ".FINAL.XXXXXX": FINAL ends before the
        // last or the last three dots.
        const size_t last = name.rfind('.');
        if (last == 0) continue;
        std::string final;
        long pid = 0;
        const size_t tmp = name.rfind(".tmp.");
        if (tmp != std::string::npos && tmp > 0) {
            final = name.substr(1, tmp - 1);
            if (!owned(final) || !isTemporaryOf(name, final, &pid) || running(pid)) continue;
        } else {
            final = name.substr(1, last - 1);
            if (!owned(final) || !isUnmarkedTemporaryOf(name, final)) continue;
        }
        ::unlink((dir + "/" + name).c_str());
    }
}

bool plainName(const std::string &name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

constexpr const char *kJournalHead = "msgreg-journal 1";
constexpr off_t kMaxJournal = 1 << 20;

}  // namespace

DurableBatch::~DurableBatch() { discard(); }

void DurableBatch::discard() {
    for (const Entry &e : entries_) ::unlink(e.temp.c_str());
    entries_.clear();
}

bool DurableBatch::add(const std::string &path, std::string_view bytes, mode_t mode, std::string *error) {
    // Hidden, in the same directory: a rename never crosses file systems.
    std::string pattern =
        directoryOf(path) + "/." + baseOf(path) + ".tmp." + std::to_string(::getpid()) + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        *error = path + ": cannot write: " + std::strerror(errno);
        discard();
        return false;
    }
    entries_.push_back({name.data(), path});
    bool ok = writeAll(fd, bytes) && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    int saved = errno;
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

bool writeOutputFile(const std::string &path, std::string_view bytes, mode_t mode, std::string *error) {
    // Follows the links one by one: a descriptor's name on the way is
    // written through, a regular file at the end replaced.
    std::string at = path;
    for (int hops = 0; hops < 40; ++hops) {
        if (namesDescriptor(at)) return writeThrough(path, bytes, true, error);
        struct stat st;
        if (::lstat(at.c_str(), &st) != 0) {
            if (errno == ENOENT) return writeFileDurably(at, bytes, mode, error);  // new, or a link's missing target
            *error = path + ": cannot write: " + std::strerror(errno);
            return false;
        }
        // A directory is refused by the rename, as it always was.
        if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return writeFileDurably(at, bytes, mode, error);
        if (!S_ISLNK(st.st_mode)) return writeThrough(path, bytes, false, error);
        // Where another user's link leads is that user's choice, not ours:
        // followed, it would let them name a file for us to replace.
        if (st.st_uid != ::geteuid() && st.st_uid != 0) {
            *error = path + ": cannot write: " + at + " is a symbolic link of uid " + std::to_string(st.st_uid) +
                     ", not followed";
            return false;
        }
        std::vector<char> target(4096, '\0');
        const ssize_t n = ::readlink(at.c_str(), target.data(), target.size() - 1);
        if (n < 0) {
            *error = path + ": cannot write: " + std::strerror(errno);
            return false;
        }
        const std::string next(target.data(), static_cast<size_t>(n));
        at = next[0] == '/' ? next : directoryOf(at) + "/" + next;
    }
    *error = path + ": cannot write: " + std::strerror(ELOOP);
    return false;
}

bool isTemporaryOf(const std::string &name, const std::string &final, long *pid) {
    const std::string head = "." + final + ".tmp.";
    if (name.compare(0, head.size(), head) != 0) return false;
    size_t i = head.size(), digits = 0;
    long value = 0;
    for (; i < name.size() && name[i] >= '0' && name[i] <= '9' && digits < 10; ++i, ++digits)
        value = value * 10 + (name[i] - '0');
    if (digits == 0 || i >= name.size() || name[i] != '.' || name.size() - i - 1 != 6) return false;
    *pid = value;
    return true;
}

bool rollForward(const std::string &dir, std::string *error) {
    const std::string path = dir + "/" + kJournalName;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) return true;
        *error = path + ": cannot read the journal: " + std::strerror(errno);
        return false;
    }
    struct stat st;
    std::string text;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxJournal;
    if (ok) {
        text.resize(static_cast<size_t>(st.st_size));
        ok = ::pread(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
    }
    ::close(fd);
    // Only a journal of this writer's user is completed: in a directory
    // others may write, another user's would have us rename their files
    // over ours.
    if (ok && st.st_uid != ::geteuid()) {
        *error = path + ": belongs to uid " + std::to_string(st.st_uid) +
                 ", not to this writer; remove it if it is no journal of yours";
        return false;
    }
    // "msgreg-journal 1", then "TEMPORARY<TAB>FINAL" per file.
    std::vector<std::pair<std::string, std::string>> renames;
    size_t pos = 0, line = 0;
    while (ok && pos < text.size()) {
        const size_t end = text.find('\n', pos);
        if (end == std::string::npos) {
            ok = false;
            break;
        }
        const std::string l = text.substr(pos, end - pos);
        pos = end + 1;
        if (line++ == 0) {
            ok = l == kJournalHead;
            continue;
        }
        const size_t tab = l.find('\t');
        long pid = 0;
        ok = tab != std::string::npos && plainName(l.substr(0, tab)) && plainName(l.substr(tab + 1)) &&
             isTemporaryOf(l.substr(0, tab), l.substr(tab + 1), &pid);
        if (ok) renames.emplace_back(l.substr(0, tab), l.substr(tab + 1));
    }
    if (!ok || line == 0) {
        *error = path + ": not a journal of an interrupted write; remove it if no writer runs";
        return false;
    }
    size_t n = 0;
    for (const auto &[temp, final] : renames) {
        const std::string from = dir + "/" + temp;
        struct stat ts;
        if (::lstat(from.c_str(), &ts) != 0) continue;  // renamed before the kill
        if (!S_ISREG(ts.st_mode) || ts.st_uid != ::geteuid()) {
            *error = from + ": not a temporary of this writer; remove it and " + path + " if no writer runs";
            return false;
        }
        if (std::rename(from.c_str(), (dir + "/" + final).c_str()) != 0) {
            *error = dir + "/" + final + ": cannot rename into place: " + std::strerror(errno);
            return false;
        }
        stopAt("roll:" + std::to_string(++n));
    }
    if (!syncDirectory(dir) || ::unlink(path.c_str()) != 0 || !syncDirectory(dir)) {
        *error = path + ": cannot complete the interrupted write: " + std::strerror(errno);
        return false;
    }
    return true;
}

bool replaceSet(const std::string &dir, const std::vector<SetFile> &files, const SetOptions &options,
                std::vector<std::string> *written, std::string *error) {
    DirectoryLock lock;
    if (!lock.acquire(dir, options.onWait, error)) return false;
    stopAt("locked");
    if (!rollForward(dir, error)) return false;
    std::set<std::string> names;
    for (const SetFile &f : files) names.insert(f.name);
    removeStale(dir, [&](const std::string &name) {
        return name == kJournalName || names.count(name) || (options.ownsName && options.ownsName(name));
    });
    stopAt("cleaned");
    // Nothing may stand in the way of a rename after the commit point.
    for (const SetFile &f : files) {
        struct stat st;
        if (::lstat((dir + "/" + f.name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            *error = dir + "/" + f.name + ": cannot rename into place: " + std::strerror(EISDIR);
            return false;
        }
    }
    DurableBatch batch;
    for (size_t i = 0; i < files.size(); ++i) {
        if (!batch.add(dir + "/" + files[i].name, files[i].bytes, options.mode, error)) return false;
        stopAt("written:" + std::to_string(i + 1));
    }
    std::string journal = std::string(kJournalHead) + "\n";
    for (const DurableBatch::Entry &e : batch.entries()) journal += baseOf(e.temp) + "\t" + baseOf(e.final) + "\n";
    DurableBatch commit;
    if (!commit.add(dir + "/" + kJournalName, journal, 0644, error)) return false;
    stopAt("journal-written");
    if (!commit.commit(error)) return false;
    // Committed: from here the journal completes the set after a kill.
    stopAt("committed");
    const std::vector<DurableBatch::Entry> entries = batch.entries();
    batch.forget();
    for (size_t i = 0; i < entries.size(); ++i) {
        if (std::rename(entries[i].temp.c_str(), entries[i].final.c_str()) != 0) {
            *error = entries[i].final + ": cannot rename into place: " + std::strerror(errno) +
                     "; the next write to " + dir + " completes the set";
            return false;
        }
        if (written) written->push_back(entries[i].final);
        stopAt("renamed:" + std::to_string(i + 1));
    }
    if (!syncDirectory(dir) || ::unlink((dir + "/" + kJournalName).c_str()) != 0 || !syncDirectory(dir)) {
        *error = dir + ": cannot flush the directory: " + std::strerror(errno);
        return false;
    }
    stopAt("journal-removed");
    return true;
}

}  // namespace kxfile
