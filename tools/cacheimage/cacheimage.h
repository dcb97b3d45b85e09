// Cache image builder: lays out the three shared-memory segments of the
// registry cache from registry file images, and installs them (with the lock
// and the event) as named objects of the platform support library. The cache
// service uses it, and so do the tests.
//
// Segments (all integers big-endian; offsets from the segment's first byte):
//  English "4MRCSmEnglish" / non-English "5MRCSmNonEnglish":
//    0 signature "MRC2" / "MRC3", 4 reserved, 8 + 4*d offset of the blob of
//    dbtype d (0 = none); a blob is a 32-bit length L and the L bytes of the
//    whole registry file.
//  Control "3MRCSmControl":
//    0 "MRC1", 4 reserved, 8 loadedLocaleIndex (16 bits), 10 + 2*c demand
//    counter of ctrlidx c (localeIndex - 1, 0..4), 20 + 12*c + 4*d offset of
//    the blob holding the index blob (entries only) of that locale's file of
//    dbtype d.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kxcache {

inline constexpr const char *kEventName = "1MRCEventSem";
inline constexpr const char *kLockName = "2MRCCtrlRWLock";
inline constexpr const char *kControlName = "3MRCSmControl";
inline constexpr const char *kEnglishName = "4MRCSmEnglish";
inline constexpr const char *kNonEnglishName = "5MRCSmNonEnglish";

using Image = std::vector<uint8_t>;
// One locale's three registry file images, by dbtype; null = not cached.
using LocaleFiles = std::array<const Image *, 3>;

// The index blob of a registry file image: its entries without the header
// (empty when the image is too short to hold what its header announces).
Image indexBlobOf(const Image &fileImage);

// A full segment: signature "MRC2" (English) or "MRC3" (non-English).
Image buildFullSegment(const char *signature, const LocaleFiles &files);

struct ControlSpec {
    uint16_t loadedLocaleIndex = 0;
    std::array<uint16_t, 5> counters{};
    // By ctrlidx (localeIndex - 1): the file images whose index blobs the
    // control segment holds.
    std::array<LocaleFiles, 5> files{};
};
Image buildControlSegment(const ControlSpec &layout);

// Creates the named segment with exactly these bytes; returns its handle
// (kept attached, read-write) or 0.
uint32_t installSegment(const char *name, const Image &bytes);

// Creates the lock and the event objects; false when either fails.
bool installLockAndEvent();

// Removes all five named objects (missing ones are ignored).
void removeAll();

}  // namespace kxcache
