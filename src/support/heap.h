// Ownership of C-heap blocks inside the library: results that callers free
// come from calloc, and so do the library's own working blocks (but the
// index blob, see heapUnfilled), which these owners release on every path.
#pragma once

#include <cstdlib>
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

// A zero-filled block of n bytes, or null.
template <typename T = unsigned char>
HeapPtr<T> heapZeroed(size_t n) {
    return HeapPtr<T>(static_cast<T *>(std::calloc(n == 0 ? 1 : n, 1)));
}

}  // namespace kx
