/*
 * kxsupt: named reader-writer locks.
 *
 * The lock named N is an advisory flock() on the shared-memory object "/N",
 * which the first user creates empty (mode 0644: flock needs only a read
 * descriptor). Read lock = shared lock, write lock = exclusive lock. Every
 * handle has a descriptor of its own, so two handles exclude each other even
 * inside one process, and a lock dies with the process that holds it.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "kxsupt.h"
#include "kxsupt_private.h"

#define LOCK_MODE 0644
#define POLL_NS 2000000L /* 2 ms between tries while a wait limit runs */

uint32_t SMRWLCreate(const char *name) {
    char path[KXSUPT_NAME_SIZE];
    if (kxsuptObjectName(name, path) != 0) return 0;
    int fd = shm_open(path, O_RDONLY | O_CREAT | O_EXCL, LOCK_MODE);
    if (fd >= 0) {
        /* We made it: the umask must not keep other users from locking. */
        (void)fchmod(fd, LOCK_MODE);
    } else if (errno == EEXIST) {
        fd = shm_open(path, O_RDONLY, 0);
    }
    if (fd < 0) return 0;
    struct kxsuptSlot slot = {.kind = KXSUPT_LOCK, .fd = fd};
    uint32_t handle = kxsuptHandleAdd(&slot);
    if (handle == 0) close(fd);
    return handle;
}

uint32_t SMRWLCreateService(const char *name, unsigned int mode, long gid) {
    char live[KXSUPT_NAME_SIZE], temporary[KXSUPT_NAME_SIZE];
    if (kxsuptObjectName(name, live) != 0) return 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = shm_open(live, O_RDONLY | O_NOFOLLOW, 0);
        if (fd >= 0) {
            /* Only our own object: a lock made by another user could be held
             * by that user for ever. */
            struct stat st;
            if (fstat(fd, &st) != 0 || st.st_uid != geteuid()) {
                close(fd);
                errno = EEXIST;
                return 0;
            }
            struct kxsuptSlot slot = {.kind = KXSUPT_LOCK, .fd = fd};
            uint32_t handle = kxsuptHandleAdd(&slot);
            if (handle == 0) close(fd);
            return handle;
        }
        if (errno != ENOENT) return 0;
        /* Absent: made complete (owner, group, mode) under a name of our own,
         * then given the live name unless someone made one meanwhile. */
        if (kxsuptStagedName(live, temporary) != 0) return 0;
        fd = shm_open(temporary, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        if (fd < 0) return 0;
        char from[KXSUPT_PATH_SIZE], to[KXSUPT_PATH_SIZE];
        kxsuptObjectPath(temporary, KXSUPT_LOCK, from);
        kxsuptObjectPath(live, KXSUPT_LOCK, to);
        int made = fchmod(fd, (mode_t)(mode & 0777u)) == 0 &&
                   (gid < 0 || fchown(fd, (uid_t)-1, (gid_t)gid) == 0);
        if (made && link(from, to) == 0) {
            unlink(from);
            struct kxsuptSlot slot = {.kind = KXSUPT_LOCK, .fd = fd};
            uint32_t handle = kxsuptHandleAdd(&slot);
            if (handle == 0) close(fd);
            return handle;
        }
        int saved = errno;
        close(fd);
        unlink(from);
        if (!made || saved != EEXIST) {
            errno = saved;
            return 0;
        }
        /* Someone made it between our look and our link: look again. */
    }
    errno = EEXIST;
    return 0;
}

static int64_t monotonic_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* flock with a wait limit: -1 waits for ever; any other negative value is
 * taken as 0, a single try. */
static int lock_get(uint32_t handle, int operation, int32_t waitMs) {
    struct kxsuptSlot slot;
    if (kxsuptHandleGet(handle, KXSUPT_LOCK, &slot) != 0) return -1;
    if (waitMs == -1) {
        while (flock(slot.fd, operation) != 0)
            if (errno != EINTR) return -1;
        return 0;
    }
    int64_t limit = waitMs > 0 ? waitMs : 0;
    int64_t start = monotonic_ms();
    for (;;) {
        if (flock(slot.fd, operation | LOCK_NB) == 0) return 0;
        if (errno != EWOULDBLOCK && errno != EINTR) return -1;
        if (monotonic_ms() - start >= limit) return -1;
        struct timespec pause = {0, POLL_NS};
        nanosleep(&pause, NULL);
    }
}

static int lock_release(uint32_t handle) {
    struct kxsuptSlot slot;
    if (kxsuptHandleGet(handle, KXSUPT_LOCK, &slot) != 0) return -1;
    return flock(slot.fd, LOCK_UN) == 0 ? 0 : -1;
}

int SMRWLReadLockGet(uint32_t handle, int32_t waitMs) {
    return lock_get(handle, LOCK_SH, waitMs);
}

int SMRWLReadLockRelease(uint32_t handle) { return lock_release(handle); }

int SMRWLWriteLockGet(uint32_t handle, int32_t waitMs) {
    return lock_get(handle, LOCK_EX, waitMs);
}

int SMRWLWriteLockRelease(uint32_t handle) { return lock_release(handle); }

int SMRWLDestroy(uint32_t handle) {
    struct kxsuptSlot slot;
    if (kxsuptHandleTake(handle, KXSUPT_LOCK, &slot) != 0) return -1;
    return close(slot.fd) == 0 ? 0 : -1;
}

int SMRWLRemove(const char *name) {
    char path[KXSUPT_NAME_SIZE];
    if (kxsuptObjectName(name, path) != 0) return -1;
    return shm_unlink(path) == 0 ? 0 : -1;
}
