// The identifier checksum: CRC-32 of the ISO-HDLC family (reflected
// polynomial 0xEDB88320, register preset to all ones, final complement).
// The byte-wise table lives on the heap, is built at the first checksum under
// a once-only guard and is only read after that; crc32_fini releases it.
#include <pthread.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "support/heap.h"
#include "support/registry_walk.h"

namespace {

// The polynomial of the registry's keys (registry_walk.h), whose bit steps
// fill the table and serve when it cannot be allocated.
constexpr uint32_t kPolynomial = kx::registry::kCrcPolynomial;
constexpr uint32_t kTableSize = 256;

// Published with release once complete; readers load it with acquire, so a
// reader that sees the pointer sees the whole table.
std::atomic<uint32_t *> g_table{nullptr};
pthread_mutex_t g_tableLock = PTHREAD_MUTEX_INITIALIZER;

// Entry 0 is 0; the eight power-of-two entries are single-bit steps of the
// polynomial, and every other entry follows from them by linearity.
void fillTable(uint32_t *table) {
    table[0] = 0;
    uint32_t c = 1;
    for (uint32_t i = 128; i != 0; i >>= 1) {
        c = (c & 1) ? (c >> 1) ^ kPolynomial : c >> 1;
        for (uint32_t j = 0; j < kTableSize; j += 2 * i) table[i + j] = table[j] ^ c;
    }
}

// The table, built when absent. Null only when it cannot be allocated; the
// callers then compute bit by bit, so the checksum is right either way.
const uint32_t *crcTable() {
    uint32_t *table = g_table.load(std::memory_order_acquire);
    if (table != nullptr) return table;
    pthread_mutex_lock(&g_tableLock);
    table = g_table.load(std::memory_order_relaxed);
    if (table == nullptr) {
        table = static_cast<uint32_t *>(std::calloc(kTableSize, sizeof(uint32_t)));
        if (table != nullptr) {
            fillTable(table);
            g_table.store(table, std::memory_order_release);
        }
    }
    pthread_mutex_unlock(&g_tableLock);
    return table;
}

// Shifts one byte through the register, with the table or without it.
inline uint32_t stepByte(const uint32_t *table, uint32_t reg, uint8_t byte) {
    if (table != nullptr) return (reg >> 8) ^ table[(reg ^ byte) & 0xFFu];
    return kx::registry::crcBitSteps(reg, byte);
}

// Register form of crc32_update over any number of bytes; the choice between
// table and bit steps is made once, outside the loop.
uint32_t updateRegister(const uint32_t *table, uint32_t reg, const uint8_t *bytes, size_t count) {
    if (table != nullptr) {
        for (size_t i = 0; i < count; ++i) reg = (reg >> 8) ^ table[(reg ^ bytes[i]) & 0xFFu];
    } else {
        for (size_t i = 0; i < count; ++i) reg = stepByte(nullptr, reg, bytes[i]);
    }
    return reg;
}

inline uint8_t lowerByte(char c) {
    return static_cast<uint8_t>(std::tolower(static_cast<unsigned char>(c)));
}

}  // namespace

uint32_t crc32_update(uint32_t crc, const uint8_t *bytes, uint32_t count) {
    if (count == 0 || bytes == nullptr) return crc;
    return ~updateRegister(crcTable(), ~crc, bytes, count);
}

extern "C" {

uint32_t mr_crc32_str(const char *text) {
    if (text == nullptr) return 0;
    const uint32_t *table = crcTable();
    // The whole length, even where it does not fit 32 bits.
    return ~updateRegister(table, ~0u, reinterpret_cast<const uint8_t *>(text), std::strlen(text));
}

uint32_t mr_crc32_strn(const char *text) {
    if (text == nullptr) return 0;
    const uint32_t *table = crcTable();
    const size_t length = std::strlen(text);
    kx::HeapPtr<uint8_t> lower = kx::heapZeroed<uint8_t>(length + 1);
    if (lower) {
        for (size_t i = 0; i < length; ++i) lower.get()[i] = lowerByte(text[i]);
        return ~updateRegister(table, ~0u, lower.get(), length);
    }
    // No memory for the copy: lower-case each byte as it is shifted in.
    uint32_t reg = ~0u;
    for (size_t i = 0; i < length; ++i) reg = stepByte(table, reg, lowerByte(text[i]));
    return ~reg;
}

void crc32_fini(void) {
    pthread_mutex_lock(&g_tableLock);
    uint32_t *table = g_table.exchange(nullptr, std::memory_order_acq_rel);
    pthread_mutex_unlock(&g_tableLock);
    std::free(table);
}

}  // extern "C"
