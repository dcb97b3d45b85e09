/*
 * Checks a registry file, read from disk or already in memory, and words the first fault found.
 * Both entry points refuse an input that is too large and hand the rest to checkBytes, which takes
 * the database type from the name where it can and runs the format's walker over the bytes. The
 * walker calls back into Walk for the header, the index entries and the records; a callback that
 * returns false has already written its fault, and explain words the other ways a walk can end.
 * One FileCheck carries the type, the counts, the fault and the kept records through these steps.
 */
#include "registry_check.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "registry_layout.h"
#include "registry_open.h"
#include "registry_walk.h"

namespace kxcheck {
namespace {

namespace layout = kx::registry;

// The largest file that can be well formed: the last record starts below
// 2^24 and is at most 65535 bytes long, and the final byte follows it.
constexpr uint64_t kMaxFileSize = uint64_t{layout::kRecordOffsetLimit} - 1 + layout::kMaxRecordSize + 1;

std::string keyText(uint32_t key) {
    // "0x", eight digits and the terminating zero take 11 bytes, so any key fits: 31 becomes
    // "0x0000001F".
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", key);
    return buf;
}

// Quotes the four bytes when all are printable ASCII and otherwise shows them as one big-endian
// number, so that a damaged header puts no control characters into the fault: the bytes 00 01 02
// 03 read 0x00010203. The caller must hold four readable bytes.
std::string signatureText(const uint8_t *p) {
    std::string s;
    bool printable = true;
    for (int i = 0; i < 4; ++i) printable = printable && p[i] >= 0x20 && p[i] < 0x7F;
    if (printable) return "\"" + std::string(reinterpret_cast<const char *>(p), 4) + "\"";
    return keyText(kx::loadBe32(p));
}

const char *kindName(uint32_t dbtype) {
    static const char *const names[] = {"messages", "string-map", "numeric-map"};
    // The bound keeps a type outside the table from indexing past its end.
    return dbtype < layout::kDbtypeCount ? names[dbtype] : "unknown";
}

std::string typeLabel(uint32_t mrtype) {
    const char *name = layout::mrtypeName(mrtype);
    return name ? name : "type " + std::to_string(mrtype);
}

// What a record is called in a fault about its identifier.
std::string recordName(uint32_t dbtype, uint8_t mrtype, const std::string &identifier) {
    if (dbtype == layout::kDbMessages) return "message \"" + identifier + "\"";
    if (dbtype == layout::kDbStringMap) return "string-map record \"" + identifier + "\"";
    return typeLabel(mrtype) + " record \"" + identifier + "\"";
}

// The visitor handed to walkImage. It keeps what one callback must know from an earlier one:
// entry() and record() use the type and the entry count that header() settles, and entry()
// compares with the key before it.
struct Walk {
    FileCheck *check;
    bool nameKnown = false;
    bool keep = false;
    uint32_t prevKey = 0;

    // Returns false so that a callback can write its fault and stop the walk in one return
    // statement.
    bool fault(const std::string &why) {
        check->fault = why;
        return false;
    }

    bool header(const layout::Header &h) {
        FileCheck &c = *check;
        // Copied before any check, so that the caller has the header bytes even when the signature
        // is refused.
        std::memcpy(c.header, h.bytes, layout::kHeaderSize);
        // With a known name the type is already in c.dbtype and the signature must agree with it;
        // otherwise the signature supplies the type.
        if (nameKnown) {
            if (!layout::signatureIs(h.bytes, c.dbtype))
                return fault("signature " + signatureText(h.bytes) + " does not match the " + kindName(c.dbtype) +
                             " file name (expected \"" + std::string(layout::kSignatures[c.dbtype % layout::kDbtypeCount]) + "\")");
        } else {
            const int db = layout::dbtypeOfSignature(h.bytes);
            if (db < 0) return fault("unknown signature " + signatureText(h.bytes));
            c.dbtype = uint32_t(db);
        }
        c.entryCount = h.entryCount;
        // The entry count is the file's own claim, so the index it implies is measured against the
        // real size before the entries are judged by it.
        const uint64_t end = layout::indexEnd(c.entryCount);
        if (end > c.fileSize)
            return fault("truncated: the header announces " + std::to_string(c.entryCount) +
                         " entries, whose index ends at byte " + std::to_string(end) + " of a " +
                         std::to_string(c.fileSize) + "-byte file");
        return true;
    }

    bool entry(uint32_t i, const layout::Entry &e) {
        const FileCheck &c = *check;
        const std::string where = "index entry " + std::to_string(i) + ": ";
        // Keys must rise strictly: after key 5, another 5 is a repeat and a 4 is out of order. The
        // first entry is exempt because prevKey starts at 0, and a first key of 0 would otherwise
        // count as a repeat.
        if (i > 0 && e.key <= prevKey)
            return fault(where + "key " + keyText(e.key) +
                         (e.key == prevKey ? " repeats the key of the entry before it"
                                           : " is below the key " + keyText(prevKey) +
                                                 " of the entry before it: the index is not sorted"));
        prevKey = e.key;
        const uint64_t end = layout::indexEnd(c.entryCount);
        // Only the start of the record is bounded here, from the end of the index to the end of
        // the file. A record that starts inside and runs over ends the walk as shortRecord, which
        // explain words.
        if (e.offset < end)
            return fault(where + "record offset " + std::to_string(e.offset) +
                         " lies inside the header or the index (which end at " + std::to_string(end) + ")");
        if (e.offset >= c.fileSize)
            return fault(where + "record offset " + std::to_string(e.offset) + " is outside the " +
                         std::to_string(c.fileSize) + "-byte file");
        return true;
    }

    bool record(uint32_t i, const layout::Entry &e, const uint8_t *r, size_t length) {
        FileCheck &c = *check;
        const std::string where = "record of entry " + std::to_string(i) + " (offset " + std::to_string(e.offset) + "): ";
        // Byte 3 of a record is its type; byte 2, used in the badTail fault below, is its number
        // of items.
        const uint8_t mrtype = r[3];
        if (!layout::mrtypeBelongs(c.dbtype, mrtype))
            return fault(where + "record type " + std::to_string(mrtype) + " does not belong in a " +
                         kindName(c.dbtype) + " file");
        if (c.dbtype == layout::kDbNumericMap &&
            (mrtype == layout::kMrtypeCat || mrtype == layout::kMrtypeSeverity || mrtype == layout::kMrtypeCtxcode) &&
            !layout::numericKeyOfType(e.key, mrtype))
            return fault(where + "key " + keyText(e.key) + " is not a " + typeLabel(mrtype) +
                         " key, so no lookup can find the record");
        // The items are bounded before anything reads them: decodeTail and keyOfRecord below take
        // the itemsEnd found here, so a fault in the items returns before either of them runs.
        const layout::RecordCheck rc = layout::checkRecord(r, length);
        const std::string item = "item " + std::to_string(rc.item) + " ";
        switch (rc.fault) {
        case layout::RecordFault::none:
            break;
        case layout::RecordFault::itemHeadPastEnd:
            return fault(where + item + "starts past the end of its " + std::to_string(length) + "-byte record");
        case layout::RecordFault::itemDataPastEnd:
            return fault(where + item + "(" + std::to_string(rc.dataLength) + " data bytes at record byte " +
                         std::to_string(rc.at) + ") runs past the end of its " + std::to_string(length) +
                         "-byte record");
        case layout::RecordFault::unterminated:
            return fault(where + item + "holds a text without its terminating zero");
        case layout::RecordFault::badTail:
            // For a 40-byte record whose items end at byte 34 the fault speaks of 6 bytes.
            return fault(where + std::to_string(length - rc.itemsEnd) + " bytes after the last of its " +
                         std::to_string(unsigned(r[2])) + " items are not the record's identifier");
        }
        if (c.dbtype != layout::kDbMessages && layout::decodeTail(r, length, rc.itemsEnd).hasArguments)
            return fault(where + "it keeps a NumberOfArgs after its items, which only a message record does");
        // Works out the key from what the record says of itself, to be held against the key of the
        // index entry. The text may be null, which gives an empty identifier.
        const layout::RecordKey k = layout::keyOfRecord(c.dbtype, r, length, rc);
        const std::string identifier = k.text ? std::string(k.text, k.length) : std::string();
        switch (k.source) {
        case layout::KeySource::none:
        case layout::KeySource::unknown:
            // With no identifier to compare, the record passes and is only counted, so a file
            // without a fault can still hold keys that nobody confirmed.
            ++c.unchecked;
            break;
        case layout::KeySource::badTail:
            return fault(where + "its identifier \"" + identifier + "\" is not a " + typeLabel(mrtype) +
                         " number" + (mrtype == layout::kMrtypeCtxcode ? " (\"context/number\")" : "") +
                         ", so its key cannot be checked");
        case layout::KeySource::tail:
        case layout::KeySource::item:
            // An index can be sorted and in bounds and still lead to the wrong text; this
            // comparison is what notices it.
            if (k.key != e.key)
                return fault("index entry " + std::to_string(i) + ": its key " + keyText(e.key) +
                             " reaches the record at offset " + std::to_string(e.offset) + ", which is " +
                             recordName(c.dbtype, mrtype, identifier) + " with the key " + keyText(k.key) +
                             ": a lookup of either would answer another record's text; the index does not "
                             "belong to these records, so compile the registry again from its source "
                             "(msgreg compile) instead of using this file");
            break;
        }
        // The bytes are copied because the buffer that checkRegistryFile walks is gone once it
        // returns.
        if (keep) c.records.push_back(RawRecord{i, e.key, std::vector<uint8_t>(r, r + length), e.offset, e.reserved});
        return true;
    }
};

// Names the fault of a walk that did not end at a fault of the visitor.
void explain(FileCheck &c, const layout::WalkResult &r, const std::vector<uint8_t> &bytes) {
    const std::string at = "index entry " + std::to_string(r.entry) + ": the record at offset " +
                           std::to_string(r.at.offset);
    switch (r.end) {
    case layout::WalkEnd::stopped:
        // The visitor has already written the fault; it must stay as it is.
        return;
    case layout::WalkEnd::shortHeader:
        c.fault = "truncated: " + std::to_string(c.fileSize) + " bytes, shorter than the 16-byte header";
        return;
    case layout::WalkEnd::shortEntry:
        c.fault = "truncated: index entry " + std::to_string(r.entry) + " lies past the end of the file";
        return;
    case layout::WalkEnd::shortRecord:
        c.fault = at + " runs past the end of the file";
        return;
    case layout::WalkEnd::tinyRecord:
        // The length is read again from the first two bytes of the record, high byte first.
        c.fault = at + " is " + std::to_string(kx::loadBe16(bytes.data() + r.at.offset)) +
                  " bytes long, shorter than the smallest record (9 bytes)";
        return;
    case layout::WalkEnd::done:
        break;
    }
    // The parts must add up to one byte less than the file: a total of 100 needs a file of 101
    // bytes, and a file of 100 lacks its final byte. The test for 0 comes first because the
    // unsigned subtraction would wrap.
    if (c.fileSize == 0 || r.total != c.fileSize - 1)
        c.fault = "total size: the file is " + std::to_string(c.fileSize) +
                  " bytes; its header, index and records account for " + std::to_string(r.total) +
                  " and the final byte for 1" + (c.fileSize == r.total ? " (the final byte is missing)" : "");
}

// The part both entry points share. The path must be set already, since the type is read from it,
// and the size must be within kMaxFileSize.
void checkBytes(FileCheck &c, const std::vector<uint8_t> &bytes, bool keepRecords) {
    c.opened = true;
    c.fileSize = bytes.size();
    Walk w;
    w.check = &c;
    w.keep = keepRecords;
    std::string locale;
    // Sets c.dbtype only when the name follows the pattern, which is what header() needs to choose
    // between checking the signature and reading the type from it. The locale is not used here.
    w.nameKnown = parseRegistryName(c.path, c.dbtype, locale);
    const layout::WalkResult r = layout::walkImage(bytes.data(), bytes.size(), w);
    explain(c, r, bytes);
    // Records kept before the fault are dropped, so a faulty file hands out none rather than some.
    if (!c.fault.empty()) c.records.clear();
}

}  // namespace

// Looks at the last component of the path only, so directories do not matter. Both outputs are
// left untouched when the name does not match.
bool parseRegistryName(const std::string &path, uint32_t &dbtype, std::string &locale) {
    const size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const char *code = nullptr;
    size_t length = 0;
    uint32_t db = 0;
    if (!layout::parseFileName(name.data(), name.size(), db, code, length)) return false;
    dbtype = db;
    locale.assign(code, length);
    return true;
}

FileCheck checkRegistryFile(const std::string &path, bool keepRecords) {
    FileCheck c;
    c.path = path;
    int err = 0;
    // The size has 32 bits; its largest value stands for every file of 4 GiB or more, as the
    // message below tells.
    uint32_t size = 0;
    FILE *stream = kx::openRegistryStream(path.c_str(), err, &size);
    if (!stream) {
        c.fault = std::string("cannot open: ") + std::strerror(err);
        return c;
    }
    c.opened = true;
    c.fileSize = size;
    // Refused before the buffer is allocated, so the memory used stays within kMaxFileSize.
    if (size > kMaxFileSize) {
        std::fclose(stream);
        c.fault = "the file is " + (size == UINT32_MAX ? std::string("4 GiB or more") : std::to_string(size) + " bytes") +
                  ", larger than a registry file can be (" + std::to_string(kMaxFileSize) + " bytes)";
        return c;
    }
    std::vector<uint8_t> bytes(size);
    // An empty file skips the read and still counts as read, 0 of 0 bytes; checkBytes then judges
    // it like any other image.
    const size_t got = size ? std::fread(bytes.data(), 1, size, stream) : 0;
    // A file that grows while it is read is read as it was opened.
    const bool read = got == size && !std::ferror(stream);
    // The error flag had to be asked above, while the stream was still open.
    std::fclose(stream);
    if (!read) {
        c.fault = "cannot read: " + std::to_string(got) + " of its " + std::to_string(size) + " bytes";
        return c;
    }
    checkBytes(c, bytes, keepRecords);
    return c;
}

// Applies the same size limit as for a file on disk, then the same checkBytes, so that an image
// and the file later written from it get the same verdict.
FileCheck checkRegistryImage(const std::string &name, const std::vector<uint8_t> &bytes, bool keepRecords) {
    FileCheck c;
    c.path = name;
    c.opened = true;
    c.fileSize = bytes.size();
    if (c.fileSize > kMaxFileSize) {
        c.fault = "the file is " + std::to_string(c.fileSize) + " bytes, larger than a registry file can be (" +
                  std::to_string(kMaxFileSize) + " bytes)";
        return c;
    }
    checkBytes(c, bytes, keepRecords);
    return c;
}

}  // namespace kxcheck
