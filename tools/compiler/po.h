// PO files for translators: the translatable texts of a registry source as a
// gettext catalog, and a translated catalog back as a locale's source.
//
// One entry per translatable text: a message's message, detail and action,
// and the descriptions of the sub-category, category, severity, context-code,
// LED icon and chassis LED records. Its context (msgctxt) names the record
// and the field, its msgid is the English text:
//
//   DSK1001|message           a message's text (also |detail, |action)
//   key 0x1A2B3C4D|message    a message known only by its key
//   SUBCAT disk|desc          a sub-category, by its lookup string
//   CAT 1|desc                a category (also SEVERITY, LEDICON, CHASSISLED)
//   CTXCODE 1/3|desc          a context code: context 1, number 3
//   CAT key 0x02000007|desc   a map record known only by its key
//
// The record's fields that are not translated travel with each entry as
// extracted comments, one "name: JSON value" line each ("category:
// \"storage\"", "storeId: true", "id: \"1\""), so that a catalog alone gives
// back a complete source. The delimiter of the placeholders is the header
// field X-Registry-Delimiter.
//
// The PO files themselves are read and written by libgettextpo (po_file.cpp);
// this header's catalog functions do not need it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "source.h"

namespace kxpo {

inline constexpr const char *kDelimiterField = "X-Registry-Delimiter";

struct Entry {
    std::string context;      // "DSK1001|message"
    std::string english;      // msgid
    std::string translation;  // msgstr; empty: not translated
    bool fuzzy = false;
    std::string translatorComment;  // lines, each ending in '\n', without "# "
    // Lines, each ending in '\n', without "#. ": what the template says of
    // the text (its placeholders, its room) and the record's other fields.
    std::string extractedComment;
    // Read from a file only:
    size_t line = 0;            // the line of the entry's msgstr in the PO file
    bool hasContext = true;     // false: the entry has no msgctxt
    bool plural = false;        // the entry has a msgid_plural
};

struct Catalog {
    std::string locale;  // empty for a template
    uint8_t delimiter = '~';
    std::vector<Entry> entries;
};

// The catalog of the English source, with the translations of
// `translation` (a source of another locale) when it is given. A
// translation whose placeholders differ from the English text's is marked
// fuzzy, with a line in `warnings`. Throws kxsrc::SourceError.
Catalog buildCatalog(const kxsrc::LocaleSource &english, const kxsrc::LocaleSource *translation,
                     std::vector<std::string> &warnings);

// What was read from a PO file.
struct PoFile {
    std::string path;
    std::string language;  // the header's Language, as written
    std::string charset;   // from the header's Content-Type; empty when absent
    std::optional<std::string> delimiter;  // the header's X-Registry-Delimiter
    std::vector<Entry> entries;            // obsolete entries left out
};

struct ImportResult {
    kxsrc::LocaleSource source;
    size_t messagesTaken = 0, messagesTotal = 0;
    size_t descriptionsTaken = 0, descriptionsTotal = 0;
    // Messages left out of the source (they fall back to English), and
    // descriptions kept in English: "DSK1001 (fuzzy)".
    std::vector<std::string> messagesLeft;
    std::vector<std::string> descriptionsLeft;
    // The entries not taken, by field ("message", "detail", "action",
    // "desc") and state ("untranslated", "fuzzy", "outdated"), in the
    // order first met.
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, size_t>>>> leftByField;
    // What was taken with a doubt: a file without entries, msgids that
    // could not be compared.
    std::vector<std::string> warnings;
};

// Turns a translated catalog into the source of its locale. `locale`
// overrides the header's Language. With `into`, the PO file's texts are
// put into that source: a message the file translates completely gets the
// translations, one it has only fuzzy or untranslated entries for is taken
// out (it falls back to English), and records the file does not name stay
// as they are. With `english`, the current English source, each entry's
// msgid is compared with the text of the record and field its context
// names: an entry whose msgid differs (a file never merged with the current
// template) is not taken, as a fuzzy one, and is reported "outdated"; an
// entry whose context names no text of `english` is refused. Throws
// kxsrc::SourceError naming the file and line.
ImportResult importCatalog(const PoFile &po, const std::optional<std::string> &locale,
                           const kxsrc::LocaleSource *into, const kxsrc::LocaleSource *english = nullptr);

// libgettextpo (po_file.cpp). Both throw kxsrc::SourceError.
// The text of the catalog's PO file; `date` goes into the header.
std::string formatPoFile(const Catalog &catalog, const std::string &date);
// Reads a PO file; a syntax error is refused with its line.
PoFile readPoFile(const std::string &path);

// "2026-12-23 21:30+0000": now, or SOURCE_DATE_EPOCH when it is set.
std::string poDate();

}  // namespace kxpo
