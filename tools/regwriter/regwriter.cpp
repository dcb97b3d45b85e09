#include "regwriter.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "registry_layout.h"
#include "registry_walk.h"

namespace kxreg {
namespace {

// Keeps only the low 16 bits, so callers must check the range first, as buildImage does.
void putBe16(std::vector<uint8_t> &out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}
void putBe32(std::vector<uint8_t> &out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 24));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

namespace layout = kx::registry;
// Inside buildImage the parameter named layout hides the namespace alias; these names still reach
// the limits there.
constexpr uint32_t kMaxRecord = layout::kMaxRecordSize;
constexpr uint32_t kMaxOffset = layout::kRecordOffsetLimit;

}  // namespace

const char *signatureOf(uint32_t dbtype) {
    return dbtype < layout::kDbtypeCount ? layout::kSignatures[dbtype] : "????";
}

std::string fileNameOf(uint32_t dbtype, std::string_view locale) {
    const std::string pattern = dbtype < layout::kDbtypeCount ? layout::kFilePatterns[dbtype] : "mrunknown-%s.bin";
    const size_t at = pattern.find("%s");
    return pattern.substr(0, at) + std::string(locale) + pattern.substr(at + 2);
}

// The zero counts as data: "OK" takes 3 bytes, and an empty text takes 1.
Item Item::text(uint8_t mdtType, std::string_view value) {
    Item item;
    item.mdtType = mdtType;
    item.data.assign(value.begin(), value.end());
    item.data.push_back(0);
    return item;
}

uint32_t crc32(std::string_view text) { return layout::identifierKey(text.data(), text.size()); }

uint32_t numericKey(uint32_t mrtype, uint32_t context, uint32_t number) {
    return layout::numericKey(mrtype, context, number);
}

uint64_t Record::length() const {
    uint64_t n = layout::kRecordHeadSize;
    for (const Item &it : items) n += layout::kItemHeadSize + it.data.size();
    if (tail == Tail::identifier) n += layout::tailSize(identifier.size());
    if (tail == Tail::unknown) n += layout::kItemHeadSize;
    if (numberOfArgs) n += layout::kArgumentsTailSize;
    return n;
}

bool buildImage(const FileSpec &layout, std::vector<uint8_t> &image, std::string *error) {
    auto fail = [&](const std::string &why) {
        if (error) *error = why;
        return false;
    };
    std::vector<const Record *> order;
    order.reserve(layout.records.size());
    for (const Record &r : layout.records) order.push_back(&r);
    if (layout.sortKeys) {
        std::stable_sort(order.begin(), order.end(),
                         [](const Record *a, const Record *b) { return a->key < b->key; });
        for (size_t i = 1; i < order.size(); ++i)
            if (order[i]->key == order[i - 1]->key) {
                char buf[64];
                std::snprintf(buf, sizeof buf, "two records with the key %08X", order[i]->key);
                return fail(buf);
            }
    }

    const std::string signature = layout.signature.empty() ? signatureOf(layout.dbtype) : layout.signature;
    image.clear();
    for (size_t i = 0; i < 4; ++i) image.push_back(i < signature.size() ? uint8_t(signature[i]) : 0);
    image.push_back(0);
    image.push_back(layout.delimiter);
    image.insert(image.end(), 6, 0);
    putBe32(image, static_cast<uint32_t>(order.size()));

    const size_t indexAt = image.size();
    image.resize(indexAt + 8 * order.size());
    for (size_t i = 0; i < order.size(); ++i) {
        const Record &r = *order[i];
        for (const Item &it : r.items)
            if (it.data.size() > kMaxRecord) return fail("an item longer than 65535 bytes");
        std::vector<uint8_t> extra;
        for (const auto &[at, bytes] : layout.trailing)
            if (at == i) extra.insert(extra.end(), bytes.begin(), bytes.end());
        const uint64_t fullLength = r.length() + extra.size();
        const uint32_t length = fullLength > kMaxRecord ? kMaxRecord + 1 : uint32_t(fullLength);
        if (length > kMaxRecord || r.items.size() > 255) {
            char buf[80];
            std::snprintf(buf, sizeof buf, "record %08X is %u bytes long (at most 65535, 255 items)",
                          r.key, length);
            return fail(buf);
        }
        const size_t offset = image.size();
        if (offset >= kMaxOffset) {
            char buf[80];
            std::snprintf(buf, sizeof buf, "record %08X starts at %zu, beyond 24 bits", r.key, offset);
            return fail(buf);
        }
        uint8_t *e = image.data() + indexAt + 8 * i;
        e[0] = uint8_t(r.key >> 24);
        e[1] = uint8_t(r.key >> 16);
        e[2] = uint8_t(r.key >> 8);
        e[3] = uint8_t(r.key);
        e[4] = 0;
        e[5] = uint8_t(offset >> 16);
        e[6] = uint8_t(offset >> 8);
        e[7] = uint8_t(offset);
        putBe16(image, length);
        image.push_back(static_cast<uint8_t>(r.items.size()));
        image.push_back(r.mrtype);
        for (const Item &it : r.items) {
            putBe16(image, static_cast<uint32_t>(it.data.size()));
            image.push_back(it.mdtType);
            image.push_back(0);
            image.insert(image.end(), it.data.begin(), it.data.end());
        }
        if (r.tail == Tail::identifier) {
            putBe16(image, static_cast<uint32_t>(r.identifier.size() + 1));
            image.push_back(layout::kTailIdentifier);
            image.push_back(0);
            image.insert(image.end(), r.identifier.begin(), r.identifier.end());
            image.push_back(0);
        } else if (r.tail == Tail::unknown) {
            putBe16(image, 0);
            image.push_back(layout::kTailUnknown);
            image.push_back(0);
        }
        if (r.numberOfArgs) {
            putBe16(image, layout::kTailArgumentsData);
            image.push_back(layout::kTailArguments);
            image.push_back(0);
            putBe32(image, *r.numberOfArgs);
        }
        image.insert(image.end(), extra.begin(), extra.end());
    }
    if (layout.finalByte) image.push_back(0);
    return true;
}

std::vector<uint8_t> buildImageOrDie(const FileSpec &layout) {
    std::vector<uint8_t> image;
    std::string error;
    if (!buildImage(layout, image, &error)) {
        std::fprintf(stderr, "registry writer: %s\n", error.c_str());
        std::abort();
    }
    return image;
}

bool writeFile(const std::string &path, const std::vector<uint8_t> &bytes) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first in the expression so that it runs even after a short write; buffered
    // bytes may fail only at this point.
    ok = (std::fclose(f) == 0) && ok;
    return ok;
}

}  // namespace kxreg
