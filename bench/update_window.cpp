// The window that a registry file changed behind the cache service's back
// leaves open, against the service's own update path.
//
// Runs msgregcached over a temporary registry directory (its own object name
// space), with client processes looking every message up in en, fr (loaded)
// and de (FILE index) and checking each answer against its identifier. Then,
// round after round, replaces mrmessages-de.bin:
//   rename  a new file renamed over the old one by hand;
//   cp      the old file rewritten in place by hand (truncated, then written);
//   reload  through `msgregcached reload`.
// For the hand-made changes it times how long the old FILE index stays
// published after the change began (until the service renames a control
// segment without it over the old one), and for every way it counts the
// lookups that answered with another message's text.
//
//   update_window [--rounds N] [--clients N] [--grace MS]
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cache_layout.h"
#include "kxmsgreg.h"
#include "regwriter.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMessages = 200;
const char *const kLocales[] = {"en", "fr", "de"};

std::string idOf(int i) { return "M" + std::to_string(i); }

// Generation g: lengths and order change with g, so that an index of one
// generation points at another message's record in the next.
std::vector<uint8_t> generation(const std::string &locale, int g) {
    kxreg::FileSpec file;
    for (int k = 0; k < kMessages; ++k) {
        const int i = 1 + (k + g * 17) % kMessages;
        kxreg::Record r;
        r.key = kxreg::crc32(idOf(i));
        r.mrtype = 1;
        r.items.push_back(kxreg::Item::text(
            3, idOf(i) + " " + locale + " g" + std::to_string(g) + std::string(size_t((g * 7 + i) % 13), '.')));
        file.records.push_back(std::move(r));
    }
    return kxreg::buildImageOrDie(file);
}

struct Counts {
    long lookups = 0, wrong = 0, failed = 0;
};

// Client processes: each looks up every message in every locale until its
// stop pipe ends, then reports its counts.
class Clients {
  public:
    explicit Clients(int n) {
        int stop[2], report[2];
        if (pipe(stop) != 0 || pipe(report) != 0) std::exit(1);
        fcntl(stop[0], F_SETFL, O_NONBLOCK);
        for (int c = 0; c < n; ++c) {
            const pid_t pid = fork();
            if (pid == 0) {
                close(stop[1]);
                close(report[0]);
                run(stop[0], report[1]);
            }
            pids_.push_back(pid);
        }
        close(stop[0]);
        close(report[1]);
        stop_ = stop[1];
        report_ = report[0];
    }
    Counts finish() {
        close(stop_);
        for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
        Counts total;
        char text[4096] = {};
        size_t got = 0;
        for (ssize_t n; (n = read(report_, text + got, sizeof text - 1 - got)) > 0;) got += size_t(n);
        close(report_);
        for (char *at = text; *at;) {
            long l, w, f;
            int used = 0;
            if (std::sscanf(at, "%ld %ld %ld\n%n", &l, &w, &f, &used) != 3 || used == 0) break;
            total.lookups += l;
            total.wrong += w;
            total.failed += f;
            at += used;
        }
        return total;
    }

  private:
    [[noreturn]] static void run(int stop, int report) {
        Counts c;
        char probe;
        while (read(stop, &probe, 1) != 0)
            for (const char *locale : kLocales)
                for (int i = 1; i <= kMessages; ++i) {
                    const std::string id = idOf(i);
                    char buffer[128] = {};
                    ++c.lookups;
                    if (MsgRegGetMessageByMsgID(id.c_str(), locale, nullptr, buffer, sizeof buffer) != MR_OK) {
                        ++c.failed;
                        continue;
                    }
                    const std::string want = id + " " + locale + " g";
                    if (std::strncmp(buffer, want.c_str(), want.size()) != 0) ++c.wrong;
                }
        char line[96];
        const int n = std::snprintf(line, sizeof line, "%ld %ld %ld\n", c.lookups, c.wrong, c.failed);
        if (write(report, line, size_t(n)) != n) _exit(1);
        _exit(0);
    }
    std::vector<pid_t> pids_;
    int stop_ = -1, report_ = -1;
};

// Reads the service's output up to a line that starts with `wanted`.
bool waitLine(int fd, std::string &pending, const char *wanted, int limitMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(limitMs);
    for (;;) {
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (line.rfind(wanted, 0) == 0) return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) return false;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, int(left)) <= 0) continue;
        char buffer[512];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) return false;
        pending.append(buffer, size_t(n));
    }
}

// Waits for the control segment to be renamed into place; microseconds
// since `start`, or -1.
long controlReplaced(int watch, const std::string &controlFile, Clock::time_point start) {
    alignas(struct inotify_event) char buffer[8192];
    for (;;) {
        struct pollfd p = {watch, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) return -1;
        const ssize_t n = read(watch, buffer, sizeof buffer);
        const auto now = Clock::now();
        for (ssize_t at = 0; at < n;) {
            const auto *e = reinterpret_cast<const struct inotify_event *>(buffer + at);
            at += ssize_t(sizeof *e + e->len);
            if ((e->mask & IN_MOVED_TO) && e->len && controlFile == e->name)
                return long(std::chrono::duration_cast<std::chrono::microseconds>(now - start).count());
        }
    }
}

void drain(int watch) {
    char buffer[8192];
    while (read(watch, buffer, sizeof buffer) > 0) {
    }
}

int option(int argc, char **argv, const char *name, int fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
    return fallback;
}

}  // namespace

int main(int argc, char **argv) {
    const int rounds = option(argc, argv, "--rounds", 20);
    const int clients = option(argc, argv, "--clients", 4);
    const int grace = option(argc, argv, "--grace", 50);

    const std::string prefix = "kxwindow" + std::to_string(getpid()) + "_";
    setenv("KXSUPT_NAME_PREFIX", prefix.c_str(), 1);
    char dirTemplate[] = "/tmp/kxwindow-XXXXXX", emptyTemplate[] = "/tmp/kxwindow-cwd-XXXXXX";
    const std::string dir = mkdtemp(dirTemplate), empty = mkdtemp(emptyTemplate);
    setenv("MSGREGFILEPATH", dir.c_str(), 1);
    if (chdir(empty.c_str()) != 0) return 1;
    for (const char *locale : kLocales)
        kxreg::writeFile(dir + "/" + kxreg::fileNameOf(0, locale), generation(locale, 1));

    int out[2];
    if (pipe(out) != 0) return 1;
    const std::string grace_ = std::to_string(grace);
    const pid_t service = fork();
    if (service == 0) {
        dup2(out[1], 1);
        close(out[0]);
        execl(MSGREGCACHED, MSGREGCACHED, "--grace", grace_.c_str(), "--locale", "fr", dir.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string pending;
    if (!waitLine(out[0], pending, "msgregcached: installed", 10000)) {
        std::fprintf(stderr, "update_window: the service did not start\n");
        return 1;
    }

    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    inotify_add_watch(watch, "/dev/shm", IN_MOVED_TO);
    const std::string controlFile = prefix + kx::cache::kControlName;
    const std::string live = dir + "/" + kxreg::fileNameOf(0, "de");
    int g = 1;

    std::printf("update_window: %d rounds, %d clients, grace %d ms, %d messages in en, fr (loaded), de\n", rounds,
                clients, grace, kMessages);
    std::printf("%-7s %8s %10s %10s %10s %10s %7s\n", "way", "rounds", "median us", "max us", "lookups", "wrong",
                "failed");
    for (const char *way : {"rename", "cp", "reload"}) {
        std::vector<long> windows;
        Clients running(clients);
        usleep(100000);
        for (int r = 0; r < rounds; ++r) {
            const std::vector<uint8_t> bytes = generation("de", ++g);
            drain(watch);
            if (std::strcmp(way, "rename") == 0) {
                const std::string temp = dir + "/.new-de";
                kxreg::writeFile(temp, bytes);
                const auto start = Clock::now();
                rename(temp.c_str(), live.c_str());
                windows.push_back(controlReplaced(watch, controlFile, start));
            } else if (std::strcmp(way, "cp") == 0) {
                const auto start = Clock::now();
                kxreg::writeFile(live, bytes);  // truncates and writes in place
                windows.push_back(controlReplaced(watch, controlFile, start));
            } else {
                const std::string source = empty + "/" + kxreg::fileNameOf(0, "de");
                kxreg::writeFile(source, bytes);
                const pid_t pid = fork();
                if (pid == 0) {
                    execl(MSGREGCACHED, MSGREGCACHED, "reload", "--grace", grace_.c_str(), source.c_str(),
                          dir.c_str(), static_cast<char *>(nullptr));
                    _exit(127);
                }
                waitpid(pid, nullptr, 0);
                unlink(source.c_str());
            }
            // The service rebuilds once the file has been left alone.
            waitLine(out[0], pending, "msgregcached: updated", 10000);
            usleep(20000);
        }
        const Counts c = running.finish();
        std::sort(windows.begin(), windows.end());
        if (windows.empty())
            std::printf("%-7s %8d %10s %10s %10ld %10ld %7ld\n", way, rounds, "-", "-", c.lookups, c.wrong, c.failed);
        else
            std::printf("%-7s %8d %10ld %10ld %10ld %10ld %7ld\n", way, rounds, windows[windows.size() / 2],
                        windows.back(), c.lookups, c.wrong, c.failed);
        std::fflush(stdout);
    }

    kill(service, SIGTERM);
    waitpid(service, nullptr, 0);
    // Whatever a client made in this name space (a lock object) goes too.
    for (const auto &e : std::filesystem::directory_iterator("/dev/shm")) {
        const std::string name = e.path().filename().string();
        if (name.rfind(prefix, 0) == 0 || name.rfind("sem." + prefix, 0) == 0) unlink(e.path().c_str());
    }
    std::filesystem::remove_all(dir);
    std::filesystem::remove_all(empty);
    return 0;
}
