// Input layouts of the fuzz targets, shared by the targets (which decode the
// fuzzer's bytes) and the seed generator (which encodes well-formed inputs).
//
// Every layout is a few parameter fields followed by payloads. Decoding never
// fails: a field beyond the end of the input reads as zero, a length beyond
// the end is cut to what is left, so every byte string is a valid input.
// Integers are big-endian, like everything else the library reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kxfuzz {

using Bytes = std::vector<uint8_t>;

class Input {
  public:
    Input(const uint8_t *data, size_t size) : p_(data), n_(size) {}

    size_t left() const { return n_ - pos_; }
    uint8_t u8() { return pos_ < n_ ? p_[pos_++] : 0; }
    uint16_t be16() { return uint16_t((u8() << 8) | u8()); }
    uint32_t be32() {
        uint32_t hi = be16();
        return (hi << 16) | be16();
    }
    // Bytes up to a zero (which is consumed) or to `max` bytes or the end.
    std::string text(size_t max) {
        std::string out;
        while (pos_ < n_ && out.size() < max) {
            const char c = char(p_[pos_++]);
            if (c == 0) break;
            out.push_back(c);
        }
        return out;
    }
    Bytes bytes(size_t count) {
        if (count > left()) count = left();
        Bytes out(p_ + pos_, p_ + pos_ + count);
        pos_ += count;
        return out;
    }
    // A 32-bit length followed by that many bytes (cut to what is left).
    Bytes blob() { return bytes(be32()); }
    Bytes rest() { return bytes(left()); }

  private:
    const uint8_t *p_;
    size_t n_;
    size_t pos_ = 0;
};

class Output {
  public:
    Output &u8(uint8_t v) {
        b_.push_back(v);
        return *this;
    }
    Output &be16(uint16_t v) { return u8(uint8_t(v >> 8)).u8(uint8_t(v)); }
    Output &be32(uint32_t v) { return be16(uint16_t(v >> 16)).be16(uint16_t(v)); }
    Output &text(const std::string &s) {
        b_.insert(b_.end(), s.begin(), s.end());
        return u8(0);
    }
    Output &raw(const Bytes &bytes) {
        b_.insert(b_.end(), bytes.begin(), bytes.end());
        return *this;
    }
    Output &blob(const Bytes &bytes) { return be32(uint32_t(bytes.size())).raw(bytes); }
    const Bytes &bytes() const { return b_; }

  private:
    Bytes b_;
};

// An argument list as the caller passes it: present or null; when present,
// at most kMaxArgs texts of at most kMaxArgLength bytes.
struct Args {
    static constexpr size_t kMaxArgs = 16;
    static constexpr size_t kMaxArgLength = 300;
    bool present = false;
    std::vector<std::string> texts;

    // Flag byte (0 = null list), then the texts, each with its zero, ended
    // by an empty text.
    static Args decode(Input &in) {
        Args a;
        a.present = in.u8() != 0;
        if (!a.present) return a;
        while (a.texts.size() < kMaxArgs && in.left() > 0) {
            std::string t = in.text(kMaxArgLength);
            if (t.empty()) break;
            a.texts.push_back(t);
        }
        return a;
    }
    void encode(Output &out) const {
        out.u8(present ? 1 : 0);
        if (!present) return;
        for (const std::string &t : texts) out.text(t);
        out.u8(0);
    }
    // The list's bytes: texts back to back, ended by an empty text.
    Bytes list() const {
        Bytes b;
        for (const std::string &t : texts) {
            b.insert(b.end(), t.begin(), t.end());
            b.push_back(0);
        }
        b.push_back(0);
        return b;
    }
};

// Locales a target may ask for: the six of the table, null, and two that
// resolve to none.
inline const char *localeFor(uint8_t selector) {
    static const char *const kLocales[] = {"en", "zh", "fr", "de", "ja", "es", nullptr, "xx", "F"};
    return kLocales[selector % (sizeof kLocales / sizeof kLocales[0])];
}

// The keyed lookups over one registry file image, written for every database
// type and every locale.
struct LookupFrame {
    uint8_t operations = 0;  // bit set of the lookups to run; 0 = all
    uint8_t selector = 0;    // picks the mrtype of the string and numeric lookups
    uint8_t locale = 0;      // localeFor()
    uint16_t bufferSize = 0;
    uint32_t number = 0;
    uint32_t context = 0;
    std::string id;
    Args args;
    Bytes image;

    static constexpr size_t kMaxId = 255;

    static LookupFrame decode(const uint8_t *data, size_t size) {
        Input in(data, size);
        LookupFrame f;
        f.operations = in.u8();
        f.selector = in.u8();
        f.locale = in.u8();
        f.bufferSize = in.be16();
        f.number = in.be32();
        f.context = in.be32();
        f.id = in.text(kMaxId);
        f.args = Args::decode(in);
        f.image = in.rest();
        return f;
    }
    Bytes encode() const {
        Output out;
        out.u8(operations).u8(selector).u8(locale).be16(bufferSize).be32(number).be32(context);
        out.text(id);
        args.encode(out);
        out.raw(image);
        return out.bytes();
    }
};

// The enumeration over one registry file image.
struct EnumerationFrame {
    uint8_t mrtype = 0;  // taken modulo 12: 11 is out of range
    uint8_t locale = 0;  // localeFor()
    Bytes image;

    static EnumerationFrame decode(const uint8_t *data, size_t size) {
        Input in(data, size);
        EnumerationFrame f;
        f.mrtype = in.u8();
        f.locale = in.u8();
        f.image = in.rest();
        return f;
    }
    Bytes encode() const {
        Output out;
        out.u8(mrtype).u8(locale).raw(image);
        return out.bytes();
    }
};

// The argument substitution: one message whose text, delimiter and
// arguments come from the input.
struct SubstituteFrame {
    uint8_t delimiter = '~';
    uint16_t bufferSize = 0;
    Args args;
    std::string text;

    static constexpr size_t kMaxText = 4000;

    static SubstituteFrame decode(const uint8_t *data, size_t size) {
        Input in(data, size);
        SubstituteFrame f;
        f.delimiter = in.u8();
        f.bufferSize = in.be16();
        f.args = Args::decode(in);
        f.text = in.text(kMaxText);
        return f;
    }
    Bytes encode() const {
        Output out;
        out.u8(delimiter).be16(bufferSize);
        args.encode(out);
        out.text(text);
        return out.bytes();
    }
};

// One step of a read and seek script run on a cache record or a handle.
struct Step {
    uint8_t op = 0;  // even: read `value` bytes (modulo 70000); odd: seek
    uint32_t value = 0;
    uint8_t whence = 0;
};

// The cache segments (any may be absent: an empty blob), a script of reads
// and seeks, and a registry file image for the handle's file source.
struct CacheFrame {
    uint8_t localeIndex = 0;  // passed as it is: above 5 is out of range
    uint8_t dbtype = 0;       // passed as it is: above 2 is out of range
    uint8_t mrtype = 0;       // the handle's mrtype, modulo 12
    uint8_t selector = 0;     // picks the lookups run through the handle
    uint32_t number = 0;
    std::string id;
    std::vector<Step> steps;
    Bytes control, english, nonEnglish;
    Bytes image;

    static constexpr size_t kMaxSteps = 32;

    static CacheFrame decode(const uint8_t *data, size_t size) {
        Input in(data, size);
        CacheFrame f;
        f.localeIndex = in.u8();
        f.dbtype = in.u8();
        f.mrtype = in.u8();
        f.selector = in.u8();
        f.number = in.be32();
        f.id = in.text(LookupFrame::kMaxId);
        const size_t steps = in.u8() % (kMaxSteps + 1);
        for (size_t i = 0; i < steps; ++i) {
            Step s;
            s.op = in.u8();
            s.value = in.be32();
            s.whence = in.u8();
            f.steps.push_back(s);
        }
        f.control = in.blob();
        f.english = in.blob();
        f.nonEnglish = in.blob();
        f.image = in.rest();
        return f;
    }
    Bytes encode() const {
        Output out;
        out.u8(localeIndex).u8(dbtype).u8(mrtype).u8(selector).be32(number);
        out.text(id);
        out.u8(uint8_t(steps.size()));
        for (const Step &s : steps) out.u8(s.op).be32(s.value).u8(s.whence);
        out.blob(control).blob(english).blob(nonEnglish).raw(image);
        return out.bytes();
    }
};

}  // namespace kxfuzz
