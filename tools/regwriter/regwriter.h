// Registry file writer: lays out registry file images from records held in
// memory. The registry compiler writes its files through it and the tests
// build their fixtures with it.
//
// Layout: a 16-byte header (signature, reserved, delimiter, reserved,
// entryCount), the index (8-byte entries sorted by key: key, reserved,
// 24-bit record offset), the records (length, itemCount, mrtype, items of
// dataLength, mdtType, reserved, data) and one final byte. All integers are
// big-endian.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "registry_layout.h"

namespace kxreg {

inline constexpr uint32_t kDbMessages = kx::registry::kDbMessages;
inline constexpr uint32_t kDbStringMap = kx::registry::kDbStringMap;
inline constexpr uint32_t kDbNumericMap = kx::registry::kDbNumericMap;

// The signature ("REGM", "REGS", "REGN") and file name pattern of a database type.
const char *signatureOf(uint32_t dbtype);
// "mrmessages-<locale>.bin" and its sister names.
std::string fileNameOf(uint32_t dbtype, std::string_view locale);

struct Item {
    uint8_t mdtType = 0;
    std::vector<uint8_t> data;  // stored as is: texts carry their zero

    // A text item: the text and its terminating zero.
    static Item text(uint8_t mdtType, std::string_view value);
};

// What a record keeps after its items (registry_walk.h): nothing, the
// identifier it is keyed by, or that its identifier is not known; then, for
// a message, the NumberOfArgs it was published with, or nothing.
enum class Tail { none, identifier, unknown };

struct Record {
    uint32_t key = 0;
    uint8_t mrtype = 0;
    std::vector<Item> items;
    Tail tail = Tail::none;
    std::string identifier{};  // Tail::identifier
    std::optional<uint32_t> numberOfArgs{};  // kept after the identifier entry

    // The record's length: its head, its items and its tail.
    uint64_t length() const;
};

struct FileSpec {
    uint32_t dbtype = kDbMessages;
    uint8_t delimiter = '~';
    std::vector<Record> records;
    // Overrides for building deliberately malformed files in tests.
    std::string signature;     // empty: the dbtype's own
    bool sortKeys = true;      // false: index in the order given
    bool finalByte = true;     // false: leave the final byte out
    // Raw bytes put after a record's items and tail, by index position (tests).
    std::vector<std::pair<size_t, std::vector<uint8_t>>> trailing;
};

// CRC-32 (ISO-HDLC) of a text, the key of a message or string-map record.
uint32_t crc32(std::string_view text);
// Key of a numeric-map record: mrtype in the top byte, for CTXCODE (6) the
// context's low 8 bits in the next, the number's low 16 bits at the bottom.
uint32_t numericKey(uint32_t mrtype, uint32_t context, uint32_t number);

// Builds the image. Returns false with a reason in `error` when the format
// cannot hold the records: two records with the same key, a record or item
// longer than 65535 bytes, a record starting at or beyond 2^24.
bool buildImage(const FileSpec &layout, std::vector<uint8_t> &image, std::string *error);

// Builds the image or aborts the program with the reason (for tests).
std::vector<uint8_t> buildImageOrDie(const FileSpec &layout);

// Writes bytes to a file; false with errno set on failure.
bool writeFile(const std::string &path, const std::vector<uint8_t> &bytes);

}  // namespace kxreg
