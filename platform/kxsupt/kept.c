/*
 * kxsupt: what a process keeps of the named objects between attachments.
 *
 * Everything this library keeps lives in this file:
 *
 *  - Kept objects: per full name and kind, at most one current mapping of a
 *    segment (or of an event's semaphore) with its descriptor. Handles point
 *    to a kept object and hold a reference on it; the table holds one more
 *    while the object is current. A kept object that stops being current
 *    (its name was removed or renamed over, its size or owner changed) stays
 *    mapped only while a handle uses it and is then unmapped and closed.
 *
 *  - Lock descriptors: one per thread and lock name (a flock belongs to the
 *    open file description, so threads sharing one descriptor would release
 *    each other's locks). A thread's descriptors are closed when the thread
 *    exits; a forked child closes every descriptor it inherited and opens
 *    its own.
 *
 *  - The watch: one inotify instance per process with one watch on
 *    /dev/shm. It revalidates everything kept at once: every attachment (or
 *    group of attachments, SMViewBegin) first looks at its queue, one
 *    ioctl when nothing is queued, and applies what it tells of. The kernel
 *    queues an event before the rename, unlink, chmod or ftruncate that
 *    makes it returns, so an attachment that starts after a replacement
 *    has returned never serves the replaced object. An event on a kept
 *    name drops its object at once (memory of a withdrawn segment is
 *    released at the next attachment of any name, not only of its own);
 *    a name made that nobody kept may be a second name of a kept object,
 *    and an overflow of the queue may have hidden anything: each kept
 *    object is then checked by its descriptor (one fstat) before its next
 *    use. Without the watch (the user's inotify instances or watches used
 *    up, said once through SMTakeWatchNotice) every attachment checks its
 *    kept object with one fstat, and a withdrawn one is released at the next
 *    attachment of its own name.
 *
 *  - The missing-name memory: names found absent (or refused, see trust.c)
 *    are remembered, and the watch tells of their creation, so that no
 *    lookup probes a missing object (a failed open in /dev/shm takes the
 *    directory's lock that every creator and remover takes too). An object
 *    made by rename arrives as IN_MOVED_TO, a chmod or chown as IN_ATTRIB,
 *    and an overflow of the queue forgets every mark. A watch that ends
 *    (IN_UNMOUNT, IN_IGNORED: /dev/shm was unmounted or remounted) forgets
 *    every mark, and is made anew on the same instance at the next look.
 *    Without the watch every lookup probes.
 *
 * The table's mutexes are held only to find, add or remove an entry, never
 * across a system call except the watch's non-blocking read. watch_mutex is
 * taken before kept_mutex.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kxsupt.h"
#include "kxsupt_private.h"

/* ---- Kept objects ---------------------------------------------------------- */

/* One per (kind, name) ever kept or locked in this process; never freed, so
 * that lock records may point to theirs. `changes` counts the watch's
 * events on the name's file. */
struct kxsuptName {
    int kind;
    char name[KXSUPT_NAME_SIZE];
    char file[KXSUPT_PATH_SIZE]; /* the name in /dev/shm */
    atomic_uint changes;
    struct kxsuptKept *current;
    struct kxsuptName *next;
};

/* Read-locked to find a kept object (every attachment, from every thread at
 * once: readers do not wait for each other), write-locked to change one. */
static pthread_rwlock_t kept_mutex = PTHREAD_RWLOCK_INITIALIZER;
static struct kxsuptName *entries;

/* Counts the events after which any kept object may have changed without
 * an event on its own name (a second name made for it, lost events, the
 * watch ended): each is then checked by its descriptor once more. */
static atomic_uint epoch_all;
/* The watch's events read so far (see the missing-name memory). */
static atomic_ulong watch_events;

/* The object's file name within /dev/shm. */
static void file_of(const char *name, int kind, char out[KXSUPT_PATH_SIZE]) {
    char path[KXSUPT_PATH_SIZE];
    kxsuptObjectPath(name, kind, path);
    strcpy(out, path + strlen("/dev/shm/"));
}

/* kept_mutex held (read or write). */
static struct kxsuptName *find_entry(int kind, const char *name) {
    for (struct kxsuptName *e = entries; e != NULL; e = e->next)
        if (e->kind == kind && strcmp(e->name, name) == 0) return e;
    return NULL;
}

/* kept_mutex write-locked. */
static struct kxsuptName *entry_for(int kind, const char *name) {
    struct kxsuptName *e = find_entry(kind, name);
    if (e != NULL) return e;
    e = calloc(1, sizeof *e);
    if (e == NULL) return NULL;
    e->kind = kind;
    strcpy(e->name, name);
    file_of(name, kind, e->file);
    atomic_init(&e->changes, 0u);
    e->next = entries;
    entries = e;
    return e;
}

struct kxsuptKept *kxsuptKeptNew(int kind, int fd, void *address, uint32_t size, int writable,
                                 const struct stat *st, struct kxsuptStaged *staged) {
    struct kxsuptKept *k = calloc(1, sizeof *k);
    if (k == NULL) return NULL;
    atomic_init(&k->refs, 1);
    k->kind = kind;
    k->fd = fd;
    k->address = address;
    k->size = size;
    k->writable = writable;
    k->dev = st->st_dev;
    k->ino = st->st_ino;
    k->fork_generation = kxsuptForkGeneration();
    k->staged = staged;
    atomic_init(&k->seen_epoch, atomic_load(&epoch_all));
    return k;
}

void kxsuptKeptRetain(struct kxsuptKept *k) {
    atomic_fetch_add_explicit(&k->refs, 1, memory_order_relaxed);
}

/* The last reference unmaps and closes; a segment that was built and never
 * published is unlinked, so that it never gets a live name. */
void kxsuptKeptRelease(struct kxsuptKept *k) {
    if (k == NULL || atomic_fetch_sub_explicit(&k->refs, 1, memory_order_acq_rel) != 1) return;
    munmap(k->address, k->size);
    close(k->fd);
    if (k->staged != NULL) {
        if (!k->staged->published) shm_unlink(k->staged->temporary);
        free(k->staged);
    }
    free(k);
}

/* A forked child does not use what its parent kept: the parent's access
 * was decided with the parent's credentials (a child that drops its
 * privileges would otherwise go on writing through a mapping made for
 * root), so the child opens each name again with its own. The inherited
 * object is released at the child's first attachment of the name. */
struct kxsuptKept *kxsuptKeptAcquire(int kind, const char *name) {
    struct kxsuptKept *k = NULL;
    int inherited = 0;
    pthread_rwlock_rdlock(&kept_mutex);
    struct kxsuptName *e = find_entry(kind, name);
    if (e != NULL && e->current != NULL) {
        if (e->current->fork_generation == kxsuptForkGeneration()) {
            k = e->current;
            kxsuptKeptRetain(k);
        } else {
            inherited = 1;
        }
    }
    pthread_rwlock_unlock(&kept_mutex);
    if (!inherited) return k;
    struct kxsuptKept *dropped = NULL;
    pthread_rwlock_wrlock(&kept_mutex);
    e = find_entry(kind, name);
    if (e != NULL && e->current != NULL && e->current->fork_generation != kxsuptForkGeneration()) {
        dropped = e->current;
        e->current = NULL;
    }
    pthread_rwlock_unlock(&kept_mutex);
    kxsuptKeptRelease(dropped);
    return NULL;
}

void kxsuptKeptDrop(int kind, const char *name, struct kxsuptKept *k) {
    struct kxsuptKept *dropped = NULL;
    pthread_rwlock_wrlock(&kept_mutex);
    struct kxsuptName *e = find_entry(kind, name);
    if (e != NULL && e->current == k) {
        dropped = k;
        e->current = NULL;
    }
    pthread_rwlock_unlock(&kept_mutex);
    /* the table's reference; handles still using it keep it mapped */
    kxsuptKeptRelease(dropped);
}

struct kxsuptKept *kxsuptKeptInstall(int kind, const char *name, struct kxsuptKept *fresh,
                                     unsigned long snapshot) {
    struct kxsuptKept *use = fresh, *unused = NULL, *replaced = NULL;
    pthread_rwlock_wrlock(&kept_mutex);
    struct kxsuptName *e = entry_for(kind, name);
    if (e != NULL) {
        struct kxsuptKept *c = e->current;
        if (c != NULL && c->dev == fresh->dev && c->ino == fresh->ino && c->size == fresh->size &&
            c->writable == fresh->writable && c->fork_generation == fresh->fork_generation) {
            /* Another thread kept the same object first: one mapping. */
            kxsuptKeptRetain(c);
            use = c;
            unused = fresh;
        } else {
            replaced = c;
            kxsuptKeptRetain(fresh);
            e->current = fresh;
            /* An event read since the open may have told of this very
             * object (replaced right after it was opened) before it was
             * current here: it is checked by its descriptor next time. A
             * drain counts its events before it takes kept_mutex to apply
             * them, so one that comes later finds the object current. */
            if (atomic_load(&watch_events) != snapshot)
                atomic_store(&fresh->seen_epoch, atomic_load(&epoch_all) - 1u);
        }
    }
    pthread_rwlock_unlock(&kept_mutex);
    kxsuptKeptRelease(unused);
    kxsuptKeptRelease(replaced);
    return use;
}

unsigned kxsuptKeptEpoch(void) { return atomic_load(&epoch_all); }

void kxsuptKeptChecked(struct kxsuptKept *k, unsigned epoch) {
    atomic_store_explicit(&k->seen_epoch, epoch, memory_order_relaxed);
}

/* kept_mutex write-locked: the watch told of a change of `file`. The kept object of
 * that name is no longer current: released now unless a handle uses it, so
 * that a withdrawn segment does not stay mapped until the name is asked for
 * again. A name that no entry has may be a second name of a kept object:
 * every kept object is checked by its descriptor at its next use. */
static struct kxsuptKept *apply_event(const char *file, uint32_t mask, struct kxsuptKept **also) {
    struct kxsuptKept *dropped = NULL;
    int known = 0;
    *also = NULL;
    for (struct kxsuptName *e = entries; e != NULL; e = e->next) {
        if (strcmp(e->file, file) != 0) continue;
        known = 1;
        atomic_fetch_add(&e->changes, 1u);
        if (e->current != NULL) {
            if (dropped == NULL) dropped = e->current;
            else *also = e->current;
            e->current = NULL;
        }
    }
    if (!known && (mask & (IN_CREATE | IN_MOVED_TO))) atomic_fetch_add(&epoch_all, 1u);
    return dropped;
}

/* ---- The watch and the missing-name memory ------------------------------ */

enum { MARK_MISSING = KXSUPT_ABSENT, MARK_REFUSED = KXSUPT_REFUSED };

struct mark {
    char file[KXSUPT_PATH_SIZE]; /* the name in /dev/shm */
    int state;
    int settled; /* no event can have been missed: the mark spares a probe */
    /* a refused object, so that it is described once */
    dev_t dev;
    ino_t ino;
    uid_t uid;
    mode_t mode;
};

/* The watch's mask: a name made, removed or renamed (either way), and a
 * change of an object's owner, mode or size. */
#define WATCH_MASK (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_MODIFY)

/* How long a process that could not make its watch goes on probing before
 * it tries again (a user's inotify instances or watches may be freed). */
#define WATCH_RETRY_SECONDS 10

static pthread_mutex_t watch_mutex = PTHREAD_MUTEX_INITIALIZER;
static _Atomic int watch_fd = -1;  /* the process's one inotify instance */
static atomic_int watch_ok;        /* the watch on /dev/shm tells of every change */
static atomic_int draining;        /* a reader has taken events it has not yet applied */
static int watch_tried;            /* 1 once this process tried to make it */
static struct timespec watch_failed_at;
static struct mark *marks;
static size_t mark_count, mark_capacity;

/* Said once per process when the watch cannot be had (see SMTakeWatchNotice). */
static atomic_int notice_state; /* 0 none, 1 to say, 2 said */
static char notice_text[160];

static struct mark *find_mark(const char *file) {
    for (size_t i = 0; i < mark_count; ++i)
        if (strcmp(marks[i].file, file) == 0) return &marks[i];
    return NULL;
}

static void forget_mark(struct mark *m) {
    *m = marks[--mark_count];
}

static void note_no_watch(const char *what, int err) {
    int expected = 0;
    if (!atomic_compare_exchange_strong(&notice_state, &expected, -1)) return;
    snprintf(notice_text, sizeof notice_text,
             "no inotify watch on /dev/shm (%s: %s), every attachment probes", what,
             strerror(err));
    atomic_store(&notice_state, 1);
}

/* watch_mutex held: the watch exists, or this process knows it cannot have
 * one now. One inotify instance per process, made once and kept; when the
 * user's instances or watches are used up, nothing is kept open and the
 * process probes every name, trying again after WATCH_RETRY_SECONDS. */
static void ensure_watch(void) {
    if (atomic_load(&watch_ok)) return;
    if (watch_tried) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
        if (now.tv_sec - watch_failed_at.tv_sec < WATCH_RETRY_SECONDS) return;
    }
    watch_tried = 1;
    if (watch_fd < 0) {
        watch_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (watch_fd < 0) {
            note_no_watch("inotify_init1", errno);
            clock_gettime(CLOCK_MONOTONIC_COARSE, &watch_failed_at);
            return;
        }
    }
    if (inotify_add_watch(watch_fd, "/dev/shm", WATCH_MASK) < 0) {
        int err = errno;
        /* No watch: the instance is of no use and is not kept either. */
        close(watch_fd);
        watch_fd = -1;
        note_no_watch("inotify_add_watch", err);
        clock_gettime(CLOCK_MONOTONIC_COARSE, &watch_failed_at);
        return;
    }
    /* What changed before the watch began is not known: every kept object
     * is checked by its descriptor once. */
    atomic_fetch_add(&epoch_all, 1u);
    atomic_store(&watch_ok, 1);
}

/* watch_mutex held: reads what the watch has queued, forgets the marks of
 * the names that were created, renamed in or changed owner or mode, and
 * drops the kept objects of the names that changed. */
static void drain(void) {
    if (watch_fd < 0 || !atomic_load(&watch_ok)) return;
    char buffer[4096] __attribute__((aligned(__alignof__(struct inotify_event))));
    atomic_store(&draining, 1);
    for (;;) {
        ssize_t n = read(watch_fd, buffer, sizeof buffer);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            break; /* EAGAIN: nothing more */
        }
        for (char *p = buffer; p < buffer + n;) {
            const struct inotify_event *ev = (const struct inotify_event *)p;
            p += sizeof *ev + ev->len;
            atomic_fetch_add(&watch_events, 1ul);
            if (ev->mask & (IN_UNMOUNT | IN_IGNORED)) {
                /* The watch is gone with its file system: nothing it no
                 * longer tells of may spare a probe or a check. Made anew
                 * (on whatever is mounted there now) at the next look, on
                 * the same instance. */
                atomic_store(&watch_ok, 0);
                watch_tried = 0;
                mark_count = 0;
                atomic_fetch_add(&epoch_all, 1u);
                continue;
            }
            if (ev->mask & IN_Q_OVERFLOW) {
                mark_count = 0; /* events were lost: forget everything */
                atomic_fetch_add(&epoch_all, 1u);
                continue;
            }
            if (ev->len == 0) continue;
            struct mark *m = find_mark(ev->name);
            if (m != NULL && (ev->mask & (IN_CREATE | IN_MOVED_TO | IN_ATTRIB)))
                forget_mark(m);
            struct kxsuptKept *also = NULL;
            pthread_rwlock_wrlock(&kept_mutex);
            struct kxsuptKept *dropped = apply_event(ev->name, ev->mask, &also);
            pthread_rwlock_unlock(&kept_mutex);
            kxsuptKeptRelease(dropped);
            kxsuptKeptRelease(also);
        }
    }
    atomic_store(&draining, 0);
}

/* The calling thread's group of attachments (SMViewBegin): its look at the
 * watch serves them all. */
static __thread __attribute__((tls_model("initial-exec"))) int view_depth;
static __thread __attribute__((tls_model("initial-exec"))) int view_watched;

static int refresh_now(void) {
    /* Fast path: nothing queued and no reader holding events it has not
     * applied yet. A reader marks itself before its read, and the kernel
     * orders its read before this look at the queue when it took what this
     * look would have seen. */
    int fd = watch_fd;
    if (atomic_load(&watch_ok) && fd >= 0) {
        int queued = 0;
        /* watch_ok still set: the instance looked at was not closed
         * meanwhile (it is closed only with watch_ok cleared, and a new
         * watch begins a new epoch, which sends every kept object to its
         * fstat). */
        if (ioctl(fd, FIONREAD, &queued) == 0 && queued == 0 && !atomic_load(&draining) &&
            atomic_load(&watch_ok))
            return 1;
    }
    pthread_mutex_lock(&watch_mutex);
    ensure_watch();
    drain();
    int ok = atomic_load(&watch_ok);
    pthread_mutex_unlock(&watch_mutex);
    return ok;
}

int kxsuptWatchRefresh(void) {
    if (view_depth > 0) return view_watched;
    return refresh_now();
}

void SMViewBegin(void) {
    if (view_depth++ == 0) view_watched = refresh_now();
}

void SMViewBeginUnlooked(void) {
    /* The watch as the last look left it: attachments trust what it told of
     * until then, without a look at its queue. */
    if (view_depth++ == 0) view_watched = watch_fd >= 0 && atomic_load(&watch_ok);
}

void SMViewEnd(void) {
    if (view_depth > 0) --view_depth;
}

int SMTakeWatchNotice(char *out, size_t size) {
    int expected = 1;
    if (out == NULL || size == 0) return 0;
    if (atomic_load_explicit(&notice_state, memory_order_acquire) != 1) return 0;
    if (!atomic_compare_exchange_strong(&notice_state, &expected, 2)) return 0;
    snprintf(out, size, "%s", notice_text);
    return 1;
}

int kxsuptWatchState(const char *name, int kind, unsigned long *snapshot) {
    char file[KXSUPT_PATH_SIZE];
    file_of(name, kind, file);
    int state = 0;
    int watched = kxsuptWatchRefresh();
    pthread_mutex_lock(&watch_mutex);
    *snapshot = atomic_load(&watch_events);
    /* Without the watch a mark cannot be trusted to be forgotten in time:
     * the caller probes. */
    if (watched && atomic_load(&watch_ok)) {
        struct mark *m = find_mark(file);
        if (m != NULL && m->settled) state = m->state;
    }
    pthread_mutex_unlock(&watch_mutex);
    return state;
}

/* watch_mutex held: the mark of file, made when missing. */
static struct mark *mark_for(const char *file) {
    struct mark *m = find_mark(file);
    if (m != NULL) return m;
    if (mark_count == mark_capacity) {
        size_t capacity = mark_capacity ? 2 * mark_capacity : 8;
        struct mark *grown = realloc(marks, capacity * sizeof *grown);
        if (grown == NULL) return NULL;
        marks = grown;
        mark_capacity = capacity;
    }
    m = &marks[mark_count++];
    memset(m, 0, sizeof *m);
    strcpy(m->file, file);
    return m;
}

void kxsuptWatchMissing(const char *name, int kind, unsigned long snapshot) {
    char file[KXSUPT_PATH_SIZE];
    file_of(name, kind, file);
    pthread_mutex_lock(&watch_mutex);
    drain();
    /* An event read by anyone since the caller's snapshot may have been this
     * name's creation, consumed before the mark existed: mark only when no
     * event came in between. */
    if (atomic_load(&watch_ok) && atomic_load(&watch_events) == snapshot) {
        struct mark *m = mark_for(file);
        if (m != NULL) {
            m->state = MARK_MISSING;
            m->settled = 1;
        }
    }
    pthread_mutex_unlock(&watch_mutex);
}

int kxsuptWatchRefused(const char *name, int kind, const struct stat *st,
                       unsigned long snapshot) {
    char file[KXSUPT_PATH_SIZE];
    file_of(name, kind, file);
    int fresh = 1;
    pthread_mutex_lock(&watch_mutex);
    drain();
    struct mark *m = mark_for(file);
    if (m != NULL) {
        /* The same object refused again (the watch is missing or its
         * attribute event came late): it was described already. */
        if (m->state == MARK_REFUSED && m->dev == st->st_dev && m->ino == st->st_ino &&
            m->uid == st->st_uid && m->mode == st->st_mode)
            fresh = 0;
        m->state = MARK_REFUSED;
        m->dev = st->st_dev;
        m->ino = st->st_ino;
        m->uid = st->st_uid;
        m->mode = st->st_mode;
        /* As for a missing name: a mark that an event may already have
         * cleared is kept only for the description, and the name is probed
         * again. */
        m->settled = atomic_load(&watch_ok) && atomic_load(&watch_events) == snapshot;
        /* An object refused for a second name is probed again each time:
         * the removal of that name changes only the link count, which the
         * watch on the directory does not tell of. */
        if (st->st_nlink != 1) m->settled = 0;
    }
    pthread_mutex_unlock(&watch_mutex);
    return fresh;
}

/* ---- Lock names ---------------------------------------------------------- */

void kxsuptLockSeen(struct kxsuptLockFd *r) {
    if (r->home == NULL) {
        pthread_rwlock_wrlock(&kept_mutex);
        r->home = entry_for(KXSUPT_LOCK, r->name);
        pthread_rwlock_unlock(&kept_mutex);
    }
    r->seen_epoch = atomic_load(&epoch_all);
    r->seen_changes = r->home != NULL ? atomic_load(&r->home->changes) : 0u;
}

int kxsuptLockUnchanged(const struct kxsuptLockFd *r) {
    return r->home != NULL && r->seen_epoch == atomic_load(&epoch_all) &&
           r->seen_changes == atomic_load(&r->home->changes);
}

/* ---- Lock descriptors, one per thread ---------------------------------- */

static pthread_mutex_t locks_mutex = PTHREAD_MUTEX_INITIALIZER;
static struct kxsuptLockFd *all_locks;
static pthread_key_t locks_key;
static pthread_once_t locks_once = PTHREAD_ONCE_INIT;
static __thread __attribute__((tls_model("initial-exec"))) struct kxsuptLockFd *thread_locks;

/* A thread that ends closes its lock descriptors (and so drops any lock it
 * still held on them). */
static void thread_ends(void *unused) {
    (void)unused;
    pthread_mutex_lock(&locks_mutex);
    for (struct kxsuptLockFd *r = thread_locks; r != NULL;) {
        struct kxsuptLockFd *next = r->next;
        if (r->prev_all) r->prev_all->next_all = r->next_all;
        else all_locks = r->next_all;
        if (r->next_all) r->next_all->prev_all = r->prev_all;
        if (r->fd >= 0) close(r->fd);
        free(r);
        r = next;
    }
    thread_locks = NULL;
    pthread_mutex_unlock(&locks_mutex);
}

static void make_key(void) { pthread_key_create(&locks_key, thread_ends); }

struct kxsuptLockFd *kxsuptThreadLock(const char *name) {
    for (struct kxsuptLockFd *r = thread_locks; r != NULL; r = r->next)
        if (strcmp(r->name, name) == 0) return r;
    pthread_once(&locks_once, make_key);
    struct kxsuptLockFd *r = calloc(1, sizeof *r);
    if (r == NULL) return NULL;
    strcpy(r->name, name);
    r->fd = -1;
    atomic_init(&r->busy, 0);
    pthread_mutex_lock(&locks_mutex);
    r->next_all = all_locks;
    if (all_locks) all_locks->prev_all = r;
    all_locks = r;
    pthread_mutex_unlock(&locks_mutex);
    r->next = thread_locks;
    thread_locks = r;
    /* any non-null value, so that the destructor runs at the thread's end */
    pthread_setspecific(locks_key, r);
    return r;
}

/* ---- Fork ------------------------------------------------------------------ */

/* The child gets none of the parent's lock descriptors (a lock taken on one
 * of them would be the parent's lock too) and a watch of its own (a shared
 * inotify descriptor would let one of them eat the other's events). Kept
 * mappings are left in place and replaced at the child's next attachment
 * of each name (see kxsuptKeptAcquire). */
static void before_fork(void) {
    pthread_mutex_lock(&watch_mutex); /* taken before kept_mutex, as by drain */
    pthread_rwlock_wrlock(&kept_mutex);
    pthread_mutex_lock(&locks_mutex);
}

static void parent_after_fork(void) {
    pthread_mutex_unlock(&locks_mutex);
    pthread_rwlock_unlock(&kept_mutex);
    pthread_mutex_unlock(&watch_mutex);
}

static atomic_uint fork_generation;

unsigned kxsuptForkGeneration(void) {
    return atomic_load_explicit(&fork_generation, memory_order_relaxed);
}

static void child_after_fork(void) {
    atomic_fetch_add_explicit(&fork_generation, 1u, memory_order_relaxed);
    for (struct kxsuptLockFd *r = all_locks; r != NULL; r = r->next_all) {
        if (r->fd >= 0) close(r->fd);
        r->fd = -1;
        atomic_store_explicit(&r->busy, 0, memory_order_relaxed);
    }
    if (watch_fd >= 0) close(watch_fd);
    watch_fd = -1;
    atomic_store(&watch_ok, 0);
    atomic_store(&draining, 0);
    watch_tried = 0;
    mark_count = 0;
    pthread_mutex_unlock(&locks_mutex);
    /* A read-write lock knows its writer by thread id, which is another in
     * the child: it is made anew instead of unlocked. */
    pthread_rwlock_init(&kept_mutex, NULL);
    pthread_mutex_unlock(&watch_mutex);
}

__attribute__((constructor)) static void register_fork_handlers(void) {
    pthread_atfork(before_fork, parent_after_fork, child_after_fork);
}
