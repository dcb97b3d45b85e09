// The registry cache's named objects and segment layouts: the one definition
// that the library's cache client, the cache image builder and the cache
// service share. Header-only and constexpr, usable from the library (built
// without exceptions) and from the tools.
//
// Objects (names before the platform's name prefix):
//   event "1MRCEventSem"   the service's demand signal, posted by clients;
//   lock  "2MRCCtrlRWLock" read lock for clients, write lock for the service;
//   segments "3MRCSmControl", "4MRCSmEnglish", "5MRCSmNonEnglish".
//
// Segments (all integers big-endian; offsets from the segment's first byte):
//   English / non-English (full segments):
//     0 signature "MRC2" / "MRC3", 4 localeIndex of the images (16 bits; 0 =
//     not said), 6 the withdrawal mark (below), 8 + 4*d offset of the blob of
//     dbtype d (0 = none); a blob is a 32-bit length L and the L bytes of the
//     whole registry file.
//   Control:
//     0 "MRC1", 4 reserved, 6 the withdrawal mark, 8 loadedLocaleIndex
//     (16 bits), 10 + 2*c demand
//     counter of ctrlidx c (localeIndex - 1, 0..4), 20 + 12*c + 4*d offset of
//     the blob holding the index blob (entries only) of that locale's file of
//     dbtype d.
#pragma once

#include <cstdint>

#include "registry_layout.h"

namespace kx::cache {

// ---- Object names ----------------------------------------------------------
inline constexpr const char *kEventName = "1MRCEventSem";
inline constexpr const char *kLockName = "2MRCCtrlRWLock";
inline constexpr const char *kControlName = "3MRCSmControl";
inline constexpr const char *kEnglishName = "4MRCSmEnglish";
inline constexpr const char *kNonEnglishName = "5MRCSmNonEnglish";
// The cache service's instance object: one service per name space holds an
// exclusive flock on it; it reads "PID DIRECTORY\n" of that service.
inline constexpr const char *kInstanceName = "0MRCService";

// ---- Signatures (the first four bytes of a segment) ------------------------
inline constexpr const char *kControlSignature = "MRC1";
inline constexpr const char *kEnglishSignature = "MRC2";
inline constexpr const char *kNonEnglishSignature = "MRC3";
inline constexpr uint32_t kSignatureSize = 4;

// The signature as the big-endian 32-bit word at offset 0.
constexpr uint32_t signatureWord(const char *text) {
    return (uint32_t(uint8_t(text[0])) << 24) | (uint32_t(uint8_t(text[1])) << 16) |
           (uint32_t(uint8_t(text[2])) << 8) | uint32_t(uint8_t(text[3]));
}

// ---- Table sizes ------------------------------------------------------------
inline constexpr uint32_t kDbtypeCount = 3;       // offset slots per locale
inline constexpr uint16_t kMaxLocaleIndex = 5;    // "en" and five others
inline constexpr uint32_t kControlLocales = 5;    // ctrlidx 0..4 = localeIndex 1..5
inline constexpr uint32_t kBlobLengthSize = 4;    // a blob's length word
// The segments hold every database type of every locale of the registry.
static_assert(kDbtypeCount == registry::kDbtypeCount);
static_assert(kMaxLocaleIndex + 1u == registry::kLocaleCount);
static_assert(kControlLocales + 1u == registry::kLocaleCount);

// ---- The withdrawal mark (offset 6 of every segment, 16 bits) ----------------
// A segment built here says kMarkLive there: a promise that whoever removes
// it, or renames another segment over it, first stores kMarkWithdrawn there
// (markWithdrawn in the image builder, which the service and the tests use).
// A client may therefore go on using a mapping it kept of such a segment for
// as long as the mark reads kMarkLive, with no look at the name. Any other
// value (the reserved bytes of another builder) promises nothing: such a
// segment is attached and checked anew at each lookup.
inline constexpr uint32_t kMarkAt = 6;
inline constexpr uint16_t kMarkLive = 0x4C56;       // "LV"
inline constexpr uint16_t kMarkWithdrawn = 0x5744;  // "WD"

// ---- Full segments ----------------------------------------------------------
// The locale a full segment holds the images of, as its builder says it (0:
// not said; the English segment's is 0 in any case). A lookup that read the
// control's loadedLocaleIndex and attaches the non-English segment only
// after the service switched locales refuses a segment of another locale.
inline constexpr uint32_t kFullLocaleAt = 4;
inline constexpr uint32_t kFullOffsets = 8;
inline constexpr uint32_t kFullHeaderSize = kFullOffsets + 4 * kDbtypeCount;  // 20

constexpr uint32_t fullOffsetAt(uint32_t dbtype) { return kFullOffsets + 4 * dbtype; }

// ---- Control segment --------------------------------------------------------
inline constexpr uint32_t kLoadedLocaleAt = 8;
inline constexpr uint32_t kCountersAt = 10;
inline constexpr uint32_t kIndexOffsetsAt = 20;
inline constexpr uint32_t kIndexRowSize = 4 * kDbtypeCount;  // one locale's offsets
inline constexpr uint32_t kControlHeaderSize =
    kIndexOffsetsAt + kIndexRowSize * kControlLocales;  // 80

constexpr uint32_t counterAt(uint32_t ctrlidx) { return kCountersAt + 2 * ctrlidx; }
constexpr uint32_t indexOffsetAt(uint32_t ctrlidx, uint32_t dbtype) {
    return kIndexOffsetsAt + kIndexRowSize * ctrlidx + 4 * dbtype;
}

// A demand count at which a client wakes the service.
inline constexpr uint32_t kDemandThreshold = 5;

// ---- Permission bits the service gives the objects ---------------------------
// Clients refuse an object that others may write, and a lock object that
// others may read (a read descriptor suffices to hold the lock): the users
// who count demand, lock and signal belong to the objects' group.
inline constexpr unsigned kControlMode = 0664;  // the group counts demand
inline constexpr unsigned kSegmentMode = 0644;
inline constexpr unsigned kLockMode = 0640;
inline constexpr unsigned kEventMode = 0660;
// The instance object is held with flock as the lock is: whoever may open it
// could hold it and keep every later service from starting.
inline constexpr unsigned kInstanceMode = 0640;  // the group may read who serves

static_assert(kFullHeaderSize == 20);
static_assert(kMarkAt % 2 == 0 && kMarkAt + 2 <= kFullOffsets && kMarkAt + 2 <= kLoadedLocaleAt);
static_assert(kControlHeaderSize == 80);
static_assert(counterAt(kControlLocales) == kIndexOffsetsAt);

}  // namespace kx::cache
