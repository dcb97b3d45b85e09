// The platform support library's segments, locks and events as other
// processes see them.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache_fixture.h"
#include "kxsupt.h"

namespace {

using kxcachetest::CacheSpace;

// A child process that runs `body` and exits with its result.
template <typename Body>
int inChild(Body body) {
    const pid_t pid = fork();
    // Leaving through _exit keeps the child from running on into the rest of the test or the
    // parent's exit handlers. Only the low eight bits of the result reach the parent, so the
    // bodies return small codes, one for each step that can fail.
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal has no exit status; 255 is a code none of the bodies returns, so a
    // crash cannot pass for a result of theirs.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

// Pipes for a parent and a child to wait for each other.
struct Signal {
    int fds[2] = {-1, -1};
    // The pipe must exist before the fork, so that both processes hold its two ends.
    Signal() { EXPECT_EQ(pipe(fds), 0); }
    ~Signal() {
        close(fds[0]);
        close(fds[1]);
    }
    void post() { EXPECT_EQ(write(fds[1], "x", 1), 1); }
    // Blocks until a byte is there. A byte stays in the pipe until it is read, so a post made
    // before the other side waits is not lost.
    void wait() {
        char c;
        EXPECT_EQ(read(fds[0], &c, 1), 1);
    }
};

TEST(Names, RefusedNamesGiveNoObject) {
    struct Case {
        const char *name;
        const char *prefix;
        const char *objectName;
    };
    // The 240 characters and the 12 of "1MRCEventSem" make 252. A semaphore's file adds "sem." and
    // would reach 256, one over the 255 a file name may have, while a plain segment of 252 would
    // still fit. The segment and lock calls must refuse it all the same, so one limit holds for
    // every kind.
    const std::string longPrefix(240, 'p');
    const Case cases[] = {
        {"slash in the prefix", "kxt/", "1MRCEventSem"},
        {"slash in the name", "kxtnames_", "a/b"},
        {"empty name", "kxtnames_", ""},
        {"too long for a semaphore", longPrefix.c_str(), "1MRCEventSem"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Set anew in each round, because the prefix is read from the environment when a call is
        // made; the calls below all run under this case's prefix.
        kxtest::ScopedEnv env("KXSUPT_NAME_PREFIX", c.prefix);
        EXPECT_EQ(SMSharedMemCreate(c.objectName, 16, 0644), 0u);
        EXPECT_EQ(SMSharedMemOpen(c.objectName), 0u);
        EXPECT_EQ(SMRWLCreate(c.objectName), 0u);
        EXPECT_EQ(SMEventCreate(c.objectName), 0u);
        EXPECT_EQ(SMEventOpen(c.objectName), 0u);
    }
}

TEST(Names, PrefixSelectsTheObject) {
    CacheSpace space;
    const uint32_t h = SMSharedMemCreate("seg", 8, 0644);
    ASSERT_NE(h, 0u);
    struct stat st;
    EXPECT_EQ(stat(space.objectPath("seg").c_str(), &st), 0);
    EXPECT_NE(stat("/dev/shm/seg", &st), 0) << "the object must carry the prefix";
    SMSharedMemFree(h);
    // Freeing the handle left the object and its name in place, so the removal still finds
    // something to remove and succeeds.
    EXPECT_EQ(SMSharedMemRemove("seg"), 0);
    EXPECT_NE(stat(space.objectPath("seg").c_str(), &st), 0);
}

// The prefix is the environment's at each call, however the environment
// changed since the last one.
TEST(Names, PrefixFollowsEveryChangeOfTheEnvironment) {
    kxtest::ScopedEnv outer("KXSUPT_NAME_PREFIX", "kxtfirst_");
    // putenv keeps the pointer and not a copy, so the text must outlive the step that puts it. It
    // is static also because the steps are plain function pointers and cannot capture a local.
    // "KXSUPT_NAME_PREFIX=" has 19 characters, so a later step that writes 6 bytes at offset 19
    // turns the value "kxtput_" into "kxtpat_" without any call that changes the environment.
    static char putBuffer[] = "KXSUPT_NAME_PREFIX=kxtput_";
    // The steps run in order on one environment, and each expected name builds on what the steps
    // before it left. A step put in between or moved can change the result of those that follow.
    struct Step {
        const char *what;
        void (*change)();
        const char *expected;
    };
    const Step steps[] = {
        {"set at the start", [] {}, "/kxtfirst_seg"},
        {"overwritten", [] { setenv("KXSUPT_NAME_PREFIX", "kxtsecond_", 1); }, "/kxtsecond_seg"},
        {"other variables added after it",
         [] {
             // So many additions make the environment's array grow, and it may move; a place
             // remembered from an earlier call must not be relied on afterwards.
             for (int i = 0; i < 64; ++i)
                 setenv(("KXTNAMES_FILL_" + std::to_string(i)).c_str(), "x", 1);
         },
         "/kxtsecond_seg"},
        {"a variable before it removed", [] { unsetenv("KXTNAMES_FILL_0"); }, "/kxtsecond_seg"},
        {"removed", [] { unsetenv("KXSUPT_NAME_PREFIX"); }, "/seg"},
        {"set again to the first value",
         [] { setenv("KXSUPT_NAME_PREFIX", "kxtfirst_", 1); },
         "/kxtfirst_seg"},
        {"put as the caller's own text", [] { putenv(putBuffer); }, "/kxtput_seg"},
        {"that text changed in place", [] { std::memcpy(putBuffer + 19, "kxtpat", 6); },
         "/kxtpat_seg"},
        {"set to empty", [] { setenv("KXSUPT_NAME_PREFIX", "", 1); }, "/seg"},
        // Found missing, then back, however the environment's length moved.
        {"removed again", [] { unsetenv("KXSUPT_NAME_PREFIX"); }, "/seg"},
        {"another variable removed, then it set again",
         [] {
             // One variable goes and one comes, so the number of entries ends where it was. An
             // answer of "missing" kept on the strength of that number alone would be wrong here.
             unsetenv("KXTNAMES_FILL_5");
             setenv("KXSUPT_NAME_PREFIX", "kxtback_", 1);
         },
         "/kxtback_seg"},
        {"removed with the last variable, then put",
         [] {
             unsetenv("KXSUPT_NAME_PREFIX");
             unsetenv("KXTNAMES_FILL_63");
             // Static for the same reason as the buffer above: the environment goes on pointing at
             // this text after the step has returned.
             static char again[] = "KXSUPT_NAME_PREFIX=kxtagain_";
             putenv(again);
         },
         "/kxtagain_seg"},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        char name[64];
        // A local prefix "kxtfirst_" and the name "seg" give "/kxtfirst_seg": the slash comes
        // first, then the prefix, then the name.
        ASSERT_EQ(SMObjectName("seg", name, sizeof name), 0);
        EXPECT_STREQ(name, step.expected);
        // asked twice: the second answer comes from what the first found
        ASSERT_EQ(SMObjectName("seg", name, sizeof name), 0);
        EXPECT_STREQ(name, step.expected);
    }
    // The fillers would otherwise stay for the tests that run later in this process. Unsetting
    // those that a step already removed does no harm.
    for (int i = 0; i < 64; ++i) unsetenv(("KXTNAMES_FILL_" + std::to_string(i)).c_str());
}

TEST(Handles, FreedAndForeignHandlesAreRefused) {
    CacheSpace space;
    const uint32_t seg = SMSharedMemCreate("seg", 8, 0644);
    ASSERT_NE(seg, 0u);
    // No service has made this lock, yet a client still gets a handle, which is enough to try it
    // against the calls of the other kinds.
    const uint32_t lock = SMRWLCreate("lock");
    ASSERT_NE(lock, 0u);
    // A handle of one kind is no handle of another.
    EXPECT_EQ(SMRWLReadLockGet(seg, 0), -1);
    // Each call reports a handle of the wrong kind with its own failure value: a null pointer
    // here, -1 from the lock and event calls.
    EXPECT_EQ(SMSharedMemGetAddressPtr(lock), nullptr);
    EXPECT_EQ(SMEventSet(lock), -1);

    EXPECT_EQ(SMSharedMemFree(seg), 0);
    // A second free is refused and not carried out, so it cannot release whatever has taken the
    // slot since.
    EXPECT_EQ(SMSharedMemFree(seg), -1);
    // The slot is used again, under a new handle: the old one stays dead.
    const uint32_t again = SMSharedMemCreate("seg2", 8, 0644);
    ASSERT_NE(again, 0u);
    EXPECT_NE(again, seg);
    EXPECT_EQ(SMSharedMemGetAddressPtr(seg), nullptr);
    EXPECT_EQ(SMSharedMemGetSize(seg), 0u);
    EXPECT_NE(SMSharedMemGetAddressPtr(again), nullptr);
    // The creating and opening calls return 0 when they fail, so 0 must never lead to an object.
    EXPECT_EQ(SMSharedMemGetAddressPtr(0), nullptr);
    SMSharedMemFree(again);
    // Freeing the handles did not remove the names; that takes a call of its own for each.
    SMSharedMemRemove("seg");
    SMSharedMemRemove("seg2");
    EXPECT_EQ(SMRWLDestroy(lock), 0);
    EXPECT_EQ(SMRWLDestroy(lock), -1);
    SMRWLRemove("lock");
}

TEST(SharedMem, SecondProcessSeesTheBytesAndWrites) {
    CacheSpace space;
    const uint32_t h = SMSharedMemCreate("seg", 64, 0644);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(SMSharedMemGetSize(h), 64u);
    EXPECT_EQ(SMSharedMemIsWritable(h), 1);
    auto *p = static_cast<uint8_t *>(SMSharedMemGetAddressPtr(h));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(p[i], 0) << "created zero-filled";
    // Twelve bytes are the eleven characters and the closing NUL, which the child compares as
    // well.
    std::memcpy(p, "from parent", 12);

    // The child attaches by name and does not use the handle it inherited, as an unrelated process
    // would have to.
    const int rc = inChild([] {
        const uint32_t c = SMSharedMemOpen("seg");
        if (c == 0 || SMSharedMemGetSize(c) != 64) return 1;
        auto *q = static_cast<uint8_t *>(SMSharedMemGetAddressPtr(c));
        if (std::memcmp(q, "from parent", 12) != 0) return 2;
        // Eleven bytes from offset 32 end at 43, inside the 64 and clear of the parent's text at
        // the start.
        std::memcpy(q + 32, "from child", 11);
        SMSharedMemFree(c);
        return 0;
    });
    EXPECT_EQ(rc, 0);
    // Read through the pointer the parent took before the fork: the child's bytes show up there
    // only because both map the same object.
    EXPECT_STREQ(reinterpret_cast<char *>(p + 32), "from child");
    SMSharedMemFree(h);
    SMSharedMemRemove("seg");
}

TEST(SharedMem, OpenNeverCreatesAndRefusesEmptyObjects) {
    CacheSpace space;
    struct stat st;
    EXPECT_EQ(SMSharedMemOpen("absent"), 0u);
    EXPECT_NE(stat(space.objectPath("absent").c_str(), &st), 0) << "open created the object";

    // Made with shm_open directly, since the library's own create call refuses a size of zero, as
    // the last check of this test shows. The object has a name but no bytes to map.
    const std::string name = "/" + space.prefix() + "empty";
    const int fd = shm_open(name.c_str(), O_CREAT | O_RDWR, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(SMSharedMemOpen("empty"), 0u);
    shm_unlink(name.c_str());
    EXPECT_EQ(SMSharedMemCreate("zero", 0, 0644), 0u);
}

TEST(SharedMem, ReplacedSegmentLeavesOldAttachmentsIntact) {
    CacheSpace space;
    const uint32_t first = SMSharedMemCreate("seg", 16, 0644);
    ASSERT_NE(first, 0u);
    std::memcpy(SMSharedMemGetAddressPtr(first), "old", 4);
    const uint32_t reader = SMSharedMemOpen("seg");
    ASSERT_NE(reader, 0u);
    // Creating under a name in use puts a new object there and leaves the old one as it was. The
    // sizes 16 and 32 tell which of the two an attachment got.
    const uint32_t second = SMSharedMemCreate("seg", 32, 0644);
    ASSERT_NE(second, 0u);
    EXPECT_STREQ(static_cast<char *>(SMSharedMemGetAddressPtr(reader)), "old");
    const uint32_t late = SMSharedMemOpen("seg");
    EXPECT_EQ(SMSharedMemGetSize(late), 32u);
    for (uint32_t h : {first, reader, second, late}) SMSharedMemFree(h);
    SMSharedMemRemove("seg");
}

// As the owner (or as root) every object opens read-write; a process of
// another user attaches a 0644 segment read-only.
TEST(SharedMem, ReadOnlyWhenThisUserMayNotWrite) {
    CacheSpace space;
    // Root is not held back by permission bits. Run as root, the test uses 0644 and lets the child
    // give up its rights; run as another user, it uses 0444, which keeps even the owner from
    // opening the object for writing.
    const bool root = geteuid() == 0;
    const uint32_t h = SMSharedMemCreate("seg", 16, root ? 0644 : 0444);
    ASSERT_NE(h, 0u);
    const int rc = inChild([root] {
        // The code 10 marks a failed preparation, apart from the codes 1 to 3 for wrong answers of
        // the library.
        if (root && setuid(65534) != 0) return 10;
        const uint32_t c = SMSharedMemOpen("seg");
        if (c == 0) return 1;
        if (SMSharedMemIsWritable(c) != 0) return 2;
        if (SMSharedMemGetAddressPtr(c) == nullptr || SMSharedMemGetSize(c) != 16) return 3;
        SMSharedMemFree(c);
        return 0;
    });
    EXPECT_EQ(rc, 0);
    SMSharedMemFree(h);
    SMSharedMemRemove("seg");
}

TEST(Staged, NoObjectHasItsLiveNameBeforeItIsPublished) {
    CacheSpace space;
    const uint32_t staged = SMSharedMemCreateStaged("seg", 16, 0640, -1);
    ASSERT_NE(staged, 0u);
    EXPECT_EQ(SMSharedMemOpen("seg"), 0u) << "not visible before publishing";
    uint32_t uid = 0, gid = 0, mode = 0;
    // The result 1 means that no object has the name; 0, further down, means that the owner and
    // mode were filled in.
    EXPECT_EQ(SMObjectOwner("seg", SM_KIND_SEGMENT, &uid, &gid, &mode), 1);
    // Exactly the eight letters, without a closing NUL, which is why the checks below compare
    // eight bytes and do not treat the memory as a string.
    std::memcpy(SMSharedMemGetAddressPtr(staged), "complete", 8);
    // Publishing gives the filled segment its live name, so a client that finds the name finds the
    // finished bytes. It also settles the handle's state: from here on it can be neither published
    // again nor discarded.
    ASSERT_EQ(SMSharedMemPublish(staged), 0);
    EXPECT_EQ(SMSharedMemPublish(staged), -1) << "published once";
    EXPECT_EQ(SMSharedMemDiscard(staged), -1) << "a live segment is not discarded";
    ASSERT_EQ(SMObjectOwner("seg", SM_KIND_SEGMENT, &uid, &gid, &mode), 0);
    EXPECT_EQ(uid, geteuid());
    EXPECT_EQ(mode, 0640u);
    const uint32_t client = SMSharedMemOpen("seg");
    ASSERT_NE(client, 0u);
    EXPECT_EQ(std::memcmp(SMSharedMemGetAddressPtr(client), "complete", 8), 0);
    std::memcpy(SMSharedMemGetAddressPtr(staged), "in place", 8);
    EXPECT_EQ(std::memcmp(SMSharedMemGetAddressPtr(client), "in place", 8), 0)
        << "the published handle stays an attachment of the live object";
    SMSharedMemFree(client);
    SMSharedMemFree(staged);

    // A discarded segment leaves nothing behind, under either name.
    const int before = space.attachments();
    const uint32_t dropped = SMSharedMemCreateStaged("other", 16, 0640, -1);
    ASSERT_NE(dropped, 0u);
    EXPECT_EQ(SMSharedMemDiscard(dropped), 0);
    EXPECT_EQ(SMObjectOwner("other", SM_KIND_SEGMENT, &uid, &gid, &mode), 1);
    // The count of mappings and descriptors is back where it was, so the discard released the
    // handle's own attachment along with the temporary file.
    EXPECT_EQ(space.attachments(), before);
    char name[64];
    ASSERT_EQ(SMObjectName("other", name, sizeof name), 0);
    EXPECT_EQ(std::string(name), "/" + space.prefix() + "other");
    // Even without a prefix, "/other" and its NUL need 7 bytes. A buffer that is too small gives
    // -1 and not a shortened name, which could be that of another object.
    EXPECT_EQ(SMObjectName("other", name, 4), -1) << "too small";
}

// The files of this name space in /dev/shm whose names begin with `start`.
std::vector<std::string> filesStarting(const std::string &start) {
    // Gives bare file names, without the directory and in whatever order the directory lists them;
    // the result is empty when the directory cannot be opened.
    std::vector<std::string> out;
    if (DIR *d = opendir("/dev/shm")) {
        while (const dirent *e = readdir(d))
            if (std::string(e->d_name).rfind(start, 0) == 0) out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

// Temporary names that another user could guess (NAME.PID.N) let them make
// every new object fail with EEXIST; a sparse object (ftruncate) kills its
// writer with SIGBUS when the file system is full.
TEST(Staged, TemporaryNamesCannotBeTakenFirstAndTheirSpaceIsReserved) {
    CacheSpace space;
    const std::string live = space.prefix() + "seg";
    const std::string pid = std::to_string(getpid());
    // Takes the 401 names from NAME.PID.0 to NAME.PID.400 before the library makes anything.
    // O_EXCL makes sure that each of them is really made here.
    for (int n = 0; n <= 400; ++n) {
        const int fd = open(("/dev/shm/" + live + "." + pid + "." + std::to_string(n)).c_str(),
                            O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    const size_t taken = filesStarting(live + ".").size();
    const uint32_t first = SMSharedMemCreateStaged("seg", 100000, 0644, -1);
    const uint32_t second = SMSharedMemCreateStaged("seg", 100000, 0644, -1);
    ASSERT_NE(first, 0u) << std::strerror(errno);
    ASSERT_NE(second, 0u) << std::strerror(errno);
    // The library's temporaries are told from the taken names by length: after the name, the
    // process id and two dots come 16 characters, where the counters have at most three.
    std::vector<std::string> made;
    for (const std::string &name : filesStarting(live + "."))
        if (name.size() == live.size() + 1 + pid.size() + 1 + 16) made.push_back(name);
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(filesStarting(live + ".").size(), taken + 2) << "a taken name was touched";
    EXPECT_NE(made[0], made[1]);
    for (const std::string &name : made) {
        SCOPED_TRACE(name);
        // The search starts behind both dots, at the length of the name and the process id plus 2,
        // so only the 16 last characters must be hexadecimal digits.
        EXPECT_EQ(name.find_first_not_of("0123456789abcdef", live.size() + pid.size() + 2), std::string::npos);
        struct stat st;
        ASSERT_EQ(stat(("/dev/shm/" + name).c_str(), &st), 0);
        // st_blocks counts units of 512 bytes. With pages of 4096 bytes, 100000 bytes take 25
        // pages, which is 200 blocks or 102400 bytes; a file that only had its length set would
        // show 0.
        EXPECT_GE(uint64_t(st.st_blocks) * 512, 100000u) << "the pages are not reserved";
    }
    SMSharedMemDiscard(first);
    SMSharedMemDiscard(second);
    for (int n = 0; n <= 400; ++n) unlink(("/dev/shm/" + live + "." + pid + "." + std::to_string(n)).c_str());
}

TEST(Housekeeping, PathsFreshLocksNewObjectsAndStaleTemporaries) {
    CacheSpace space;
    char path[SM_OBJECT_PATH_SIZE];
    ASSERT_EQ(SMObjectPath("seg", SM_KIND_SEGMENT, path, sizeof path), 0);
    EXPECT_EQ(std::string(path), "/dev/shm/" + space.prefix() + "seg");
    ASSERT_EQ(SMObjectPath("ev", SM_KIND_EVENT, path, sizeof path), 0);
    EXPECT_EQ(std::string(path), "/dev/shm/sem." + space.prefix() + "ev");
    // A kind that does not exist is refused, and so is a buffer of 8 bytes below, which cannot
    // even hold the 9 characters of "/dev/shm/".
    EXPECT_EQ(SMObjectPath("seg", 9, path, sizeof path), -1);
    EXPECT_EQ(SMObjectPath("seg", SM_KIND_LOCK, path, 8), -1);

    // A fresh lock over the live one: a descriptor of the old one holds
    // nothing of it.
    const uint32_t old = SMRWLCreateService("lock", 0640, -1);
    ASSERT_NE(old, 0u);
    const std::string lockFile = space.objectPath("lock");
    // Opened outside the library, to stand for some process that holds the old lock object. An
    // flock belongs to the opened file and not to its name, so it cannot reach a new file put
    // under that name.
    const int held = open(lockFile.c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    const uint32_t fresh = SMRWLReplaceService("lock", 0640, -1);
    ASSERT_NE(fresh, 0u) << std::strerror(errno);
    EXPECT_EQ(SMRWLWriteLockGet(fresh, 0), 0) << "the old object's holder holds the new one";
    SMRWLWriteLockRelease(fresh);
    struct stat st;
    ASSERT_EQ(lstat(lockFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // The dot at the end of the pattern leaves out the live lock itself and matches only names
    // derived from it.
    EXPECT_EQ(filesStarting(space.prefix() + "lock.").size(), 0u) << "a temporary left";
    close(held);
    SMRWLDestroy(old);
    SMRWLDestroy(fresh);

    // An object made only where nothing holds the name.
    const int made = SMObjectCreateNew("inst", 0640, -1);
    ASSERT_GE(made, 0);
    close(made);
    errno = 0;
    EXPECT_EQ(SMObjectCreateNew("inst", 0640, -1), -1);
    EXPECT_EQ(errno, EEXIST);
    ASSERT_EQ(lstat(space.objectPath("inst").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // Leftovers of a maker that died go; the rest stays.
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    // The child must be waited for: until then its process id still exists, and its leftovers
    // would look like those of a running maker.
    waitpid(gone, nullptr, 0);
    // The parent of this process serves as a maker that is still running and is not the test
    // itself.
    const std::string dead = std::to_string(gone), alive = std::to_string(getppid());
    struct Case {
        std::string suffix;
        bool removed;
    };
    const Case cases[] = {
        {"." + dead + ".0123456789abcdef", true},
        {"." + dead + ".7", true},                                    // an older service's
        {"." + dead + ".0123456789abcdef." + dead + ".fedcba9876543210", true},  // a lock's own
        {"." + alive + ".0123456789abcdef", false},                  // its maker runs
        {".backup", false},
        {"." + dead + ".backup", false},
    };
    const std::string base = space.objectPath("seg");
    // All the files are made before the one cleaning call, so its count covers the whole table:
    // three of the six go.
    for (const Case &c : cases) {
        const int fd = open((base + c.suffix).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0) << c.suffix;
        close(fd);
    }
    EXPECT_EQ(SMRemoveStaleTemporaries("seg", SM_KIND_SEGMENT), 3);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.suffix);
        // access fails for a file that is gone, so "not 0" means removed and is compared with what
        // the case expects.
        EXPECT_EQ(access((base + c.suffix).c_str(), F_OK) != 0, c.removed);
        unlink((base + c.suffix).c_str());
    }
    EXPECT_EQ(SMRemoveStaleTemporaries("seg", 0), -1);
}

// What a service may take for its own: only its own regular object with one
// name, looked at and never opened.
TEST(Housekeeping, AnObjectIsTheServicesOwnOnlyAsARegularFileOfItsUserWithOneName) {
    CacheSpace space;
    const std::string file = space.objectPath("obj");
    struct Case {
        const char *name;
        // A std::function and not a plain function pointer, because most of the makers capture the
        // path.
        std::function<void()> make;
        int result;
        int error;
    };
    const Case cases[] = {
        {"absent", [] {}, 1, 0},
        {"its own", [&] { close(open(file.c_str(), O_CREAT | O_WRONLY, 0640)); }, 0, 0},
        {"a symbolic link", [&] { ASSERT_EQ(symlink("/etc/passwd", file.c_str()), 0); }, -1, ELOOP},
        {"a directory", [&] { ASSERT_EQ(mkdir(file.c_str(), 0700), 0); }, -1, EINVAL},
        {"a second name",
         [&] {
             close(open(file.c_str(), O_CREAT | O_WRONLY, 0640));
             ASSERT_EQ(link(file.c_str(), (file + "-2").c_str()), 0);
         },
         -1, EMLINK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        errno = 0;
        // A value the call has to overwrite, so a uid that was never filled in does not pass as
        // this user's.
        uint32_t uid = 12345;
        EXPECT_EQ(SMObjectCheckOwn("obj", SM_KIND_SEGMENT, &uid), c.result);
        if (c.result < 0) {
            EXPECT_EQ(errno, c.error);
        }
        // The owner is reported for refused objects too. For the symbolic link it is the owner of
        // the link itself, not of the file it points to.
        if (c.result <= 0) {
            EXPECT_EQ(uid, uint32_t(geteuid()));
        }
        // The cases leave different things behind: unlink takes files and the symbolic link, rmdir
        // takes the directory. The calls that do not fit the case simply fail.
        unlink((file + "-2").c_str());
        unlink(file.c_str());
        rmdir(file.c_str());
    }
}

// The instance object: taken by one process at a time, read by others
// without waiting, gone with its release.
TEST(Housekeeping, TheInstanceIsTakenByOneProcessAndReadByOthers) {
    CacheSpace space;
    // The text buffer and both owner pointers may be null when only the question whether someone
    // holds the instance matters.
    EXPECT_EQ(SMInstanceRead("inst", nullptr, 0, nullptr, nullptr), 0) << "absent";
    uint32_t owner = 0;
    const int fd = SMInstanceTake("inst", 0640, -1, &owner);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    struct stat st;
    ASSERT_EQ(lstat(space.objectPath("inst").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_EQ(pwrite(fd, "42 /srv\n", 8, 0), 8);
    EXPECT_EQ(inChild([] {
                  errno = 0;
                  // EWOULDBLOCK tells an instance held by someone else from any other failure, and
                  // shows that the call returned without waiting.
                  if (SMInstanceTake("inst", 0640, -1, nullptr) >= 0 || errno != EWOULDBLOCK) return 1;
                  char text[64];
                  uint32_t uid = 0, gid = 0;
                  // The result 1 means held, and the holder's text comes back ended by a NUL,
                  // which the comparison as a string below relies on.
                  if (SMInstanceRead("inst", text, sizeof text, &uid, &gid) != 1) return 2;
                  if (std::string(text) != "42 /srv\n" || uid != geteuid()) return 3;
                  return 0;
              }),
              0);
    EXPECT_EQ(SMInstanceRelease("inst", fd), 0);
    EXPECT_EQ(SMObjectOwner("inst", SM_KIND_SEGMENT, nullptr, nullptr, nullptr), 1) << "removed";
    // Left by a holder that died: not held, taken again.
    close(open(space.objectPath("inst").c_str(), O_CREAT | O_WRONLY, 0640));
    // The object exists, but nobody holds it: the answer depends on the holder and not on the file
    // being there.
    EXPECT_EQ(SMInstanceRead("inst", nullptr, 0, nullptr, nullptr), 0);
    const int again = SMInstanceTake("inst", 0640, -1, nullptr);
    EXPECT_GE(again, 0);
    SMInstanceRelease("inst", again);
}

TEST(Modes, ServiceObjectsIgnoreTheUmask) {
    CacheSpace space;
    // This umask takes away all rights of group and others: without a correction the modes 0664,
    // 0644, 0640 and 0660 expected below would all come out as 0600.
    const mode_t old = umask(077);
    const uint32_t control = kxcache::installSegment(kxcache::kControlName, kxcache::Image(80, 0));
    const uint32_t english = kxcache::installSegment(kxcache::kEnglishName, kxcache::Image(20, 0));
    const bool lockAndEvent = kxcache::installLockAndEvent();
    // Put back before the first assertion, because a failing ASSERT leaves the test at once and
    // the later tests would then run with the narrow umask.
    umask(old);
    ASSERT_NE(control, 0u);
    ASSERT_NE(english, 0u);
    ASSERT_TRUE(lockAndEvent);
    struct Case {
        std::string path;
        mode_t mode;
    };
    const Case cases[] = {
        {space.objectPath(kxcache::kControlName), 0664},
        {space.objectPath(kxcache::kEnglishName), 0644},
        {space.objectPath(kxcache::kLockName), 0640},
        {"/dev/shm/sem." + space.prefix() + kxcache::kEventName, 0660},
    };
    for (const Case &c : cases) {
        struct stat st;
        ASSERT_EQ(stat(c.path.c_str(), &st), 0) << c.path;
        EXPECT_EQ(st.st_mode & 0777, c.mode) << c.path;
    }
    SMSharedMemFree(control);
    SMSharedMemFree(english);
}

TEST(RWLock, WriteLockOfAnotherProcessExcludesAndDiesWithIt) {
    CacheSpace space;
    const uint32_t service = SMRWLCreateService("lock", 0640, -1);
    ASSERT_NE(service, 0u);
    const uint32_t lock = SMRWLCreate("lock");
    ASSERT_NE(lock, 0u);
    // One pipe for each direction: the child tells that it holds the lock, the parent tells it to
    // end. A plain fork is used below, since inChild would wait for the child to end before the
    // parent could try the lock.
    Signal held, quit;
    const pid_t pid = fork();
    if (pid == 0) {
        const uint32_t mine = SMRWLCreate("lock");
        if (mine == 0 || SMRWLWriteLockGet(mine, -1) != 0) _exit(1);
        held.post();
        quit.wait();
        _exit(0);  // the lock goes with the process, never released
    }
    held.wait();
    // A time-out of 0 makes the call answer at once. Both kinds of request must fail, since a
    // writer shuts out readers as well as writers.
    EXPECT_EQ(SMRWLReadLockGet(lock, 0), -1);
    EXPECT_EQ(SMRWLWriteLockGet(lock, 0), -1);
    quit.post();
    int status = 0;
    waitpid(pid, &status, 0);
    // The child has been waited for, so it has ended and the system has closed its descriptors;
    // the lock is free without anyone having released it.
    EXPECT_EQ(SMRWLReadLockGet(lock, -1), 0);
    EXPECT_EQ(SMRWLReadLockRelease(lock), 0);
    SMRWLDestroy(lock);
    SMRWLDestroy(service);
    SMRWLRemove("lock");
}

TEST(RWLock, ReadersShareWritersExcludeInOneProcess) {
    CacheSpace space;
    const uint32_t service = SMRWLCreateService("lock", 0640, -1);
    ASSERT_NE(service, 0u);
    // Only the handle goes; the lock object stays under its name for the two clients opened next.
    SMRWLDestroy(service);
    const uint32_t a = SMRWLCreate("lock");
    const uint32_t b = SMRWLCreate("lock");
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_EQ(SMRWLReadLockGet(a, 0), 0);
    EXPECT_EQ(SMRWLReadLockGet(b, 0), 0) << "readers share";
    EXPECT_EQ(SMRWLReadLockRelease(b), 0);
    // Handles of one process shut each other out just as separate processes do. Handle b gave back
    // its own read lock first, so what stands in the way is the one of a.
    EXPECT_EQ(SMRWLWriteLockGet(b, 0), -1) << "a reader holds it";
    EXPECT_EQ(SMRWLReadLockRelease(a), 0);
    EXPECT_EQ(SMRWLWriteLockGet(b, 0), 0);
    EXPECT_EQ(SMRWLReadLockGet(a, 0), -1) << "a writer holds it";
    EXPECT_EQ(SMRWLWriteLockRelease(b), 0);
    SMRWLDestroy(a);
    SMRWLDestroy(b);
    SMRWLRemove("lock");
}

TEST(Event, PostsCountAndWaitsTakeThem) {
    CacheSpace space;
    EXPECT_EQ(SMEventOpen("ev"), 0u) << "open never creates";
    const uint32_t service = SMEventCreate("ev");
    ASSERT_NE(service, 0u);
    EXPECT_EQ(SMEventPending(service), 0);
    // A wait returns 1 when the time runs out and 0 when it took a post.
    EXPECT_EQ(SMEventWait(service, 0), 1) << "unsignalled: time-out";

    const int rc = inChild([] {
        const uint32_t client = SMEventOpen("ev");
        if (client == 0) return 1;
        SMEventSet(client);
        SMEventSet(client);
        SMEventDestroy(client);
        return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(SMEventPending(service), 2);
    // Two posts are pending, so this wait returns at once even with -1. Each wait takes one: the
    // count goes from 2 to 1 to 0, and the third wait times out.
    EXPECT_EQ(SMEventWait(service, -1), 0);
    EXPECT_EQ(SMEventWait(service, 0), 0);
    EXPECT_EQ(SMEventWait(service, 0), 1);

    // A new event starts unsignalled whatever the old one held.
    SMEventSet(service);
    // The old event still has one post left. The new one is a separate object under the same name
    // and starts at 0, while the handle of the old event stays valid until it is destroyed below.
    const uint32_t fresh = SMEventCreate("ev");
    ASSERT_NE(fresh, 0u);
    EXPECT_EQ(SMEventPending(fresh), 0);
    SMEventDestroy(fresh);
    EXPECT_EQ(SMEventDestroy(service), 0);
    EXPECT_EQ(SMEventRemove("ev"), 0);
    EXPECT_EQ(SMEventOpen("ev"), 0u);
}

}  // namespace
