/*
 * kxsupt.h - the platform support library (stand-in build for Linux).
 *
 * Named objects, shared by every process of the machine:
 *  - the segment named N is the POSIX shared-memory object "/N"
 *    (/dev/shm/N); its size is the object's size;
 *  - the reader-writer lock named N is an advisory flock() on the POSIX
 *    shared-memory object "/N" (created empty when absent): read lock =
 *    shared lock, write lock = exclusive lock; it dies with its holder;
 *  - the event named N is the POSIX named semaphore "/N".
 * When the environment variable KXSUPT_NAME_PREFIX is set, its value is put
 * before every name ("/" PREFIX N); tests use it to keep to a name space of
 * their own.
 *
 * Handles are non-zero 32-bit numbers; 0 means failure. Functions returning
 * int give 0 on success and -1 on failure.
 */
#ifndef KXSUPT_H
#define KXSUPT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Files -------------------------------------------------------------- */

/* Stores the size in bytes of the file at `path` through `size`. */
int SMGetSizeOfFile(const char *path, uint32_t *size);

/* ---- Shared-memory segments --------------------------------------------- */

/* Attaches the existing segment `name` (never creates it): read-write when
 * the process may write it, read-only otherwise. 0 when it cannot. */
uint32_t SMSharedMemOpen(const char *name);
/* Address of the segment's first byte; null for an unknown handle. */
void *SMSharedMemGetAddressPtr(uint32_t handle);
/* Size in bytes of the attached segment; 0 for an unknown handle. */
uint32_t SMSharedMemGetSize(uint32_t handle);
/* 1 when the segment is attached read-write, 0 when read-only or unknown. */
int SMSharedMemIsWritable(uint32_t handle);
/* Ends this process's attachment. */
int SMSharedMemFree(uint32_t handle);

/* Service side: creates (or replaces) segment `name` of `size` bytes,
 * zero-filled, with the permission bits `mode` (e.g. 0644; the control
 * segment, whose demand counters every client writes, 0666), and attaches it
 * read-write. */
uint32_t SMSharedMemCreate(const char *name, uint32_t size, unsigned int mode);
/* Service side: removes the name; attachments stay valid until freed. */
int SMSharedMemRemove(const char *name);

/* ---- Reader-writer locks ------------------------------------------------ */

/* A handle on the lock `name`, creating the lock object when absent. */
uint32_t SMRWLCreate(const char *name);
/* Waits for the lock; waitMs -1 waits for ever, otherwise a limit in ms. */
int SMRWLReadLockGet(uint32_t handle, int32_t waitMs);
int SMRWLReadLockRelease(uint32_t handle);
int SMRWLWriteLockGet(uint32_t handle, int32_t waitMs);
int SMRWLWriteLockRelease(uint32_t handle);
/* Ends this process's handle; the named lock stays. */
int SMRWLDestroy(uint32_t handle);
/* Service side: removes the lock's name. */
int SMRWLRemove(const char *name);

/* ---- Events ------------------------------------------------------------- */

/* Opens the existing event `name` (never creates it). */
uint32_t SMEventOpen(const char *name);
/* Signals the event. */
int SMEventSet(uint32_t handle);
/* Ends this process's handle. */
int SMEventDestroy(uint32_t handle);
/* Service side: creates the event `name` (unsignalled) and opens it. */
uint32_t SMEventCreate(const char *name);
/* Service side: waits for the event; waitMs -1 for ever. 0 when signalled,
 * 1 on time-out, -1 on error. */
int SMEventWait(uint32_t handle, int32_t waitMs);
/* The number of pending signals (the semaphore's value); -1 on error. */
int SMEventPending(uint32_t handle);
/* Service side: removes the event's name. */
int SMEventRemove(const char *name);

#ifdef __cplusplus
}
#endif

#endif
