/*
 * kxsupt: named events.
 *
 * The event named N is the POSIX named semaphore "/N" (on Linux the file
 * /dev/shm/sem.N). Setting it posts the semaphore, waiting takes one post.
 * The service makes it (SMEventCreateService) with the mode it chooses: the
 * clients that count demand post it, so they need write permission.
 */
#include <errno.h>
#include <fcntl.h>
#include <semaphore.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "kxsupt.h"
#include "kxsupt_private.h"

#define EVENT_MODE 0660

static uint32_t enter(sem_t *semaphore) {
    struct kxsuptSlot slot = {.kind = KXSUPT_EVENT, .fd = -1, .semaphore = semaphore};
    uint32_t handle = kxsuptHandleAdd(&slot);
    if (handle == 0) sem_close(semaphore);
    return handle;
}

/* A client's event is the service's semaphore file mapped the way sem_open
 * maps it, kept (kept.c) between sets: opening it ourselves gives the
 * descriptor that the trust check and the revalidation look at, with no
 * look at the path in between. */
static struct kxsuptKept *open_client_event(const char *path, unsigned long *snapshot) {
    /* Only the service's (or root's, or our own) regular event with one name
     * that others cannot write: a forged or truncatable semaphore, a FIFO or
     * one with a second name is treated as absent. */
    struct stat st;
    int fd = kxsuptOpenTrustedAt(path, KXSUPT_EVENT, O_RDWR, NULL, &st, snapshot);
    if (fd < 0) return NULL;
    if (st.st_size < (off_t)sizeof(sem_t)) {
        close(fd);
        return NULL;
    }
    void *address = mmap(NULL, sizeof(sem_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED) {
        close(fd);
        return NULL;
    }
    struct kxsuptKept *k = kxsuptKeptNew(KXSUPT_EVENT, fd, address, sizeof(sem_t), 1, &st, NULL);
    if (k == NULL) {
        munmap(address, sizeof(sem_t));
        close(fd);
    }
    return k;
}

/* The kept event still is the live object: the service makes its event
 * anew by renaming a new semaphore over the old one, which leaves the kept
 * one with no link; a set then posts the new one. The trust check wants
 * exactly one name (a second one would hide the replacement). */
static int still_live(const struct kxsuptKept *k) {
    struct stat st;
    return fstat(k->fd, &st) == 0 && kxsuptTrusted(&st, KXSUPT_EVENT);
}

uint32_t SMEventOpen(const char *name) {
    char path[KXSUPT_NAME_SIZE];
    if (kxsuptObjectName(name, path) != 0) return 0;
    const int watched = kxsuptWatchRefresh();
    struct kxsuptKept *k = kxsuptKeptAcquire(KXSUPT_EVENT, path);
    if (k != NULL && !(watched && kxsuptKeptUnchanged(k))) {
        const unsigned epoch = kxsuptKeptEpoch();
        if (still_live(k)) {
            kxsuptKeptChecked(k, epoch);
        } else {
            kxsuptKeptDrop(KXSUPT_EVENT, path, k);
            kxsuptKeptRelease(k);
            k = NULL;
        }
    }
    if (k == NULL) {
        unsigned long snapshot = 0;
        struct kxsuptKept *fresh = open_client_event(path, &snapshot);
        if (fresh == NULL) return 0;
        k = kxsuptKeptInstall(KXSUPT_EVENT, path, fresh, snapshot);
    }
    struct kxsuptSlot slot = {.kind = KXSUPT_EVENT, .fd = -1, .semaphore = k->address, .kept = k};
    uint32_t handle = kxsuptHandleAdd(&slot);
    if (handle == 0) kxsuptKeptRelease(k);
    return handle;
}

uint32_t SMEventCreate(const char *name) {
    char path[KXSUPT_NAME_SIZE];
    if (kxsuptObjectName(name, path) != 0) return 0;
    /* A fresh semaphore, unsignalled, whatever an earlier run left. */
    sem_unlink(path);
    sem_t *semaphore = sem_open(path, O_CREAT | O_EXCL, EVENT_MODE, 0u);
    if (semaphore == SEM_FAILED) return 0;
    /* sem_open applies the umask; widen the file to what clients need. */
    char file[KXSUPT_NAME_SIZE + 16];
    snprintf(file, sizeof file, "/dev/shm/sem.%s", path + 1);
    (void)chmod(file, EVENT_MODE);
    return enter(semaphore);
}

/* The service's event is made by hand rather than by sem_open: sem_open
 * first writes a file of its own choosing ("sem.XXXXXX") and links it into
 * place, and a service killed in between leaves that file behind, under no
 * name of ours. Here the semaphore file is made under the service's
 * temporary name with its group and mode (kxsuptCreateTemporary: O_EXCL in
 * a sticky directory, so the path is ours), holds a process-shared
 * semaphore written just as sem_open writes one, and is then renamed over
 * the live name. */
uint32_t SMEventCreateService(const char *name, unsigned int mode, long gid) {
    char live[KXSUPT_NAME_SIZE], temporary[KXSUPT_NAME_SIZE];
    if (kxsuptObjectName(name, live) != 0) return 0;
    char from[KXSUPT_PATH_SIZE], to[KXSUPT_PATH_SIZE];
    kxsuptObjectPath(live, KXSUPT_EVENT, to);
    int fd = kxsuptCreateTemporary(live, KXSUPT_EVENT, O_RDWR, mode, gid, temporary, from);
    if (fd < 0) return 0;
    sem_t initial;
    struct stat st;
    void *address = MAP_FAILED;
    struct kxsuptKept *k = NULL;
    if (sem_init(&initial, 1, 0u) != 0 ||
        write(fd, &initial, sizeof initial) != (ssize_t)sizeof initial || fstat(fd, &st) != 0 ||
        (address = mmap(NULL, sizeof(sem_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)) ==
            MAP_FAILED ||
        (k = kxsuptKeptNew(KXSUPT_EVENT, fd, address, sizeof(sem_t), 1, &st, NULL)) == NULL ||
        kxsuptRenameOver(from, to) != 0) {
        if (k != NULL) {
            kxsuptKeptRelease(k); /* unmaps and closes */
        } else {
            if (address != MAP_FAILED) munmap(address, sizeof(sem_t));
            close(fd);
        }
        unlink(from);
        return 0;
    }
    /* the handle holds the only reference: SMEventDestroy unmaps and closes */
    struct kxsuptSlot slot = {.kind = KXSUPT_EVENT, .fd = -1, .semaphore = address, .kept = k};
    uint32_t handle = kxsuptHandleAdd(&slot);
    if (handle == 0) kxsuptKeptRelease(k);
    return handle;
}

int SMEventSet(uint32_t handle) {
    struct kxsuptSlot slot;
    if (kxsuptHandleGet(handle, KXSUPT_EVENT, &slot) != 0) return -1;
    return sem_post(slot.semaphore) == 0 ? 0 : -1;
}

int SMEventWait(uint32_t handle, int32_t waitMs) {
    struct kxsuptSlot slot;
    if (kxsuptHandleGet(handle, KXSUPT_EVENT, &slot) != 0) return -1;
    if (waitMs == -1) {
        while (sem_wait(slot.semaphore) != 0)
            if (errno != EINTR) return -1;
        return 0;
    }
    /* A limit in elapsed time: a change of the wall clock neither cuts the
     * wait short nor stretches it. */
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    int32_t ms = waitMs > 0 ? waitMs : 0;
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += (long)(ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    while (sem_clockwait(slot.semaphore, CLOCK_MONOTONIC, &deadline) != 0) {
        if (errno == ETIMEDOUT) return 1;
        if (errno != EINTR) return -1;
    }
    return 0;
}

int SMEventPending(uint32_t handle) {
    struct kxsuptSlot slot;
    if (kxsuptHandleGet(handle, KXSUPT_EVENT, &slot) != 0) return -1;
    int value = 0;
    if (sem_getvalue(slot.semaphore, &value) != 0) return -1;
    return value < 0 ? 0 : value;
}

int SMEventDestroy(uint32_t handle) {
    struct kxsuptSlot slot;
    if (kxsuptHandleTake(handle, KXSUPT_EVENT, &slot) != 0) return -1;
    /* a client's event stays kept for the next set */
    if (slot.kept != NULL) {
        kxsuptKeptRelease(slot.kept);
        return 0;
    }
    return sem_close(slot.semaphore) == 0 ? 0 : -1;
}

int SMEventRemove(const char *name) {
    char path[KXSUPT_NAME_SIZE];
    if (kxsuptObjectName(name, path) != 0) return -1;
    return sem_unlink(path) == 0 ? 0 : -1;
}
