/*
 * kxsupt: whose objects a process uses.
 *
 * A segment, the lock or the event is used only when the object that was
 * opened (its fstat, never a look at the path before the open) belongs to
 * root, to the process's effective user or to the cache service's user, and
 * others cannot write it; the lock object must not be readable by others
 * either, since a read descriptor is all it takes to hold the lock and block
 * every lookup. It must be a regular file (a FIFO or device made at an
 * absent object's name is refused; the opens never block on one, they use
 * O_NONBLOCK) with exactly one name: the service's objects never have a
 * second one, and a hard link made by someone who may write the object would
 * keep an old object's link count above 0 after the service replaced it, so
 * that its kept mapping would seem live for ever. Anything else is treated
 * as absent.
 *
 * The service's user is fixed when this library is built (KXSUPT_SERVICE_USER,
 * empty for none) and looked up once per process; the environment has no say.
 *
 * A refusal is described once, in a text that the thread that made it takes
 * with SMTakeRefusal.
 */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kxsupt.h"
#include "kxsupt_private.h"

#ifndef KXSUPT_SERVICE_USER
#define KXSUPT_SERVICE_USER "msgregcache"
#endif

static pthread_once_t service_once = PTHREAD_ONCE_INIT;
static int service_known;
static uid_t service_uid;

static void find_service_user(void) {
    const char *user = KXSUPT_SERVICE_USER;
    if (user[0] == '\0') return;
    char buffer[1024];
    struct passwd entry, *found = NULL;
    if (getpwnam_r(user, &entry, buffer, sizeof buffer, &found) == 0 && found != NULL) {
        service_uid = found->pw_uid;
        service_known = 1;
    }
}

/* 1 when uid is the service's user. */
static int is_service_user(uid_t uid) {
    pthread_once(&service_once, find_service_user);
    return service_known && uid == service_uid;
}

int kxsuptTrusted(const struct stat *st, int kind) {
    /* a regular file with one name: no FIFO, no second name (see above) */
    if (!S_ISREG(st->st_mode) || st->st_nlink != 1) return 0;
    /* geteuid only for an owner that is neither root nor the service */
    if (st->st_uid != 0 && !is_service_user(st->st_uid) && st->st_uid != geteuid()) return 0;
    if (st->st_mode & S_IWOTH) return 0;
    if (kind == KXSUPT_LOCK && (st->st_mode & S_IROTH)) return 0;
    return 1;
}

int kxsuptOpenTrusted(const char *objectName, int kind, int flags, int *writable,
                      struct stat *st) {
    unsigned long snapshot = 0;
    return kxsuptOpenTrustedAt(objectName, kind, flags, writable, st, &snapshot);
}

int kxsuptOpenTrustedAt(const char *objectName, int kind, int flags, int *writable,
                        struct stat *st, unsigned long *snapshotOut) {
    /* A name known to be missing (or refused) is not probed again until the
     * watch on /dev/shm tells of a change. */
    unsigned long snapshot = 0;
    switch (kxsuptWatchState(objectName, kind, &snapshot)) {
    case KXSUPT_ABSENT: errno = ENOENT; return -1;
    case KXSUPT_REFUSED: errno = EPERM; return -1;
    default: break;
    }
    char file[KXSUPT_PATH_SIZE];
    kxsuptObjectPath(objectName, kind, file);
    /* O_NONBLOCK: a FIFO made at the name must not hold the open for ever;
     * it is refused below, as not regular. */
    const int always = O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
    int fd = -1;
    for (int attempt = 0;; ++attempt) {
        fd = open(file, flags | always);
        if (writable != NULL) *writable = (flags & O_ACCMODE) == O_RDWR;
        if (fd < 0 && writable != NULL && *writable && (errno == EACCES || errno == EROFS)) {
            *writable = 0;
            fd = open(file, O_RDONLY | always);
        }
        if (fd < 0) {
            int saved = errno;
            if (saved == ENOENT) kxsuptWatchMissing(objectName, kind, snapshot);
            errno = saved; /* the watch may have made its own descriptor */
            return -1;
        }
        if (fstat(fd, st) != 0) {
            close(fd);
            errno = EPERM;
            return -1;
        }
        /* A link count other than 1 is also what an open that races with a
         * rename over the name may see (the object replaced between the
         * open and the fstat, or caught in the middle of the rename), which
         * is no reason to refuse the name: open it again (a busy service
         * may replace it more than once meanwhile: up to 64 times for an
         * object with no name left). A second name that stays is refused
         * after a few tries. */
        if (st->st_nlink == 1 || attempt == (st->st_nlink == 0 ? 64 : 3)) break;
        close(fd);
    }
    if (!kxsuptTrusted(st, kind)) {
        if (kxsuptWatchRefused(objectName, kind, st, snapshot)) kxsuptNoteRefusal(objectName, st);
        close(fd);
        errno = EPERM;
        return -1;
    }
    *snapshotOut = snapshot;
    return fd;
}

static __thread __attribute__((tls_model("initial-exec"))) int refusal_new;
static __thread __attribute__((tls_model("initial-exec"))) char refusal_text[KXSUPT_NAME_SIZE + 96];

void kxsuptNoteRefusal(const char *objectName, const struct stat *st) {
    char user[64] = "";
    char buffer[1024];
    struct passwd entry, *found = NULL;
    if (getpwuid_r(st->st_uid, &entry, buffer, sizeof buffer, &found) == 0 && found != NULL)
        snprintf(user, sizeof user, " (%s)", found->pw_name);
    const char *what = !S_ISREG(st->st_mode) ? ", not a regular file"
                       : st->st_nlink != 1  ? ", with a second name"
                                            : "";
    snprintf(refusal_text, sizeof refusal_text, "%s owned by uid %lu%s, mode %04o%s", objectName,
             (unsigned long)st->st_uid, user, (unsigned)(st->st_mode & 07777), what);
    refusal_new = 1;
}

int SMTakeRefusal(char *out, size_t size) {
    if (!refusal_new) return 0;
    if (out == NULL || size == 0) return 0;
    refusal_new = 0;
    snprintf(out, size, "%s", refusal_text);
    return 1;
}
