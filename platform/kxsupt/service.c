/*
 * kxsupt: the service's housekeeping of its named objects.
 *
 * Where an object lives, how a fresh lock is put over the live one, how an
 * object is made under a name nobody else may hold, and which temporary
 * names are leftovers of a process that died: facts of this library's
 * mapping of names onto the system, kept here so that a service never forms
 * object paths or temporary names of its own.
 *
 * Temporary names are NAME.PID.RANDOM (names.c): nobody can make one first,
 * and the pid tells whether its maker still runs.
 */
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kxsupt.h"
#include "kxsupt_private.h"

static int known_kind(int kind) {
    return kind == SM_KIND_SEGMENT || kind == SM_KIND_LOCK || kind == SM_KIND_EVENT;
}

int SMObjectPath(const char *name, int kind, char *out, size_t size) {
    char full[KXSUPT_NAME_SIZE];
    char path[KXSUPT_PATH_SIZE];
    if (out == NULL || size == 0 || !known_kind(kind)) {
        errno = EINVAL;
        return -1;
    }
    out[0] = '\0';
    if (kxsuptObjectName(name, full) != 0) return -1;
    kxsuptObjectPath(full, kind, path);
    size_t length = strlen(path);
    if (length >= size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(out, path, length + 1);
    return 0;
}

uint32_t SMRWLReplaceService(const char *name, unsigned int mode, long gid) {
    char live[KXSUPT_NAME_SIZE];
    if (kxsuptObjectName(name, live) != 0) return 0;
    char to[KXSUPT_PATH_SIZE], from[KXSUPT_PATH_SIZE];
    kxsuptObjectPath(live, KXSUPT_LOCK, to);
    uint32_t handle = kxsuptLockMake(live, mode, gid, from);
    if (handle == 0) return 0;
    if (kxsuptRenameOver(from, to) != 0) {
        int saved = errno;
        unlink(from);
        SMRWLDestroy(handle);
        errno = saved;
        return 0;
    }
    return handle;
}

int SMObjectCreateNew(const char *name, unsigned int mode, long gid) {
    char live[KXSUPT_NAME_SIZE], temporary[KXSUPT_NAME_SIZE];
    if (kxsuptObjectName(name, live) != 0) return -1;
    char to[KXSUPT_PATH_SIZE], from[KXSUPT_PATH_SIZE];
    kxsuptObjectPath(live, KXSUPT_SEGMENT, to);
    int fd = kxsuptCreateTemporary(live, KXSUPT_SEGMENT, O_RDWR, mode, gid, temporary, from);
    if (fd < 0) return -1;
    /* Complete (mode, group) before it has its live name; linked, so that a
     * name someone holds already is never replaced. */
    int ok = link(from, to) == 0;
    int saved = errno;
    unlink(from);
    if (!ok) {
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

/* "PID.REST": the pid of a temporary name's maker when the part after the
 * live name and its dot is one (REST: hex digits, dots, and the 't' of an
 * older service's lock temporaries); 0 otherwise. */
static long maker_of(const char *rest) {
    const char *p = rest;
    while (isdigit((unsigned char)*p)) ++p;
    if (p == rest || *p != '.' || p[1] == '\0') return 0;
    for (const char *q = p + 1; *q != '\0'; ++q)
        if (!isxdigit((unsigned char)*q) && *q != '.' && *q != 't') return 0;
    char *end = NULL;
    errno = 0;
    long pid = strtol(rest, &end, 10);
    return errno == 0 && pid > 0 ? pid : 0;
}

int SMRemoveStaleTemporaries(const char *name, int kind) {
    char live[KXSUPT_NAME_SIZE];
    char path[KXSUPT_PATH_SIZE];
    if (!known_kind(kind)) {
        errno = EINVAL;
        return -1;
    }
    if (kxsuptObjectName(name, live) != 0) return -1;
    kxsuptObjectPath(live, kind, path);
    char *slash = strrchr(path, '/');
    *slash = '\0';
    const char *directory = path;
    char base[KXSUPT_PATH_SIZE];
    snprintf(base, sizeof base, "%s.", slash + 1);
    size_t baseLength = strlen(base);
    DIR *dir = opendir(directory);
    if (dir == NULL) return -1;
    int removed = 0;
    for (struct dirent *e; (e = readdir(dir)) != NULL;) {
        if (strncmp(e->d_name, base, baseLength) != 0) continue;
        long pid = maker_of(e->d_name + baseLength);
        if (pid <= 0) continue;
        /* The caller's own pid: a leftover of an earlier process that had
         * it (the caller has staged nothing yet, see kxsupt.h). */
        if (pid != (long)getpid() && (kill((pid_t)pid, 0) == 0 || errno != ESRCH)) continue;
        char file[2 * KXSUPT_PATH_SIZE];
        snprintf(file, sizeof file, "%s/%s", directory, e->d_name);
        struct stat st;
        if (lstat(file, &st) != 0 || st.st_uid != geteuid() || S_ISDIR(st.st_mode)) continue;
        if (unlink(file) == 0) ++removed;
    }
    closedir(dir);
    return removed;
}

int SMObjectCheckOwn(const char *name, int kind, uint32_t *uid) {
    struct stat st;
    int found = kxsuptObjectLook(name, kind, &st);
    if (found != 0) return found;
    if (uid != NULL) *uid = (uint32_t)st.st_uid;
    /* Ours by owner, yet no object the service side makes: a link may lead
     * anywhere, and a second name is a way back into it. */
    errno = st.st_uid != geteuid() ? EPERM
            : S_ISLNK(st.st_mode)  ? ELOOP
            : !S_ISREG(st.st_mode) ? EINVAL
            : st.st_nlink != 1     ? EMLINK
                                   : 0;
    return errno == 0 ? 0 : -1;
}

int SMInstanceTake(const char *name, unsigned int mode, long gid, uint32_t *owner) {
    char live[KXSUPT_NAME_SIZE], path[KXSUPT_PATH_SIZE];
    if (kxsuptObjectName(name, live) != 0) return -1;
    kxsuptObjectPath(live, KXSUPT_SEGMENT, path);
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < 4; ++tries) {
        int found = SMObjectCheckOwn(name, SM_KIND_SEGMENT, owner);
        if (found < 0) return -1;
        if (found == 0) {
            fd = open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0 && errno != ENOENT) return -1; /* ENOENT: its holder just removed it */
        } else {
            fd = SMObjectCreateNew(name, mode, gid);
            if (fd < 0 && errno != EEXIST) return -1; /* EEXIST: another one was quicker */
        }
    }
    if (fd < 0) return -1;
    /* The descriptor decides: the object opened is ours, and it still has
     * its name once locked (a holder that removed it let it go). */
    struct stat st;
    int examined = fstat(fd, &st) == 0;
    if (!examined || st.st_uid != geteuid() || !S_ISREG(st.st_mode)) {
        if (owner != NULL && examined) *owner = (uint32_t)st.st_uid;
        close(fd);
        errno = EPERM;
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int saved = errno == EWOULDBLOCK ? EWOULDBLOCK : errno;
        close(fd);
        errno = saved;
        return -1;
    }
    if (fstat(fd, &st) != 0 || st.st_nlink == 0) {
        close(fd);
        errno = ENOENT;
        return -1;
    }
    if ((st.st_mode & 07777) != (mode & 0777u)) (void)fchmod(fd, (mode_t)(mode & 0777u));
    return fd;
}

int SMInstanceRelease(const char *name, int fd) {
    char live[KXSUPT_NAME_SIZE];
    int rc = kxsuptObjectName(name, live) == 0 && shm_unlink(live) == 0 ? 0 : -1;
    if (fd >= 0) close(fd);
    return rc;
}

int SMInstanceRead(const char *name, char *text, size_t size, uint32_t *uid, uint32_t *gid) {
    char live[KXSUPT_NAME_SIZE], path[KXSUPT_PATH_SIZE];
    if (text != NULL && size > 0) text[0] = '\0';
    if (kxsuptObjectName(name, live) != 0) return -1;
    kxsuptObjectPath(live, KXSUPT_SEGMENT, path);
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? 0 : -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
        close(fd); /* nobody holds it */
        return 0;
    }
    if (uid != NULL) *uid = (uint32_t)st.st_uid;
    if (gid != NULL) *gid = (uint32_t)st.st_gid;
    if (text != NULL && size > 0) {
        ssize_t n = pread(fd, text, size - 1, 0);
        text[n > 0 ? (size_t)n : 0] = '\0';
    }
    close(fd);
    return 1;
}
