// The cache soak test: many client processes look up every message of a
// registry in English and two other locales through the public interface
// while the real cache service switches the loaded locale on their demand
// and the registry is updated again and again. Every answer is checked
// against the text expected for its identifier, locale and generation;
// a watchdog counts lookups that hang.
//
//   soak [--mode update|kill|copy] [--duration S] [--updates N] [--clients N]
//        [--messages N] [--hang-ms MS] [--grace-ms MS] [--copy-style rename|inplace]
//        [--seed N] [--service PATH]
//
// update: updates through the service's update path; pass = 0 wrong, 0 hangs.
// kill:   the same while the service is killed (SIGKILL) at random moments,
//         also while it installs and while it updates, and restarted; and
//         the update command itself killed midway.
// copy:   files copied into the served directory by hand, outside the update
//         path: the wrong answers and the window they came in are measured
//         and printed; they do not fail the run.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bytes.h"
#include "cache_layout.h"
#include "kxmsgreg.h"
#include "kxsupt.h"
#include "regwriter.h"
#include "soak_check.h"
#include "soak_service.h"

#ifndef MSGREGCACHED
#define MSGREGCACHED "msgregcached"
#endif

namespace {

using kxsoak::Verdict;

constexpr int kMaxClients = 64;
constexpr int kSampleBytes = 160;
constexpr uint32_t kMaxGenerations = 8192;
// The least time between two copies by hand: longer than the window a
// copy is expected to leave, so that each copy's window is seen whole.
constexpr int kCopyGapMs = 600;
// Loads of a non-English locale that a passing run must have seen.
constexpr int kMinSwitches = 4;
const char *const kLocales[3] = {"en", "fr", "de"};

enum class Mode { Update, Kill, Copy };

struct Options {
    Mode mode = Mode::Update;
    double duration = 5;
    int updates = 20;
    int clients = 8;
    uint32_t messages = 300;
    int hangMs = 2000;
    int graceMs = 50;
    bool copyInPlace = false;
    uint32_t seed = 0;
    std::string service = MSGREGCACHED;
};

// One client's counts and its first wrong answer of each kind. Written by
// the client; the watchdog reads busySince and what while it runs, the rest
// is read after the client exited.
struct ClientSlot {
    std::atomic<uint32_t> busySince;  // ms since the start + 1 while a lookup runs, else 0
    std::atomic<uint32_t> sequence;   // lookups begun
    std::atomic<uint32_t> what;       // message number * 4 + locale of the running lookup
    uint64_t lookups;
    uint64_t verdicts[kxsoak::kVerdictCount];
    char sample[kxsoak::kVerdictCount][kSampleBytes];
    // Copy mode: the wrong answer of each kind that came longest after its
    // copy's files were all in place, and how long after.
    uint32_t lateAfter[kxsoak::kVerdictCount];
    char late[kxsoak::kVerdictCount][kSampleBytes];
};

// Shared by the harness and its clients (an anonymous shared mapping made
// before the fork). 32-bit atomics only: lock-free on every target.
struct Shared {
    std::atomic<uint32_t> go;
    std::atomic<uint32_t> stop;
    // Generations 0..announced existed or are being installed; generation
    // `installed` was completely in place before the current time.
    std::atomic<uint32_t> announced;
    std::atomic<uint32_t> installed;
    // By generation: when it was announced (ms since the start), and the
    // wrong answers given while it was the newest, with the time of the
    // last one: the copy mode's window.
    std::atomic<uint32_t> announcedAt[kMaxGenerations];
    std::atomic<uint32_t> placedAt[kMaxGenerations];  // copy mode: when all its files were in place
    std::atomic<uint32_t> wrongIn[kMaxGenerations];
    std::atomic<uint32_t> lastWrongAt[kMaxGenerations];
    int64_t startNs;
    ClientSlot clients[kMaxClients];
};

Shared *shared = nullptr;

// SIGINT or SIGTERM ends a long run early, with its counts and its
// clean-up (the clients and the service end with it in any case: they get
// SIGKILL when the harness dies).
volatile sig_atomic_t interrupted = 0;
void onInterrupt(int) { interrupted = 1; }

int64_t nowNs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}
uint32_t elapsedMs() { return uint32_t((nowNs() - shared->startNs) / 1000000); }
void sleepMs(int ms) {
    if (ms > 0) usleep(useconds_t(ms) * 1000);
}

// ---- Registry files ----

bool writeAtomically(const std::string &dir, const std::string &name, const std::vector<uint8_t> &bytes) {
    const std::string temp = dir + "/." + name + ".tmp";
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size()) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    ok = ok && rename(temp.c_str(), (dir + "/" + name).c_str()) == 0;
    if (const int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
        fsync(d);
        close(d);
    }
    return ok;
}

// As a person copying a file in does: to a temporary name, then renamed
// over the old one (no fsync).
bool writeByRename(const std::string &dir, const std::string &name, const std::vector<uint8_t> &bytes) {
    const std::string temp = dir + "/." + name + ".copy";
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    ok = close(fd) == 0 && ok;
    return ok && rename(temp.c_str(), (dir + "/" + name).c_str()) == 0;
}

// Or the file truncated and rewritten in place.
bool writeInPlace(const std::string &path, const std::vector<uint8_t> &bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool ok = write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    return close(fd) == 0 && ok;
}

// The messages files of a generation into `dir`.
bool writeGeneration(const std::string &dir, uint32_t generation, uint32_t messages) {
    for (const char *locale : kLocales)
        if (!writeAtomically(dir, kxreg::fileNameOf(kxreg::kDbMessages, locale),
                             kxsoak::messagesFile(locale, generation, messages)))
            return false;
    return true;
}

bool writeMaps(const std::string &dir) {
    for (const char *locale : kLocales)
        if (!writeAtomically(dir, kxreg::fileNameOf(kxreg::kDbStringMap, locale), kxsoak::stringMapFile(locale)) ||
            !writeAtomically(dir, kxreg::fileNameOf(kxreg::kDbNumericMap, locale), kxsoak::numericMapFile(locale)))
            return false;
    return true;
}

void removeTree(const std::string &path) {
    if (DIR *dir = opendir(path.c_str())) {
        while (dirent *e = readdir(dir)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            const std::string child = path + "/" + name;
            struct stat st;
            if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                removeTree(child);
            else
                unlink(child.c_str());
        }
        closedir(dir);
    }
    rmdir(path.c_str());
}

// Every object of the name space: segments, locks and instance objects are
// /dev/shm/<prefix>..., events /dev/shm/sem.<prefix>...
void removeObjects(const std::string &prefix) {
    if (DIR *dir = opendir("/dev/shm")) {
        while (dirent *e = readdir(dir)) {
            const std::string name = e->d_name;
            if (name.rfind(prefix, 0) == 0 || name.rfind("sem." + prefix, 0) == 0)
                unlink(("/dev/shm/" + name).c_str());
        }
        closedir(dir);
    }
}

// ---- Clients ----

void client(int index, const Options &options) {
    ClientSlot &slot = shared->clients[index];
    std::vector<std::string> ids;
    for (uint32_t n = 0; n < options.messages; ++n) ids.push_back(kxsoak::messageId(n));
    while (!shared->go.load() && !shared->stop.load()) sleepMs(1);
    char text[512];
    for (uint32_t pass = 0; !shared->stop.load(std::memory_order_relaxed); ++pass) {
        // Blocks of one locale, in an order that differs between clients
        // and passes, so that demand moves between the two locales.
        for (uint32_t block = 0; block < 3; ++block) {
            const uint32_t l = (block + pass + uint32_t(index)) % 3;
            const char *locale = kLocales[l];
            const uint32_t first = (pass * 37 + uint32_t(index) * 101) % options.messages;
            for (uint32_t k = 0; k < options.messages; ++k) {
                if (shared->stop.load(std::memory_order_relaxed)) return;
                const uint32_t n = (first + k) % options.messages;
                std::memset(text, 0, sizeof text);
                const uint32_t installed = shared->installed.load();
                slot.what.store(n * 4 + l, std::memory_order_relaxed);
                slot.sequence.fetch_add(1, std::memory_order_relaxed);
                slot.busySince.store(elapsedMs() + 1);
                const int32_t status = MsgRegGetMessageByMsgID(ids[n].c_str(), locale, nullptr, text,
                                                               sizeof text - 1);
                slot.busySince.store(0);
                // Read after the answer: a generation announced while the
                // lookup ran is one that existed.
                const uint32_t announced = shared->announced.load();
                uint32_t generation = 0;
                const Verdict v = kxsoak::judge(status, text, ids[n], locale, installed, announced, &generation);
                ++slot.lookups;
                ++slot.verdicts[int(v)];
                if (v == Verdict::Right) continue;
                const uint32_t at = elapsedMs();
                const uint32_t g = std::min(announced, kMaxGenerations - 1);
                shared->wrongIn[g].fetch_add(1);
                for (uint32_t last = shared->lastWrongAt[g].load();
                     last < at && !shared->lastWrongAt[g].compare_exchange_weak(last, at);) {
                }
                char *sample = slot.sample[int(v)];
                if (sample[0] == '\0')
                    std::snprintf(sample, kSampleBytes, "at %u ms: %s %s -> status %d \"%.80s\" (generations %u..%u)",
                                  at, ids[n].c_str(), locale, int(status), text, installed, announced);
                const uint32_t placed = shared->placedAt[g].load();
                if (placed != 0 && at > placed && at - placed > slot.lateAfter[int(v)]) {
                    slot.lateAfter[int(v)] = at - placed;
                    std::snprintf(slot.late[int(v)], kSampleBytes, "%s %s -> status %d \"%.60s\" (generations %u..%u)",
                                  ids[n].c_str(), locale, int(status), text, installed, announced);
                }
            }
        }
    }
}

// ---- The run ----

struct Totals {
    uint64_t lookups = 0, verdicts[kxsoak::kVerdictCount] = {};
    uint64_t wrong() const {
        uint64_t n = 0;
        for (int v = 1; v < kxsoak::kVerdictCount; ++v) n += verdicts[v];
        return n;
    }
};

struct Counts {
    uint64_t hangs = 0;
    uint64_t updates = 0, updatesFailed = 0;
    uint64_t kills = 0, killsInstalling = 0, killsUpdating = 0, restarts = 0, startFailures = 0;
    uint64_t updatersKilled = 0;
    uint64_t updatesWithoutService = 0;
    uint64_t observedSwitches = 0;
};

// Counts lookups that run past the hang limit, each once.
void watchdog(const Options &options, Counts &counts, std::atomic<bool> &done) {
    std::vector<uint32_t> counted(size_t(options.clients), UINT32_MAX);
    while (!done.load()) {
        for (int c = 0; c < options.clients; ++c) {
            ClientSlot &slot = shared->clients[c];
            const uint32_t since = slot.busySince.load();
            const uint32_t sequence = slot.sequence.load();
            // The time after the start of the lookup: taken before, a
            // lookup begun in between would seem to have run for ever.
            const uint32_t now = elapsedMs();
            if (since == 0 || now < since - 1 || now - (since - 1) < uint32_t(options.hangMs) ||
                counted[size_t(c)] == sequence)
                continue;
            counted[size_t(c)] = sequence;
            ++counts.hangs;
            const uint32_t what = slot.what.load();
            std::printf("soak: hang: client %d, %s %s, running for %u ms\n", c,
                        kxsoak::messageId(what / 4).c_str(), kLocales[what % 4 % 3], now - (since - 1));
            std::fflush(stdout);
        }
        sleepMs(50);
    }
}

// Counts changes of the loaded locale as the control segment shows them (a
// lower bound: a sample can miss a switch and back).
void observer(Counts &counts, std::atomic<bool> &done) {
    uint16_t last = 0;
    while (!done.load()) {
        if (const uint32_t h = SMSharedMemOpen(kx::cache::kControlName)) {
            const auto *bytes = static_cast<const uint8_t *>(SMSharedMemGetAddressPtr(h));
            if (bytes && SMSharedMemGetSize(h) >= kx::cache::kControlHeaderSize) {
                const uint16_t loaded = kx::loadBe16(bytes + kx::cache::kLoadedLocaleAt);
                if (loaded != 0 && loaded != last) {
                    if (last != 0) ++counts.observedSwitches;
                    last = loaded;
                }
            }
            SMSharedMemFree(h);
        }
        sleepMs(2);
    }
}

class Run {
  public:
    Run(const Options &options, const std::string &base)
        : options_(options), dir_(base + "/registry"), stageRoot_(base + "/stage"), rng_(options.seed),
          service_(commands(options), dir_) {}

    static kxsoak::ServiceCommands commands(const Options &options) {
        kxsoak::ServiceCommands c;
        c.program = options.service;
        c.graceMs = options.graceMs;
        return c;
    }

    const kxsoak::ServiceCommands &service() const { return service_.commands(); }
    Counts &counts() { return counts_; }
    uint64_t switches() { return service_.switches(); }
    std::vector<std::string> lastLines() { return service_.lastLines(); }

    bool start(const std::string &locale = "") {
        if (!service_.start(locale)) return false;
        if (service_.waitInstalled(startLimitMs())) return true;
        ++counts_.startFailures;
        std::printf("soak: the service did not install\n");
        service_.kill9();
        return false;
    }
    void stop() {
        service_.stop(10000);
        kxsoak::runCommand(service().remove(), 10000, nullptr);
    }

    // One new generation through the update path; `killAfterMs` >= 0 kills
    // the service that long after the update began.
    bool update(int killAfterMs = -1) {
        const uint32_t generation = announce();
        const bool ok = updateByCommand(generation, killAfterMs);
        if (ok) {
            ++counts_.updates;
            shared->installed.store(generation);
        } else {
            ++counts_.updatesFailed;
        }
        return ok;
    }

    // A service killed now, then started again.
    void killNow() {
        service_.kill9();
        ++counts_.kills;
        restart();
    }
    // A service killed while it installs, then started again.
    void killInstalling() {
        if (service_.running()) service_.kill9();
        service_.start(rng_() % 2 ? "fr" : "de");
        usleep(useconds_t(rng_() % (uint32_t(std::max(1, installMs_)) * 1000 + 1)));
        service_.kill9();
        ++counts_.kills;
        ++counts_.killsInstalling;
        restart();
    }
    // A service killed, an update made while none runs, a restart.
    void updateWithoutService() {
        service_.kill9();
        ++counts_.kills;
        sleepMs(int(rng_() % 20));
        if (update()) ++counts_.updatesWithoutService;
        if (!service_.running()) restart();
    }
    // The update command itself killed at a random moment: its generation
    // may come into place later (the next update or service finishes a
    // batch it left) or never; either is right, a mix of two is not.
    void killUpdater() {
        const uint32_t generation = announce();
        updateByCommand(generation, int(rng_() % uint32_t(std::max(1, updateMs_) + 1)), true);
        ++counts_.updatersKilled;
    }
    void killDuringUpdate() {
        update(int(rng_() % uint32_t(std::max(1, updateMs_) + 1)));
        ++counts_.killsUpdating;
        if (!service_.running()) restart();
    }

    // The next generation copied in by hand, outside the update path.
    void copyByHand() {
        const uint32_t generation = announce();
        for (const char *locale : kLocales) {
            const std::string name = kxreg::fileNameOf(kxreg::kDbMessages, locale);
            const auto bytes = kxsoak::messagesFile(locale, generation, options_.messages);
            if (options_.copyInPlace)
                writeInPlace(dir_ + "/" + name, bytes);
            else
                writeByRename(dir_, name, bytes);
        }
        // The files are in place: from now on an answer of an older
        // generation is stale, and counts in the copy's window.
        shared->placedAt[generation].store(elapsedMs());
        shared->installed.store(generation);
        ++counts_.updates;
    }

    std::mt19937 &rng() { return rng_; }
    void measureInstall(int ms) { installMs_ = ms; }
    // How long the updates not disturbed by a kill took: median and longest.
    std::pair<int, int> updateTimes() const {
        std::vector<int> t = updateTimes_;
        if (t.empty()) return {0, 0};
        std::sort(t.begin(), t.end());
        return {t[t.size() / 2], t.back()};
    }

  private:
    static uint32_t announce() {
        const uint32_t generation = shared->announced.load() + 1;
        if (generation < kMaxGenerations) shared->announcedAt[generation].store(elapsedMs());
        shared->announced.store(generation);
        return generation;
    }

    int startLimitMs() const { return getenv("KXMR_TEST_EMULATOR") ? 60000 : 20000; }

    // After a random stretch with no service, in which lookups meet what
    // the killed one left; the new one loads one of the locales first, or
    // none.
    void restart() {
        sleepMs(int(rng_() % 100));
        ++counts_.restarts;
        const char *first[3] = {"", "fr", "de"};
        start(first[rng_() % 3]);
    }

    // The service's own update command: the files of the generation staged
    // in a directory of their own and handed over.
    // `killAfterMs` >= 0 kills the service, or with `killUpdater` the
    // update command, that long after it began.
    bool updateByCommand(uint32_t generation, int killAfterMs, bool killUpdater = false) {
        const std::string stage = stageRoot_ + "/g" + std::to_string(generation);
        mkdir(stageRoot_.c_str(), 0755);
        mkdir(stage.c_str(), 0755);
        if (!writeGeneration(stage, generation, options_.messages)) return false;
        const int64_t began = nowNs();
        const std::string said = stageRoot_ + "/said-" + std::to_string(generation);
        const pid_t pid = kxsoak::spawnCommand(service().update(stage, dir_), said);
        if (pid < 0) return false;
        if (killAfterMs >= 0) {
            sleepMs(killAfterMs);
            if (killUpdater) {
                kill(pid, SIGKILL);
            } else {
                service_.kill9();
                ++counts_.kills;
            }
        }
        const int status = kxsoak::waitCommand(pid, startLimitMs());
        if (killAfterMs < 0) noteUpdateMs(int((nowNs() - began) / 1000000));
        removeTree(stage);
        if (status != 0 && killAfterMs < 0) {
            std::printf("soak: update to generation %u: the update command gave %d\n", generation, status);
            // What it said, the first few times.
            if (++failuresShown_ <= 3)
                if (FILE *f = std::fopen(said.c_str(), "r")) {
                    char line[256];
                    while (std::fgets(line, sizeof line, f)) std::printf("soak: update command: %s", line);
                    std::fclose(f);
                }
        }
        unlink(said.c_str());
        return status == 0;
    }

    void noteUpdateMs(int ms) {
        updateMs_ = ms;
        updateTimes_.push_back(ms);
    }

    const Options &options_;
    std::string dir_, stageRoot_;
    std::mt19937 rng_;
    kxsoak::Service service_;
    Counts counts_;
    int installMs_ = 20, updateMs_ = 20;
    std::vector<int> updateTimes_;
    int failuresShown_ = 0;
};

bool parse(int argc, char **argv, Options &o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        const char *value = hasValue ? argv[i + 1] : "";
        if (a == "--mode" && hasValue) {
            const std::string m = value;
            if (m == "update") o.mode = Mode::Update;
            else if (m == "kill") o.mode = Mode::Kill;
            else if (m == "copy") o.mode = Mode::Copy;
            else return false;
        } else if (a == "--duration" && hasValue) {
            o.duration = std::atof(value);
        } else if (a == "--updates" && hasValue) {
            o.updates = std::atoi(value);
        } else if (a == "--clients" && hasValue) {
            o.clients = std::clamp(std::atoi(value), 1, kMaxClients);
        } else if (a == "--messages" && hasValue) {
            o.messages = uint32_t(std::clamp(std::atoi(value), 1, 9999));
        } else if (a == "--hang-ms" && hasValue) {
            o.hangMs = std::max(1, std::atoi(value));
        } else if (a == "--grace-ms" && hasValue) {
            o.graceMs = std::max(0, std::atoi(value));
        } else if (a == "--copy-style" && hasValue) {
            o.copyInPlace = std::string(value) == "inplace";
        } else if (a == "--seed" && hasValue) {
            o.seed = uint32_t(std::strtoul(value, nullptr, 10));
        } else if (a == "--service" && hasValue) {
            o.service = value;
        } else {
            return false;
        }
        ++i;
    }
    return true;
}

const char *modeName(Mode m) { return m == Mode::Update ? "update" : m == Mode::Kill ? "kill" : "copy"; }

// The copy mode's measure: for each copy, the wrong answers given before
// the next one, how long the copy itself took, and how long after its
// files were all in place the last wrong answer came (0 when none came
// after). A window still open when the next copy came is counted as such.
void reportWindows() {
    const uint32_t newest = std::min(shared->announced.load(), kMaxGenerations - 1);
    std::vector<uint32_t> copying, after;
    uint32_t withWrong = 0, open = 0;
    uint64_t wrongTotal = 0;
    for (uint32_t g = 1; g <= newest; ++g) {
        const uint32_t wrong = shared->wrongIn[g].load();
        const uint32_t from = shared->announcedAt[g].load(), placed = shared->placedAt[g].load();
        const uint32_t last = wrong ? shared->lastWrongAt[g].load() : placed;
        copying.push_back(placed - from);
        after.push_back(last > placed ? last - placed : 0);
        withWrong += wrong != 0;
        wrongTotal += wrong;
        if (wrong && g < newest && shared->announcedAt[g + 1].load() - last < 10) ++open;
    }
    auto median = [](std::vector<uint32_t> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v[v.size() / 2];
    };
    auto most = [](const std::vector<uint32_t> &v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); };
    std::printf("soak: copies followed by stale answers: %u of %zu (%u still answered stale when the next copy "
                "came), %" PRIu64 " stale answers in all\n",
                withWrong, after.size(), open, wrongTotal);
    std::printf("soak: window of a copy: the copy took %u ms (median, max %u); stale answers went on "
                "%u ms after its files were in place (median, max %u)\n",
                median(copying), most(copying), median(after), most(after));
    for (uint32_t g = 1; g <= newest && g <= 5; ++g)
        std::printf("soak: copy %u: %u stale answers, copied in %u ms, the last one %u ms after\n", g,
                    shared->wrongIn[g].load(), copying[g - 1], after[g - 1]);
}

}  // namespace

int main(int argc, char **argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: soak [--mode update|kill|copy] [--duration S] [--updates N] [--clients N]\n"
                     "            [--messages N] [--hang-ms MS] [--grace-ms MS]\n"
                     "            [--copy-style rename|inplace] [--seed N] [--service PATH]\n");
        return 2;
    }
    if (options.seed == 0) options.seed = uint32_t(getpid()) ^ uint32_t(nowNs());
    // The library searches this directory before $MSGREGFILEPATH: a file
    // of the run's there would answer instead of the run's own.
    for (const char *locale : kLocales) {
        const std::string fixed = "/usr/local/lib/msgreg/" + kxreg::fileNameOf(kxreg::kDbMessages, locale);
        struct stat st;
        if (stat(fixed.c_str(), &st) == 0) {
            std::printf("soak: skipped: %s exists and would be searched first\n", fixed.c_str());
            return 77;
        }
    }

    // A name space and a directory of the run's own.
    const std::string prefix = "kxsoak" + std::to_string(getpid()) + "_";
    setenv("KXSUPT_NAME_PREFIX", prefix.c_str(), 1);
    const char *tmp = getenv("TMPDIR");
    std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/kxsoak.XXXXXX";
    if (!mkdtemp(base.data())) {
        std::perror("soak: mkdtemp");
        return 1;
    }
    const std::string dir = base + "/registry", empty = base + "/cwd";
    mkdir(dir.c_str(), 0755);
    mkdir(empty.c_str(), 0755);
    setenv("MSGREGFILEPATH", dir.c_str(), 1);
    if (chdir(empty.c_str()) != 0 || !writeMaps(dir) || !writeGeneration(dir, 0, options.messages)) {
        std::printf("soak: cannot lay out the registry in %s\n", dir.c_str());
        removeTree(base);
        return 1;
    }
    removeObjects(prefix);

    void *memory = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        std::perror("soak: mmap");
        return 1;
    }
    shared = new (memory) Shared();
    shared->startNs = nowNs();

    // The clients first, while this process has no threads and has not used
    // the library; they wait for the service.
    struct sigaction onStop = {};
    onStop.sa_handler = onInterrupt;
    sigaction(SIGINT, &onStop, nullptr);
    sigaction(SIGTERM, &onStop, nullptr);
    std::vector<pid_t> clients;
    const pid_t parent = getpid();
    for (int c = 0; c < options.clients; ++c) {
        const pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(1);
            client(c, options);
            _exit(0);
        }
        if (pid > 0) clients.push_back(pid);
    }

    int status = 0;
    {
        Run run(options, base);
        std::printf("soak: mode %s, %d clients, %u messages x 3 locales, %.1f s, at least %d updates, "
                    "grace %d ms, seed %u\n",
                    modeName(options.mode), options.clients, options.messages, options.duration,
                    options.updates, options.graceMs, options.seed);
        std::fflush(stdout);
        const std::string unknown = run.service().check();
        if (!unknown.empty()) std::printf("soak: the service is not the one this harness drives: %s\n", unknown.c_str());
        const int64_t installBegan = nowNs();
        const bool started = unknown.empty() && run.start();
        run.measureInstall(int((nowNs() - installBegan) / 1000000));
        shared->go.store(1);

        std::atomic<bool> done{false};
        std::thread dog(watchdog, std::cref(options), std::ref(run.counts()), std::ref(done));
        std::thread look(observer, std::ref(run.counts()), std::ref(done));

        const int64_t end = nowNs() + int64_t(options.duration * 1e9);
        // Past the duration the run goes on only until the updates asked for
        // are made, and never past this: a service that stopped taking
        // updates fails the run instead of holding it.
        const int64_t hardEnd = end + int64_t(getenv("KXMR_TEST_EMULATOR") ? 180 : 60) * 1000000000;
        // Updates spread over the run, and at most half a second apart in a
        // long one. Copies come at a steady pace with time between them to
        // see how long each one's wrong answers last.
        const int interval = std::min(500, int(options.duration * 1000 / (options.updates + 1)));
        Counts &counts = run.counts();
        while (started && !interrupted &&
               (nowNs() < end || (counts.updates < uint64_t(options.updates) && nowNs() < hardEnd))) {
            if (options.mode == Mode::Copy)
                sleepMs(std::max(interval, kCopyGapMs));
            else
                sleepMs(int(run.rng()() % uint32_t(interval + 1)));
            switch (options.mode) {
                case Mode::Update:
                    run.update();
                    break;
                case Mode::Copy:
                    run.copyByHand();
                    break;
                case Mode::Kill:
                    switch (run.rng()() % 6) {
                        case 0: run.update(); break;
                        case 1: run.killNow(); break;
                        case 2: run.killInstalling(); break;
                        case 3: run.killDuringUpdate(); break;
                        case 4: run.updateWithoutService(); break;
                        case 5: run.killUpdater(); break;
                    }
                    break;
            }
            if (shared->announced.load() + 1 >= kMaxGenerations) break;
        }
        // A last quiet stretch: lookups after the last change.
        sleepMs(std::min(500, interval * 2));

        shared->stop.store(1);
        // Clients end at their next lookup; one that does not within the
        // hang limit (and a margin) is stuck and counted by the watchdog.
        const int64_t limit = nowNs() + int64_t(options.hangMs + 5000) * 1000000;
        for (pid_t &pid : clients) {
            int st = 0;
            while (waitpid(pid, &st, WNOHANG) == 0 && nowNs() < limit) sleepMs(5);
        }
        done.store(true);
        dog.join();
        look.join();
        for (pid_t pid : clients) {
            int st = 0;
            if (waitpid(pid, &st, WNOHANG) == 0) {
                std::printf("soak: client %d did not end: killed\n", int(pid));
                kill(pid, SIGKILL);
                waitpid(pid, &st, 0);
            } else if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
                std::printf("soak: client %d ended with status 0x%x\n", int(pid), unsigned(st));
                status = 1;
            }
        }
        run.stop();

        Totals totals;
        for (int c = 0; c < options.clients; ++c) {
            const ClientSlot &slot = shared->clients[c];
            totals.lookups += slot.lookups;
            for (int v = 0; v < kxsoak::kVerdictCount; ++v) totals.verdicts[v] += slot.verdicts[v];
        }
        // A copy by hand is documented to give wrong answers for a moment:
        // what the copy runs count is that window, a measurement.
        const bool copyMode = options.mode == Mode::Copy;
        std::printf("soak: lookups %" PRIu64 ", right %" PRIu64 ", %s %" PRIu64 ", hangs %" PRIu64 "\n",
                    totals.lookups, totals.verdicts[0],
                    copyMode ? "stale answers inside the documented hand-copy window:" : "wrong", totals.wrong(),
                    counts.hangs);
        std::printf("soak: %s by kind:", copyMode ? "answers inside the hand-copy window" : "wrong");
        for (int v = 1; v < kxsoak::kVerdictCount; ++v)
            std::printf(" %s %" PRIu64, kxsoak::verdictName(Verdict(v)), totals.verdicts[v]);
        std::printf("\n");
        std::printf("soak: locale switches: %" PRIu64 " reported by the service, %" PRIu64 " observed\n",
                    run.switches(), counts.observedSwitches);
        std::printf("soak: %s %" PRIu64 " (failed %" PRIu64 "), generations 0..%u\n",
                    options.mode == Mode::Copy ? "copies by hand" : "updates", counts.updates,
                    counts.updatesFailed, shared->announced.load());
        if (options.mode != Mode::Copy) {
            const auto [median, longest] = run.updateTimes();
            std::printf("soak: an update took %d ms (median), %d ms at most\n", median, longest);
        }
        if (options.mode == Mode::Kill)
            std::printf("soak: service kills %" PRIu64 " (while installing %" PRIu64 ", while updating %" PRIu64
                        "), updates with no service %" PRIu64 ", restarts %" PRIu64 ", failed starts %" PRIu64
                        ", update commands killed %" PRIu64 "\n",
                        counts.kills, counts.killsInstalling, counts.killsUpdating, counts.updatesWithoutService,
                        counts.restarts, counts.startFailures, counts.updatersKilled);
        if (options.mode == Mode::Copy) {
            reportWindows();
            for (int v = 1; v < kxsoak::kVerdictCount; ++v) {
                int latest = -1;
                for (int c = 0; c < options.clients; ++c)
                    if (shared->clients[c].late[v][0] &&
                        (latest < 0 || shared->clients[c].lateAfter[v] > shared->clients[latest].lateAfter[v]))
                        latest = c;
                if (latest >= 0)
                    std::printf("soak: latest %s answer, %u ms after the files were in place: %s\n",
                                kxsoak::verdictName(Verdict(v)), shared->clients[latest].lateAfter[v],
                                shared->clients[latest].late[v]);
            }
        }
        // The first wrong answers of each kind: a few of a failing run, one
        // of a copy run (whose latest ones are above).
        const int samples = options.mode == Mode::Copy ? 1 : 3;
        for (int v = 1; v < kxsoak::kVerdictCount; ++v)
            for (int c = 0, shown = 0; c < options.clients && shown < samples; ++c)
                if (shared->clients[c].sample[v][0]) {
                    std::printf("soak: %s: client %d %s\n", kxsoak::verdictName(Verdict(v)), c,
                                shared->clients[c].sample[v]);
                    ++shown;
                }

        const bool fails = options.mode != Mode::Copy;
        if (!started) {
            std::printf("soak: FAIL: the service did not start\n");
            for (const auto &line : run.lastLines()) std::printf("soak: service: %s\n", line.c_str());
            status = 1;
        } else if (totals.lookups == 0) {
            std::printf("soak: FAIL: no lookups\n");
            status = 1;
        } else if (counts.hangs > 0) {
            std::printf("soak: FAIL: %" PRIu64 " hangs\n", counts.hangs);
            status = 1;
        } else if (fails && totals.wrong() > 0) {
            std::printf("soak: FAIL: %" PRIu64 " wrong answers\n", totals.wrong());
            status = 1;
        } else if (fails && counts.updates < uint64_t(options.updates)) {
            std::printf("soak: FAIL: %" PRIu64 " updates made, %d wanted\n", counts.updates, options.updates);
            status = 1;
        } else if (fails && run.switches() < kMinSwitches) {
            // Without switches the run has not shown what it is for.
            std::printf("soak: FAIL: the service loaded a locale %" PRIu64 " times, %d wanted\n", run.switches(),
                        kMinSwitches);
            status = 1;
        } else {
            std::printf("soak: %s\n", fails ? "PASS" : "measured (not a pass/fail check)");
        }
        if (status != 0)
            for (const auto &line : run.lastLines()) std::printf("soak: service: %s\n", line.c_str());
    }
    removeObjects(prefix);
    removeTree(base);
    return status;
}
