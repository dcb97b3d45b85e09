// Ownership of C-heap blocks inside the library: results that callers free
// come from calloc, and so do the library's own working blocks, which these
// owners release on every path.
#pragma once

#include <cstdlib>
#include <memory>

namespace kx {

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};

template <typename T>
using HeapPtr = std::unique_ptr<T, FreeDeleter>;

// A zero-filled block of n bytes, or null.
template <typename T = unsigned char>
HeapPtr<T> heapZeroed(size_t n) {
    return HeapPtr<T>(static_cast<T *>(std::calloc(n == 0 ? 1 : n, 1)));
}

}  // namespace kx
