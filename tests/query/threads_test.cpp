// Many threads looking up at once, through files and through the cache, get
// the answers that one thread gets. The library logs through its own log
// here (level and output as a program finds them), so that runs under the
// thread sanitizer watch the log too.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kxmsgreg.h"
#include "query_fixture.h"
#include "testutil.h"

namespace {

using qtest::Source;

// With 200 rounds over 6 kinds, each thread goes through every kind at least 33 times, and a
// source gets 3200 concurrent lookups.
constexpr int kThreads = 16;
constexpr int kRounds = 200;

// One answer of each kind of lookup, as text.
std::string answer(int kind, const char *locale) {
    // Built once, by the first call on the main thread before any other thread exists; afterwards
    // the threads only read it.
    static const std::string args = kxtest::argList({"sda", "node7"});
    char buffer[128];
    // Zeroed so that a lookup that writes no text still leaves an empty string for the return
    // below.
    std::memset(buffer, 0, sizeof buffer);
    int32_t status = 0;
    switch (kind) {
    case 0:
        status = MsgRegGetMessageByMsgID("KXM0001", locale, args.c_str(), buffer, sizeof buffer);
        break;
    case 1: {
        MRContentWN c;
        status = MsgRegGetContentWNByMsgID("KXM0001", locale, args.c_str(), &c);
        const std::string all = std::string(c.message) + "|" + std::to_string(c.number4) + "|" +
                                std::to_string(c.number5) + "|" + std::to_string(c.number7) +
                                "|" + std::to_string(c.number8);
        std::snprintf(buffer, sizeof buffer, "%s", all.c_str());
        break;
    }
    case 2:
        status = MsgRegGetSubCategoryStr("disk", locale, buffer, sizeof buffer);
        break;
    case 3:
        status = MsgRegGetStringByContextID(258, locale, 4, buffer, sizeof buffer);
        break;
    case 4:
        status = MsgRegGetMessageByMsgID("KXM9999", locale, nullptr, buffer, sizeof buffer);
        break;
    default: {
        char **values = nullptr;
        int32_t count = 0;
        status = MsgRegGetSubCatValues(locale, &values, &count);
        std::string all;
        // The pairs are joined in the order returned, so a changed order counts as a different
        // answer too.
        for (const auto &pair : qtest::takeValues(values, count))
            all += pair.first + "=" + pair.second + ";";
        std::snprintf(buffer, sizeof buffer, "%s", all.c_str());
        break;
    }
    }
    // Status and text are compared together: the unknown ID of kind 4 gives "295:", a status with
    // no text.
    return std::to_string(status) + ":" + buffer;
}
// Must equal the number of cases in answer(); a kind beyond them would only repeat the default
// one.
constexpr int kKinds = 6;

class ThreadsTest : public ::testing::TestWithParam<Source> {};

TEST_P(ThreadsTest, ConcurrentLookupsAgreeWithOneThread) {
    qtest::Served served;
    const char *locale = qtest::localeFor(GetParam());
    served.serve(GetParam(), locale, qtest::standardRegistry(locale));

    std::vector<std::string> expected;
    for (int k = 0; k < kKinds; ++k) expected.push_back(answer(k, locale));
    // Fixed answers checked first, since lookups that all fail alike would otherwise agree with
    // each other.
    ASSERT_EQ(expected[0], std::string("0:[") + locale + "] Disk sda failed on node7");
    ASSERT_EQ(expected[4], "295:");

    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop changes it while threads run; the rest is shared by
        // reference and outlives the joins.
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                // Staggers the kinds so that different lookups overlap: thread 3 in round 4 asks
                // for kind 7 % 6 = 1, thread 4 for kind 2.
                const int kind = (t + r) % kKinds;
                if (answer(kind, locale) != expected[size_t(kind)]) ++mismatches;
            }
        });
    }
    // Every thread must be joined before the count is final and before the vector is destroyed,
    // which would otherwise terminate the program.
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(AllSources, ThreadsTest,
                         ::testing::Values(Source::File, Source::CacheEnglish, Source::CacheLoaded,
                                           Source::CacheIndex),
                         [](const ::testing::TestParamInfo<Source> &info) {
                             return std::string(qtest::sourceName(info.param));
                         });

}  // namespace
