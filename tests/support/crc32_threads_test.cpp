// Concurrent first checksums: many threads that all start with no table must
// build it once and never read it half-filled, so every one of them gets the
// right values. Repeated over several rounds, each after crc32_fini.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kxmsgreg.h"

namespace {

constexpr int kThreads = 16;
constexpr int kRounds = 25;

TEST(Crc32Threads, ConcurrentFirstCallersAllGetTheRightValue) {
    const std::string every = [] {
        std::string s;
        for (int b = 1; b < 256; ++b) s.push_back(char(b));
        return s;
    }();
    // Computed once, single-threaded, as the expected values.
    const uint32_t expectEvery = mr_crc32_str(every.c_str());

    for (int round = 0; round < kRounds; ++round) {
        crc32_fini();  // no thread computes now: every thread below is a first caller
        std::atomic<int> waiting{kThreads};
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                waiting.fetch_sub(1);
                while (waiting.load() > 0) std::this_thread::yield();
                const bool lower = t % 2 == 1;
                if ((lower ? mr_crc32_strn("123456789") : mr_crc32_str("123456789")) != 0xCBF43926u)
                    wrong.fetch_add(1);
                if (mr_crc32_str(every.c_str()) != expectEvery) wrong.fetch_add(1);
            });
        }
        for (auto &th : threads) th.join();
        ASSERT_EQ(wrong.load(), 0) << "round " << round;
    }
    crc32_fini();
}

}  // namespace
