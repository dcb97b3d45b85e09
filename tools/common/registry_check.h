// The whole check of a registry file, shared by the tools that accept one
// (msgreg validate and dump, msgregcached reload): walks the file with the
// library's MrFileParse and checks what the walker leaves to its caller: the
// signature against the file name, the index order, records inside the
// file, items inside their records, terminated texts, the record types and
// the total size. Stops at the first fault. A file held in memory is walked
// the same way and given the same checks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "decode.h"

namespace kxcheck {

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
    uint8_t header[16] = {};
    std::vector<kxsrc::RawRecord> records;  // filled when asked to keep them
};

// Checks the file at `path`; with `keepRecords` the records are copied out.
FileCheck checkRegistryFile(const std::string &path, bool keepRecords);
// The same checks on the bytes of a file named `name` (the name, not the
// bytes, says its type, as for a file); `opened` is always true.
FileCheck checkRegistryImage(const std::string &name, const std::vector<uint8_t> &bytes);

}  // namespace kxcheck
