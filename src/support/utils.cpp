// Small utilities for the programs that link the library: a decimal text as
// a byte, bytes spelled out as bits, and moving a file aside under the first
// free numbered name.
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "support/error_text.h"
#include "support/heap.h"

namespace {

constexpr unsigned kU8Max = 255;
constexpr unsigned kLastBackupNumber = 65534;
// A hyphen, up to five digits and the zero byte.
constexpr size_t kBackupSuffixRoom = 7;

// True when anything at all carries the name, a dangling symbolic link
// included: such a name is never taken over by a backup.
bool nameExists(const char *name) {
    struct stat status;
    return lstat(name, &status) == 0;
}

}  // namespace

extern "C" {

uint8_t atou8(const char *text) {
    if (text == nullptr) return 0;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    while (std::isspace(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    // Digits are read to their end, but the value stops growing once it is
    // out of range, so no text can overflow it.
    unsigned value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (value <= kU8Max) value = value * 10 + static_cast<unsigned>(*p - '0');
    }
    if (value > kU8Max || (negative && value != 0)) return 0;
    return static_cast<uint8_t>(value);
}

char *u8dataToStringBit(const uint8_t *data, uint32_t count) {
    if (count == 0 || data == nullptr) return nullptr;
    // Only a 32-bit size_t can be too narrow for 8 x count + 1.
    if (size_t{count} > (SIZE_MAX - 1) / 8) return nullptr;
    const size_t length = size_t{count} * 8;
    char *text = static_cast<char *>(std::calloc(length + 1, 1));
    if (text == nullptr) return nullptr;
    char *out = text;
    for (uint32_t i = 0; i < count; ++i) {
        for (unsigned bit = 0; bit < 8; ++bit) *out++ = ((data[i] >> bit) & 1u) ? '1' : '0';
    }
    return text;
}

char *fbackup(const char *path) {
    if (path == nullptr) return nullptr;
    const size_t length = std::strlen(path);
    if (length > SIZE_MAX - kBackupSuffixRoom) return nullptr;
    const size_t size = length + kBackupSuffixRoom;
    kx::HeapPtr<char> name = kx::heapZeroed<char>(size);
    if (!name) return nullptr;
    for (unsigned k = 0; k <= kLastBackupNumber; ++k) {
        std::snprintf(name.get(), size, "%s-%04hu", path, static_cast<unsigned short>(k));
        if (nameExists(name.get())) continue;
        if (std::rename(path, name.get()) != 0) {
            const int error = errno;
            char reason[128];
            std::fprintf(stderr, "error renaming file: %s\n", kx::errorText(error, reason));
            return nullptr;
        }
        return name.release();
    }
    return nullptr;
}

}  // extern "C"
