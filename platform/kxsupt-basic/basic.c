/*
 * libkxsupt with nothing but the registry library's eleven platform calls:
 * shared-memory segments (SMSharedMemOpen, SMSharedMemGetAddressPtr,
 * SMSharedMemFree), reader-writer locks (SMRWLCreate, SMRWLReadLockGet,
 * SMRWLReadLockRelease, SMRWLDestroy), events (SMEventOpen, SMEventSet,
 * SMEventDestroy) and SMGetSizeOfFile. It stands for a platform whose maker
 * ships a libkxsupt of its own: the registry library is tested against it,
 * so that it never depends on more than these calls.
 *
 * The names follow the same Linux conventions as the full library: object N
 * is the POSIX object "/" + $KXSUPT_NAME_PREFIX + N; a segment is the
 * shared-memory object of that name, a lock an flock on it, an event the
 * named semaphore. A lock whose object is missing (no service) is taken at
 * once. Nothing is kept between handles: every handle opens, maps or locks
 * anew, and its end undoes it.
 */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#define BASIC_API __attribute__((visibility("default")))

/* ---- Names ------------------------------------------------------------- */

/* "/" + prefix + name, at most 252 characters (a semaphore's file name is
 * "sem." + the rest); 0, or -1 for a name that cannot be formed. */
#define NAME_SIZE 253
static int object_name(const char *name, char out[NAME_SIZE]) {
    if (name == NULL || name[0] == '\0' || strchr(name, '/') != NULL) return -1;
    const char *prefix = secure_getenv("KXSUPT_NAME_PREFIX");
    if (prefix == NULL) prefix = "";
    if (strchr(prefix, '/') != NULL) return -1;
    size_t p = strlen(prefix), n = strlen(name);
    if (p + n + 2 > NAME_SIZE) return -1;
    out[0] = '/';
    memcpy(out + 1, prefix, p);
    memcpy(out + 1 + p, name, n + 1);
    return 0;
}

/* ---- Handles ----------------------------------------------------------- */

enum { FREE = 0, SEGMENT, LOCK, EVENT };

struct slot {
    int kind;
    uint32_t serial; /* makes a freed handle stale */
    void *address;   /* segment */
    size_t size;
    int fd;          /* lock: -1 when the object was missing */
    sem_t *event;
};

#define SLOTS 1024
static struct slot slots[SLOTS];
static uint32_t serial;
static pthread_mutex_t slots_mutex = PTHREAD_MUTEX_INITIALIZER;

/* handle = serial (upper 22 bits) and slot number + 1 (lower 10 bits) */
static uint32_t add(const struct slot *s) {
    uint32_t handle = 0;
    pthread_mutex_lock(&slots_mutex);
    for (uint32_t i = 0; i < SLOTS; ++i) {
        if (slots[i].kind != FREE) continue;
        if (++serial == (1u << 22)) serial = 1;
        slots[i] = *s;
        slots[i].serial = serial;
        handle = (serial << 10) | i; /* serial is never 0 */
        break;
    }
    pthread_mutex_unlock(&slots_mutex);
    return handle;
}

static int find(uint32_t handle, int kind, struct slot *out, int take) {
    uint32_t i = handle & (SLOTS - 1);
    int found = 0;
    pthread_mutex_lock(&slots_mutex);
    if (handle != 0 && slots[i].kind == kind && slots[i].serial == handle >> 10) {
        *out = slots[i];
        if (take) slots[i].kind = FREE;
        found = 1;
    }
    pthread_mutex_unlock(&slots_mutex);
    return found ? 0 : -1;
}

/* ---- Segments ------------------------------------------------------------ */

/* Attaches the existing segment whole; never creates one. Mapped shared and
 * writable where the process may write it; otherwise mapped copy-on-write,
 * so that the attachment is writable all the same (what is written stays in
 * this process). */
BASIC_API uint32_t SMSharedMemOpen(const char *name) {
    char path[NAME_SIZE];
    if (object_name(name, path) != 0) return 0;
    int shared = 1;
    int fd = shm_open(path, O_RDWR | O_NONBLOCK, 0);
    if (fd < 0 && (errno == EACCES || errno == EROFS)) {
        fd = shm_open(path, O_RDONLY | O_NONBLOCK, 0);
        shared = 0;
    }
    if (fd < 0) return 0;
    struct stat st;
    void *address = MAP_FAILED;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        (uint64_t)st.st_size <= UINT32_MAX)
        address = mmap(NULL, (size_t)st.st_size, PROT_READ | PROT_WRITE,
                       shared ? MAP_SHARED : MAP_PRIVATE, fd, 0);
    close(fd);
    if (address == MAP_FAILED) return 0;
    struct slot s = {SEGMENT, 0, address, (size_t)st.st_size, -1, NULL};
    uint32_t handle = add(&s);
    if (handle == 0) munmap(address, (size_t)st.st_size);
    return handle;
}

BASIC_API void *SMSharedMemGetAddressPtr(uint32_t handle) {
    struct slot s;
    return find(handle, SEGMENT, &s, 0) == 0 ? s.address : NULL;
}

BASIC_API int SMSharedMemFree(uint32_t handle) {
    struct slot s;
    if (find(handle, SEGMENT, &s, 1) != 0) return -1;
    munmap(s.address, s.size);
    return 0;
}

/* ---- Reader-writer locks -------------------------------------------------- */

/* A handle of its own descriptor on the lock object (a flock belongs to the
 * open file description: handles never share one). */
BASIC_API uint32_t SMRWLCreate(const char *name) {
    char path[NAME_SIZE];
    if (object_name(name, path) != 0) return 0;
    int fd = shm_open(path, O_RDONLY | O_NONBLOCK, 0);
    if (fd < 0 && errno != ENOENT) return 0;
    struct slot s = {LOCK, 0, NULL, 0, fd, NULL};
    uint32_t handle = add(&s);
    if (handle == 0 && fd >= 0) close(fd);
    return handle;
}

/* waitMs -1 waits for ever; otherwise tries until that many ms passed. */
BASIC_API int SMRWLReadLockGet(uint32_t handle, int32_t waitMs) {
    struct slot s;
    if (find(handle, LOCK, &s, 0) != 0) return -1;
    if (s.fd < 0) return 0;
    if (waitMs < 0) {
        while (flock(s.fd, LOCK_SH) != 0)
            if (errno != EINTR) return -1;
        return 0;
    }
    for (int32_t waited = 0;; ++waited) {
        if (flock(s.fd, LOCK_SH | LOCK_NB) == 0) return 0;
        if (errno != EWOULDBLOCK && errno != EINTR) return -1;
        if (waited >= waitMs) return -1;
        struct timespec ms = {0, 1000000};
        nanosleep(&ms, NULL);
    }
}

BASIC_API int SMRWLReadLockRelease(uint32_t handle) {
    struct slot s;
    if (find(handle, LOCK, &s, 0) != 0) return -1;
    return s.fd < 0 || flock(s.fd, LOCK_UN) == 0 ? 0 : -1;
}

BASIC_API int SMRWLDestroy(uint32_t handle) {
    struct slot s;
    if (find(handle, LOCK, &s, 1) != 0) return -1;
    if (s.fd >= 0) close(s.fd);
    return 0;
}

/* ---- Events ------------------------------------------------------------------ */

BASIC_API uint32_t SMEventOpen(const char *name) {
    char path[NAME_SIZE];
    if (object_name(name, path) != 0) return 0;
    sem_t *event = sem_open(path, 0);
    if (event == SEM_FAILED) return 0;
    struct slot s = {EVENT, 0, NULL, 0, -1, event};
    uint32_t handle = add(&s);
    if (handle == 0) sem_close(event);
    return handle;
}

BASIC_API int SMEventSet(uint32_t handle) {
    struct slot s;
    if (find(handle, EVENT, &s, 0) != 0) return -1;
    return sem_post(s.event) == 0 ? 0 : -1;
}

BASIC_API int SMEventDestroy(uint32_t handle) {
    struct slot s;
    if (find(handle, EVENT, &s, 1) != 0) return -1;
    return sem_close(s.event) == 0 ? 0 : -1;
}

/* ---- Files ------------------------------------------------------------------- */

BASIC_API int SMGetSizeOfFile(const char *path, uint32_t *size) {
    struct stat st;
    if (path == NULL || size == NULL) return -1;
    if (stat(path, &st) != 0) {
        *size = 0;
        return -1;
    }
    if (st.st_size < 0 || (uint64_t)st.st_size > UINT32_MAX) {
        *size = UINT32_MAX;
        return -1;
    }
    *size = (uint32_t)st.st_size;
    return 0;
}
