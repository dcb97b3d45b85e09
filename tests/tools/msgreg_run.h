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

// Runs msgreg with `args` in the directory `cwd`, with MSGREGFILEPATH unset
// unless `registryEnv` is given.
RunResult runMsgreg(const std::vector<std::string> &args, const std::string &cwd,
                    const char *registryEnv = nullptr);

// Directory listing (names only, sorted).
std::vector<std::string> listDir(const std::string &dir);

}  // namespace kxtest
