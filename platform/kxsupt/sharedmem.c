/*
 * kxsupt: named shared-memory segments.
 *
 * The segment named N is the POSIX shared-memory object "/N" (see names.c);
 * its size is the object's size. A client attaches an existing segment only;
 * the service creates, fills and removes them.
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

/* Maps the whole object behind fd and enters it in the handle table; closes
 * fd on failure (and frees `staged`). */
static uint32_t attach_as(int fd, int writable, struct kxsuptStaged *staged) {
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size <= 0 || (uint64_t)st.st_size > UINT32_MAX) {
        close(fd);
        free(staged);
        return 0;
    }
    size_t size = (size_t)st.st_size;
    int prot = PROT_READ | (writable ? PROT_WRITE : 0);
    void *address = mmap(NULL, size, prot, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED) {
        close(fd);
        free(staged);
        return 0;
    }
    struct kxsuptSlot slot = {KXSUPT_SEGMENT, fd, address, (uint32_t)size, writable, NULL,
                              staged};
    uint32_t handle = kxsuptHandleAdd(&slot);
    if (handle == 0) {
        slot.staged = NULL;
        munmap(address, size);
        close(fd);
        if (staged) {
            shm_unlink(staged->temporary);
            free(staged);
        }
    }
    return handle;
}

static uint32_t attach(int fd, int writable) { return attach_as(fd, writable, NULL); }
static uint32_t attach_staged(int fd, struct kxsuptStaged *staged) {
    return attach_as(fd, 1, staged);
}

uint32_t SMSharedMemOpen(const char *name) {
    char path[KXSUPT_NAME_SIZE];
    if (kxsuptObjectName(name, path) != 0) return 0;
    int writable = 1;
    int fd = shm_open(path, O_RDWR, 0);
    if (fd < 0 && (errno == EACCES || errno == EROFS)) {
        writable = 0;
        fd = shm_open(path, O_RDONLY, 0);
    }
    if (fd < 0) return 0;
    return attach(fd, writable);
}

void *SMSharedMemGetAddressPtr(uint32_t handle) {
    struct kxsuptSlot slot;
    if (kxsuptHandleGet(handle, KXSUPT_SEGMENT, &slot) != 0) return NULL;
    return slot.address;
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

static int detach(struct kxsuptSlot *slot) {
    int rc = munmap(slot->address, slot->size);
    if (close(slot->fd) != 0) rc = -1;
    if (slot->staged != NULL) {
        /* An unpublished segment never gets a live name. */
        if (!slot->staged->published) shm_unlink(slot->staged->temporary);
        free(slot->staged);
    }
    return rc == 0 ? 0 : -1;
}

int SMSharedMemFree(uint32_t handle) {
    struct kxsuptSlot slot;
    if (kxsuptHandleTake(handle, KXSUPT_SEGMENT, &slot) != 0) return -1;
    return detach(&slot);
}

uint32_t SMSharedMemCreateStaged(const char *name, uint32_t size, unsigned int mode, long gid) {
    struct kxsuptStaged *staged = calloc(1, sizeof *staged);
    if (staged == NULL) return 0;
    if (size == 0 || kxsuptObjectName(name, staged->live) != 0 ||
        kxsuptStagedName(staged->live, staged->temporary) != 0) {
        free(staged);
        return 0;
    }
    /* A name no one else can hold: made here, by this call. */
    int fd = shm_open(staged->temporary, O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW, 0600);
    if (fd < 0) {
        free(staged);
        return 0;
    }
    /* fchmod, so that the creator's umask does not narrow what the group may
     * do; the group before the size, so that the object is never readable
     * with its final bytes by a group it was not meant for. */
    if (fchmod(fd, (mode_t)(mode & 0777u)) != 0 ||
        (gid >= 0 && fchown(fd, (uid_t)-1, (gid_t)gid) != 0) ||
        ftruncate(fd, (off_t)size) != 0) {
        close(fd);
        shm_unlink(staged->temporary);
        free(staged);
        return 0;
    }
    uint32_t handle = attach_staged(fd, staged);
    return handle;
}

int SMSharedMemPublish(uint32_t handle) {
    struct kxsuptSlot slot;
    if (kxsuptHandleGet(handle, KXSUPT_SEGMENT, &slot) != 0 || slot.staged == NULL ||
        slot.staged->published)
        return -1;
    char from[KXSUPT_PATH_SIZE], to[KXSUPT_PATH_SIZE];
    kxsuptObjectPath(slot.staged->temporary, KXSUPT_SEGMENT, from);
    kxsuptObjectPath(slot.staged->live, KXSUPT_SEGMENT, to);
    /* rename replaces the old object in one step: a client finds either the
     * old object or the complete new one, and one that kept the old mapping
     * sees its link count drop to 0. */
    if (kxsuptRenameOver(from, to) != 0) return -1;
    slot.staged->published = 1;
    return 0;
}

int SMSharedMemDiscard(uint32_t handle) {
    struct kxsuptSlot slot;
    if (kxsuptHandleGet(handle, KXSUPT_SEGMENT, &slot) != 0 || slot.staged == NULL ||
        slot.staged->published)
        return -1;
    if (kxsuptHandleTake(handle, KXSUPT_SEGMENT, &slot) != 0) return -1;
    return detach(&slot);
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
