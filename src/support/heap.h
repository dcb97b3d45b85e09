// Ownership of C-heap blocks inside the library: results that callers free
// come from calloc; the library's own working blocks are zero-filled too (but
// the index blob, see heapUnfilled), and these owners release them on every
// path.
#pragma once

#include <cstdlib>
#include <cstring>
#include <memory>

namespace kx {

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};

template <typename T>
using HeapPtr = std::unique_ptr<T, FreeDeleter>;

// A block of n bytes that is not filled, or null: only for a block that the
// caller fills whole before any byte of it is read, or releases unread (the
// index blob, which a read fills end to end; zero-filling it is a third of
// an English lookup at 60,000 messages and is never seen).
template <typename T = unsigned char>
HeapPtr<T> heapUnfilled(size_t n) {
    return HeapPtr<T>(static_cast<T *>(std::malloc(n == 0 ? 1 : n)));
}

// A zero-filled block of n bytes, or null: taken with malloc and filled
// here, because the C library serves malloc of a small block from the
// thread's own free list and calloc never from there. The empty asm keeps
// the compiler from turning the pair back into calloc.
inline void *zeroedBlock(size_t n) {
    if (n == 0) n = 1;
    void *p = std::malloc(n);
    if (p) {
        __asm__ volatile("" : : "r"(p) : "memory");
        std::memset(p, 0, n);
    }
    return p;
}

template <typename T = unsigned char>
HeapPtr<T> heapZeroed(size_t n) {
    return HeapPtr<T>(static_cast<T *>(zeroedBlock(n)));
}

}  // namespace kx
