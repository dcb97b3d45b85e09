// Client side of the shared-memory registry cache: attaches the segments
// that the cache service keeps, finds the blob of one registry database of
// one locale, and serves it as a byte stream with a read cursor.
//
// Segments come from another program and are read as untrusted bytes: every
// table entry, offset and blob length is checked against the size of the
// attached segment before anything behind it is touched, and a read never
// goes past the segment's end.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "internal.h"
#include "kxsupt.h"
#include "storage/cache_kept.h"
#include "storage/platform_extensions.h"
#include "support/bytes.h"
#include "support/heap.h"
#include "support/cache_layout.h"


namespace {

using kx::cache::kControlName;
using kx::cache::kEnglishName;
using kx::cache::kEventName;
using kx::cache::kLockName;
using kx::cache::kNonEnglishName;

using kx::cache::kControlHeaderSize;
using kx::cache::kDbtypeCount;
using kx::cache::kDemandThreshold;
using kx::cache::kFullHeaderSize;
using kx::cache::kLoadedLocaleAt;
using kx::cache::kMaxLocaleIndex;

// An object that the platform layer refused (its owner or mode would let
// another user forge or block lookups) was treated as absent; says which,
// once per refusal, on the path that gives up because of it.
void reportRefusal() {
    char text[320];
    if (SMTakeRefusal && SMTakeRefusal(text, sizeof text))
        mrlogprintf(2, KX_LOG_TAG, "MrCOpenCache: untrusted cache object %s, ignoring\n", text);
}

// The record that MrCOpenCache hands out: the caller's MrCache, then what
// the open attached (kept or the record's own), so that reads are bounded
// without asking the platform again.
struct CacheRecord {
    MrCache cache;
    kx::kept::Use attached;
};
CacheRecord &recordOf(MrCache *cache) { return *reinterpret_cast<CacheRecord *>(cache); }
const CacheRecord &recordOf(const MrCache *cache) {
    return *reinterpret_cast<const CacheRecord *>(cache);
}

// Releases a record on every early return, through the exported close.
struct CacheCloser {
    void operator()(MrCache *cache) const { MrCCloseCache(cache); }
};
using CachePtr = std::unique_ptr<MrCache, CacheCloser>;

// The lock handle of one open, with the read lock when it is held. Released
// in the order read lock, then handle; the destructor does it on the paths
// that give up under the lock.
class ControlLock {
  public:
    ControlLock() = default;
    ControlLock(const ControlLock &) = delete;
    ControlLock &operator=(const ControlLock &) = delete;
    ~ControlLock() { release(); }

    bool create() {
        handle_ = SMRWLCreate(kLockName);
        return handle_ != 0;
    }
    bool readLock() {
        held_ = SMRWLReadLockGet(handle_, -1) == 0;
        return held_;
    }
    void release() {
        if (held_) SMRWLReadLockRelease(handle_);
        held_ = false;
        if (handle_ != 0) SMRWLDestroy(handle_);
        handle_ = 0;
    }

  private:
    uint32_t handle_ = 0;
    bool held_ = false;
};

// An attached segment as bytes that may be read: its size as the platform
// tells it, or kUnknownSize where it cannot (only the segment's own tables
// and blob lengths bound the reads then).
constexpr uint32_t kUnknownSize = UINT32_MAX;
struct SegmentView {
    uint8_t *base = nullptr;
    uint32_t size = 0;
};

SegmentView viewOf(uint32_t segment) {
    SegmentView view;
    void *base = nullptr;
    if (SMSharedMemGetView) {
        if (SMSharedMemGetView(segment, &base, &view.size) != 0 || !base) return SegmentView{};
    } else {
        base = SMSharedMemGetAddressPtr(segment);
        if (!base) return SegmentView{};
        view.size = kUnknownSize;
    }
    view.base = static_cast<uint8_t *>(base);
    return view;
}

// The platform layer could not watch /dev/shm and probes instead: said
// once per process.
void reportWatchNotice() {
    char text[192];
    if (SMTakeWatchNotice && SMTakeWatchNotice(text, sizeof text))
        mrlogprintf(4, KX_LOG_TAG, "MrCOpenCache: %s\n", text);
}

// One look at the platform's watch on /dev/shm for all the attachments of
// one open (lock, control, segment, event), made before the first of them.
// An open whose segments are all kept, and still marked live, needs no look
// (unlooked(): the lock and the event rely on the watch as last looked at);
// one that attaches a segment looks first (looked()).
class PlatformView {
  public:
    PlatformView() = default;
    ~PlatformView() { end(); }
    PlatformView(const PlatformView &) = delete;
    PlatformView &operator=(const PlatformView &) = delete;

    void unlooked() {
        if (state_ != kNone) return;
        if (SMViewBeginUnlooked && SMViewEnd) {
            SMViewBeginUnlooked();
            state_ = kUnlooked;
        } else {
            looked();
        }
    }
    void looked() {
        if (state_ == kLooked) return;
        end();
        if (SMViewBegin && SMViewEnd) SMViewBegin();
        state_ = kLooked;
    }

  private:
    void end() {
        if (state_ == kNone) return;
        if (SMViewEnd) SMViewEnd();
        if (state_ == kLooked) reportWatchNotice();
        state_ = kNone;
    }
    enum { kNone, kUnlooked, kLooked } state_ = kNone;
};

// Attaches the segment `name` for the record: this thread's kept
// attachment when it serves, otherwise through the platform (after a look).
// False when it cannot be attached; the caller logs that.
bool attach(MrCache &cache, PlatformView &view, kx::kept::Slot slot, const char *name) {
    CacheRecord &record = recordOf(&cache);
    if (kx::kept::use(slot, record.attached)) {
        cache.segment = record.attached.handle;
        return true;
    }
    view.looked();
    const uint32_t handle = SMSharedMemOpen(name);
    if (handle == 0) return false;
    cache.segment = handle;
    const SegmentView segment = viewOf(handle);
    record.attached.handle = handle;
    record.attached.base = segment.base;
    record.attached.size = segment.size;
    // A platform that cannot say attaches the control segment writable.
    record.attached.writable = !SMSharedMemIsWritable || SMSharedMemIsWritable(handle);
    return true;
}

// The record's segment passed the open's checks: kept for the next lookups
// when it carries the live mark (and was not kept already).
void keep(MrCache &cache, kx::kept::Slot slot) {
    CacheRecord &record = recordOf(&cache);
    if (record.attached.base) kx::kept::adopt(slot, record.attached);
}

// Ends the record's attachment (the kept one's use, or its own handle).
void detach(MrCache &cache) {
    CacheRecord &record = recordOf(&cache);
    if (record.attached.hold) kx::kept::release(record.attached.hold);
    else if (cache.segment != 0) SMSharedMemFree(cache.segment);
    record.attached = kx::kept::Use{};
    cache.segment = 0;
}

SegmentView attachedView(const MrCache &cache) {
    const CacheRecord &record = recordOf(&cache);
    SegmentView view;
    view.base = record.attached.base;
    view.size = view.base ? record.attached.size : 0;
    return view;
}

// The one place where a segment's contents are rejected as malformed.
void segmentFault(const char *segment, const char *what, uint32_t value, uint32_t size) {
    mrlogprintf(2, KX_LOG_TAG, "MrCOpenCache: malformed segment %s: %s %u, segment size: %u\n",
                segment, what, value, size);
}

bool signatureMatches(const SegmentView &view, const char expected[5]) {
    if (kx::loadBe32(view.base) == kx::cache::signatureWord(expected)) return true;
    mrlogprintf(2, KX_LOG_TAG, "MrCOpenCache: failed signature check, found: %c%c%c%c\n",
                view.base[0], view.base[1], view.base[2], view.base[3]);
    return false;
}

// Points the record at the blob at `offset`: a length word and that many
// bytes, all after the segment's tables and inside the segment.
bool locateBlob(MrCache &cache, const SegmentView &view, uint32_t offset, uint32_t tablesEnd,
                const char *segment) {
    kx::ByteReader reader(view.base, view.size);
    uint32_t length = 0;
    if (offset < tablesEnd || !reader.seek(offset) || !reader.be32(length)) {
        segmentFault(segment, "blob offset out of range:", offset, view.size);
        return false;
    }
    if (!reader.skip(length)) {
        segmentFault(segment, "blob length out of range:", length, view.size);
        return false;
    }
    cache.blob = view.base + offset;
    cache.cursor = cache.blob + 4;
    return true;
}

// The demand counters are written by every client, in this process and in
// others, under a shared lock: a plain read, add and write, as the service
// expects it. Byte-wise relaxed atomics keep the threads of this process
// that count at the same moment well defined; one unit may still be lost.
uint16_t loadCounter(const uint8_t *p) {
    const unsigned hi = __atomic_load_n(p, __ATOMIC_RELAXED);
    const unsigned lo = __atomic_load_n(p + 1, __ATOMIC_RELAXED);
    return static_cast<uint16_t>((hi << 8) | lo);
}
void storeCounter(uint8_t *p, uint16_t value) {
    __atomic_store_n(p, static_cast<uint8_t>(value >> 8), __ATOMIC_RELAXED);
    __atomic_store_n(p + 1, static_cast<uint8_t>(value), __ATOMIC_RELAXED);
}

// Counts one unit of demand for ctrlidx and, from the threshold on, wakes
// the service's worker. Called under the read lock.
void countDemand(uint8_t *counter, uint32_t ctrlidx) {
    const uint16_t count = static_cast<uint16_t>(loadCounter(counter) + 1u);
    storeCounter(counter, count);
    if (count < kDemandThreshold) return;
    const uint32_t event = SMEventOpen(kEventName);
    if (event == 0) {
        reportRefusal();
        mrlogprintf(2, KX_LOG_TAG, "MrCOpenCache: failed to open event semaphore\n");
        return;
    }
    mrlogprintf(1, KX_LOG_TAG, "MrCOpenCache: sending event signal to worker thread ctrlidx: %u\n",
                ctrlidx);
    SMEventSet(event);
    SMEventDestroy(event);
}

// Checks an attached full segment (English or non-English) and reads the
// offset of the image of dbtype. False when the segment is too small for its
// header or carries another signature (logged); an offset of 0 means the
// segment holds no image of that dbtype, which the caller reports.
bool fullImageOffset(const SegmentView &view, const char *segment, const char signature[5],
                     uint32_t dbtype, uint32_t &offset) {
    if (view.size < kFullHeaderSize) {
        segmentFault(segment, "too small for its header, need", kFullHeaderSize, view.size);
        return false;
    }
    if (!signatureMatches(view, signature)) return false;
    offset = kx::loadBe32(view.base + kx::cache::fullOffsetAt(dbtype));
    return true;
}

MrCache *openEnglish(CachePtr cache, PlatformView &platform, uint32_t dbtype, uint32_t *kind) {
    const char *en = kxShow(getLocaleByIndex(0));
    *kind = MRH_CACHE_ENGLISH;
    if (!attach(*cache, platform, kx::kept::kEnglish, kEnglishName)) {
        reportRefusal();
        mrlogprintf(4, KX_LOG_TAG, "MrCOpenCache: failed SMSharedMemOpen %s dbtype: %u, ignoring\n",
                    en, dbtype);
        return nullptr;
    }
    const SegmentView view = attachedView(*cache);
    uint32_t offset = 0;
    if (!fullImageOffset(view, kEnglishName, kx::cache::kEnglishSignature, dbtype, offset))
        return nullptr;
    if (offset == 0) {
        mrlogprintf(2, KX_LOG_TAG, "MrCOpenCache: MrFile offset empty dbtype: %u language: %s\n",
                    dbtype, en);
        return nullptr;
    }
    if (!locateBlob(*cache, view, offset, kFullHeaderSize, kEnglishName)) return nullptr;
    keep(*cache, kx::kept::kEnglish);
    mrlogprintf(1, KX_LOG_TAG, "Cache opened, using %s full cache\n", en);
    return cache.release();
}

// The non-English segment; the control segment and the lock are already
// released.
MrCache *openNonEnglish(CachePtr cache, PlatformView &platform, uint16_t localeIndex,
                        uint32_t dbtype, uint32_t *kind) {
    *kind = MRH_CACHE_NONENGLISH;
    if (!attach(*cache, platform, kx::kept::kNonEnglish, kNonEnglishName)) {
        reportRefusal();
        mrlogprintf(4, KX_LOG_TAG,
                    "MrCOpenCache: failed SMSharedMemOpen NONENGLISH dbtype: %u, ignoring\n",
                    dbtype);
        return nullptr;
    }
    const SegmentView view = attachedView(*cache);
    uint32_t offset = 0;
    if (!fullImageOffset(view, kNonEnglishName, kx::cache::kNonEnglishSignature, dbtype, offset))
        return nullptr;
    // The control named this locale when it was read, but the service may
    // have switched since: a segment that says it holds another locale is
    // not served (the lookup reads the file).
    const uint16_t holds = kx::loadBe16(view.base + kx::cache::kFullLocaleAt);
    if (holds != 0 && holds != localeIndex) {
        mrlogprintf(3, KX_LOG_TAG,
                    "MrCOpenCache: non-English segment holds localeIndex: %hu, not %hu, ignoring\n", holds,
                    localeIndex);
        return nullptr;
    }
    if (offset == 0) {
        mrlogprintf(2, KX_LOG_TAG, "MrCOpenCache: MrFile offset empty dbtype: %u localeIndex: %hu\n",
                    dbtype, localeIndex);
        return nullptr;
    }
    if (!locateBlob(*cache, view, offset, kFullHeaderSize, kNonEnglishName)) return nullptr;
    keep(*cache, kx::kept::kNonEnglish);
    mrlogprintf(1, KX_LOG_TAG, "Cache opened, using %s full cache\n",
                kxShow(getLocaleByIndex(localeIndex)));
    return cache.release();
}

MrCache *openViaControl(CachePtr cache, PlatformView &platform, uint16_t localeIndex,
                        uint32_t dbtype, uint32_t *kind) {
    // With the control segment kept and live, the lock relies on the watch
    // as last looked at: the service makes a new lock only with a new
    // control segment, and marks the old one first.
    if (kx::kept::usable(kx::kept::kControl)) platform.unlooked();
    else platform.looked();
    ControlLock lock;
    if (!lock.create()) {
        reportRefusal();
        mrlogprintf(2, KX_LOG_TAG,
                    "MrCOpenCache: failed to create RW lock, check runtime and IPC permissions\n");
        return nullptr;
    }
    if (!lock.readLock()) {
        reportRefusal();
        mrlogprintf(2, KX_LOG_TAG,
                    "MrCOpenCache: failed to take the RW lock for reading, ignoring\n");
        return nullptr;
    }
    *kind = MRH_CACHE_INDEX;
    if (!attach(*cache, platform, kx::kept::kControl, kControlName)) {
        reportRefusal();
        mrlogprintf(4, KX_LOG_TAG,
                    "MrCOpenCache: failed SMSharedMemOpen CONTROL dbtype: %u, ignoring\n", dbtype);
        return nullptr;
    }
    const SegmentView view = attachedView(*cache);
    if (view.size < kControlHeaderSize) {
        segmentFault(kControlName, "too small for its header, need", kControlHeaderSize, view.size);
        return nullptr;
    }
    if (!signatureMatches(view, kx::cache::kControlSignature)) return nullptr;

    if (kx::loadBe16(view.base + kLoadedLocaleAt) == localeIndex) {
        keep(*cache, kx::kept::kControl);
        detach(*cache);
        lock.release();
        return openNonEnglish(std::move(cache), platform, localeIndex, dbtype, kind);
    }

    const uint32_t ctrlidx = static_cast<uint16_t>(localeIndex - 1u);
    const uint32_t offset = kx::loadBe32(view.base + kx::cache::indexOffsetAt(ctrlidx, dbtype));
    if (offset == 0) {
        mrlogprintf(3, KX_LOG_TAG,
                    "MrCOpenCache: MrIndex offset empty dbtype: %u localeIndex: %hu, ignoring\n",
                    dbtype, localeIndex);
        return nullptr;
    }
    if (!locateBlob(*cache, view, offset, kControlHeaderSize, kControlName)) return nullptr;
    keep(*cache, kx::kept::kControl);

    uint8_t *counter = view.base + kx::cache::counterAt(ctrlidx);
    if (recordOf(cache.get()).attached.writable) {
        countDemand(counter, ctrlidx);
    } else {
        // Writing a read-only mapping would kill the process: serve the
        // index, but the service does not learn of this demand.
        mrlogprintf(4, KX_LOG_TAG,
                    "MrCOpenCache: control segment is read-only, demand not counted ctrlidx: %u\n",
                    ctrlidx);
    }
    lock.release();
    mrlogprintf(1, KX_LOG_TAG, "Cache opened, using %s FILE index counter: %u\n",
                kxShow(getLocaleByIndex(localeIndex)), unsigned{loadCounter(counter)});
    return cache.release();
}

// The bytes of the record's blob that can be served: its length word, cut
// to what the attached segment really holds behind it (the service may not
// shrink a blob under its readers, but a reader never trusts that). False
// when the record has no blob or its blob is not inside its segment.
bool servedLength(const MrCache *cache, uint32_t &length, uint32_t &position) {
    if (!cache || !cache->blob) return false;
    uint32_t available = UINT32_MAX;
    if (cache->segment != 0) {
        const SegmentView view = attachedView(*cache);
        const uintptr_t base = reinterpret_cast<uintptr_t>(view.base);
        const uintptr_t blob = reinterpret_cast<uintptr_t>(cache->blob);
        if (!view.base || blob < base || blob - base > view.size || view.size - (blob - base) < 4)
            return false;
        available = view.size - static_cast<uint32_t>(blob - base) - 4;
    }
    length = kx::loadBe32(cache->blob);
    if (length > available) length = available;
    const uintptr_t at = reinterpret_cast<uintptr_t>(cache->cursor) -
                         reinterpret_cast<uintptr_t>(cache->blob);
    if (reinterpret_cast<uintptr_t>(cache->cursor) < reinterpret_cast<uintptr_t>(cache->blob) ||
        at < 4 || at - 4 > length)
        return false;
    position = static_cast<uint32_t>(at - 4);
    return true;
}

}  // namespace

// See internal.h: the served bytes of a record, for the handle's own
// look at a cached index; the cursor does not move.
bool kxCacheServedBytes(const MrCache *cache, const uint8_t **bytes, uint32_t *length) {
    uint32_t at = 0;
    if (!servedLength(cache, *length, at)) return false;
    *bytes = cache->blob + 4;
    return true;
}

extern "C" MrCache *MrCOpenCache(uint16_t localeIndex, uint32_t dbtype, uint32_t *kind) {
    // The segments have offset slots for three database types and the
    // control segment for five non-English locales: nothing else is looked
    // up.
    if (localeIndex > kMaxLocaleIndex || dbtype >= kDbtypeCount) {
        mrlogprintf(3, KX_LOG_TAG, "MrCOpenCache: out of range localeIndex: %hu dbtype: %u\n",
                    localeIndex, dbtype);
        return nullptr;
    }
    CachePtr cache(static_cast<MrCache *>(kx::zeroedBlock(sizeof(CacheRecord))));
    if (!cache) return nullptr;
    PlatformView platform;
    uint32_t unreported = 0;
    if (!kind) kind = &unreported;
    if (localeIndex == 0) return openEnglish(std::move(cache), platform, dbtype, kind);
    return openViaControl(std::move(cache), platform, localeIndex, dbtype, kind);
}

extern "C" int32_t readAndAdvanceMrCache(void *buffer, uint32_t size, MrCache *cache,
                                         uint32_t *position) {
    uint32_t length = 0;
    uint32_t at = 0;
    if (!servedLength(cache, length, at)) return MR_ERR_READ;
    const uint32_t remaining = length - at;
    if (size > remaining) {
        mrlogprintf(3, KX_LOG_TAG, "readAndAdvanceMrCache: request size: %u > source size: %u\n",
                    size, remaining);
        return MR_ERR_READ;
    }
    if (size != 0) {
        if (!buffer) return MR_ERR_READ;
        std::memcpy(buffer, cache->cursor, size);
        cache->cursor += size;
    }
    if (position) *position = at + size + 4;
    return MR_OK;
}

extern "C" int32_t fseekMrCache(MrCache *cache, uint32_t offset, uint16_t whence) {
    uint32_t length = 0;
    uint32_t at = 0;
    if (!servedLength(cache, length, at)) return -1;
    uint32_t target = 0;
    switch (whence) {
    case 0:
        if (offset > length) return -1;
        target = offset;
        break;
    case 1:
        if (offset > length - at) return -1;
        target = at + offset;
        break;
    case 2:
        if (offset > length) return -1;
        target = length - offset;
        break;
    default:
        return -1;
    }
    cache->cursor = cache->blob + 4 + target;
    return 0;
}

extern "C" void MrCCloseCache(MrCache *cache) {
    if (!cache) return;
    detach(*cache);
    std::free(cache);
}
