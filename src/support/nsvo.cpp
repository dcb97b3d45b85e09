// The growable text list: zero-terminated texts back to back in one heap
// buffer owned by a caller's NSVO record, ended by one further zero byte.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace {

constexpr uint32_t kMinCapacity = 32;
constexpr uint32_t kGrowthFactor = 3;

// Offset of p inside [base, base + size), or size when p lies outside it.
// Compared as integers: the text may be any pointer at all.
size_t offsetInside(const char *p, const char *base, size_t size) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(p);
    const uintptr_t start = reinterpret_cast<uintptr_t>(base);
    return (at >= start && at - start < size) ? static_cast<size_t>(at - start) : size;
}

}  // namespace

extern "C" {

int _NSVOInit(NSVO *record, uint32_t size) {
    if (record == nullptr) return -1;
    record->capacity = size < kMinCapacity ? kMinCapacity : size;
    record->used = 1;
    record->buffer = static_cast<char *>(std::calloc(record->capacity, 1));
    return record->buffer != nullptr ? 0 : -1;
}

char *_NSVOCat(NSVO *record, const char *text) {
    if (record == nullptr || text == nullptr) return nullptr;
    char *buffer = record->buffer;
    const uint32_t used = record->used;
    const uint32_t capacity = record->capacity;
    // A record without a buffer (failed init, released) or with fields that
    // no live list can have is refused before anything is touched.
    if (buffer == nullptr || used == 0 || used > capacity) return nullptr;

    // A text inside the list's own buffer (an earlier result, say) moves with
    // the buffer: keep its offset, and its length is bounded by the buffer.
    const size_t inside = offsetInside(text, buffer, capacity);
    size_t length;
    if (inside < capacity) {
        const void *zero = std::memchr(text, '\0', capacity - inside);
        if (zero == nullptr) return nullptr;
        length = static_cast<size_t>(static_cast<const char *>(zero) - text);
    } else {
        length = std::strlen(text);
    }

    // n and need in 32 bits, refused rather than wrapped.
    if (length >= UINT32_MAX - used) return nullptr;
    const uint32_t n = static_cast<uint32_t>(length) + 1;
    const uint32_t need = used + n;
    if (capacity < need) {
        if (need > UINT32_MAX / kGrowthFactor) return nullptr;
        const uint32_t grown = kGrowthFactor * need;
        char *moved = static_cast<char *>(std::realloc(buffer, grown));
        if (moved == nullptr) return nullptr;  // the old buffer is intact
        std::memset(moved + capacity, 0, grown - capacity);
        buffer = moved;
        record->buffer = moved;
        record->capacity = grown;
        if (inside < capacity) text = moved + inside;
    }

    // The copy replaces the list's ending zero; a new one follows it.
    char *copy = buffer + (used - 1);
    std::memmove(copy, text, n);
    copy[n] = '\0';
    record->used = need;
    return copy;
}

void _NSVOUninit(NSVO *record) {
    if (record == nullptr) return;
    std::free(record->buffer);
    record->buffer = nullptr;
    record->used = 0;
    record->capacity = 0;
}

}  // extern "C"
