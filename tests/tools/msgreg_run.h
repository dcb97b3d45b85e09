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
// with standard input from /dev/null, the environment changed by `env`, and
// captures what it prints.
RunResult runProgram(const std::vector<std::string> &argv, const std::string &cwd,
                     const std::vector<EnvSetting> &env);

// Runs msgreg with `args` in the directory `cwd`, with MSGREGFILEPATH unset
// unless `registryEnv` is given.
RunResult runMsgreg(const std::vector<std::string> &args, const std::string &cwd,
                    const char *registryEnv = nullptr);

// Directory listing (names only, sorted).
std::vector<std::string> listDir(const std::string &dir);

}  // namespace kxtest
