// The one reader of the registry file format over bytes: the header, the
// index entries, the records and their items, the record's identifier kept
// after its items, and the keys. Header-only, without exceptions or
// allocation, on the bounded ByteReader: the library's readers (the lookups,
// the enumeration, MrFileParse), the registry checker, the compiler's
// decoder and the cache service all decode through it.
//
// What follows the last item of a record (the record's tail): at most two
// entries in the form of an item head and its data (dataLength, kind,
// reserved 0, data), not counted in itemCount, in this order, filling the
// rest of the record exactly:
//   an identifier entry, or none:
//     kind 1, a text              the identifier the record is keyed by (a
//                                 message's identifier, a string map's
//                                 lookup string, a numeric map's "number" or
//                                 "context/number"), kept where the items do
//                                 not give the key;
//     kind 2, no data             the identifier is not known (the record
//                                 was compiled from its key);
//   then a NumberOfArgs entry, or none (message records only):
//     kind 3, 4 bytes             the number of arguments the message was
//                                 published with (big-endian), kept where
//                                 it is not the highest placeholder of its
//                                 text;
//   anything else                 not a well-formed record.
// The library's lookups walk itemCount items and never look at the tail, so
// a tail changes no answer and no log line; the checker refuses a tail that
// is not one of the above.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bytes.h"
#include "registry_layout.h"

namespace kx::registry {

// ---- Keys ---------------------------------------------------------------------
// The key of a messages or string-map record: the CRC-32 (ISO-HDLC: reflected
// polynomial, register preset to all ones, final complement) of the
// identifier's bytes, without a terminating zero.
inline constexpr uint32_t kCrcPolynomial = 0xEDB88320u;
constexpr uint32_t crcBitSteps(uint32_t reg, uint8_t byte) {
    reg ^= byte;
    for (int bit = 0; bit < 8; ++bit) reg = (reg & 1u) ? (reg >> 1) ^ kCrcPolynomial : reg >> 1;
    return reg;
}
constexpr uint32_t identifierKey(const char *text, size_t length) {
    uint32_t reg = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i) reg = crcBitSteps(reg, static_cast<uint8_t>(text[i]));
    return ~reg;
}
static_assert(identifierKey("123456789", 9) == 0xCBF43926u);

// The key of a numeric-map record: the mrtype in the top byte, for CTXCODE
// the context's low 8 bits in the next, the number's low 16 bits at the
// bottom.
constexpr uint32_t numericKey(uint32_t mrtype, uint32_t context, uint32_t number) {
    uint32_t key = (mrtype & 0xFFu) << 24 | (number & 0xFFFFu);
    if (mrtype == kMrtypeCtxcode) key |= (context & 0xFFu) << 16;
    return key;
}
static_assert(numericKey(6, 4, 258) == 0x06040102u && numericKey(2, 9, 65543) == 0x02000007u);

// Whether a key is one the numeric lookups of `mrtype` can ask for: its type
// in the top byte and, but for CTXCODE, 0 in the next.
constexpr bool numericKeyOfType(uint32_t key, uint8_t mrtype) {
    return (key >> 24) == mrtype && (mrtype == kMrtypeCtxcode || ((key >> 16) & 0xFFu) == 0);
}

// ---- Header and index --------------------------------------------------------
struct Header {
    const uint8_t *bytes = nullptr;  // the 16 bytes as stored
    uint8_t delimiter = 0;
    uint32_t entryCount = 0;
};
inline Header decodeHeader(const uint8_t *bytes) {
    return Header{bytes, bytes[kDelimiterAt], loadBe32(bytes + kEntryCountAt)};
}
// Whether the first four header bytes are the signature of `dbtype`.
inline bool signatureIs(const uint8_t *header, uint32_t dbtype) {
    return dbtype < kDbtypeCount && std::memcmp(header, kSignatures[dbtype], kSignatureSize) == 0;
}
// The database type whose signature the header carries, or -1.
inline int dbtypeOfSignature(const uint8_t *header) {
    for (uint32_t db = 0; db < kDbtypeCount; ++db)
        if (signatureIs(header, db)) return int(db);
    return -1;
}
// Where the index of `entryCount` entries ends (64 bits: it cannot wrap).
constexpr uint64_t indexEnd(uint32_t entryCount) { return kHeaderSize + uint64_t{kEntrySize} * entryCount; }

struct Entry {
    uint32_t key = 0;
    uint8_t reserved = 0;
    uint32_t offset = 0;
};
inline Entry decodeEntry(const uint8_t *bytes) {
    return Entry{loadBe32(bytes), bytes[4], loadBe24(bytes + kRecordOffsetAt)};
}

// Binary search over `count` entries sorted by their big-endian key,
// compared as unsigned 32-bit numbers. The entry, or null.
inline const uint8_t *findEntry(const uint8_t *index, uint32_t count, uint32_t key) {
    uint32_t low = 0;
    uint32_t high = count;
    while (low < high) {
        const uint32_t mid = low + (high - low) / 2;
        const uint8_t *entry = index + size_t{kEntrySize} * mid;
        const uint32_t entryKey = loadBe32(entry);
        if (key < entryKey)
            high = mid;
        else if (key > entryKey)
            low = mid + 1;
        else
            return entry;
    }
    return nullptr;
}

// ---- Records and items -------------------------------------------------------
struct Item {
    uint16_t dataLength = 0;
    uint8_t mdtType = 0;
    uint8_t reserved = 0;
    size_t at = 0;                 // the item head's position in the record
    const uint8_t *data = nullptr; // inside the record
    // True when the value ends with its terminating zero.
    bool terminated() const { return dataLength >= 1 && data[dataLength - 1] == 0; }
};

// The items of a record of `size` bytes (a record copy, or the record's bytes
// inside an image: `size` is what is there to read, at least the 4-byte
// head). next() yields at most itemCount items in order and stops, with
// faulted() true, at the first whose head or data would reach past `size`;
// after the last item, end() is where the tail starts.
class ItemReader {
  public:
    ItemReader(const uint8_t *record, size_t size)
        : record_(record), reader_(record, size), left_(record[2]) {
        reader_.seek(kRecordHeadSize);
    }

    bool next(Item &out) {
        if (left_ == 0 || faulted_) return false;
        const size_t at = reader_.position();
        uint16_t length = 0;
        uint8_t type = 0;
        uint8_t reserved = 0;
        if (!reader_.be16(length) || !reader_.u8(type) || !reader_.u8(reserved) || !reader_.skip(length)) {
            reader_.seek(at);
            faulted_ = true;
            return false;
        }
        --left_;
        out.dataLength = length;
        out.mdtType = type;
        out.reserved = reserved;
        out.at = at;
        out.data = record_ + at + kItemHeadSize;
        return true;
    }
    bool faulted() const { return faulted_; }
    // The number of the item next() would give (or failed to give).
    uint32_t number() const { return uint32_t(record_[2]) - left_; }
    size_t end() const { return reader_.position(); }

  private:
    const uint8_t *record_;
    ByteReader reader_;
    uint8_t left_;
    bool faulted_ = false;
};

// ---- The record's tail: its identifier and NumberOfArgs -----------------------
inline constexpr uint8_t kTailIdentifier = 1;
inline constexpr uint8_t kTailUnknown = 2;
inline constexpr uint8_t kTailArguments = 3;
inline constexpr uint16_t kTailArgumentsData = 4;  // the data of a kind 3 entry

// The identifier entry's kind (none: no identifier entry; malformed: the
// tail as a whole is not well formed).
enum class TailKind : uint8_t { none, identifier, unknown, malformed };
struct Tail {
    TailKind kind = TailKind::none;
    const char *text = nullptr;  // kind identifier: the terminated text
    size_t length = 0;           // its length without the zero
    bool hasArguments = false;   // a NumberOfArgs entry follows
    uint32_t numberOfArgs = 0;
};
// The tail of a record of `length` bytes whose items end at `end`.
inline Tail decodeTail(const uint8_t *record, size_t length, size_t end) {
    Tail tail;
    if (end >= length) return tail;
    ByteReader reader(record + end, length - end);
    // The head of the next entry, its data skipped; false past the end.
    uint16_t dataLength = 0;
    uint8_t kind = 0;
    const uint8_t *data = nullptr;
    auto entry = [&]() {
        uint8_t reserved = 0;
        const size_t at = reader.position();
        if (!reader.be16(dataLength) || !reader.u8(kind) || !reader.u8(reserved) || reserved != 0 ||
            !reader.skip(dataLength))
            return false;
        data = record + end + at + kItemHeadSize;
        return true;
    };
    auto malformed = [&]() {
        tail = Tail{};
        tail.kind = TailKind::malformed;
        return tail;
    };
    if (!entry()) return malformed();
    if (kind == kTailUnknown && dataLength == 0) {
        tail.kind = TailKind::unknown;
    } else if (kind == kTailIdentifier && dataLength >= 1 && data[dataLength - 1] == 0 &&
               std::memchr(data, 0, dataLength) == data + dataLength - 1) {
        tail.kind = TailKind::identifier;
        tail.text = reinterpret_cast<const char *>(data);
        tail.length = dataLength - 1u;
    }
    if (tail.kind != TailKind::none) {
        if (reader.remaining() == 0) return tail;
        if (!entry()) return malformed();
    }
    if (kind != kTailArguments || dataLength != kTailArgumentsData || reader.remaining() != 0) return malformed();
    tail.hasArguments = true;
    tail.numberOfArgs = loadBe32(data);
    return tail;
}
// The bytes a tail of an identifier of `length` bytes takes.
constexpr size_t tailSize(size_t identifierLength) { return kItemHeadSize + identifierLength + 1; }
// The bytes a NumberOfArgs entry takes.
inline constexpr size_t kArgumentsTailSize = kItemHeadSize + kTailArgumentsData;

// ---- A record as a whole ------------------------------------------------------
enum class RecordFault : uint8_t {
    none,
    itemHeadPastEnd,  // item `item` starts past the end of the record
    itemDataPastEnd,  // item `item`'s data (dataLength) runs past the end
    unterminated,     // item `item`'s text has no terminating zero
    badTail,          // bytes after the last item that are not the tail above
};
struct RecordCheck {
    RecordFault fault = RecordFault::none;
    uint32_t item = 0;         // the item at fault
    uint16_t dataLength = 0;   // its dataLength (itemDataPastEnd)
    size_t at = 0;             // its position in the record
    size_t itemsEnd = 0;       // where the items end and the tail starts
    bool hasId = false;        // firstId holds the first MDT type 1 item
    Item firstId;
};
inline constexpr uint8_t kMdtIdentifier = 1;
// Walks every item of a record of `length` bytes (at least the 4-byte
// head) and then its tail: the first fault, in the order of the bytes. The
// library's readers stop at item faults and leave the tail alone; the
// checker refuses every fault.
inline RecordCheck checkRecord(const uint8_t *record, size_t length) {
    RecordCheck c;
    ItemReader items(record, length);
    Item item;
    while (items.next(item)) {
        if (!item.terminated()) {
            c.fault = RecordFault::unterminated;
            c.item = items.number() - 1;
            c.at = item.at;
            return c;
        }
        if (item.mdtType == kMdtIdentifier && !c.hasId) {
            c.hasId = true;
            c.firstId = item;
        }
    }
    c.itemsEnd = items.end();
    if (items.faulted()) {
        c.item = items.number();
        c.at = items.end();
        if (length - c.at < kItemHeadSize) {
            c.fault = RecordFault::itemHeadPastEnd;
        } else {
            c.fault = RecordFault::itemDataPastEnd;
            c.dataLength = loadBe16(record + c.at);
        }
        return c;
    }
    if (decodeTail(record, length, c.itemsEnd).kind == TailKind::malformed) c.fault = RecordFault::badTail;
    return c;
}

// ---- What a record says its key is -------------------------------------------
// A numeric map's identifier text: "number", or "context/number" for
// CTXCODE, in decimal (each at most 4294967295).
inline bool parseDecimal(const char *&p, const char *end, uint32_t &out) {
    if (p == end || *p < '0' || *p > '9') return false;
    uint64_t v = 0;
    while (p != end && *p >= '0' && *p <= '9') {
        v = v * 10 + uint64_t(*p++ - '0');
        if (v > 0xFFFFFFFFu) return false;
    }
    out = uint32_t(v);
    return true;
}
inline bool parseNumericIdentifier(const char *text, size_t length, uint8_t mrtype, uint32_t &context,
                                   uint32_t &number) {
    const char *p = text;
    const char *end = text + length;
    context = 0;
    if (mrtype == kMrtypeCtxcode) {
        if (!parseDecimal(p, end, context) || p == end || *p++ != '/') return false;
    }
    return parseDecimal(p, end, number) && p == end;
}

// The key that an identifier gives a record of `mrtype` in a file of
// `dbtype`, kept after the items (`fromItem` false) or as its first MDT type
// 1 item: messages and string map, the CRC-32 of the text; numeric map, the
// key of the number ("context/number" for CTXCODE) the text holds. The item
// of a numeric record gives a key only when it is the number and the key
// needs nothing else (not CTXCODE). False when the text gives none.
inline bool keyOfIdentifier(uint32_t dbtype, uint8_t mrtype, const char *text, size_t length, bool fromItem,
                            uint32_t &key) {
    if (dbtype != kDbNumericMap) {
        key = identifierKey(text, length);
        return true;
    }
    if (fromItem && mrtype == kMrtypeCtxcode) return false;
    uint32_t context = 0;
    uint32_t number = 0;
    if (!parseNumericIdentifier(text, length, mrtype, context, number)) return false;
    key = numericKey(mrtype, context, number);
    return true;
}

enum class KeySource : uint8_t {
    tail,     // the identifier kept after the items
    item,     // the MDT type 1 item
    none,     // the record does not say (no identifier kept): not checked
    unknown,  // the tail says the identifier is not known: not checked
    badTail,  // the tail's identifier is no identifier of this database
};
struct RecordKey {
    KeySource source = KeySource::none;
    uint32_t key = 0;             // for tail and item
    const char *text = nullptr;   // the identifier that gives it
    size_t length = 0;
};
// The key that a record of a file of `dbtype` says it has, from its tail,
// else from its first MDT type 1 item. For a record that checkRecord found
// without fault (`c`).
inline RecordKey keyOfRecord(uint32_t dbtype, const uint8_t *record, size_t length, const RecordCheck &c) {
    RecordKey out;
    const uint8_t mrtype = record[3];
    const Tail tail = decodeTail(record, length, c.itemsEnd);
    if (tail.kind == TailKind::unknown) {
        out.source = KeySource::unknown;
        return out;
    }
    if (tail.kind == TailKind::identifier) {
        out.text = tail.text;
        out.length = tail.length;
        out.source = keyOfIdentifier(dbtype, mrtype, out.text, out.length, false, out.key) ? KeySource::tail
                                                                                         : KeySource::badTail;
        return out;
    }
    if (!c.hasId) return out;
    const char *text = reinterpret_cast<const char *>(c.firstId.data);
    const size_t textLength = c.firstId.dataLength - 1u;
    if (!keyOfIdentifier(dbtype, mrtype, text, textLength, true, out.key)) return out;
    out.source = KeySource::item;
    out.text = text;
    out.length = textLength;
    return out;
}

// ---- Whole images --------------------------------------------------------------
// The walk of a whole image held in memory, header -> index -> records ->
// items, with the results of MrFileParse over the same bytes in a file: a
// file that ends too soon, or a record shorter than the walker's first read.
enum class WalkEnd : uint8_t {
    done,         // every entry and record walked
    shortHeader,  // fewer than 16 bytes
    shortEntry,   // an index entry past the end (entry: its number)
    shortRecord,  // a record (its first 9 bytes, or its length) past the end
    tinyRecord,   // a record whose length is below 9
    stopped,      // a visitor returned false
};
struct WalkResult {
    WalkEnd end = WalkEnd::done;
    uint32_t entry = 0;    // the entry where the walk ended
    Entry at;              // that entry
    uint64_t total = 0;    // header + sum of (record length + 8), when done
};
// Visitor: bool header(const Header &); bool entry(uint32_t i, const Entry &);
// bool record(uint32_t i, const Entry &, const uint8_t *record, size_t length).
template <typename Visitor>
WalkResult walkImage(const uint8_t *bytes, size_t size, Visitor &visitor) {
    WalkResult r;
    if (size < kHeaderSize) {
        r.end = WalkEnd::shortHeader;
        return r;
    }
    const Header header = decodeHeader(bytes);
    if (!visitor.header(header)) {
        r.end = WalkEnd::stopped;
        return r;
    }
    uint64_t total = kHeaderSize;
    for (uint32_t i = 0; i < header.entryCount; ++i) {
        r.entry = i;
        const uint64_t at = kHeaderSize + uint64_t{kEntrySize} * i;
        if (at + kEntrySize > size) {
            r.end = WalkEnd::shortEntry;
            return r;
        }
        r.at = decodeEntry(bytes + at);
        if (!visitor.entry(i, r.at)) {
            r.end = WalkEnd::stopped;
            return r;
        }
        if (r.at.offset + uint64_t{kWalkedRecordMin} > size) {
            r.end = WalkEnd::shortRecord;
            return r;
        }
        const uint32_t length = loadBe16(bytes + r.at.offset);
        if (length < kWalkedRecordMin) {
            r.end = WalkEnd::tinyRecord;
            return r;
        }
        if (r.at.offset + uint64_t{length} > size) {
            r.end = WalkEnd::shortRecord;
            return r;
        }
        total += length + kEntrySize;
        if (!visitor.record(i, r.at, bytes + r.at.offset, length)) {
            r.end = WalkEnd::stopped;
            return r;
        }
    }
    r.total = total;
    return r;
}

}  // namespace kx::registry
