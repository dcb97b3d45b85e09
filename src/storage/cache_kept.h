// Kept attachments of the cache's segments: a segment whose builder
// promises to mark it before it is removed or replaced (the withdrawal mark
// of cache_layout.h) stays attached in the process after its lookup, and the
// next lookups use it with no platform call for as long as the mark reads
// live, the name prefix is the same and the process has not forked since.
//
// Only with the project's own platform library (its extensions tell a
// segment's size and the name prefix); on any other every lookup attaches.
//
// One platform handle per kept segment serves every thread; each thread
// holds it through a record of its own, which counts the thread's lookups
// that use it, so that a lookup touches no memory that other threads write.
// A thread lets its hold go when it finds the segment withdrawn (or at its
// end); the segment is detached when the last hold is gone.
#pragma once

#include <cstdint>

namespace kx::kept {

enum Slot : unsigned { kControl, kEnglish, kNonEnglish, kSlotCount };

// An attachment as a lookup uses it.
struct Use {
    struct Hold *hold = nullptr;  // null: not kept
    uint32_t handle = 0;
    uint8_t *base = nullptr;
    uint32_t size = 0;
    bool writable = false;
};

// True when segments can be kept at all (the platform's extensions).
bool enabled();

// This thread's kept attachment of `slot`, when it may serve a lookup now:
// with one more lookup counted on its hold. False otherwise (a hold that may
// no longer serve is let go).
bool use(Slot slot, Use &out);

// Whether use() would serve now; nothing counted.
bool usable(Slot slot);

// A segment this lookup has just attached through the platform: when it
// carries the live mark it is kept, the handle passing to the kept
// attachment and `use` getting its hold with this lookup counted; otherwise
// nothing changes and the lookup keeps its handle.
void adopt(Slot slot, Use &use);

// The end of a lookup that used `hold`.
void release(Hold *hold);

}  // namespace kx::kept
