/*
 * kxsupt.h - the platform support library (stand-in build for Linux).
 *
 * Named objects, shared by every process of the machine:
 *  - the segment named N is the POSIX shared-memory object "/N"
 *    (/dev/shm/N); its size is the object's size;
 *  - the reader-writer lock named N is an advisory flock() on the POSIX
 *    shared-memory object "/N", which only the service makes: read lock =
 *    shared lock, write lock = exclusive lock; it dies with its holder;
 *  - the event named N is the POSIX named semaphore "/N".
 * A client uses an object only when it belongs to root, to its effective
 * user or to the cache service's user (fixed when this library is built)
 * and others cannot write it (nor, for the lock, read it), and only when it
 * is a regular file with exactly one name (no FIFO: no open ever waits on
 * one; no second name, which would hide its replacement); any other object
 * is treated as absent. What a client attached is kept for its next
 * attachment while it still is the live object of its name.
 * When the environment variable KXSUPT_NAME_PREFIX is set, its value is put
 * before every name ("/" PREFIX N); tests use it to keep to a name space of
 * their own.
 *
 * Handles are non-zero 32-bit numbers; 0 means failure. Functions returning
 * int give 0 on success and -1 on failure.
 *
 * Which calls every platform has. The registry library needs eleven calls,
 * which every platform's libkxsupt offers, each marked [platform] below:
 * SMSharedMemOpen, SMSharedMemGetAddressPtr, SMSharedMemFree, SMRWLCreate,
 * SMRWLReadLockGet, SMRWLReadLockRelease, SMRWLDestroy, SMEventOpen,
 * SMEventSet, SMEventDestroy and SMGetSizeOfFile. Every other call is this
 * library's own [ours]: the service side, and the client-side extensions
 * that the registry library uses only where they are defined (it refers to
 * them weakly): SMSharedMemGetView, SMSharedMemIsWritable, SMTakeRefusal,
 * SMTakeWatchNotice, SMViewBegin, SMViewBeginUnlooked, SMViewEnd and
 * SMNamePrefix.
 * platform/kxsupt-basic builds a libkxsupt with the eleven alone.
 */
#ifndef KXSUPT_H
#define KXSUPT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Kinds of named objects, for SMObjectOwner. */
#define SM_KIND_SEGMENT 1
#define SM_KIND_LOCK    2
#define SM_KIND_EVENT   3

/* Room for an object's system name ("/" + prefix + name + zero, see
 * SMObjectName) and for the path of its file (SMObjectPath). A named
 * semaphore lives in /dev/shm as "sem." plus the name without its '/',
 * which must fit a file name (NAME_MAX, 255): 1 + 251 + 1 bytes. */
#define SM_OBJECT_NAME_SIZE 253
#define SM_OBJECT_PATH_SIZE (SM_OBJECT_NAME_SIZE + 16)

/* ---- Names --------------------------------------------------------------- */

/* [ours] Forms the system name of object `name` ("/" + prefix + name, the prefix
 * from KXSUPT_NAME_PREFIX read through secure_getenv) into out; 0 or -1. */
int SMObjectName(const char *name, char *out, size_t size);

/* [ours] Owner, group and permission bits of the live object `name` of `kind`
 * (not following links): 0 found, 1 absent, -1 error. */
int SMObjectOwner(const char *name, int kind, uint32_t *uid, uint32_t *gid,
                  uint32_t *mode);

/* [ours] Client side: the text of the last object this thread refused because of
 * its owner or mode (e.g. "/3MRCSmControl owned by uid 1001 (mallory), mode
 * 0666"), once per refusal: 1 when a text was stored, 0 when there is nothing
 * new to report. */
int SMTakeRefusal(char *out, size_t size);

/* ---- Files -------------------------------------------------------------- */

/* [platform] Stores the size in bytes of the file at `path` through `size`. */
int SMGetSizeOfFile(const char *path, uint32_t *size);

/* ---- Shared-memory segments --------------------------------------------- */
/* (Service-side calls, unmarked below, are [ours].) */

/* [platform] Attaches the existing segment `name` (never creates it): read-write when
 * the process may write it, read-only otherwise. 0 when it cannot, when it
 * is empty or when it fails the trust check. The process keeps one mapping
 * per name between attachments. Every attachment first applies what the
 * process's inotify watch on /dev/shm has queued (one look; see SMViewBegin
 * for one look per group): a segment that was removed, renamed, renamed
 * over, resized or changed owner or mode is dropped (and unmapped unless a
 * handle still uses it), whatever name is attached; after a name was made
 * that nobody kept (a possible second name) or a lost event, each kept
 * mapping is checked once by its descriptor (fstat). Without a watch every
 * attachment checks its kept mapping with one fstat. A name found missing is
 * not looked up again until it is made. */
uint32_t SMSharedMemOpen(const char *name);
/* [platform] Address of the segment's first byte; null for an unknown handle. */
void *SMSharedMemGetAddressPtr(uint32_t handle);
/* [ours] Size in bytes of the attached segment; 0 for an unknown handle. */
uint32_t SMSharedMemGetSize(uint32_t handle);
/* [ours] 1 when the segment is attached read-write, 0 when read-only or unknown. */
int SMSharedMemIsWritable(uint32_t handle);
/* [platform] Ends the handle: no address taken from it may be used afterwards. The
 * mapping stays for the next attachment while it is the live object. */
int SMSharedMemFree(uint32_t handle);

/* Service side: creates (or replaces) segment `name` of `size` bytes,
 * zero-filled, with the permission bits `mode` (e.g. 0644; the control
 * segment, whose demand counters the service's group writes, 0664), and
 * attaches it read-write. */
uint32_t SMSharedMemCreate(const char *name, uint32_t size, unsigned int mode);
/* Service side: removes the name; attachments stay valid until freed. */
int SMSharedMemRemove(const char *name);

/* Service side: a new zero-filled segment of `size` bytes under a temporary
 * name of its own (random, O_CREAT|O_EXCL|O_NOFOLLOW; see "Temporary names"
 * below), with permission bits `mode` (fchmod, so the umask does not apply)
 * and group `gid` (fchown(-1, gid); gid < 0 keeps the creator's), its pages
 * reserved (posix_fallocate) and mapped read-write: writing it through the
 * mapping never faults. Not visible under `name` until published. 0 on
 * failure, errno set: ENOSPC when the objects' file system is full (nothing
 * is left behind). */
uint32_t SMSharedMemCreateStaged(const char *name, uint32_t size,
                                 unsigned int mode, long gid);
/* Service side: gives a staged segment the live name `name` by renaming it
 * over whatever holds that name (atomic). The handle stays a valid
 * read-write attachment of the now-live object. 0 or -1. */
int SMSharedMemPublish(uint32_t handle);
/* Service side: unlinks a staged (unpublished) segment and frees the
 * handle. */
int SMSharedMemDiscard(uint32_t handle);

/* ---- Reader-writer locks ------------------------------------------------ */

/* [platform] Client side: a handle on the lock `name`; never creates the object. An
 * absent object means no service: its locks succeed at once, and every lock
 * looks again. 0 when the object may not be opened (permission) or fails
 * the trust check. Each thread keeps one descriptor per lock name between
 * handles; a lock is held only on the live object of the name. In a forked
 * child, a lock taken before the fork is the parent's: releasing it (or
 * destroying its handle) closes the child's copy of a descriptor the handle
 * opened for itself, without unlocking. */
uint32_t SMRWLCreate(const char *name);
/* Waits for the lock; waitMs -1 waits for ever, otherwise a limit in ms.
 * The read lock's two calls are [platform], the write lock's [ours]. */
int SMRWLReadLockGet(uint32_t handle, int32_t waitMs);
int SMRWLReadLockRelease(uint32_t handle);
int SMRWLWriteLockGet(uint32_t handle, int32_t waitMs);
int SMRWLWriteLockRelease(uint32_t handle);
/* [platform] Ends this process's handle; the named lock stays. */
int SMRWLDestroy(uint32_t handle);
/* Service side: removes the lock's name. */
int SMRWLRemove(const char *name);
/* Service side: a handle on the lock `name` for the service. When the object
 * is absent it is made under a temporary name with `mode`/`gid` and renamed
 * into place; when it exists and belongs to this effective user it is
 * opened; when it belongs to another user: 0, errno EEXIST. */
uint32_t SMRWLCreateService(const char *name, unsigned int mode, long gid);

/* ---- Events ------------------------------------------------------------- */

/* [platform] Opens the existing event `name` (never creates it; 0 when it fails the
 * trust check). Kept open between handles while it is the live object: an
 * event made anew under the name is the one set. */
uint32_t SMEventOpen(const char *name);
/* [platform] Signals the event. */
int SMEventSet(uint32_t handle);
/* [platform] Ends this process's handle. */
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
/* Service side: a fresh, unsignalled event `name` made under a temporary
 * name with `mode`/`gid` and renamed over the live one; opened. 0 on
 * failure. */
uint32_t SMEventCreateService(const char *name, unsigned int mode, long gid);

/* ---- Service-side housekeeping of the objects ---------------------------- */

/* The file that holds object `name` of `kind` (the prefix included), e.g.
 * "/dev/shm/3MRCSmControl", "/dev/shm/sem.1MRCEventSem", for looking at it
 * (lstat) without opening it. 0, or -1 (EINVAL for an unknown kind or a
 * name that is refused, ENAMETOOLONG when it does not fit `size`). */
int SMObjectPath(const char *name, int kind, char *out, size_t size);

/* Temporary names. Every object the service side makes (segments, the
 * lock, the event, objects of SMObjectCreateNew) is made complete under the
 * temporary name NAME.PID.RANDOM, RANDOM being 16 hex digits from
 * getrandom, with O_CREAT|O_EXCL: nobody can guess one, and a name that is
 * taken all the same is left to whoever holds it and another one drawn
 * (a few times, then the call fails with EEXIST). A taken temporary name
 * therefore never makes a call fail, nor touches a live object. */

/* Removes the leftovers of makers that died: the files under temporary
 * names of object `name` of `kind` (NAME.PID.REST) that belong to this
 * effective user and whose PID runs no more. Temporary names of the
 * caller's own pid count as leftovers of an earlier process of that pid:
 * call it before this process stages anything of `name`. Files of other
 * users and names of another form are never touched. The number removed,
 * or -1 when the objects' directory cannot be read. */
int SMRemoveStaleTemporaries(const char *name, int kind);

/* Service side: a fresh lock object `name` with `mode`/`gid` put over the
 * live one, whatever holds that name now (made by SMRWLCreateService under
 * a temporary name, then renamed into place), and a handle on it for the
 * service. Nobody who opened the old object, perhaps under other
 * permission bits, holds the new one. 0 on failure (errno). */
uint32_t SMRWLReplaceService(const char *name, unsigned int mode, long gid);

/* Service side: makes the object `name` (a segment's file, empty) with
 * `mode`/`gid`, complete under a temporary name, then linked to the live
 * name only when nothing holds it: -1 with errno EEXIST when something
 * does (it is left alone). The read-write descriptor of the new object, or
 * -1. */
int SMObjectCreateNew(const char *name, unsigned int mode, long gid);

/* Service side: looks at object `name` of `kind` without opening it: 1
 * absent; 0 when it is an object the service side makes, a regular file of
 * this effective user with one name; -1 otherwise, errno EPERM when it is
 * another user's (*uid set when uid is not null), ELOOP a symbolic link,
 * EINVAL not a regular file, EMLINK a file with a second name, or the error
 * of the look. */
int SMObjectCheckOwn(const char *name, int kind, uint32_t *uid);

/* ---- The instance object ---------------------------------------------- */

/* The instance object `name` is a segment's file that keeps one service per
 * name space: its holder has it locked (flock) and its text says what the
 * holder wants others to know. */

/* Service side: takes the instance: opens the object when SMObjectCheckOwn
 * finds it ours, makes it (SMObjectCreateNew, `mode`/`gid`) when absent, and
 * locks it exclusively without waiting. The read-write descriptor, locked;
 * or -1 with errno: EPERM when it is another user's (*owner set when owner
 * is not null), EWOULDBLOCK when another process holds it, ENOENT when it
 * was removed while taken, the error of SMObjectCheckOwn or of the open. */
int SMInstanceTake(const char *name, unsigned int mode, long gid, uint32_t *owner);
/* Service side: removes the name of the instance taken on `fd`, then closes
 * fd (the lock goes with it). 0 or -1. */
int SMInstanceRelease(const char *name, int fd);
/* Anyone who may read it: whether a process holds the instance (a shared
 * lock tried without waiting) and, when one does, its text (at most size - 1
 * bytes, zero-terminated) and the object's owner and group. 1 held, 0 not
 * held or absent, -1 when it cannot be told (errno; EACCES when this user may
 * not read it). Never waits, never follows a link. */
int SMInstanceRead(const char *name, char *text, size_t size, uint32_t *uid, uint32_t *gid);

/* ---- Client side: revalidation and views ----------------------------- */

/* [ours] The calling thread's attachments (SMSharedMemOpen, SMEventOpen, the check
 * of the lock's object after SMRWLReadLockGet) between SMViewBegin and the
 * matching SMViewEnd share one look at the process's watch on /dev/shm,
 * made by SMViewBegin: every replacement, removal or change of an object
 * that had returned before SMViewBegin is seen by all of them. Pairs may
 * nest; only the outermost looks. */
void SMViewBegin(void);
void SMViewEnd(void);
/* [ours] Begins such a group without a look at the watch: its attachments
 * rely on what the watch had told of at the last look, made by any thread.
 * For a caller that knows by other means (a segment's withdrawal mark) that
 * what it attaches has not been replaced since; ended by SMViewEnd. */
void SMViewBeginUnlooked(void);

/* [ours] The name prefix now in force ("" when none): what SMObjectName puts
 * before every name. Valid until the environment changes. */
const char *SMNamePrefix(void);

/* [ours] Once per process: the text saying that the process could not have its
 * inotify watch on /dev/shm (the user's instances or watches used up) and
 * probes every name instead. 1 when a text was stored, 0 otherwise. */
int SMTakeWatchNotice(char *out, size_t size);

/* [ours] Address and size of an attached segment in one call; 0, or -1 for an
 * unknown handle (nothing stored). */
int SMSharedMemGetView(uint32_t handle, void **address, uint32_t *size);

#ifdef __cplusplus
}
#endif

#endif
