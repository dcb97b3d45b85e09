// Cache image builder: lays out the three shared-memory segments of the
// registry cache from registry file images, and installs them (with the lock
// and the event) as named objects of the platform support library. The cache
// service uses it, and so do the tests.
//
// The object names, signatures and layouts are those of cache_layout.h.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "cache_layout.h"

namespace kxcache {

using kx::cache::kControlName;
using kx::cache::kEnglishName;
using kx::cache::kEventName;
using kx::cache::kLockName;
using kx::cache::kNonEnglishName;

using Image = std::vector<uint8_t>;
// One locale's three registry file images, by dbtype; null = not cached.
using LocaleFiles = std::array<const Image *, 3>;

// The index blob of a registry file image: its entries without the header
// (empty when the image is too short to hold what its header announces).
Image indexBlobOf(const Image &fileImage);

// A full segment: signature "MRC2" (English) or "MRC3" (non-English), and
// the localeIndex of its images (0: not said).
Image buildFullSegment(const char *signature, const LocaleFiles &files, uint16_t localeIndex = 0);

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

// Stores the withdrawal mark (cache_layout.h) in the live segment `name`
// when it carries the promise of one: call it before the segment is removed
// or another one is renamed over it. Nothing when there is no such segment
// or it cannot be written.
void markWithdrawn(const char *name);
// Marks the live segment `name` withdrawn and removes its name; the result
// of SMSharedMemRemove.
int removeSegment(const char *name);

// Creates the lock and the event objects; false when either fails.
bool installLockAndEvent();

// Removes all five named objects (missing ones are ignored).
void removeAll();

}  // namespace kxcache
