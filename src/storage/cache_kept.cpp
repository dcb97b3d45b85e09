// Kept attachments of the cache's segments (see cache_kept.h).
//
// The records live in static pools, not on the heap: the library's heap
// blocks are those of one lookup, released before it returns. A full pool
// means only that a segment is not kept.
#include "storage/cache_kept.h"

#include <pthread.h>

#include <atomic>
#include <cstring>

#include "kxsupt.h"
#include "storage/platform_extensions.h"
#include "support/bytes.h"
#include "support/cache_layout.h"


namespace kx::kept {
namespace {

// Longest name prefix kept with a segment; a longer one is not kept.
constexpr size_t kPrefixSize = 256;

// One platform attachment of a kept segment.
struct Attachment {
    Use use;                     // handle, address, size, writable
    unsigned generation = 0;     // the process's fork generation
    std::atomic<uint32_t> holds; // holds on it, and 1 while it is current
    char prefix[kPrefixSize];
    Attachment *next;            // free list
};

// A thread's hold on an attachment: the lookups that use it, and
// kLetGo once its thread no longer serves lookups from it. Written by its
// own thread's lookups; by another only when a record moved to it.
constexpr uint32_t kLetGo = 0x80000000u;
}  // namespace

struct Hold {
    alignas(64) std::atomic<uint32_t> state;
    Attachment *attachment;
    Hold *next;  // free list
};

namespace {

constexpr size_t kHolds = 1024;
constexpr size_t kAttachments = 32;
Hold holdPool[kHolds];
Attachment attachmentPool[kAttachments];
Hold *freeHolds;
Attachment *freeAttachments;
bool poolsMade;

// Guards the pools and `current`; taken only when a thread starts or stops
// keeping a segment.
pthread_mutex_t keptMutex = PTHREAD_MUTEX_INITIALIZER;
Attachment *current[kSlotCount];

std::atomic<unsigned> forkGeneration;
pthread_once_t once = PTHREAD_ONCE_INIT;
pthread_key_t threadKey;

__thread __attribute__((tls_model("initial-exec"))) Hold *threadHolds[kSlotCount];

void makePools() {  // keptMutex held
    if (poolsMade) return;
    poolsMade = true;
    for (size_t i = 0; i < kHolds; ++i) {
        holdPool[i].next = freeHolds;
        freeHolds = &holdPool[i];
    }
    for (size_t i = 0; i < kAttachments; ++i) {
        attachmentPool[i].next = freeAttachments;
        freeAttachments = &attachmentPool[i];
    }
}

// Drops one reference of an attachment; the last detaches it.
void dropAttachment(Attachment *a) {
    if (a->holds.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (a->generation == forkGeneration.load(std::memory_order_relaxed))
        SMSharedMemFree(a->use.handle);
    pthread_mutex_lock(&keptMutex);
    a->next = freeAttachments;
    freeAttachments = a;
    pthread_mutex_unlock(&keptMutex);
}

void freeHold(Hold *h) {
    Attachment *a = h->attachment;
    pthread_mutex_lock(&keptMutex);
    h->next = freeHolds;
    freeHolds = h;
    pthread_mutex_unlock(&keptMutex);
    dropAttachment(a);
}

// The hold's thread lets it go; it goes with the last lookup using it.
void letGo(Hold *h) {
    const uint32_t before = h->state.fetch_or(kLetGo, std::memory_order_acq_rel);
    if ((before & ~kLetGo) == 0) freeHold(h);
}

void threadEnds(void *) {
    for (Hold *&h : threadHolds)
        if (h) {
            letGo(h);
            h = nullptr;
        }
}

// A forked child attaches everything anew with its own rights: what the
// parent kept is never used (nor detached) there.
void beforeFork() { pthread_mutex_lock(&keptMutex); }
void parentAfterFork() { pthread_mutex_unlock(&keptMutex); }
void childAfterFork() {
    forkGeneration.fetch_add(1, std::memory_order_relaxed);
    for (Attachment *&a : current) a = nullptr;
    pthread_mutex_unlock(&keptMutex);
}

bool keyMade;
void setUp() {
    keyMade = pthread_key_create(&threadKey, threadEnds) == 0;
    pthread_atfork(beforeFork, parentAfterFork, childAfterFork);
}

// A library unloaded while threads run: their holds are left as they are,
// and no thread's end may call into the unloaded code.
__attribute__((destructor)) void unloaded() {
    if (keyMade) pthread_key_delete(threadKey);
}

bool markedLive(const uint8_t *base) {
    const uint16_t word = __atomic_load_n(reinterpret_cast<const uint16_t *>(base + cache::kMarkAt),
                                          __ATOMIC_ACQUIRE);
    uint8_t bytes[2];
    std::memcpy(bytes, &word, sizeof bytes);
    return loadBe16(bytes) == cache::kMarkLive;
}

// The attachment may serve a lookup of this thread now.
bool serves(const Attachment *a) {
    return a->generation == forkGeneration.load(std::memory_order_relaxed) &&
           markedLive(a->use.base) && std::strcmp(a->prefix, SMNamePrefix()) == 0;
}

}  // namespace

bool enabled() { return SMSharedMemGetView && SMNamePrefix; }

bool usable(Slot slot) {
    const Hold *h = threadHolds[slot];
    return h && serves(h->attachment);
}

bool use(Slot slot, Use &out) {
    Hold *h = threadHolds[slot];
    if (h && !serves(h->attachment)) {
        threadHolds[slot] = nullptr;
        letGo(h);
        h = nullptr;
    }
    if (!h) {
        // Another thread's attachment, when it serves: held without a
        // platform call.
        if (!enabled()) return false;
        pthread_mutex_lock(&keptMutex);
        Attachment *a = current[slot];
        if (a && freeHolds && serves(a)) {
            h = freeHolds;
            freeHolds = h->next;
            a->holds.fetch_add(1, std::memory_order_relaxed);
            h->attachment = a;
            h->state.store(0, std::memory_order_relaxed);
        }
        pthread_mutex_unlock(&keptMutex);
        if (!h) return false;
        pthread_once(&once, setUp);
        pthread_setspecific(threadKey, threadHolds);
        threadHolds[slot] = h;
    }
    h->state.fetch_add(1, std::memory_order_relaxed);
    out = h->attachment->use;
    out.hold = h;
    return true;
}

void adopt(Slot slot, Use &use) {
    // The control segment is never kept: the objects' group may write it
    // (kControlMode), and so may cut it short, after which a read of a kept
    // mapping past its new end kills the process (SIGBUS). Through the
    // platform each attachment looks at the watch, which tells of the cut.
    if (slot == kControl) return;
    if (!enabled() || use.hold || use.size < cache::kMarkAt + 2 || !markedLive(use.base)) return;
    const char *prefix = SMNamePrefix();
    if (std::strlen(prefix) >= kPrefixSize) return;
    pthread_once(&once, setUp);
    pthread_mutex_lock(&keptMutex);
    makePools();
    Attachment *a = freeAttachments;
    Hold *h = freeHolds;
    Attachment *replaced = nullptr;
    if (a && h) {
        freeAttachments = a->next;
        freeHolds = h->next;
        a->use = use;
        a->generation = forkGeneration.load(std::memory_order_relaxed);
        std::strcpy(a->prefix, prefix);
        a->holds.store(2, std::memory_order_relaxed);  // current, and this thread's hold
        replaced = current[slot];
        current[slot] = a;
        h->attachment = a;
        h->state.store(1, std::memory_order_relaxed);  // this lookup
    }
    pthread_mutex_unlock(&keptMutex);
    if (!a || !h) return;
    if (replaced) dropAttachment(replaced);
    pthread_setspecific(threadKey, threadHolds);
    if (Hold *old = threadHolds[slot]) letGo(old);
    threadHolds[slot] = h;
    use.hold = h;
}

void release(Hold *h) {
    const uint32_t before = h->state.fetch_sub(1, std::memory_order_acq_rel);
    if (before == (kLetGo | 1)) freeHold(h);
}

}  // namespace kx::kept
