/*
 * kxsupt: the process-wide handle table.
 *
 * A handle is a non-zero 32-bit number: the slot's position in its low bits
 * and the slot's generation above them. Every time a slot is freed its
 * generation advances, so a handle that was freed (or never issued) is
 * refused instead of reaching whatever the slot holds now. The table is
 * guarded by one mutex; the lock is held only to copy a slot in or out.
 */
#include <pthread.h>
#include <string.h>

#include "kxsupt.h"
#include "kxsupt_private.h"

#define SLOT_BITS 10u
#define SLOT_COUNT (1u << SLOT_BITS)
#define GEN_LIMIT (1u << (32u - SLOT_BITS)) /* generations 1 .. GEN_LIMIT - 1 */

struct entry {
    uint32_t generation; /* 0 until first used */
    int used;
    struct kxsuptSlot slot;
};

static pthread_mutex_t table_mutex = PTHREAD_MUTEX_INITIALIZER;
static struct entry table[SLOT_COUNT];

/* A child forked while another thread holds the table's mutex would find it
 * locked for ever: fork waits until the table is free, and both sides
 * release it. */
static void before_fork(void) { pthread_mutex_lock(&table_mutex); }
static void after_fork(void) { pthread_mutex_unlock(&table_mutex); }

__attribute__((constructor)) static void register_fork_handlers(void) {
    pthread_atfork(before_fork, after_fork, after_fork);
}

static uint32_t next_generation(uint32_t g) {
    ++g;
    return g >= GEN_LIMIT ? 1u : g;
}

uint32_t kxsuptHandleAdd(const struct kxsuptSlot *slot) {
    uint32_t handle = 0;
    pthread_mutex_lock(&table_mutex);
    for (uint32_t i = 0; i < SLOT_COUNT; ++i) {
        struct entry *e = &table[i];
        if (e->used) continue;
        if (e->generation == 0) e->generation = 1;
        e->used = 1;
        e->slot = *slot;
        handle = (e->generation << SLOT_BITS) | i;
        break;
    }
    pthread_mutex_unlock(&table_mutex);
    return handle;
}

/* The live entry of a handle, or null; the table's mutex is held. */
static struct entry *find(uint32_t handle, int kind) {
    uint32_t index = handle & (SLOT_COUNT - 1u);
    uint32_t generation = handle >> SLOT_BITS;
    struct entry *e = &table[index];
    if (generation == 0 || !e->used || e->generation != generation || e->slot.kind != kind)
        return NULL;
    return e;
}

int kxsuptHandleGet(uint32_t handle, int kind, struct kxsuptSlot *out) {
    int rc = -1;
    pthread_mutex_lock(&table_mutex);
    struct entry *e = find(handle, kind);
    if (e != NULL) {
        *out = e->slot;
        rc = 0;
    }
    pthread_mutex_unlock(&table_mutex);
    return rc;
}

int kxsuptHandleTake(uint32_t handle, int kind, struct kxsuptSlot *out) {
    int rc = -1;
    pthread_mutex_lock(&table_mutex);
    struct entry *e = find(handle, kind);
    if (e != NULL) {
        *out = e->slot;
        memset(&e->slot, 0, sizeof e->slot);
        e->used = 0;
        e->generation = next_generation(e->generation);
        rc = 0;
    }
    pthread_mutex_unlock(&table_mutex);
    return rc;
}
