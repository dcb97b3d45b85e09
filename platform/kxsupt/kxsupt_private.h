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

/* ---- Handles ------------------------------------------------------------- */

enum kxsuptKind {
    KXSUPT_SEGMENT = 1,
    KXSUPT_LOCK = 2,
    KXSUPT_EVENT = 3,
};

/* What a handle stands for. Unused fields are 0 / null. */
struct kxsuptSlot {
    int kind;         /* enum kxsuptKind */
    int fd;           /* segment, lock: the object's descriptor */
    void *address;    /* segment: the mapping */
    uint32_t size;    /* segment: its size in bytes */
    int writable;     /* segment: mapped read-write */
    sem_t *semaphore; /* event */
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
