/*
 * Turns the raw records of one registry file image back into the source form that the compiler
 * reads. decodeFile picks a decoder by dbtype and runs each record through it; both decoders first
 * call items(), which checks the record's structure and splits it into texts and a tail, then work
 * out how the source should name the record so that its key can be had again. Two outcomes are
 * kept apart: what a source cannot carry but can do without goes to `notes` and decoding goes on,
 * while a malformed record or text that is not UTF-8 sets `error` and stops the file. Results are
 * appended to the shared LocaleSource in record order.
 */
#include "decode.h"

#include "registry_walk.h"
#include "regwriter.h"

namespace kxsrc {
namespace {

namespace layout = kx::registry;

// One text item of a record, with its terminator and whatever followed an embedded NUL already
// removed.
struct DecodedItem {
    uint8_t mdt;
    std::string text;
};

// What a record keeps after its items.
struct DecodedTail {
    // Decides how the decoders name the record; `identifier` is filled only when this is
    // TailKind::identifier.
    layout::TailKind kind = layout::TailKind::none;
    std::string identifier;
    std::optional<uint32_t> numberOfArgs;  // the NumberOfArgs kept after the identifier
};

// The offset of the first byte that does not belong to a well-formed UTF-8
// sequence (overlong forms, surrogates and values above U+10FFFF included),
// or `n` when all of them do.
size_t firstInvalidUtf8(const uint8_t *s, size_t n) {
    size_t i = 0;
    while (i < n) {
        const uint8_t c = s[i];
        size_t len;
        // `min` is the smallest code point that needs `len` bytes, so a smaller result is an
        // overlong form: C0 80 decodes to 0, below 0x80, and is refused.
        uint32_t min, cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2, min = 0x80, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, min = 0x800, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, min = 0x10000, cp = c & 0x07;
        } else {
            // A continuation byte (80 to BF) with no lead byte before it, or a byte from F8 up,
            // which starts no sequence.
            return i;
        }
        // Must come before the continuation loop, which would otherwise read past `n` when the
        // text ends in the middle of a sequence.
        if (n - i < len) return i;
        for (size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return i;
            // Each continuation byte adds six bits: E2 82 AC starts at 2, becomes 0x82, then
            // 0x20AC.
            cp = cp << 6 | (s[i + k] & 0x3F);
        }
        // The offset returned is that of the lead byte, even when only the finished code point
        // shows the fault.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
        i += len;
    }
    return n;
}

// Splits a record into its text items and its tail, bounded by the record's
// bytes.
bool items(const RawRecord &r, std::vector<DecodedItem> &out, DecodedTail &tail, std::vector<std::string> &notes,
           const std::string &label, std::string &error) {
    const std::vector<uint8_t> &b = r.bytes;
    if (r.indexReserved != 0)
        notes.push_back(label + ": the reserved byte of its index entry (" + std::to_string(r.indexReserved) +
                        ") is not kept");
    // The size test comes first so that the big-endian length is not read from a record too short
    // to hold it.
    if (b.size() < layout::kRecordHeadSize || kx::loadBe16(b.data()) != b.size()) {
        error = label + ": the record's length does not match its bytes";
        return false;
    }
    // Runs before any item is read: the loop below takes `len - 1` as the text's length, which
    // relies on the terminator having been checked here.
    const layout::RecordCheck check = layout::checkRecord(b.data(), b.size());
    const std::string item = "item " + std::to_string(check.item);
    switch (check.fault) {
    case layout::RecordFault::none:
        break;
    case layout::RecordFault::itemHeadPastEnd:
        error = label + ": " + item + " starts past the end of the record";
        return false;
    case layout::RecordFault::itemDataPastEnd:
        error = label + ": " + item + " runs past the end of the record";
        return false;
    case layout::RecordFault::unterminated:
        error = label + ": the text of " + item + " is not terminated";
        return false;
    case layout::RecordFault::badTail:
        error = label + ": " + std::to_string(b.size() - check.itemsEnd) + " bytes after the last item";
        return false;
    }
    layout::ItemReader reader(b.data(), b.size());
    layout::Item it;
    while (reader.next(it)) {
        // The reader has already counted the item just returned, so one is taken off to number
        // items from 0 in the messages.
        const uint32_t i = reader.number() - 1;
        const uint32_t len = it.dataLength;
        if (it.reserved != 0) notes.push_back(label + ": the reserved byte of item " + std::to_string(i) + " is not kept");
        // The whole text up to the final terminator is checked, so a bad byte fails the file even
        // if it stands after an embedded NUL and would have been dropped.
        const size_t bad = firstInvalidUtf8(it.data, len - 1);
        if (bad != len - 1) {
            // Position within the record; adding the record's own offset gives the place in the
            // file.
            const size_t at = it.at + layout::kItemHeadSize + bad;
            error = label + ": the text of item " + std::to_string(i) + " (MDT type " + std::to_string(it.mdtType) +
                    ") is not UTF-8 at record byte " + std::to_string(at) + " (file offset " +
                    std::to_string(r.offset + at) +
                    "); a source holds only UTF-8, so the file cannot be dumped unchanged: convert the "
                    "registry's texts to UTF-8 first";
            return false;
        }
        std::string text(reinterpret_cast<const char *>(it.data), len - 1);
        // Data "ab", NUL, "cd", NUL has length 6; the 5 bytes before the terminator are cut at the
        // first NUL, leaving "ab".
        if (text.find('\0') != std::string::npos) {
            notes.push_back(label + ": item " + std::to_string(i) + " holds bytes after its text's end; they are dropped");
            text.resize(text.find('\0'));
        }
        out.push_back({it.mdtType, std::move(text)});
    }
    const layout::Tail t = layout::decodeTail(b.data(), b.size(), check.itemsEnd);
    tail.kind = t.kind;
    // Taken whatever the tail's kind, since a count is reported separately from the identifier.
    if (t.hasArguments) tail.numberOfArgs = t.numberOfArgs;
    if (t.kind == layout::TailKind::identifier) {
        const auto *text = reinterpret_cast<const uint8_t *>(t.text);
        if (firstInvalidUtf8(text, t.length) != t.length) {
            error = label + ": its identifier, kept after its items, is not UTF-8; a source holds only UTF-8, so "
                            "the file cannot be dumped unchanged";
            return false;
        }
        tail.identifier.assign(t.text, t.length);
    }
    return true;
}

// Appends one message to the source. `fields` is indexed by MDT type, so the items' order in the
// file is lost, and of several items with the same type the first wins.
bool decodeMessage(const RawRecord &r, LocaleSource &s, std::vector<std::string> &notes, std::string &error) {
    const std::string label = "message " + keyText(r.key);
    std::vector<DecodedItem> list;
    DecodedTail tail;
    if (!items(r, list, tail, notes, label, error)) return false;
    if (r.bytes[3] != 1) notes.push_back(label + ": record type " + std::to_string(r.bytes[3]) + " becomes 1 (MSGREG)");
    Message m;
    m.where = "messages[" + std::to_string(s.messages.size()) + "]";
    uint8_t last = 0;
    for (const DecodedItem &it : list) {
        if (it.mdt < 1 || it.mdt > 8) {
            notes.push_back(label + ": an item of MDT type " + std::to_string(it.mdt) + " is dropped");
            continue;
        }
        if (m.fields[it.mdt]) {
            notes.push_back(label + ": a second item of MDT type " + std::to_string(it.mdt) + " is dropped");
            continue;
        }
        // `last` is the type of the last item kept, so types 1, 3, 2 give this note at the 2.
        if (it.mdt < last) notes.push_back(label + ": its items are put in MDT type order");
        last = it.mdt;
        m.fields[it.mdt] = it.text;
    }
    if (tail.kind == layout::TailKind::identifier) {
        // Kept after the items: the file's check found its CRC-32 to be the key.
        m.id = tail.identifier;
        // True only if item 1 is present and equals the identifier; the source then needs the text
        // once, with this flag to say that it is also stored as an item.
        m.storeId = m.fields[1] == m.id;
        if (m.storeId) notes.push_back(label + ": its identifier is kept twice; the copy after its items is dropped");
    } else if (tail.kind == layout::TailKind::none && m.fields[1] && kxreg::crc32(*m.fields[1]) == r.key) {
        // With no tail, item 1 counts as the identifier only if its CRC-32 gives the record's key;
        // otherwise it stays an ordinary field.
        m.id = m.fields[1];
        m.storeId = true;
    } else {
        // No identifier can be shown to produce the key, so the key itself is kept. An unknown
        // tail also ends here, whatever item 1 holds.
        m.key = r.key;
    }
    if (tail.numberOfArgs) {
        // The count it was published with, where its text shows another.
        m.numberOfArgs = tail.numberOfArgs;
        // Keeps the count as a JSON object too: 3 becomes {"NumberOfArgs":3}.
        m.redfish = "{\"NumberOfArgs\":" + std::to_string(*tail.numberOfArgs) + "}";
    }
    s.messages.push_back(std::move(m));
    return true;
}

// Appends one string-map or numeric-map record to its section. The naming tests run from the most
// explicit source to the least: the tail's identifier, then what the key or item 1 shows, and last
// the bare key.
bool decodeMap(const RawRecord &r, bool numeric, LocaleSource &s, std::vector<std::string> &notes,
               std::string &error) {
    const std::string label = (numeric ? "numeric-map record " : "string-map record ") + keyText(r.key);
    std::vector<DecodedItem> list;
    DecodedTail tail;
    if (!items(r, list, tail, notes, label, error)) return false;
    const uint8_t mrtype = r.bytes[3];
    const MapType *t = mapType(mrtype);
    if (!t || t->numeric != numeric) {
        notes.push_back(label + ": record type " + std::to_string(mrtype) + " does not belong in this file; the record is dropped");
        // Success, so the rest of the file is still decoded; nothing has been added to the source
        // for this record.
        return true;
    }
    MapRecord m;
    m.mrtype = mrtype;
    std::vector<MapRecord> &section = numeric ? s.numericMap : s.stringMap;
    // The index counts records already kept, so a dropped record leaves no gap and the label
    // matches the position in the source.
    m.where = std::string(numeric ? "numericMap[" : "stringMap[") + std::to_string(section.size()) + "]";
    for (const DecodedItem &it : list) {
        // Only types 1 and 2 have a place in a map record; a null slot marks an item to drop.
        Text *slot = it.mdt == 1 ? &m.id : it.mdt == 2 ? &m.desc : nullptr;
        if (!slot) {
            notes.push_back(label + ": an item of MDT type " + std::to_string(it.mdt) + " is dropped");
        } else if (*slot) {
            notes.push_back(label + ": a second item of MDT type " + std::to_string(it.mdt) + " is dropped");
        } else {
            if (it.mdt == 1 && m.desc) notes.push_back(label + ": its items are put in MDT type order");
            *slot = it.text;
        }
    }
    if (tail.numberOfArgs) notes.push_back(label + ": the NumberOfArgs kept after its items is dropped");
    uint32_t context = 0, number = 0;
    if (tail.kind == layout::TailKind::unknown) {
        m.key = r.key;
    } else if (numeric && tail.kind == layout::TailKind::identifier &&
               layout::parseNumericIdentifier(tail.identifier.data(), tail.identifier.size(), mrtype, context,
                                              number)) {
        m.hasNumber = true;
        m.number = number;
        m.context = context;
    } else if (tail.kind == layout::TailKind::identifier) {
        // Also reached by a numeric-map record whose identifier does not parse as a number for its
        // type; it is kept as a string.
        m.string = tail.identifier;
    } else if (numeric) {
        if (layout::numericKeyOfType(r.key, mrtype)) {
            m.hasNumber = true;
            // The number is the key's low 16 bits and the context, for kMrtypeCtxcode only, the 8
            // bits above: a key ending in hex 030012 gives number 18 and context 3.
            m.number = r.key & 0xFFFF;
            m.context = mrtype == layout::kMrtypeCtxcode ? (r.key >> 16) & 0xFF : 0;
        } else {
            m.key = r.key;
        }
    } else if (m.id && kxreg::crc32(*m.id) == r.key) {
        m.string = m.id;
    } else {
        m.key = r.key;
    }
    section.push_back(std::move(m));
    return true;
}

}  // namespace

// Decodes a whole file into `source`, stopping at the first record that fails. `header` must hold
// at least 12 bytes. On false, `source` and `notes` may already hold what came from earlier
// records.
bool decodeFile(uint32_t dbtype, const uint8_t *header, const std::vector<RawRecord> &records,
                LocaleSource &source, std::vector<std::string> &notes, std::string &error) {
    if (header[4] != 0 || header[6] || header[7] || header[8] || header[9] || header[10] || header[11])
        notes.push_back("the header's reserved bytes are not kept");
    if (dbtype == kxreg::kDbMessages) {
        // A delimiter outside 1 to 0x7F leaves `source.delimiter` as the caller passed it.
        if (header[5] == 0 || header[5] >= 0x80)
            notes.push_back("the delimiter byte " + std::to_string(header[5]) + " is not an ASCII character; '~' is used");
        else
            source.delimiter = header[5];
    }
    for (const RawRecord &r : records) {
        bool ok = dbtype == kxreg::kDbMessages ? decodeMessage(r, source, notes, error)
                                               : decodeMap(r, dbtype == kxreg::kDbNumericMap, source, notes, error);
        if (!ok) return false;
    }
    return true;
}

}  // namespace kxsrc
