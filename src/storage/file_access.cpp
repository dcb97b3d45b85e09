// Finding, opening and reading registry files.
//
// A registry file is looked for in the places of support/file_places.h, in
// their order.
// Each failed attempt is logged at level 4, the file that opens at level 1.
// A path that does not fit its buffer is not tried: cut, it would name some
// other file.
//
// Every registry file is opened through openRegistryStream: never blocking,
// never inherited by a program the process runs, a regular file only.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "kxsupt.h"
#include "support/registry_open.h"
#include "support/error_text.h"
#include "support/file_places.h"
#include "support/heap.h"

namespace {

constexpr char kSeparator = '/';
constexpr size_t kNameSize = 32;   // file names are cut to 31 characters
constexpr size_t kPathSize = 512;  // paths of up to 511 characters

void logFailedOpen(const char *path, int err) {
    char text[128];
    mrlogprintf(4, KX_LOG_TAG, "openRegistryFile2: failed to open file: %s error: %s\n", path,
                kx::errorText(err, text));
}

// Opens `path` for reading and logs the outcome; `size` as for
// openRegistryStream.
FILE *tryOpen(const char *path, uint32_t *size) {
    int err = 0;
    FILE *stream = kx::openRegistryStream(path, err, size);
    if (stream) {
        mrlogprintf(1, KX_LOG_TAG, "FILE opened %s in openRegistryFile2\n", path);
        return stream;
    }
    logFailedOpen(path, err);
    return nullptr;
}

// Opens directory/name ("%s%c%s", put together by hand: this
// runs at every file lookup). A path longer than the buffer fails as the
// system fails a name that is too long, and its failure line shows as much
// of it as fits.
FILE *tryOpenIn(const char *directory, const char *name, char *path, uint32_t *size) {
    const size_t dirLength = std::strlen(directory);
    const size_t nameLength = std::strlen(name);
    if (dirLength + 1 + nameLength >= kPathSize) {
        std::snprintf(path, kPathSize, "%s%c%s", directory, kSeparator, name);
        logFailedOpen(path, ENAMETOOLONG);
        return nullptr;
    }
    std::memcpy(path, directory, dirLength);
    path[dirLength] = kSeparator;
    std::memcpy(path + dirLength + 1, name, nameLength + 1);
    return tryOpen(path, size);
}

// The file name of `pattern` and `locale` in `name` (kNameSize bytes, cut
// as snprintf cuts): a pattern with one "%s" and no other conversion is
// put together by hand, any other goes through snprintf.
void formatName(char (&name)[kNameSize], const char *pattern, const char *locale) {
    const char *mark = pattern ? std::strchr(pattern, '%') : nullptr;
    if (!mark || mark[1] != 's' || std::strchr(mark + 2, '%')) {
        std::snprintf(name, sizeof name, pattern ? pattern : "", locale);
        return;
    }
    size_t at = 0;
    const auto append = [&](const char *text, size_t length) {
        const size_t room = sizeof name - 1 - at;
        if (length > room) length = room;
        std::memcpy(name + at, text, length);
        at += length;
    };
    append(pattern, static_cast<size_t>(mark - pattern));
    append(locale, std::strlen(locale));
    append(mark + 2, std::strlen(mark + 2));
    name[at] = '\0';
}

}  // namespace

extern "C" int32_t readAndAdvanceMrFile(void *buffer, uint32_t size, FILE *stream,
                                        uint32_t *position) {
    size_t got = 0;
    if (stream && (buffer || size == 0)) got = std::fread(buffer, 1, size, stream);
    if (got != size) {
        mrlogprintf(3, KX_LOG_TAG, "readAndAdvanceMrFile: failed size match expect: %u read: %u\n",
                    size, static_cast<uint32_t>(got));
        return MR_ERR_READ;
    }
    if (position) {
        const off_t at = ftello(stream);
        if (at < 0 || static_cast<uint64_t>(at) > UINT32_MAX) {
            // A position that 32 bits cannot hold is not reported either.
            if (at >= 0) errno = EOVERFLOW;
            std::perror("ftell failed");
        } else {
            *position = static_cast<uint32_t>(at);
        }
    }
    return MR_OK;
}

extern "C" FILE *openRegistryFile2(const char *locale, uint32_t dbtype, uint32_t *fileSize) {
    // The locale becomes part of a file name: it must name a file inside the
    // search directories, never a path of its own.
    if (!locale || !*locale) {
        mrlogprintf(4, KX_LOG_TAG, "openRegistryFile2: refused empty locale\n");
        return nullptr;
    }
    if (std::strchr(locale, kSeparator)) {
        mrlogprintf(4, KX_LOG_TAG, "openRegistryFile2: refused locale with a '/': %s\n", locale);
        return nullptr;
    }
    if (dbtype >= getMrFileStaticPropCount()) {
        mrlogprintf(4, KX_LOG_TAG, "openRegistryFile2: out of range dbtype: %u\n", dbtype);
        return nullptr;
    }

    char name[kNameSize] = {};
    kx::HeapPtr<char> path = kx::heapZeroed<char>(kPathSize);
    if (!path) return nullptr;

    formatName(name, getMrFileStaticProp()[dbtype].pattern, locale);

    // The size of the file opened, from its own descriptor.
    uint32_t openedSize = 0;
    const char *lastTried = path.get();
    FILE *stream = nullptr;
    kx::files::forEachPlace([&](kx::files::Place, const char *directory) {
        if (directory) {
            stream = tryOpenIn(directory, name, path.get(), &openedSize);
        } else {
            lastTried = name;
            stream = tryOpen(name, &openedSize);
        }
        return stream != nullptr;
    });

    if (fileSize) {
        // The size is asked for by path, as the platform library answers
        // it; the path may name another file by now (renamed over since the
        // open), so the size of what was opened is what the caller gets.
        SMGetSizeOfFile(lastTried, fileSize);
        if (stream) *fileSize = openedSize;
    }
    return stream;
}

extern "C" FILE *openRegistryFile(uint32_t mrtype, const char *locale, uint8_t *dbtype,
                                  uint32_t *fileSize) {
    if (mrtype >= mrtToIndexOffsetCount()) {
        mrlogprintf(4, KX_LOG_TAG, "openRegistryFile: out of range mrtype: %u\n", mrtype);
        return nullptr;
    }
    const uint8_t db = mrtToIndexOffset()[mrtype];
    if (dbtype) *dbtype = db;
    return openRegistryFile2(locale, db, fileSize);
}
