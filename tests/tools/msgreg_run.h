// Runs the msgreg program as a user would and captures what it prints.
#pragma once

#include <string>
#include <vector>

namespace kxtest {

struct RunResult {
    int status = -1;  // exit status, or -1 when it did not exit normally
    std::string out;
    std::string err;
};

// An environment variable for the child: set to `value`, or unset when
// `value` is null.
struct EnvSetting {
    const char *name;
    const char *value;
};

// Runs `argv` (searched on the PATH the child gets) in the directory `cwd`
// with standard input from `input` (default /dev/null), the environment
// changed by `env`, and captures what it prints.
RunResult runProgram(const std::vector<std::string> &argv, const std::string &cwd,
                     const std::vector<EnvSetting> &env, const std::string &input = "/dev/null");

// Runs msgreg with `args` in the directory `cwd`, with MSGREGFILEPATH unset
// unless `registryEnv` is given.
RunResult runMsgreg(const std::vector<std::string> &args, const std::string &cwd,
                    const char *registryEnv = nullptr);

// The same with the environment changed by `env` (MSGREGFILEPATH unset
// unless it names it) and standard input from `input`.
RunResult runMsgregWith(const std::vector<std::string> &args, const std::string &cwd,
                        std::vector<EnvSetting> env, const std::string &input = "/dev/null");

// The command line that runs `program` of the build with `args` (under the
// emulator of a cross build), and msgreg's.
std::vector<std::string> programCommand(const std::string &program, const std::vector<std::string> &args);
std::vector<std::string> msgregCommand(const std::vector<std::string> &args);

// Directory listing (names only, sorted).
std::vector<std::string> listDir(const std::string &dir);

}  // namespace kxtest
