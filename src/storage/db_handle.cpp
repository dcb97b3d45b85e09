// The registry database handle: one read cursor over a registry database,
// served by the shared-memory cache when it can, otherwise by the registry
// file. A handle that the cache serves with the index blob only turns into a
// file handle at its first seek, when a record is wanted.
//
// That switch is also where the handle makes sure the cached index still
// describes the file it opens: the service read the index when it loaded
// the file, and a lookup held up past the service's grace period may open a
// newer file, whose records lie elsewhere. The handle compares the file's
// entry count and the sought entry's slot with the cached index (read with
// pread on the new descriptor: the stream does not move, and no exported
// call is made); when they differ it seeks through the file's own index.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "support/bytes.h"
#include "support/heap.h"
#include "support/registry_layout.h"
#include "support/registry_walk.h"

namespace {

using kx::registry::kEntrySize;
using kx::registry::kHeaderSize;
using kx::registry::kRecordOffsetAt;

FILE *streamOf(const MrDBHandle *handle) { return static_cast<FILE *>(handle->source); }
MrCache *cacheOf(const MrDBHandle *handle) { return static_cast<MrCache *>(handle->source); }

bool servedByCache(uint32_t kind) {
    return kind == MRH_CACHE_ENGLISH || kind == MRH_CACHE_NONENGLISH || kind == MRH_CACHE_INDEX;
}

// Per-thread state of the handles, two pointers. The initial-exec model
// keeps it in the thread's static block: no call into the dynamic loader
// (__tls_get_addr), whose library the shared library does not link.
#define KX_THREAD_STATE thread_local __attribute__((tls_model("initial-exec")))

// The handle, in this thread, whose last switch found its file replaced.
KX_THREAD_STATE const MrDBHandle *t_replaced = nullptr;

uint32_t offsetOf(const uint8_t *entry) { return kx::loadBe24(entry + kRecordOffsetAt); }

// What the cached index says of the record a seek goes to: its entry (key
// and record offset) and the entry's slot, in an index of `count` entries.
struct Sought {
    bool named = false;  // the cached index names a record at the offset
    uint32_t count = 0;
    uint32_t slot = 0;
    uint8_t entry[kEntrySize] = {};
};

// The handle, in this thread, whose reader said which entry of the cached
// index its next seek is for (see kxNoteSoughtSlot), and that entry's slot.
KX_THREAD_STATE const MrDBHandle *t_hinted = nullptr;
KX_THREAD_STATE uint32_t t_hintedSlot = 0;

// The entry of the cached index whose record lies at `offset`: the slot the
// reader named, when that entry's record lies there; otherwise found by a
// binary search over the record offsets (registry files keep their records
// in the order of their index), or, for an index in another order, by a
// walk.
Sought soughtEntry(const MrCache *cache, uint32_t offset, const uint32_t *hinted) {
    Sought sought;
    const uint8_t *bytes = nullptr;
    uint32_t length = 0;
    if (!kxCacheServedBytes(cache, &bytes, &length)) return sought;
    sought.count = length / kEntrySize;
    if (hinted && *hinted < sought.count &&
        offsetOf(bytes + size_t{kEntrySize} * *hinted) == offset) {
        sought.named = true;
        sought.slot = *hinted;
        std::memcpy(sought.entry, bytes + size_t{kEntrySize} * sought.slot, kEntrySize);
        return sought;
    }
    uint32_t low = 0, high = sought.count;
    while (low < high) {
        const uint32_t mid = low + (high - low) / 2;
        if (offsetOf(bytes + size_t{kEntrySize} * mid) < offset)
            low = mid + 1;
        else
            high = mid;
    }
    uint32_t slot = low;
    if (slot >= sought.count || offsetOf(bytes + size_t{kEntrySize} * slot) != offset) {
        for (slot = 0; slot < sought.count; ++slot)
            if (offsetOf(bytes + size_t{kEntrySize} * slot) == offset) break;
        if (slot == sought.count) return sought;
    }
    sought.named = true;
    sought.slot = slot;
    std::memcpy(sought.entry, bytes + size_t{kEntrySize} * slot, kEntrySize);
    return sought;
}

// Reads up to `size` bytes at `at` without moving the descriptor's
// position; the number read, less only at the end of the file or on an
// error.
size_t readAt(int fd, void *buffer, size_t size, uint64_t at) {
    auto *to = static_cast<uint8_t *>(buffer);
    size_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(fd, to + done, size - done, static_cast<off_t>(at + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<size_t>(got);
    }
    return done;
}

bool readAllAt(int fd, void *buffer, size_t size, uint64_t at) {
    return readAt(fd, buffer, size, at) == size;
}

bool sameEntry(const uint8_t *a, const uint8_t *b) {
    // The key and the record offset; the reserved byte between is not read.
    return kx::loadBe32(a) == kx::loadBe32(b) && offsetOf(a) == offsetOf(b);
}

// An entry that ends within this many bytes of the start is read with the
// header in one call (one page: cheaper than a second call).
constexpr uint64_t kOneReadSpan = 4096;

// Whether the file at `fd` holds the sought entry where the cached index
// has it, in an index of as many entries; `header` receives its header.
bool fileFits(int fd, uint32_t dbtype, const Sought &sought, uint8_t (&header)[kHeaderSize]) {
    const uint64_t entryAt = kHeaderSize + uint64_t{kEntrySize} * sought.slot;
    uint8_t stored[kEntrySize];
    if (entryAt + kEntrySize <= kOneReadSpan) {
        uint8_t head[kOneReadSpan];
        const size_t got = readAt(fd, head, static_cast<size_t>(entryAt + kEntrySize), 0);
        if (got >= kHeaderSize) std::memcpy(header, head, kHeaderSize);
        if (got < entryAt + kEntrySize) return false;
        std::memcpy(stored, head + entryAt, kEntrySize);
    } else if (!readAllAt(fd, header, kHeaderSize, 0) ||
               kx::loadBe32(header + kx::registry::kEntryCountAt) != sought.count ||
               !readAllAt(fd, stored, kEntrySize, entryAt)) {
        return false;
    }
    return kx::registry::signatureIs(header, dbtype) &&
           kx::loadBe32(header + kx::registry::kEntryCountAt) == sought.count &&
           sameEntry(stored, sought.entry);
}

// The file's own index, read with pread behind its header; false when the
// file has no readable index.
bool readOwnIndex(int fd, uint32_t dbtype, const uint8_t (&header)[kHeaderSize],
                  kx::HeapPtr<uint8_t> &index, uint32_t &count) {
    struct stat st;
    if (!kx::registry::signatureIs(header, dbtype) || ::fstat(fd, &st) != 0 || st.st_size < kHeaderSize)
        return false;
    count = kx::loadBe32(header + kx::registry::kEntryCountAt);
    if (count > (static_cast<uint64_t>(st.st_size) - kHeaderSize) / kEntrySize) return false;
    const size_t size = size_t{count} * kEntrySize;
    index = kx::heapUnfilled(size);
    return index && readAllAt(fd, index.get(), size, kHeaderSize);
}

// Whether the file's whole index is the cached one (`cached`, of the sought
// entry's count of entries); `header` receives the file's header, `index`
// its index when it was read.
bool wholeIndexFits(int fd, uint32_t dbtype, const Sought &sought, const uint8_t *cached,
                    uint8_t (&header)[kHeaderSize], kx::HeapPtr<uint8_t> &index) {
    if (!readAllAt(fd, header, kHeaderSize, 0) || !kx::registry::signatureIs(header, dbtype) ||
        kx::loadBe32(header + kx::registry::kEntryCountAt) != sought.count)
        return false;
    const size_t size = size_t{sought.count} * kEntrySize;
    index = kx::heapUnfilled(size);
    if (!index || !readAllAt(fd, index.get(), size, kHeaderSize)) {
        index.reset();
        return false;
    }
    for (uint32_t i = 0; i < sought.count; ++i)
        if (!sameEntry(index.get() + size_t{kEntrySize} * i, cached + size_t{kEntrySize} * i))
            return false;
    return true;
}

// The handle, in this thread, whose reader goes through every entry of its
// cached index (see kxCheckWholeIndex).
KX_THREAD_STATE const MrDBHandle *t_whole = nullptr;

// The first seek of an index-only handle: the switch to its registry file.
// The handle is of kind 1 afterwards, with a stream or, when the file opens
// nowhere, without.
int32_t switchToFile(MrDBHandle *handle, int32_t offset, int32_t whence) {
    MrCache *cache = cacheOf(handle);
    const bool whole = t_whole == handle;
    t_whole = nullptr;
    const uint32_t hintedSlot = t_hintedSlot;
    const bool hinted = t_hinted == handle;
    t_hinted = nullptr;
    // Taken while the cached index is still attached.
    const Sought sought = whence == SEEK_SET && offset >= 0
                              ? soughtEntry(cache, static_cast<uint32_t>(offset),
                                            hinted ? &hintedSlot : nullptr)
                              : Sought{};
    kx::HeapPtr<uint8_t> cached;
    if (sought.named && whole) {
        const uint8_t *bytes = nullptr;
        uint32_t length = 0;
        if (kxCacheServedBytes(cache, &bytes, &length)) {
            cached = kx::heapUnfilled(size_t{sought.count} * kEntrySize);
            if (cached) std::memcpy(cached.get(), bytes, size_t{sought.count} * kEntrySize);
        }
    }
    MrCCloseCache(cache);
    handle->source = nullptr;
    handle->kind = MRH_FILE;
    uint32_t fileSize = 0;
    FILE *stream = openRegistryFile2(kxShow(getLocaleByIndex(handle->localeIndex)),
                                     handle->dbtype, &fileSize);
    handle->source = stream;
    if (!stream) return -1;
    if (!sought.named) return std::fseek(stream, offset, whence);

    const int fd = ::fileno(stream);
    uint8_t header[kHeaderSize] = {};
    kx::HeapPtr<uint8_t> index;
    bool fits = false;
    if (fd >= 0) {
        fits = cached ? wholeIndexFits(fd, handle->dbtype, sought, cached.get(), header, index)
                      : !whole && fileFits(fd, handle->dbtype, sought, header);
    }
    if (!fits) {
        mrlogprintf(3, KX_LOG_TAG,
                    "fseekMrDBHandle: registry file changed after its cached index, reading its own index\n");
        t_replaced = handle;
        uint32_t count = sought.count;
        const uint8_t *ownEntry = nullptr;
        if (fd < 0 || (!index && !readOwnIndex(fd, handle->dbtype, header, index, count)) ||
            !(ownEntry = kx::registry::findEntry(index.get(), count, kx::loadBe32(sought.entry)))) {
            mrlogprintf(3, KX_LOG_TAG, "fseekMrDBHandle: key %X is not in the registry file\n",
                        kx::loadBe32(sought.entry));
            errno = ENOENT;
            return -1;
        }
        offset = static_cast<int32_t>(offsetOf(ownEntry));
    }
    return std::fseek(stream, offset, whence);
}

}  // namespace

KxHandleIndex kxHandleIndexOf(const MrDBHandle *handle, uint32_t *size) {
    if (handle->kind != MRH_CACHE_INDEX) return KxHandleIndex::inHeader;
    const uint8_t *bytes = nullptr;
    if (!kxCacheServedBytes(cacheOf(handle), &bytes, size)) return KxHandleIndex::missing;
    return KxHandleIndex::cached;
}

void kxCheckWholeIndex(const MrDBHandle *handle) { t_whole = handle; }

void kxNoteSoughtSlot(const MrDBHandle *handle, uint32_t slot) {
    t_hinted = handle;
    t_hintedSlot = slot;
}

bool kxIndexReplaced(const MrDBHandle *handle) {
    if (!handle || t_replaced != handle) return false;
    t_replaced = nullptr;
    return true;
}

extern "C" MrDBHandle *openMrDBHandle(uint32_t mrtype, const char *locale, uint32_t *fileSize) {
    if (mrtype >= mrtToIndexOffsetCount()) {
        mrlogprintf(4, KX_LOG_TAG, "openMrDBHandle: out of range mrtype: %s\n", mrtName(mrtype));
        return nullptr;
    }
    const char *resolved = getValidLocale(locale);
    if (!resolved) {
        mrlogprintf(4, KX_LOG_TAG, "openMrDBHandle: failed to resolve locale: %s\n",
                    kxShow(locale));
        return nullptr;
    }
    MrDBHandle *handle = static_cast<MrDBHandle *>(kx::zeroedBlock(sizeof(MrDBHandle)));
    if (!handle) return nullptr;
    handle->dbtype = mrtToIndexOffset()[mrtype];
    handle->localeIndex = getLocaleIndex(resolved);

    if (MrCache *cache = MrCOpenCache(handle->localeIndex, handle->dbtype, &handle->kind)) {
        handle->source = cache;
        return handle;
    }
    handle->kind = MRH_FILE;
    if (FILE *stream = openRegistryFile(mrtype, resolved, nullptr, fileSize)) {
        handle->source = stream;
        return handle;
    }
    mrlogprintf(2, KX_LOG_TAG, "openMrDBHandle: failed open cache or file type: %s lang: %s\n",
                mrtName(mrtype), kxShow(locale));
    std::free(handle);
    return nullptr;
}

extern "C" void closeMrDBHandle(MrDBHandle *handle) {
    if (!handle) return;
    if (t_replaced == handle) t_replaced = nullptr;
    if (t_whole == handle) t_whole = nullptr;
    if (t_hinted == handle) t_hinted = nullptr;
    if (handle->kind == MRH_FILE) {
        if (handle->source) std::fclose(streamOf(handle));
    } else {
        MrCCloseCache(cacheOf(handle));
    }
    std::free(handle);
}

extern "C" int32_t fseekMrDBHandle(MrDBHandle *handle, int32_t offset, int32_t whence) {
    if (!handle) return -1;
    if (handle->kind == MRH_CACHE_INDEX) return switchToFile(handle, offset, whence);
    if (handle->kind == MRH_FILE) {
        if (!handle->source) {
            mrlogprintf(3, KX_LOG_TAG, "fseekMrDBHandle: handle has no registry file to seek\n");
            return -1;
        }
        return std::fseek(streamOf(handle), offset, whence);
    }
    if (!servedByCache(handle->kind)) return -1;
    return fseekMrCache(cacheOf(handle), static_cast<uint32_t>(offset),
                        static_cast<uint16_t>(whence));
}

extern "C" int32_t readAndAdvanceMrDBHandle(void *buffer, uint32_t size, MrDBHandle *handle,
                                            uint32_t *position) {
    if (!handle) return MR_ERR_READ;
    if (handle->kind == MRH_FILE) {
        if (!handle->source) {
            mrlogprintf(3, KX_LOG_TAG,
                        "readAndAdvanceMrDBHandle: handle has no registry file to read\n");
            return MR_ERR_READ;
        }
        return readAndAdvanceMrFile(buffer, size, streamOf(handle), position);
    }
    if (!servedByCache(handle->kind)) return MR_ERR_READ;
    return readAndAdvanceMrCache(buffer, size, cacheOf(handle), position);
}
