// Registry compiler: turns locale sources into registry file images through
// the registry writer, refusing what the file format cannot hold and warning
// about what the library would silently serve wrong.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "source.h"

namespace kxsrc {

struct Diagnostics {
    std::vector<std::string> errors;    // each one line: file, entry, reason
    std::vector<std::string> warnings;  // the same
};

struct CompiledLocale {
    std::string locale;
    std::string sourcePath;
    // By dbtype (messages, string map, numeric map).
    std::array<std::vector<uint8_t>, 3> images;
    std::array<size_t, 3> recordCounts{};
};

// How much of the default locale's messages another locale carries.
struct Coverage {
    std::string locale;
    size_t present = 0;  // default-locale messages the locale has
    size_t total = 0;    // messages of the default locale
    size_t extra = 0;    // messages the default locale does not have
    size_t filled = 0;   // missing messages compiled with the default locale's text
    size_t records = 0;  // language-independent records taken from the default locale
};

struct CompileOptions {
    // A message missing from a locale is compiled with the default locale's
    // text; false leaves it out (a lookup there gives 295).
    bool fill = true;
    // Every warning is an error.
    bool strict = false;
    // Name every message a warning is about; otherwise the messages missing
    // from a translation, once more than ten, are one line that names the
    // first ten and counts the rest.
    bool verbose = false;
    // For tests of the compiler's check of its own output: changes each
    // image (by dbtype) after it is built and before it is checked.
    std::function<void(uint32_t dbtype, std::vector<uint8_t> &image)> alterImage;
};

struct CompileResult {
    std::vector<CompiledLocale> locales;  // empty when there are errors
    std::vector<Coverage> coverage;       // empty without a default-locale source
    Diagnostics diagnostics;
};

// Compiles the sources together. With the default locale's source among
// them, each translation is first completed from it: the records that do not
// depend on the language (the string-to-number mappings REVNUMSTR, 9 and 10,
// the LEDICON and CHASSISLED tables, and the `id` of numeric-map records)
// always, the messages it lacks unless `options.fill` is false; then it is
// checked against it. Each locale's messages must name a category, severity,
// LED icon and chassis LED that its string map holds.
CompileResult compile(const std::vector<LocaleSource> &sources, const CompileOptions &options = {});

// A mapping's number text as the library reads it: a decimal number within
// the range of a signed 32-bit number, and nothing else.
bool isMappingNumber(const std::string &text);

// Writes the images of every compiled locale into `dir` (created if needed)
// as "mrmessages-<locale>.bin" and its sister names, as one set
// (kxfile::replaceSet): the directory is locked for the write, and a kill at
// any moment leaves the old set or the new one, and no temporary after the
// next write. `onWait` is told when another compile holds the directory.
// Returns false with `error` set.
bool writeRegistry(const std::string &dir, const std::vector<CompiledLocale> &locales,
                   std::vector<std::string> *written, std::string *error,
                   const std::function<void(const std::string &)> &onWait = {});

// The placeholder numbers of a message text, as the library reads them:
// delimiter twice, up to three characters of number, closing delimiter.
// Sorted, each number once.
std::vector<int> placeholderNumbers(const std::string &text, uint8_t delimiter);

// The number of arguments a message text shows: its highest placeholder (0
// without any). A published NumberOfArgs other than this is kept in the
// compiled record (after its items); where none is kept, this is the count.
uint32_t argumentsShown(const std::string &text, uint8_t delimiter);

// How a message text's placeholders `used` (sorted, each once) fall short of
// or go beyond a declared argument count (Redfish's NumberOfArgs). Empty when
// they match. A placeholder above the count would show "NULL": `*above` is
// set and the text is an error. Fewer placeholders than the count (a
// published registry may name one argument twice and another never) only
// leave an argument unshown: a warning.
std::string numberOfArgsMismatch(uint32_t count, const std::vector<int> &used, bool *above);

}  // namespace kxsrc
