/*
 * kxsupt_private.h - pieces shared by the files of libkxsupt and hidden from
 * its users: the object names and the handle table.
 */
#ifndef KXSUPT_PRIVATE_H
#define KXSUPT_PRIVATE_H

#include <semaphore.h>
#include <stddef.h>
#include <stdint.h>

#define KXSUPT_HIDDEN __attribute__((visibility("hidden")))

/* ---- Object names -------------------------------------------------------- */

/* Longest object name, the leading '/' and the terminating zero included. A
 * named semaphore lives in /dev/shm as "sem." plus the name without its '/',
 * which must fit a file name (NAME_MAX, 255): 1 + 251 + 1 bytes. */
#define KXSUPT_NAME_SIZE 253

/* Forms "/" + $KXSUPT_NAME_PREFIX + name into out (KXSUPT_NAME_SIZE bytes).
 * 0 on success; -1 (errno EINVAL or ENAMETOOLONG) when name is null or empty,
 * when the prefix or the name holds a '/', or when the result is too long. */
KXSUPT_HIDDEN int kxsuptObjectName(const char *name, char out[KXSUPT_NAME_SIZE]);

/* Room for the file of an object in /dev/shm: "/dev/shm/" (and "sem." for an
 * event) before the name without its '/'. */
#define KXSUPT_PATH_SIZE (KXSUPT_NAME_SIZE + 16)

/* The file that holds object `objectName` ("/..." as formed above) of `kind`
 * (enum kxsuptKind): /dev/shm/NAME, or /dev/shm/sem.NAME for an event. */
KXSUPT_HIDDEN void kxsuptObjectPath(const char *objectName, int kind,
                                    char out[KXSUPT_PATH_SIZE]);

/* A temporary name of this process for building object `objectName` before
 * it gets its live name: objectName + "." + pid + "." + counter. 0, or -1
 * (ENAMETOOLONG). */
KXSUPT_HIDDEN int kxsuptStagedName(const char *objectName, char out[KXSUPT_NAME_SIZE]);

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

/* What a handle stands for. Unused fields are 0 / null. */
struct kxsuptSlot {
    int kind;         /* enum kxsuptKind */
    int fd;           /* segment, lock: the object's descriptor */
    void *address;    /* segment: the mapping */
    uint32_t size;    /* segment: its size in bytes */
    int writable;     /* segment: mapped read-write */
    sem_t *semaphore; /* event */
    struct kxsuptStaged *staged; /* segment being built by the service */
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
