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
//  - a wait for the write lock or a grace period never hides a SIGTERM.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "registry.h"

namespace kxcached {

struct Settings {
    std::string directory;
    int locale = 0;          // the locale to load first; 0 = none until demand
    long gid = -1;           // group of the objects; -1 = the primary group
    int graceMs = 200;
    bool keep = false;       // leave the objects when stopping
};

class Service {
  public:
    explicit Service(Settings settings);
    ~Service();
    Service(const Service &) = delete;
    Service &operator=(const Service &) = delete;

    // Takes the signals, checks and makes the objects and installs the
    // segments. False (with a line) when the service cannot start.
    bool start();
    // Serves until SIGTERM or SIGINT.
    void run();
    // Removes the objects (unless kept) and lets the instance go.
    void stop();

  private:
    using Clock = std::chrono::steady_clock;

    // Signals.
    void takeSignals(int timeoutMs);
    bool pause(int ms);
    bool writeLock();

    // Segments.
    uint32_t buildStaged(const char *name, const kxcache::Image &bytes, unsigned mode);
    bool publishFull(int locale);
    bool publishControl(int resetLocale = 0);
    void removeSegment(const char *name, uint32_t &handle);
    bool install();

    // Changes.
    // False when a control holding an index of a withdrawn file may still be
    // live.
    bool withdraw(const bool slots[kLocaleCount][3]);
    void watchDirectory();
    bool directoryReplaced() const;
    void followDirectory();
    void rebuild();
    void takeBatch();
    // The number of files found changed (and withdrawn).
    int noticeChanges(bool all, const bool named[kLocaleCount][3]);
    void readDirectoryEvents();
    void loadMostWanted();

    Settings settings_;
    Registry registry_;
    int signalFd_ = -1, inotifyFd_ = -1, dirWatch_ = -1, incomingWatch_ = -1;
    bool stopping_ = false, reloading_ = false;
    bool serving_ = false;  // installed: directory events are acted on
    bool staging_ = false;  // updates can be handed over in DIRECTORY/.incoming
    uint32_t lock_ = 0, event_ = 0, english_ = 0, nonEnglish_ = 0, control_ = 0;
    int loaded_ = 0;        // the locale the live control names
    int wanted_ = 0;        // the locale that should be loaded
    bool withdrawn_[kLocaleCount][3] = {};
    bool controlStale_ = false;  // the live control may hold an index of a withdrawn file
    struct DirectoryIdentity {
        bool exists = false;
        dev_t device = 0;
        ino_t inode = 0;
        bool operator==(const DirectoryIdentity &) const = default;
    };
    DirectoryIdentity watched_;  // the directory the watch is on
    bool rebuildDue_ = false;
    Clock::time_point rebuildAt_;
};

}  // namespace kxcached
