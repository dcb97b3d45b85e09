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

/* The name before the prefix of a staged name formed from the live object
 * name `live` of `name`: what the calls taking names before the prefix
 * expect. */
static const char *unprefixed(const char *staged, const char *live, const char *name) {
    return staged + (strlen(live) - strlen(name));
}

uint32_t SMRWLReplaceService(const char *name, unsigned int mode, long gid) {
    char live[KXSUPT_NAME_SIZE], staged[KXSUPT_NAME_SIZE];
    if (kxsuptObjectName(name, live) != 0) return 0;
    char to[KXSUPT_PATH_SIZE], from[KXSUPT_PATH_SIZE];
    kxsuptObjectPath(live, KXSUPT_LOCK, to);
    for (int tries = 0; tries < KXSUPT_STAGED_TRIES; ++tries) {
        if (kxsuptStagedName(live, staged) != 0) return 0;
        kxsuptObjectPath(staged, KXSUPT_LOCK, from);
        /* The one lock maker makes it under the staging name; a staging name
         * that exists already is nobody's fresh lock: draw another. */
        struct stat st;
        if (lstat(from, &st) == 0 || errno != ENOENT) continue;
        uint32_t handle = SMRWLCreateService(unprefixed(staged, live, name), mode, gid);
        if (handle == 0) {
            if (errno == EEXIST) continue;
            return 0;
        }
        if (kxsuptRenameOver(from, to) != 0) {
            int saved = errno;
            unlink(from);
            SMRWLDestroy(handle);
            errno = saved;
            return 0;
        }
        return handle;
    }
    errno = EEXIST;
    return 0;
}

int SMObjectCreateNew(const char *name, unsigned int mode, long gid) {
    char live[KXSUPT_NAME_SIZE], staged[KXSUPT_NAME_SIZE];
    if (kxsuptObjectName(name, live) != 0) return -1;
    char to[KXSUPT_PATH_SIZE], from[KXSUPT_PATH_SIZE];
    kxsuptObjectPath(live, KXSUPT_SEGMENT, to);
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < KXSUPT_STAGED_TRIES; ++tries) {
        if (kxsuptStagedName(live, staged) != 0) return -1;
        kxsuptObjectPath(staged, KXSUPT_SEGMENT, from);
        fd = open(from, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) return -1;
    }
    if (fd < 0) return -1;
    /* Complete (mode, group) before it has its live name; linked, so that a
     * name someone holds already is never replaced. */
    int ok = fchmod(fd, (mode_t)(mode & 0777u)) == 0 &&
             (gid < 0 || fchown(fd, (uid_t)-1, (gid_t)gid) == 0) && link(from, to) == 0;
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
