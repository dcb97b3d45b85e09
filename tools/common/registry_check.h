// The whole check of a registry file, shared by the tools that accept one
// (msgreg validate and dump, msgregcached reload and the files it serves,
// the compiler's check of its own output). It walks the bytes with the
// format's one reader (registry_walk.h) and checks what a lookup relies on:
// the signature against the file name, the index order, records inside the
// file, items inside their records, terminated texts, the record's tail,
// the record types, that each entry's key is the key of the record it
// reaches, and the total size. Stops at the first fault.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kxcheck {

// One record of a checked file, as stored.
struct RawRecord {
    uint32_t entry = 0;  // index entry number
    uint32_t key = 0;    // the entry's key
    std::vector<uint8_t> bytes;  // the whole record, length field included
    uint32_t offset = 0;         // where the record starts in its file
    uint8_t indexReserved = 0;   // the reserved byte of the index entry
};

// The database type and locale a registry file name stands for
// ("mrstringmap-fr.bin": 1, "fr"); false when the name follows no pattern.
bool parseRegistryName(const std::string &path, uint32_t &dbtype, std::string &locale);

struct FileCheck {
    std::string path;
    bool opened = false;       // false: the file could not be opened (see fault)
    std::string fault;         // empty when the file is well formed
    uint32_t dbtype = 0;       // from the name, or else from the signature
    uint64_t fileSize = 0;
    uint32_t entryCount = 0;
    // Records that keep no identifier, whose key therefore could not be
    // checked against them.
    uint32_t unchecked = 0;
    uint8_t header[16] = {};
    std::vector<RawRecord> records;  // filled when asked to keep them
};

// Checks the file at `path`, opened as the library opens a registry file (a
// FIFO, a device or a directory fails at once); with `keepRecords` the
// records are copied out.
FileCheck checkRegistryFile(const std::string &path, bool keepRecords);
// The same checks on the bytes of a file named `name` (the name, not the
// bytes, says its type, as for a file); `opened` is always true.
FileCheck checkRegistryImage(const std::string &name, const std::vector<uint8_t> &bytes, bool keepRecords = false);

}  // namespace kxcheck
