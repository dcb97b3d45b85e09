// The cache service as the soak test drives it: started, stopped, killed
// and restarted as a program, its output read for what it reports, and the
// registry updated through the service's update path.
//
// Everything the harness assumes about the service's command line is in
// ServiceCommands (soak_service.cpp): adapt it there when the service's
// options change.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kxsoak {

// The words that start a program: the emulator's command first when the
// tests run under emulation (KXMR_TEST_EMULATOR), then `program`, `args`.
std::vector<std::string> commandLine(const std::string &program, const std::vector<std::string> &args);

// Runs a command to its end with its output collected; -1 when it could
// not be started, -2 when it ran past `limitMs` (it is then killed).
int runCommand(const std::vector<std::string> &words, int limitMs, std::string *output);

// Starts a command with its output written to `outPath` (discarded when
// empty); returns its pid or -1.
pid_t spawnCommand(const std::vector<std::string> &words, const std::string &outPath = "");
// Waits for a spawned command; its exit status, -2 past `limitMs` (killed).
int waitCommand(pid_t pid, int limitMs);

struct ServiceCommands {
    std::string program;
    int graceMs = 50;

    // Empty when the service's --help names the commands and options used
    // here, else what is missing: the harness then fails instead of
    // driving a service it does not know.
    std::string check() const;
    // The long-running service on a registry directory, loading `locale`
    // first when it is not empty.
    std::vector<std::string> serve(const std::string &dir, const std::string &locale) const;
    // The update command (reload) handing the files in `stage` to the
    // service that serves `dir` (or replacing them itself when none runs).
    std::vector<std::string> update(const std::string &stage, const std::string &dir) const;
    // Removes every cache object of the name space.
    std::vector<std::string> remove() const;
    // A line the service writes when its objects are installed, and the
    // start of one it writes when it has loaded a locale.
    static bool isInstalledLine(const std::string &line);
    static bool isSwitchLine(const std::string &line);
};

// One run of the service program after another, with what they reported.
class Service {
  public:
    Service(ServiceCommands commands, std::string dir);
    ~Service();
    Service(const Service &) = delete;
    Service &operator=(const Service &) = delete;

    // Starts the service (none must be running), loading `locale` first
    // when it is not empty.
    bool start(const std::string &locale = "");
    // Waits until the running service says it installed; false when it
    // exited or did not within `limitMs`.
    bool waitInstalled(int limitMs);
    bool running() const { return pid_ > 0; }
    // SIGKILL and reap.
    void kill9();
    // SIGTERM and reap; its exit status (-2 when it had to be killed).
    int stop(int limitMs);

    const ServiceCommands &commands() const { return commands_; }
    // Locale loads the service reported over all its runs.
    uint64_t switches();
    // Its last lines of output.
    std::vector<std::string> lastLines();

  private:
    void readOutput(int fd, uint64_t run);

    ServiceCommands commands_;
    std::string dir_;
    pid_t pid_ = -1;
    uint64_t run_ = 0;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t installedRun_ = 0;
    bool exited_ = false;
    uint64_t switches_ = 0;
    std::deque<std::string> last_;
};

}  // namespace kxsoak
