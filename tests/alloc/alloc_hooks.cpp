/*
 * Stands in for malloc, calloc, realloc, strdup and free so that a test can make one chosen
 * allocation fail and see which blocks are left over. Each allocating wrapper first asks
 * nextFails, which counts the call and decides its fate, then calls the real function and records
 * the address. A release removes the address again, or counts as foreign when no record holds it.
 * Everything sits in one State behind one mutex: begin resets it, end disarms the failure, and the
 * results stay readable afterwards.
 */
#include "alloc_hooks.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

namespace {

// The tracking set lives on the test program's own heap, which is not
// wrapped, so the hooks never call themselves.
struct State {
    std::mutex lock;
    // Addresses as numbers: a block's address stays its key after realloc
    // has released it.
    std::unordered_set<uintptr_t> blocks;  // allocated in the window, not released
    // Kept apart so that live ignores these blocks, while a late release of one still does not
    // count as foreign.
    std::unordered_set<uintptr_t> older;   // allocated before the window
    unsigned long calls = 0;
    unsigned long failAt = 0;
    bool failed = false;
    unsigned long foreignFrees = 0;
};

State &state() {
    static State s;
    return s;
}

// Counts one allocation; true when this one is to fail.
bool nextFails() {
    State &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    ++s.calls;
    // Only equality matches: with failAt 3, calls 1 and 2 pass, 3 fails and 4 passes again.
    if (s.failAt != 0 && s.calls == s.failAt) {
        s.failed = true;
        return true;
    }
    return false;
}

uintptr_t key(const void *block) { return reinterpret_cast<uintptr_t>(block); }

void track(void *block) {
    if (!block) return;
    State &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.blocks.insert(key(block));
}

void untrack(uintptr_t block) {
    if (!block) return;
    State &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    // Erasing makes a second free of the same address find nothing, so it is counted.
    if (s.blocks.erase(block) == 0 && s.older.erase(block) == 0) ++s.foreignFrees;
}

}  // namespace

extern "C" {

void *__wrap_malloc(size_t size) {
    if (nextFails()) {
        errno = ENOMEM;
        return nullptr;
    }
    void *block = std::malloc(size);
    track(block);
    return block;
}

void *__wrap_calloc(size_t count, size_t size) {
    if (nextFails()) {
        errno = ENOMEM;
        return nullptr;
    }
    void *block = std::calloc(count, size);
    track(block);
    return block;
}

void *__wrap_realloc(void *old, size_t size) {
    if (nextFails()) {
        errno = ENOMEM;
        return nullptr;
    }
    const uintptr_t oldKey = key(old);
    void *block = std::realloc(old, size);
    // A failed realloc leaves the old block allocated, so its entry must stay.
    if (block) {
        untrack(oldKey);
        track(block);
    }
    return block;
}

char *__wrap_strdup(const char *text) {
    if (nextFails()) {
        errno = ENOMEM;
        return nullptr;
    }
    char *copy = strdup(text);
    track(copy);
    return copy;
}

void __wrap_free(void *block) {
    // Untracked before the release: afterwards another thread could receive the same address, and
    // its new entry would be erased.
    untrack(key(block));
    std::free(block);
}

}  // extern "C"

namespace allochooks {

void begin(unsigned long failAt) {
    State &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.older.insert(s.blocks.begin(), s.blocks.end());
    s.blocks.clear();
    s.calls = 0;
    s.failAt = failAt;
    s.failed = false;
    s.foreignFrees = 0;
}

void end() {
    State &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.failAt = 0;
}

unsigned long calls() {
    State &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.calls;
}

size_t live() {
    State &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.blocks.size();
}

bool failed() {
    State &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.failed;
}

void handOut(void *block) {
    if (!block) return;
    State &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.blocks.erase(key(block));
}

unsigned long foreignFrees() {
    State &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.foreignFrees;
}

}  // namespace allochooks
