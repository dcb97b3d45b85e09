// The cache service program run by a test: its arguments, its standard
// output read line by line (with a limit, so that a hung service fails the
// test instead of hanging it), its standard error kept in a file, and its
// exit. A run that the test did not wait for is stopped with SIGTERM.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kxcachetest {

// A user and group a program is run as (no supplementary groups); only root
// can run one so.
struct RunIdentity {
    uid_t uid;
    gid_t gid;
};

class ServiceRun {
  public:
    // As `as` when given, else as the test itself.
    explicit ServiceRun(const std::vector<std::string> &args, const RunIdentity *as = nullptr);
    ~ServiceRun();
    ServiceRun(const ServiceRun &) = delete;
    ServiceRun &operator=(const ServiceRun &) = delete;

    pid_t pid() const { return pid_; }
    // The next line of its standard output; empty at its end or when none
    // came within `limitMs`.
    std::string line(int limitMs = 30000);
    // Reads lines until one begins with `wanted` (true) or none comes in
    // time.
    bool waitFor(const std::string &wanted, int limitMs = 30000);
    // Its exit status (-1 when a signal ended it); waits at most `limitMs`,
    // then kills it and gives -2.
    int wait(int limitMs = 30000);
    void signal(int signo);
    // What it wrote on standard error so far.
    std::string errors() const;

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string pending_, errorFile_;
    bool waited_ = false;
};

// Runs the program to its end: exit status, standard output and standard
// error.
struct RunResult {
    int status = -1;
    std::string out, err;
};
RunResult runService(const std::vector<std::string> &args, int limitMs = 60000,
                     const RunIdentity *as = nullptr);

}  // namespace kxcachetest
