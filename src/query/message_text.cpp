// The text of a message, with the caller's arguments put in place of its
// numbered placeholders.
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "query/record_items.h"
#include "query/registry_read.h"
#include "securecompat.h"
#include "support/heap.h"

namespace {

// The next delimiter at or after p, or null at the end of the text. A
// delimiter of 0 is never found: the zero is the text's end, not a mark.
char *nextDelimiter(char *p, uint8_t delimiter) {
    if (delimiter == 0) return nullptr;
    return std::strchr(p, static_cast<char>(delimiter));
}

// The argument number of a placeholder: at most three characters after the
// doubled delimiter, up to the closing one, read as atoi reads them. The
// usual placeholder starts with a digit: its digits are the whole number, and
// atoi is asked only about the others (white space, a sign, no digits).
int placeholderNumber(const char *digits, const char *close) {
    size_t n = static_cast<size_t>(close - digits);
    if (n > 3) n = 3;
    if (n > 0 && digits[0] >= '0' && digits[0] <= '9') {
        int number = 0;
        for (size_t i = 0; i < n && digits[i] >= '0' && digits[i] <= '9'; ++i)
            number = number * 10 + (digits[i] - '0');
        return number;
    }
    char number[4] = {};
    std::memcpy(number, digits, n);
    return std::atoi(number);
}

// Argument `number` (counted from 1) of an argument list, or null when the
// list ends before it; a number below 1 is never found.
const char *argumentNumber(const char *args, int number) {
    int n = 1;
    for (const char *arg = args; *arg != '\0'; arg += std::strlen(arg) + 1, ++n)
        if (n == number) return arg;
    return nullptr;
}

}  // namespace

void substituteMrArgs(char *dest, uint32_t destSize, char *text, uint8_t delimiter,
                      const char *args) {
    // A destination of no bytes is never written, not even emptied.
    if (!dest || destSize == 0) return;
    if (!text) {
        dest[0] = '\0';
        return;
    }
    if (!args) {
        strcpy_s(dest, destSize, text);
        return;
    }
    dest[0] = '\0';
    char *p = text;
    for (;;) {
        char *d = nextDelimiter(p, delimiter);
        if (!d) {
            strcat_s(dest, destSize, p);
            return;
        }
        if (static_cast<uint8_t>(d[1]) != delimiter) {
            // A single delimiter is ordinary text.
            strncat_s(dest, destSize, p, static_cast<size_t>(d - p) + 1);
            p = d + 1;
            continue;
        }
        char *close = nextDelimiter(d + 2, delimiter);
        if (!close) {
            strcat_s(dest, destSize, p);
            return;
        }
        const int number = placeholderNumber(d + 2, close);
        if (number == 0) {
            // Not a placeholder: kept as written, and its closing delimiter
            // is scanned again as ordinary text.
            strncat_s(dest, destSize, p, static_cast<size_t>(close - p));
            p = close;
            continue;
        }
        *d = '\0';
        strcat_s(dest, destSize, p);
        const char *arg = argumentNumber(args, number);
        strcat_s(dest, destSize, arg ? arg : "NULL");
        p = close + 1;
    }
}

extern "C" int32_t MRGetMessageByMsgID(const char *id, const char *locale, const char *args,
                                       char *buffer, uint32_t bufferSize) {
    mrlogprintf(5, KX_LOG_TAG, "MRGetMessageByMsgID: entry\n");
    int32_t status = MR_OK;
    if (!buffer) {
        status = MR_ERR_FAILED;
    } else {
        uint8_t delimiter = 0;
        kx::HeapPtr<uint8_t> record = kxq::recordById(
            id, locale, MRT_MSGREG, &delimiter,
            "MRGetMessageByMsgID: failed to find record id: %s locale: %s\n");
        if (!record) {
            status = MR_ERR_NOT_FOUND;
        } else {
            kxq::ItemWalker walker(record.get());
            kxq::RecordItem item;
            while (walker.next(item)) {
                if (item.mdtType == kxq::kMdtMessage) {
                    substituteMrArgs(buffer, bufferSize, item.text(), delimiter, args);
                    break;
                }
            }
        }
    }
    mrlogprintf(5, KX_LOG_TAG, "MRGetMessageByMsgID: exit status: %d\n", status);
    return status;
}
