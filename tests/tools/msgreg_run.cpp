/*
 * Starts a child process, waits for it to end and hands back its exit status with everything it
 * wrote. Both msgreg runners build their command line through programCommand, which puts the
 * emulator's words in front when one is set, and then pass it to runProgram. There the child
 * writes to files in a temporary directory, which the parent reads only after waiting, so large
 * output cannot block the child as a full pipe would.
 */
#include "msgreg_run.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "testutil.h"

namespace kxtest {

RunResult runProgram(const std::vector<std::string> &argv, const std::string &cwd,
                     const std::vector<EnvSetting> &env, const std::string &input) {
    TempDir capture;
    const std::string outPath = capture.file("out"), errPath = capture.file("err");
    // cargv points into these copies, so words must not change or go away before the exec.
    std::vector<std::string> words = argv;
    std::vector<char *> cargv;
    for (std::string &a : words) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    RunResult r;
    const pid_t pid = ::fork();
    if (pid == 0) {
        int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int in = ::open(input.c_str(), O_RDONLY);
        // The files are opened before chdir, so a relative input path is resolved against the
        // caller's directory, not cwd.
        if (out < 0 || err < 0 || in < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        for (const EnvSetting &e : env) {
            if (e.value) ::setenv(e.name, e.value, 1);
            else ::unsetenv(e.name);
        }
        ::execvp(cargv[0], cargv.data());
        ::_exit(127);
    }
    int status = 0;
    // A child killed by a signal, or a failed fork, leaves status at -1.
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.status = WEXITSTATUS(status);
    r.out = readText(outPath);
    r.err = readText(errPath);
    return r;
}

std::vector<std::string> programCommand(const std::string &program, const std::vector<std::string> &args) {
    // In a cross build the test programs run under an emulator, and so
    // must the program they start.
    std::vector<std::string> argv;
    if (const char *emulator = std::getenv("KXMR_TEST_EMULATOR")) {
        // Splits at whitespace only, without quoting: "emu -L /lib" gives three words.
        std::istringstream words(emulator);
        for (std::string w; words >> w;) argv.push_back(w);
    }
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::vector<std::string> msgregCommand(const std::vector<std::string> &args) {
    return programCommand(KX_MSGREG_PATH, args);
}

RunResult runMsgreg(const std::vector<std::string> &args, const std::string &cwd, const char *registryEnv) {
    return runProgram(msgregCommand(args), cwd, {{"MSGREGFILEPATH", registryEnv}});
}

RunResult runMsgregWith(const std::vector<std::string> &args, const std::string &cwd, std::vector<EnvSetting> env,
                        const std::string &input) {
    // Settings are applied in order, so a MSGREGFILEPATH in the caller's env comes later and
    // overrides this unset.
    env.insert(env.begin(), {"MSGREGFILEPATH", nullptr});
    return runProgram(msgregCommand(args), cwd, env, input);
}

std::vector<std::string> listDir(const std::string &dir) {
    std::vector<std::string> names;
    std::error_code ec;
    // With ec, a directory that cannot be opened gives an empty list instead of an exception.
    for (const auto &e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace kxtest
