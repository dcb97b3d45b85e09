// The localized text that the string map or the numeric map gives a value,
// and the conversion of a mapped text into a number.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "query/record_items.h"
#include "query/registry_read.h"
#include "securecompat.h"
#include "support/error_text.h"
#include "support/heap.h"

namespace {

constexpr uint32_t kMappedTextSize = 64;

// Copies the first desc item of a record into the buffer; without one the
// buffer is left as it was.
void copyDescription(uint8_t *record, char *buffer, uint32_t bufferSize) {
    kxq::ItemWalker walker(record);
    kxq::RecordItem item;
    while (walker.next(item)) {
        if (item.mdtType == kxq::kMdtDesc) {
            strcpy_s(buffer, bufferSize, item.text());
            return;
        }
    }
}

// strtol with the range of a signed 32-bit number on every host: where long
// is wider, a value beyond that range is clamped to the nearer limit and
// reported with ERANGE, as a 32-bit long reports it. errno is left as the
// conversion leaves it (0 on success).
int32_t toInt32(const char *text, int base) {
    errno = 0;
    long value = std::strtol(text, nullptr, base);
    // Where long has 32 bits, strtol has clamped and reported by itself and
    // these tests never hold.
    if (value > static_cast<long>(INT32_MAX)) {
        value = INT32_MAX;
        errno = ERANGE;
    } else if (value < static_cast<long>(INT32_MIN)) {
        value = INT32_MIN;
        errno = ERANGE;
    }
    return static_cast<int32_t>(value);
}

// The key of a numeric-map record, or false for a type the numeric map is
// not looked up by.
bool numericKey(uint32_t mrtype, uint32_t context, uint32_t id, uint32_t &key) {
    switch (mrtype) {
    case MRT_CAT:
    case MRT_SEVERITY:
    case MRT_CTXCODE:
        key = kx::registry::numericKey(mrtype, context, id);
        return true;
    default:
        return false;
    }
}

}  // namespace

extern "C" int32_t MRGetStringMapping(const char *id, const char *locale, char *buffer,
                                      uint32_t bufferSize, uint32_t mrtype) {
    mrlogprintf(5, KX_LOG_TAG, "MRGetStringMapping: entry\n");
    int32_t status = MR_OK;
    if (!buffer) {
        status = MR_ERR_FAILED;
    } else {
        kx::HeapPtr<uint8_t> record = kxq::recordById(
            id, locale, mrtype, nullptr,
            "MRGetStringMapping: failed to find record id: %s locale: %s\n");
        if (!record) {
            status = MR_ERR_NOT_FOUND;
        } else {
            copyDescription(record.get(), buffer, bufferSize);
        }
    }
    mrlogprintf(5, KX_LOG_TAG, "MRGetStringMapping: exit status: %d\n", status);
    return status;
}

extern "C" int32_t MRGetStringToNumMapping(const char *id, const char *locale, int32_t *number,
                                           uint32_t numberSize, uint32_t mrtype) {
    char text[kMappedTextSize] = {};
    mrlogprintf(5, KX_LOG_TAG, "MRGetStringToNumMapping: entry\n");
    int32_t status = MR_OK;
    if (number && numberSize >= sizeof(int32_t)) {
        status = MRGetStringMapping(id, locale, text, kMappedTextSize, mrtype);
        if (status == MR_OK) {
            // Terminated even when an interposed MRGetStringMapping filled it.
            text[kMappedTextSize - 1] = '\0';
            *number = toInt32(text, 10);
            char reason[128];
            if (errno != 0) {
                mrlogprintf(4, KX_LOG_TAG, "MRGetStringToNumMapping: base 10 %s, value: \"%s\"\n",
                            kx::errorText(errno, reason), text);
                *number = toInt32(text, 16);
                if (errno != 0) {
                    mrlogprintf(3, KX_LOG_TAG,
                                "MRGetStringToNumMapping: base 16 %s, value: \"%s\"\n",
                                kx::errorText(errno, reason), text);
                    status = MR_ERR_FAILED;
                }
            }
        }
    }
    mrlogprintf(5, KX_LOG_TAG, "MRGetStringToNumMapping: exit status: %d\n", status);
    return status;
}

extern "C" int32_t MRGetNumericMapping(uint32_t context, uint32_t id, const char *locale,
                                       char *buffer, uint32_t bufferSize, uint32_t mrtype) {
    mrlogprintf(5, KX_LOG_TAG, "MRGetNumericMapping: entry\n");
    int32_t status = MR_OK;
    uint32_t key = 0;
    if (!buffer) {
        status = MR_ERR_FAILED;
    } else if (!numericKey(mrtype, context, id, key)) {
        mrlogprintf(3, KX_LOG_TAG,
                    "MRGetNumericMapping: failed to find record context: %u id: %u locale: %s\n",
                    context, id, kxShow(locale));
        status = MR_ERR_NOT_FOUND;
    } else {
        uint8_t usedDefault = 0;
        kx::HeapPtr<uint8_t> record(getMrRecordByCRC(key, locale, mrtype, nullptr, &usedDefault));
        if (!record) {
            mrlogprintf(3, KX_LOG_TAG,
                        "MRGetNumericMapping: failed to find record context: %u id: %u locale: %s\n",
                        context, id, kxShow(locale));
            status = MR_ERR_NOT_FOUND;
        } else {
            copyDescription(record.get(), buffer, bufferSize);
        }
    }
    mrlogprintf(5, KX_LOG_TAG, "MRGetNumericMapping: exit status: %d\n", status);
    return status;
}
