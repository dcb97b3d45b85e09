// The running service: installs the cache objects, keeps the most wanted
// non-English locale loaded, follows the registry directory (updates handed
// over through DIRECTORY/.incoming, and changes made behind its back), and
// removes the objects when it stops.
//
// Its rules:
//  - nothing gets a live name before it is complete: every segment is built
//    under a temporary name and renamed over the old one;
//  - a live segment is never written, shrunk or grown (clients' counters
//    aside): a change is a new segment; the control segment is replaced
//    under the write lock, with the counters carried over;
//  - before a registry file changes, whatever describes it (its index blob,
//    the full segment holding it, the control's naming of the loaded
//    locale) is withdrawn under the write lock, and lookups already past the
//    lock get the grace period before the file changes;
//  - it waits in one place: signals, the directory's and .incoming's
//    inotify watches, the demand event (through DemandBridge) and the next
//    deadline of the core (core.h), which decides every step; no lock that
//    another process can hold is waited for.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "bridge.h"
#include "core.h"
#include "instance.h"
#include "registry.h"

namespace kxcached {

struct Settings {
    std::string directory;
    int locale = 0;          // the locale to load first; 0 = none until demand
    long gid = -1;           // group of the objects; -1 = the primary group
    int graceMs = 200;
    PolicySettings policy;
    bool keep = false;       // leave the objects when stopping
};

class Service {
  public:
    // `instance` (the one this process took; may be null) is told what is
    // served.
    explicit Service(Settings settings, Instance *instance = nullptr);
    ~Service();
    Service(const Service &) = delete;
    Service &operator=(const Service &) = delete;

    // Takes the signals, checks the objects and the directory, and makes the
    // lock and the event. False (with a line) when the service cannot start;
    // a refused start has changed no object.
    bool start();
    // Serves until SIGTERM or SIGINT (with `once`, until installed). True
    // when the objects were installed.
    bool run(bool once = false);
    // Removes the objects (unless kept) and lets the instance go.
    void stop();

  private:
    class SharedCache;      // the cache store: the segments, the lock
    class ServedDirectory;  // the registry directory and its staging
    struct Monotonic : Clock {
        Millis now() const override;
    };
    struct Lines : Reporter {
        void report(const std::string &line) override;
        void complain(const std::string &line) override;
        void notify(const char *state) override;
    };

    void takeSignals();
    void watchDirectory();
    void watchIncoming();
    bool directoryReplaced() const;
    void followDirectory();
    void readDirectoryEvents();
    void describe();

    Settings settings_;
    Registry registry_;
    Instance *instance_ = nullptr;
    uint64_t described_ = 0;  // the generation the instance's text tells
    Monotonic clock_;
    Lines lines_;
    std::unique_ptr<SharedCache> cache_;
    std::unique_ptr<ServedDirectory> directory_;
    std::unique_ptr<Core> core_;
    DemandBridge bridge_;
    int signalFd_ = -1, inotifyFd_ = -1, epollFd_ = -1;
    int dirWatch_ = -1, parentWatch_ = -1, incomingWatch_ = -1;
    bool staging_ = false;  // updates can be handed over in DIRECTORY/.incoming
    uint32_t lock_ = 0, event_ = 0;
    struct DirectoryIdentity {
        bool exists = false;
        dev_t device = 0;
        ino_t inode = 0;
        bool operator==(const DirectoryIdentity &) const = default;
    };
    DirectoryIdentity watched_;  // the directory the watch is on
    bool refused_ = false;       // the path came to name a directory not served
};

}  // namespace kxcached
