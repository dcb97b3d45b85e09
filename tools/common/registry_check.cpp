/*
 * Checks that a binary registry file, or the same bytes still in memory, is well formed, and puts
 * the first fault found into words. Both entry points work out the kind of file from its name,
 * then drive the same three callbacks: the header once, then each index entry followed by its
 * record. The callbacks share one Walk, which remembers where the walk stands and points at the
 * FileCheck being filled. A callback that finds a fault writes its text and stops the walk; for
 * other endings, explain() derives the text from the status and from the position left in the
 * Walk.
 */
#include "registry_check.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

#include "bytes.h"
#include "kxmsgreg.h"
#include "regwriter.h"
#include "registry_layout.h"

namespace kxcheck {
namespace {

namespace layout = kx::registry;

// What a callback returns to stop the walk at a fault it found.
constexpr int32_t kFaultStatus = 0x4B584654;

// Reads exactly four bytes. They are quoted when all are printable ASCII; otherwise they are shown
// as one big-endian number, so 00 01 02 03 becomes 0x00010203 and control bytes never reach the
// message.
std::string signatureText(const uint8_t *p) {
    std::string s;
    bool printable = true;
    for (int i = 0; i < 4; ++i) printable = printable && p[i] >= 0x20 && p[i] < 0x7F;
    if (printable) return "\"" + std::string(reinterpret_cast<const char *>(p), 4) + "\"";
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", kx::loadBe32(p));
    return buf;
}

// The bound is kDbtypeCount, not the length of the table, so a new kind needs its name added here
// in dbtype order.
const char *kindName(uint32_t dbtype) {
    static const char *const names[] = {"messages", "string-map", "numeric-map"};
    return dbtype < layout::kDbtypeCount ? names[dbtype] : "unknown";
}

struct Walk {
    FileCheck *check;
    // True when check->dbtype already came from the file name; the signature must then agree with
    // it instead of choosing it.
    bool nameKnown = false;
    bool keep = false;
    // Tells a file too short for its header from one that ends later; both arrive in explain() as
    // MR_ERR_READ.
    bool haveHeader = false;
    // The entry whose record is being read, for faults the walker reports.
    bool inEntry = false;
    uint32_t entry = 0;
    // Set with `key` by onEntry and still read by onRecord, which is not handed the offset or the
    // key itself.
    uint32_t offset = 0;
    // Meaningful from the second entry on; onEntry does not compare it for entry 0, so a first key
    // of 0 is accepted.
    uint32_t prevKey = 0;
    uint32_t key = 0;
    uint8_t indexReserved = 0;
    // Records delivered so far. Entries are numbered from 0, so between records this is also the
    // number of the next index entry.
    uint32_t recordsSeen = 0;

    // The text is stored before the status goes back, because explain() leaves c.fault alone when
    // it sees kFaultStatus.
    int32_t fault(const std::string &why) {
        check->fault = why;
        return kFaultStatus;
    }
};

int32_t onHeader(const uint8_t *h, void *ctx) {
    Walk &w = *static_cast<Walk *>(ctx);
    FileCheck &c = *w.check;
    std::memcpy(c.header, h, layout::kHeaderSize);
    w.haveHeader = true;
    const MrFileStaticProp *props = getMrFileStaticProp();
    if (w.nameKnown) {
        if (std::memcmp(h, props[c.dbtype].signature, 4) != 0)
            return w.fault("signature " + signatureText(h) + " does not match the " + kindName(c.dbtype) +
                           " file name (expected \"" + props[c.dbtype].signature + "\")");
    } else {
        // With no kind known from the name, the signature decides it. c.dbtype has to be settled
        // here, since onRecord judges each record type against it.
        bool found = false;
        for (uint32_t db = 0; db < getMrFileStaticPropCount() && !found; ++db)
            if (std::memcmp(h, props[db].signature, 4) == 0) {
                c.dbtype = db;
                found = true;
            }
        if (!found) return w.fault("unknown signature " + signatureText(h));
    }
    c.entryCount = kx::loadBe32(h + layout::kEntryCountAt);
    // Computed in 64 bits: the count comes from the file and can be as high as 0xFFFFFFFF, which
    // would wrap a 32-bit product and let a huge index look small.
    const uint64_t indexEnd = layout::kHeaderSize + uint64_t{layout::kEntrySize} * c.entryCount;
    if (indexEnd > c.fileSize)
        return w.fault("truncated: the header announces " + std::to_string(c.entryCount) +
                       " entries, whose index ends at byte " + std::to_string(indexEnd) + " of a " +
                       std::to_string(c.fileSize) + "-byte file");
    return MR_OK;
}

int32_t onEntry(const uint8_t *e, uint32_t i, uint32_t offset, void *ctx) {
    Walk &w = *static_cast<Walk *>(ctx);
    const FileCheck &c = *w.check;
    // The position is recorded before any check, so that a failure to read this entry's record can
    // be reported with its number and offset.
    w.inEntry = true;
    w.entry = i;
    w.offset = offset;
    w.key = kx::loadBe32(e);
    w.indexReserved = e[4];
    const std::string where = "index entry " + std::to_string(i) + ": ";
    // Keys must rise strictly. An equal key and a lower one are both refused, with different
    // texts, because a repeated key is still in order.
    if (i > 0 && w.key <= w.prevKey)
        return w.fault(where + "key " + kxsrc::keyText(w.key) +
                       (w.key == w.prevKey ? " repeats the key of the entry before it"
                                           : " is below the key " + kxsrc::keyText(w.prevKey) +
                                                 " of the entry before it: the index is not sorted"));
    w.prevKey = w.key;
    const uint64_t indexEnd = layout::kHeaderSize + uint64_t{layout::kEntrySize} * c.entryCount;
    // A record may start right at indexEnd but not before it, otherwise index bytes would be read
    // as a record.
    if (offset < indexEnd)
        return w.fault(where + "record offset " + std::to_string(offset) +
                       " lies inside the header or the index (which end at " + std::to_string(indexEnd) + ")");
    if (offset >= c.fileSize)
        return w.fault(where + "record offset " + std::to_string(offset) + " is outside the " +
                       std::to_string(c.fileSize) + "-byte file");
    return MR_OK;
}

// Kind 0 takes record types 0 and 1. The map kinds ask mapType(): a type it does not know is
// refused, and its numeric flag must be true for kind 2 and false for kind 1.
bool typeBelongs(uint32_t dbtype, uint8_t mrtype) {
    if (dbtype == 0) return mrtype <= 1;
    const kxsrc::MapType *t = kxsrc::mapType(mrtype);
    return t && t->numeric == (dbtype == 2);
}

int32_t onRecord(const uint8_t *r, uint32_t i, void *ctx) {
    Walk &w = *static_cast<Walk *>(ctx);
    const FileCheck &c = *w.check;
    // The record has been read whole, so a read error from here on concerns the next index entry
    // and not this record.
    w.inEntry = false;
    ++w.recordsSeen;
    const uint32_t length = kx::loadBe16(r);
    const std::string where = "record of entry " + std::to_string(i) + " (offset " + std::to_string(w.offset) + "): ";
    const uint8_t mrtype = r[3];
    if (!typeBelongs(c.dbtype, mrtype))
        return w.fault(where + "record type " + std::to_string(mrtype) + " does not belong in a " +
                       kindName(c.dbtype) + " file");
    if (c.dbtype == layout::kDbNumericMap && (mrtype == MRT_CAT || mrtype == MRT_SEVERITY || mrtype == MRT_CTXCODE)) {
        // For these three types the key's top byte repeats the record type, and the byte below
        // must be 0 except for MRT_CTXCODE. Key 0x05010002, for example, splits into top 5 and mid
        // 1.
        const uint32_t top = w.key >> 24, mid = (w.key >> 16) & 0xFF;
        if (top != mrtype || (mrtype != MRT_CTXCODE && mid != 0))
            return w.fault(where + "key " + kxsrc::keyText(w.key) + " is not a " + kxsrc::mapTypeLabel(mrtype) +
                           " key, so no lookup can find the record");
    }
    const uint32_t count = r[2];
    // Offset within the record of the next item. It moves only after the item's head and data are
    // known to fit, so it cannot step past `length` and the unsigned differences below do not
    // wrap.
    uint32_t pos = layout::kRecordHeadSize;
    for (uint32_t k = 0; k < count; ++k) {
        const std::string item = "item " + std::to_string(k) + " ";
        if (length - pos < layout::kItemHeadSize)
            return w.fault(where + item + "starts past the end of its " + std::to_string(length) + "-byte record");
        const uint32_t dataLength = kx::loadBe16(r + pos);
        if (length - pos - layout::kItemHeadSize < dataLength)
            return w.fault(where + item + "(" + std::to_string(dataLength) + " data bytes at record byte " +
                           std::to_string(pos) + ") runs past the end of its " + std::to_string(length) +
                           "-byte record");
        // Length 0 is tested first: without data, the index would land on the last byte of the
        // item's own head. An empty text therefore still takes one byte, its zero.
        if (dataLength == 0 || r[pos + layout::kItemHeadSize + dataLength - 1] != 0)
            return w.fault(where + item + "holds a text without its terminating zero");
        pos += layout::kItemHeadSize + dataLength;
    }
    // The items must fill the record exactly; the loop has already ruled out pos beyond length, so
    // the difference is the number of bytes left over.
    if (pos != length)
        return w.fault(where + std::to_string(length - pos) + " bytes after the last of its " +
                       std::to_string(count) + " items");
    // Reached only by a record that passed every check above. The bytes are copied, and records
    // kept before a later fault stay in the result.
    if (w.keep) w.check->records.push_back(kxsrc::RawRecord{i, w.key, std::vector<uint8_t>(r, r + length), w.offset, w.indexReserved});
    return MR_OK;
}

// The length stored at `offset`, read directly, to explain a record the
// walker refused.
bool storedLength(const std::string &path, uint32_t offset, uint32_t &length) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    uint8_t b[2];
    // The read is tried only after a successful seek, and `length` is left untouched on failure.
    bool ok = std::fseek(f, static_cast<long>(offset), SEEK_SET) == 0 && std::fread(b, 1, 2, f) == 2;
    std::fclose(f);
    if (ok) length = kx::loadBe16(b);
    return ok;
}

}  // namespace

bool parseRegistryName(const std::string &path, uint32_t &dbtype, std::string &locale) {
    const size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    for (uint32_t db = 0; db < layout::kDbtypeCount; ++db) {
        // The name pattern is built with "%" in place of the locale and split there. If it were
        // "x-%.y", the stem would be "x-", the tail ".y", and "x-en.y" would give the locale "en".
        const std::string pattern = kxreg::fileNameOf(db, "%");
        const std::string stem = pattern.substr(0, pattern.find('%'));
        const std::string tail = pattern.substr(pattern.find('%') + 1);
        // The strict comparison demands at least one character of locale and keeps stem and tail
        // from overlapping in a short name. Without a match, both outputs keep their values.
        if (name.size() > stem.size() + tail.size() && name.compare(0, stem.size(), stem) == 0 &&
            name.compare(name.size() - tail.size(), tail.size(), tail) == 0) {
            dbtype = db;
            locale = name.substr(stem.size(), name.size() - stem.size() - tail.size());
            return true;
        }
    }
    return false;
}

namespace {

// The walk of MrFileParse over bytes in memory: the same callbacks in the
// same order, and the same results for a file that ends too soon (8218) or a
// record shorter than the walker's first read (-1).
int32_t walkImage(const std::vector<uint8_t> &b, Walk &w, uint32_t &total) {
    const uint64_t size = b.size();
    if (size < layout::kHeaderSize) return MR_ERR_READ;
    if (const int32_t s = onHeader(b.data(), &w)) return s;
    const uint32_t count = kx::loadBe32(b.data() + layout::kEntryCountAt);
    // Adds up what the file should hold: the header, then each index entry with its record.
    // explain() later compares this sum with the file size.
    uint64_t sum = layout::kHeaderSize;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t at = layout::kHeaderSize + uint64_t{layout::kEntrySize} * i;
        if (at + layout::kEntrySize > size) return MR_ERR_READ;
        // A 24-bit offset, so a record can start only within the first 16 MiB.
        const uint32_t offset = kx::loadBe24(b.data() + at + layout::kRecordOffsetAt);
        // Must run before the bounds checks below: it sets the entry and offset that explain()
        // names when one of them fails.
        if (const int32_t s = onEntry(b.data() + at, i, offset, &w)) return s;
        // Guarantees that the two length bytes can be read; the whole record is checked once its
        // length is known.
        if (offset + uint64_t{layout::kWalkedRecordMin} > size) return MR_ERR_READ;
        const uint32_t length = kx::loadBe16(b.data() + offset);
        if (length < layout::kWalkedRecordMin) return MR_ERR_FAILED;
        if (offset + uint64_t(length) > size) return MR_ERR_READ;
        sum += length + layout::kEntrySize;
        if (const int32_t s = onRecord(b.data() + offset, i, &w)) return s;
    }
    // Set only when the walk completes, which is also the only case in which explain() uses it.
    total = uint32_t(sum);
    return MR_OK;
}

// Names the fault of a walk that did not end in a callback's fault; `lengthAt`
// reads the stored length of a record the walker refused.
void explain(FileCheck &c, const Walk &w, int32_t status, uint32_t total,
             const std::function<bool(uint32_t, uint32_t &)> &lengthAt) {
    if (status == kFaultStatus) return;
    const std::string at = "index entry " + std::to_string(w.entry) + ": the record at offset " +
                           std::to_string(w.offset);
    if (status == MR_ERR_READ) {
        if (!w.haveHeader)
            c.fault = "truncated: " + std::to_string(c.fileSize) + " bytes, shorter than the 16-byte header";
        else if (w.inEntry)
            c.fault = at + " runs past the end of the file";
        else
            c.fault = "truncated: index entry " + std::to_string(w.recordsSeen) + " lies past the end of the file";
    } else if (status != MR_OK) {
        uint32_t length = 0;
        // lengthAt() has to come before the comparison, since it fills `length`; if it fails, the
        // message falls back to the bare status.
        if (w.inEntry && lengthAt(w.offset, length) && length < layout::kWalkedRecordMin)
            c.fault = at + " is " + std::to_string(length) +
                      " bytes long, shorter than the smallest record (9 bytes)";
        else if (w.inEntry)
            c.fault = at + " cannot be read (status " + std::to_string(status) + ")";
        else
            c.fault = "the walk failed with status " + std::to_string(status);
    } else if (c.fileSize == 0 || total != c.fileSize - 1) {
        // One byte must follow the counted parts: with a total of 100, a file of 101 bytes passes,
        // and one of 100 is reported as lacking its final byte. The test for size 0 comes first
        // because 0 - 1 would wrap.
        c.fault = "total size: the file is " + std::to_string(c.fileSize) + " bytes; its header, index and records account for " +
                  std::to_string(total) + " and the final byte for 1" +
                  (c.fileSize == total ? " (the final byte is missing)" : "");
    }
}

}  // namespace

// Opens the file once beforehand, to report the system's reason for a failure and to take the size
// that the callbacks check offsets against. `opened` stays unset for a path that cannot be opened
// or is not a regular file.
FileCheck checkRegistryFile(const std::string &path, bool keepRecords) {
    FileCheck c;
    c.path = path;
    struct stat st;
    FILE *probe = std::fopen(path.c_str(), "rb");
    if (!probe) {
        c.fault = std::string("cannot open: ") + std::strerror(errno);
        return c;
    }
    const bool regular = ::fstat(fileno(probe), &st) == 0 && S_ISREG(st.st_mode);
    std::fclose(probe);
    if (!regular) {
        c.fault = "not a regular file";
        return c;
    }
    c.opened = true;
    c.fileSize = static_cast<uint64_t>(st.st_size);
    // Keeps the size within 32 bits, the width of the total it is compared with.
    if (c.fileSize > 0xFFFFFFFFull) {
        c.fault = "the file is larger than a registry file can be (4 GiB)";
        return c;
    }
    Walk w;
    w.check = &c;
    w.keep = keepRecords;
    std::string locale;
    w.nameKnown = parseRegistryName(path, c.dbtype, locale);
    uint32_t total = 0;
    // The walk gets the Walk by pointer, and the Walk points at the local result, so both must
    // outlive this call and explain().
    const int32_t status = MrFileParse(path.c_str(), onHeader, onEntry, onRecord, &w, &total);
    explain(c, w, status, total, [&](uint32_t offset, uint32_t &length) { return storedLength(path, offset, length); });
    return c;
}

// `name` only suggests the kind of file and labels the result; nothing is opened under it. `keep`
// stays false, so no records are collected.
FileCheck checkRegistryImage(const std::string &name, const std::vector<uint8_t> &bytes) {
    FileCheck c;
    c.path = name;
    c.opened = true;
    c.fileSize = bytes.size();
    if (c.fileSize > 0xFFFFFFFFull) {
        c.fault = "the file is larger than a registry file can be (4 GiB)";
        return c;
    }
    Walk w;
    w.check = &c;
    std::string locale;
    w.nameKnown = parseRegistryName(name, c.dbtype, locale);
    uint32_t total = 0;
    const int32_t status = walkImage(bytes, w, total);
    explain(c, w, status, total, [&](uint32_t offset, uint32_t &length) {
        // Same role as storedLength(), but on the bytes in memory; the sum is widened so that it
        // cannot wrap.
        if (uint64_t(offset) + 2 > bytes.size()) return false;
        length = kx::loadBe16(bytes.data() + offset);
        return true;
    });
    return c;
}

}  // namespace kxcheck
