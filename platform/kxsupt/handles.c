/*
 * kxsupt: the process-wide handle table.
 *
 * A handle is a non-zero 32-bit number: the slot's position in its low bits
 * and the slot's generation above them. Every time a slot is freed its
 * generation advances, so a handle that was freed (or never issued) is
 * refused instead of reaching whatever the slot holds now.
 *
 * Every read and seek of a segment asks for its address and size, several
 * times per lookup, from every thread at once; one mutex for those reads
 * made threads queue behind each other. So an entry has a small lock of its
 * own, taken for the copy of its slot and for entering and freeing a handle,
 * and entries sit on cache lines of their own. Each thread looks for a free
 * entry from the one it used last (threads start at entries far apart), so
 * that threads with handles of their own never touch the same line.
 */
#include <pthread.h>
#include <stdatomic.h>
#include <string.h>

#include "kxsupt.h"
#include "kxsupt_private.h"

#define SLOT_BITS 10u
#define SLOT_COUNT (1u << SLOT_BITS)
#define GEN_LIMIT (1u << (32u - SLOT_BITS)) /* generations 1 .. GEN_LIMIT - 1 */

struct entry {
    _Alignas(64) atomic_flag busy; /* held while the slot is copied */
    uint32_t generation;           /* 0 until first used */
    int used;
    struct kxsuptSlot slot;
};

static struct entry table[SLOT_COUNT];

/* Held for a copy of a few words: spinning is cheaper than sleeping. */
static void entry_lock(struct entry *e) {
    while (atomic_flag_test_and_set_explicit(&e->busy, memory_order_acquire)) {
    }
}
static void entry_unlock(struct entry *e) {
    atomic_flag_clear_explicit(&e->busy, memory_order_release);
}

/* An entry lock that a thread held at a fork belongs to a thread the child
 * does not have (and so does any handle that thread was entering or
 * freeing): the child clears them all. */
static void after_fork_child(void) {
    for (uint32_t i = 0; i < SLOT_COUNT; ++i) atomic_flag_clear(&table[i].busy);
}

__attribute__((constructor)) static void register_fork_handlers(void) {
    pthread_atfork(NULL, NULL, after_fork_child);
}

/* Where the calling thread looks for a free entry first. */
static __thread __attribute__((tls_model("initial-exec"))) uint32_t thread_hint;
static __thread __attribute__((tls_model("initial-exec"))) int thread_hinted;
static atomic_uint threads_seen;

static uint32_t next_generation(uint32_t g) {
    ++g;
    return g >= GEN_LIMIT ? 1u : g;
}

uint32_t kxsuptHandleAdd(const struct kxsuptSlot *slot) {
    if (!thread_hinted) {
        thread_hinted = 1;
        thread_hint = (atomic_fetch_add_explicit(&threads_seen, 1u, memory_order_relaxed) * 37u) &
                      (SLOT_COUNT - 1u);
    }
    for (uint32_t n = 0; n < SLOT_COUNT; ++n) {
        const uint32_t i = (thread_hint + n) & (SLOT_COUNT - 1u);
        struct entry *e = &table[i];
        entry_lock(e);
        if (e->used) {
            entry_unlock(e);
            continue;
        }
        if (e->generation == 0) e->generation = 1;
        e->used = 1;
        e->slot = *slot;
        const uint32_t handle = (e->generation << SLOT_BITS) | i;
        entry_unlock(e);
        thread_hint = i;
        return handle;
    }
    return 0;
}

/* Whether entry e holds the live handle of that kind; e's lock is held. */
static int is_live(const struct entry *e, uint32_t handle, int kind) {
    uint32_t generation = handle >> SLOT_BITS;
    return generation != 0 && e->used && e->generation == generation && e->slot.kind == kind;
}

int kxsuptHandleGet(uint32_t handle, int kind, struct kxsuptSlot *out) {
    struct entry *e = &table[handle & (SLOT_COUNT - 1u)];
    entry_lock(e);
    int live = is_live(e, handle, kind);
    if (live) *out = e->slot;
    entry_unlock(e);
    return live ? 0 : -1;
}

int kxsuptHandleTake(uint32_t handle, int kind, struct kxsuptSlot *out) {
    struct entry *e = &table[handle & (SLOT_COUNT - 1u)];
    entry_lock(e);
    int live = is_live(e, handle, kind);
    if (live) {
        *out = e->slot;
        memset(&e->slot, 0, sizeof e->slot);
        e->used = 0;
        e->generation = next_generation(e->generation);
    }
    entry_unlock(e);
    return live ? 0 : -1;
}
