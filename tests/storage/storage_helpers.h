// Helpers shared by the registry file tests: small fixtures built with the
// registry writer, and log lines written the way the library writes them.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "log_capture.h"
#include "regwriter.h"

namespace storagetest {

// A few records of each database type, in the shapes the lookups read.
inline kxreg::FileSpec messagesSpec() {
    kxreg::FileSpec layout;
    layout.dbtype = kxreg::kDbMessages;
    const char *ids[] = {"KXM0001", "KXM0002", "KXM0003"};
    for (const char *id : ids) {
        kxreg::Record r;
        r.key = kxreg::crc32(id);
        r.mrtype = 1;
        r.items.push_back(kxreg::Item::text(1, id));
        r.items.push_back(kxreg::Item::text(3, std::string("Message ") + id + " with ~~1~"));
        r.items.push_back(kxreg::Item::text(5, "info"));
        layout.records.push_back(r);
    }
    return layout;
}

inline kxreg::FileSpec stringMapSpec() {
    kxreg::FileSpec layout;
    layout.dbtype = kxreg::kDbStringMap;
    const struct {
        const char *id;
        uint8_t mrtype;
        const char *desc;
    } rows[] = {{"disk", 3, "Disk drives"}, {"fan", 3, "Cooling"}, {"A01", 4, "Revision A01"}};
    for (const auto &row : rows) {
        kxreg::Record r;
        r.key = kxreg::crc32(row.id);
        r.mrtype = row.mrtype;
        r.items.push_back(kxreg::Item::text(1, row.id));
        r.items.push_back(kxreg::Item::text(2, row.desc));
        layout.records.push_back(r);
    }
    return layout;
}

inline kxreg::FileSpec numericMapSpec() {
    kxreg::FileSpec layout;
    layout.dbtype = kxreg::kDbNumericMap;
    const struct {
        uint32_t mrtype, context, number;
        const char *desc;
    } rows[] = {{2, 0, 7, "Storage"}, {5, 0, 3, "Critical"}, {6, 4, 258, "Context 4/258"}};
    for (const auto &row : rows) {
        kxreg::Record r;
        r.key = kxreg::numericKey(row.mrtype, row.context, row.number);
        r.mrtype = static_cast<uint8_t>(row.mrtype);
        r.items.push_back(kxreg::Item::text(1, std::to_string(row.number)));
        r.items.push_back(kxreg::Item::text(2, row.desc));
        layout.records.push_back(r);
    }
    return layout;
}

inline kxreg::FileSpec specOf(uint32_t dbtype) {
    switch (dbtype) {
    case kxreg::kDbStringMap: return stringMapSpec();
    case kxreg::kDbNumericMap: return numericMapSpec();
    default: return messagesSpec();
    }
}

// Field access on a built image, independent of the library's own decoding.
inline uint32_t imageBe16(const std::vector<uint8_t> &image, size_t at) {
    return uint32_t(image.at(at)) << 8 | image.at(at + 1);
}
inline uint32_t entryOffset(const std::vector<uint8_t> &image, uint32_t entry) {
    const size_t at = 16 + 8 * size_t(entry) + 5;
    return uint32_t(image.at(at)) << 16 | uint32_t(image.at(at + 1)) << 8 | image.at(at + 2);
}
inline void patchBe16(std::vector<uint8_t> &image, size_t at, uint32_t v) {
    image.at(at) = uint8_t(v >> 8);
    image.at(at + 1) = uint8_t(v);
}
inline void patchBe24(std::vector<uint8_t> &image, size_t at, uint32_t v) {
    image.at(at) = uint8_t(v >> 16);
    image.at(at + 1) = uint8_t(v >> 8);
    image.at(at + 2) = uint8_t(v);
}
inline void patchBe32(std::vector<uint8_t> &image, size_t at, uint32_t v) {
    patchBe16(image, at, v >> 16);
    patchBe16(image, at + 2, v & 0xFFFF);
}

// The captured lines rendered like LogCapture::dump(), for exact comparisons
// whose failure shows both sides.
inline std::string render(const std::vector<kxtest::LogLine> &lines) {
    std::string out;
    for (const kxtest::LogLine &l : lines) out += std::to_string(l.level) + " " + l.text;
    return out;
}

inline std::string shortRead(uint32_t expect, uint32_t read) {
    return "readAndAdvanceMrFile: failed size match expect: " + std::to_string(expect) +
           " read: " + std::to_string(read) + "\n";
}

// What may stand under a registry's name besides a regular file.
enum class NotAFile { Fifo, Directory, Device };

inline const char *nameOf(NotAFile kind) {
    switch (kind) {
    case NotAFile::Fifo: return "FIFO";
    case NotAFile::Directory: return "directory";
    case NotAFile::Device: return "device";
    }
    return "?";
}

// Makes one at `path` (the device is /dev/null, through a symbolic link);
// false with errno set on failure.
inline bool makeNotAFile(NotAFile kind, const std::string &path) {
    switch (kind) {
    case NotAFile::Fifo: return mkfifo(path.c_str(), 0644) == 0;
    case NotAFile::Directory: return mkdir(path.c_str(), 0755) == 0;
    case NotAFile::Device: return symlink("/dev/null", path.c_str()) == 0;
    }
    return false;
}

// The error text of a failed open of one: a directory "is" one, anything
// else is no file the library reads.
inline std::string refusedText(NotAFile kind) {
    return kind == NotAFile::Directory ? std::strerror(EISDIR) : std::strerror(ENXIO);
}

// Runs `child` in a forked process, handing it the write end of a pipe, and
// gives back what it wrote there; `status` receives its wait status.
inline std::string collectFromChild(const std::function<void(int out)> &child, int &status) {
    status = 0;
    int fds[2];
    if (pipe(fds) != 0) return std::string("pipe: ") + std::strerror(errno);
    const pid_t pid = fork();
    if (pid < 0) return std::string("fork: ") + std::strerror(errno);
    if (pid == 0) {
        close(fds[0]);
        child(fds[1]);
        _exit(0);
    }
    close(fds[1]);
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        out.append(buffer, size_t(n));
    }
    close(fds[0]);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return out;
}

// Runs `body` in a forked child and gives back the text it returned. A body
// that blocks (a read of a FIFO without a writer would, for ever) is ended
// by an alarm far beyond what any run takes, and the result then says so:
// the test fails instead of hanging.
inline std::string runBounded(const std::function<std::string()> &body) {
    int status = 0;
    const std::string out = collectFromChild(
        [&](int fd) {
            alarm(60);
            const std::string text = body();
            for (size_t done = 0; done < text.size();) {
                const ssize_t n = write(fd, text.data() + done, text.size() - done);
                if (n <= 0) _exit(1);
                done += size_t(n);
            }
        },
        status);
    if (WIFSIGNALED(status))
        return out + (WTERMSIG(status) == SIGALRM ? "[hung]" : "[killed by a signal]");
    return out;
}

// The descriptors that a program started now (fork, exec) holds, as
// "ls -l /proc/self/fd" shows them: one "N -> target" per descriptor.
inline std::string descriptorsOfAnExecdProgram() {
    int status = 0;
    return collectFromChild(
        [](int fd) {
            dup2(fd, 1);
            execl("/bin/ls", "ls", "-l", "/proc/self/fd/", static_cast<char *>(nullptr));
            _exit(127);
        },
        status);
}

}  // namespace storagetest
