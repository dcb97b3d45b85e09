/*
 * kxsupt_private.h - pieces shared by the files of libkxsupt and hidden from
 * its users: the object names and the handle table.
 */
#ifndef KXSUPT_PRIVATE_H
#define KXSUPT_PRIVATE_H

#include <semaphore.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "kxsupt.h"

#define KXSUPT_HIDDEN __attribute__((visibility("hidden")))

/* ---- Object names -------------------------------------------------------- */

/* Longest object name, the leading '/' and the terminating zero included
 * (kxsupt.h says why). */
#define KXSUPT_NAME_SIZE SM_OBJECT_NAME_SIZE

/* Forms "/" + $KXSUPT_NAME_PREFIX + name into out (KXSUPT_NAME_SIZE bytes).
 * 0 on success; -1 (errno EINVAL or ENAMETOOLONG) when name is null or empty,
 * when the prefix or the name holds a '/', or when the result is too long. */
KXSUPT_HIDDEN int kxsuptObjectName(const char *name, char out[KXSUPT_NAME_SIZE]);

/* Room for the file of an object in /dev/shm: "/dev/shm/" (and "sem." for an
 * event) before the name without its '/'. */
#define KXSUPT_PATH_SIZE SM_OBJECT_PATH_SIZE

/* The file that holds object `objectName` ("/..." as formed above) of `kind`
 * (enum kxsuptKind): /dev/shm/NAME, or /dev/shm/sem.NAME for an event. */
KXSUPT_HIDDEN void kxsuptObjectPath(const char *objectName, int kind,
                                    char out[KXSUPT_PATH_SIZE]);

/* A temporary name of this process for building object `objectName` before
 * it gets its live name: objectName + "." + pid + "." + 16 hex digits from
 * getrandom, so that nobody can make it first. The caller makes it with
 * O_EXCL and, on EEXIST, asks for another (KXSUPT_STAGED_TRIES at most);
 * the pid tells a leftover of a process that died (SMRemoveStaleTemporaries).
 * 0, or -1 (ENAMETOOLONG; EAGAIN when no random bytes could be had). */
#define KXSUPT_STAGED_RANDOM 8
#define KXSUPT_STAGED_TRIES 8
KXSUPT_HIDDEN int kxsuptStagedName(const char *objectName, char out[KXSUPT_NAME_SIZE]);

/* The one way a new object's file is made: under a temporary name of
 * `objectName` (kxsuptStagedName, stored in `temporary`, its file's path in
 * `path`), with O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC and `flags` (O_RDWR or
 * O_RDONLY, O_NONBLOCK...), another name drawn while the one drawn is taken
 * (KXSUPT_STAGED_TRIES at most), then given the permission bits `mode`
 * (fchmod: the umask does not apply) and the group `gid` (gid < 0 keeps the
 * creator's). The descriptor, or -1 with errno (EEXIST when every name drawn
 * was taken), nothing left behind. */
KXSUPT_HIDDEN int kxsuptCreateTemporary(const char *objectName, int kind, int flags, unsigned int mode,
                                        long gid, char temporary[KXSUPT_NAME_SIZE],
                                        char path[KXSUPT_PATH_SIZE]);

/* lstat of the file of object `name` (before the prefix) of `kind`: 0
 * found (*st filled), 1 absent, -1 error (EINVAL for an unknown kind). */
struct stat;
KXSUPT_HIDDEN int kxsuptObjectLook(const char *name, int kind, struct stat *st);

/* A new lock object for the live lock `live` ("/..."), made with
 * kxsuptCreateTemporary under a temporary name whose file's path goes to
 * `path` (for the caller to link or rename into place), and a service
 * handle on it. 0 on failure (errno), nothing left behind. */
KXSUPT_HIDDEN uint32_t kxsuptLockMake(const char *live, unsigned int mode, long gid, char path[KXSUPT_PATH_SIZE]);

/* Gives the file at `from` the name `to` (same directory), replacing what
 * holds it. 0 or -1. */
KXSUPT_HIDDEN int kxsuptRenameOver(const char *from, const char *to);

/* ---- Trust ----------------------------------------------------------------- */

struct stat;
/* 1 when an opened object of `kind` with this fstat may be used: owned by
 * root, the effective user or the cache service's user, not writable by
 * others and, for a lock, not readable by others. */
KXSUPT_HIDDEN int kxsuptTrusted(const struct stat *st, int kind);
/* Describes a refused object for this thread's next SMTakeRefusal. */
KXSUPT_HIDDEN void kxsuptNoteRefusal(const char *objectName, const struct stat *st);
/* A client's open of the live object `objectName` of `kind`: the descriptor,
 * with *st its fstat, or -1 with errno ENOENT (absent, or known to be
 * missing) or EPERM (refused, see kxsuptTrusted; described once for
 * SMTakeRefusal) or the open's own. `flags` is O_RDONLY or O_RDWR; with
 * `writable` non-null, O_RDWR falls back to O_RDONLY where the process may
 * not write, and *writable says which it got. The open never blocks (a FIFO
 * made at the name is refused) and follows no link. */
KXSUPT_HIDDEN int kxsuptOpenTrusted(const char *objectName, int kind, int flags, int *writable,
                                    struct stat *st);
/* The same, giving the watch's event count taken before the open (for
 * kxsuptKeptInstall). */
KXSUPT_HIDDEN int kxsuptOpenTrustedAt(const char *objectName, int kind, int flags, int *writable,
                                      struct stat *st, unsigned long *snapshot);

/* ---- Handles ------------------------------------------------------------- */

enum kxsuptKind {
    KXSUPT_SEGMENT = 1,
    KXSUPT_LOCK = 2,
    KXSUPT_EVENT = 3,
};

/* A segment built under a temporary name until it is published. */
struct kxsuptStaged {
    char live[KXSUPT_NAME_SIZE];
    char temporary[KXSUPT_NAME_SIZE];
    int published;
};

/* ---- Kept objects (kept.c) ----------------------------------------------- */

/* A mapping of a segment, or of an event's semaphore, with its descriptor,
 * shared by the handles on it and, while it is current, by the table. */
struct kxsuptKept {
    atomic_int refs;
    int kind;
    int fd;
    void *address;
    uint32_t size;
    int writable;
    dev_t dev; /* the object's identity when it was opened */
    ino_t ino;
    unsigned fork_generation; /* of the process that opened it */
    struct kxsuptStaged *staged; /* a segment the service is building */
    atomic_uint seen_epoch; /* kxsuptKeptEpoch when it was last checked */
};

/* A new kept object with one reference (the caller's). */
KXSUPT_HIDDEN struct kxsuptKept *kxsuptKeptNew(int kind, int fd, void *address, uint32_t size,
                                               int writable, const struct stat *st,
                                               struct kxsuptStaged *staged);
KXSUPT_HIDDEN void kxsuptKeptRetain(struct kxsuptKept *k);
/* Drops a reference; the last one unmaps and closes. Null is ignored. */
KXSUPT_HIDDEN void kxsuptKeptRelease(struct kxsuptKept *k);
/* The current kept object of (kind, name) with a reference for the caller,
 * or null. */
KXSUPT_HIDDEN struct kxsuptKept *kxsuptKeptAcquire(int kind, const char *name);
/* k is no longer current for (kind, name) (if it still was). */
KXSUPT_HIDDEN void kxsuptKeptDrop(int kind, const char *name, struct kxsuptKept *k);
/* Makes `fresh` (one reference, the caller's) current for (kind, name), or
 * finds the same object kept by another thread first; the object to use,
 * with one reference for the caller. `snapshot` is the one that the open
 * of fresh got from kxsuptOpenTrusted. */
KXSUPT_HIDDEN struct kxsuptKept *kxsuptKeptInstall(int kind, const char *name,
                                                   struct kxsuptKept *fresh,
                                                   unsigned long snapshot);

/* Revalidation by the watch on /dev/shm: applies what the watch has queued
 * (kept objects of changed names are dropped); 1 when the watch tells of
 * every change, 0 when there is none (every kept object is then checked by
 * its descriptor). Inside SMViewBegin/SMViewEnd the thread's one look at the
 * watch serves. */
KXSUPT_HIDDEN int kxsuptWatchRefresh(void);
/* The count of events after which every kept object must be checked by its
 * descriptor; a kept object whose seen_epoch equals it needs no check while
 * the watch runs. kxsuptKeptChecked records a check that began at `epoch`. */
KXSUPT_HIDDEN unsigned kxsuptKeptEpoch(void);
KXSUPT_HIDDEN void kxsuptKeptChecked(struct kxsuptKept *k, unsigned epoch);
static inline int kxsuptKeptUnchanged(struct kxsuptKept *k) {
    return atomic_load_explicit(&k->seen_epoch, memory_order_relaxed) == kxsuptKeptEpoch();
}

/* What the missing-name memory knows of (kind, name): 0 nothing (probe it),
 * KXSUPT_ABSENT or KXSUPT_REFUSED. Stores the count of watch events that
 * the caller hands to the two calls below after its probe. */
enum { KXSUPT_ABSENT = 1, KXSUPT_REFUSED = 2 };
KXSUPT_HIDDEN int kxsuptWatchState(const char *name, int kind, unsigned long *snapshot);
/* The probe found no object. */
KXSUPT_HIDDEN void kxsuptWatchMissing(const char *name, int kind, unsigned long snapshot);
/* The probe found an object that fails the trust check; 1 when it was not
 * refused before (the caller describes it), 0 when it was. */
KXSUPT_HIDDEN int kxsuptWatchRefused(const char *name, int kind, const struct stat *st,
                                     unsigned long snapshot);

/* The calling thread's descriptor of lock `name` (fd -1 when not open, busy
 * while one of this thread's handles holds its lock on it); null when memory
 * is short. */
struct kxsuptName;
struct kxsuptLockFd {
    char name[KXSUPT_NAME_SIZE];
    int fd;
    atomic_int busy;
    struct kxsuptLockFd *next;                /* this thread's */
    struct kxsuptLockFd *prev_all, *next_all; /* every thread's */
    /* what the watch had told of the name when fd was last checked */
    struct kxsuptName *home;
    unsigned seen_epoch, seen_changes;
};
KXSUPT_HIDDEN struct kxsuptLockFd *kxsuptThreadLock(const char *name);
/* Records that r's descriptor is known to be the live object now (call it
 * before the open or check that proves so); kxsuptLockUnchanged: the watch
 * has told of no change of the name since (meaningful while
 * kxsuptWatchRefresh gives 1). */
KXSUPT_HIDDEN void kxsuptLockSeen(struct kxsuptLockFd *r);
KXSUPT_HIDDEN int kxsuptLockUnchanged(const struct kxsuptLockFd *r);
/* Advances in every forked child: what was taken before belongs to the
 * parent. */
KXSUPT_HIDDEN unsigned kxsuptForkGeneration(void);

/* A client's lock handle: the name, and while it holds the lock the
 * descriptor it is held on (KXSUPT_LOCK_ABSENT when the lock object was
 * absent and the lock taken trivially), whether that descriptor is the
 * handle's own or the thread's record, and the fork generation. */
#define KXSUPT_LOCK_ABSENT (-2)
struct kxsuptClientLock {
    char name[KXSUPT_NAME_SIZE];
    int fd; /* -1: not held */
    struct kxsuptLockFd *record; /* null: fd is the handle's own */
    unsigned generation;
};

/* What a handle stands for. Unused fields are 0 / null. */
struct kxsuptSlot {
    int kind;                   /* enum kxsuptKind */
    int fd;                     /* service's lock: its own descriptor */
    void *address;              /* segment: the mapping */
    uint32_t size;              /* segment: its size in bytes */
    int writable;               /* segment: mapped read-write */
    sem_t *semaphore;           /* event */
    struct kxsuptKept *kept;    /* segment, client's event: the kept object */
    struct kxsuptClientLock *client; /* client's lock */
};

/* Enters a slot in the process-wide table; its non-zero handle, or 0 when the
 * table is full. */
KXSUPT_HIDDEN uint32_t kxsuptHandleAdd(const struct kxsuptSlot *slot);
/* Copies the slot of a live handle of that kind into out; 0, or -1 when the
 * handle is unknown, stale or of another kind. */
KXSUPT_HIDDEN int kxsuptHandleGet(uint32_t handle, int kind, struct kxsuptSlot *out);
/* The same, and frees the table entry: the handle is stale from then on. */
KXSUPT_HIDDEN int kxsuptHandleTake(uint32_t handle, int kind, struct kxsuptSlot *out);

#endif
