// The diagnostic log: one formatting entry point governed by two process-wide
// values, the log level and the log output, that the host can read and change
// at any time. Nothing else is kept between messages: the log file is found,
// opened, written and closed for every message that goes to it.
#include <fcntl.h>
#include <linux/magic.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "support/environment.h"
#include "support/heap.h"

namespace {

static_assert(std::atomic<uint16_t>::is_always_lock_free, "log settings must be lock-free");

std::atomic<uint16_t> g_logLevel{3};
std::atomic<uint16_t> g_logOutput{4};

constexpr unsigned kMaxLevel = 5;
constexpr unsigned kOutputConsole = 1;
constexpr unsigned kOutputFile = 4;

// Indexed by message level; a message that passes the filter has a level of
// at most the log level, which never exceeds kMaxLevel.
constexpr const char *kLevelText[kMaxLevel + 1] = {"undef", "CRIT ", "ERROR",
                                                   "warn ", "info ", "debug"};

// A file that has grown beyond this is emptied before the next message.
constexpr off_t kMaxLogFileSize = 8388608;
constexpr char kLogFileName[] = "mrlog.log";
// The first place looked in, "/tmp/" + kLogFileName, put together here.
constexpr auto kTmpLogFile = [] {
    constexpr char directory[] = "/tmp/";
    std::array<char, sizeof directory - 1 + sizeof kLogFileName> file{};
    std::copy_n(directory, sizeof directory - 1, file.begin());
    std::copy_n(kLogFileName, sizeof kLogFileName, file.begin() + (sizeof directory - 1));
    return file;
}();
constexpr size_t kLogPathSize = 256;

// Room for "[" + pid + "." + thread id + "] " + level text + ": " with the
// widest numbers a 64-bit host can give.
constexpr size_t kPrefixSize = 64;
// Messages up to this size are formatted on the stack.
constexpr size_t kInlineMessageSize = 512;

void formatPrefix(char (&prefix)[kPrefixSize], unsigned level) {
    std::snprintf(prefix, sizeof prefix, "[%08u.%08lX] %s: ", static_cast<unsigned>(getpid()),
                  static_cast<unsigned long>(pthread_self()), kLevelText[level]);
}

// "%s%cmrlog.log" from dir in a zero-filled buffer. False when the path does
// not fit: a cut path would name some other file (a directory padded with
// slashes can cut it down to any file of the system), so it is never used.
bool formatLogPath(char (&path)[kLogPathSize], const char *dir) {
    std::memset(path, 0, sizeof path);
    const int length = std::snprintf(path, sizeof path, "%s%c%s", dir, '/', kLogFileName);
    return length >= 0 && static_cast<size_t>(length) < sizeof path;
}

// The first log file candidate that exists, in path; false when none does.
// The variable is read through the environment helper, so a privileged
// process never looks beyond /tmp.
bool findLogFile(char (&path)[kLogPathSize]) {
    // The first candidate is a constant: tested without being formatted.
    if (access(kTmpLogFile.data(), F_OK) == 0) {
        std::memcpy(path, kTmpLogFile.data(), kTmpLogFile.size());
        return true;
    }
    const char *dir = kx::environmentValue("MRLOGFILEPATH");
    if (dir == nullptr) return false;
    return formatLogPath(path, dir) && access(path, F_OK) == 0;
}

// File systems whose files are the kernel's controls rather than data:
// writing a log line into one of them does something else entirely.
constexpr uint32_t kKernelFileSystems[] = {
    PROC_SUPER_MAGIC, SYSFS_MAGIC,      CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC,
    DEBUGFS_MAGIC,    TRACEFS_MAGIC,    SECURITYFS_MAGIC,   SELINUX_MAGIC,
    EFIVARFS_MAGIC,   BPF_FS_MAGIC,
};

// Whether the opened candidate may receive log lines: a regular file on a
// file system that holds data; in a privileged process, moreover, a file of
// root or of the effective user with no other name (a hard link would let
// whoever made it aim the log at a file of their choosing).
bool isUsableLogFile(int fd, struct stat &status) {
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return false;
    struct statfs fileSystem;
    if (fstatfs(fd, &fileSystem) != 0) return false;
    for (uint32_t magic : kKernelFileSystems) {
        if (static_cast<uint32_t>(fileSystem.f_type) == magic) return false;
    }
    if (kx::isPrivilegedProcess()) {
        if (status.st_uid != 0 && status.st_uid != geteuid()) return false;
        if (status.st_nlink != 1) return false;
    }
    return true;
}

// Writes all of the two pieces with as few writes as the system allows.
void writeAll(int fd, const char *first, size_t firstLen, const char *second, size_t secondLen) {
    iovec pieces[2] = {{const_cast<char *>(first), firstLen},
                       {const_cast<char *>(second), secondLen}};
    iovec *next = pieces;
    int count = 2;
    while (count > 0) {
        ssize_t written = writev(fd, next, count);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;  // write errors are not reported
        }
        size_t left = static_cast<size_t>(written);
        while (count > 0 && left >= next->iov_len) {
            left -= next->iov_len;
            ++next;
            --count;
        }
        if (count > 0) {
            next->iov_base = static_cast<char *>(next->iov_base) + left;
            next->iov_len -= left;
        }
    }
}

// One message as it is written: formatted once, on the first destination
// that wants it, with every control byte (0x00 to 0x1F, 0x7F) written as
// \xHH, but the message's final newline. The texts a caller hands in
// (identifiers, locales, arguments) thus cannot end a line and start one
// that looks like the library's own; the library's formats end with their
// one "\n" and have no other control byte.
class Message {
  public:
    Message(const char *format, va_list args) : format_(format) { va_copy(args_, args); }
    ~Message() { va_end(args_); }
    Message(const Message &) = delete;
    Message &operator=(const Message &) = delete;

    // False when the message cannot be formatted.
    bool text(const char *&text, size_t &length) {
        if (!formatted_) format();
        text = text_;
        length = length_;
        return text_ != nullptr;
    }

  private:
    static bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

    void format() {
        formatted_ = true;
        char raw[kInlineMessageSize];
        va_list again;
        va_copy(again, args_);
        int length = std::vsnprintf(raw, sizeof raw, format_, args_);
        const char *from = raw;
        kx::HeapPtr<char> large;
        if (length >= 0 && static_cast<size_t>(length) >= sizeof raw) {
            large = kx::heapUnfilled<char>(static_cast<size_t>(length) + 1);
            if (large) {
                std::vsnprintf(large.get(), static_cast<size_t>(length) + 1, format_, again);
                from = large.get();
            } else {
                length = static_cast<int>(sizeof raw - 1);  // what fitted
            }
        }
        va_end(again);
        if (length < 0) return;
        const size_t n = static_cast<size_t>(length);
        // The final newline stays as it is.
        const size_t body = n > 0 && from[n - 1] == '\n' ? n - 1 : n;
        size_t controls = 0;
        for (size_t i = 0; i < body; ++i) controls += isControl(static_cast<unsigned char>(from[i]));
        if (controls == 0 && from == raw) {
            std::memcpy(inline_, raw, n);
            text_ = inline_;
            length_ = n;
            return;
        }
        if (controls == 0) {
            owned_ = std::move(large);
            text_ = owned_.get();
            length_ = n;
            return;
        }
        owned_ = kx::heapUnfilled<char>(n + 3 * controls);
        if (!owned_) return;
        char *to = owned_.get();
        for (size_t i = 0; i < body; ++i) {
            const unsigned char c = static_cast<unsigned char>(from[i]);
            if (!isControl(c)) {
                *to++ = static_cast<char>(c);
                continue;
            }
            static constexpr char kHex[] = "0123456789abcdef";
            *to++ = '\\';
            *to++ = 'x';
            *to++ = kHex[c >> 4];
            *to++ = kHex[c & 0xF];
        }
        if (body < n) *to++ = '\n';
        text_ = owned_.get();
        length_ = static_cast<size_t>(to - owned_.get());
    }

    const char *format_;
    va_list args_;
    bool formatted_ = false;
    char inline_[kInlineMessageSize];
    kx::HeapPtr<char> owned_;
    const char *text_ = nullptr;
    size_t length_ = 0;
};

// The file part of one message. The file lives in a directory that anybody
// may write to, so it is opened only when it already exists, never through a
// symbolic link, and written (or emptied) only when what was opened passes
// isUsableLogFile.
void writeToLogFile(unsigned level, Message &message) {
    char path[kLogPathSize];
    if (!findLogFile(path)) return;

    // O_NONBLOCK keeps a FIFO without a reader from stalling the caller; it
    // changes nothing for a regular file.
    int fd = open(path, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return;
    struct stat status;
    if (!isUsableLogFile(fd, status)) {
        close(fd);
        return;
    }
    if (status.st_size > kMaxLogFileSize && ftruncate(fd, 0) != 0) {
        close(fd);
        return;
    }

    // The whole line is formatted first and written in one go, so that
    // concurrent writers interleave whole lines.
    char prefix[kPrefixSize];
    formatPrefix(prefix, level);
    const char *text = nullptr;
    size_t length = 0;
    if (message.text(text, length)) writeAll(fd, prefix, std::strlen(prefix), text, length);
    close(fd);
}

uint16_t nextOutput(uint16_t output) {
    switch (output) {
        case 3: return 5;
        case 4: return 3;
        case 5: return 0;
        default: return output < 16 ? static_cast<uint16_t>(1u << output) : 0;
    }
}

uint16_t nextLevel(uint16_t level) {
    return level >= kMaxLevel ? 0 : static_cast<uint16_t>(level + 1);
}

// Replaces *value by step(*value) as one atomic step; returns the new value.
template <uint16_t (*step)(uint16_t)>
uint16_t advance(std::atomic<uint16_t> &value, uint16_t seen) {
    uint16_t next = step(seen);
    while (!value.compare_exchange_weak(seen, next, std::memory_order_relaxed)) next = step(seen);
    return next;
}

}  // namespace

extern "C" {

void mrlogprintf(unsigned int level, unsigned int tag, const char *format, ...) {
    (void)tag;
    const unsigned logLevel = g_logLevel.load(std::memory_order_relaxed);
    const unsigned output = g_logOutput.load(std::memory_order_relaxed);
    if (logLevel == 0 || output == 0 || level > logLevel) return;
    if (format == nullptr) return;

    va_list args;
    va_start(args, format);
    Message message(format, args);
    va_end(args);
    if (output & kOutputConsole) {
        FILE *stream = level <= 2 ? stderr : stdout;
        char prefix[kPrefixSize];
        formatPrefix(prefix, level);
        const char *text = nullptr;
        size_t length = 0;
        if (message.text(text, length)) {
            flockfile(stream);  // keeps prefix and text of one line together
            std::fputs(prefix, stream);
            std::fwrite(text, 1, length, stream);
            funlockfile(stream);
        }
    }
    if (g_logOutput.load(std::memory_order_relaxed) & kOutputFile) writeToLogFile(level, message);
}

void mrlogsetlevel(unsigned int level) {
    if (level <= kMaxLevel) g_logLevel.store(static_cast<uint16_t>(level), std::memory_order_relaxed);
}

void mrlogsetoutput(unsigned int output) {
    g_logOutput.store(static_cast<uint16_t>(output), std::memory_order_relaxed);
}

unsigned int mrloglevel(void) { return g_logLevel.load(std::memory_order_relaxed); }

uint16_t mrlogoutput(void) { return g_logOutput.load(std::memory_order_relaxed); }

unsigned int mrlogcyclelevel(void) {
    uint16_t current = g_logLevel.load(std::memory_order_relaxed);
    mrlogprintf(1, KX_LOG_TAG, "mrlogcyclelevel: log level cycle from %u\n", unsigned{current});
    return advance<nextLevel>(g_logLevel, current);
}

uint16_t mrlogcycleoutput(void) {
    uint16_t current = g_logOutput.load(std::memory_order_relaxed);
    mrlogprintf(1, KX_LOG_TAG, "mrlogcycleoutput: log output cycle from %u\n", unsigned{current});
    return advance<nextOutput>(g_logOutput, current);
}

void mrloggetstrtime(char *buffer, int size) {
    if (buffer == nullptr || size <= 1) return;
    buffer[0] = '\0';
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) == nullptr) return;
    if (strftime(buffer, static_cast<size_t>(size), "%Y-%m-%d %H:%M:%S", &local) == 0)
        buffer[0] = '\0';
}

}  // extern "C"
