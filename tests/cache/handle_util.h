// A whole keyed read through a registry database handle, as the lookups make
// it: the header (not for an index-only handle), the index blob, a binary
// search, a seek to the record and the record itself.
#pragma once

#include <cstdint>
#include <string>

#include "cache_fixture.h"
#include "kxmsgreg.h"

namespace kxcachetest {

struct HandleRead {
    bool ok = false;
    std::string failure;  // what went wrong
    std::string text;     // the record's first item's text
};

inline HandleRead readRecord(MrDBHandle *handle, uint32_t key) {
    HandleRead out;
    uint32_t indexSize = 0;
    if (handle->kind == MRH_CACHE_INDEX) {
        indexSize = be32(static_cast<MrCache *>(handle->source)->blob);
    } else {
        uint8_t header[16];
        if (readAndAdvanceMrDBHandle(header, 16, handle, nullptr) != MR_OK) {
            out.failure = "header";
            return out;
        }
        indexSize = 8 * be32(header + 12);
    }
    Image index(indexSize);
    if (readAndAdvanceMrDBHandle(index.data(), indexSize, handle, nullptr) != MR_OK) {
        out.failure = "index";
        return out;
    }
    uint32_t lo = 0, hi = indexSize / 8, offset = 0;
    bool found = false;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        const uint32_t k = be32(index.data() + 8 * mid);
        if (k == key) {
            const uint8_t *e = index.data() + 8 * mid;
            offset = (uint32_t{e[5]} << 16) | (uint32_t{e[6]} << 8) | e[7];
            found = true;
            break;
        }
        if (k < key)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (!found) {
        out.failure = "key";
        return out;
    }
    if (fseekMrDBHandle(handle, int32_t(offset), 0) != 0) {
        out.failure = "seek";
        return out;
    }
    uint8_t lengthBytes[2];
    if (readAndAdvanceMrDBHandle(lengthBytes, 2, handle, nullptr) != MR_OK) {
        out.failure = "length";
        return out;
    }
    const uint16_t length = be16(lengthBytes);
    if (length < 8) {
        out.failure = "short record";
        return out;
    }
    Image body(length - 2u);
    if (readAndAdvanceMrDBHandle(body.data(), uint32_t(body.size()), handle, nullptr) != MR_OK) {
        out.failure = "body";
        return out;
    }
    // body: itemCount, mrtype, then dataLength(2) mdtType reserved data
    const uint16_t dataLength = be16(body.data() + 2);
    if (body.size() < 6u + dataLength || dataLength == 0) {
        out.failure = "item";
        return out;
    }
    out.text.assign(reinterpret_cast<const char *>(body.data() + 6), dataLength - 1u);
    out.ok = true;
    return out;
}

}  // namespace kxcachetest
