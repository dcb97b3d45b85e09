// The one way a registry file is opened, by the library (the search of
// openRegistryFile2, MrFileParse) and by the tools that read registry files
// (msgreg validate and dump, the compiler's reading of compiled files).
// Header-only, without exceptions, usable from the library and the tools.
//
// The file is opened without blocking and without passing its descriptor to
// a program the process runs (open with O_NONBLOCK and O_CLOEXEC), and only
// a regular file is taken: a FIFO, a device, a socket or a directory under a
// registry's name fails as a file that cannot be opened. A FIFO without a
// writer therefore never holds a lookup. The descriptor becomes a stdio
// stream as it is: O_NONBLOCK has no effect on the reads of a regular file.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace kx {

// The stream of the regular file at `path`, or null with `err` set: the
// open's own error, EISDIR for a directory, ENXIO for anything else that is
// not a regular file. `size`, when not null, receives the size of the file
// opened (UINT32_MAX when 32 bits cannot hold it), taken from the same
// descriptor; it is not written on failure.
inline FILE *openRegistryStream(const char *path, int &err, uint32_t *size = nullptr) {
    if (!path) {
        err = EINVAL;
        return nullptr;
    }
    // O_NONBLOCK: opening a FIFO for reading waits for a writer otherwise.
    // O_NOCTTY: a terminal under a registry's name is not made the
    // process's controlling terminal before it is refused.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        err = errno;
        return nullptr;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        err = errno;
    } else if (!S_ISREG(st.st_mode)) {
        err = S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
    } else if (FILE *stream = ::fdopen(fd, "rb")) {
        // O_NONBLOCK stays: it changes nothing for the reads of a regular
        // file, and clearing it would cost a call.
        if (size)
            *size = static_cast<uint64_t>(st.st_size) > UINT32_MAX
                        ? UINT32_MAX
                        : static_cast<uint32_t>(st.st_size);
        return stream;
    } else {
        err = errno;
    }
    ::close(fd);
    return nullptr;
}

}  // namespace kx
