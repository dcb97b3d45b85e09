// What the platform library keeps between attachments: a kept segment,
// lock descriptor or event is used only while it still is the live, trusted
// object of its name, and a name that was missing is used as soon as it
// exists.
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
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
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

// A segment of `size` bytes that starts with `text`, made by the service
// calls; the service's handle is freed at once.
void publish(const char *name, uint32_t size, const char *text, unsigned mode = 0644) {
    const uint32_t h = SMSharedMemCreate(name, size, mode);
    ASSERT_NE(h, 0u);
    std::memcpy(SMSharedMemGetAddressPtr(h), text, std::strlen(text) + 1);
    SMSharedMemFree(h);
}

// The text at the start of the live segment `name` as a client attaches
// it, "" when it does not attach.
std::string attachedText(const char *name) {
    const uint32_t h = SMSharedMemOpen(name);
    if (h == 0) return "";
    const std::string text(static_cast<const char *>(SMSharedMemGetAddressPtr(h)));
    SMSharedMemFree(h);
    return text;
}

// A uid that no user of this machine has.
uid_t unusedUid() {
    for (uid_t uid = 54321;; ++uid)
        if (getpwuid(uid) == nullptr) return uid;
}

TEST(KeptSegment, ReplacedRemovedOrResizedObjectIsNeverServedAgain) {
    struct Case {
        const char *name;
        void (*change)(const CacheSpace &);
        const char *expected;  // "" for no attachment
        uint32_t size;
    };
    const Case cases[] = {
        {"renamed over by a new object",
         [](const CacheSpace &) { publish("seg", 64, "new"); }, "new", 64},
        {"renamed over by one of the same size",
         [](const CacheSpace &) { publish("seg", 32, "same size"); }, "same size", 32},
        {"unlinked", [](const CacheSpace &) { SMSharedMemRemove("seg"); }, "", 0},
        {"grown in place",
         [](const CacheSpace &s) {
             const int fd = open(s.objectPath("seg").c_str(), O_RDWR);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(ftruncate(fd, 4096), 0);
             close(fd);
         },
         "old", 4096},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CacheSpace space;
        publish("seg", 32, "old");
        const uint32_t held = SMSharedMemOpen("seg");
        ASSERT_NE(held, 0u);
        EXPECT_EQ(attachedText("seg"), "old") << "kept between attachments";
        c.change(space);
        const uint32_t fresh = SMSharedMemOpen("seg");
        if (c.expected[0] == '\0') {
            EXPECT_EQ(fresh, 0u);
        } else {
            ASSERT_NE(fresh, 0u);
            EXPECT_STREQ(static_cast<const char *>(SMSharedMemGetAddressPtr(fresh)), c.expected);
            EXPECT_EQ(SMSharedMemGetSize(fresh), c.size);
            SMSharedMemFree(fresh);
        }
        // A handle taken before the change still reads the bytes it had.
        EXPECT_STREQ(static_cast<const char *>(SMSharedMemGetAddressPtr(held)), "old");
        EXPECT_EQ(SMSharedMemGetSize(held), 32u);
        SMSharedMemFree(held);
    }
}

// A replaced object stays mapped only while a handle uses it; once freed, the
// process keeps one mapping and one descriptor of the name.
TEST(KeptSegment, ReplacedObjectIsReleasedWithItsLastHandle) {
    CacheSpace space;
    publish("seg", 32, "first");
    EXPECT_EQ(attachedText("seg"), "first");
    const int one = space.attachments();
    EXPECT_EQ(one, 2) << "one mapping and one descriptor";
    const uint32_t held = SMSharedMemOpen("seg");
    publish("seg", 32, "second");
    EXPECT_EQ(attachedText("seg"), "second");
    EXPECT_EQ(space.attachments(), one + 2) << "the old object lives on for its handle";
    SMSharedMemFree(held);
    EXPECT_EQ(space.attachments(), one);
    publish("seg", 32, "third");
    EXPECT_EQ(attachedText("seg"), "third");
    EXPECT_EQ(space.attachments(), one) << "released at the next attachment of its name";
}

TEST(KeptSegment, BytesWrittenInPlaceAreSeenAtOnce) {
    CacheSpace space;
    const uint32_t service = SMSharedMemCreate("seg", 32, 0644);
    ASSERT_NE(service, 0u);
    std::memcpy(SMSharedMemGetAddressPtr(service), "before", 7);
    EXPECT_EQ(attachedText("seg"), "before");
    std::memcpy(SMSharedMemGetAddressPtr(service), "after", 6);
    EXPECT_EQ(attachedText("seg"), "after");
    SMSharedMemFree(service);
}

// Descriptors and mappings do not grow with lookups: a lookup's attach,
// lock and event calls, many times over.
TEST(Kept, DescriptorsStayFixedOverManyLookups) {
    CacheSpace space;
    publish("seg", 64, "bytes");
    const uint32_t lockService = SMRWLCreateService("lock", 0640, -1);
    const uint32_t eventService = SMEventCreateService("ev", 0660, -1);
    ASSERT_NE(lockService, 0u);
    ASSERT_NE(eventService, 0u);
    auto lookup = [] {
        const uint32_t lock = SMRWLCreate("lock");
        if (lock == 0 || SMRWLReadLockGet(lock, -1) != 0) return false;
        const uint32_t seg = SMSharedMemOpen("seg");
        const uint32_t absent = SMSharedMemOpen("absent");
        const uint32_t event = SMEventOpen("ev");
        const bool ok = seg != 0 && absent == 0 && event != 0 && SMEventSet(event) == 0;
        SMEventDestroy(event);
        SMSharedMemFree(seg);
        SMRWLReadLockRelease(lock);
        SMRWLDestroy(lock);
        return ok;
    };
    ASSERT_TRUE(lookup());
    const int handles = space.freeHandles();
    const int kept = space.attachments();
    int failed = 0;
    for (int i = 0; i < 10000; ++i)
        if (!lookup()) ++failed;
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(space.freeHandles(), handles);
    EXPECT_EQ(space.attachments(), kept);
    SMRWLDestroy(lockService);
    SMEventDestroy(eventService);
}

TEST(KeptLock, LookupWaitsForTheWriterOfARecreatedLock) {
    CacheSpace space;
    const uint32_t first = SMRWLCreateService("lock", 0640, -1);
    ASSERT_NE(first, 0u);
    const uint32_t client = SMRWLCreate("lock");
    ASSERT_NE(client, 0u);
    ASSERT_EQ(SMRWLReadLockGet(client, 0), 0);  // the thread's descriptor is kept
    ASSERT_EQ(SMRWLReadLockRelease(client), 0);

    // The service makes its lock anew and holds the new one for writing.
    SMRWLDestroy(first);
    ASSERT_EQ(SMRWLRemove("lock"), 0);
    const uint32_t second = SMRWLCreateService("lock", 0640, -1);
    ASSERT_NE(second, 0u);
    ASSERT_EQ(SMRWLWriteLockGet(second, 0), 0);
    EXPECT_EQ(SMRWLReadLockGet(client, 50), -1) << "the old object was locked";
    ASSERT_EQ(SMRWLWriteLockRelease(second), 0);
    EXPECT_EQ(SMRWLReadLockGet(client, 0), 0);
    // Now held on the live object: the service's writer must wait.
    EXPECT_EQ(SMRWLWriteLockGet(second, 0), -1);
    EXPECT_EQ(SMRWLReadLockRelease(client), 0);
    SMRWLDestroy(client);
    SMRWLDestroy(second);
}

TEST(KeptLock, AbsentLockIsTakenTriviallyUntilTheServiceMakesIt) {
    CacheSpace space;
    struct stat st;
    const uint32_t client = SMRWLCreate("lock");
    ASSERT_NE(client, 0u) << "no lock object: no service, nothing to wait for";
    EXPECT_NE(stat(space.objectPath("lock").c_str(), &st), 0) << "a client made the lock";
    EXPECT_EQ(SMRWLReadLockGet(client, 0), 0);
    EXPECT_EQ(SMRWLReadLockRelease(client), 0);
    EXPECT_EQ(SMRWLReadLockGet(client, 0), 0) << "asked twice: the missing name is remembered";
    EXPECT_EQ(SMRWLReadLockRelease(client), 0);

    const uint32_t service = SMRWLCreateService("lock", 0640, -1);
    ASSERT_NE(service, 0u);
    ASSERT_EQ(SMRWLWriteLockGet(service, 0), 0);
    EXPECT_EQ(SMRWLReadLockGet(client, 0), -1) << "the new lock object was not noticed";
    SMRWLWriteLockRelease(service);
    SMRWLDestroy(client);
    SMRWLDestroy(service);
}

// A child that locked through its parent's descriptor would share the
// parent's lock: its write lock would turn the parent's read lock into its
// own.
TEST(KeptLock, ForkedChildUsesDescriptorsOfItsOwn) {
    CacheSpace space;
    const uint32_t service = SMRWLCreateService("lock", 0640, -1);
    ASSERT_NE(service, 0u);
    const uint32_t parent = SMRWLCreate("lock");
    ASSERT_NE(parent, 0u);
    ASSERT_EQ(SMRWLReadLockGet(parent, 0), 0);
    const int rc = inChild([parent] {
        // The parent's handle holds nothing in the child.
        if (SMRWLReadLockRelease(parent) != 0) return 1;
        const uint32_t mine = SMRWLCreate("lock");
        if (mine == 0) return 2;
        if (SMRWLWriteLockGet(mine, 0) == 0) return 3;  // the parent reads
        if (SMRWLReadLockGet(mine, 0) != 0) return 4;
        SMRWLReadLockRelease(mine);
        return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(SMRWLWriteLockGet(service, 0), -1) << "the child dropped the parent's lock";
    EXPECT_EQ(SMRWLReadLockRelease(parent), 0);
    EXPECT_EQ(SMRWLWriteLockGet(service, 0), 0);
    SMRWLWriteLockRelease(service);
    SMRWLDestroy(parent);
    SMRWLDestroy(service);
}

// A handle that held its lock at the fork on a descriptor of its own (a
// second handle of the thread, locked while the first held the thread's
// descriptor): the child's release or destroy closes its copy of that
// descriptor, which would otherwise keep the parent's lock held after the
// parent ended, and leaves the parent's lock held.
TEST(KeptLock, ForkedChildClosesTheCopyOfAHandlesOwnDescriptor) {
    struct Case {
        const char *name;
        int (*end)(uint32_t);
    };
    const Case cases[] = {{"released", SMRWLReadLockRelease}, {"destroyed", SMRWLDestroy}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CacheSpace space;
        const uint32_t service = SMRWLCreateService("lock", 0640, -1);
        ASSERT_NE(service, 0u);
        const uint32_t first = SMRWLCreate("lock");
        const uint32_t second = SMRWLCreate("lock");
        ASSERT_NE(first, 0u);
        ASSERT_NE(second, 0u);
        ASSERT_EQ(SMRWLReadLockGet(first, 0), 0);
        ASSERT_EQ(SMRWLReadLockGet(second, 0), 0);  // on a descriptor of its own
        const int rc = inChild([&] {
            const int before = space.attachments();
            if (c.end(second) != 0) return 1;
            return space.attachments() == before - 1 ? 0 : 2;
        });
        EXPECT_EQ(rc, 0) << "the child kept its copy of the handle's descriptor";
        EXPECT_EQ(SMRWLWriteLockGet(service, 0), -1) << "the child dropped the parent's lock";
        SMRWLReadLockRelease(second);
        SMRWLReadLockRelease(first);
        EXPECT_EQ(SMRWLWriteLockGet(service, 0), 0);
        SMRWLWriteLockRelease(service);
        SMRWLDestroy(second);
        SMRWLDestroy(first);
        SMRWLDestroy(service);
    }
}

TEST(KeptEvent, SetPostsTheEventMadeAnew) {
    CacheSpace space;
    const uint32_t first = SMEventCreateService("ev", 0660, -1);
    ASSERT_NE(first, 0u);
    auto set = [] {
        const uint32_t client = SMEventOpen("ev");
        if (client == 0) return false;
        const bool ok = SMEventSet(client) == 0;
        SMEventDestroy(client);
        return ok;
    };
    ASSERT_TRUE(set());
    EXPECT_EQ(SMEventPending(first), 1);
    const uint32_t second = SMEventCreateService("ev", 0660, -1);
    ASSERT_NE(second, 0u);
    ASSERT_TRUE(set());
    EXPECT_EQ(SMEventPending(second), 1) << "posted the replaced semaphore";
    EXPECT_EQ(SMEventPending(first), 1);
    ASSERT_EQ(SMEventRemove("ev"), 0);
    EXPECT_FALSE(set()) << "a removed event is not kept";
    SMEventDestroy(first);
    SMEventDestroy(second);
}

// A name found missing is not probed again, but an object made under it is
// used by the very next attachment, whichever way it got its name.
TEST(MissingName, ObjectMadeLaterIsUsedAtTheNextAttachment) {
    struct Case {
        const char *name;
        void (*make)(const CacheSpace &);
    };
    const Case cases[] = {
        {"renamed into place", [](const CacheSpace &) { publish("seg", 16, "made"); }},
        {"created in place",
         [](const CacheSpace &s) {
             const int fd = open(s.objectPath("seg").c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(ftruncate(fd, 16), 0);
             ASSERT_EQ(pwrite(fd, "made", 5, 0), 5);
             close(fd);
         }},
        {"linked into place",
         [](const CacheSpace &s) {
             const std::string other = s.objectPath("elsewhere");
             const int fd = open(other.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(pwrite(fd, "made\0pad", 9, 0), 9);
             close(fd);
             ASSERT_EQ(link(other.c_str(), s.objectPath("seg").c_str()), 0);
             unlink(other.c_str());
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CacheSpace space;
        EXPECT_EQ(attachedText("seg"), "");
        EXPECT_EQ(attachedText("seg"), "");
        c.make(space);
        EXPECT_EQ(attachedText("seg"), "made");
    }
}

// Objects another user could forge, change or hold are treated as absent,
// said once, and used as soon as they are fixed.
// A name found missing on a /dev/shm that is then unmounted is probed again:
// the watch ended with that file system and tells of nothing on the one
// below. In a child with a mount name space of its own.
TEST(MissingName, MarksEndWithTheWatchedFileSystem) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount name space";
    CacheSpace space;
    const int rc = inChild([] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("kxtest", "/dev/shm", "tmpfs", 0, nullptr) != 0)
            return 10;
        if (SMSharedMemOpen("seg") != 0) return 1;  // marked missing on the tmpfs
        if (umount("/dev/shm") != 0) return 11;
        const uint32_t made = SMSharedMemCreate("seg", 16, 0644);  // below the tmpfs
        if (made == 0) return 12;
        std::memcpy(SMSharedMemGetAddressPtr(made), "below", 6);
        SMSharedMemFree(made);
        const uint32_t h = SMSharedMemOpen("seg");
        if (h == 0) return 2;
        SMSharedMemFree(h);
        return 0;
    });
    if (rc == 10) GTEST_SKIP() << "no mount name space here";
    EXPECT_EQ(rc, 0);
}

TEST(Trust, UntrustedObjectsAreRefusedAndDescribedOnce) {
    struct Case {
        const char *name;
        int kind;
        mode_t mode;
        bool foreign;  // owned by a uid of no user (needs root)
    };
    const Case cases[] = {
        {"segment writable by others", SM_KIND_SEGMENT, 0666, false},
        {"lock readable by others", SM_KIND_LOCK, 0644, false},
        {"lock writable by others", SM_KIND_LOCK, 0602, false},
        {"event writable by others", SM_KIND_EVENT, 0666, false},
        {"segment of another user", SM_KIND_SEGMENT, 0644, true},
        {"lock of another user", SM_KIND_LOCK, 0640, true},
        {"event of another user", SM_KIND_EVENT, 0660, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.foreign && geteuid() != 0) {
            std::printf("skipped %s: needs root to give an object away\n", c.name);
            continue;
        }
        CacheSpace space;
        const char *name = c.kind == SM_KIND_SEGMENT ? "seg" : c.kind == SM_KIND_LOCK ? "lock" : "ev";
        std::string file = space.objectPath(name);
        if (c.kind == SM_KIND_SEGMENT) publish(name, 16, "forged");
        if (c.kind == SM_KIND_LOCK) SMRWLDestroy(SMRWLCreateService(name, 0640, -1));
        if (c.kind == SM_KIND_EVENT) {
            SMEventDestroy(SMEventCreateService(name, 0660, -1));
            file = "/dev/shm/sem." + space.prefix() + name;
        }
        const uid_t owner = c.foreign ? unusedUid() : geteuid();
        ASSERT_EQ(chown(file.c_str(), owner, static_cast<gid_t>(-1)), 0);
        ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
        auto open = [&] {
            uint32_t h = 0;
            switch (c.kind) {
            case SM_KIND_SEGMENT:
                h = SMSharedMemOpen(name);
                if (h) SMSharedMemFree(h);
                break;
            case SM_KIND_LOCK:
                h = SMRWLCreate(name);
                if (h) SMRWLDestroy(h);
                break;
            default:
                h = SMEventOpen(name);
                if (h) SMEventDestroy(h);
            }
            return h != 0;
        };
        char text[320] = "";
        EXPECT_EQ(SMTakeRefusal(text, sizeof text), 0) << "nothing refused yet: " << text;
        EXPECT_FALSE(open());
        ASSERT_EQ(SMTakeRefusal(text, sizeof text), 1);
        char expected[320];
        std::snprintf(expected, sizeof expected, "/%s%s owned by uid %u", space.prefix().c_str(),
                      name, unsigned(owner));
        EXPECT_EQ(std::string(text).rfind(expected, 0), 0u) << text;
        std::snprintf(expected, sizeof expected, ", mode %04o", unsigned(c.mode));
        EXPECT_NE(std::string(text).find(expected), std::string::npos) << text;
        EXPECT_FALSE(open());
        EXPECT_EQ(SMTakeRefusal(text, sizeof text), 0) << "described twice: " << text;

        // Given back to this user with a safe mode: used at once.
        ASSERT_EQ(chown(file.c_str(), geteuid(), static_cast<gid_t>(-1)), 0);
        ASSERT_EQ(chmod(file.c_str(), 0640), 0);
        EXPECT_TRUE(open());
    }
}

// A process outside the service's group may read the segments but not open
// the lock object: it gets no lock handle (and reads the files), and nothing
// is described, since nothing was wrong with the object.
TEST(Trust, ClientThatMayNotOpenTheLockGetsNoHandle) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
    CacheSpace space;
    SMRWLDestroy(SMRWLCreateService("lock", 0640, -1));
    publish("seg", 16, "readable");
    const int rc = inChild([] {
        if (setgid(65534) != 0 || setuid(65534) != 0) return 10;
        if (SMRWLCreate("lock") != 0) return 1;
        char text[320];
        if (SMTakeRefusal(text, sizeof text) != 0) return 2;
        const uint32_t seg = SMSharedMemOpen("seg");
        if (seg == 0 || SMSharedMemIsWritable(seg) != 0) return 3;
        SMSharedMemFree(seg);
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// A forked child that drops its privileges does not go on writing through
// the read-write mapping its parent kept: it attaches with its own rights.
TEST(Trust, ForkedChildAttachesWithItsOwnRights) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
    CacheSpace space;
    publish("seg", 16, "parent's");
    const uint32_t kept = SMSharedMemOpen("seg");
    ASSERT_NE(kept, 0u);
    ASSERT_EQ(SMSharedMemIsWritable(kept), 1);
    SMSharedMemFree(kept);  // the mapping stays kept in this process
    const int rc = inChild([] {
        if (setgid(65534) != 0 || setuid(65534) != 0) return 10;
        const uint32_t seg = SMSharedMemOpen("seg");
        if (seg == 0) return 1;
        const int writable = SMSharedMemIsWritable(seg);
        SMSharedMemFree(seg);
        return writable == 0 ? 0 : 2;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(attachedText("seg"), "parent's");  // the parent's kept mapping still serves
}

// A kept segment that loses its trust (its mode opened to everyone) is not
// served from the kept mapping either.
TEST(Trust, KeptSegmentIsDroppedWhenItsModeOpens) {
    CacheSpace space;
    publish("seg", 16, "trusted");
    EXPECT_EQ(attachedText("seg"), "trusted");
    ASSERT_EQ(chmod(space.objectPath("seg").c_str(), 0666), 0);
    EXPECT_EQ(attachedText("seg"), "");
    char text[320];
    EXPECT_EQ(SMTakeRefusal(text, sizeof text), 1);
}

// A FIFO made at an absent object's name by anyone who may write /dev/shm
// is refused at once: no open waits for a writer that never comes. The alarm
// turns a hanging open into a failure.
TEST(Trust, FifoAtAnObjectNameIsRefusedWithoutWaiting) {
    struct Case {
        const char *name;
        const char *object;
        bool event;  // the event's file is "sem." + prefix + name
        uint32_t (*open)(const char *);
        void (*end)(uint32_t);
    };
    const Case cases[] = {
        {"segment", "seg", false, SMSharedMemOpen, [](uint32_t h) { SMSharedMemFree(h); }},
        {"lock", "lock", false, SMRWLCreate, [](uint32_t h) { SMRWLDestroy(h); }},
        {"service's lock", "lock", false,
         [](const char *n) { return SMRWLCreateService(n, 0640, -1); },
         [](uint32_t h) { SMRWLDestroy(h); }},
        {"event", "ev", true, SMEventOpen, [](uint32_t h) { SMEventDestroy(h); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CacheSpace space;
        const std::string file =
            c.event ? "/dev/shm/sem." + space.prefix() + c.object : space.objectPath(c.object);
        // 0444: a client that may not open it read-write tries read-only.
        ASSERT_EQ(mkfifo(file.c_str(), 0444), 0);
        alarm(20);  // SIGALRM ends the run if an open blocks
        const uint32_t h = c.open(c.object);
        alarm(0);
        EXPECT_EQ(h, 0u);
        if (h != 0) c.end(h);
        char text[320];
        SMTakeRefusal(text, sizeof text);
    }
}

// An object with a second name is not used: a member of the service's group
// could hard-link the segment it may write, and the old object would then
// keep a link after the service replaced it. Once republished, the new
// object (one name) is served.
TEST(Trust, ObjectWithASecondNameIsNotUsed) {
    struct Case {
        const char *name;
        bool keptFirst;  // attached (and so kept) before the link is made
    };
    const Case cases[] = {{"kept mapping", true}, {"first attachment", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CacheSpace space;
        publish("seg", 32, "old");
        if (c.keptFirst) {
            EXPECT_EQ(attachedText("seg"), "old");
        }
        const std::string second = space.objectPath("seg-second");
        ASSERT_EQ(link(space.objectPath("seg").c_str(), second.c_str()), 0);
        EXPECT_EQ(attachedText("seg"), "") << "served an object with two names";
        char text[320] = "";
        ASSERT_EQ(SMTakeRefusal(text, sizeof text), 1);
        EXPECT_NE(std::string(text).find("second name"), std::string::npos) << text;
        publish("seg", 32, "new");  // the old object keeps only its second name
        EXPECT_EQ(attachedText("seg"), "new");
        unlink(second.c_str());
    }
    // The lock and the event: a kept one with a second name is left too.
    CacheSpace space;
    const uint32_t service = SMRWLCreateService("lock", 0640, -1);
    ASSERT_NE(service, 0u);
    ASSERT_EQ(link(space.objectPath("lock").c_str(), space.objectPath("lock-second").c_str()), 0);
    EXPECT_EQ(SMRWLCreate("lock"), 0u);
    SMRWLDestroy(service);
    const uint32_t event = SMEventCreateService("ev", 0660, -1);
    ASSERT_NE(event, 0u);
    const uint32_t client = SMEventOpen("ev");
    ASSERT_NE(client, 0u);
    SMEventDestroy(client);
    const std::string ev = "/dev/shm/sem." + space.prefix() + "ev";
    ASSERT_EQ(link(ev.c_str(), (ev + "-second").c_str()), 0);
    EXPECT_EQ(SMEventOpen("ev"), 0u);
    SMEventDestroy(event);
    char text[320];
    SMTakeRefusal(text, sizeof text);
}

// What the open descriptors of this process refer to.
std::vector<std::string> descriptorTargets() {
    std::vector<std::string> targets;
    for (int fd = 0; fd < 16384; ++fd) {
        char target[512];
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        targets.emplace_back(target, size_t(n));
    }
    return targets;
}

// Mappings and descriptors of this process that refer to object `name` of
// the space (a replaced or removed one shows as "... (deleted)").
int mappingsOf(const CacheSpace &space, const char *name) {
    const std::string file = space.objectPath(name);
    auto names = [&](const std::string &text) {
        const size_t at = text.find(file);
        return at != std::string::npos &&
               (at + file.size() == text.size() || text[at + file.size()] == ' ');
    };
    int count = 0;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (names(line)) ++count;
    for (const std::string &target : descriptorTargets())
        if (names(target)) ++count;
    return count;
}

// A kept segment that the service withdrew is released at the process's
// next attachment of any name: a client that used "segA" once and then
// only ever attaches "segB" does not keep the old object's memory pinned.
TEST(KeptSegment, WithdrawnObjectIsReleasedAtTheNextAttachmentOfAnyName) {
    struct Case {
        const char *name;
        void (*withdraw)();
    };
    const Case cases[] = {
        {"replaced", [] { publish("segA", 32, "second"); }},
        {"removed", [] { SMSharedMemRemove("segA"); }},
        {"renamed away",
         [] {
             char from[300], to[300];
             ASSERT_EQ(SMObjectName("segA", from, sizeof from), 0);
             ASSERT_EQ(SMObjectName("segA-moved", to, sizeof to), 0);
             ASSERT_EQ(rename(("/dev/shm" + std::string(from)).c_str(),
                              ("/dev/shm" + std::string(to)).c_str()),
                       0);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CacheSpace space;
        publish("segA", 32, "first");
        publish("segB", 32, "other");
        EXPECT_EQ(attachedText("segA"), "first");
        EXPECT_EQ(mappingsOf(space, "segA"), 2) << "kept: one mapping and its descriptor";
        c.withdraw();
        for (int i = 0; i < 3; ++i) EXPECT_EQ(attachedText("segB"), "other");
        EXPECT_EQ(mappingsOf(space, "segA"), 0) << "the withdrawn object is still mapped";
        SMSharedMemRemove("segA-moved");
    }
}

// A handle still in use keeps the withdrawn object whole; it goes with the
// handle, and never more than one object per name is kept besides.
TEST(KeptSegment, WithdrawnObjectInUseLivesUntilItsHandleIsFreed) {
    CacheSpace space;
    publish("segA", 32, "first");
    publish("segB", 32, "other");
    const uint32_t held = SMSharedMemOpen("segA");
    ASSERT_NE(held, 0u);
    publish("segA", 32, "second");
    EXPECT_EQ(attachedText("segB"), "other");
    EXPECT_STREQ(static_cast<const char *>(SMSharedMemGetAddressPtr(held)), "first");
    EXPECT_EQ(mappingsOf(space, "segA"), 2) << "the handle's object";
    SMSharedMemFree(held);
    EXPECT_EQ(mappingsOf(space, "segA"), 0);
    EXPECT_EQ(attachedText("segA"), "second");
    EXPECT_EQ(mappingsOf(space, "segA"), 2) << "one object of the name";
}

// Descriptors of this process that are inotify instances.
int inotifyInstances() {
    int count = 0;
    for (const std::string &target : descriptorTargets())
        if (target == "anon_inode:inotify") ++count;
    return count;
}

// A process takes one inotify instance and one watch; when its user has
// none left, the platform layer probes instead, says so once, leaks no
// descriptor and still never serves a replaced object. In a child running
// as a user id of no user, whose instances the child uses up itself.
TEST(Watch, UserWithoutInotifyInstancesFallsBackToProbing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as a user of its own";
    CacheSpace space;
    publish("seg", 32, "first");
    EXPECT_EQ(attachedText("seg"), "first");
    EXPECT_EQ(inotifyInstances(), 1) << "one instance per process";
    const uid_t uid = unusedUid();
    const int rc = inChild([&] {
        struct rlimit files = {16384, 16384};
        if (setrlimit(RLIMIT_NOFILE, &files) != 0) return 10;
        if (setgid(65534) != 0 || setuid(uid) != 0) return 11;
        std::vector<int> hog;
        for (int fd; (fd = inotify_init1(IN_CLOEXEC)) >= 0;) hog.push_back(fd);
        if (errno != EMFILE || hog.empty()) return 12;
        char text[256];
        if (SMTakeWatchNotice(text, sizeof text) != 0) return 1;
        if (attachedText("seg") != "first") return 2;
        if (SMTakeWatchNotice(text, sizeof text) != 1) return 3;
        if (std::strstr(text, "inotify") == nullptr) return 4;
        const int descriptors = space.attachments();
        for (int i = 0; i < 200; ++i)
            if (attachedText("seg") != "first") return 5;
        if (SMTakeWatchNotice(text, sizeof text) != 0) return 6;  // said once
        if (space.attachments() != descriptors) return 7;
        if (inotifyInstances() != int(hog.size())) return 8;  // none kept, none leaked
        for (int fd : hog) close(fd);
        return 0;
    });
    EXPECT_EQ(rc, 0);
    // The parent's watch is untouched by the child's.
    publish("seg", 32, "second");
    EXPECT_EQ(attachedText("seg"), "second");
}

}  // namespace
