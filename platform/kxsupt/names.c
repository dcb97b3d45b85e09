/*
 * kxsupt: object names.
 *
 * Every named object of this library is the POSIX object "/" + prefix + name,
 * the prefix being the value of KXSUPT_NAME_PREFIX (read at every call as
 * secure_getenv gives it, so that a privileged process never takes it from
 * whoever started it; unset or empty means none). The prefix is a name space
 * for tests, which must never touch the machine's real objects.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kxsupt.h"
#include "kxsupt_private.h"

extern char **environ;

/* Where this thread last found the prefix's entry in the environment: the
 * environment's array, the entry's place in it and the entry itself. */
static __thread __attribute__((tls_model("initial-exec"))) char **prefix_env;
static __thread __attribute__((tls_model("initial-exec"))) size_t prefix_place;
static __thread __attribute__((tls_model("initial-exec"))) const char *prefix_entry;
/* ... and the array's number of entries and its last entry then. */
static __thread __attribute__((tls_model("initial-exec"))) size_t prefix_count;
static __thread __attribute__((tls_model("initial-exec"))) const char *prefix_last;

static const char prefix_variable[] = "KXSUPT_NAME_PREFIX=";

/* Where this thread last found no prefix: the environment's array, its
 * number of entries and its last entry. */
static __thread __attribute__((tls_model("initial-exec"))) char **absent_env;
static __thread __attribute__((tls_model("initial-exec"))) size_t absent_count;
static __thread __attribute__((tls_model("initial-exec"))) const char *absent_last;

/* The prefix, as secure_getenv gives it, asked for at every attachment. The
 * entry found last time is taken again while the environment's array is the
 * same, holds as many entries, ends with the same one and holds that entry
 * at the same place: setenv and putenv put a new entry in (at its place, or
 * at the end), and unsetenv moves the later ones down, so a change of the
 * array shows in the entry's place or at the array's end. The value is read
 * from the entry itself, as it is now. A prefix found missing stays missing
 * while the array, its length and its last entry are the same (below).
 * Anything else is asked of secure_getenv again. Both checks read a few
 * pointers, however long the environment: they run at every lookup. The
 * entry's name is compared as a block: the entry held at least that many
 * bytes when it was found, and a text changed in place keeps its storage. */
static const char *namePrefix(void) {
    char **env = environ;
    if (env != NULL && env == prefix_env && env[prefix_count] == NULL &&
        env[prefix_count - 1] == prefix_last && env[prefix_place] == prefix_entry &&
        memcmp(prefix_entry, prefix_variable, sizeof prefix_variable - 1) == 0)
        return prefix_entry + sizeof prefix_variable - 1;
    /* No prefix last time: none while the array is the same, holds as many
     * entries and ends with the same one. A variable that setenv or putenv
     * adds is put at the end (a new last entry, or one more entry), and one
     * that unsetenv removes moves the later ones down. */
    if (env != NULL && env == absent_env && absent_count > 0 && env[absent_count] == NULL &&
        env[absent_count - 1] == absent_last)
        return NULL;
    prefix_env = NULL;
    absent_env = NULL;
    const char *prefix = secure_getenv("KXSUPT_NAME_PREFIX");
    if (prefix == NULL && env != NULL) {
        size_t n = 0;
        while (env[n] != NULL) ++n;
        if (n > 0) {
            absent_env = env;
            absent_count = n;
            absent_last = env[n - 1];
        }
    }
    if (prefix == NULL || env == NULL) return prefix;
    size_t place = SIZE_MAX, n = 0;
    for (; env[n] != NULL; ++n)
        if (env[n] + sizeof prefix_variable - 1 == prefix) place = n;
    if (place != SIZE_MAX) {
        prefix_env = env;
        prefix_place = place;
        prefix_entry = env[place];
        prefix_count = n;
        prefix_last = env[n - 1];
    }
    return prefix;
}

int kxsuptObjectName(const char *name, char out[KXSUPT_NAME_SIZE]) {
    out[0] = '\0';
    if (name == NULL || name[0] == '\0' || strchr(name, '/') != NULL) {
        errno = EINVAL;
        return -1;
    }
    const char *prefix = namePrefix();
    if (prefix == NULL) prefix = "";
    if (strchr(prefix, '/') != NULL) {
        errno = EINVAL;
        return -1;
    }
    size_t p = strlen(prefix);
    size_t n = strlen(name);
    /* room: '/', prefix, name, terminating zero */
    if (p >= KXSUPT_NAME_SIZE - 2 || n > KXSUPT_NAME_SIZE - 2 - p) {
        errno = ENAMETOOLONG;
        return -1;
    }
    out[0] = '/';
    memcpy(out + 1, prefix, p);
    memcpy(out + 1 + p, name, n);
    out[1 + p + n] = '\0';
    return 0;
}

void kxsuptObjectPath(const char *objectName, int kind, char out[KXSUPT_PATH_SIZE]) {
    /* Asked at every attachment of a missing name: put together by hand,
     * which formatting it would cost several times over. */
    static const char dir[] = "/dev/shm/";
    const char *sem = kind == KXSUPT_EVENT ? "sem." : "";
    const size_t d = sizeof dir - 1, p = strlen(sem);
    size_t n = strlen(objectName + 1);
    if (d + p + n >= KXSUPT_PATH_SIZE) n = KXSUPT_PATH_SIZE - 1 - d - p;
    memcpy(out, dir, d);
    memcpy(out + d, sem, p);
    memcpy(out + d + p, objectName + 1, n);
    out[d + p + n] = '\0';
}

/* `size` random bytes from the kernel (getrandom; /dev/urandom where the
 * call is missing). 0 or -1. */
static int random_bytes(unsigned char *out, size_t size) {
    size_t got = 0;
    while (got < size) {
        ssize_t n = getrandom(out + got, size - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += (size_t)n;
    }
    if (got == size) return 0;
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    while (got < size) {
        ssize_t n = read(fd, out + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += (size_t)n;
    }
    close(fd);
    return got == size ? 0 : -1;
}

int kxsuptStagedName(const char *objectName, char out[KXSUPT_NAME_SIZE]) {
    unsigned char r[KXSUPT_STAGED_RANDOM];
    out[0] = '\0';
    if (random_bytes(r, sizeof r) != 0) {
        errno = EAGAIN;
        return -1;
    }
    char hex[2 * KXSUPT_STAGED_RANDOM + 1];
    for (size_t i = 0; i < sizeof r; ++i) snprintf(hex + 2 * i, 3, "%02x", r[i]);
    int length = snprintf(out, KXSUPT_NAME_SIZE, "%s.%ld.%s", objectName, (long)getpid(), hex);
    if (length < 0 || length >= KXSUPT_NAME_SIZE) {
        out[0] = '\0';
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}

int kxsuptCreateTemporary(const char *objectName, int kind, int flags, unsigned int mode, long gid,
                          char temporary[KXSUPT_NAME_SIZE], char path[KXSUPT_PATH_SIZE]) {
    int fd = -1;
    errno = EEXIST;
    /* a name taken already (nobody can guess one, but it is not ours) is
     * left to whoever holds it */
    for (int tries = 0; fd < 0 && tries < KXSUPT_STAGED_TRIES; ++tries) {
        if (kxsuptStagedName(objectName, temporary) != 0) return -1;
        kxsuptObjectPath(temporary, kind, path);
        fd = open(path, O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | flags, 0600);
        if (fd < 0 && errno != EEXIST) return -1;
    }
    if (fd < 0) return -1;
    /* owner, group and mode are final before the object has a live name */
    if (fchmod(fd, (mode_t)(mode & 0777u)) != 0 || (gid >= 0 && fchown(fd, (uid_t)-1, (gid_t)gid) != 0)) {
        int saved = errno;
        close(fd);
        unlink(path);
        errno = saved;
        return -1;
    }
    return fd;
}

int kxsuptRenameOver(const char *from, const char *to) {
    return rename(from, to) == 0 ? 0 : -1;
}

const char *SMNamePrefix(void) {
    const char *prefix = namePrefix();
    return prefix != NULL ? prefix : "";
}

int SMObjectName(const char *name, char *out, size_t size) {
    char full[KXSUPT_NAME_SIZE];
    if (out == NULL || size == 0) {
        errno = EINVAL;
        return -1;
    }
    out[0] = '\0';
    if (kxsuptObjectName(name, full) != 0) return -1;
    size_t length = strlen(full);
    if (length >= size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(out, full, length + 1);
    return 0;
}

int kxsuptObjectLook(const char *name, int kind, struct stat *st) {
    char full[KXSUPT_NAME_SIZE];
    char path[KXSUPT_PATH_SIZE];
    if (kind != SM_KIND_SEGMENT && kind != SM_KIND_LOCK && kind != SM_KIND_EVENT) {
        errno = EINVAL;
        return -1;
    }
    if (kxsuptObjectName(name, full) != 0) return -1;
    kxsuptObjectPath(full, kind, path);
    if (lstat(path, st) != 0) return errno == ENOENT ? 1 : -1;
    return 0;
}

int SMObjectOwner(const char *name, int kind, uint32_t *uid, uint32_t *gid, uint32_t *mode) {
    struct stat st;
    int found = kxsuptObjectLook(name, kind, &st);
    if (found != 0) return found;
    if (uid) *uid = (uint32_t)st.st_uid;
    if (gid) *gid = (uint32_t)st.st_gid;
    if (mode) *mode = (uint32_t)(st.st_mode & 07777);
    return 0;
}
