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
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kxsupt.h"
#include "kxsupt_private.h"

/* Every segment size (32 bits) can be mapped as a size_t. */
_Static_assert(SIZE_MAX >= UINT32_MAX, "size_t narrower than 32 bits");

/* Maps the whole object behind fd and enters it in the handle table; closes
 * fd on failure. */
static uint32_t attach(int fd, int writable) {
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size <= 0 || (uint64_t)st.st_size > UINT32_MAX) {
        close(fd);
        return 0;
    }
    size_t size = (size_t)st.st_size;
    int prot = PROT_READ | (writable ? PROT_WRITE : 0);
    void *address = mmap(NULL, size, prot, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED) {
        close(fd);
        return 0;
    }
    struct kxsuptSlot slot = {KXSUPT_SEGMENT, fd, address, (uint32_t)size, writable, NULL};
    uint32_t handle = kxsuptHandleAdd(&slot);
    if (handle == 0) {
        munmap(address, size);
        close(fd);
    }
    return handle;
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

int SMSharedMemFree(uint32_t handle) {
    struct kxsuptSlot slot;
    if (kxsuptHandleTake(handle, KXSUPT_SEGMENT, &slot) != 0) return -1;
    int rc = munmap(slot.address, slot.size);
    if (close(slot.fd) != 0) rc = -1;
    return rc == 0 ? 0 : -1;
}

uint32_t SMSharedMemCreate(const char *name, uint32_t size, unsigned int mode) {
    char path[KXSUPT_NAME_SIZE];
    if (size == 0 || kxsuptObjectName(name, path) != 0) return 0;
    /* A new object: clients still attached to an old one keep it until they
     * free it, and never see a half-built segment. */
    shm_unlink(path);
    int fd = shm_open(path, O_CREAT | O_RDWR | O_TRUNC, (mode_t)(mode & 07777u));
    if (fd < 0) return 0;
    /* The creator's umask must not narrow what clients may do. */
    if (fchmod(fd, (mode_t)(mode & 07777u)) != 0 || ftruncate(fd, (off_t)size) != 0) {
        close(fd);
        shm_unlink(path);
        return 0;
    }
    uint32_t handle = attach(fd, 1);
    if (handle == 0) shm_unlink(path);
    return handle;
}

int SMSharedMemRemove(const char *name) {
    char path[KXSUPT_NAME_SIZE];
    if (kxsuptObjectName(name, path) != 0) return -1;
    return shm_unlink(path) == 0 ? 0 : -1;
}
