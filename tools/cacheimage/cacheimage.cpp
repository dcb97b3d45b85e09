// Cache image builder: the segment layouts of the registry cache, and their
// installation as named objects of the platform support library.
#include "cacheimage.h"

#include "bytes.h"
#include "registry_layout.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "kxsupt.h"

namespace kxcache {
namespace {

namespace layout = kx::cache;

// Appends a blob (length word + bytes) and returns its offset.
uint32_t appendBlob(Image &segment, const Image &bytes) {
    // The offset is taken before the segment grows and counts from its start. A 3-byte blob
    // appended to a 64-byte segment returns 64 and leaves 71 bytes, because no padding is added.
    const uint32_t offset = uint32_t(segment.size());
    segment.resize(segment.size() + 4);
    kx::storeBe32(segment.data() + offset, uint32_t(bytes.size()));
    segment.insert(segment.end(), bytes.begin(), bytes.end());
    return offset;
}

void putSignature(Image &segment, const char *signature) {
    for (size_t i = 0; i < 4; ++i)
        segment[i] = (signature && std::strlen(signature) > i) ? uint8_t(signature[i]) : 0;
    // The promise to mark the segment before it is removed or replaced.
    kx::storeBe16(segment.data() + layout::kMarkAt, layout::kMarkLive);
}

}  // namespace

Image indexBlobOf(const Image &fileImage) {
    namespace file = kx::registry;
    // Must come before the subtraction below, which is unsigned and would wrap for an image
    // shorter than the header.
    if (fileImage.size() < file::kHeaderSize) return {};
    const uint32_t count = kx::loadBe32(fileImage.data() + file::kEntryCountAt);
    // Dividing the bytes present, instead of multiplying the announced count, keeps a huge count
    // from overflowing the check. A partial last entry is rounded away.
    const size_t available = (fileImage.size() - file::kHeaderSize) / file::kEntrySize;
    if (count > available) return {};
    return Image(fileImage.begin() + file::kHeaderSize,
                 fileImage.begin() + file::kHeaderSize + file::kEntrySize * size_t(count));
}

// A null file leaves its offset word at zero. No blob can have that offset, since blobs start
// after the header.
Image buildFullSegment(const char *signature, const LocaleFiles &files, uint16_t localeIndex) {
    Image segment(layout::kFullHeaderSize, 0);
    putSignature(segment, signature);
    kx::storeBe16(segment.data() + layout::kFullLocaleAt, localeIndex);
    for (size_t d = 0; d < files.size(); ++d) {
        if (!files[d]) continue;
        const uint32_t offset = appendBlob(segment, *files[d]);
        kx::storeBe32(segment.data() + layout::fullOffsetAt(uint32_t(d)), offset);
    }
    return segment;
}

Image buildControlSegment(const ControlSpec &control) {
    Image segment(layout::kControlHeaderSize, 0);
    putSignature(segment, layout::kControlSignature);
    kx::storeBe16(segment.data() + layout::kLoadedLocaleAt, control.loadedLocaleIndex);
    for (size_t c = 0; c < control.counters.size(); ++c)
        kx::storeBe16(segment.data() + layout::counterAt(uint32_t(c)), control.counters[c]);
    for (size_t c = 0; c < control.files.size(); ++c)
        for (size_t d = 0; d < control.files[c].size(); ++d) {
            // A null image gets no blob, while one that indexBlobOf rejects still gets a nonzero
            // offset to a blob of length zero.
            if (!control.files[c][d]) continue;
            const uint32_t offset = appendBlob(segment, indexBlobOf(*control.files[c][d]));
            kx::storeBe32(segment.data() + layout::indexOffsetAt(uint32_t(c), uint32_t(d)),
                          offset);
        }
    return segment;
}

uint32_t installSegment(const char *name, const Image &bytes) {
    if (!name || bytes.empty() || bytes.size() > UINT32_MAX) return 0;
    // The clients of the objects' group write the demand counters.
    const unsigned mode = std::strcmp(name, kControlName) == 0 ? layout::kControlMode
                                                                : layout::kSegmentMode;
    // Built complete under a temporary name and only then given its live
    // name: a client never finds a segment whose bytes are still coming.
    const uint32_t handle = SMSharedMemCreateStaged(name, uint32_t(bytes.size()), mode, -1);
    if (handle == 0) return 0;
    void *address = SMSharedMemGetAddressPtr(handle);
    if (!address || SMSharedMemGetSize(handle) != bytes.size()) {
        SMSharedMemDiscard(handle);
        return 0;
    }
    std::memcpy(address, bytes.data(), bytes.size());
    markWithdrawn(name);
    if (SMSharedMemPublish(handle) != 0) {
        SMSharedMemDiscard(handle);
        return 0;
    }
    return handle;
}

// Both creations are attempted even if the first fails, and a false result does not undo the one
// that worked. The handles are given up at once; removeAll removes the objects by name.
bool installLockAndEvent() {
    const uint32_t lock = SMRWLCreateService(kLockName, layout::kLockMode, -1);
    if (lock != 0) SMRWLDestroy(lock);
    const uint32_t event = SMEventCreateService(kEventName, layout::kEventMode, -1);
    if (event != 0) SMEventDestroy(event);
    return lock != 0 && event != 0;
}

void markWithdrawn(const char *name) {
    // Opened by its file, not through SMSharedMemOpen: the platform refuses
    // a segment with a second name (a hard link), and such a segment must be
    // marked all the more, or the clients that keep it would serve it for
    // ever after it is replaced.
    char path[SM_OBJECT_PATH_SIZE];
    if (SMObjectPath(name, SM_KIND_SEGMENT, path, sizeof path) != 0) return;
    const int fd = open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    void *page = MAP_FAILED;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= off_t{layout::kMarkAt + 2})
        page = mmap(nullptr, layout::kMarkAt + 2, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (page != MAP_FAILED) {
        auto *mark = static_cast<uint8_t *>(page) + layout::kMarkAt;
        if (kx::loadBe16(mark) == layout::kMarkLive) {
            uint8_t bytes[2];
            kx::storeBe16(bytes, layout::kMarkWithdrawn);
            uint16_t word;
            std::memcpy(&word, bytes, sizeof word);
            // Seen by every client before the removal or the rename that
            // follows has returned.
            __atomic_store_n(reinterpret_cast<uint16_t *>(mark), word, __ATOMIC_SEQ_CST);
            __atomic_thread_fence(__ATOMIC_SEQ_CST);
        }
        munmap(page, layout::kMarkAt + 2);
    }
    close(fd);
}

int removeSegment(const char *name) {
    markWithdrawn(name);
    return SMSharedMemRemove(name);
}

void removeAll() {
    removeSegment(kControlName);
    removeSegment(kEnglishName);
    removeSegment(kNonEnglishName);
    SMRWLRemove(kLockName);
    SMEventRemove(kEventName);
}

}  // namespace kxcache
