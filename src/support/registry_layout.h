// The registry file layout: the one definition that the library's readers
// and file walker, the registry writer, the compiler, msgreg and the cache
// service share. Header-only and constexpr, usable from the library (built
// without exceptions) and from the tools.
//
// A file (all integers big-endian, nothing aligned):
//   header (16 bytes): 0 signature "REGM" / "REGS" / "REGN", 4 reserved,
//     5 placeholder delimiter, 6 reserved, 12 entryCount (32 bits);
//   index: entryCount entries of 8 bytes, sorted by key: 0 key (32 bits),
//     4 reserved, 5 record offset (24 bits, from the start of the file);
//   records: 0 length (16 bits, the whole record), 2 itemCount, 3 mrtype,
//     then the items: 0 dataLength (16 bits), 2 MDT type, 3 reserved, data;
//   one final byte.
// One file per database type and locale, named by the type's pattern with
// the locale code for %s.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kx::registry {

// ---- Database types ---------------------------------------------------------
inline constexpr uint32_t kDbtypeCount = 3;
inline constexpr uint32_t kDbMessages = 0;
inline constexpr uint32_t kDbStringMap = 1;
inline constexpr uint32_t kDbNumericMap = 2;

// The four-character signature a file of each type starts with.
inline constexpr const char *kSignatures[kDbtypeCount] = {"REGM", "REGS", "REGN"};
inline constexpr uint32_t kSignatureSize = 4;
// The file name of each type: one %s, the locale code.
inline constexpr const char *kFilePatterns[kDbtypeCount] = {"mrmessages-%s.bin", "mrstringmap-%s.bin",
                                                            "mrnumericmap-%s.bin"};

// ---- Locales ------------------------------------------------------------------
// The locale table: localeIndex 0 is the default, en.
inline constexpr uint32_t kLocaleCount = 6;
inline constexpr const char *kLocales[kLocaleCount] = {"en", "zh", "fr", "de", "ja", "es"};

// ---- Registry types -----------------------------------------------------------
// The mrtype table: the database type of each mrtype (0 UNDEFINED ... 8
// CHASSISLED, 9, 10) and its name (9 and 10 have none). A type is looked up
// by number exactly when its database is the numeric map.
inline constexpr uint32_t kMrtypeCount = 11;
inline constexpr uint8_t kMrtypeToDbtype[kMrtypeCount] = {
    kDbMessages,   kDbMessages,   kDbNumericMap, kDbStringMap,  kDbStringMap, kDbNumericMap,
    kDbNumericMap, kDbNumericMap, kDbNumericMap, kDbStringMap,  kDbStringMap,
};
inline constexpr const char *kMrtypeNames[kMrtypeCount] = {
    "UNDEFINED", "MSGREG", "CAT", "SUBCAT", "REVNUMSTR", "SEVERITY", "CTXCODE", "LEDICON", "CHASSISLED",
    nullptr,     nullptr,
};
inline constexpr uint8_t kMrtypeCat = 2;
inline constexpr uint8_t kMrtypeSeverity = 5;
inline constexpr uint8_t kMrtypeCtxcode = 6;

// The name of an mrtype, or null (9, 10 and anything out of range).
constexpr const char *mrtypeName(uint32_t mrtype) {
    return mrtype < kMrtypeCount ? kMrtypeNames[mrtype] : nullptr;
}
// Whether records of `mrtype` belong in a file of `dbtype`.
constexpr bool mrtypeBelongs(uint32_t dbtype, uint32_t mrtype) {
    return mrtype < kMrtypeCount && kMrtypeToDbtype[mrtype] == dbtype;
}

// ---- File names -----------------------------------------------------------------
// The file of `dbtype` for a locale: the pattern's text before and after %s.
struct FileNameParts {
    const char *stem;
    size_t stemLength;
    const char *tail;
};
constexpr size_t patternStemLength(const char *pattern) {
    size_t n = 0;
    while (pattern[n] != '%') ++n;
    return n;
}
constexpr FileNameParts fileNameParts(uint32_t dbtype) {
    const char *pattern = kFilePatterns[dbtype];
    const size_t stem = patternStemLength(pattern);
    return FileNameParts{pattern, stem, pattern + stem + 2};
}
// The database type and the locale code (a span inside `name`) that a file
// name stands for: "mrstringmap-fr.bin" is 1 and "fr". `name` is the last
// part of a path. False when the name follows no pattern or its locale code
// is empty.
inline bool parseFileName(const char *name, size_t length, uint32_t &dbtype, const char *&locale,
                          size_t &localeLength) {
    for (uint32_t db = 0; db < kDbtypeCount; ++db) {
        const FileNameParts parts = fileNameParts(db);
        const size_t tail = std::strlen(parts.tail);
        if (length <= parts.stemLength + tail) continue;
        if (std::memcmp(name, parts.stem, parts.stemLength) != 0) continue;
        if (std::memcmp(name + length - tail, parts.tail, tail) != 0) continue;
        dbtype = db;
        locale = name + parts.stemLength;
        localeLength = length - parts.stemLength - tail;
        return true;
    }
    return false;
}
// The index of a locale code in the locale table, or -1.
inline int localeIndexOf(const char *code, size_t length) {
    for (uint32_t l = 0; l < kLocaleCount; ++l)
        if (std::strlen(kLocales[l]) == length && std::memcmp(kLocales[l], code, length) == 0)
            return int(l);
    return -1;
}

// ---- Header -------------------------------------------------------------------
inline constexpr uint32_t kHeaderSize = 16;
inline constexpr uint32_t kDelimiterAt = 5;
inline constexpr uint32_t kEntryCountAt = 12;
// The delimiter of a lookup that takes its index from the cache (no header).
inline constexpr uint8_t kCacheDelimiter = '~';

// ---- Index --------------------------------------------------------------------
inline constexpr uint32_t kEntrySize = 8;
inline constexpr uint32_t kRecordOffsetAt = 5;  // 24 bits
// Every record starts below this offset.
inline constexpr uint32_t kRecordOffsetLimit = 1u << 24;

// ---- Records and items -------------------------------------------------------
inline constexpr uint32_t kRecordHeadSize = 4;   // length, itemCount, mrtype
inline constexpr uint32_t kItemHeadSize = 4;     // dataLength, MDT type, reserved
inline constexpr uint32_t kMaxRecordSize = 65535;
// What the file walker (MrFileParse) reads of a record in one piece: the
// record head, the first item's head and one data byte; a well-formed file
// holds no shorter record.
inline constexpr uint32_t kWalkedRecordMin = kRecordHeadSize + kItemHeadSize + 1;

static_assert(kWalkedRecordMin == 9);
static_assert(kEntryCountAt + 4 == kHeaderSize);
static_assert(kRecordOffsetAt + 3 == kEntrySize);

}  // namespace kx::registry
