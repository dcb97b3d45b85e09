// Common ground of the fuzz targets: a private registry directory and cache
// name space per process, fuzzed bytes installed as registry files and cache
// segments, exact-size heap buffers, and the checks that turn a silent fault
// into a reported one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frames.h"
#include "kxmsgreg.h"

namespace kxfuzz {

// Once per process: a fresh registry directory named by MSGREGFILEPATH in
// which every registry file name of every locale leads to one image file, a
// cache name space of this process's own (KXSUPT_NAME_PREFIX) holding the
// lock and the event, and removal of both at exit. Aborts when the machine's
// fixed registry directory holds registry files, which would be read first.
void setUp();

// Replaces the image that every registry file name leads to.
void writeImage(const Bytes &image);
// The path of that image.
const std::string &imagePath();

// Installs the three cache segments; an empty one is removed instead.
void installSegments(const Bytes &control, const Bytes &english, const Bytes &nonEnglish);

// Aborts unless the cache record's blob (its length word and the L bytes it
// announces) and its cursor lie inside the segment the record has attached:
// reads from shared memory are not watched by AddressSanitizer, so this is
// where a blob that runs past its segment is caught.
void checkCacheRecord(const MrCache *cache);

// Reports a broken expectation as a crash, so the fuzzer keeps the input.
[[noreturn]] void fail(const char *what);
inline void expect(bool ok, const char *what) {
    if (!ok) fail(what);
}

// A heap block of exactly `size` bytes (none for 0, but still a distinct
// address), so that AddressSanitizer sees every write past the size.
class Buffer {
  public:
    explicit Buffer(size_t size, uint8_t fill = 0xA5)
        : size_(size), data_(static_cast<char *>(std::malloc(size))) {
        if (size) std::memset(data_, fill, size);
    }
    ~Buffer() { std::free(data_); }
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    char *data() { return data_; }
    size_t size() const { return size_; }
    // The buffer holds a terminated text within its size.
    bool terminated() const { return size_ && std::memchr(data_, 0, size_) != nullptr; }

  private:
    size_t size_;
    char *data_;
};

// Checks and releases what the enumeration handed out: `count` pairs of
// terminated texts in an array of at least 2 x count slots.
void releaseValues(int32_t status, char **values, int32_t count);

}  // namespace kxfuzz
