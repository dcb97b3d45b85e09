// Helpers shared by the registry file tests: small fixtures built with the
// registry writer, and log lines written the way the library writes them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "log_capture.h"
#include "regwriter.h"

namespace storagetest {

// A few records of each database type, in the shapes the lookups read.
inline kxreg::FileSpec messagesSpec() {
    kxreg::FileSpec layout;
    layout.dbtype = kxreg::kDbMessages;
    const char *ids[] = {"KXM0001", "KXM0002", "KXM0003"};
    for (const char *id : ids) {
        kxreg::Record r;
        r.key = kxreg::crc32(id);
        r.mrtype = 1;
        r.items.push_back(kxreg::Item::text(1, id));
        r.items.push_back(kxreg::Item::text(3, std::string("Message ") + id + " with ~~1~"));
        r.items.push_back(kxreg::Item::text(5, "info"));
        layout.records.push_back(r);
    }
    return layout;
}

inline kxreg::FileSpec stringMapSpec() {
    kxreg::FileSpec layout;
    layout.dbtype = kxreg::kDbStringMap;
    const struct {
        const char *id;
        uint8_t mrtype;
        const char *desc;
    } rows[] = {{"disk", 3, "Disk drives"}, {"fan", 3, "Cooling"}, {"A01", 4, "Revision A01"}};
    for (const auto &row : rows) {
        kxreg::Record r;
        r.key = kxreg::crc32(row.id);
        r.mrtype = row.mrtype;
        r.items.push_back(kxreg::Item::text(1, row.id));
        r.items.push_back(kxreg::Item::text(2, row.desc));
        layout.records.push_back(r);
    }
    return layout;
}

inline kxreg::FileSpec numericMapSpec() {
    kxreg::FileSpec layout;
    layout.dbtype = kxreg::kDbNumericMap;
    const struct {
        uint32_t mrtype, context, number;
        const char *desc;
    } rows[] = {{2, 0, 7, "Storage"}, {5, 0, 3, "Critical"}, {6, 4, 258, "Context 4/258"}};
    for (const auto &row : rows) {
        kxreg::Record r;
        r.key = kxreg::numericKey(row.mrtype, row.context, row.number);
        r.mrtype = static_cast<uint8_t>(row.mrtype);
        r.items.push_back(kxreg::Item::text(1, std::to_string(row.number)));
        r.items.push_back(kxreg::Item::text(2, row.desc));
        layout.records.push_back(r);
    }
    return layout;
}

inline kxreg::FileSpec specOf(uint32_t dbtype) {
    switch (dbtype) {
    case kxreg::kDbStringMap: return stringMapSpec();
    case kxreg::kDbNumericMap: return numericMapSpec();
    default: return messagesSpec();
    }
}

// Field access on a built image, independent of the library's own decoding.
inline uint32_t imageBe16(const std::vector<uint8_t> &image, size_t at) {
    return uint32_t(image.at(at)) << 8 | image.at(at + 1);
}
inline uint32_t entryOffset(const std::vector<uint8_t> &image, uint32_t entry) {
    const size_t at = 16 + 8 * size_t(entry) + 5;
    return uint32_t(image.at(at)) << 16 | uint32_t(image.at(at + 1)) << 8 | image.at(at + 2);
}
inline void patchBe16(std::vector<uint8_t> &image, size_t at, uint32_t v) {
    image.at(at) = uint8_t(v >> 8);
    image.at(at + 1) = uint8_t(v);
}
inline void patchBe24(std::vector<uint8_t> &image, size_t at, uint32_t v) {
    image.at(at) = uint8_t(v >> 16);
    image.at(at + 1) = uint8_t(v >> 8);
    image.at(at + 2) = uint8_t(v);
}
inline void patchBe32(std::vector<uint8_t> &image, size_t at, uint32_t v) {
    patchBe16(image, at, v >> 16);
    patchBe16(image, at + 2, v & 0xFFFF);
}

// The captured lines rendered like LogCapture::dump(), for exact comparisons
// whose failure shows both sides.
inline std::string render(const std::vector<kxtest::LogLine> &lines) {
    std::string out;
    for (const kxtest::LogLine &l : lines) out += std::to_string(l.level) + " " + l.text;
    return out;
}

inline std::string shortRead(uint32_t expect, uint32_t read) {
    return "readAndAdvanceMrFile: failed size match expect: " + std::to_string(expect) +
           " read: " + std::to_string(read) + "\n";
}

}  // namespace storagetest
