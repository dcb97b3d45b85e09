// The cache service program: messages looked up through what it installs,
// and its worker loading the locale that clients ask for.
#include <signal.h>

#include <string>

#include <gtest/gtest.h>

#include "cache_fixture.h"
#include "kxmsgreg.h"
#include "kxsupt.h"
#include "log_capture.h"
#include "service_run.h"

namespace {

using kxcachetest::CacheSpace;
using kxcachetest::LocaleSet;
using kxcachetest::ServiceRun;

// Each test runs the service as a separate process and looks messages up from this one. Files for
// en, fr and de are reachable through MSGREGFILEPATH while the working directory is empty, so a
// locale the service has not loaded in full is still answered from its file.
class CacheService : public ::testing::Test {
  protected:
    CacheService() : path_("MSGREGFILEPATH", dir_.path().c_str()), cwd_(empty_.path()) {
        for (const LocaleSet *set : {&en_, &fr_, &de_})
            for (uint32_t d = 0; d < 3; ++d)
                dir_.write(kxreg::fileNameOf(d, set->locale), set->files[d]);
    }
    // EXPECT_EQ does not end the test, so a failed lookup still returns; the zeroed buffer then
    // gives an empty string if the call wrote nothing.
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
        EXPECT_EQ(run.line().rfind("msgregcached: installed: " + dir_.path() + ", generation 1: en fr de, 9 files, ", 0), 0u);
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
    ASSERT_EQ(run.line().rfind("msgregcached: installed: ", 0), 0u);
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
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(), 0);
}

}  // namespace
