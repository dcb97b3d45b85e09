// Bounded walk over the items of a record copy.
//
// A record copy is the calloc'd block that the record lookup and the
// enumeration hand around: exactly `length` bytes, the record as stored
// (length, itemCount, mrtype, then the items). Every reader walks the items
// through ItemWalker, which never looks outside the copy whatever the stored
// itemCount and dataLength fields say.
#pragma once

#include <cstdint>

#include "support/bytes.h"
#include "support/registry_layout.h"
#include "support/registry_walk.h"

namespace kxq {

// Size of the record head: length, itemCount, mrtype.
inline constexpr uint32_t kRecordHeadSize = kx::registry::kRecordHeadSize;

// MDT types that the lookups look for.
inline constexpr uint8_t kMdtId = kx::registry::kMdtIdentifier;  // type records: the value's identifier
inline constexpr uint8_t kMdtDesc = 2;     // type records: its localized text
inline constexpr uint8_t kMdtMessage = 3;  // message records: the message text

inline uint16_t recordLength(const uint8_t *record) { return kx::loadBe16(record); }
inline uint8_t recordItemCount(const uint8_t *record) { return record[2]; }
inline uint8_t recordMrtype(const uint8_t *record) { return record[3]; }

struct RecordItem {
    uint8_t mdtType = 0;
    uint16_t dataLength = 0;
    uint8_t *data = nullptr;  // inside the record copy

    // The item's value as a text. Only meaningful for a copy that passed
    // recordFault(), which guarantees the terminating zero.
    char *text() const { return reinterpret_cast<char *>(data); }
    // True when the value ends with its terminating zero.
    bool terminated() const { return dataLength >= 1 && data[dataLength - 1] == 0; }
};

// Walks the items of a record copy of at least kRecordHeadSize bytes whose
// first two bytes hold its size, with the format's one item reader. next()
// yields the items in order, at most itemCount of them, and stops
// (faulted() then true) at the first item whose head or data would reach
// beyond the copy. What follows the last item (the record's identifier, see
// support/registry_walk.h) is never looked at.
class ItemWalker {
  public:
    explicit ItemWalker(uint8_t *record) : record_(record), reader_(record, recordLength(record)) {}

    bool next(RecordItem &out) {
        kx::registry::Item item;
        if (!reader_.next(item)) return false;
        out.mdtType = item.mdtType;
        out.dataLength = item.dataLength;
        out.data = record_ + item.at + kx::registry::kItemHeadSize;
        return true;
    }

    bool faulted() const { return reader_.faulted(); }

  private:
    uint8_t *record_;
    kx::registry::ItemReader reader_;
};

// Why a record copy of `size` bytes is malformed, or null when it is sound:
// its length field equals `size`, is at least 4, every one of its itemCount
// items lies inside it and every item value ends with its terminating zero.
// Readers accept only sound copies, so that every item text they copy, log or
// hand out is terminated inside the copy. The bytes after the last item are
// the record's tail, which no lookup reads: they make no copy unsound.
inline const char *recordFault(uint8_t *record, uint32_t size) {
    if (size < kRecordHeadSize) return "length below 4";
    if (recordLength(record) != size) return "length field does not match";
    switch (kx::registry::checkRecord(record, size).fault) {
    case kx::registry::RecordFault::unterminated:
        return "item text without terminating zero";
    case kx::registry::RecordFault::itemHeadPastEnd:
    case kx::registry::RecordFault::itemDataPastEnd:
        return "items run past the record length";
    case kx::registry::RecordFault::none:
    case kx::registry::RecordFault::badTail:
        break;
    }
    return nullptr;
}

}  // namespace kxq
