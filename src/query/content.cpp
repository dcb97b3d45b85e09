// All fields of a message at once, into the caller's MRContent or
// MRContentWN record.
#include <cstddef>
#include <cstring>

#include "internal.h"
#include "query/record_items.h"
#include "query/registry_read.h"
#include "securecompat.h"
#include "support/heap.h"

// The records' layouts are part of the interface: callers compiled elsewhere
// rely on every offset and on both sizes.
static_assert(sizeof(MRContent) == 4832, "MRContent size");
static_assert(offsetof(MRContent, text1) == 0, "MRContent.text1");
static_assert(offsetof(MRContent, text5) == 32, "MRContent.text5");
static_assert(offsetof(MRContent, text4) == 64, "MRContent.text4");
static_assert(offsetof(MRContent, message) == 96, "MRContent.message");
static_assert(offsetof(MRContent, text6) == 608, "MRContent.text6");
static_assert(offsetof(MRContent, text2) == 2656, "MRContent.text2");
static_assert(offsetof(MRContent, text7) == 4704, "MRContent.text7");
static_assert(offsetof(MRContent, text8) == 4768, "MRContent.text8");
static_assert(sizeof(MRContentWN) == 4656, "MRContentWN size");
static_assert(offsetof(MRContentWN, text1) == 0, "MRContentWN.text1");
static_assert(offsetof(MRContentWN, number5) == 32, "MRContentWN.number5");
static_assert(offsetof(MRContentWN, number4) == 36, "MRContentWN.number4");
static_assert(offsetof(MRContentWN, message) == 40, "MRContentWN.message");
static_assert(offsetof(MRContentWN, text6) == 552, "MRContentWN.text6");
static_assert(offsetof(MRContentWN, text2) == 2600, "MRContentWN.text2");
static_assert(offsetof(MRContentWN, number7) == 4648, "MRContentWN.number7");
static_assert(offsetof(MRContentWN, number8) == 4652, "MRContentWN.number8");

namespace {

enum class Fill : uint8_t {
    none,        // not a field of the record: logged as unknown
    copy,        // bounded copy of the text into a text field
    substitute,  // the message text with the arguments put in
    map,         // the text mapped to a number through the string map
    mapNonEmpty, // the same, unless the text is empty
};

struct FieldRule {
    Fill fill;
    uint16_t offset;
    uint16_t width;  // bytes of a text field, 4 for a number
    uint8_t mrtype;  // string-map type of a mapping
};

#define KX_TEXT(record, field, how) \
    {how, offsetof(record, field), sizeof(record::field), 0}
#define KX_NUMBER(record, field, how, type) \
    {how, offsetof(record, field), sizeof(int32_t), type}

// By MDT type, 0 to 8.
constexpr FieldRule kContentRules[] = {
    {Fill::none, 0, 0, 0},
    KX_TEXT(MRContent, text1, Fill::copy),
    KX_TEXT(MRContent, text2, Fill::copy),
    KX_TEXT(MRContent, message, Fill::substitute),
    KX_TEXT(MRContent, text4, Fill::copy),
    KX_TEXT(MRContent, text5, Fill::copy),
    KX_TEXT(MRContent, text6, Fill::copy),
    KX_TEXT(MRContent, text7, Fill::copy),
    KX_TEXT(MRContent, text8, Fill::copy),
};

constexpr FieldRule kContentWNRules[] = {
    {Fill::none, 0, 0, 0},
    KX_TEXT(MRContentWN, text1, Fill::copy),
    KX_TEXT(MRContentWN, text2, Fill::copy),
    KX_TEXT(MRContentWN, message, Fill::substitute),
    KX_NUMBER(MRContentWN, number4, Fill::map, MRT_REVNUMSTR),
    KX_NUMBER(MRContentWN, number5, Fill::map, MRT_REVNUMSTR),
    KX_TEXT(MRContentWN, text6, Fill::copy),
    KX_NUMBER(MRContentWN, number7, Fill::mapNonEmpty, 9),
    KX_NUMBER(MRContentWN, number8, Fill::mapNonEmpty, 10),
};

#undef KX_TEXT
#undef KX_NUMBER

constexpr size_t kRuleCount = sizeof kContentRules / sizeof kContentRules[0];
static_assert(kRuleCount == sizeof kContentWNRules / sizeof kContentWNRules[0]);

struct ContentTexts {
    const char *entry;
    const char *notFound;  // %s id, %s locale
    const char *unknown;   // %u MDT type
    const char *exit;      // %d status
};

int32_t fillContent(const ContentTexts &texts, const FieldRule *rules, const char *id,
                    const char *locale, const char *args, void *content, size_t contentSize) {
    mrlogprintf(5, KX_LOG_TAG, "%s", texts.entry);
    int32_t status = MR_OK;
    if (!content) {
        status = MR_ERR_FAILED;
    } else {
        uint8_t delimiter = 0;
        kx::HeapPtr<uint8_t> record =
            kxq::recordById(id, locale, MRT_MSGREG, &delimiter, texts.notFound);
        if (!record) {
            status = MR_ERR_NOT_FOUND;
        } else {
            char *base = static_cast<char *>(content);
            std::memset(base, 0, contentSize);
            kxq::ItemWalker walker(record.get());
            kxq::RecordItem item;
            while (walker.next(item)) {
                const FieldRule &rule =
                    item.mdtType < kRuleCount ? rules[item.mdtType] : rules[0];
                char *field = base + rule.offset;
                switch (rule.fill) {
                case Fill::none:
                    mrlogprintf(2, KX_LOG_TAG, texts.unknown, unsigned{item.mdtType});
                    break;
                case Fill::copy:
                    strcpy_s(field, rule.width, item.text());
                    break;
                case Fill::substitute:
                    substituteMrArgs(field, rule.width, item.text(), delimiter, args);
                    break;
                case Fill::mapNonEmpty:
                    if (item.text()[0] == '\0') break;
                    [[fallthrough]];
                case Fill::map:
                    // The status is not looked at: a failed mapping leaves the
                    // number as the mapping left it (0 after the clearing).
                    MRGetStringToNumMapping(item.text(), locale, reinterpret_cast<int32_t *>(field),
                                            rule.width, rule.mrtype);
                    break;
                }
            }
        }
    }
    mrlogprintf(5, KX_LOG_TAG, texts.exit, status);
    return status;
}

constexpr ContentTexts kContentTexts = {
    "MRGetContentByMsgID: entry\n",
    "MRGetContentByMsgID: failed to find record id: %s locale: %s\n",
    "MRGetContentByMsgID: unknown MDT type: %u\n",
    "MRGetContentByMsgID: exit status: %d\n",
};

constexpr ContentTexts kContentWNTexts = {
    "MRGetContentWNByMsgID: entry\n",
    "MRGetContentWNByMsgID: failed to find record id: %s locale: %s\n",
    "MRGetContentWNByMsgID: unknown MDT type: %u\n",
    "MRGetContentWNByMsgID: exit status: %d\n",
};

}  // namespace

extern "C" int32_t MRGetContentByMsgID(const char *id, const char *locale, const char *args,
                                       MRContent *content) {
    return fillContent(kContentTexts, kContentRules, id, locale, args, content, sizeof(MRContent));
}

extern "C" int32_t MRGetContentWNByMsgID(const char *id, const char *locale, const char *args,
                                         MRContentWN *content) {
    return fillContent(kContentWNTexts, kContentWNRules, id, locale, args, content,
                       sizeof(MRContentWN));
}
