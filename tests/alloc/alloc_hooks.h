// The heap as the allocation-failure variant of the library sees it: every
// malloc, calloc, realloc, strdup and free it makes comes here (the variant
// is linked with --wrap), is counted, can be made to fail, and is tracked
// until it is released.
#pragma once

#include <cstddef>

namespace allochooks {

// Starts a measured window: forgets the blocks of earlier windows, resets
// the count, and makes allocation number `failAt` (counted from 1) of the
// window fail; 0 fails none.
void begin(unsigned long failAt);
// Ends the window: no allocation fails from now on.
void end();
// Allocations the library asked for in the current or last window.
unsigned long calls();
// Blocks allocated by the library in the window and not yet released.
size_t live();
// True when the allocation that was armed to fail was reached.
bool failed();
// A block that the library handed to the caller: the caller (the test) now
// owns it and releases it with the standard free.
void handOut(void *block);
// Frees released by the library of blocks that it did not allocate (a block
// of the caller's, or one freed twice).
unsigned long foreignFrees();

}  // namespace allochooks
