// Registry records back to their source form: the inverse of the compiler,
// used by the dump. It works on the records of a file that passed the
// registry check (registry_check.h), and reads them with the format's one
// reader (registry_walk.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "registry_check.h"
#include "source.h"

namespace kxsrc {

using RawRecord = kxcheck::RawRecord;

// Adds the records of one registry file of database type `dbtype` (0 to 2)
// to `source`; `header` is the file's 16-byte header, whose delimiter is
// taken from a messages file. What the source form cannot express exactly
// (unknown item types, repeated items, item order, reserved bytes) is kept
// as well as it can be and described in `notes`. Returns false with `error`
// set when a record is malformed (items past its end, unterminated texts),
// and when a text is not UTF-8: a source is JSON, which holds only UTF-8, so
// such bytes could not come back unchanged.
bool decodeFile(uint32_t dbtype, const uint8_t *header, const std::vector<RawRecord> &records,
                LocaleSource &source, std::vector<std::string> &notes, std::string &error);

}  // namespace kxsrc
