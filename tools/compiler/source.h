// Registry sources: the readable JSON form of one locale's registry, as
// translators keep it, and its in-memory model.
//
// One source file holds one locale: its messages (the messages database), its
// string-map records and its numeric-map records. The compiler turns a source
// into the locale's three registry files; the dump turns the files back into
// a source. docs/tools.md describes the format for its users.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "registry_layout.h"

namespace kxsrc {

// The locales a registry serves, in the order of the library's locale table.
inline constexpr std::array<const char *, kx::registry::kLocaleCount> kLocales = std::to_array(kx::registry::kLocales);
inline constexpr const char *kDefaultLocale = "en";
bool isLocale(std::string_view code);

// A field of a message record: the MDT type of its item, its name in a
// source, and the width of the MRContent field that receives it (the text
// and its terminating zero must fit).
struct MessageField {
    uint8_t mdt;
    const char *name;
    uint32_t contentWidth;
    const char *contentName;
};
// MDT types 1 to 8, in item order. MDT type 1 is written from the message
// identifier when "storeId" is true, or from "storedId".
inline constexpr std::array<MessageField, 8> kMessageFields = {{
    {1, "storedId", 32, "text1"},
    {2, "detail", 2048, "text2"},
    {3, "message", 512, "message"},
    {4, "category", 32, "text4"},
    {5, "severity", 32, "text5"},
    {6, "action", 2048, "text6"},
    {7, "ledIcon", 64, "text7"},
    {8, "chassisLed", 64, "text8"},
}};
const MessageField *messageField(uint8_t mdt);

// The record types (mrtype) that the map sections hold.
struct MapType {
    uint8_t mrtype;
    const char *name;  // null for 9 and 10, which have no name
    bool numeric;
};
// The mrtype table's types of the two map databases (2 to 10), in order.
constexpr std::array<MapType, kx::registry::kMrtypeCount - 2> mapTypesOfTable() {
    std::array<MapType, kx::registry::kMrtypeCount - 2> types{};
    for (uint32_t t = 2; t < kx::registry::kMrtypeCount; ++t)
        types[t - 2] = MapType{uint8_t(t), kx::registry::kMrtypeNames[t],
                               kx::registry::kMrtypeToDbtype[t] == kx::registry::kDbNumericMap};
    return types;
}
inline constexpr std::array<MapType, kx::registry::kMrtypeCount - 2> kMapTypes = mapTypesOfTable();
const MapType *mapType(uint32_t mrtype);
// "CAT", or "type 9" for the types without a name.
std::string mapTypeLabel(uint32_t mrtype);

using Text = std::optional<std::string>;

struct Message {
    std::string where;         // "messages[3]"
    int line = 0;              // the line of its object in the source (0: not from a source text)
    std::array<int, 9> fieldLines{};  // the line of each field, by MDT type (0: none)
    Text id;                   // the identifier; its CRC-32 is the key
    std::optional<uint32_t> key;  // the key itself, when the identifier is unknown
    bool storeId = false;      // write the identifier as the MDT type 1 item
    bool filled = false;       // taken from the default locale's source
    std::array<Text, 9> fields;  // by MDT type 1 .. 8 (index 0 unused)
    // "x-redfish": what a Redfish message registry says of the message beyond
    // the fields above, as compact JSON text (an object); the compiler reads
    // only its NumberOfArgs.
    Text redfish;
    std::optional<uint32_t> numberOfArgs;  // x-redfish.NumberOfArgs

    uint32_t recordKey() const;
    // "DSK1001", or "key 0x1A2B3C4D"
    std::string label() const;
};

struct MapRecord {
    std::string where;  // "stringMap[2]", "numericMap[0]"
    int line = 0;       // the line of its object in the source (0: not from a source text)
    uint8_t mrtype = 0;
    // String map: the lookup string (its CRC-32 is the key); when absent the
    // `id` text is the lookup string.
    Text string;
    // Numeric map: the number and, for CTXCODE, the context.
    uint32_t number = 0;
    uint32_t context = 0;
    bool hasNumber = false;
    // Either map: the key itself, for records whose string or number is unknown.
    std::optional<uint32_t> key;
    Text id;    // MDT type 1
    Text desc;  // MDT type 2
    bool filled = false;  // taken from the default locale's source

    uint32_t recordKey() const;
    std::string label() const;  // "SUBCAT disk", "CTXCODE 4/258", "CAT key 0x02000007"
};

struct LocaleSource {
    std::string path;  // where it was read from (for messages)
    std::string locale;
    uint8_t delimiter = '~';
    std::vector<Message> messages;
    std::vector<MapRecord> stringMap;
    std::vector<MapRecord> numericMap;
    // "x-redfish": the registry-level fields of the Redfish message registries
    // the source was imported from, as compact JSON text (an object).
    Text redfish;
    // The messages stand in the order of the registries they were imported
    // from (a source with "x-redfish"): writeSource keeps it, and export
    // writes them in it. Otherwise a source is written by identifier.
    bool ordered = false;
};

// Thrown by readSource/parseSource: one line naming the file, the line where
// the text has one, the place and what to do.
struct SourceError {
    std::string message;
};

// Parses a source text; `path` only names it in errors. Without
// `keepRedfish` each message's "x-redfish" is read for its NumberOfArgs and
// then dropped (the compiler needs nothing else of it).
LocaleSource parseSource(const std::string &path, std::string_view text, bool keepRedfish = true);
// Reads and parses a source file, reading it in blocks as it goes: its
// memory grows with the records, not with a document of them.
LocaleSource readSource(const std::string &path, bool keepRedfish = true);

// The source text of a model: two-space indented JSON, fields in a fixed
// order, ending with a newline. parseSource(writeSource(s)) gives s back.
std::string writeSource(const LocaleSource &source);

// "0x1A2B3C4D"
std::string keyText(uint32_t key);

// How the tools name many records in one line: "A, B, C", or the first
// `shown` and a count, "A, B, ... J and 570 more" (all of them when `shown`
// is 0).
std::string firstNames(const std::vector<std::string> &names, size_t shown = 10);

}  // namespace kxsrc
