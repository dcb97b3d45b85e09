// Big-endian decoding and a bounded reader over a byte span.
//
// Registry files and cache segments are big-endian whatever the host, and
// their bytes come from outside the process: every integer is assembled from
// single bytes (never through a cast pointer), and every read is checked
// against the bytes that are really there before it touches them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kx {

inline uint16_t loadBe16(const uint8_t *p) {
    return static_cast<uint16_t>((unsigned{p[0]} << 8) | unsigned{p[1]});
}
inline uint32_t loadBe24(const uint8_t *p) {
    return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | uint32_t{p[2]};
}
inline uint32_t loadBe32(const uint8_t *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) |
           uint32_t{p[3]};
}
inline void storeBe16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void storeBe32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// A cursor over [data, data + size). Every operation either succeeds and
// advances, or fails and leaves the cursor where it was; none reads outside
// the span. The checks are written so that they cannot wrap.
class ByteReader {
  public:
    ByteReader(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    size_t position() const { return pos_; }
    size_t remaining() const { return size_ - pos_; }
    bool atEnd() const { return pos_ == size_; }

    bool seek(size_t pos) {
        if (pos > size_) return false;
        pos_ = pos;
        return true;
    }
    bool skip(size_t n) {
        if (n > remaining()) return false;
        pos_ += n;
        return true;
    }
    bool u8(uint8_t &out) {
        if (remaining() < 1) return false;
        out = data_[pos_++];
        return true;
    }
    bool be16(uint16_t &out) {
        if (remaining() < 2) return false;
        out = loadBe16(data_ + pos_);
        pos_ += 2;
        return true;
    }
    bool be24(uint32_t &out) {
        if (remaining() < 3) return false;
        out = loadBe24(data_ + pos_);
        pos_ += 3;
        return true;
    }
    bool be32(uint32_t &out) {
        if (remaining() < 4) return false;
        out = loadBe32(data_ + pos_);
        pos_ += 4;
        return true;
    }
    // n bytes in place: `out` points into the span.
    bool bytes(size_t n, const uint8_t *&out) {
        if (n > remaining()) return false;
        out = data_ + pos_;
        pos_ += n;
        return true;
    }
    // A zero-terminated text within the next n bytes, taken as a whole field:
    // succeeds only when one of those n bytes is a zero.
    bool text(size_t n, const char *&out) {
        if (n > remaining()) return false;
        const uint8_t *p = data_ + pos_;
        for (size_t i = 0; i < n; ++i) {
            if (p[i] == 0) {
                out = reinterpret_cast<const char *>(p);
                pos_ += n;
                return true;
            }
        }
        return false;
    }

  private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

}  // namespace kx
