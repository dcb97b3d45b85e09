// The bridge that lets the service's loop, which waits on descriptors, see
// the demand event (a semaphore): one wake-up per rearm however many sets
// came, and a stop that ends the thread wherever it waits. Run under the
// thread sanitizer with the threads label.
#include <poll.h>

#include <gtest/gtest.h>

#include "bridge.h"
#include "cache_fixture.h"
#include "kxsupt.h"

namespace {

bool readable(int fd, int ms) {
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1 && (p.revents & POLLIN);
}

class DemandBridge : public ::testing::Test {
  protected:
    DemandBridge() {
        event_ = SMEventCreateService(kxcache::kEventName, 0600, -1);
        client_ = SMEventOpen(kxcache::kEventName);
    }
    ~DemandBridge() override {
        if (client_) SMEventDestroy(client_);
        if (event_) SMEventDestroy(event_);
        SMEventRemove(kxcache::kEventName);
    }
    kxcachetest::CacheSpace space_;
    uint32_t event_ = 0, client_ = 0;
};

TEST_F(DemandBridge, SetsWakeTheLoopOncePerRearm) {
    ASSERT_NE(event_, 0u);
    ASSERT_NE(client_, 0u);
    kxcached::DemandBridge bridge;
    ASSERT_TRUE(bridge.start(event_));
    EXPECT_FALSE(readable(bridge.fd(), 0));
    for (int i = 0; i < 3; ++i) ASSERT_EQ(SMEventSet(client_), 0);
    ASSERT_TRUE(readable(bridge.fd(), 10000));
    EXPECT_TRUE(bridge.take());
    // Sets while the loop has not rearmed wake nobody...
    for (int i = 0; i < 100; ++i) ASSERT_EQ(SMEventSet(client_), 0);
    EXPECT_FALSE(readable(bridge.fd(), 50));
    // ...and are reported once it has.
    bridge.rearm();
    ASSERT_TRUE(readable(bridge.fd(), 10000));
    EXPECT_TRUE(bridge.take());
    bridge.rearm();
    EXPECT_FALSE(readable(bridge.fd(), 50)) << "the posts that came together are one report";
    ASSERT_EQ(SMEventSet(client_), 0);
    EXPECT_TRUE(readable(bridge.fd(), 10000));
    bridge.stop();
    EXPECT_EQ(bridge.fd(), -1);
}

TEST_F(DemandBridge, StopEndsTheThreadWhereverItWaits) {
    ASSERT_NE(event_, 0u);
    struct Case {
        const char *name;
        bool reported;  // the thread waits for a rearm, not on the event
    };
    for (const Case &c : {Case{"blocked on the event", false}, Case{"waiting for a rearm", true}}) {
        SCOPED_TRACE(c.name);
        kxcached::DemandBridge bridge;
        ASSERT_TRUE(bridge.start(event_));
        if (c.reported) {
            ASSERT_EQ(SMEventSet(client_), 0);
            ASSERT_TRUE(readable(bridge.fd(), 10000));
        }
        bridge.stop();
        bridge.stop();  // twice is harmless
        while (SMEventWait(event_, 0) == 0) {
        }
    }
}

}  // namespace
