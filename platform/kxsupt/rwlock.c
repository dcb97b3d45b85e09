/*
 * kxsupt: named reader-writer locks.
 *
 * The lock named N is an advisory flock() on the shared-memory object "/N",
 * which only the service makes (SMRWLCreateService: its own user, mode 0640
 * or narrower; flock needs only a read descriptor, so whoever may read the
 * object may hold the lock). Read lock = shared lock, write lock = exclusive
 * lock; a lock dies with the process that holds it.
 *
 * A client never creates the object and keeps no descriptor per lookup:
 *  - Each thread keeps one descriptor per lock name (kept.c). A flock belongs
 *    to the open file description, so a descriptor shared by threads would
 *    let one thread's release drop another's lock; a second handle of the
 *    same thread that locks while the first holds its lock opens a
 *    descriptor of its own for that time, so that two handles still exclude
 *    each other.
 *  - After taking the lock, the descriptor must still be the live object:
 *    a lock object that was unlinked and made anew must be the one locked,
 *    or a service holding the write lock on the new one would not hold this
 *    lookup off. The watch on /dev/shm tells of such a change (kept.c);
 *    without it, or after it told of one, one fstat checks. A stale
 *    descriptor is closed and the name opened again.
 *  - The object is used only when trusted (trust.c): owned by root, this
 *    user or the service, and neither readable nor writable by others (one
 *    who can read it can hold the lock for ever).
 *  - An absent object means no service: the handle locks nothing and
 *    succeeds, and looks again at the next lock. A missing name is not
 *    probed again until the watch on /dev/shm tells of its creation.
 *  - A forked child never uses a descriptor of its parent (kept.c closes
 *    them in the child; a lock held before the fork is the parent's).
 * A client handle is meant for the thread that made it: the descriptor it
 * locks on is that thread's, closed when the thread ends.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "kxsupt.h"
#include "kxsupt_private.h"

#define POLL_NS 2000000L /* 2 ms between tries while a wait limit runs */

enum { OPENED = 0, ABSENT = 1, REFUSED = -1 };

/* Opens the lock object `path` for a client: OPENED (*fd set), ABSENT, or
 * REFUSED (no permission, not trusted, or an error). */
static int open_lock(const char *path, int *fd) {
    struct stat st;
    int f = kxsuptOpenTrusted(path, KXSUPT_LOCK, O_RDONLY, NULL, &st);
    if (f < 0) return errno == ENOENT ? ABSENT : REFUSED;
    *fd = f;
    return OPENED;
}

/* The thread's kept descriptor of the lock, opened when it is not. */
static int thread_descriptor(struct kxsuptLockFd *r) {
    if (r->fd >= 0) return OPENED;
    kxsuptLockSeen(r); /* before the open: a change after it is told of */
    return open_lock(r->name, &r->fd);
}

uint32_t SMRWLCreate(const char *name) {
    /* malloc and a fill: the C library serves a small malloc from the
     * thread's own free list, a calloc never (the empty asm keeps the
     * compiler from making the pair a calloc again) */
    struct kxsuptClientLock *c = malloc(sizeof *c);
    if (c == NULL) return 0;
    __asm__ volatile("" : : "r"(c) : "memory");
    memset(c, 0, sizeof *c);
    if (kxsuptObjectName(name, c->name) != 0) {
        free(c);
        return 0;
    }
    c->fd = -1;
    /* Look now, so that a client that may not use the lock (no permission,
     * an untrusted object) learns it here and reads the files. */
    struct kxsuptLockFd *r = kxsuptThreadLock(c->name);
    int opened = REFUSED;
    if (r != NULL) {
        if (atomic_load_explicit(&r->busy, memory_order_relaxed)) {
            int fd;
            opened = open_lock(c->name, &fd);
            if (opened == OPENED) close(fd);
        } else {
            opened = thread_descriptor(r);
        }
    }
    if (opened == REFUSED) {
        free(c);
        return 0;
    }
    struct kxsuptSlot slot = {.kind = KXSUPT_LOCK, .fd = -1, .client = c};
    uint32_t handle = kxsuptHandleAdd(&slot);
    if (handle == 0) free(c);
    return handle;
}

/* A handle on the service's own descriptor of a lock object. */
static uint32_t service_handle(int fd) {
    struct kxsuptSlot slot = {.kind = KXSUPT_LOCK, .fd = fd};
    uint32_t handle = kxsuptHandleAdd(&slot);
    if (handle == 0) close(fd);
    return handle;
}

uint32_t kxsuptLockMake(const char *live, unsigned int mode, long gid, char path[KXSUPT_PATH_SIZE]) {
    char temporary[KXSUPT_NAME_SIZE];
    /* O_NONBLOCK: no open of a lock object ever waits */
    int fd = kxsuptCreateTemporary(live, KXSUPT_LOCK, O_RDONLY | O_NONBLOCK, mode, gid, temporary, path);
    if (fd < 0) return 0;
    uint32_t handle = service_handle(fd);
    if (handle == 0) unlink(path);
    return handle;
}

uint32_t SMRWLCreateService(const char *name, unsigned int mode, long gid) {
    char live[KXSUPT_NAME_SIZE];
    if (kxsuptObjectName(name, live) != 0) return 0;
    char to[KXSUPT_PATH_SIZE], from[KXSUPT_PATH_SIZE];
    kxsuptObjectPath(live, KXSUPT_LOCK, to);
    for (int attempt = 0; attempt < 2; ++attempt) {
        /* O_NONBLOCK: a FIFO at the name must not hold the open for ever. */
        int fd = open(to, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            /* Only our own regular object: a lock made by another user could
             * be held by that user for ever, and a FIFO is no lock. */
            struct stat st;
            if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
                close(fd);
                errno = EEXIST;
                return 0;
            }
            return service_handle(fd);
        }
        if (errno != ENOENT) return 0;
        /* Absent: made complete (owner, group, mode) under a name of our own,
         * then linked to the live name, which fails when someone made one
         * meanwhile: the live name is never replaced here. */
        uint32_t handle = kxsuptLockMake(live, mode, gid, from);
        if (handle == 0) return 0;
        int linked = link(from, to) == 0;
        int saved = errno;
        unlink(from);
        if (linked) return handle;
        SMRWLDestroy(handle);
        if (saved != EEXIST) {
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

/* flock with a wait limit that ends at `deadline` (monotonic ms; -1 waits
 * for ever). 0, or -1 with the lock not taken. */
static int flock_until(int fd, int operation, int64_t deadline) {
    if (deadline < 0) {
        while (flock(fd, operation) != 0)
            if (errno != EINTR) return -1;
        return 0;
    }
    for (;;) {
        if (flock(fd, operation | LOCK_NB) == 0) return 0;
        if (errno != EWOULDBLOCK && errno != EINTR) return -1;
        if (monotonic_ms() >= deadline) return -1;
        struct timespec pause = {0, POLL_NS};
        nanosleep(&pause, NULL);
    }
}

/* The locked descriptor still is the live, trusted lock object: exactly one
 * name (0 when it was removed or replaced; a second name is refused by the
 * trust check). */
static int still_live(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && kxsuptTrusted(&st, KXSUPT_LOCK);
}

/* In a forked child, the lock its handle took before the fork: the lock is
 * the parent's, but a descriptor the handle opened for itself (no thread
 * record) is the child's copy, closed here without LOCK_UN. Left open, it
 * would keep the parent's flock held after the parent died; the thread's
 * kept descriptors are closed in the child by kept.c. */
static void leave_parent_lock(struct kxsuptClientLock *c) {
    if (c->fd >= 0 && c->record == NULL) close(c->fd);
    c->fd = -1;
    c->record = NULL;
}

static int client_lock(struct kxsuptClientLock *c, int operation, int64_t deadline) {
    if (c->fd != -1 && c->generation == kxsuptForkGeneration()) {
        /* held already: change its kind on the same descriptor */
        if (c->fd == KXSUPT_LOCK_ABSENT) return 0;
        return flock_until(c->fd, operation, deadline);
    }
    if (c->fd != -1) leave_parent_lock(c);
    c->fd = -1;
    for (;;) {
        struct kxsuptLockFd *r = kxsuptThreadLock(c->name);
        int own = r == NULL || atomic_load_explicit(&r->busy, memory_order_relaxed);
        int fd = -1;
        int opened = own ? open_lock(c->name, &fd) : thread_descriptor(r);
        if (opened == REFUSED) return -1;
        if (opened == ABSENT) {
            /* No lock object, no service: nothing to wait for. */
            c->fd = KXSUPT_LOCK_ABSENT;
            c->generation = kxsuptForkGeneration();
            return 0;
        }
        if (!own) fd = r->fd;
        if (flock_until(fd, operation, deadline) != 0) {
            if (own) close(fd);
            return -1;
        }
        /* The thread's descriptor is known live while the watch told of no
         * change of the name since it was opened or last checked; the
         * look at the watch is the one of the thread's group of
         * attachments, when it makes one (SMViewBegin). */
        int live;
        if (!own && kxsuptWatchRefresh() && kxsuptLockUnchanged(r)) {
            live = 1;
        } else {
            if (!own) kxsuptLockSeen(r);
            live = still_live(fd);
        }
        if (live) {
            c->fd = fd;
            c->record = own ? NULL : r;
            c->generation = kxsuptForkGeneration();
            if (!own) atomic_store_explicit(&r->busy, 1, memory_order_relaxed);
            return 0;
        }
        /* Locked a replaced object (or one no longer trusted): let go and
         * open the name afresh. */
        flock(fd, LOCK_UN);
        close(fd);
        if (!own) r->fd = -1;
    }
}

static int client_release(struct kxsuptClientLock *c) {
    if (c->fd == -1) return -1;
    /* taken before a fork: the parent's lock, not ours to release (its own
     * descriptor is closed) */
    if (c->generation != kxsuptForkGeneration()) {
        leave_parent_lock(c);
        return 0;
    }
    int fd = c->fd;
    c->fd = -1;
    if (fd == KXSUPT_LOCK_ABSENT) return 0;
    int rc = flock(fd, LOCK_UN) == 0 ? 0 : -1;
    if (c->record == NULL) close(fd);
    else atomic_store_explicit(&c->record->busy, 0, memory_order_relaxed);
    c->record = NULL;
    return rc;
}

static int lock_get(uint32_t handle, int operation, int32_t waitMs) {
    struct kxsuptSlot slot;
    if (kxsuptHandleGet(handle, KXSUPT_LOCK, &slot) != 0) return -1;
    /* -1 waits for ever; any other negative value is taken as 0, one try */
    int64_t deadline = waitMs == -1 ? -1 : monotonic_ms() + (waitMs > 0 ? waitMs : 0);
    if (slot.client != NULL) return client_lock(slot.client, operation, deadline);
    return flock_until(slot.fd, operation, deadline);
}

static int lock_release(uint32_t handle) {
    struct kxsuptSlot slot;
    if (kxsuptHandleGet(handle, KXSUPT_LOCK, &slot) != 0) return -1;
    if (slot.client != NULL) return client_release(slot.client);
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

/* Ends the handle (and a lock it still holds); the thread's kept descriptor
 * stays for the next lookup. */
int SMRWLDestroy(uint32_t handle) {
    struct kxsuptSlot slot;
    if (kxsuptHandleTake(handle, KXSUPT_LOCK, &slot) != 0) return -1;
    if (slot.client != NULL) {
        if (slot.client->fd != -1) client_release(slot.client);
        free(slot.client);
        return 0;
    }
    return close(slot.fd) == 0 ? 0 : -1;
}

int SMRWLRemove(const char *name) {
    char path[KXSUPT_NAME_SIZE];
    if (kxsuptObjectName(name, path) != 0) return -1;
    return shm_unlink(path) == 0 ? 0 : -1;
}
