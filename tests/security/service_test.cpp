// What another local user, or an unlucky operator, can do to the cache
// service itself: hold the lock of its updates, take the temporary names of
// its objects, fill /dev/shm, hand it an update it cannot take, remove its
// objects. Each row is an attack that once stalled, starved or killed the
// service, tried again here.
//
// As in the attack tests, the other users are uid/gid pairs no account
// uses, the whole program runs in a private mount name space (/dev/shm,
// /tmp and the fixed registry directory are empty file systems of its own)
// and every object is under a name prefix of the test's. Needs root; skips
// otherwise.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache_fixture.h"
#include "kxmsgreg.h"
#include "kxsupt.h"
#include "security_fixture.h"
#include "service_run.h"
#include "testutil.h"

namespace {

using kxcachetest::CacheSpace;
using kxcachetest::LocaleSet;
using kxcachetest::RunIdentity;
using kxcachetest::runService;
using kxcachetest::ServiceRun;
using kxsec::ChildResult;
using kxsec::Identity;

constexpr const char kFixedDir[] = "/usr/local/lib/msgreg";
// The line begins so; it goes on with what is served.
const std::string kInstalled = "msgregcached: installed: ";
const std::string kUpdated = "msgregcached: updated: ";

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

const std::string &privateMounts() { return kxsec::programPrivateMounts(kFixedDir); }

// A small tmpfs of its own over /dev/shm for the guard's life (inside the
// program's private mounts: nobody else sees it).
class SmallShm {
  public:
    explicit SmallShm(const char *size) {
        const std::string options = std::string("mode=1777,size=") + size;
        mounted_ = mount("kxsec-small", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
        if (!mounted_) why_ = std::strerror(errno);
    }
    ~SmallShm() {
        if (mounted_) umount2("/dev/shm", MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::string &why() const { return why_; }

  private:
    bool mounted_ = false;
    std::string why_;
};

// In a child: fills the file system of /dev/shm to its last page.
int fillShm() {
    const int fd = open("/dev/shm/kxsec-filler", O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return 1;
    for (size_t chunk : {size_t(65536), size_t(4096), size_t(512)}) {
        std::vector<char> bytes(chunk, 'x');
        while (write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size())) {
        }
    }
    const int last = errno;
    close(fd);
    return last == ENOSPC ? 0 : 2;
}

class ServiceAttack : public testing::Test {
  protected:
    void SetUp() override {
        if (!privateMounts().empty()) GTEST_SKIP() << privateMounts();
        dir_ = std::make_unique<kxtest::TempDir>();
        scratch_ = std::make_unique<kxtest::TempDir>();
        ASSERT_EQ(chmod(dir_->path().c_str(), 0755), 0);
        ASSERT_EQ(chmod(scratch_->path().c_str(), 0755), 0);
        ASSERT_TRUE(kxcachetest::writeLocaleFiles(*dir_, {&en_, &fr_, &de_}, 0644));
        path_ = std::make_unique<kxtest::ScopedEnv>("MSGREGFILEPATH", dir_->path().c_str());
        cwd_ = std::make_unique<kxtest::ScopedCwd>(scratch_->path());
        space_ = std::make_unique<CacheSpace>();
    }
    void TearDown() override {
        space_.reset();
        cwd_.reset();
        path_.reset();
        scratch_.reset();
        dir_.reset();
    }

    // "status text" of a lookup of M1, made by root in a fresh process.
    std::string lookUp(const char *locale) {
        const ChildResult r = kxsec::runChild([&] {
            alarm(60);
            char text[128] = {};
            const int32_t status = MsgRegGetMessageByMsgID("M1", locale, nullptr, text, sizeof text);
            std::printf("%d %s\n", int(status), text);
            return 0;
        });
        return r.output;
    }
    // Runs `body` as the other user; its exit code (kCannotSetUp fails).
    int asAttacker(const std::function<int()> &body) {
        const ChildResult r = kxsec::runAs(attacker_, body);
        EXPECT_NE(r.exitCode, kxsec::kCannotSetUp) << r.output;
        return r.exitCode;
    }
    std::string incoming() const { return dir_->file(".incoming"); }
    std::string source(const std::string &name, const kxcache::Image &bytes) {
        const std::string path = scratch_->write(name, bytes);
        chmod(path.c_str(), 0644);
        return path;
    }

    LocaleSet en_{"en"}, fr_{"fr"}, de_{"de"};
    Identity attacker_ = kxsec::unusedIdentity();
    Identity serviceUser_ = kxsec::unusedIdentity(true);
    std::unique_ptr<kxtest::TempDir> dir_, scratch_;
    std::unique_ptr<kxtest::ScopedEnv> path_;
    std::unique_ptr<kxtest::ScopedCwd> cwd_;
    std::unique_ptr<CacheSpace> space_;
};

// Opens `path` read-only and takes flock(LOCK_EX) on it: 0 held (and keeps
// it until killed), 1 refused. For a Background child.
int holdLock(const std::string &path, int readyFd) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
        dprintf(readyFd, "refused: %s\n", std::strerror(errno));
        return 1;
    }
    dprintf(readyFd, "held\n");
    for (;;) pause();
}

// Row: another user (not in the group) took flock(LOCK_EX) on
// DIRECTORY/.incoming through a read-only descriptor, and every reload and
// the next start waited for them.
TEST_F(ServiceAttack, OtherUserCannotHoldTheLockOfTheUpdates) {
    struct Case {
        const char *what;
        bool legacy;  // an .incoming of the directory's mode, held since before the start
    };
    const Case cases[] = {
        {"the .incoming the service makes", false},
        {"an .incoming an older service left with the directory's mode 0755", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kxsec::Background early;
        if (c.legacy) {
            ASSERT_EQ(mkdir(incoming().c_str(), 0755), 0);
            ASSERT_EQ(chmod(incoming().c_str(), 0755), 0);
            ASSERT_EQ(early.start(&attacker_, [&](int fd) { return holdLock(incoming(), fd); }), "held");
        }
        ServiceRun run({"--group", std::to_string(serviceUser_.gid), "--grace", "0", dir_->path()});
        ASSERT_TRUE(run.waitFor(kInstalled, 10000)) << "the start waited for the other user's lock\n"
                                                    << run.errors();
        struct stat st;
        ASSERT_EQ(lstat(incoming().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 02770u);
        EXPECT_EQ(st.st_gid, serviceUser_.gid);
        for (const std::string &path : {incoming(), incoming() + "/lock"}) {
            kxsec::Background holder;
            EXPECT_NE(holder.start(&attacker_, [&](int fd) { return holdLock(path, fd); }), "held") << path;
        }
        const auto fresh = kxcachetest::registryImage(kxreg::kDbMessages, {{"M1", "fresh fr"}});
        const auto r = runService({"reload", "--wait", "5", source("mrmessages-fr.bin", fresh), dir_->path()});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(run.waitFor(kUpdated, 10000)) << run.errors();
        EXPECT_EQ(lookUp("fr"), "0 fresh fr\n");
        run.signal(SIGTERM);
        EXPECT_EQ(run.wait(), 0) << run.errors();
        early.stop();
        std::filesystem::remove_all(incoming());
        dir_->write("mrmessages-fr.bin", fr_.files[0]);
    }
}

// Row: the other user read the service's pid and made empty files
// NAME.<pid>.<n> (n = 0..400) in /dev/shm: the service could make no new
// control segment ("File exists"), removed the live one, and no locale was
// loaded any more.
TEST_F(ServiceAttack, TakenTemporaryNamesNeitherStopAPublishNorRemoveALiveObject) {
    ServiceRun run({"--grace", "0", dir_->path()});
    ASSERT_TRUE(run.waitFor(kInstalled)) << run.errors();
    const std::string pid = std::to_string(run.pid());
    std::vector<std::string> taken;
    for (const char *name : {kxcache::kControlName, kxcache::kEnglishName, kxcache::kNonEnglishName,
                             kxcache::kLockName, kx::cache::kInstanceName})
        taken.push_back(space_->objectPath(name));
    taken.push_back("/dev/shm/sem." + space_->prefix() + kxcache::kEventName);
    ASSERT_EQ(asAttacker([&] {
                  for (const std::string &object : taken)
                      for (int n = 0; n <= 400; ++n)
                          for (const std::string &form : {std::string("."), std::string(".t")}) {
                              const std::string file = object + "." + pid + form + std::to_string(n);
                              const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                              if (fd < 0) return 1;
                              close(fd);
                          }
                  return 0;
              }),
              0);
    // Demand for de: a new control naming none, the de images, a control
    // naming de.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(lookUp("de"), "0 hello de\n");
    EXPECT_TRUE(run.waitFor("msgregcached: loaded de (demand 5)\n", 10000)) << run.errors();
    EXPECT_FALSE(contains(run.errors(), "File exists")) << run.errors();
    // and an update of the English files
    const auto fresh = kxcachetest::registryImage(kxreg::kDbMessages, {{"M1", "fresh en"}});
    const auto r = runService({"reload", "--grace", "0", source("mrmessages-en.bin", fresh), dir_->path()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(run.waitFor(kUpdated, 10000)) << run.errors();
    EXPECT_EQ(SMObjectOwner(kxcache::kControlName, SM_KIND_SEGMENT, nullptr, nullptr, nullptr), 0)
        << "the live control segment was removed";
    EXPECT_EQ(lookUp("en"), "0 fresh en\n");
    EXPECT_EQ(lookUp("de"), "0 hello de\n");
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(), 0) << run.errors();
    for (const std::string &object : taken)
        for (int n = 0; n <= 400; ++n) {
            unlink((object + "." + pid + "." + std::to_string(n)).c_str());
            unlink((object + "." + pid + ".t" + std::to_string(n)).c_str());
        }
}

// Row: /dev/shm full (a private tmpfs filled by the other user) during a
// reload of fr, or during demand for de: the service died of SIGBUS
// (sparse staged objects filled through their mapping). Now it is one line
// per object that cannot be made, the live objects stay, and once the space
// is back the retry publishes what was left undone.
TEST_F(ServiceAttack, AFullDevShmIsAnErrorLineAndTheServiceGoesOn) {
    enum Trigger { kReload, kDemand };
    struct Case {
        const char *what;
        Trigger trigger;
        const char *done;  // the line of the retry that went through
    };
    const Case cases[] = {
        {"a reload of fr", kReload, "msgregcached: updated: "},
        {"demand for de", kDemand, "msgregcached: loaded de (demand "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SmallShm small("1m");
        ASSERT_TRUE(small.mounted()) << small.why();
        ServiceRun run({"--grace", "0", "--residency", "0", "--locale", "fr", dir_->path()});
        ASSERT_TRUE(run.waitFor(kInstalled)) << run.errors();
        ASSERT_EQ(asAttacker(fillShm), 0);
        if (c.trigger == kReload) {
            const auto fresh = kxcachetest::registryImage(kxreg::kDbMessages, {{"M1", "fresh fr"}});
            const auto r = runService({"reload", "--grace", "0", "--wait", "10", source("mrmessages-fr.bin", fresh),
                                       dir_->path()});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(lookUp("fr"), "0 fresh fr\n");
        } else {
            for (int i = 0; i < 6; ++i) EXPECT_EQ(lookUp("de"), "0 hello de\n");
        }
        // The line comes; the service keeps serving what stays live.
        for (int i = 0; i < 100 && !contains(run.errors(), "No space left on device"); ++i) usleep(20000);
        EXPECT_TRUE(contains(run.errors(), "No space left on device")) << run.errors();
        EXPECT_EQ(lookUp("en"), "0 hello en\n");
        EXPECT_EQ(lookUp("de"), "0 hello de\n");
        // A failure is not said again at every retry: the lines do not grow
        // while the space stays short.
        const auto lines = [&run] {
            const std::string said = run.errors();
            return std::count(said.begin(), said.end(), '\n');
        };
        const auto before = lines();
        usleep(1500000);
        EXPECT_EQ(lines(), before) << run.errors();
        // Space again: the back-off's retry publishes.
        ASSERT_EQ(asAttacker([] { return unlink("/dev/shm/kxsec-filler") == 0 ? 0 : 1; }), 0);
        bool done = false;
        for (std::string got = run.line(40000); !done && !got.empty(); got = done ? got : run.line(40000))
            done = got.rfind(c.done, 0) == 0;
        EXPECT_TRUE(done) << run.errors();
        EXPECT_EQ(SMObjectOwner(kxcache::kNonEnglishName, SM_KIND_SEGMENT, nullptr, nullptr, nullptr), 0)
            << "no non-English segment after the retry";
        EXPECT_EQ(lookUp("fr"), "0 fresh fr\n");  // (moved in by the first case)
        run.signal(SIGTERM);
        EXPECT_EQ(run.wait(), 0) << "the service did not survive the full /dev/shm\n" << run.errors();
    }
}

// Rows: root ran reload while the service runs as its own user and cannot
// take the batch (it cannot write the directory, or .incoming is root's):
// a root-owned .incoming was left and the service withdrew, failed to move
// ("Permission denied") and rebuilt again and again. The reload is refused
// up front with the real reason, and nothing changes.
TEST_F(ServiceAttack, AReloadTheServiceCannotTakeIsRefusedUpFront) {
    const RunIdentity as{serviceUser_.uid, serviceUser_.gid};
    struct Case {
        const char *what;
        bool serviceOwnsDirectory;
        bool rootIncoming;  // root made .incoming before the service started
        const char *says;
    };
    const Case cases[] = {
        {"the service cannot write the root-owned 0755 directory", false, false, "cannot write"},
        {".incoming belongs to root", true, true, "belongs to uid 0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(chown(dir_->path().c_str(), c.serviceOwnsDirectory ? serviceUser_.uid : 0, 0), 0);
        if (c.rootIncoming) {
            ASSERT_EQ(mkdir(incoming().c_str(), 0755), 0);
        }
        ServiceRun run({"--grace", "0", dir_->path()}, &as);
        ASSERT_TRUE(run.waitFor(kInstalled)) << run.errors();
        const auto fresh = kxcachetest::registryImage(kxreg::kDbMessages, {{"M1", "fresh fr"}});
        const auto r = runService({"reload", "--grace", "0", "--wait", "3", source("mrmessages-fr.bin", fresh),
                                   dir_->path()});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(contains(r.err, c.says)) << r.err;
        EXPECT_TRUE(contains(r.err, "nothing changed")) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(kxtest::readFile(dir_->file("mrmessages-fr.bin")), fr_.files[0]);
        struct stat st;
        EXPECT_EQ(lstat(incoming().c_str(), &st) == 0, c.rootIncoming) << "an .incoming was left";
        EXPECT_FALSE(contains(run.errors(), "cannot move")) << run.errors();
        run.signal(SIGTERM);
        EXPECT_EQ(run.wait(), 0) << run.errors();
        rmdir(incoming().c_str());
    }
}

// status is read-only and for the group: a member (here only by its
// primary group) sees what is served, the demand and the locks; a user
// outside the group is told it may not read the instance, with exit 1, and
// neither changes anything.
TEST_F(ServiceAttack, StatusIsForTheMembersOfTheGroupAndChangesNothing) {
    ServiceRun run({"--group", std::to_string(serviceUser_.gid), "--grace", "0", dir_->path()});
    ASSERT_TRUE(run.waitFor(kInstalled)) << run.errors();
    const auto control = kxtest::readFile(space_->objectPath(kxcache::kControlName));
    const RunIdentity member{attacker_.uid, serviceUser_.gid};
    const auto seen = runService({"status", dir_->path()}, 60000, &member);
    EXPECT_EQ(seen.status, 0) << seen.err;
    for (const std::string &part : {"service: running, pid " + std::to_string(run.pid()), std::string("\ngeneration: 1\n"),
                                    std::string("\nfile: mrmessages-en.bin "), std::string("\ndemand: zh 0, "),
                                    std::string("\nlock: free\n"), std::string("\nstaging lock: free\n")})
        EXPECT_TRUE(contains(seen.out, part)) << part << " in\n" << seen.out;
    const RunIdentity outsider{attacker_.uid, attacker_.gid};
    const auto refused = runService({"status"}, 60000, &outsider);
    EXPECT_EQ(refused.status, 1) << refused.out;
    EXPECT_TRUE(contains(refused.err, "cannot read")) << refused.err;
    EXPECT_EQ(kxtest::readFile(space_->objectPath(kxcache::kControlName)), control) << "status changed the control";
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(), 0) << run.errors();
}

// The instance object's name is free while no service runs, so another
// user may make it, hold it and write any pid into it: root's
// reload-service must not send SIGHUP there (here to a process of root's
// that SIGHUP would end).
TEST_F(ServiceAttack, ReloadServiceSignalsOnlyAProcessOfTheInstancesOwner) {
    const pid_t victim = fork();
    if (victim == 0) {
        for (;;) pause();
    }
    ASSERT_GT(victim, 0);
    const std::string instance = space_->objectPath(kx::cache::kInstanceName);
    kxsec::Background forger;
    ASSERT_EQ(forger.start(&attacker_,
                           [&](int fd) {
                               const int own = open(instance.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
                               const std::string text = std::to_string(long(victim)) + " /srv\n";
                               if (own < 0 || write(own, text.data(), text.size()) != ssize_t(text.size()) ||
                                   flock(own, LOCK_EX) != 0) {
                                   dprintf(fd, "refused: %s\n", std::strerror(errno));
                                   return 1;
                               }
                               dprintf(fd, "held\n");
                               for (;;) pause();
                           }),
              "held");
    const auto r = runService({"reload-service"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "is not a process of uid " + std::to_string(attacker_.uid))) << r.err;
    // The owner's own reload-service (as the unit's ExecReload, which
    // cannot see the service in /proc) is not looked up: the kernel keeps
    // its SIGHUP from root's process.
    const RunIdentity as{attacker_.uid, attacker_.gid};
    const auto own = runService({"reload-service"}, 60000, &as);
    EXPECT_EQ(own.status, 1);
    EXPECT_TRUE(contains(own.err, "cannot signal the service (pid " + std::to_string(long(victim)))) << own.err;
    usleep(100000);
    EXPECT_EQ(waitpid(victim, nullptr, WNOHANG), 0) << "the forged pid was signalled";
    kill(victim, SIGKILL);
    waitpid(victim, nullptr, 0);
    forger.stop();
    unlink(instance.c_str());
}

// Rows: a registry directory that another user prepared (as one who could
// once write /usr/local/lib could): served, and root's reload wrote into
// it. Each is refused with one line by the service and by reload, and the
// other user's files are neither served nor written. Root's own link to
// root's directory (the packages' link to the store) is served (below).
TEST_F(ServiceAttack, ADirectoryOfAnotherUserIsRefusedWithOneLine) {
    kxtest::TempDir theirs, open, links;
    ASSERT_TRUE(kxcachetest::writeLocaleFiles(theirs, {&en_, &fr_}, 0644));
    ASSERT_TRUE(kxcachetest::writeLocaleFiles(open, {&en_, &fr_}, 0644));
    ASSERT_EQ(chown(theirs.path().c_str(), attacker_.uid, attacker_.gid), 0);
    ASSERT_EQ(chmod(theirs.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(open.path().c_str(), 0777), 0);
    struct Case {
        const char *what;
        std::string path;
        const char *says;
    };
    const std::string theirLink = links.file("their-link"), rootLink = links.file("root-link"),
                      openLink = links.file("open-link");
    ASSERT_EQ(symlink(dir_->path().c_str(), theirLink.c_str()), 0);
    ASSERT_EQ(lchown(theirLink.c_str(), attacker_.uid, attacker_.gid), 0);
    ASSERT_EQ(symlink(theirs.path().c_str(), rootLink.c_str()), 0);
    ASSERT_EQ(symlink(open.path().c_str(), openLink.c_str()), 0);
    const std::string them = "belongs to uid " + std::to_string(attacker_.uid);
    const Case cases[] = {
        {"another user's directory", theirs.path(), them.c_str()},
        {"another user's link to root's directory", theirLink, "is a symbolic link that belongs to uid"},
        {"root's link to another user's directory", rootLink, them.c_str()},
        {"root's link to a directory others may write", openLink, "may be written by its group or others"},
    };
    const auto fresh = kxcachetest::registryImage(kxreg::kDbMessages, {{"M1", "fresh fr"}});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const auto served = runService({"--once", c.path});
        EXPECT_EQ(served.status, 1) << served.err;
        EXPECT_TRUE(contains(served.err, c.says)) << served.err;
        EXPECT_TRUE(contains(served.err, "refusing to serve it")) << served.err;
        EXPECT_EQ(std::count(served.err.begin(), served.err.end(), '\n'), 1) << served.err;
        EXPECT_FALSE(contains(served.out, "installed")) << served.out;
        const auto r = runService({"reload", "--grace", "0", "--wait", "3", source("mrmessages-fr.bin", fresh), c.path});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(contains(r.err, c.says)) << r.err;
        EXPECT_TRUE(contains(r.err, "nothing changed")) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    EXPECT_EQ(kxtest::readFile(theirs.file("mrmessages-fr.bin")), fr_.files[0]);
    EXPECT_EQ(kxtest::readFile(open.file("mrmessages-fr.bin")), fr_.files[0]);
    struct stat st;
    EXPECT_NE(lstat(theirs.file(".incoming").c_str(), &st), 0) << "an .incoming was made in their directory";

    // Root's link to root's directory, not writable by others: served. Put
    // on another user's directory while served: not followed, the service
    // stops with a line.
    const std::string own = links.file("own-link");
    ASSERT_EQ(symlink(dir_->path().c_str(), own.c_str()), 0);
    ServiceRun run({"--grace", "0", own});
    ASSERT_TRUE(run.waitFor(kInstalled)) << run.errors();
    ASSERT_EQ(rename(rootLink.c_str(), own.c_str()), 0);
    EXPECT_EQ(run.wait(10000), 1) << run.errors();
    EXPECT_TRUE(contains(run.errors(), them + ", not to root; refusing to serve it, stopping")) << run.errors();
}

// Row: another user's `msgregcached --remove` exited 0 having removed
// nothing.
TEST_F(ServiceAttack, AnotherUsersRemoveRemovesNothingAndSaysSo) {
    {
        ServiceRun kept({"--once", dir_->path()});
        ASSERT_TRUE(kept.waitFor(kInstalled)) << kept.errors();
        ASSERT_EQ(kept.wait(), 0) << kept.errors();
    }
    const RunIdentity as{attacker_.uid, attacker_.gid};
    const auto r = runService({"--remove"}, 60000, &as);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "cannot remove")) << r.err;
    EXPECT_TRUE(contains(r.err, "owned by uid 0")) << r.err;
    EXPECT_EQ(SMObjectOwner(kxcache::kControlName, SM_KIND_SEGMENT, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(lookUp("en"), "0 hello en\n");
    EXPECT_EQ(runService({"--remove"}).status, 0);
}

}  // namespace
