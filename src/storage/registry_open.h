// The one way the library opens a registry file, for the search of
// openRegistryFile2 and for MrFileParse alike.
//
// The file is opened without blocking and without passing its descriptor to
// a program the process runs (open with O_NONBLOCK and O_CLOEXEC), and only
// a regular file is taken: a FIFO, a device, a socket or a directory under a
// registry's name fails as a file that cannot be opened. A FIFO without a
// writer therefore never holds a lookup. The descriptor becomes a stdio
// stream as it is: O_NONBLOCK has no effect on the reads of a regular file.
#pragma once

#include <cstdint>
#include <cstdio>

namespace kx {

// The stream of the regular file at `path`, or null with `err` set: the
// open's own error, EISDIR for a directory, ENXIO for anything else that is
// not a regular file. `size`, when not null, receives the size of the file
// opened (UINT32_MAX when 32 bits cannot hold it), taken from the same
// descriptor; it is not written on failure.
FILE *openRegistryStream(const char *path, int &err, uint32_t *size = nullptr);

}  // namespace kx
