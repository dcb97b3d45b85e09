// The cache service as an operator runs it: its options, its signals, one
// instance per name space, objects it finds under its names, the order in
// which its objects get their live names, and updates of the registry
// directory while clients look messages up.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bytes.h"
#include "cache_fixture.h"
#include "kxmsgreg.h"
#include "kxsupt.h"
#include "log_capture.h"
#include "service_run.h"

namespace {

using kxcachetest::CacheSpace;
using kxcachetest::LocaleSet;
using kxcachetest::runService;
using kxcachetest::ServiceRun;

// The line begins so; it goes on with what is served.
const std::string kInstalled = "msgregcached: installed: ";
const std::string kUpdated = "msgregcached: updated: ";

// An empty part is found in any text, so a table row with "" as its expected output puts no
// condition on that stream.
bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

class CachedOps : public ::testing::Test {
  protected:
    CachedOps() : path_("MSGREGFILEPATH", dir_.path().c_str()), cwd_(empty_.path()) {
        // Three files per locale, one for each data type 0 to 2. There are none for ja, which the
        // options test uses as a known locale that has no files.
        for (const LocaleSet *set : {&en_, &fr_, &de_})
            for (uint32_t d = 0; d < 3; ++d) dir_.write(kxreg::fileNameOf(d, set->locale), set->files[d]);
    }

    // The objects of this test's name space that exist, by the names the
    // service gives them ("sem." of events left out).
    std::set<std::string> objects() const {
        // Returns whatever follows the prefix, so a temporary such as a live name with ".123.4"
        // behind it appears as an entry of its own. Comparing the result with an exact set
        // therefore also finds leftovers.
        std::set<std::string> out;
        const std::string event = "sem." + space_.prefix();
        if (DIR *d = opendir("/dev/shm")) {
            while (const dirent *e = readdir(d)) {
                const std::string name = e->d_name;
                // rfind with position 0 can match only at the start of the name, which makes this
                // a prefix test.
                if (name.rfind(space_.prefix(), 0) == 0) out.insert(name.substr(space_.prefix().size()));
                if (name.rfind(event, 0) == 0) out.insert(name.substr(event.size()));
            }
            closedir(d);
        }
        return out;
    }
    // Linux keeps a named semaphore in /dev/shm with "sem." before its name, so a path to the
    // event needs the flag while the other objects go without it.
    std::string file(const char *name, bool event = false) const {
        return "/dev/shm/" + std::string(event ? "sem." : "") + space_.prefix() + name;
    }

    // The text of a message and the first level-1 line of its lookup, the
    // one that names the source that served it.
    std::string lookup(const char *id, const char *locale, std::string *source = nullptr) {
        // The capture covers this one call, so the lines searched below belong to this lookup. A
        // failed lookup is recorded as a test failure but does not stop the test; the caller still
        // gets the buffer back.
        kxtest::LogCapture log;
        char buffer[128] = {};
        EXPECT_EQ(MsgRegGetMessageByMsgID(id, locale, nullptr, buffer, sizeof buffer), MR_OK);
        // The string is filled only while it is empty, which picks the first level-1 line. A
        // caller that uses the same string for a second lookup has to clear it first, or it
        // compares the old source again.
        if (source)
            for (const auto &l : log.lines())
                if (l.level == 1 && source->empty()) *source = l.text;
        return buffer;
    }

    // The order matters: path_ is built from dir_ and cwd_ from empty_, and members are
    // initialised in the order they are declared. Destruction runs the other way, so the
    // environment and working directory are dealt with before the directories they point to.
    CacheSpace space_;
    LocaleSet en_{"en"}, fr_{"fr"}, de_{"de"};
    kxtest::TempDir dir_, empty_, scratch_;
    kxtest::ScopedEnv path_;
    kxtest::ScopedCwd cwd_;
};

// What stays in the name space after a service ended with --keep. The instance object is not among
// them: it exists while a service runs, and a test that looks at a running one adds it to this
// set.
const std::set<std::string> kCacheObjects = {kxcache::kEventName, kxcache::kLockName, kxcache::kControlName,
                                             kxcache::kEnglishName, kxcache::kNonEnglishName};

// ---- Options -----------------------------------------------------------------

TEST_F(CachedOps, OptionsAndWhatTheyRefuse) {
    const std::string dir = dir_.path();
    // The expected error is a std::string because several rows build it from the path of the
    // temporary directory; the other texts are literals.
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int status;
        const char *out;  // part of standard output
        std::string err;  // part of standard error
    };
    // Status 2 stands for a command line that is refused as written, 1 for one that was understood
    // but failed on what it found, and 0 for help and version. The grace of 600001 is one above
    // 600000, which other tests here pass and have accepted.
    const Case cases[] = {
        {"help", {"--help"}, 0, "usage: msgregcached", ""},
        {"version", {"--version"}, 0, "msgregcached ", ""},
        {"unknown option", {"--bogus", dir}, 2, "", "msgregcached: unknown option --bogus (see msgregcached --help)\n"},
        {"unknown option with a value", {"--bogus=1", dir}, 2, "", "unknown option --bogus (see"},
        {"option without its value", {dir, "--locale"}, 2, "", "msgregcached: --locale needs a value (see msgregcached --help)\n"},
        {"English is no locale to load", {"--locale", "en", dir}, 2, "", "--locale takes one of"},
        {"unknown locale", {"--locale", "xx", dir}, 2, "", "--locale takes one of"},
        {"grace not a number", {"--grace", "soon", dir}, 2, "", "--grace takes milliseconds"},
        {"grace too long", {"--grace", "600001", dir}, 2, "", "--grace takes milliseconds"},
        {"residency not a number", {"--residency", "long", dir}, 2, "", "--residency takes milliseconds"},
        {"demand window of no time", {"--demand-window", "0", dir}, 2, "", "--demand-window takes milliseconds"},
        {"reload with a residency", {"reload", "--residency", "0", dir, dir}, 2, "", "reload takes only --grace"},
        {"no directory", {}, 2, "", "one registry DIRECTORY is needed"},
        {"two directories", {dir, dir}, 2, "", "one registry DIRECTORY is needed"},
        {"missing directory", {dir + "/none"}, 1, "", "No such file or directory"},
        {"no English files", {empty_.path()}, 1, "", "no registry file of en in"},
        {"locale without files", {"--locale", "ja", dir}, 1, "", "no registry file of ja in"},
        {"unknown group", {"--group", "kx-no-such-group", dir}, 2, "", "no group kx-no-such-group"},
        {"reload without sources", {"reload", dir}, 2, "", "reload takes SOURCE... DIRECTORY"},
        {"reload with service options", {"reload", "--keep", dir, dir}, 2, "", "reload takes only --grace"},
        {"reload of a file that is none", {"reload", dir_.file("mrmessages-en.bin") + "x", dir}, 1, "", "x:"},
        // the one real fault, not a lock held by another update as well
        {"reload into a missing directory", {"reload", dir_.file("mrmessages-en.bin"), dir + "/none"}, 1, "",
         "msgregcached: cannot reload into " + dir + "/none: No such file or directory\n"},
        {"reload into a file", {"reload", dir_.file("mrmessages-en.bin"), dir_.file("mrmessages-de.bin")}, 1, "",
         "msgregcached: cannot reload into " + dir_.file("mrmessages-de.bin") + ": not a directory\n"},
        {"remove with nothing to remove", {"--remove"}, 1, "", "msgregcached: nothing to remove"},
        {"remove with a directory", {"--remove", dir}, 2, "", "--remove takes nothing else"},
        {"wait when serving", {"--wait", "5", dir}, 2, "", "--wait is for reload"},
        {"wait of no time", {"reload", "--wait", "0", dir, dir}, 2, "", "--wait takes seconds"},
    };
    // The rows share one name space, so the row that expects nothing to remove relies on the
    // earlier rows having left no objects. The check at the end of the loop body proves that after
    // each row.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = runService(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(contains(r.out, c.out)) << r.out;
        EXPECT_TRUE(contains(r.err, c.err)) << r.err;
        // A refusal is one line: its reason, not the usage.
        if (c.status != 0) {
            // Counting line ends checks both sides: a missing message gives 0, and a reason
            // followed by the usage text gives more than 1.
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        }
        EXPECT_EQ(objects(), std::set<std::string>{}) << "a refused start leaves nothing behind";
    }
}

// ---- Signals -----------------------------------------------------------------

TEST_F(CachedOps, StopSignalsRemoveTheObjectsUnlessKept) {
    // The keep flag decides both how the service is started and which of the two outcomes below is
    // expected.
    struct Case {
        const char *name;
        int signo;
        bool keep;
    };
    const Case cases[] = {
        {"SIGTERM", SIGTERM, false},
        {"SIGINT", SIGINT, false},
        {"SIGTERM with --keep", SIGTERM, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--locale", "fr", dir_.path()};
        // The option goes in front, so the directory stays the last argument.
        if (c.keep) args.insert(args.begin(), "--keep");
        ServiceRun run(args);
        ASSERT_TRUE(run.waitFor(kInstalled)) << run.errors();
        std::string source;
        EXPECT_EQ(lookup("M1", "fr", &source), "hello fr");
        EXPECT_EQ(source, "Cache opened, using fr full cache\n");
        // lookup fills only an empty string, so without this the checks after the stop would see
        // the line from before it.
        source.clear();
        run.signal(c.signo);
        EXPECT_EQ(run.wait(), 0) << run.errors();

        std::set<std::string> left = objects();
        if (c.keep) {
            // An exact match: the five objects are there and the instance object is gone, which
            // leaves the name free for the next service.
            EXPECT_EQ(left, kCacheObjects);
            // No service runs any more, yet the lookup is still answered from the segment: clients
            // read the kept objects without help from a process.
            EXPECT_EQ(lookup("M1", "fr", &source), "hello fr");
            EXPECT_EQ(source, "Cache opened, using fr full cache\n");
        } else {
            EXPECT_EQ(left, std::set<std::string>{});
            // Lookups read the files, never what a stopped service left.
            EXPECT_EQ(lookup("M1", "fr", &source), "hello fr");
            EXPECT_TRUE(contains(source, "FILE opened")) << source;
        }
        // --remove removes what is left, and fails saying so when nothing is.
        const bool anyLeft = !objects().empty();
        const auto removal = runService({"--remove"});
        EXPECT_EQ(removal.status, anyLeft ? 0 : 1) << removal.err;
        EXPECT_EQ(contains(removal.err, "nothing to remove"), !anyLeft) << removal.err;
        EXPECT_EQ(objects(), std::set<std::string>{});
    }
}

// Both rows bring the service into a wait that would outlast the test, and then require SIGTERM to
// end it with status 0 within a bounded time. In the first the test itself holds the lock, in the
// second the grace period is 600000 ms, ten minutes.
TEST_F(CachedOps, SigtermStopsAServiceThatWaitsForTheLockOrAGracePeriod) {
    struct Case {
        const char *name;
        bool holdLock;  // a client keeps the read lock
        const char *grace;
    };
    const Case cases[] = {
        {"waiting for the write lock", true, "0"},
        {"in the grace period of an update", false, "600000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ServiceRun run({"--grace", c.grace, dir_.path()});
        ASSERT_TRUE(run.waitFor(kInstalled)) << run.errors();
        uint32_t lock = 0;
        if (c.holdLock) {
            // Opened by the service's own lock name, so a read lock taken here keeps the service
            // from getting the write lock.
            lock = SMRWLCreate(kxcache::kLockName);
            ASSERT_NE(lock, 0u);
            ASSERT_EQ(SMRWLReadLockGet(lock, -1), 0);
        }
        // A file changed by hand: the service withdraws it under the write
        // lock and waits before it reads the file again.
        const std::string staged = scratch_.write("copy", fr_.files[0]);
        // A rename puts the finished file in place in one step, so the service cannot read a
        // half-written one. It works only within one file system, so both temporary directories
        // have to be on the same one.
        ASSERT_EQ(rename(staged.c_str(), dir_.file("mrmessages-de.bin").c_str()), 0);
        if (!c.holdLock) {
            // An update: withdrawn, then a grace period of ten minutes.
            const std::string source = scratch_.write("mrmessages-fr.bin", de_.files[0]);
            // This update has no grace of its own, but the service it talks to has ten minutes, so
            // it cannot be finished by the time the signal is sent.
            ServiceRun update({"reload", "--grace", "0", source, dir_.path()});
            // Gives the service time to get into its wait, so that the signal meets it there and
            // not before.
            usleep(300000);
            run.signal(SIGTERM);
            EXPECT_EQ(run.wait(10000), 0) << run.errors();
            // The updater finishes the batch itself once the service is gone.
            EXPECT_EQ(update.wait(10000), 0) << update.errors();
            EXPECT_EQ(kxtest::readFile(dir_.file("mrmessages-fr.bin")), de_.files[0]);
        } else {
            usleep(300000);
            run.signal(SIGTERM);
            EXPECT_EQ(run.wait(10000), 0) << run.errors();
            // Released only after the service has ended. Done earlier, the service could get its
            // write lock, and the test would not show that the signal ended the wait.
            SMRWLReadLockRelease(lock);
            SMRWLDestroy(lock);
        }
        // The control has to be gone even in the row where a client held the lock to the end; a
        // control left behind would go on naming segments that no service keeps up to date.
        EXPECT_EQ(objects().count(kxcache::kControlName), 0u);
        // The status is not checked, because how much is left to remove may differ between the
        // rows.
        runService({"--remove"});
        // The next row starts from the same directory, and by now de holds the fr bytes and, after
        // the second row, fr holds the de bytes.
        dir_.write(kxreg::fileNameOf(0, "de"), de_.files[0]);
        dir_.write(kxreg::fileNameOf(0, "fr"), fr_.files[0]);
    }
}

// A lookup (here: this test) that keeps the read lock holds up a
// withdrawal; the service never waits for it, and its one line names who
// holds the lock, so that an operator can find the process.
TEST_F(CachedOps, AWriteLockThatStaysHeldIsNamedByItsHolder) {
    ServiceRun run({"--grace", "0", dir_.path()});
    ASSERT_TRUE(run.waitFor(kInstalled)) << run.errors();
    const uint32_t lock = SMRWLCreate(kxcache::kLockName);
    ASSERT_NE(lock, 0u);
    ASSERT_EQ(SMRWLReadLockGet(lock, -1), 0);
    const std::string staged = scratch_.write("copy", fr_.files[0]);
    ASSERT_EQ(rename(staged.c_str(), dir_.file("mrmessages-de.bin").c_str()), 0);
    // The text goes on to the opening bracket so that the whole number has to match: without it
    // pid 123 would also be found in a line about pid 1234.
    const std::string holder = "the write lock stays held by pid " + std::to_string(long(getpid())) + " (";
    // Polls for up to 250 times 20 ms, about five seconds, with the lock held all the while. The
    // line has to come during the wait, not after it.
    for (int i = 0; i < 250 && !contains(run.errors(), holder); ++i) usleep(20000);
    EXPECT_TRUE(contains(run.errors(), holder)) << run.errors();
    SMRWLReadLockRelease(lock);
    SMRWLDestroy(lock);
    // Shows that the withdrawal was put off and not given up: once the lock is free the changed
    // file is taken in after all.
    EXPECT_TRUE(run.waitFor(kUpdated)) << run.errors();
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(), 0) << run.errors();
    dir_.write(kxreg::fileNameOf(0, "de"), de_.files[0]);
}

TEST_F(CachedOps, SighupRereadsTheDirectoryAndKeepsServing) {
    ServiceRun run({dir_.path()});
    ASSERT_TRUE(run.waitFor(kInstalled)) << run.errors();
    run.signal(SIGHUP);
    EXPECT_TRUE(run.waitFor("msgregcached: reload: 0 files changed\n")) << run.errors();
    // What the unit's ExecReload runs: SIGHUP by the service's own program,
    // and only to the service holding the instance.
    const auto sent = runService({"reload-service", std::to_string(run.pid())});
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_TRUE(run.waitFor("msgregcached: reload: 0 files changed\n")) << run.errors();
    const auto wrong = runService({"reload-service", "1"});
    EXPECT_EQ(wrong.status, 1);
    EXPECT_TRUE(contains(wrong.err, "pid 1 is not the service (pid " + std::to_string(run.pid()))) << wrong.err;
    std::string source;
    EXPECT_EQ(lookup("M2", "en", &source), "bye en");
    EXPECT_EQ(source, "Cache opened, using en full cache\n");
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(), 0) << run.errors();
}

// Neither a signal nor a reload command is given here. The service has to notice the rename itself
// and then publish again.
TEST_F(CachedOps, AFileCopiedInByHandIsServedOnceNoticed) {
    ServiceRun run({dir_.path()});
    ASSERT_TRUE(run.waitFor(kInstalled)) << run.errors();
    const auto image = kxcachetest::registryImage(kxreg::kDbMessages, {{"M2", "new bye"}, {"M1", "new hello"}});
    const std::string staged = scratch_.write("copy", image);
    ASSERT_EQ(rename(staged.c_str(), dir_.file("mrmessages-en.bin").c_str()), 0);
    EXPECT_TRUE(run.waitFor(kUpdated)) << run.errors();
    std::string source;
    EXPECT_EQ(lookup("M1", "en", &source), "new hello");
    // The text alone could have come from the file. This line shows that the new image is in the
    // segment, so the service has published it and not just withdrawn the old one.
    EXPECT_EQ(source, "Cache opened, using en full cache\n");
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(), 0) << run.errors();
}

TEST_F(CachedOps, AFifoOrAnOversizedFileUnderARegistryNameIsRefusedNotRead) {
    // Opening a FIFO for reading would wait for a writer; a sparse file of
    // more than 4 GiB would be read whole into memory.
    const std::string fifo = dir_.file(kxreg::fileNameOf(kxreg::kDbMessages, "fr"));
    const std::string huge = dir_.file(kxreg::fileNameOf(1, "fr"));
    // mkfifo fails on a name that exists, so the regular file written by the fixture has to go
    // first.
    ASSERT_EQ(unlink(fifo.c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int fd = open(huge.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // UINT32_MAX is 4294967295 bytes, one short of 4 GiB. The file is emptied and then extended
    // without a write, so on a file system with sparse files it has this size but takes up almost
    // no space.
    ASSERT_EQ(ftruncate(fd, off_t(UINT32_MAX)), 0);
    close(fd);

    ServiceRun run({"--locale", "fr", dir_.path()});
    ASSERT_TRUE(run.waitFor(kInstalled)) << run.errors();
    // Both files are named, so the first refusal does not end the scan. The start goes on as well:
    // fr was asked for with --locale, but its bad files must not take English down with them.
    EXPECT_TRUE(contains(run.errors(), fifo + " is not a regular file")) << run.errors();
    EXPECT_TRUE(contains(run.errors(), huge + " is too large")) << run.errors();
    std::string source;
    EXPECT_EQ(lookup("M1", "en", &source), "hello en");
    EXPECT_EQ(source, "Cache opened, using en full cache\n");
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(10000), 0) << run.errors();
}

TEST_F(CachedOps, ADirectoryPutInPlaceOfTheServedOneIsServedNotTheOld) {
    // French is not loaded: its lookups read the file at the offsets of the
    // index the control holds, so an index of the old file read from the
    // new one gives wrong texts.
    const auto fresh = kxcachetest::registryImage(
        kxreg::kDbMessages, {{"M0", "a much longer first text of the new directory"}, {"M1", "new hello fr"}});
    struct Case {
        const char *name;
        bool link;  // the path is a symbolic link pointed at the new directory
        // The new directory is made only once the service serves the path
        // naming none (it then learns of the name from the parent).
        bool noneBetween;
    };
    const Case cases[] = {
        {"directory renamed away, a new one made under its name", false, false},
        {"directory renamed away, served missing, a new one made under its name", false, true},
        {"symbolic link pointed at another directory", true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kxtest::TempDir root;
        // Builds a directory with three English files and one French file. An ASSERT that fails in
        // here leaves only the lambda, so the statements after the call still run.
        const auto fill = [&](const std::string &name, const kxcache::Image &french) {
            ASSERT_EQ(mkdir(root.file(name).c_str(), 0700), 0);
            // Made before the directory is served: the watch on it must
            // follow the path to the new directory.
            ASSERT_EQ(mkdir(root.file(name + "/.incoming").c_str(), 0700), 0);
            for (uint32_t d = 0; d < 3; ++d) root.write(name + "/" + kxreg::fileNameOf(d, "en"), en_.files[d]);
            root.write(name + "/" + kxreg::fileNameOf(kxreg::kDbMessages, "fr"), french);
        };
        fill("one", fr_.files[0]);
        const std::string served = root.file("served");
        if (c.link)
            ASSERT_EQ(symlink("one", served.c_str()), 0);
        else
            ASSERT_EQ(rename(root.file("one").c_str(), served.c_str()), 0);
        // Hides the fixture's setting for the length of the row, so that lookups and service use
        // the same path, the one whose target is exchanged below.
        kxtest::ScopedEnv path("MSGREGFILEPATH", served.c_str());
        ServiceRun run({"--grace", "0", served});
        ASSERT_TRUE(run.waitFor(kInstalled)) << run.errors();
        // Fixes the starting point: the old text is served before the exchange, so the new text
        // afterwards must come from the change.
        EXPECT_EQ(lookup("M1", "fr"), "hello fr");

        if (c.link) {
            fill("two", fresh);
            // symlink cannot replace a name that exists, so the new link is made beside the old
            // one and renamed over it. rename acts on the link itself and not on its target, so
            // the path leads to a directory at every moment.
            ASSERT_EQ(symlink("two", root.file("link").c_str()), 0);
            ASSERT_EQ(rename(root.file("link").c_str(), served.c_str()), 0);
        } else {
            // The old directory lives on under another name with its files intact. A watch tied to
            // that directory rather than to its path would go on seeing a sound directory and miss
            // the new one.
            ASSERT_EQ(rename(served.c_str(), root.file("old").c_str()), 0);
            // In this row the service must first report the state with no directory under the
            // path, so the new one appears only after the old has been given up. In the first row
            // the new one may be there before the service reacts.
            if (c.noneBetween) {
                ASSERT_TRUE(run.waitFor(kUpdated)) << run.errors();
            }
            fill("served", fresh);
        }
        EXPECT_TRUE(run.waitFor(kUpdated)) << run.errors();
        EXPECT_EQ(lookup("M1", "fr"), "new hello fr");
        EXPECT_EQ(lookup("M0", "fr"), "a much longer first text of the new directory");
        // An update of the new directory is taken: its commit is seen.
        const auto newer = kxcachetest::registryImage(kxreg::kDbMessages, {{"M1", "newer hello fr"}});
        // Here --wait gives the service up to 20 seconds to take the batch. Success needs the
        // service to watch the new .incoming: if it still watched that of the old directory, it
        // would not see the commit.
        const auto r = runService({"reload", "--grace", "0", "--wait", "20",
                                   scratch_.write("mrmessages-fr.bin", newer), served});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(lookup("M1", "fr"), "newer hello fr");
        run.signal(SIGTERM);
        EXPECT_EQ(run.wait(10000), 0) << run.errors();
    }
}

// ---- What it says -----------------------------------------------------------------

// Receives the service manager's datagrams on a socket of the test.
class NotifySocket {
  public:
    explicit NotifySocket(const std::string &name) : name_(name) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name.data(), name.size());
        socklen_t length = socklen_t(offsetof(struct sockaddr_un, sun_path) + name.size());
        if (name[0] == '@') address.sun_path[0] = '\0';
        else ++length;
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<struct sockaddr *>(&address), length) == 0;
    }
    ~NotifySocket() {
        if (fd_ >= 0) close(fd_);
        if (name_[0] == '/') unlink(name_.c_str());
    }
    bool bound() const { return bound_; }
    // The next datagram; empty when none came within `limitMs`.
    std::string next(int limitMs = 10000) {
        struct pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, limitMs) != 1) return {};
        char text[256];
        const ssize_t n = recv(fd_, text, sizeof text, 0);
        return n > 0 ? std::string(text, size_t(n)) : std::string();
    }

  private:
    std::string name_;
    int fd_ = -1;
    bool bound_ = false;
};

// Readiness is a datagram to $NOTIFY_SOCKET sent without any library, so
// that every build (the PowerPC one had none) is a Type=notify unit; the
// name may be a path or an abstract name ("@...").
TEST_F(CachedOps, ReadinessReloadAndStopGoToTheNotifySocket) {
    const std::string abstractName = "@kxmr-notify-" + std::to_string(long(getpid()));
    const std::string pathName = scratch_.path() + "/notify";
    for (const std::string &name : {pathName, abstractName}) {
        SCOPED_TRACE(name);
        NotifySocket manager(name);
        ASSERT_TRUE(manager.bound()) << std::strerror(errno);
        kxtest::ScopedEnv socketName("NOTIFY_SOCKET", name.c_str());
        ServiceRun run({"--grace", "0", dir_.path()});
        ASSERT_TRUE(run.waitFor(kInstalled)) << run.errors();
        EXPECT_EQ(manager.next(), "READY=1");
        run.signal(SIGHUP);
        EXPECT_EQ(manager.next(), "RELOADING=1");
        EXPECT_EQ(manager.next(), "READY=1") << "nothing changed: ready again at once";
        run.signal(SIGTERM);
        EXPECT_EQ(manager.next(), "STOPPING=1");
        EXPECT_TRUE(run.waitFor("msgregcached: stopped: " + dir_.path() + ": the objects are removed"))
            << run.errors();
        EXPECT_EQ(run.wait(), 0) << run.errors();
    }
}

// The row: the staging lock's holder was named by the pid written inside
// the lock file, which any member of the group can write: `echo 1 >
// .incoming/lock` made reload blame pid 1. The holder is the process that
// /proc/locks shows on that file (device and inode).
TEST_F(CachedOps, TheStagingLockIsNamedByItsHolderNeverByWhatTheFileSays) {
    ServiceRun run({"--grace", "0", dir_.path()});
    ASSERT_TRUE(run.waitFor(kInstalled)) << run.errors();
    const std::string lockFile = dir_.path() + "/.incoming/lock";
    const int fd = open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0664);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(write(fd, "1\n", 2), 2);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    const auto r = runService({"reload", "--grace", "0", "--wait", "1",
                               scratch_.write("mrmessages-fr.bin", fr_.files[0]), dir_.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "stays locked by another update (held by pid " + std::to_string(long(getpid())) +
                                    " ("))
        << r.err;
    EXPECT_FALSE(contains(r.err, "pid 1)")) << r.err;
    const auto status = runService({"status"});
    EXPECT_TRUE(contains(status.out, "staging lock: held by pid " + std::to_string(long(getpid())) + " ("))
        << status.out;
    // Where /proc/locks cannot be read (the unit's ProcSubset=pid hides it;
    // here an empty /proc in a mount name space of a child's own): "another
    // process", never a guess.
    const pid_t child = fork();
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("none", "/proc", "tmpfs", 0, nullptr) != 0)
            _exit(77);
        const auto hidden = runService({"reload", "--grace", "0", "--wait", "1",
                                        scratch_.write("mrmessages-fr.bin", fr_.files[0]), dir_.path()});
        if (hidden.status != 1 || !contains(hidden.err, "stays locked by another update (held by another process)"))
            _exit(1);
        const auto seen = runService({"status"});
        if (!contains(seen.out, "staging lock: held by another process for writing\n")) _exit(2);
        _exit(0);
    }
    int code = 0;
    ASSERT_EQ(waitpid(child, &code, 0), child);
    ASSERT_TRUE(WIFEXITED(code));
    if (WEXITSTATUS(code) != 77) {
        EXPECT_EQ(WEXITSTATUS(code), 0) << "1: the reload's line, 2: the status line";
    }
    close(fd);
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(), 0) << run.errors();
}

// status: the pid, the served files and their sizes, the loaded locale,
// the demand counters and the locks held, read-only; exit 3 when no
// service runs or the one running serves another directory.
TEST_F(CachedOps, StatusShowsWhatTheServiceServes) {
    const auto before = runService({"status"});
    EXPECT_EQ(before.status, 3);
    EXPECT_EQ(before.out, "service: not running\n");

    ServiceRun run({"--grace", "0", "--locale", "fr", dir_.path()});
    ASSERT_TRUE(run.waitFor(kInstalled)) << run.errors();
    EXPECT_EQ(lookup("M1", "de"), "hello de");  // one unit of demand for de
    const uint32_t lock = SMRWLCreate(kxcache::kLockName);
    ASSERT_NE(lock, 0u);
    ASSERT_EQ(SMRWLReadLockGet(lock, -1), 0);
    const auto r = runService({"status", dir_.path()});
    SMRWLReadLockRelease(lock);
    SMRWLDestroy(lock);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string self = std::to_string(long(getpid()));
    const std::string expected[] = {
        "service: running, pid " + std::to_string(run.pid()) + ", uid ",
        "\ndirectory: " + dir_.path() + "\n",
        "\ngeneration: 1\n",
        "\nfile: mrmessages-en.bin " + std::to_string(en_.files[0].size()) + " bytes\n",
        "\nfile: mrnumericmap-de.bin " + std::to_string(de_.files[2].size()) + " bytes\n",
        "\nserved: 9 files, ",
        "\nloaded: fr\n",
        "\ndemand: zh 0, fr 0, de 1, ja 0, es 0\n",
        "\nlock: held by pid " + self + " (",
        " for reading\n",
        "\nstaging lock: free\n",
        "\nupdate: none pending\n",
    };
    for (const std::string &part : expected) EXPECT_TRUE(contains(r.out, part)) << part << " in\n" << r.out;

    const auto elsewhere = runService({"status", empty_.path()});
    EXPECT_EQ(elsewhere.status, 3);
    EXPECT_TRUE(contains(elsewhere.out, "serves " + dir_.path() + ", not " + empty_.path())) << elsewhere.out;
    const auto extra = runService({"status", dir_.path(), dir_.path()});
    EXPECT_EQ(extra.status, 2);
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(), 0) << run.errors();
}

// The instance object is anyone's to make while no service runs: what its
// maker wrote there makes no line of status's own (here this process is
// that maker, holding the object as a service does).
TEST_F(CachedOps, StatusPrintsNoLineThatTheInstanceObjectForges) {
    const std::string path = file(kx::cache::kInstanceName);
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    const std::string forged = "1 /srv\r\x1b[2Kloaded: de\ngeneration 7\nfile a\x1b]0;b\x07 12\n";
    ASSERT_EQ(write(fd, forged.data(), forged.size()), ssize_t(forged.size()));
    const auto r = runService({"status"});
    close(fd);
    unlink(path.c_str());
    EXPECT_TRUE(contains(r.out, "\ndirectory: /srv\\x0d\\x1b[2Kloaded: de\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "\nfile: a\\x1b]0;b\\x07 12 bytes\n")) << r.out;
    for (const char c : r.out) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c != 0x7F)) << int(c) << " in\n" << r.out;
}

// ---- One instance ------------------------------------------------------------

TEST_F(CachedOps, ASecondInstanceIsRefusedAndNamesTheFirst) {
    ServiceRun first({dir_.path()});
    ASSERT_TRUE(first.waitFor(kInstalled)) << first.errors();
    // The refusal has to name the running process by its pid, which tells an operator what to
    // stop.
    const std::string holder = "pid " + std::to_string(first.pid());
    const struct {
        const char *name;
        std::vector<std::string> args;
    } cases[] = {
        {"second service", {dir_.path()}},
        {"second service elsewhere", {"--locale", "de", dir_.path()}},
        {"removal while it runs", {"--remove"}},
    };
    // The claim is on the name space and not on a directory or a locale, so other options do not
    // let a second service in. Removal is held to the same rule, as it would take the objects from
    // under the one that runs.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = runService(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, holder)) << r.err;
    }
    std::string source;
    EXPECT_EQ(lookup("M1", "en", &source), "hello en");
    EXPECT_EQ(source, "Cache opened, using en full cache\n") << "the first one still serves";
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait(), 0) << first.errors();
}

// A start refused on a directory without registry files, right after a good
// start left its objects: the lock and the event used to be replaced before
// the directory was read, and then removed with the refusal.
TEST_F(CachedOps, ARefusedStartLeavesEveryObjectAsItFoundIt) {
    {
        // With --once the program ends by itself with status 0 after the install and leaves its
        // objects, so no signal is sent here.
        ServiceRun good({"--once", "--locale", "fr", dir_.path()});
        ASSERT_TRUE(good.waitFor(kInstalled)) << good.errors();
        ASSERT_EQ(good.wait(), 0) << good.errors();
    }
    // Maps every object to its inode number. An object that was made anew under the same name
    // would give the same set of names but another inode, which a check by name alone would miss.
    // Objects that do not exist are left out.
    auto identities = [&] {
        std::map<std::string, ino_t> out;
        for (const std::string &name : kCacheObjects) {
            struct stat st;
            if (lstat(file(name.c_str(), name == kxcache::kEventName).c_str(), &st) == 0) out[name] = st.st_ino;
        }
        return out;
    };
    const auto before = identities();
    // Without this check two empty maps would compare as equal, and the test would pass with no
    // objects at all.
    ASSERT_EQ(before.size(), kCacheObjects.size());
    const auto r = runService({empty_.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "no registry file of en in")) << r.err;
    EXPECT_EQ(identities(), before) << "an object was replaced or removed";
    std::string source;
    // Beyond the identities, the content must still be usable: the fr segment answers as it did
    // before the refused start.
    EXPECT_EQ(lookup("M1", "fr", &source), "hello fr");
    EXPECT_EQ(source, "Cache opened, using fr full cache\n");
    EXPECT_EQ(runService({"--remove"}).status, 0);
}

// ---- Objects it makes -----------------------------------------------------------

TEST_F(CachedOps, ObjectsCarryTheirModesOwnerAndGroup) {
    // Root may give the objects any group; others one of their own.
    const gid_t group = geteuid() == 0 ? 65534 : getegid();
    // The group is passed as a number, which --group takes as well as a name.
    ServiceRun run({"--group", std::to_string(group), "--locale", "de", dir_.path()});
    ASSERT_TRUE(run.waitFor(kInstalled)) << run.errors();
    struct Case {
        const char *object;
        bool event;
        unsigned mode;
    };
    // The image segments can be read by everybody and written only by their owner. The control is
    // also writable for the group, since it holds the demand counters that are raised when clients
    // open handles.
    const Case cases[] = {
        {kxcache::kEnglishName, false, 0644},   {kxcache::kNonEnglishName, false, 0644},
        {kxcache::kControlName, false, 0664},   {kxcache::kLockName, false, 0640},
        {kxcache::kEventName, true, 0660},      {kx::cache::kInstanceName, false, 0640},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.object);
        struct stat st;
        // lstat does not follow a link, so the next check also rules out a symbolic link under the
        // object's name.
        ASSERT_EQ(lstat(file(c.object, c.event).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // The comparison is exact. Opening a file with 0664 under a umask of 022 would give 0644,
        // so the service has to set its modes whatever umask it was started with.
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(st.st_uid, geteuid());
        // The instance object is left out of the group check: --group is expected to act on the
        // objects that clients use.
        if (std::string(c.object) != kx::cache::kInstanceName) {
            EXPECT_EQ(st.st_gid, group);
        }
    }
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(), 0) << run.errors();
}

// ---- Objects found under the service's names -------------------------------------

TEST_F(CachedOps, ObjectsItDidNotMakeAreRefusedAndLeftAlone) {
    // Three ways an object can be wrong: it belongs to another user, it is a symbolic link to a
    // file elsewhere, or it is a regular file with a second hard link.
    enum How { kForeign, kSymlink, kSecondName };
    struct Case {
        const char *name;
        const char *object;
        bool event;
        How how;
        const char *says;
    };
    const Case cases[] = {
        {"foreign control", kxcache::kControlName, false, kForeign, "owned by uid 65534"},
        {"foreign English segment", kxcache::kEnglishName, false, kForeign, "owned by uid 65534"},
        {"foreign lock", kxcache::kLockName, false, kForeign, "owned by uid 65534"},
        {"foreign event", kxcache::kEventName, true, kForeign, "owned by uid 65534"},
        {"foreign instance", kx::cache::kInstanceName, false, kForeign, "owned by uid 65534"},
        {"control as a link", kxcache::kControlName, false, kSymlink, "a symbolic link"},
        {"lock as a link", kxcache::kLockName, false, kSymlink, "a symbolic link"},
        {"non-English with a second name", kxcache::kNonEnglishName, false, kSecondName,
         "more than one name"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Only a privileged process can give a file to another user, so without root these rows
        // are passed over with a note and the others still run.
        if (c.how == kForeign && geteuid() != 0) {
            std::printf("skipped %s: making another user's object needs root\n", c.name);
            continue;
        }
        const std::string path = file(c.object, c.event);
        const std::string target = scratch_.write("target", {'o', 'l', 'd'});
        if (c.how == kSymlink) {
            ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
        } else {
            // O_EXCL makes the open fail if the name exists, so the object met by the service is
            // surely the one planted here.
            const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            ASSERT_GE(fd, 0) << path;
            ASSERT_EQ(write(fd, "forged", 6), 6);
            if (c.how == kForeign) {
                ASSERT_EQ(fchown(fd, 65534, 65534), 0);
            }
            close(fd);
            // A second hard link raises the link count of the file to 2. Its name starts with the
            // same prefix, so objects() lists it too and it is erased from the result below.
            if (c.how == kSecondName) {
                ASSERT_EQ(link(path.c_str(), (path + ".again").c_str()), 0);
            }
        }
        // The start must fail as a whole: not even the objects whose names are free may be
        // published beside the planted one.
        const auto r = runService({"--locale", "fr", dir_.path()});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, path)) << r.err;
        EXPECT_TRUE(contains(r.err, c.says)) << r.err;
        EXPECT_FALSE(contains(r.out, "installed")) << r.out;
        // Left as it was, and nothing published beside it.
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        if (c.how == kForeign) {
            EXPECT_EQ(st.st_uid, 65534u);
        }
        // For a link the file it points to is read: had the service opened the name for writing,
        // the change would show there, outside /dev/shm.
        if (c.how == kSymlink)
            EXPECT_EQ(kxtest::readText(target), "old");
        else
            EXPECT_EQ(kxtest::readText(path), "forged");
        std::set<std::string> left = objects();
        // Takes out what the test planted itself. What remains would come from the service, and
        // that must be nothing, the instance object included.
        left.erase(c.object);
        left.erase(std::string(c.object) + ".again");
        EXPECT_EQ(left, std::set<std::string>{});
        // Several rows plant an object under the same name, so it has to be free again. In the
        // rows without a second name the next unlink finds nothing, which does no harm.
        unlink(path.c_str());
        unlink((path + ".again").c_str());
    }
}

TEST_F(CachedOps, TemporariesOfAKilledServiceAreRemovedAtStart) {
    // Forking a child that exits at once gives a pid that was real and is now dead. The waitpid is
    // needed as well: until it is reaped, an ended child still exists as a process entry and would
    // look alive to a check by pid.
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    waitpid(gone, nullptr, 0);
    const std::string dead = std::to_string(gone), alive = std::to_string(getpid());
    struct Case {
        std::string file;
        bool removed;
    };
    // A temporary is a live name followed by a pid and a counter, as in ".123.3", and for the lock
    // ".123.t1". Whether it may go depends on that pid: the test's own is alive, so its file must
    // stay, and ".backup" does not have the form.
    const Case cases[] = {
        {file(kxcache::kControlName) + "." + dead + ".3", true},
        {file(kxcache::kNonEnglishName) + "." + dead + ".12", true},
        {file(kxcache::kEventName, true) + "." + dead + ".0", true},
        {file(kxcache::kLockName) + "." + dead + ".t1", true},
        {file(kxcache::kEnglishName) + "." + alive + ".3", false},  // its maker still runs
        {file(kxcache::kEnglishName) + ".backup", false},           // no temporary name
    };
    for (const Case &c : cases) {
        const int fd = open(c.file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0) << c.file;
        close(fd);
    }
    ServiceRun run({dir_.path()});
    ASSERT_TRUE(run.waitFor(kInstalled)) << run.errors();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        // access fails when the file is gone, so the left side reads as "was removed" and is
        // compared with what the row expects.
        EXPECT_EQ(access(c.file.c_str(), F_OK) != 0, c.removed);
        // Clears away the files that were meant to survive, since the service will not.
        unlink(c.file.c_str());
    }
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(), 0) << run.errors();
}

// ---- Install order -------------------------------------------------------------

// What happened to the names of this name space in /dev/shm, in order.
class ShmEvents {
  public:
    // The kernel queues events from this point on, so the watch has to be made before the service
    // whose steps are to be seen.
    explicit ShmEvents(const std::string &prefix) : prefix_(prefix) {
        // Non-blocking, so that a read on an empty queue fails at once. That is what ends the loop
        // in take().
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        // Renames away from a name are not asked for, so a rename within the directory is seen
        // once, under the new name.
        if (fd_ >= 0)
            inotify_add_watch(fd_, "/dev/shm", IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_DELETE);
    }
    ~ShmEvents() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    struct Event {
        uint32_t mask;
        std::string name;  // without the prefix and the "sem." of events
    };
    // Empties the queue and gives the events of this name space in the order they happened. Events
    // are handed out once; a second call returns just what came in between.
    std::vector<Event> take() {
        std::vector<Event> out;
        // The events are read in place through a cast pointer, so the buffer needs the alignment
        // of their struct, which a plain char array need not have.
        alignas(struct inotify_event) char buffer[16384];
        for (ssize_t n; (n = read(fd_, buffer, sizeof buffer)) > 0;)
            for (ssize_t at = 0; at < n;) {
                const auto *e = reinterpret_cast<const struct inotify_event *>(buffer + at);
                // An event is a fixed head followed by len bytes of name, padding included, so the
                // next one starts after both. Using the length of the name instead would land
                // inside the padding.
                at += ssize_t(sizeof *e + e->len);
                // After an overflow events are missing, and a check that something did not happen
                // would prove nothing, so the test fails here.
                if (e->mask & IN_Q_OVERFLOW) ADD_FAILURE() << "inotify lost events";
                if (!e->len) continue;
                std::string name = e->name;
                // Taken off before the prefix is compared, because for events the prefix comes
                // after "sem.". The names then match those in kCacheObjects.
                if (name.rfind("sem.", 0) == 0) name.erase(0, 4);
                if (name.rfind(prefix_, 0) == 0) out.push_back({e->mask, name.substr(prefix_.size())});
            }
        return out;
    }

  private:
    std::string prefix_;
    int fd_ = -1;
};

TEST_F(CachedOps, ObjectsGetTheirLiveNamesOnlyByRenameWhenComplete) {
    ShmEvents watch(space_.prefix());
    ASSERT_TRUE(watch.ok());
    {
        // A residency of 0 lets the service change its loaded locale as soon as there is demand,
        // and the short grace keeps the reload and the switch quick.
        ServiceRun run({"--grace", "20", "--residency", "0", "--locale", "fr", dir_.path()});
        ASSERT_TRUE(run.waitFor(kInstalled)) << run.errors();
        // A reload and a locale loaded by demand publish again.
        const std::string source = scratch_.write("mrmessages-fr.bin", fr_.files[0]);
        EXPECT_EQ(runService({"reload", "--grace", "20", source, dir_.path()}).status, 0);
        // Five lookups of de raise its demand to 5, the number in the line awaited next.
        for (int i = 0; i < 5; ++i) lookup("M1", "de");
        EXPECT_TRUE(run.waitFor("msgregcached: loaded de (demand 5)\n")) << run.errors();
        run.signal(SIGTERM);
        EXPECT_EQ(run.wait(), 0) << run.errors();
    }
    std::map<std::string, int> renamedInto;
    // The service has ended by now, so its events are complete, those of its removals included.
    for (const auto &e : watch.take()) {
        // Temporaries are created and filled under other names, which is allowed. The rules below
        // hold only for the live names.
        if (!kCacheObjects.count(e.name)) continue;
        SCOPED_TRACE(e.name);
        EXPECT_FALSE(e.mask & IN_CREATE) << "made under its live name";
        // Writing to a file or changing its size raises this event, while stores through a memory
        // mapping do not. Demand counted in a mapped control therefore does not trip the check.
        EXPECT_FALSE(e.mask & IN_MODIFY) << "resized under its live name";
        if (e.mask & IN_MOVED_TO) ++renamedInto[e.name];
    }
    for (const std::string &name : kCacheObjects) EXPECT_GE(renamedInto[name], 1) << name;
    // Three at least: the start, the reload and the switch to de.
    EXPECT_GE(renamedInto[kxcache::kControlName], 3) << "control replaced at the reload and the load";
    EXPECT_GE(renamedInto[kxcache::kNonEnglishName], 2) << "fr, then de";
    EXPECT_EQ(objects(), std::set<std::string>{}) << "no temporary object left";
}

TEST_F(CachedOps, ARestartWithAnotherLocaleFirstStopsNamingTheOldOne) {
    {
        ServiceRun run({"--keep", "--locale", "fr", dir_.path()});
        ASSERT_TRUE(run.waitFor(kInstalled)) << run.errors();
        run.signal(SIGTERM);
        ASSERT_EQ(run.wait(), 0);
    }
    // Made after the first service has ended, so what is seen comes from the restart alone.
    ShmEvents watch(space_.prefix());
    ASSERT_TRUE(watch.ok());
    ServiceRun run({"--grace", "20", "--locale", "de", dir_.path()});
    ASSERT_TRUE(run.waitFor(kInstalled)) << run.errors();
    // The old control named fr with the fr images beside it: a control that
    // names no locale replaces it before the de images take their name.
    int controls = 0, nonEnglishAfter = -1, step = 0;
    for (const auto &e : watch.take()) {
        if (!(e.mask & IN_MOVED_TO)) continue;
        ++step;
        if (e.name == kxcache::kControlName && controls++ == 0) nonEnglishAfter = step;
        if (e.name == kxcache::kNonEnglishName) {
            EXPECT_GT(step, nonEnglishAfter) << "published before the control";
        }
    }
    // Two controls at least: one that names no locale while the segments are exchanged, and the
    // one that names de.
    EXPECT_GE(controls, 2);
    std::string source;
    EXPECT_EQ(lookup("M1", "de", &source), "hello de");
    EXPECT_EQ(source, "Cache opened, using de full cache\n");
    source.clear();
    // fr is no longer loaded but its files are still in the directory, so its lookups go to the
    // file by way of an index.
    EXPECT_EQ(lookup("M1", "fr", &source), "hello fr");
    EXPECT_TRUE(contains(source, "fr FILE index")) << source;
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(), 0) << run.errors();
}

TEST_F(CachedOps, AFileChangedByHandDuringAStartsGracePeriodIsWithdrawnAtOnce) {
    {
        ServiceRun run({"--keep", "--locale", "fr", dir_.path()});
        ASSERT_TRUE(run.waitFor(kInstalled)) << run.errors();
        run.signal(SIGTERM);
        ASSERT_EQ(run.wait(), 0);
    }
    // The control left behind names fr: the start waits ten minutes before
    // it loads de, with the English segment it read already published.
    ServiceRun run({"--grace", "600000", "--locale", "de", dir_.path()});
    usleep(300000);
    const auto image = kxcachetest::registryImage(kxreg::kDbMessages, {{"M1", "new hello"}});
    const std::string staged = scratch_.write("copy", image);
    ASSERT_EQ(rename(staged.c_str(), dir_.file("mrmessages-en.bin").c_str()), 0);
    // Looked up until the change is seen; never the old text for long.
    std::string text;
    // Up to 1000 tries with 10 ms between them, so about ten seconds. The old text is accepted
    // until the change is noticed, but lookup() also requires every one of these calls to succeed.
    for (int i = 0; i < 1000 && text != "new hello"; ++i) {
        text = lookup("M1", "en");
        if (text != "new hello") usleep(10000);
    }
    EXPECT_EQ(text, "new hello");
    // A start cut short by SIGTERM ends with status 1.
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(10000), 1) << run.errors();
}

// ---- Locale switches ------------------------------------------------------------

// The row: fr and de asked for equally, four rounds of eight lookups each,
// loaded a locale eight times.
TEST_F(CachedOps, EqualDemandForTwoLocalesLoadsOneOfThemOncePerResidency) {
    // A residency of 600000 ms is ten minutes, while the four rounds take a few seconds. The
    // locale loaded first must therefore stay to the end, however the demand for the other one
    // grows.
    ServiceRun run({"--grace", "0", "--residency", "600000", dir_.path()});
    ASSERT_TRUE(run.waitFor(kInstalled)) << run.errors();
    // Each locale's turn is given the time to be acted on.
    for (int round = 0; round < 4; ++round)
        for (const char *locale : {"fr", "de"}) {
            for (int i = 0; i < 8; ++i) lookup("M1", locale);
            usleep(300000);
        }
    // The first load is awaited; any later one would have come by the stop.
    std::vector<std::string> loads;
    // An empty string means that no line came in time, which ends the loop. The first load gets a
    // long wait; after it 500 ms suffice, since anything later is still collected after the stop.
    for (std::string l = run.line(10000); !l.empty(); l = run.line(loads.empty() ? 10000 : 500))
        if (contains(l, "loaded ")) loads.push_back(l);
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(), 0) << run.errors();
    // Reads what the service printed up to its end, so a second load shortly before the signal is
    // counted too.
    for (std::string l = run.line(1000); !l.empty(); l = run.line(1000))
        if (contains(l, "loaded ")) loads.push_back(l);
    // fr, asked for first in every round, never has less demand than de.
    ASSERT_EQ(loads.size(), 1u) << ::testing::PrintToString(loads);
    // Only the start of the line is compared: the demand it reports depends on how many of the
    // eight lookups had been counted when the service looked.
    EXPECT_EQ(loads[0].rfind("msgregcached: loaded fr (demand ", 0), 0u) << loads[0];
}

// The row: a de file changed during the grace period of a switch to de was
// built out of the new segment and never republished (every de lookup read
// the file until the next switch).
TEST_F(CachedOps, AFileOfTheLocaleSwitchedToChangedInTheGraceIsServedOnceSettled) {
    // The 1500 ms grace is the window this test needs: the file is exchanged about 100 ms into it,
    // after fr was withdrawn and before de is published.
    ServiceRun run({"--grace", "1500", "--residency", "0", "--locale", "fr", dir_.path()});
    ASSERT_TRUE(run.waitFor(kInstalled)) << run.errors();
    for (int i = 0; i < 5; ++i) lookup("M1", "de");
    usleep(100000);  // the switch has withdrawn fr and waits its grace
    const auto fresh = kxcachetest::registryImage(kxreg::kDbMessages, {{"M1", "new hello de"}});
    const std::string staged = scratch_.write("copy", fresh);
    ASSERT_EQ(rename(staged.c_str(), dir_.file("mrmessages-de.bin").c_str()), 0);
    // Two lines are expected: the switch is completed in spite of the changed file, and the file
    // is then taken in as an update of its own.
    EXPECT_TRUE(run.waitFor("msgregcached: loaded de (demand 5)\n")) << run.errors();
    EXPECT_TRUE(run.waitFor(kUpdated)) << run.errors();
    std::string source;
    EXPECT_EQ(lookup("M1", "de", &source), "new hello de");
    // The source matters as much as the text here, since reading the new file directly would give
    // the same text with nothing republished.
    EXPECT_EQ(source, "Cache opened, using de full cache\n");
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(), 0) << run.errors();
}

// The row: a start refused on an empty directory right after a good start
// replaced the lock and the event, and then removed them.
TEST_F(CachedOps, AStartRefusedForItsDirectoryLeavesTheObjectsOfTheLastOne) {
    {
        // Unlike --once, this leaves the objects of a service that ran and was stopped by a
        // signal. The refused start below asks for the same locale, so its directory is the one
        // thing that differs.
        ServiceRun run({"--keep", "--locale", "fr", dir_.path()});
        ASSERT_TRUE(run.waitFor(kInstalled)) << run.errors();
        run.signal(SIGTERM);
        ASSERT_EQ(run.wait(), 0) << run.errors();
    }
    const auto inodes = [&] {
        std::map<std::string, ino_t> out;
        for (const std::string &name : kCacheObjects) {
            struct stat st;
            const bool event = name == kxcache::kEventName;
            out[name] = stat(file(name.c_str(), event).c_str(), &st) == 0 ? st.st_ino : 0;
        }
        return out;
    };
    const auto before = inodes();
    // A missing object is stored as 0, so without this check two maps of zeros would count as
    // unchanged.
    for (const auto &[name, inode] : before) EXPECT_NE(inode, 0u) << name;
    const auto r = runService({"--locale", "fr", empty_.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "no registry file of en")) << r.err;
    EXPECT_EQ(inodes(), before);
    EXPECT_EQ(runService({"--remove"}).status, 0);
}

// ---- Reload -----------------------------------------------------------------------

TEST_F(CachedOps, ReloadReplacesOnlyItsFilesWithOrWithoutAService) {
    // The same reload is run twice: against a running service, which has to take the batch and
    // publish again, and with no service, where the command has to deal with the kept objects
    // itself.
    for (const bool serving : {true, false}) {
        SCOPED_TRACE(serving ? "service running" : "objects a stopped service kept");
        // The first round leaves "fresh hello" in the English file. Written back here, it makes
        // the reload a real change in the second round too.
        dir_.write(kxreg::fileNameOf(0, "en"), en_.files[0]);
        {
            // Without a service: what one left behind with --keep.
            ServiceRun kept({"--keep", "--locale", "fr", dir_.path()});
            ASSERT_TRUE(kept.waitFor(kInstalled)) << kept.errors();
            if (!serving) {
                kept.signal(SIGTERM);
                ASSERT_EQ(kept.wait(), 0);
                ASSERT_EQ(objects(), kCacheObjects);
            }
            // Null means that nobody serves, so the pointer also selects the checks below.
            ServiceRun *service = serving ? &kept : nullptr;
            // An updater stopped half-way staged a file it never committed.
            const std::string incoming = dir_.file(".incoming");
            // The directory may be there already, so the result is not checked.
            mkdir(incoming.c_str(), 0755);
            // Placed under a registry file name in the staging directory, where a commit that
            // moved in everything it found would pick it up.
            const auto stray = kxcachetest::registryImage(kxreg::kDbMessages, {{"M1", "stray"}});
            std::FILE *f = std::fopen((incoming + "/mrmessages-fr.bin").c_str(), "wb");
            ASSERT_NE(f, nullptr);
            std::fwrite(stray.data(), 1, stray.size(), f);
            std::fclose(f);

            const auto fresh = kxcachetest::registryImage(kxreg::kDbMessages, {{"M1", "fresh hello"}});
            const auto r = runService({"reload", "--grace", "20", scratch_.write("mrmessages-en.bin", fresh),
                                       dir_.path()});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(kxtest::readFile(dir_.file("mrmessages-en.bin")), fresh);
            EXPECT_EQ(kxtest::readFile(dir_.file("mrmessages-fr.bin")), fr_.files[0]) << "the stray file moved in";
            // After a reload neither the commit mark nor the stray file may remain, or a later
            // batch could bring it in.
            EXPECT_NE(access((incoming + "/commit").c_str(), F_OK), 0);
            EXPECT_NE(access((incoming + "/mrmessages-fr.bin").c_str(), F_OK), 0);

            std::string source;
            if (service) {
                // Waiting ensures that the new segment is published before the source is checked.
                // Without a service nobody would print the line.
                EXPECT_TRUE(service->waitFor(kUpdated)) << service->errors();
            }
            EXPECT_EQ(lookup("M1", "en", &source), "fresh hello");
            if (service) {
                EXPECT_EQ(source, "Cache opened, using en full cache\n");
            } else {
                // The kept segments described the old files: they are gone
                // (the lock and the event describe nothing and stay).
                EXPECT_TRUE(contains(source, "FILE opened")) << source;
                EXPECT_EQ(objects(), (std::set<std::string>{kxcache::kLockName, kxcache::kEventName}));
            }
            source.clear();
            EXPECT_EQ(lookup("M1", "fr"), "hello fr");
        }
        // Even in the round without a service the lock and the event are still there, so the
        // removal has something to remove and ends with 0.
        EXPECT_EQ(runService({"--remove"}).status, 0);
    }
}

TEST_F(CachedOps, AReloadTheServiceCannotBeginIsTakenBackWhole) {
    ServiceRun run({"--grace", "0", dir_.path()});
    ASSERT_TRUE(run.waitFor(kInstalled)) << run.errors();
    // A client keeps the read lock, and a file changed by hand has the
    // service wait for the write lock: it cannot begin the batch.
    const uint32_t lock = SMRWLCreate(kxcache::kLockName);
    ASSERT_NE(lock, 0u);
    ASSERT_EQ(SMRWLReadLockGet(lock, -1), 0);
    const std::string staged = scratch_.write("copy", de_.files[0]);
    ASSERT_EQ(rename(staged.c_str(), dir_.file("mrmessages-de.bin").c_str()), 0);
    // Lets the service notice the de file and start waiting for the write lock before the batch
    // arrives.
    usleep(200000);
    const auto fresh = kxcachetest::registryImage(kxreg::kDbMessages, {{"M1", "too late"}});
    // Waits one second for the service, which is stuck for as long as the test holds its read
    // lock, so the command has to give up.
    const auto r = runService({"reload", "--wait", "1", scratch_.write("mrmessages-fr.bin", fresh), dir_.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "did not take the update in time")) << r.err;
    EXPECT_TRUE(contains(r.err, "nothing changed")) << r.err;
    // The target file has its old bytes, and below neither the commit mark nor the staged file is
    // left. If one stayed, the service could still take the batch once it gets the lock, after the
    // command had reported that nothing changed.
    EXPECT_EQ(kxtest::readFile(dir_.file("mrmessages-fr.bin")), fr_.files[0]);
    EXPECT_NE(access(dir_.file(".incoming/commit").c_str(), F_OK), 0);
    EXPECT_NE(access(dir_.file(".incoming/mrmessages-fr.bin").c_str(), F_OK), 0);
    SMRWLReadLockRelease(lock);
    SMRWLDestroy(lock);
    // Once the lock is free the service goes on, and has nothing of it left.
    EXPECT_TRUE(run.waitFor(kUpdated)) << run.errors();
    EXPECT_EQ(lookup("M1", "fr"), "hello fr");
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(), 0) << run.errors();
}

TEST_F(CachedOps, ReloadOfAnUnservedDirectoryLeavesTheServiceAlone) {
    ServiceRun run({"--locale", "fr", dir_.path()});
    ASSERT_TRUE(run.waitFor(kInstalled)) << run.errors();
    kxtest::TempDir other;
    // One English file is enough here, as the directory is updated but not served.
    other.write("mrmessages-en.bin", en_.files[0]);
    const auto fresh = kxcachetest::registryImage(kxreg::kDbMessages, {{"M1", "elsewhere"}});
    const auto r = runService({"reload", "--grace", "0", scratch_.write("mrmessages-en.bin", fresh), other.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(kxtest::readFile(other.file("mrmessages-en.bin")), fresh);
    // The service is still running, so its instance object is expected beside the five others.
    std::set<std::string> served = kCacheObjects;
    served.insert(kx::cache::kInstanceName);
    EXPECT_EQ(objects(), served) << "the served objects were withdrawn";
    std::string source;
    // fr being answered from the cache shows that the segments were left in place, and that their
    // content was not withdrawn either.
    EXPECT_EQ(lookup("M1", "fr", &source), "hello fr");
    EXPECT_EQ(source, "Cache opened, using fr full cache\n");
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(), 0) << run.errors();
}

TEST_F(CachedOps, ReloadRefusesAFileThatIsNotSoundAndChangesNothing) {
    // Twenty messages, so that a cut leaves the header and the index whole.
    std::vector<std::pair<std::string, std::string>> rows;
    for (int i = 1; i <= 20; ++i) rows.emplace_back("M" + std::to_string(i), "fresh fr " + std::to_string(i));
    const kxcache::Image sound = kxcachetest::registryImage(kxreg::kDbMessages, rows);
    // The number of entries is at byte 12, and the index starts at byte 16 with 8 bytes per entry,
    // the last three of which hold the record's offset. With 20 messages the last entry starts at
    // 16 + 8 * 19 = 168.
    const uint32_t count = kxcachetest::be32(sound.data() + 12);
    const uint32_t first = kx::loadBe24(sound.data() + 16 + 5);  // the record of entry 0
    struct Case {
        const char *name;
        std::function<void(kxcache::Image &)> spoil;
        const char *reason;
    };
    // Each function breaks one rule in a sound image. A record begins with its own length in 16
    // bits, so the byte at first + length - 1 is the zero that ends its text, and writing 3 there
    // makes the record too short. The swap exchanges the first and last index entries whole, so
    // both offsets stay valid and only the order is wrong.
    const Case cases[] = {
        {"cut at 60 %", [](kxcache::Image &b) { b.resize(b.size() * 6 / 10); }, "runs past the end of the file"},
        {"final byte missing", [](kxcache::Image &b) { b.pop_back(); }, "the final byte is missing"},
        {"record shorter than its head", [&](kxcache::Image &b) { kxcachetest::putBe16(b.data() + first, 3); },
         "shorter than the smallest record"},
        {"text without its zero", [&](kxcache::Image &b) { b[first + kx::loadBe16(b.data() + first) - 1] = 'x'; },
         "without its terminating zero"},
        {"index out of order",
         [&](kxcache::Image &b) { std::swap_ranges(b.begin() + 16, b.begin() + 24, b.begin() + 16 + 8 * (count - 1)); },
         "the index is not sorted"},
        {"signature of another type", [](kxcache::Image &b) { b[3] = 'S'; }, "does not match the messages file name"},
    };
    // fr is loaded from the start, so a refused fr file that still had its locale withdrawn would
    // show in the source line below.
    ServiceRun run({"--grace", "0", "--locale", "fr", dir_.path()});
    ASSERT_TRUE(run.waitFor(kInstalled)) << run.errors();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for every row, because the functions change the image in place and a fault
        // would otherwise carry over to the next one.
        kxcache::Image bytes = sound;
        c.spoil(bytes);
        const auto r = runService({"reload", "--grace", "0", scratch_.write("mrmessages-fr.bin", bytes), dir_.path()});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(contains(r.err, "mrmessages-fr.bin: ")) << r.err;
        EXPECT_TRUE(contains(r.err, c.reason)) << r.err;
        EXPECT_TRUE(contains(r.err, "nothing changed")) << r.err;
        EXPECT_EQ(kxtest::readFile(dir_.file("mrmessages-fr.bin")), fr_.files[0]);
        // Without a commit mark the service gets nothing to act on; the refusal comes before the
        // batch is handed over.
        EXPECT_NE(access(dir_.file(".incoming/commit").c_str(), F_OK), 0);
        std::string source;
        EXPECT_EQ(lookup("M1", "fr", &source), "hello fr");
        EXPECT_EQ(source, "Cache opened, using fr full cache\n") << "the loaded locale was withdrawn";
    }
    // The sound file goes in.
    const auto r = runService({"reload", "--grace", "0", scratch_.write("mrmessages-fr.bin", sound), dir_.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(run.waitFor(kUpdated)) << run.errors();
    // M20 is one of the twenty new messages, so the text must come from the file just moved in.
    EXPECT_EQ(lookup("M20", "fr"), "fresh fr 20");
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(), 0) << run.errors();
}

// A compiled file whose index entries reach each other's records (two
// neighbouring record offsets swapped) adds up in every count, so only the
// key of each record tells: a lookup of FAN1004 would answer FAN1000's
// text, category 1 the text of category 2.
TEST_F(CachedOps, ReloadRefusesAFileWhoseKeysReachOtherRecords) {
    ServiceRun run({"--grace", "0", "--locale", "fr", dir_.path()});
    ASSERT_TRUE(run.waitFor(kInstalled)) << run.errors();
    for (uint32_t db = 0; db < 3; ++db) {
        const std::string name = kxreg::fileNameOf(db, "fr");
        SCOPED_TRACE(name);
        const std::vector<uint8_t> before = kxtest::readFile(dir_.file(name));
        const std::vector<uint8_t> swapped =
            kxtest::swapRecordOffsets(kxtest::readFile(std::string(KX_SAMPLE_REGISTRY) + "/" + name), 0);
        const auto r = runService({"reload", "--grace", "0", scratch_.write(name, swapped), dir_.path()});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(contains(r.err, name + ": index entry 0: its key 0x")) << r.err;
        EXPECT_TRUE(contains(r.err, "with the key 0x")) << r.err;
        EXPECT_TRUE(contains(r.err, "compile the registry again from its source")) << r.err;
        EXPECT_TRUE(contains(r.err, "nothing changed")) << r.err;
        EXPECT_EQ(kxtest::readFile(dir_.file(name)), before);
        EXPECT_NE(access(dir_.file(".incoming/commit").c_str(), F_OK), 0);
    }
    EXPECT_EQ(lookup("M1", "fr"), "hello fr");
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(), 0) << run.errors();
}

// The files the service finds in its directory get the check that reload
// makes on staged ones: a file whose keys reach other records is not cached.
TEST_F(CachedOps, AServedFileWhoseKeysReachOtherRecordsIsNotCached) {
    const std::string name = kxreg::fileNameOf(kxreg::kDbMessages, "fr");
    const std::string path = dir_.write(
        name, kxtest::swapRecordOffsets(kxtest::readFile(std::string(KX_SAMPLE_REGISTRY) + "/" + name), 0));
    ServiceRun run({"--locale", "fr", dir_.path()});
    ASSERT_TRUE(run.waitFor(kInstalled)) << run.errors();
    EXPECT_TRUE(contains(run.errors(), path + " is not a well-formed registry file, not cached: index entry 0: its key"))
        << run.errors();
    std::string source;
    EXPECT_EQ(lookup("M1", "en", &source), "hello en");
    EXPECT_EQ(source, "Cache opened, using en full cache\n");
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(10000), 0) << run.errors();
}

// What the service says of a file quotes the file (a record's identifier):
// a newline or a terminal sequence there makes no line of the service's own.
TEST_F(CachedOps, AFaultThatQuotesAFileStaysOneLine) {
    kxreg::FileSpec file;
    kxreg::Record record{kxreg::crc32("M1"), 1, {kxreg::Item::text(3, "hello fr")}};
    record.tail = kxreg::Tail::identifier;
    record.identifier = "B7\nmsgregcached: installed: forged\x1b[2K";
    file.records.push_back(record);
    const std::string path = dir_.write(kxreg::fileNameOf(kxreg::kDbMessages, "fr"), kxreg::buildImageOrDie(file));
    ServiceRun run({"--locale", "fr", dir_.path()});
    ASSERT_TRUE(run.waitFor(kInstalled)) << run.errors();
    EXPECT_TRUE(contains(run.errors(), "which is message \"B7\\x0amsgregcached: installed: forged\\x1b[2K\" with"))
        << run.errors();
    EXPECT_FALSE(contains(run.errors(), "\nmsgregcached: installed: forged")) << run.errors();
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(10000), 0) << run.errors();
}

TEST_F(CachedOps, ReloadWarnsOfAMessagesFileWhoseIdentifiersAreNotThoseOfEnglish) {
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, std::string>> rows;
        const char *warning;  // empty: none
    };
    // The English file has M1 and M2. The second row brings three identifiers it does not have and
    // none of its two, hence 3 and 2; the third leaves out M2, hence 0 and 1.
    const Case cases[] = {
        {"the same identifiers", {{"M1", "un"}, {"M2", "deux"}}, ""},
        {"another file's identifiers", {{"X1", "un"}, {"X2", "deux"}, {"X3", "trois"}},
         "mrmessages-fr.bin has 3 identifiers that mrmessages-en.bin has not, and lacks 2 of its"},
        {"one message short", {{"M1", "un"}}, "mrmessages-fr.bin has 0 identifiers that mrmessages-en.bin has not, and lacks 1 of its"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = runService({"reload", "--grace", "0",
                                   scratch_.write("mrmessages-fr.bin", kxcachetest::registryImage(kxreg::kDbMessages, c.rows)),
                                   dir_.path()});
        // A warning does not refuse the file: the status is 0 in all three rows.
        EXPECT_EQ(r.status, 0) << r.err;
        // In the first row the word must not appear at all. The check after it cannot show that,
        // as an empty part is found in any text.
        EXPECT_EQ(contains(r.err, "warning"), *c.warning != '\0') << r.err;
        EXPECT_TRUE(contains(r.err, c.warning)) << r.err;
        if (*c.warning) {
            EXPECT_TRUE(contains(r.err, "make sure it is the fr file")) << r.err;
        }
    }
}

// ---- Updates while clients look up ---------------------------------------------------

constexpr int kMessages = 24;
// en is served all along, fr is loaded at the start, and de brings the demand that can make the
// service switch.
const char *const kLookupLocales[] = {"en", "fr", "de"};

std::string idOf(int i) { return "M" + std::to_string(i); }
// Generation g of message i in `locale`: the text names all three, and
// lengths and record order change with g, so that an index of another
// generation points at another message's record.
std::string textOf(int i, const std::string &locale, int g) {
    // For message 3 the dots number (7 + 3) % 11 = 10 in generation 1 and (14 + 3) % 11 = 6 in
    // generation 2, so its record changes length from one to the next.
    return idOf(i) + " " + locale + " g" + std::to_string(g) + std::string(size_t((g * 7 + i) % 11), '.');
}
kxcache::Image generation(const std::string &locale, int g) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (int k = 0; k < kMessages; ++k) {
        // Turns the order by five places per generation: generation 1 starts with M6, generation 2
        // with M11. k runs over 24 values, so every message appears exactly once, and the shifts
        // of generations 1 to 7 are all different modulo 24.
        const int i = 1 + (k + g * 5) % kMessages;
        rows.emplace_back(idOf(i), textOf(i, locale, g));
    }
    return kxcachetest::registryImage(kxreg::kDbMessages, rows);
}

// Looks every message up in every locale until `stop` reads its end; writes
// "lookups wrong failed" to `report`.
[[noreturn]] void lookUpUntilStopped(int stop, int report) {
    long lookups = 0, wrong = 0, failed = 0;
    for (;;) {
        char probe;
        // The pipe does not block: while the parent holds the write end open, read returns -1 and
        // the loop goes on. It returns 0 once the last write end is closed, which is the signal to
        // stop.
        if (read(stop, &probe, 1) == 0) break;
        for (const char *locale : kLookupLocales)
            for (int i = 1; i <= kMessages; ++i) {
                char buffer[128] = {};
                const std::string id = idOf(i);
                ++lookups;
                if (MsgRegGetMessageByMsgID(id.c_str(), locale, nullptr, buffer, sizeof buffer) != MR_OK) {
                    ++failed;
                    continue;
                }
                // The space after the identifier keeps M1 from matching a text of M10. The
                // generation number is left open, since during an update both the old and the new
                // text are right answers.
                const std::string want = id + " " + locale + " g";
                if (std::strncmp(buffer, want.c_str(), want.size()) != 0) ++wrong;
            }
        kxtest::clearLog();
    }
    char line[96];
    const int n = std::snprintf(line, sizeof line, "%ld %ld %ld\n", lookups, wrong, failed);
    // A forked child ends with _exit, so that it does not run the test program's exit handlers or
    // write out buffered output copied from the parent. Status 3 tells the parent that the report
    // is incomplete.
    if (write(report, line, size_t(n)) != n) _exit(3);
    _exit(0);
}

TEST_F(CachedOps, UpdatesThroughReloadServeNoWrongAnswer) {
    // Every locale starts with generation 1 before the service reads the directory, so there is no
    // older text without a generation number that a client could count as wrong.
    for (const char *locale : kLookupLocales) dir_.write(kxreg::fileNameOf(0, locale), generation(locale, 1));
    ServiceRun run({"--grace", "50", "--locale", "fr", dir_.path()});
    ASSERT_TRUE(run.waitFor(kInstalled)) << run.errors();

    constexpr int kClients = 4;
    int stop[2], report[2];
    ASSERT_EQ(pipe(stop), 0);
    ASSERT_EQ(pipe(report), 0);
    // The flag belongs to the open pipe end, which forked children share, so setting it once
    // before the forks is enough.
    fcntl(stop[0], F_SETFL, O_NONBLOCK);
    std::vector<pid_t> clients;
    for (int c = 0; c < kClients; ++c) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // A child that kept its copy of the write end would hold the pipe open itself and
            // never see its end.
            close(stop[1]);
            close(report[0]);
            lookUpUntilStopped(stop[0], report[1]);
        }
        clients.push_back(pid);
    }
    close(stop[0]);
    // The parent must give up its own write end too, or the loop that reads the reports would wait
    // for ever after the last client.
    close(report[1]);

    // Generations 2 to 7; the clients' demand for de meanwhile makes the
    // service switch its loaded locale too.
    constexpr int kLast = 7;
    // Six reloads, each with the files of all three locales in one batch. Each command returns
    // before the next begins, so the generations follow one another.
    for (int g = 2; g <= kLast; ++g) {
        std::vector<std::string> args = {"reload", "--grace", "50"};
        for (const char *locale : kLookupLocales)
            args.push_back(scratch_.write(kxreg::fileNameOf(0, locale), generation(locale, g)));
        args.push_back(dir_.path());
        const auto r = runService(args);
        EXPECT_EQ(r.status, 0) << r.err;
    }
    // Closes the last write end, on which every client's next probe returns 0. They finish the
    // pass they are in and then report.
    close(stop[1]);
    long lookups = 0, wrong = 0, failed = 0;
    for (pid_t pid : clients) {
        int status = 0;
        // The clients can be awaited before anything is read, as their four short lines fit into
        // the pipe and none of them blocks while writing.
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    char text[512] = {};
    size_t got = 0;
    // A report line has at most 95 characters, so four of them fit the 512 bytes. One byte is kept
    // back for the zero that ends the text.
    for (ssize_t n; (n = read(report[0], text + got, sizeof text - 1 - got)) > 0;) got += size_t(n);
    close(report[0]);
    // Each client wrote one "l w f" triple (pipe writes this short are whole).
    const std::string all(text, got);
    for (size_t at = 0; at < all.size();) {
        long l = 0, w = 0, f = 0;
        int used = 0;
        // %n stores how far the scan got and is not counted in the result, so 3 means a whole
        // triple. What is left after the last one is a line end, on which the scan fails and the
        // loop stops.
        if (std::sscanf(all.c_str() + at, "%ld %ld %ld%n", &l, &w, &f, &used) != 3) break;
        lookups += l;
        wrong += w;
        failed += f;
        at += size_t(used);
    }
    std::printf("lookups %ld, wrong %ld, failed %ld over %d reloads\n", lookups, wrong, failed, kLast - 1);
    // With no lookups at all, the two zero checks after it would pass without meaning anything.
    EXPECT_GT(lookups, 0);
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(failed, 0);

    for (const char *locale : kLookupLocales) {
        SCOPED_TRACE(locale);
        // Here the generation counts: after the last reload every locale must give the text of
        // generation 7, for message 3 with (49 + 3) % 11 = 8 dots.
        EXPECT_EQ(lookup("M3", locale), textOf(3, locale, kLast));
    }
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(), 0) << run.errors();
}

}  // namespace
