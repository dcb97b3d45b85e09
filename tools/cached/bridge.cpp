#include "bridge.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "kxsupt.h"

namespace kxcached {

bool DemandBridge::start(uint32_t event) {
    stop();
    fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd_ < 0) return false;
    event_ = event;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        armed_ = true;
        stopping_ = false;
    }
    try {
        thread_ = std::thread(&DemandBridge::run, this);
    } catch (...) {
        close(fd_);
        fd_ = -1;
        errno = EAGAIN;
        return false;
    }
    return true;
}

void DemandBridge::run() {
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(mutex_);
            wake_.wait(hold, [this] { return armed_ || stopping_; });
            if (stopping_) return;
        }
        const int got = SMEventWait(event_, -1);
        {
            std::unique_lock<std::mutex> hold(mutex_);
            if (stopping_) return;
            if (got != 0) {
                // The wait failed (it does not, short of a bad handle): look
                // again later rather than spin.
                wake_.wait_for(hold, std::chrono::seconds(1), [this] { return stopping_; });
                continue;
            }
            armed_ = false;
        }
        // The posts that came with this one are the same news.
        while (SMEventWait(event_, 0) == 0) {
        }
        const uint64_t one = 1;
        (void)!write(fd_, &one, sizeof one);
    }
}

bool DemandBridge::take() {
    uint64_t count = 0;
    return fd_ >= 0 && read(fd_, &count, sizeof count) == ssize_t(sizeof count) && count > 0;
}

void DemandBridge::rearm() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (armed_) return;
        armed_ = true;
    }
    wake_.notify_one();
}

void DemandBridge::stop() {
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        // Wakes the thread if it waits on the event; a post left over is
        // taken by nobody (the event is made anew at every start).
        SMEventSet(event_);
        thread_.join();
    }
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

}  // namespace kxcached
