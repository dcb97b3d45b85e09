// The registry database handle: one read cursor over a registry database,
// served by the shared-memory cache when it can, otherwise by the registry
// file. A handle that the cache serves with the index blob only turns into a
// file handle at its first seek, when a record is wanted.
#include <cstdio>
#include <cstdlib>

#include "internal.h"
#include "support/heap.h"

namespace {

FILE *streamOf(const MrDBHandle *handle) { return static_cast<FILE *>(handle->source); }
MrCache *cacheOf(const MrDBHandle *handle) { return static_cast<MrCache *>(handle->source); }

bool servedByCache(uint32_t kind) {
    return kind == MRH_CACHE_ENGLISH || kind == MRH_CACHE_NONENGLISH || kind == MRH_CACHE_INDEX;
}

// The switch of an index-only handle to its registry file; the handle is of
// kind 1 afterwards, with a stream or, when the file opens nowhere, without.
void switchToFile(MrDBHandle *handle) {
    MrCCloseCache(cacheOf(handle));
    handle->kind = MRH_FILE;
    uint32_t fileSize = 0;
    handle->source = openRegistryFile2(kxShow(getLocaleByIndex(handle->localeIndex)),
                                       handle->dbtype, &fileSize);
}

}  // namespace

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
    if (handle->kind == MRH_FILE) {
        if (handle->source) std::fclose(streamOf(handle));
    } else {
        MrCCloseCache(cacheOf(handle));
    }
    std::free(handle);
}

extern "C" int32_t fseekMrDBHandle(MrDBHandle *handle, int32_t offset, int32_t whence) {
    if (!handle) return -1;
    if (handle->kind == MRH_CACHE_INDEX) {
        switchToFile(handle);
        if (!handle->source) return -1;
    }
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
