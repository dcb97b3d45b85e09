/*
 * kxsupt: named shared-memory segments.
 *
 * The segment named N is the POSIX shared-memory object "/N" (see names.c);
 * its size is the object's size. A client attaches an existing segment only;
 * the service builds a segment under a temporary name and publishes it by
 * renaming it over the live one, so that no client ever finds it half made.
 *
 * A client's attachment is a handle on the process's kept mapping of the
 * name (kept.c): SMSharedMemFree ends the handle, the mapping stays for the
 * next attachment as long as it still is the live object.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kxsupt.h"
#include "kxsupt_private.h"

/* Every segment size (32 bits) can be mapped as a size_t. */
_Static_assert(SIZE_MAX >= UINT32_MAX, "size_t narrower than 32 bits");

static uint32_t enter(struct kxsuptKept *k) {
    struct kxsuptSlot slot = {KXSUPT_SEGMENT, -1, k->address, k->size, k->writable,
                              NULL,           k,  NULL};
    uint32_t handle = kxsuptHandleAdd(&slot);
    if (handle == 0) kxsuptKeptRelease(k);
    return handle;
}

/* Maps the whole object behind fd (st its fstat) as a kept object with one
 * reference; closes fd (and frees staged) on failure. */
static struct kxsuptKept *map_object(int fd, const struct stat *st, int writable,
                                     struct kxsuptStaged *staged) {
    if (st->st_size <= 0 || (uint64_t)st->st_size > UINT32_MAX) goto fail;
    size_t size = (size_t)st->st_size;
    int prot = PROT_READ | (writable ? PROT_WRITE : 0);
    void *address = mmap(NULL, size, prot, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED) goto fail;
    struct kxsuptKept *k =
        kxsuptKeptNew(KXSUPT_SEGMENT, fd, address, (uint32_t)size, writable, st, staged);
    if (k == NULL) {
        munmap(address, size);
        goto fail;
    }
    return k;
fail:
    close(fd);
    if (staged != NULL) {
        shm_unlink(staged->temporary);
        free(staged);
    }
    return NULL;
}

/* The kept mapping is still the live object as this process may use it: a
 * link count other than 1 means the name was removed or renamed over (or the
 * object got a second name, which the trust check refuses), a new size
 * that the service replaced it in place (never done by a well-behaved
 * service; a shrunk object would fault), and the owner and mode must still
 * pass the trust check. One fstat, no path lookup. */
static int still_live(const struct kxsuptKept *k) {
    struct stat st;
    return fstat(k->fd, &st) == 0 && (uint64_t)st.st_size == k->size &&
           kxsuptTrusted(&st, KXSUPT_SEGMENT);
}

uint32_t SMSharedMemOpen(const char *name) {
    char path[KXSUPT_NAME_SIZE];
    if (kxsuptObjectName(name, path) != 0) return 0;

    /* What the watch has queued is applied first: a kept mapping of a name
     * that changed is dropped, and one that nothing may have touched is
     * served without a look at its descriptor. */
    const int watched = kxsuptWatchRefresh();
    struct kxsuptKept *kept = kxsuptKeptAcquire(KXSUPT_SEGMENT, path);
    if (kept != NULL) {
        if (watched && kxsuptKeptUnchanged(kept)) return enter(kept);
        const unsigned epoch = kxsuptKeptEpoch();
        if (still_live(kept)) {
            kxsuptKeptChecked(kept, epoch);
            return enter(kept);
        }
        /* Replaced, removed or no longer trusted: never served again. Handles
         * still on it keep it mapped until they are freed. */
        kxsuptKeptDrop(KXSUPT_SEGMENT, path, kept);
        kxsuptKeptRelease(kept);
    }

    /* Read-write when this process may write it (the demand counters),
     * read-only otherwise; only an object that passes the trust check. */
    int writable = 0;
    struct stat st;
    unsigned long snapshot = 0;
    int fd = kxsuptOpenTrustedAt(path, KXSUPT_SEGMENT, O_RDWR, &writable, &st, &snapshot);
    if (fd < 0) return 0;
    struct kxsuptKept *fresh = map_object(fd, &st, writable, NULL);
    if (fresh == NULL) return 0;
    return enter(kxsuptKeptInstall(KXSUPT_SEGMENT, path, fresh, snapshot));
}

void *SMSharedMemGetAddressPtr(uint32_t handle) {
    struct kxsuptSlot slot;
    if (kxsuptHandleGet(handle, KXSUPT_SEGMENT, &slot) != 0) return NULL;
    return slot.address;
}

int SMSharedMemGetView(uint32_t handle, void **address, uint32_t *size) {
    struct kxsuptSlot slot;
    if (kxsuptHandleGet(handle, KXSUPT_SEGMENT, &slot) != 0) return -1;
    if (address) *address = slot.address;
    if (size) *size = slot.size;
    return 0;
}

uint32_t SMSharedMemGetSize(uint32_t handle) {
    struct kxsuptSlot slot;
    if (kxsuptHandleGet(handle, KXSUPT_SEGMENT, &slot) != 0) return 0;
    return slot.size;
}

int SMSharedMemIsWritable(uint32_t handle) {
    struct kxsuptSlot slot;
    if (kxsuptHandleGet(handle, KXSUPT_SEGMENT, &slot) != 0) return 0;
    return slot.writable ? 1 : 0;
}

/* Ends the handle; the mapping goes with its last user once it is no longer
 * the current one of its name. */
int SMSharedMemFree(uint32_t handle) {
    struct kxsuptSlot slot;
    if (kxsuptHandleTake(handle, KXSUPT_SEGMENT, &slot) != 0) return -1;
    kxsuptKeptRelease(slot.kept);
    return 0;
}

uint32_t SMSharedMemCreateStaged(const char *name, uint32_t size, unsigned int mode, long gid) {
    struct kxsuptStaged *staged = calloc(1, sizeof *staged);
    if (staged == NULL) return 0;
    if (size == 0 || kxsuptObjectName(name, staged->live) != 0) {
        free(staged);
        return 0;
    }
    /* A name no one else can hold, with its owner, group and mode final
     * before the object has its live name (fchmod, so that the creator's
     * umask does not narrow what the group may do). The pages are reserved
     * before they are mapped (posix_fallocate): a sparse object (ftruncate)
     * on a full file system would kill the writer with SIGBUS at its first
     * store into a page that cannot be had. */
    char path[KXSUPT_PATH_SIZE];
    int fd = kxsuptCreateTemporary(staged->live, KXSUPT_SEGMENT, O_RDWR, mode, gid, staged->temporary, path);
    if (fd < 0) {
        free(staged);
        return 0;
    }
    struct stat st;
    int reserved = posix_fallocate(fd, 0, (off_t)size);
    if (reserved != 0 || fstat(fd, &st) != 0) {
        int saved = reserved != 0 ? reserved : errno;
        close(fd);
        unlink(path);
        free(staged);
        errno = saved;
        return 0;
    }
    struct kxsuptKept *k = map_object(fd, &st, 1, staged);
    return k != NULL ? enter(k) : 0;
}

/* The staged segment of a live handle, or null. */
static struct kxsuptStaged *staged_of(uint32_t handle) {
    struct kxsuptSlot slot;
    if (kxsuptHandleGet(handle, KXSUPT_SEGMENT, &slot) != 0 || slot.kept->staged == NULL ||
        slot.kept->staged->published)
        return NULL;
    return slot.kept->staged;
}

int SMSharedMemPublish(uint32_t handle) {
    struct kxsuptStaged *staged = staged_of(handle);
    if (staged == NULL) return -1;
    char from[KXSUPT_PATH_SIZE], to[KXSUPT_PATH_SIZE];
    kxsuptObjectPath(staged->temporary, KXSUPT_SEGMENT, from);
    kxsuptObjectPath(staged->live, KXSUPT_SEGMENT, to);
    /* rename replaces the old object in one step: a client finds either the
     * old object or the complete new one, and one that kept the old mapping
     * sees its link count drop to 0. */
    if (kxsuptRenameOver(from, to) != 0) return -1;
    staged->published = 1;
    return 0;
}

int SMSharedMemDiscard(uint32_t handle) {
    if (staged_of(handle) == NULL) return -1;
    /* the last reference unlinks the unpublished object */
    return SMSharedMemFree(handle);
}

uint32_t SMSharedMemCreate(const char *name, uint32_t size, unsigned int mode) {
    /* Built complete under a temporary name, then renamed over the old
     * object: clients still attached to the old one keep it until they free
     * it, and never see a half-built segment. */
    uint32_t handle = SMSharedMemCreateStaged(name, size, mode, -1);
    if (handle == 0) return 0;
    if (SMSharedMemPublish(handle) != 0) {
        SMSharedMemDiscard(handle);
        return 0;
    }
    return handle;
}

int SMSharedMemRemove(const char *name) {
    char path[KXSUPT_NAME_SIZE];
    if (kxsuptObjectName(name, path) != 0) return -1;
    return shm_unlink(path) == 0 ? 0 : -1;
}
