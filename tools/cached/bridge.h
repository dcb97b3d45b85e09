// The demand event seen by a loop that waits on descriptors: the event is a
// named semaphore, which cannot be polled, so a thread of its own waits on
// it and makes an eventfd readable when it was set. After one wake-up the
// thread waits for rearm() before it looks at the event again: a stream of
// lookups that set the event costs one wake-up per turn of the loop, and
// none while the loop does not want to hear of demand.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace kxcached {

class DemandBridge {
  public:
    DemandBridge() = default;
    ~DemandBridge() { stop(); }
    DemandBridge(const DemandBridge &) = delete;
    DemandBridge &operator=(const DemandBridge &) = delete;

    // Starts the thread on the event `event` (a handle of libkxsupt, kept
    // valid until stop()). False (errno set) when it cannot.
    bool start(uint32_t event);
    // Readable when the event was set since the last take().
    int fd() const { return fd_; }
    // Empties the descriptor: true when the event was set.
    bool take();
    // The thread may report the event again.
    void rearm();
    // Ends the thread (it is woken by a set of the event) and closes the
    // descriptor. Safe to call more than once.
    void stop();

  private:
    void run();

    uint32_t event_ = 0;
    int fd_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool armed_ = true, stopping_ = false;
};

}  // namespace kxcached
