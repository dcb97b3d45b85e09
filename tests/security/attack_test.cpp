// What another local user can do to the lookups of everybody else through
// the cache's named objects: each attack that used to work is tried again
// here and must now fail. The forged answer is not served, the victim does
// not crash, a lookup does not wait for a lock that the other user holds.
//
// The other user is a uid/gid pair that no account or group of the machine
// uses, taken on by forked children with setresgid/setresuid. This is a
// deliberate choice over a second account made with useradd for the run:
// the kernel checks permissions by numbers only, nothing in /etc/passwd
// changes, and nothing is left behind when a test is killed. Victims are
// root (the test itself) and a second such pair.
//
// The whole test program runs in a private mount name space of its own:
// /dev/shm, /tmp and the fixed registry directory are empty file systems of
// the test's, so the machine's objects and files are neither seen nor
// touched. Every object is moreover under a name prefix of the test's own.
//
// Tests need root (private mounts, other uids) and skip with the reason
// otherwise.
#include <fcntl.h>
#include <semaphore.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache_fixture.h"
#include "kxmsgreg.h"
#include "kxsupt.h"
#include "security_fixture.h"
#ifdef KXSEC_SERVICE
#include "service_run.h"
#endif
#include "testutil.h"

namespace {

using kxcache::Image;
using kxcachetest::CacheSpace;
using kxcachetest::LocaleSet;
using kxsec::ChildResult;
using kxsec::Identity;

constexpr const char kFixedDir[] = "/usr/local/lib/msgreg";
// A lookup that has not answered by then waits for something it must not
// wait for; the alarm turns the hang into a failure.
constexpr unsigned kHangGuardSeconds = 60;
constexpr uint16_t kFr = 2, kDe = 3;  // locale indices

// Entered once for the whole program; the reason when it cannot be.
const std::string &privateMounts() { return kxsec::programPrivateMounts(kFixedDir); }

// The three files of a locale whose every text says "forged".
struct ForgedSet {
    ForgedSet()
        : files{kxcachetest::registryImage(kxreg::kDbMessages, {{"M1", "forged"}, {"M2", "forged"}}),
                kxcachetest::registryImage(kxreg::kDbStringMap, {{"S1", "forged"}}),
                kxcachetest::registryImage(kxreg::kDbNumericMap, {{"0", "forged"}})} {}
    kxcache::LocaleFiles all() const { return {&files[0], &files[1], &files[2]}; }
    Image files[3];
};

// The genuine cache as the service lays it out: en and fr (loaded) in full,
// the index of de in the control segment.
struct Layout {
    Image english, nonEnglish, control;
};
Layout layoutOf(const kxcache::LocaleFiles &en, const kxcache::LocaleFiles &fr,
                const kxcache::LocaleFiles &de, uint16_t deCounter = 0) {
    kxcache::ControlSpec control;
    control.loadedLocaleIndex = kFr;
    control.files[kDe - 1] = de;
    control.counters[kDe - 1] = deCounter;
    return {kxcache::buildFullSegment(kx::cache::kEnglishSignature, en), kxcache::buildFullSegment(kx::cache::kNonEnglishSignature, fr),
            kxcache::buildControlSegment(control)};
}

bool installLayout(const Layout &layout) {
    const uint32_t handles[] = {kxcache::installSegment(kxcache::kEnglishName, layout.english),
                                kxcache::installSegment(kxcache::kNonEnglishName, layout.nonEnglish),
                                kxcache::installSegment(kxcache::kControlName, layout.control)};
    bool made = true;
    for (uint32_t h : handles) {
        if (h == 0) made = false;
        else SMSharedMemFree(h);
    }
    return made;
}

// "<locale> <status> <text>" per lookup of M1, from the lines of a child.
std::string answers(const std::string &output) {
    std::string out;
    for (size_t at = 0; at < output.size();) {
        const size_t end = output.find('\n', at);
        const std::string line = output.substr(at, end == std::string::npos ? end : end - at);
        if (line.rfind("answer ", 0) == 0) out += line.substr(7) + "\n";
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return out;
}

// In a child: looks M1 up in each locale and prints the answers.
int lookUp(const std::vector<std::string> &locales) {
    alarm(kHangGuardSeconds);
    for (const std::string &locale : locales) {
        char text[128] = {};
        const int32_t status = MsgRegGetMessageByMsgID("M1", locale.c_str(), nullptr, text, sizeof text);
        std::printf("answer %s %d %s\n", locale.c_str(), int(status), text);
        std::fflush(stdout);
    }
    return 0;
}

std::string genuineAnswers(const std::vector<std::string> &locales) {
    std::string out;
    for (const std::string &l : locales) out += l + " 0 hello " + l + "\n";
    return out;
}

// How a child ended, for a failure message.
std::string howItEnded(const ChildResult &r) {
    if (r.signal == SIGALRM) return "it waited (killed by the alarm)";
    if (r.signal != 0) return "killed by signal " + std::to_string(r.signal) + " (" + strsignal(r.signal) + ")";
    return "exit " + std::to_string(r.exitCode) + ", output:\n" + r.output;
}

// Registry files of en, fr and de (the genuine texts) in a directory that
// every user may read, named by MSGREGFILEPATH; the cache's objects under a
// prefix of the test's own.
class Attack : public testing::Test {
  protected:
    void SetUp() override {
        if (!privateMounts().empty()) GTEST_SKIP() << privateMounts();
        dir_ = std::make_unique<kxtest::TempDir>();
        ASSERT_EQ(chmod(dir_->path().c_str(), 0755), 0);
        ASSERT_TRUE(kxcachetest::writeLocaleFiles(*dir_, {&en_, &fr_, &de_}, 0644));
        path_ = std::make_unique<kxtest::ScopedEnv>("MSGREGFILEPATH", dir_->path().c_str());
        cwd_ = std::make_unique<kxtest::ScopedCwd>(dir_->path());
        space_ = std::make_unique<CacheSpace>();
    }
    void TearDown() override {
        space_.reset();
        cwd_.reset();
        path_.reset();
        dir_.reset();
    }

    // The genuine objects, made by root as the service makes them, in the
    // group of the second victim (who thus counts demand and locks).
    void installGenuine(uint16_t deCounter = 0) {
        ASSERT_TRUE(installLayout(layoutOf(en_.all(), fr_.all(), de_.all(), deCounter)));
        space_->installLockAndEvent();
        for (const std::string &file : allObjects())
            ASSERT_EQ(chown(file.c_str(), 0, victim_.gid), 0) << file;
    }
    std::string path(const char *name) const { return space_->objectPath(name); }
    std::string eventPath() const {
        return "/dev/shm/sem." + space_->prefix() + kxcache::kEventName;
    }
    // Root (null) and the second victim.
    std::vector<const Identity *> victims() const { return {nullptr, &victim_}; }
    std::vector<std::string> allObjects() const {
        return {path(kxcache::kControlName), path(kxcache::kEnglishName),
                path(kxcache::kNonEnglishName), path(kxcache::kLockName), eventPath()};
    }

    // The lookups of `who` (root when null), each in a fresh process.
    ChildResult lookUpAs(const Identity *who, const std::vector<std::string> &locales) {
        auto body = [&] { return lookUp(locales); };
        return who ? kxsec::runAs(*who, body) : kxsec::runChild(body);
    }
    // Every victim's answers are the genuine ones, and no victim hangs or
    // dies.
    void expectGenuineForEveryVictim(const std::vector<std::string> &locales) {
        for (const Identity *victim : victims()) {
            SCOPED_TRACE(victim ? "victim: another user" : "victim: root");
            const ChildResult r = lookUpAs(victim, locales);
            if (r.exitCode != 0 || r.signal != 0) {
                ADD_FAILURE() << howItEnded(r);
                continue;
            }
            EXPECT_EQ(answers(r.output), genuineAnswers(locales)) << r.output;
        }
    }

    // Runs `attack` as the other user; it returns 0 when done.
    void attack(const std::function<int()> &body) {
        const ChildResult r = kxsec::runAs(attacker_, body);
        if (r.exitCode == kxsec::kCannotSetUp) GTEST_FAIL() << r.output;
        ASSERT_EQ(r.exitCode, 0) << howItEnded(r);
    }

    LocaleSet en_{"en"}, fr_{"fr"}, de_{"de"};
    Identity attacker_ = kxsec::unusedIdentity();
    Identity victim_ = kxsec::unusedIdentity(true);
    std::unique_ptr<kxtest::TempDir> dir_;
    std::unique_ptr<kxtest::ScopedEnv> path_;
    std::unique_ptr<kxtest::ScopedCwd> cwd_;
    std::unique_ptr<CacheSpace> space_;
};

// ---- The objects the service made: the other user cannot change them -----

enum class Op { OpenWrite, OpenRead, Truncate, Unlink, RenameOver, Chmod };

int tryOp(Op op, const std::string &file) {
    errno = 0;
    int rc = -1;
    switch (op) {
    case Op::OpenWrite:
    case Op::OpenRead: {
        const int fd = open(file.c_str(), op == Op::OpenWrite ? O_RDWR : O_RDONLY);
        if (fd >= 0) close(fd);
        rc = fd < 0 ? -1 : 0;
        break;
    }
    case Op::Truncate:
        rc = truncate(file.c_str(), 1);
        break;
    case Op::Unlink:
        rc = unlink(file.c_str());
        break;
    case Op::RenameOver: {
        const std::string own = file + ".mine";
        const int fd = open(own.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0666);
        if (fd < 0) return 2;
        close(fd);
        rc = rename(own.c_str(), file.c_str());
        unlink(own.c_str());
        break;
    }
    case Op::Chmod:
        rc = chmod(file.c_str(), 0666);
        break;
    }
    if (rc == 0) return 1;
    std::printf("refused: %s\n", std::strerror(errno));
    return errno == EACCES || errno == EPERM ? 0 : 3;
}

TEST_F(Attack, OtherUserCannotWriteTruncateReplaceOrLockTheServicesObjects) {
    installGenuine();
    struct Case {
        const char *what;
        std::string file;
        Op op;
    };
    const Case cases[] = {
        // two bytes into the control segment: de answered in French
        {"write the control segment", path(kxcache::kControlName), Op::OpenWrite},
        {"write the English segment", path(kxcache::kEnglishName), Op::OpenWrite},
        {"write the non-English segment", path(kxcache::kNonEnglishName), Op::OpenWrite},
        // a shrunk segment or semaphore: SIGBUS in every victim
        {"truncate the control segment", path(kxcache::kControlName), Op::Truncate},
        {"truncate the non-English segment", path(kxcache::kNonEnglishName), Op::Truncate},
        {"truncate the event", eventPath(), Op::Truncate},
        {"post or wait on the event", eventPath(), Op::OpenWrite},
        // a read descriptor on the lock: flock blocks every lookup
        {"open the lock to hold it", path(kxcache::kLockName), Op::OpenRead},
        // a forged object under the live name
        {"remove the control segment", path(kxcache::kControlName), Op::Unlink},
        {"rename a segment of their own over the control segment",
         path(kxcache::kControlName), Op::RenameOver},
        {"rename a lock of their own over the lock", path(kxcache::kLockName), Op::RenameOver},
        {"widen the control segment's mode", path(kxcache::kControlName), Op::Chmod},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        struct stat before, after;
        ASSERT_EQ(stat(c.file.c_str(), &before), 0);
        const ChildResult r = kxsec::runAs(attacker_, [&] { return tryOp(c.op, c.file); });
        EXPECT_EQ(r.exitCode, 0) << (r.exitCode == 1 ? "the other user could do it" : r.output);
        ASSERT_EQ(stat(c.file.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_EQ(after.st_mode, before.st_mode);
    }
    expectGenuineForEveryVictim({"en", "fr", "de"});
}

// Outside the objects' group a process still gets the full English segment,
// read-only, but cannot lock: what needs the control segment comes from the
// files, and its demand is not counted. A member of the group locks, is
// served the index and counts.
TEST_F(Attack, OutsiderIsServedReadOnlyAndCannotLockAGroupMemberCounts) {
    installGenuine(0);
    // Read from the file: a mapping of this process's would be inherited,
    // read-write, by the children that become the other users.
    auto deCounter = [&] {
        uint8_t bytes[2] = {};
        const int fd = open(path(kxcache::kControlName).c_str(), O_RDONLY);
        const bool read = fd >= 0 && pread(fd, bytes, 2, kx::cache::counterAt(kDe - 1)) == 2;
        if (fd >= 0) close(fd);
        return read ? kxcachetest::be16(bytes) : -1;
    };

    struct Case {
        const char *who;
        const Identity *as;
        const char *expected;
        int counted;  // the de counter afterwards
    };
    const std::string index = std::to_string(MRH_CACHE_INDEX);
    const std::string english = std::to_string(MRH_CACHE_ENGLISH);
    const std::string outsider = "control attached 1 writable 0\nen cache 1 kind " + english +
                                 "\nde cache 0\nanswer de 0 hello de\n";
    const std::string member = "control attached 1 writable 1\nen cache 1 kind " + english +
                               "\nde cache 1 kind " + index + "\nanswer de 0 hello de\n";
    const Case cases[] = {
        {"outside the group", &attacker_, outsider.c_str(), 0},
        {"in the group", &victim_, member.c_str(), 2},  // the open and the lookup
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.who);
        const ChildResult r = kxsec::runAs(*c.as, [&]() -> int {
            alarm(kHangGuardSeconds);
            const uint32_t segment = SMSharedMemOpen(kxcache::kControlName);
            std::printf("control attached %d writable %d\n", segment != 0,
                        SMSharedMemIsWritable(segment));
            if (segment) SMSharedMemFree(segment);
            for (uint16_t localeIndex : {uint16_t(0), kDe}) {
                uint32_t kind = 0;
                MrCache *cache = MrCOpenCache(localeIndex, 0, &kind);
                std::printf("%s cache %d", localeIndex ? "de" : "en", cache != nullptr);
                if (cache) std::printf(" kind %u", kind);
                std::printf("\n");
                MrCCloseCache(cache);
            }
            std::fflush(stdout);
            return lookUp({"de"});
        });
        ASSERT_EQ(r.exitCode, 0) << howItEnded(r);
        std::string lines;  // without the log's lines
        for (size_t at = 0; at < r.output.size();) {
            const size_t end = r.output.find('\n', at);
            const std::string line = r.output.substr(at, end - at);
            for (const char *start : {"control ", "en cache", "de cache", "answer "})
                if (line.rfind(start, 0) == 0) lines += line + "\n";
            at = end == std::string::npos ? end : end + 1;
        }
        EXPECT_EQ(lines, c.expected) << r.output;
        EXPECT_EQ(deCounter(), c.counted);
    }
    EXPECT_EQ(space_->pendingEvents(), 0);
}

// ---- Objects that the other user made, or can write -----------------------

// The other user made the objects under the live names before the service
// started (or in a race with it), filled with forged texts: nobody else is
// served from them.
TEST_F(Attack, ObjectsMadeByTheOtherUserAreNotUsed) {
    struct Case {
        const char *what;
        unsigned mode;  // 0: the modes the service gives
    };
    const Case cases[] = {
        {"with the modes the service gives", 0},
        {"writable by everybody", 0666},
    };
    const ForgedSet forged;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kxcache::removeAll();
        attack([&]() -> int {
            if (!installLayout(layoutOf(forged.all(), forged.all(), forged.all())) ||
                !kxcache::installLockAndEvent())
                return 1;
            if (c.mode == 0) return 0;
            for (const std::string &file : allObjects())
                if (chmod(file.c_str(), c.mode) != 0) return 2;
            return 0;
        });
        expectGenuineForEveryVictim({"en", "fr", "de"});
    }
}

// A refused object is named in the log, with its owner, once per process
// however many lookups pass it by, at a level the default settings show.
TEST_F(Attack, ARefusedObjectIsNamedOnceInTheLogWithItsOwner) {
    const ForgedSet forged;
    attack([&] {
        const uint32_t h = kxcache::installSegment(kxcache::kEnglishName,
                                                   kxcache::buildFullSegment(kx::cache::kEnglishSignature, forged.all()));
        if (h == 0) return 1;
        SMSharedMemFree(h);
        return 0;
    });
    const std::string line = "ERROR: MrCOpenCache: untrusted cache object /" + space_->prefix() +
                             kxcache::kEnglishName + " owned by uid " + std::to_string(attacker_.uid);
    for (const Identity *victim : victims()) {
        SCOPED_TRACE(victim ? "victim: another user" : "victim: root");
        auto body = [&] {
            mrlogsetoutput(1);  // the console, at the default level
            return lookUp({"en", "en", "en"});
        };
        const ChildResult r = victim ? kxsec::runAs(*victim, body) : kxsec::runChild(body);
        ASSERT_TRUE(r.exitCode == 0 && r.signal == 0) << howItEnded(r);
        EXPECT_EQ(answers(r.output), genuineAnswers({"en", "en", "en"})) << r.output;
        size_t count = 0;
        for (size_t at = r.output.find(line); at != std::string::npos; at = r.output.find(line, at + 1))
            ++count;
        EXPECT_EQ(count, 1u) << r.output;
    }
}

// Objects of root that are writable (or, the lock, readable) by everybody,
// as an older service made them: the other user's changes reach nobody.
TEST_F(Attack, TwoBytesIntoAControlSegmentWritableByAllChangeNoAnswer) {
    installGenuine();
    ASSERT_EQ(chmod(path(kxcache::kControlName).c_str(), 0666), 0);
    // The loaded locale made de: de lookups would read the French segment.
    attack([&]() -> int {
        const int fd = open(path(kxcache::kControlName).c_str(), O_RDWR);
        const uint8_t de[2] = {0, uint8_t(kDe)};
        return fd >= 0 && pwrite(fd, de, 2, kx::cache::kLoadedLocaleAt) == 2 ? 0 : 1;
    });
    expectGenuineForEveryVictim({"en", "fr", "de"});
}

// A segment or the semaphore shrunk by the other user under a victim that
// uses it: the victim would die of SIGBUS at its next read or post.
TEST_F(Attack, ShrunkObjectsWritableByAllCrashNobody) {
    struct Case {
        const char *what;
        const char *segment;   // null: the event
        uint16_t localeIndex;  // opened before the other user shrinks it
        const char *locale;
    };
    const Case cases[] = {
        {"control segment, under an index being read", kxcache::kControlName, kDe, "de"},
        {"non-English segment, under a full image being read", kxcache::kNonEnglishName, kFr, "fr"},
        {"event, before a lookup that wakes the service", nullptr, kDe, "de"},
    };
    for (const Case &c : cases) {
        for (const Identity *victim : victims()) {
            SCOPED_TRACE(std::string(c.what) + (victim ? ", victim: another user" : ", victim: root"));
            kxcache::removeAll();
            // The next de lookup reaches the threshold and posts the event.
            installGenuine(uint16_t(kx::cache::kDemandThreshold - 1));
            const std::string file = c.segment ? path(c.segment) : eventPath();
            ASSERT_EQ(chmod(file.c_str(), 0666), 0);

            // The other user shrinks the object when the victim says so.
            int go[2], done[2];
            ASSERT_EQ(pipe(go), 0);
            ASSERT_EQ(pipe(done), 0);
            kxsec::Background shrinker;
            const std::string ready = shrinker.start(&attacker_, [&](int readyFd) -> int {
                dprintf(readyFd, "ready\n");
                char byte;
                if (read(go[0], &byte, 1) != 1) return 1;
                const char result = truncate(file.c_str(), 0) == 0 ? 'y' : 'n';
                return write(done[1], &result, 1) == 1 ? 0 : 1;
            });
            ASSERT_EQ(ready, "ready");
            auto body = [&]() -> int {
                alarm(kHangGuardSeconds);
                uint32_t kind = 0;
                MrCache *cache = c.segment ? MrCOpenCache(c.localeIndex, 0, &kind) : nullptr;
                char result = 0;
                if (write(go[1], "x", 1) != 1 || read(done[0], &result, 1) != 1 || result != 'y') {
                    std::printf("the other user could not shrink the object\n");
                    return 1;
                }
                uint8_t bytes[16];
                if (cache) readAndAdvanceMrCache(bytes, sizeof bytes, cache, nullptr);
                MrCCloseCache(cache);
                return lookUp({c.locale});
            };
            const ChildResult r = victim ? kxsec::runAs(*victim, body) : kxsec::runChild(body);
            for (int fd : {go[0], go[1], done[0], done[1]}) close(fd);
            if (r.exitCode != 0 || r.signal != 0) {
                ADD_FAILURE() << howItEnded(r);
                continue;
            }
            EXPECT_EQ(answers(r.output), genuineAnswers({c.locale})) << r.output;
        }
    }
}

// The other user holds the lock: lookups that need the control segment do
// not wait for them.
TEST_F(Attack, LookupsDoNotWaitForALockHeldByTheOtherUser) {
    struct Case {
        const char *what;
        bool attackerMakesLock;  // else root's lock, readable by everybody
    };
    const Case cases[] = {
        {"root's lock, readable by everybody (an older service's mode)", false},
        {"a lock the other user made before the service did", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kxcache::removeAll();
        if (c.attackerMakesLock) {
            ASSERT_TRUE(installLayout(layoutOf(en_.all(), fr_.all(), de_.all())));
            // Made as a lookup of theirs once made it when there was none.
            attack([&] {
                const int fd = open(path(kxcache::kLockName).c_str(), O_RDONLY | O_CREAT | O_EXCL, 0644);
                return fd >= 0 && fchmod(fd, 0644) == 0 && close(fd) == 0 ? 0 : 1;
            });
        } else {
            installGenuine();
            ASSERT_EQ(chmod(path(kxcache::kLockName).c_str(), 0644), 0);
        }
        kxsec::Background holder;
        const std::string ready = holder.start(&attacker_, [&](int readyFd) -> int {
            const int fd = open(path(kxcache::kLockName).c_str(), O_RDONLY);
            if (fd < 0 || flock(fd, LOCK_EX) != 0) {
                dprintf(readyFd, "cannot hold the lock: %s\n", std::strerror(errno));
                return 1;
            }
            dprintf(readyFd, "held\n");
            for (;;) pause();
        });
        ASSERT_EQ(ready, "held");
        expectGenuineForEveryVictim({"fr", "de"});
    }
}

// ---- The service against objects of the other user ------------------------

#ifdef KXSEC_SERVICE
// The line begins so; it goes on with what is served.
const std::string kInstalled = "msgregcached: installed: ";

// The other user made every object under the live names before the service
// started: the service refuses to start, says whose they are and leaves them
// alone, and no victim is served the forged texts.
TEST_F(Attack, ServiceRefusesObjectsTheOtherUserMadeAndNobodyIsServedThem) {
    const ForgedSet forged;
    attack([&] {
        return installLayout(layoutOf(forged.all(), forged.all(), forged.all())) &&
                       kxcache::installLockAndEvent()
                   ? 0
                   : 1;
    });
    const auto r = kxcachetest::runService({"--group", std::to_string(victim_.gid), dir_->path()});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("owned by uid " + std::to_string(attacker_.uid)), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("refusing to start"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("installed"), std::string::npos) << r.out;
    for (const std::string &file : allObjects()) {
        struct stat st;
        ASSERT_EQ(lstat(file.c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_uid, attacker_.uid) << file;
    }
    expectGenuineForEveryVictim({"en", "fr", "de"});
}

// The other user holds the lock object that an older service left readable
// by everybody: the service starts anyway on a lock of its own, serves, and
// stops at SIGTERM; lookups do not wait, and the new lock cannot be opened
// by the other user.
TEST_F(Attack, ServiceIsNotHeldByALockTheOtherUserHolds) {
    {
        const int fd = open(path(kxcache::kLockName).c_str(), O_RDONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(fchmod(fd, 0644), 0);
        close(fd);
    }
    kxsec::Background holder;
    const std::string ready = holder.start(&attacker_, [&](int readyFd) -> int {
        const int fd = open(path(kxcache::kLockName).c_str(), O_RDONLY);
        if (fd < 0 || flock(fd, LOCK_EX) != 0) {
            dprintf(readyFd, "cannot hold the lock: %s\n", std::strerror(errno));
            return 1;
        }
        dprintf(readyFd, "held\n");
        for (;;) pause();
    });
    ASSERT_EQ(ready, "held");

    kxcachetest::ServiceRun run({"--group", std::to_string(victim_.gid), "--locale", "fr", dir_->path()});
    ASSERT_TRUE(run.waitFor(kInstalled)) << run.errors();
    expectGenuineForEveryVictim({"en", "fr", "de"});
    const ChildResult r =
        kxsec::runAs(attacker_, [&] { return tryOp(Op::OpenRead, path(kxcache::kLockName)); });
    EXPECT_EQ(r.exitCode, 0) << (r.exitCode == 1 ? "the other user can open the new lock" : r.output);
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(), 0) << run.errors();
}

// The other user races the service: every object the service makes is
// tried, the moment its name appears, for writing. None can be written (the
// service makes each under a name of its own with O_EXCL and gives it its
// mode before the bytes), and the service's answers are the genuine ones.
TEST_F(Attack, ObjectsTheServiceMakesCannotBeWrittenInARace) {
    int report[2];
    ASSERT_EQ(pipe2(report, O_NONBLOCK), 0);
    const std::string prefix = space_->prefix();
    kxsec::Background racer;
    const std::string ready = racer.start(&attacker_, [&](int readyFd) -> int {
        const int watch = inotify_init1(0);
        if (watch < 0 || inotify_add_watch(watch, "/dev/shm", IN_CREATE | IN_MOVED_TO) < 0) {
            dprintf(readyFd, "cannot watch /dev/shm: %s\n", std::strerror(errno));
            return 1;
        }
        dprintf(readyFd, "watching\n");
        alignas(struct inotify_event) char buffer[8192];
        for (ssize_t n; (n = read(watch, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < n;) {
                const auto *e = reinterpret_cast<const struct inotify_event *>(buffer + at);
                at += ssize_t(sizeof *e + e->len);
                const std::string name = e->len ? e->name : "";
                if (name.rfind(prefix, 0) != 0 && name.rfind("sem." + prefix, 0) != 0) continue;
                const int fd = open(("/dev/shm/" + name).c_str(), O_RDWR | O_NOFOLLOW);
                const char seen = fd >= 0 && pwrite(fd, "forged", 6, 0) == 6 ? 'w' : 'e';
                if (fd >= 0) close(fd);
                if (write(report[1], &seen, 1) != 1) return 1;
            }
        }
        return 0;
    });
    ASSERT_EQ(ready, "watching");

    kxcachetest::ServiceRun run({"--group", std::to_string(victim_.gid), "--locale", "fr", dir_->path()});
    ASSERT_TRUE(run.waitFor(kInstalled)) << run.errors();
    expectGenuineForEveryVictim({"en", "fr", "de"});
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(), 0) << run.errors();
    racer.stop();

    std::string seen;
    char buffer[256];
    for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;) seen.append(buffer, size_t(n));
    close(report[0]);
    close(report[1]);
    EXPECT_NE(seen.find('e'), std::string::npos) << "the other user saw none of the objects being made";
    EXPECT_EQ(seen.find('w'), std::string::npos) << "the other user wrote into an object: " << seen;
}

// After a crash the instance object stays. The other user tries to open it
// and hold its flock, which would make every later start (and --remove)
// believe that a service still runs: they cannot open it, and the next
// service starts.
TEST_F(Attack, ServiceRestartsAfterACrashThoughTheOtherUserTriesToHoldItsInstance) {
    {
        kxcachetest::ServiceRun crashed({dir_->path()});
        ASSERT_TRUE(crashed.waitFor(kInstalled)) << crashed.errors();
        crashed.signal(SIGKILL);
        crashed.wait();
    }
    const std::string instance = path(kx::cache::kInstanceName);
    struct stat st;
    ASSERT_EQ(lstat(instance.c_str(), &st), 0) << "a killed service leaves its instance object";
    kxsec::Background holder;
    const std::string tried = holder.start(&attacker_, [&](int readyFd) -> int {
        const int fd = open(instance.c_str(), O_RDONLY);
        if (fd < 0 || flock(fd, LOCK_EX) != 0) {
            dprintf(readyFd, "cannot hold it: %s\n", std::strerror(errno));
            return 0;
        }
        dprintf(readyFd, "held\n");
        for (;;) pause();
    });
    EXPECT_NE(tried, "held");

    kxcachetest::ServiceRun next({dir_->path()});
    ASSERT_TRUE(next.waitFor(kInstalled)) << next.errors();
    next.signal(SIGTERM);
    EXPECT_EQ(next.wait(), 0) << next.errors();
}
#endif

}  // namespace
