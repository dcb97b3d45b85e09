/*
 * Gives tests guards that change process-wide state in the constructor and put it back in the
 * destructor, plus file, argument-list and mount helpers. Environment and working directory belong
 * to the whole process, so nested guards must end in reverse order of creation. Setup errors in
 * the guards are recorded as non-fatal gtest failures and the test runs on, whereas
 * privateSystemDir reports through its return value and `why`. Its mount changes have no undo here
 * and last beyond the call.
 */
#include "testutil.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

namespace kxtest {

TempDir::TempDir() {
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kxtest-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, NUL-terminated copy.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        ADD_FAILURE() << "mkdtemp failed";
        return;
    }
    path_ = buf.data();
}

TempDir::~TempDir() {
    // An empty path means that mkdtemp failed and there is nothing to remove.
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(const std::string &name) const { return path_ + "/" + name; }

std::string TempDir::write(const std::string &name, const std::vector<uint8_t> &bytes) const {
    const std::string p = file(name);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    if (!out) ADD_FAILURE() << "cannot write " << p;
    return p;
}

ScopedEnv::ScopedEnv(const char *name, const char *value) : name_(name) {
    const char *old = std::getenv(name);
    // Kept apart from old_ so that a variable set to an empty text is restored as such, not unset.
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (had_)
        setenv(name_.c_str(), old_.c_str(), 1);
    else
        unsetenv(name_.c_str());
}

ScopedCwd::ScopedCwd(const std::string &dir) {
    char buf[4096];
    // If getcwd fails, old_ stays empty and the destructor leaves the directory as it is.
    if (getcwd(buf, sizeof buf)) old_ = buf;
    if (chdir(dir.c_str()) != 0) ADD_FAILURE() << "chdir " << dir;
}

ScopedCwd::~ScopedCwd() {
    if (!old_.empty() && chdir(old_.c_str()) != 0) ADD_FAILURE() << "chdir back";
}

std::vector<uint8_t> readFile(const std::string &path) {
    // A file that cannot be opened gives an empty result, the same as an empty file.
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::string readText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string argList(const std::vector<std::string> &args) {
    std::string out;
    for (const std::string &a : args) {
        out += a;
        out.push_back('\0');
    }
    // {"a", "bc"} becomes a, NUL, b, c, NUL, NUL: six bytes. An empty text among the arguments
    // would read as the end of the list.
    out.push_back('\0');
    return out;
}

namespace {

bool writeProcFile(const char *path, const std::string &text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// A mount name space of its own; as a user without the privilege, inside a
// user name space in which the user is root.
bool enterMountNamespace(std::string *why) {
    if (::unshare(CLONE_NEWNS) == 0) return true;
    // Saved now because the second unshare can overwrite errno, and the message reports both.
    const int direct = errno;
    // Read before unshare: in a new user name space without mappings these calls return the
    // overflow ids.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        *why = std::string("no private mount name space: unshare(CLONE_NEWNS): ") + std::strerror(direct) +
               ", with a user name space: " + std::strerror(errno);
        return false;
    }
    // The kernel lets an unprivileged process write gid_map only after setgroups is denied. For
    // uid 1000 the uid_map line is "0 1000 1": root inside is that one user outside.
    if (!writeProcFile("/proc/self/setgroups", "deny") ||
        !writeProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
        !writeProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
        *why = std::string("no private mount name space: cannot map the user: ") + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

bool privateSystemDir(const std::string &dir, std::string *why) {
    if (dir.empty() || dir[0] != '/') {
        *why = dir + ": not an absolute path";
        return false;
    }
    if (!enterMountNamespace(why)) return false;
    // Nothing mounted from here on reaches the machine's name space.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        *why = std::string("cannot make the mounts private: ") + std::strerror(errno);
        return false;
    }
    // The tmpfs goes over the directory, or over its deepest existing
    // ancestor when it does not exist (the missing parts are then made
    // inside the tmpfs), so that nothing is created on the machine.
    std::string base = dir;
    struct stat st;
    // Ends at "/" at the latest. For "/etc/kx/reg" with only /etc present, base goes to "/etc/kx",
    // then "/etc".
    while (::stat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        base = base.substr(0, base.find_last_of('/'));
        if (base.empty()) base = "/";
    }
    if (::mount("kxtest", base.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
        *why = "cannot mount a tmpfs over " + base + ": " + std::strerror(errno);
        return false;
    }
    // With base "/etc" and dir "/etc/kx/reg", this makes "/etc/kx" at 7 and "/etc/kx/reg" at 11.
    // When base is dir itself, the loop does not run.
    for (size_t at = base.size() + 1; at <= dir.size(); ++at) {
        if (at < dir.size() && dir[at] != '/') continue;
        const std::string part = dir.substr(0, at);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            *why = "cannot make " + part + " in the tmpfs: " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

bool platformHasExtensions() {
    // Looked up as the registry library finds it: a private copy of the
    // platform library inside a test program is not visible here.
    return dlsym(RTLD_DEFAULT, "SMSharedMemGetView") != nullptr;
}

std::vector<uint8_t> swapRecordOffsets(std::vector<uint8_t> image, uint32_t entry) {
    // Entry 0 swaps bytes 21-23 with bytes 29-31, so the image needs at least 32 bytes; a shorter
    // one aborts the program.
    const size_t a = 16 + 8 * size_t(entry) + 5;
    const size_t b = a + 8;
    if (image.size() < b + 3) std::abort();
    std::swap_ranges(image.begin() + long(a), image.begin() + long(a) + 3, image.begin() + long(b));
    return image;
}

}  // namespace kxtest
