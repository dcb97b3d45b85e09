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

#include <cstdint>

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
// The database type of each mrtype (0 UNDEFINED ... 8 CHASSISLED, 9, 10).
inline constexpr uint32_t kMrtypeCount = 11;
inline constexpr uint8_t kMrtypeToDbtype[kMrtypeCount] = {
    kDbMessages,   kDbMessages,   kDbNumericMap, kDbStringMap,  kDbStringMap, kDbNumericMap,
    kDbNumericMap, kDbNumericMap, kDbNumericMap, kDbStringMap,  kDbStringMap,
};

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
