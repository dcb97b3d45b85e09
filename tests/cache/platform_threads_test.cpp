// Threads of one process that attach, detach, lock and set at the same time
// while the service side replaces the segment, the lock and the event: each
// attachment is a whole object of the name, and nothing is shared wrongly
// between the threads (run under the thread sanitizer too).
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cache_fixture.h"
#include "kxsupt.h"

namespace {

using kxcachetest::CacheSpace;

constexpr uint32_t kSize = 256;

// A segment whose every byte is `generation` (mod 251), so that a reader can
// tell a whole object from a mixture.
void publish(unsigned generation) {
    const uint32_t h = SMSharedMemCreate("seg", kSize + generation % 3 * 16, 0644);
    ASSERT_NE(h, 0u);
    std::memset(SMSharedMemGetAddressPtr(h), int(generation % 251 + 1), SMSharedMemGetSize(h));
    SMSharedMemFree(h);
}

TEST(KeptThreads, AttachDetachAndLockAtOnce) {
    CacheSpace space;
    publish(0);
    uint32_t lockService = SMRWLCreateService("lock", 0640, -1);
    uint32_t eventService = SMEventCreateService("ev", 0660, -1);
    ASSERT_NE(lockService, 0u);
    ASSERT_NE(eventService, 0u);

    std::atomic<bool> done{false};
    std::atomic<int> wrong{0}, attached{0};
    auto client = [&] {
        for (int i = 0; i < 3000; ++i) {
            const uint32_t lock = SMRWLCreate("lock");
            const bool locked = lock != 0 && SMRWLReadLockGet(lock, -1) == 0;
            const uint32_t seg = SMSharedMemOpen("seg");
            if (seg != 0) {
                const auto *p = static_cast<const uint8_t *>(SMSharedMemGetAddressPtr(seg));
                const uint32_t size = SMSharedMemGetSize(seg);
                if (p == nullptr || size < kSize || p[0] == 0 || p[size - 1] != p[0]) ++wrong;
                ++attached;
                SMSharedMemFree(seg);
            }
            if (i % 16 == 0) {
                const uint32_t event = SMEventOpen("ev");
                if (event != 0) SMEventSet(event);
                SMEventDestroy(event);
            }
            if (locked) SMRWLReadLockRelease(lock);
            SMRWLDestroy(lock);
        }
    };
    // The service replaces each object now and then, the segment under the
    // write lock as it does when it withdraws one.
    std::thread service([&] {
        for (unsigned generation = 1; !done.load(); ++generation) {
            if (SMRWLWriteLockGet(lockService, -1) == 0) {
                publish(generation);
                SMRWLWriteLockRelease(lockService);
            }
            if (generation % 8 == 0) {
                SMRWLDestroy(lockService);
                SMRWLRemove("lock");
                lockService = SMRWLCreateService("lock", 0640, -1);
                SMEventDestroy(eventService);
                eventService = SMEventCreateService("ev", 0660, -1);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) clients.emplace_back(client);
    for (auto &t : clients) t.join();
    done = true;
    service.join();
    std::printf("attachments: %d, wrong: %d\n", attached.load(), wrong.load());
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(attached.load(), 0);
    SMRWLDestroy(lockService);
    SMEventDestroy(eventService);
}

// No attachment that starts after a replacement has returned is served from
// the replaced object: the kept mapping is revalidated by the watch on
// /dev/shm, and the kernel queues the rename's event before the rename
// returns. The service side publishes generation after generation and, once
// SMSharedMemPublish has returned, announces it; a client that read the
// announcement before it attached must find that generation or a later one.
// Alone, and inside a view (one look at the watch for a group of
// attachments, begun after the announcement was read).
TEST(KeptThreads, NoAttachmentAfterAReplacementReturnedSeesTheOldObject) {
    struct Case {
        const char *name;
        bool view;
    };
    const Case cases[] = {{"each attachment looks", false}, {"one look per view", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CacheSpace space;
        auto stage = [](uint32_t generation) {
            const uint32_t h = SMSharedMemCreateStaged("seg", 64, 0644, -1);
            if (h == 0) return false;
            std::memcpy(SMSharedMemGetAddressPtr(h), &generation, sizeof generation);
            const bool ok = SMSharedMemPublish(h) == 0;
            SMSharedMemFree(h);
            return ok;
        };
        ASSERT_TRUE(stage(1));
        std::atomic<uint32_t> announced{1};
        std::atomic<bool> done{false};
        std::atomic<long> attached{0}, stale{0}, failed{0};
        auto client = [&] {
            while (!done.load()) {
                const uint32_t before = announced.load();
                if (c.view) SMViewBegin();
                const uint32_t h = SMSharedMemOpen("seg");
                if (h == 0) {
                    ++failed;
                } else {
                    uint32_t generation = 0;
                    std::memcpy(&generation, SMSharedMemGetAddressPtr(h), sizeof generation);
                    if (generation < before) ++stale;
                    ++attached;
                    SMSharedMemFree(h);
                }
                if (c.view) SMViewEnd();
            }
        };
        std::vector<std::thread> clients;
        for (int t = 0; t < 4; ++t) clients.emplace_back(client);
        int published = 0;
        for (uint32_t generation = 2; generation <= 2000; ++generation) {
            if (!stage(generation)) break;
            announced.store(generation);
            ++published;
        }
        done = true;
        for (auto &t : clients) t.join();
        std::printf("%s: replacements %d, attachments %ld, stale %ld, failed %ld\n", c.name,
                    published, attached.load(), stale.load(), failed.load());
        EXPECT_EQ(published, 1999);
        EXPECT_EQ(stale.load(), 0) << "served a replaced object";
        EXPECT_EQ(failed.load(), 0);
    }
}

}  // namespace
