/*
 * Starts the service as a child process with its standard output on a pipe and its standard error
 * in a file, and lets a test read, signal and reap it within time limits. Bytes from the pipe
 * gather in `pending_` until a newline completes a line, while `pid_` and `waited_` tell whether
 * there is still a child to signal or reap. `runService` shows the full order: start, drain the
 * output, wait, then read the error file before the destructor deletes it.
 */
#include "service_run.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "testutil.h"

namespace kxcachetest {

namespace {

std::string freshErrorFile() {
    static unsigned serial = 0;
    const char *base = std::getenv("TMPDIR");
    return std::string(base && *base ? base : "/tmp") + "/kxcached-err-" + std::to_string(getpid()) + "-" +
           std::to_string(++serial);
}

long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

ServiceRun::ServiceRun(const std::vector<std::string> &args, const RunIdentity *as)
    : errorFile_(freshErrorFile()) {
    int out[2];
    // On failure `pid_` and `out_` stay -1, so `line` gives "" and `wait` gives -1. The copy made
    // by `dup2` does not inherit O_CLOEXEC, so standard output survives the exec while the pipe's
    // own descriptors close.
    if (pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
        dup2(out[1], 1);
        const int err = open(errorFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err >= 0) dup2(err, 2);
        // Groups change before the user, since giving up root first would take away the right to
        // change them.
        if (as && (setgroups(0, nullptr) != 0 || setresgid(as->gid, as->gid, as->gid) != 0 ||
                   setresuid(as->uid, as->uid, as->uid) != 0)) {
            dprintf(2, "cannot become uid %u\n", unsigned(as->uid));
            _exit(126);
        }
        // Under emulation the program runs through the emulator's command.
        std::vector<std::string> words;
        if (const char *emulator = getenv("KXMR_TEST_EMULATOR")) {
            std::istringstream in(emulator);
            for (std::string w; in >> w;) words.push_back(w);
        }
        words.push_back(MSGREGCACHED);
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char *> argv;
        // These pointers lead into `words`, which must not change from here on.
        for (auto &w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        // The signals a test process may have blocked are the service's own.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    // While the parent held this write end, reading would never reach end of file.
    close(out[1]);
    out_ = out[0];
}

ServiceRun::~ServiceRun() {
    if (pid_ > 0 && !waited_) {
        kill(pid_, SIGTERM);
        wait();
    }
    if (out_ >= 0) close(out_);
    unlink(errorFile_.c_str());
}

std::string ServiceRun::line(int limitMs) {
    const long long end = nowMs() + limitMs;
    for (;;) {
        const size_t nl = pending_.find('\n');
        if (nl != std::string::npos) {
            // The newline is kept, so a blank line comes back as "\n" and "" can mean end or
            // timeout.
            std::string out = pending_.substr(0, nl + 1);
            pending_.erase(0, nl + 1);
            return out;
        }
        const long long left = end - nowMs();
        if (out_ < 0 || left <= 0) return "";
        struct pollfd p = {out_, POLLIN, 0};
        if (poll(&p, 1, int(left)) <= 0) continue;
        char buffer[512];
        const ssize_t n = read(out_, buffer, sizeof buffer);
        if (n <= 0) return "";
        pending_.append(buffer, size_t(n));
    }
}

bool ServiceRun::waitFor(const std::string &wanted, int limitMs) {
    const long long end = nowMs() + limitMs;
    // One limit covers all lines: with 1000 ms and a first line after 300, the next gets about
    // 700.
    for (long long left = limitMs; left > 0; left = end - nowMs()) {
        const std::string got = line(int(left));
        if (got.empty()) return false;
        if (got.rfind(wanted, 0) == 0) return true;
    }
    return false;
}

int ServiceRun::wait(int limitMs) {
    if (pid_ <= 0) return -1;
    int status = 0;
    const long long end = nowMs() + limitMs;
    for (;;) {
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) break;
        if (done < 0) return -1;
        if (nowMs() >= end) {
            kill(pid_, SIGKILL);
            // SIGKILL cannot be caught, so this blocking call just reaps the child.
            waitpid(pid_, &status, 0);
            waited_ = true;
            return -2;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    waited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void ServiceRun::signal(int signo) {
    if (pid_ > 0 && !waited_) kill(pid_, signo);
}

std::string ServiceRun::errors() const { return kxtest::readText(errorFile_); }

RunResult runService(const std::vector<std::string> &args, int limitMs, const RunIdentity *as) {
    RunResult result;
    ServiceRun run(args, as);
    // Draining comes before waiting, because a child blocked on a full pipe would not exit. The
    // limit applies to each line, then again to the wait.
    for (std::string l; !(l = run.line(limitMs)).empty();) result.out += l;
    result.status = run.wait(limitMs);
    result.err = run.errors();
    return result;
}

}  // namespace kxcachetest
