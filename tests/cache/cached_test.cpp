// The cache service program: messages looked up through what it installs,
// and its worker loading the locale that clients ask for.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache_fixture.h"
#include "kxmsgreg.h"
#include "kxsupt.h"
#include "log_capture.h"

namespace {

using kxcachetest::CacheSpace;
using kxcachetest::LocaleSet;

// The service program run with `args`; its standard output on a pipe.
class ServiceRun {
  public:
    explicit ServiceRun(const std::vector<std::string> &args) {
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            // Under emulation the program runs through the emulator's command.
            std::vector<std::string> words;
            if (const char *emulator = getenv("KXMR_TEST_EMULATOR")) {
                std::istringstream in(emulator);
                for (std::string w; in >> w;) words.push_back(w);
            }
            words.push_back(MSGREGCACHED);
            words.insert(words.end(), args.begin(), args.end());
            std::vector<char *> argv;
            for (auto &w : words) argv.push_back(w.data());
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        out_ = fdopen(out[0], "r");
    }
    ~ServiceRun() {
        if (pid_ > 0 && !waited_) {
            kill(pid_, SIGTERM);
            wait();
        }
        if (out_) fclose(out_);
    }
    // The next line of its output; empty at its end.
    std::string line() {
        char buffer[256];
        if (!out_ || !fgets(buffer, sizeof buffer, out_)) return "";
        return buffer;
    }
    int wait() {
        int status = 0;
        waitpid(pid_, &status, 0);
        waited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void stop() { kill(pid_, SIGTERM); }

  private:
    pid_t pid_ = -1;
    FILE *out_ = nullptr;
    bool waited_ = false;
};

class CacheService : public ::testing::Test {
  protected:
    CacheService() : path_("MSGREGFILEPATH", dir_.path().c_str()), cwd_(empty_.path()) {
        for (const LocaleSet *set : {&en_, &fr_, &de_})
            for (uint32_t d = 0; d < 3; ++d)
                dir_.write(kxreg::fileNameOf(d, set->locale), set->files[d]);
    }
    std::string message(const char *id, const char *locale) {
        char buffer[64] = {};
        EXPECT_EQ(MsgRegGetMessageByMsgID(id, locale, nullptr, buffer, sizeof buffer), MR_OK);
        return buffer;
    }

    CacheSpace space_;
    LocaleSet en_{"en"}, fr_{"fr"}, de_{"de"};
    kxtest::TempDir dir_, empty_;
    kxtest::ScopedEnv path_;
    kxtest::ScopedCwd cwd_;
};

TEST_F(CacheService, OnceInstallsWhatLookupsFind) {
    {
        ServiceRun run({"--once", "--locale", "de", dir_.path()});
        EXPECT_EQ(run.line(), "msgregcached: installed\n");
        ASSERT_EQ(run.wait(), 0);
    }
    struct Case {
        const char *locale;
        const char *id;
        const char *text;
        const char *source;
    };
    const Case cases[] = {
        {"en", "M1", "hello en", "Cache opened, using en full cache\n"},
        {"de", "M2", "bye de", "Cache opened, using de full cache\n"},
        {"fr", "M1", "hello fr", "Cache opened, using fr FILE index counter: 1\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.locale);
        kxtest::LogCapture log;
        EXPECT_EQ(message(c.id, c.locale), c.text);
        EXPECT_TRUE(log.has(1, c.source)) << log.dump();
    }

    ServiceRun remove({"--remove"});
    EXPECT_EQ(remove.wait(), 0);
    EXPECT_EQ(SMSharedMemOpen(kxcache::kControlName), 0u);
    EXPECT_EQ(SMSharedMemOpen(kxcache::kEnglishName), 0u);
    EXPECT_EQ(SMEventOpen(kxcache::kEventName), 0u);
}

TEST_F(CacheService, WorkerLoadsTheLocaleInDemand) {
    ServiceRun run({dir_.path()});
    ASSERT_EQ(run.line(), "msgregcached: installed\n");
    for (int i = 1; i <= 5; ++i) {
        kxtest::LogCapture log;
        EXPECT_EQ(message("M2", "fr"), "bye fr");
        EXPECT_TRUE(log.has(1, "Cache opened, using fr FILE index counter: " +
                                   std::to_string(i) + "\n"))
            << log.dump();
    }
    EXPECT_EQ(run.line(), "msgregcached: loaded fr (demand 5)\n");
    kxtest::LogCapture log;
    EXPECT_EQ(message("M1", "fr"), "hello fr");
    EXPECT_TRUE(log.has(1, "Cache opened, using fr full cache\n")) << log.dump();

    const uint32_t control = SMSharedMemOpen(kxcache::kControlName);
    ASSERT_NE(control, 0u);
    const auto *bytes = static_cast<const uint8_t *>(SMSharedMemGetAddressPtr(control));
    EXPECT_EQ(kxcachetest::be16(bytes + 8), 2) << "loadedLocaleIndex";
    EXPECT_EQ(kxcachetest::be16(bytes + 12), 0) << "the counter of fr is reset";
    SMSharedMemFree(control);
    run.stop();
    EXPECT_EQ(run.wait(), 0);
}

}  // namespace
