// Concurrent cycle steps: every step is one atomic read-and-replace, so the
// values the steps return are exactly the successive values of the cycle,
// each as often as a single thread would have seen it.
#include <array>
#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kxmsgreg.h"

namespace {

constexpr int kThreads = 12;
constexpr int kStepsPerThread = 2001;

// Runs `step` kThreads x kStepsPerThread times from many threads at once and
// returns how often each value was returned.
template <typename Step>
std::map<unsigned, int> runConcurrently(Step step) {
    std::vector<std::map<unsigned, int>> seen(kThreads);
    std::atomic<int> waiting{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0) std::this_thread::yield();
            for (int i = 0; i < kStepsPerThread; ++i) ++seen[t][step()];
        });
    }
    for (auto &th : threads) th.join();
    std::map<unsigned, int> all;
    for (auto &m : seen)
        for (auto [value, n] : m) all[value] += n;
    return all;
}

// What a single thread would have seen over the same number of steps.
template <size_t N>
std::map<unsigned, int> expectedCounts(const std::array<unsigned, N> &cycle) {
    std::map<unsigned, int> counts;
    for (int i = 1; i <= kThreads * kStepsPerThread; ++i) ++counts[cycle[size_t(i) % N]];
    return counts;
}

TEST(LogThreads, ConcurrentOutputStepsAdvanceByTheirNumber) {
    mrlogsetlevel(0);  // the announcements go nowhere
    mrlogsetoutput(4);
    const std::array<unsigned, 6> cycle = {4, 3, 5, 0, 1, 2};
    const auto seen = runConcurrently([] { return unsigned(mrlogcycleoutput()); });
    EXPECT_EQ(seen, expectedCounts(cycle));
    EXPECT_EQ(mrlogoutput(), cycle[size_t(kThreads * kStepsPerThread) % 6]);
}

TEST(LogThreads, ConcurrentLevelStepsAdvanceByTheirNumber) {
    mrlogsetoutput(2);  // a destination-less output: the announcements go nowhere
    mrlogsetlevel(0);
    const std::array<unsigned, 6> cycle = {0, 1, 2, 3, 4, 5};
    const auto seen = runConcurrently([] { return mrlogcyclelevel(); });
    EXPECT_EQ(seen, expectedCounts(cycle));
    EXPECT_EQ(mrloglevel(), cycle[size_t(kThreads * kStepsPerThread) % 6]);
}

}  // namespace
