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
 *    mapped until its last handle is freed and is then unmapped and closed:
 *    one mapping per name, plus the replaced ones still in use.
 *
 *  - Lock descriptors: one per thread and lock name (a flock belongs to the
 *    open file description, so threads sharing one descriptor would release
 *    each other's locks). A thread's descriptors are closed when the thread
 *    exits; a forked child closes every descriptor it inherited and opens
 *    its own.
 *
 *  - The missing-name memory: names found absent (or refused, see trust.c)
 *    are remembered, and an inotify watch on /dev/shm tells of their
 *    creation, so that no lookup probes a missing object (a failed open in
 *    /dev/shm takes the directory's lock that every creator and remover
 *    takes too). The watch is drained, without blocking, whenever a marked
 *    name is asked for; an object made by rename arrives as IN_MOVED_TO, a
 *    chmod or chown as IN_ATTRIB, and an overflow of the queue forgets every
 *    mark. A watch that ends (IN_UNMOUNT, IN_IGNORED: /dev/shm was unmounted
 *    or remounted) is closed with every mark, and made anew at the next look.
 *    Without inotify every lookup probes, as before.
 *
 * The table's mutexes are held only to find, add or remove an entry, never
 * across a system call except the watch's non-blocking read.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kxsupt.h"
#include "kxsupt_private.h"

/* ---- Kept objects ---------------------------------------------------------- */

struct entry {
    int kind;
    char name[KXSUPT_NAME_SIZE];
    struct kxsuptKept *current;
};

static pthread_mutex_t kept_mutex = PTHREAD_MUTEX_INITIALIZER;
static struct entry *entries;
static size_t entry_count, entry_capacity;

static struct entry *find_entry(int kind, const char *name) {
    for (size_t i = 0; i < entry_count; ++i)
        if (entries[i].kind == kind && strcmp(entries[i].name, name) == 0) return &entries[i];
    return NULL;
}

static struct entry *add_entry(int kind, const char *name) {
    if (entry_count == entry_capacity) {
        size_t capacity = entry_capacity ? 2 * entry_capacity : 8;
        struct entry *grown = realloc(entries, capacity * sizeof *grown);
        if (grown == NULL) return NULL;
        entries = grown;
        entry_capacity = capacity;
    }
    struct entry *e = &entries[entry_count++];
    e->kind = kind;
    strcpy(e->name, name);
    e->current = NULL;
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
    struct kxsuptKept *k = NULL, *inherited = NULL;
    pthread_mutex_lock(&kept_mutex);
    struct entry *e = find_entry(kind, name);
    if (e != NULL && e->current != NULL) {
        if (e->current->fork_generation == kxsuptForkGeneration()) {
            k = e->current;
            kxsuptKeptRetain(k);
        } else {
            inherited = e->current;
            e->current = NULL;
        }
    }
    pthread_mutex_unlock(&kept_mutex);
    kxsuptKeptRelease(inherited);
    return k;
}

void kxsuptKeptDrop(int kind, const char *name, struct kxsuptKept *k) {
    struct kxsuptKept *dropped = NULL;
    pthread_mutex_lock(&kept_mutex);
    struct entry *e = find_entry(kind, name);
    if (e != NULL && e->current == k) {
        dropped = k;
        e->current = NULL;
    }
    pthread_mutex_unlock(&kept_mutex);
    /* the table's reference; handles still using it keep it mapped */
    kxsuptKeptRelease(dropped);
}

struct kxsuptKept *kxsuptKeptInstall(int kind, const char *name, struct kxsuptKept *fresh) {
    struct kxsuptKept *use = fresh, *unused = NULL, *replaced = NULL;
    pthread_mutex_lock(&kept_mutex);
    struct entry *e = find_entry(kind, name);
    if (e == NULL) e = add_entry(kind, name);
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
        }
    }
    pthread_mutex_unlock(&kept_mutex);
    kxsuptKeptRelease(unused);
    kxsuptKeptRelease(replaced);
    return use;
}

/* ---- The missing-name memory ----------------------------------------------- */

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

static pthread_mutex_t watch_mutex = PTHREAD_MUTEX_INITIALIZER;
static int watch_fd = -1;     /* the inotify descriptor */
static int watch_tried;       /* 1 once this process tried to make it */
static unsigned long watch_events; /* events read so far */
static struct mark *marks;
static size_t mark_count, mark_capacity;

/* The object's file name within /dev/shm. */
static void file_of(const char *name, int kind, char out[KXSUPT_PATH_SIZE]) {
    char path[KXSUPT_PATH_SIZE];
    kxsuptObjectPath(name, kind, path);
    strcpy(out, path + strlen("/dev/shm/"));
}

static struct mark *find_mark(const char *file) {
    for (size_t i = 0; i < mark_count; ++i)
        if (strcmp(marks[i].file, file) == 0) return &marks[i];
    return NULL;
}

static void forget_mark(struct mark *m) {
    *m = marks[--mark_count];
}

/* watch_mutex held: the watch exists, or this process knows it cannot. */
static void ensure_watch(void) {
    if (watch_tried) return;
    watch_tried = 1;
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return;
    if (inotify_add_watch(fd, "/dev/shm", IN_CREATE | IN_MOVED_TO | IN_ATTRIB) < 0) {
        close(fd);
        return;
    }
    watch_fd = fd;
}

/* watch_mutex held: reads what the watch has queued and forgets the marks of
 * the names that were created, renamed in or changed owner or mode. */
static void drain(void) {
    if (watch_fd < 0) return;
    char buffer[4096] __attribute__((aligned(__alignof__(struct inotify_event))));
    for (;;) {
        ssize_t n = read(watch_fd, buffer, sizeof buffer);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return; /* EAGAIN: nothing more */
        }
        for (char *p = buffer; p < buffer + n;) {
            const struct inotify_event *ev = (const struct inotify_event *)p;
            ++watch_events;
            if (ev->mask & (IN_UNMOUNT | IN_IGNORED)) {
                /* The watch is gone with its file system: nothing it no
                 * longer tells of may spare a probe. Made anew (on whatever
                 * is mounted there now) at the next look. */
                close(watch_fd);
                watch_fd = -1;
                watch_tried = 0;
                mark_count = 0;
                return;
            }
            if (ev->mask & IN_Q_OVERFLOW) {
                mark_count = 0; /* events were lost: forget everything */
            } else if (ev->len > 0) {
                struct mark *m = find_mark(ev->name);
                if (m != NULL) forget_mark(m);
            }
            p += sizeof *ev + ev->len;
        }
    }
}

int kxsuptWatchState(const char *name, int kind, unsigned long *snapshot) {
    char file[KXSUPT_PATH_SIZE];
    file_of(name, kind, file);
    int state = 0;
    pthread_mutex_lock(&watch_mutex);
    ensure_watch();
    drain();
    *snapshot = watch_events;
    /* Without the watch a mark cannot be trusted to be forgotten in time:
     * the caller probes. */
    if (watch_fd >= 0) {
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
    if (watch_fd >= 0 && watch_events == snapshot) {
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
        m->settled = watch_fd >= 0 && watch_events == snapshot;
        /* An object refused for a second name is probed again each time:
         * the removal of that name changes only the link count, which the
         * watch on the directory does not tell of. */
        if (st->st_nlink != 1) m->settled = 0;
    }
    pthread_mutex_unlock(&watch_mutex);
    return fresh;
}

/* ---- Lock descriptors, one per thread ---------------------------------- */

static pthread_mutex_t locks_mutex = PTHREAD_MUTEX_INITIALIZER;
static struct kxsuptLockFd *all_locks;
static pthread_key_t locks_key;
static pthread_once_t locks_once = PTHREAD_ONCE_INIT;
static __thread struct kxsuptLockFd *thread_locks;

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
    pthread_mutex_lock(&kept_mutex);
    pthread_mutex_lock(&watch_mutex);
    pthread_mutex_lock(&locks_mutex);
}

static void parent_after_fork(void) {
    pthread_mutex_unlock(&locks_mutex);
    pthread_mutex_unlock(&watch_mutex);
    pthread_mutex_unlock(&kept_mutex);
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
    watch_tried = 0;
    mark_count = 0;
    parent_after_fork();
}

__attribute__((constructor)) static void register_fork_handlers(void) {
    pthread_atfork(before_fork, parent_after_fork, child_after_fork);
}
