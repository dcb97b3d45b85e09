#include "soak_service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace kxsoak {
namespace {

// The monotonic clock keeps a deadline right when the wall clock is set. 2 s and 500000000 ns give
// 2500.
int64_t nowMs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Forks and executes `words` with standard output and error on `outFd`
// (or /dev/null when -1). The argument vector is made before the fork: the
// caller has threads, so the child does nothing but redirect and execute.
// The child gets SIGKILL when the harness dies: a harness killed by a
// timeout leaves no service or command running.
pid_t launch(const std::vector<std::string> &words, int outFd) {
    std::vector<std::string> copy = words;
    std::vector<char *> argv;
    for (auto &w : copy) argv.push_back(w.data());
    argv.push_back(nullptr);
    // KXMR_SERVICE_LD_LIBRARY_PATH, when set, is the service's
    // LD_LIBRARY_PATH (empty: none), so that clients can run on another
    // platform library than the service.
    std::vector<std::string> environment;
    for (char **e = environ; *e; ++e)
        if (std::strncmp(*e, "LD_LIBRARY_PATH=", 16) != 0) environment.emplace_back(*e);
    const char *servicePath = getenv("KXMR_SERVICE_LD_LIBRARY_PATH");
    if (!servicePath) {
        if (const char *own = getenv("LD_LIBRARY_PATH")) environment.push_back(std::string("LD_LIBRARY_PATH=") + own);
    } else if (*servicePath) {
        environment.push_back(std::string("LD_LIBRARY_PATH=") + servicePath);
    }
    std::vector<char *> envp;
    for (auto &e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int null = outFd < 0 ? open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
    const int out = outFd < 0 ? null : outFd;
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        dup2(out, 1);
        dup2(out, 2);
        execvpe(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    if (null >= 0) close(null);
    return pid;
}

}  // namespace

std::vector<std::string> commandLine(const std::string &program, const std::vector<std::string> &args) {
    std::vector<std::string> words;
    // The value is split at white space without any quoting: "emu -L /root" becomes three words
    // ahead of the program.
    if (const char *emulator = getenv("KXMR_TEST_EMULATOR")) {
        std::istringstream in(emulator);
        for (std::string w; in >> w;) words.push_back(w);
    }
    words.push_back(program);
    words.insert(words.end(), args.begin(), args.end());
    return words;
}

int waitCommand(pid_t pid, int limitMs) {
    const int64_t end = nowMs() + limitMs;
    int status = 0;
    for (;;) {
        // Polling before looking at the clock lets a child that has already ended keep its real
        // status even when the limit has just passed.
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0) return -1;
        if (nowMs() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -2;
        }
        usleep(1000);
    }
    // Death by a signal is reported the way shells do it: SIGKILL (9) gives 137, SIGTERM (15)
    // gives 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

pid_t spawnCommand(const std::vector<std::string> &words, const std::string &outPath) {
    if (outPath.empty()) return launch(words, -1);
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) return -1;
    const pid_t pid = launch(words, out);
    close(out);
    return pid;
}

int runCommand(const std::vector<std::string> &words, int limitMs, std::string *output) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    const pid_t pid = launch(words, pipeFds[1]);
    // The read below meets end of file only when no write end is left open, this one included.
    close(pipeFds[1]);
    if (pid < 0) {
        close(pipeFds[0]);
        return -1;
    }
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) text.append(buffer, size_t(n));
    close(pipeFds[0]);
    if (output) *output = text;
    return waitCommand(pid, limitMs);
}

// ---- What the harness assumes about the service's command line ----

std::string ServiceCommands::check() const {
    std::string help;
    if (runCommand(commandLine(program, {"--help"}), 10000, &help) != 0) return "its --help failed";
    // The first missing word ends the search, so the message names one word even when several are
    // missing.
    for (const char *word : {"msgregcached reload ", "--grace", "--wait", "--locale", "--remove"})
        if (help.find(word) == std::string::npos) return std::string("its --help does not name \"") + word + "\"";
    return "";
}

std::vector<std::string> ServiceCommands::serve(const std::string &dir, const std::string &locale) const {
    // No residency: the soak is about lookups across many locale switches.
    std::vector<std::string> args{"--grace", std::to_string(graceMs), "--residency", "0"};
    if (!locale.empty()) args.insert(args.end(), {"--locale", locale});
    args.push_back(dir);
    return commandLine(program, args);
}

std::vector<std::string> ServiceCommands::update(const std::string &stage, const std::string &dir) const {
    // It gives up (changing nothing) before the harness would kill it.
    const int waitS = getenv("KXMR_TEST_EMULATOR") ? 50 : 15;
    return commandLine(program, {"reload", "--grace", std::to_string(graceMs), "--wait", std::to_string(waitS), stage, dir});
}

std::vector<std::string> ServiceCommands::remove() const { return commandLine(program, {"--remove"}); }

bool ServiceCommands::isInstalledLine(const std::string &line) {
    // rfind() from position 0 can only match at the start, which makes this a prefix test.
    return line.rfind("msgregcached: installed", 0) == 0;
}

bool ServiceCommands::isSwitchLine(const std::string &line) {
    return line.rfind("msgregcached: loaded ", 0) == 0;
}

// ---- The service's runs ----

Service::Service(ServiceCommands commands, std::string dir)
    : commands_(std::move(commands)), dir_(std::move(dir)) {}

Service::~Service() {
    // Killing comes before joining: the reader returns only when the service's end of the pipe
    // closes.
    if (pid_ > 0) kill9();
    if (reader_.joinable()) reader_.join();
}

bool Service::start(const std::string &locale) {
    if (pid_ > 0) return false;
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return false;
    // The previous run's reader ends at its output's end.
    if (reader_.joinable()) reader_.join();
    {
        // A new number makes the earlier installation stop counting: after run 1 installedRun_ is
        // 1 while run_ becomes 2, so installedRun_ needs no reset.
        std::lock_guard<std::mutex> hold(mutex_);
        exited_ = false;
        ++run_;
    }
    pid_ = launch(commands_.serve(dir_, locale), pipeFds[1]);
    close(pipeFds[1]);
    if (pid_ < 0) {
        close(pipeFds[0]);
        return false;
    }
    reader_ = std::thread(&Service::readOutput, this, pipeFds[0], run_);
    return true;
}

void Service::readOutput(int fd, uint64_t run) {
    std::string pending;
    char buffer[4096];
    ssize_t n;
    auto line = [&](const std::string &text) {
        std::lock_guard<std::mutex> hold(mutex_);
        if (ServiceCommands::isInstalledLine(text)) installedRun_ = run;
        if (ServiceCommands::isSwitchLine(text)) ++switches_;
        last_.push_back(text);
        if (last_.size() > 20) last_.pop_front();
        changed_.notify_all();
    };
    while ((n = read(fd, buffer, sizeof buffer)) > 0) {
        pending.append(buffer, size_t(n));
        // A read may end inside a line: "ab\nc" yields the line "ab" and keeps "c" for the next
        // read to complete.
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            line(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
    }
    // A killed service can leave a last line without its newline.
    if (!pending.empty()) line(pending);
    close(fd);
    std::lock_guard<std::mutex> hold(mutex_);
    if (run_ == run) exited_ = true;
    changed_.notify_all();
}

bool Service::waitInstalled(int limitMs) {
    std::unique_lock<std::mutex> hold(mutex_);
    // An exit also ends the wait, so the second test tells the two apart. A service that installed
    // and then exited still yields true.
    return changed_.wait_for(hold, std::chrono::milliseconds(limitMs),
                             [&] { return installedRun_ == run_ || exited_; }) &&
           installedRun_ == run_;
}

void Service::kill9() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    // The reader is left to finish by itself; start() or the destructor joins it.
    pid_ = -1;
}

int Service::stop(int limitMs) {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    const int status = waitCommand(pid_, limitMs);
    pid_ = -1;
    return status;
}

uint64_t Service::switches() {
    std::lock_guard<std::mutex> hold(mutex_);
    return switches_;
}

std::vector<std::string> Service::lastLines() {
    std::lock_guard<std::mutex> hold(mutex_);
    return {last_.begin(), last_.end()};
}

}  // namespace kxsoak
