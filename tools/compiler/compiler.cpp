/*
 * Turns parsed locale sources into registry images and writes them as one set of files. compile()
 * takes the default locale first, compares each translation with it, completes the translation
 * from it, and runs a LocaleCompiler per source, which turns entries into records, refuses what
 * the format cannot hold, and builds and checks three images. Errors and warnings of all sources
 * gather in one Diagnostics, and a single error means that no locale is returned. writeRegistry()
 * is a separate step that takes the locales compile() returned. The placeholder and number helpers
 * are shared by these checks.
 */
#include "compiler.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "durable_file.h"
#include "json_read.h"
#include "registry_check.h"
#include "registry_walk.h"
#include "regwriter.h"

namespace kxsrc {
namespace {

constexpr uint32_t kMaxRecordLength = kx::registry::kMaxRecordSize;  // the record's u16 length
constexpr uint32_t kMaxItemData = 65535;                             // the item's u16 dataLength
constexpr uint32_t kMaxOffset = kx::registry::kRecordOffsetLimit;    // the index entry's u24 offset
constexpr uint32_t kStringToNumBuffer = 64;   // MRGetStringToNumMapping's text buffer

// One record on its way into a file, with the source entry it came from.
struct Pending {
    kxreg::Record record;
    std::string label;  // "messages[3] (DSK1001)"
    int line = 0;       // of its object in the source
    // Keeps checkLength from adding a second error about a record that is already incomplete.
    bool refused = false;  // an item was refused already
};

// The string-map type that each message field naming a mapping refers to.
struct Reference {
    // The number of the message field, which indexes both the message's fields and their lines.
    uint8_t mdt;
    uint8_t mrtype;
    const char *table;  // how a user knows the entry
};
// Each row pairs a message field with the one string-map type its text may name. Fields 4 and 5
// share type 4, while the two LED fields each have a type of their own.
constexpr Reference kReferences[] = {
    {4, 4, "REVNUMSTR"},
    {5, 4, "REVNUMSTR"},
    {7, 9, "type 9 (LED icon)"},
    {8, 10, "type 10 (chassis LED)"},
};

// Compiles one source, once: failed_ is not reset and stringTypes_ is not cleared. It holds
// references to all it is given, so the arguments must outlive the call of run(); compile() builds
// and runs it in one expression, which keeps even the temporary "" alive long enough.
class LocaleCompiler {
  public:
    // `fallbackPath` names the default locale's source when the records of
    // `s` were completed from it.
    LocaleCompiler(const LocaleSource &s, const std::string &fallbackPath, Diagnostics &d,
                   const CompileOptions &options)
        : src_(s), fallbackPath_(fallbackPath), diag_(d), options_(options) {}

    bool run(CompiledLocale &out) {
        // Must be filled before the messages are turned into records, because checkReferences
        // looks their names up here.
        for (const MapRecord &m : src_.stringMap) stringTypes_.emplace(m.recordKey(), m.mrtype);
        out.locale = src_.locale;
        out.sourcePath = src_.path;
        std::array<std::vector<Pending>, 3> pending;
        for (const Message &m : src_.messages) pending[kxreg::kDbMessages].push_back(message(m));
        for (const MapRecord &m : src_.stringMap) pending[kxreg::kDbStringMap].push_back(mapRecord(m));
        for (const MapRecord &m : src_.numericMap) pending[kxreg::kDbNumericMap].push_back(mapRecord(m));
        // Lookups go by key alone, so two records with one key could not both be found. The keys
        // are compared within each file, since every file has its own index.
        checkKeys(pending[kxreg::kDbMessages], "messages", "the same CRC-32 of their identifiers");
        checkKeys(pending[kxreg::kDbStringMap], "string-map records",
                  "the same CRC-32 of their lookup strings");
        checkKeys(pending[kxreg::kDbNumericMap], "numeric-map records",
                  "the same key (only the low 16 bits of a number and the low 8 bits of a context count)");
        // Every record has been looked at by now, so one run reports all their faults. No image is
        // built from them, as a refused item is missing from its record.
        if (failed_) return false;
        for (uint32_t db = 0; db < 3; ++db) {
            // Goes on with the next file, so that its faults are reported too. This must come
            // before the records are moved out below, as it reads their keys and lengths.
            if (!checkOffsets(pending[db], db)) continue;
            kxreg::FileSpec layout;
            layout.dbtype = db;
            layout.delimiter = src_.delimiter;
            for (Pending &p : pending[db]) layout.records.push_back(std::move(p.record));
            std::string why;
            const std::string name = kxreg::fileNameOf(db, src_.locale);
            if (!kxreg::buildImage(layout, out.images[db], &why)) {
                error("", name + ": " + why);
            } else {
                // Runs before the check, so that whatever the hook changes is checked as well.
                if (options_.alterImage) options_.alterImage(db, out.images[db]);
                // What the compiler writes passes the check every reader of
                // the file makes (msgreg validate, msgregcached reload).
                const kxcheck::FileCheck check = kxcheck::checkRegistryImage(name, out.images[db]);
                if (!check.fault.empty())
                    error("", name + ": the compiled file fails the registry check: " + check.fault +
                                  "; this is a fault of the compiler, not of the source: report it with the source");
            }
            out.recordCounts[db] = layout.records.size();
        }
        return !failed_;
    }

  private:
    // Every tool's form: "PATH:LINE: ENTRY: WHY" (entries of a source always have a label).
    void error(const std::string &entry, const std::string &why, int line = 0) {
        // The diagnostics are shared by all locales, while failed_ concerns this one only: an
        // error here does not stop the others from being compiled.
        diag_.errors.push_back(kxjson::diagnostic(src_.path, line, entry, why));
        failed_ = true;
    }
    void warn(const std::string &entry, const std::string &why, int line = 0) {
        // Leaves failed_ alone; under strict, compile() turns warnings into errors at the end.
        diag_.warnings.push_back(kxjson::diagnostic(src_.path, line, entry, why));
    }

    // A message's category, severity and LEDs are mapped to numbers through
    // the string map: a name without its entry would give 0.
    void checkReferences(const Message &m, const Pending &p) {
        for (const Reference &r : kReferences) {
            const Text &t = m.fields[r.mdt];
            // A field that is absent or empty names nothing and needs no entry.
            if (!t || t->empty()) continue;
            // A string-map record is keyed by the CRC-32 of its lookup string, so the name is
            // found by the same hash.
            auto it = stringTypes_.find(kxreg::crc32(*t));
            // The type must match as well: a name in field 7 that exists only as a type 10 entry
            // is still refused.
            if (it != stringTypes_.end() && it->second == r.mrtype) continue;
            // A completed translation may get the entry from either source, so the message names
            // both.
            const std::string in = fallbackPath_.empty() ? src_.path : src_.path + " or " + fallbackPath_;
            // The suggested entry is written as the user would type it: type 4 by its quoted name,
            // the others as bare numbers.
            const std::string type = r.mrtype == 4 ? "\"REVNUMSTR\"" : std::to_string(r.mrtype);
            error(p.label,
                  std::string(messageField(r.mdt)->name) + " \"" + *t + "\" names no " + r.table +
                      " entry of the string map (in " + in + "); add {\"type\": " + type + ", \"id\": \"" + *t +
                      "\", \"desc\": \"NUMBER\"} or correct the name",
                  m.fieldLines[r.mdt] ? m.fieldLines[r.mdt] : p.line);
        }
    }

    // Adds a text item, checking what its 16-bit length can hold.
    void addText(Pending &p, uint8_t mdt, const char *name, const std::string &text) {
        // A reader would stop at the zero and lose the rest of the text without notice.
        if (text.find('\0') != std::string::npos) {
            error(p.label, std::string(name) + " holds a zero character, which ends a registry text", p.line);
            p.refused = true;
            return;
        }
        // The terminating zero counts: a text of 65534 bytes just fits, one of 65535 is refused.
        if (text.size() + 1 > kMaxItemData) {
            p.refused = true;
            error(p.label, std::string(name) + " is " + std::to_string(text.size() + 1) +
                               " bytes long with its terminating zero; an item holds at most 65535",
                  p.line);
            return;
        }
        // Reached only by a text that fits; a refused one leaves the record without the item and
        // with p.refused set.
        p.record.items.push_back(kxreg::Item::text(mdt, text));
    }

    // What a record keeps after its items, so that the registry check can
    // tie its key to it: nothing when its MDT type 1 item gives the key, its
    // identifier when the item does not (no item, another text, a numeric
    // record's context), and "not known" when only the key is known and the
    // item gives another.
    static void setTail(kxreg::Record &r, uint32_t dbtype, const Text &identifier) {
        const kxreg::Item *idItem = nullptr;
        // The first identifier item decides, even if more should follow.
        for (const kxreg::Item &it : r.items)
            if (it.mdtType == kx::registry::kMdtIdentifier) {
                idItem = &it;
                break;
            }
        uint32_t itemKey = 0;
        // The stored data ends with a zero that is not part of the identifier, hence size() - 1;
        // the test for empty data keeps that from wrapping.
        const bool itemGives =
            idItem && !idItem->data.empty() &&
            kx::registry::keyOfIdentifier(dbtype, r.mrtype, reinterpret_cast<const char *>(idItem->data.data()),
                                          idItem->data.size() - 1, true, itemKey);
        // The item alone leads to the key, so a tail would only repeat it.
        if (itemGives && itemKey == r.key) return;
        if (identifier) {
            r.tail = kxreg::Tail::identifier;
            r.identifier = *identifier;
        } else if (itemGives) {
            r.tail = kxreg::Tail::unknown;
        }
    }

    void checkLength(const Pending &p) {
        // The file walker reads the record head, the first item head and
        // one data byte of every record: a record without items is malformed.
        if (p.refused) return;
        if (p.record.items.empty()) {
            error(p.label, "the record has no field; a registry record holds at least one", p.line);
            return;
        }
        // Items that pass addText one by one can still be too long together: two texts of 40000
        // bytes each fit as items but not in one record.
        const uint64_t length = p.record.length();
        if (length > kMaxRecordLength)
            error(p.label, "the record is " + std::to_string(length) + " bytes long; a record holds at most 65535",
                  p.line);
    }

    // Makes the record in a fixed order: references, items, declared arguments, tail, length. The
    // tail depends on the items already added, and the length is taken last, when all of them are
    // in place.
    Pending message(const Message &m) {
        Pending p;
        p.label = m.where + " (" + m.label() + ")";
        p.line = m.line;
        p.record.key = m.recordKey();
        p.record.mrtype = 1;  // MSGREG
        checkReferences(m, p);
        for (const MessageField &f : kMessageFields) {
            const Text &t = m.fields[f.mdt];
            if (!t) continue;
            // The item is added before the test for a filled message, so borrowed texts do enter
            // the record and only their warnings are left out.
            addText(p, f.mdt, f.name, *t);
            // The default locale's own compile warns about what it lends.
            if (m.filled) continue;
            // Field 3 is the message text, the one field where placeholders are expected.
            if (f.mdt != 3 && !placeholderNumbers(*t, src_.delimiter).empty())
                warn(p.label, std::string(f.name) +
                                  " holds placeholders, but the library substitutes arguments only in the message text",
                     m.fieldLines[f.mdt]);
            // The width includes the terminating zero: with a width of 32, a text of 31 bytes
            // passes and one of 32 is warned about.
            if (t->size() + 1 > f.contentWidth)
                warn(p.label, std::string(f.name) + " is " + std::to_string(t->size()) +
                                  " bytes long; MRContent." + f.contentName + " holds " +
                                  std::to_string(f.contentWidth - 1) +
                                  ", so the library leaves that field empty",
                     m.fieldLines[f.mdt]);
        }
        if (m.numberOfArgs && m.fields[3]) checkNumberOfArgs(p, m, m.fieldLines[3] ? m.fieldLines[3] : p.line);
        // A message given by its bare key has no identifier to keep, so an empty one is passed.
        setTail(p.record, kxreg::kDbMessages, m.key ? Text() : m.id);
        // A count the text does not show is kept, so that the files give it back.
        if (m.numberOfArgs && m.fields[3] && *m.numberOfArgs != argumentsShown(*m.fields[3], src_.delimiter))
            p.record.numberOfArgs = m.numberOfArgs;
        // Comes after the tail and the argument count, so that the record is measured as it will
        // be written.
        checkLength(p);
        return p;
    }

    // A message that declares how many arguments it takes (Redfish's
    // NumberOfArgs) must use none above it, and should use each of them.
    void checkNumberOfArgs(const Pending &p, const Message &m, int line) {
        bool above = false;
        // An empty answer means the text and the count agree. A placeholder above the count is an
        // error; an argument that is merely unused is a warning, and not repeated for a message
        // borrowed from the default locale.
        const std::string why =
            numberOfArgsMismatch(*m.numberOfArgs, placeholderNumbers(*m.fields[3], src_.delimiter), &above);
        if (why.empty()) return;
        if (above) error(p.label, why, line);
        else if (!m.filled) warn(p.label, why, line);
    }

    // Makes a record of the string map or of a numeric map; the type's own entry tells which, and
    // a type that mapType does not know is treated as a string-map type.
    Pending mapRecord(const MapRecord &m) {
        Pending p;
        p.label = m.where + " (" + m.label() + ")";
        p.line = m.line;
        p.record.key = m.recordKey();
        p.record.mrtype = m.mrtype;
        if (m.id) addText(p, 1, "id", *m.id);
        if (m.desc) addText(p, 2, "desc", *m.desc);
        const MapType *type = mapType(m.mrtype);
        const bool numeric = type && type->numeric;
        Text identifier;
        // An entry given by its bare key leaves the identifier empty, so setTail must make do with
        // the item.
        if (m.key) {
        } else if (m.hasNumber) {
            // A context count is identified by both numbers: context 3 and number 17 give "3/17",
            // while the other numeric types give just "17".
            identifier = (m.mrtype == kx::registry::kMrtypeCtxcode ? std::to_string(m.context) + "/" : std::string()) +
                         std::to_string(m.number);
        } else {
            // The lookup string is preferred; the id stands in only when there is none.
            identifier = m.string ? m.string : m.id;
        }
        setTail(p.record, numeric ? kxreg::kDbNumericMap : kxreg::kDbStringMap, identifier);
        // The default locale's own compile has already reported on this entry. Only the length is
        // checked again.
        if (m.filled) {
            checkLength(p);
            return p;
        }
        // For these three types the desc is read as a number and not shown as text.
        const bool toNumber = m.mrtype == 4 || m.mrtype == 9 || m.mrtype == 10;
        // The missing desc is tested first, because the two conditions after it look into the
        // desc.
        if (toNumber && !m.desc)
            error(p.label, "a mapping to a number needs a \"desc\" holding the number", p.line);
        else if (toNumber && m.desc->size() + 1 > kStringToNumBuffer)
            warn(p.label, "desc is " + std::to_string(m.desc->size()) +
                              " bytes long; a mapping to a number reads at most 63, so it gives 0", p.line);
        else if (toNumber && !isMappingNumber(*m.desc))
            error(p.label, "desc \"" + *m.desc +
                               "\" is not a number; a mapping to a number needs a decimal number from "
                               "-2147483648 to 2147483647",
                  p.line);
        // Numbers that share their low 16 bits share a key: 70000 is stored as 4464 and would
        // collide with a real 4464, which checkKeys then refuses.
        if (m.hasNumber && m.number > 0xFFFF)
            warn(p.label, "number " + std::to_string(m.number) +
                              " is above 65535; only its low 16 bits (" + std::to_string(m.number & 0xFFFF) +
                              ") enter the key", p.line);
        // In the same way a context of 300 enters the key as 44.
        if (m.hasNumber && m.mrtype == 6 && m.context > 0xFF)
            warn(p.label, "context " + std::to_string(m.context) + " is above 255; only its low 8 bits (" +
                              std::to_string(m.context & 0xFF) + ") enter the key", p.line);
        checkLength(p);
        return p;
    }

    void checkKeys(const std::vector<Pending> &records, const char *what, const char *why) {
        std::map<uint32_t, const Pending *> seen;
        for (const Pending &p : records) {
            // The first record with a key stays in the map, and each later one is reported against
            // it at its own line, so three records with one key give two errors.
            auto [it, fresh] = seen.emplace(p.record.key, &p);
            if (!fresh)
                error("", it->second->label + " and " + p.label + ": two " + what + " with " + why + " (" +
                              keyText(p.record.key) + "); a registry file holds only one",
                      p.line);
        }
    }

    // Every record must start below 2^24: the index stores 24-bit offsets.
    bool checkOffsets(const std::vector<Pending> &records, uint32_t db) {
        std::vector<const Pending *> order;
        for (const Pending &p : records) order.push_back(&p);
        // The offsets are counted in ascending key order, the order the registry check demands of
        // the index.
        std::stable_sort(order.begin(), order.end(),
                         [](const Pending *a, const Pending *b) { return a->record.key < b->record.key; });
        // The records begin after the 16-byte header and 8 bytes per index entry: with 3 records
        // the first starts at byte 40. The sum has 64 bits, so it can pass the limit without
        // wrapping.
        uint64_t offset = 16 + 8ull * order.size();
        const Pending *first = nullptr;  // the first record that starts too far
        uint64_t last = 0;               // where the last record starts
        for (const Pending *p : order) {
            // Only the start of a record is limited; the last one may reach beyond 2^24. The loop
            // goes on after the first that starts too far, because the message needs the place of
            // the last.
            if (offset >= kMaxOffset && !first) first = p;
            last = offset;
            offset += p->record.length();
        }
        if (!first) return true;
        // Splitting the registry cannot help: one messages file of a locale
        // holds every registry of that locale.
        error(first->label,
              kxreg::fileNameOf(db, src_.locale) + " would need its last record to start at offset " +
                  std::to_string(last) + ", " + std::to_string(last - kMaxOffset + 1) +
                  " bytes beyond what a registry file can hold: records start below 16 MiB (" +
                  std::to_string(kMaxOffset) + " bytes), as the index holds 3-byte offsets; shorten or leave out "
                  "texts of this locale (every registry of it shares this one file)",
              first->line);
        return false;
    }

    // These four refer to objects of the caller and are not copies.
    const LocaleSource &src_;
    const std::string &fallbackPath_;
    Diagnostics &diag_;
    const CompileOptions &options_;
    // Filled at the start of run(); of two entries with one key the first stays, and checkKeys
    // refuses the pair.
    std::map<uint32_t, uint8_t> stringTypes_;  // string-map key to record type
    bool failed_ = false;
};

// Reports how a translation differs from the default locale: messages it lacks, messages with
// other placeholders, and messages the default does not have. It changes neither source and adds
// only warnings, plus the counts in cov. Messages are matched by key, so one given by id and one
// given by key can still meet.
void compareWithDefault(const LocaleSource &def, const LocaleSource &loc, bool fill, bool verbose,
                        Diagnostics &diag, Coverage &cov) {
    // Up to ten missing messages are a line each, where they come; more are
    // one line that names the first ten (each its line with verbose).
    std::vector<std::string> missing;
    // What becomes of a missing message depends on fill: it is borrowed, or the lookup fails.
    const std::string fate = fill ? "compiled with the " + def.locale + " text"
                                  : "a lookup in \"" + loc.locale + "\" gives 295, not the " + def.locale + " text";
    std::map<uint32_t, const Message *> theirs;
    for (const Message &m : loc.messages) theirs.emplace(m.recordKey(), &m);
    // Counted ahead of the main loop, which must know at the first missing message whether each
    // gets its own line: 10 do, 11 are gathered into one line unless verbose is set.
    size_t missingCount = 0;
    for (const Message &m : def.messages) missingCount += theirs.count(m.recordKey()) ? 0 : 1;
    std::set<uint32_t> ours;
    cov.locale = loc.locale;
    cov.total = def.messages.size();
    for (const Message &m : def.messages) {
        // Collected for the last step, which looks for translated messages that the default locale
        // lacks.
        ours.insert(m.recordKey());
        auto it = theirs.find(m.recordKey());
        if (it == theirs.end()) {
            missing.push_back(m.label());
            if (missingCount <= 10 || verbose)
                diag.warnings.push_back(loc.path + ": message " + m.label() + " of " + def.path + " is missing: " +
                                        (fill ? "it is " : "") + fate);
            continue;
        }
        ++cov.present;
        const Message &t = *it->second;
        const Text &a = m.fields[3];
        const Text &b = t.fields[3];
        // Each text is read with the delimiter of its own source, so "%%1%" in one and "$$1$" in
        // the other count as the same placeholder.
        std::vector<int> pa = a ? placeholderNumbers(*a, def.delimiter) : std::vector<int>{};
        std::vector<int> pb = b ? placeholderNumbers(*b, loc.delimiter) : std::vector<int>{};
        // The lists are sorted and free of repeats, so a translation may reorder or repeat
        // placeholders; only a different set is reported.
        if (pa != pb) {
            auto list = [](const std::vector<int> &v) {
                std::string s;
                for (int n : v) s += (s.empty() ? "" : " ") + std::to_string(n);
                return s.empty() ? std::string("none") : s;
            };
            // The line is that of the message text in the translation; without one it is left out.
            diag.warnings.push_back(loc.path + (t.fieldLines[3] ? ":" + std::to_string(t.fieldLines[3]) : "") +
                                    ": " + t.where + " (" + t.label() + "): the message uses placeholders " + list(pb) + ", the " + def.locale +
                                    " text uses " + list(pa));
        }
    }
    // The counterpart of the condition in the loop: exactly one of the two reports the missing
    // messages.
    if (missing.size() > 10 && !verbose) {
        diag.warnings.push_back(loc.path + ": " + std::to_string(missing.size()) + " messages of " + def.path +
                                " are missing: " + (fill ? "they are " : "") + fate + ": " + firstNames(missing) +
                                " (--verbose names each)");
    }
    std::vector<std::string> extra;
    for (const Message &m : loc.messages)
        if (!ours.count(m.recordKey())) extra.push_back(m.label());
    cov.extra = extra.size();
    if (cov.extra)
        diag.warnings.push_back(loc.path + ": " + std::to_string(cov.extra) +
                                (cov.extra == 1 ? " message that " : " messages that ") + def.path +
                                " does not have: " + firstNames(extra, verbose ? 0 : 10));
}

// The message text of the default locale with its placeholders written with
// another delimiter; false when the text holds that delimiter already (it
// would read as a placeholder).
bool redelimit(const std::string &text, char from, char to, std::string &out) {
    // With equal delimiters the text is copied as it stands, even though it holds the delimiter.
    if (from == to) {
        out = text;
        return true;
    }
    if (text.find(to) != std::string::npos) return false;
    // The output is cleared before the text is read, so the two must not be the same string.
    out.clear();
    for (size_t i = 0; i < text.size();) {
        // A placeholder is two delimiters, one to three characters and a closing delimiter. From
        // '%' to '$', "Disk %%1% is 90% full" becomes "Disk $$1$ is 90% full": the lone '%' is
        // copied as plain text.
        if (text[i] == from && i + 1 < text.size() && text[i + 1] == from) {
            size_t close = text.find(from, i + 2);
            if (close != std::string::npos && close > i + 2 && close - (i + 2) <= 3) {
                out += std::string(2, to) + text.substr(i + 2, close - (i + 2)) + to;
                i = close + 1;
                continue;
            }
        }
        out += text[i++];
    }
    return true;
}

// Only records of these types are copied into a translation that lacks them; a missing record of
// any other type stays missing.
bool languageIndependent(const MapRecord &m) {
    return m.mrtype == 4 || m.mrtype == 9 || m.mrtype == 10 || m.mrtype == 7 || m.mrtype == 8;
}

// Completes a translation from the default locale's source: the records that
// do not depend on the language, and (with `fill`) the messages it lacks.
LocaleSource completeFrom(const LocaleSource &def, const LocaleSource &loc, bool fill, Diagnostics &diag,
                          Coverage &cov) {
    // Works on a copy, so both sources stay as they were read.
    LocaleSource out = loc;
    const std::string of = " of " + def.path;
    auto takeRecords = [&](const std::vector<MapRecord> &from, std::vector<MapRecord> &into) {
        std::map<uint32_t, MapRecord *> have;
        for (MapRecord &m : into) have.emplace(m.recordKey(), &m);
        // New records wait here until the loop ends: adding them to `into` at once could move its
        // elements and leave the pointers in `have` dangling.
        std::vector<MapRecord> added;
        for (const MapRecord &m : from) {
            auto it = have.find(m.recordKey());
            if (it == have.end()) {
                if (!languageIndependent(m)) continue;
                MapRecord copy = m;
                copy.where += of;
                copy.line = 0;
                copy.filled = true;
                added.push_back(std::move(copy));
                ++cov.records;
            } else if (m.id && !it->second->id && mapType(m.mrtype)->numeric &&
                       it->second->mrtype == m.mrtype) {
                // The identifier of a numeric value is a number, the same in
                // every locale.
                it->second->id = m.id;
                ++cov.records;
            }
        }
        for (MapRecord &m : added) into.push_back(std::move(m));
    };
    takeRecords(def.stringMap, out.stringMap);
    takeRecords(def.numericMap, out.numericMap);
    // Without fill the messages stay missing, but the records above are completed all the same.
    if (!fill) return out;
    std::set<uint32_t> have;
    for (const Message &m : loc.messages) have.insert(m.recordKey());
    for (const Message &m : def.messages) {
        if (have.count(m.recordKey())) continue;
        Message copy = m;
        copy.where += of;
        copy.line = 0;
        // Cleared for the same reason as the line: these are lines of the other file.
        copy.fieldLines = {};
        copy.filled = true;
        // Only the message text is rewritten with the translation's delimiter; the other fields
        // are copied unchanged.
        if (copy.fields[3] && !redelimit(*m.fields[3], static_cast<char>(def.delimiter),
                                         static_cast<char>(loc.delimiter), *copy.fields[3])) {
            // The message is left out and the error goes straight to the diagnostics. The locale
            // is still compiled, for its other faults, but compile() returns nothing once an error
            // is recorded.
            diag.errors.push_back(loc.path + ": message " + m.label() + " of " + def.path +
                                  " cannot be compiled with its " + def.locale + " text: the text holds '" +
                                  std::string(1, static_cast<char>(loc.delimiter)) + "', the delimiter of " +
                                  loc.path + "; translate the message or compile with --no-fill");
            continue;
        }
        out.messages.push_back(std::move(copy));
        ++cov.filled;
    }
    return out;
}

}  // namespace

// Collects the numbers between a doubled delimiter and the next single one: "%%2% on %%1%" gives 1
// and 2. The result is ascending and without repeats, which argumentsShown, numberOfArgsMismatch
// and the comparison of translations rely on.
std::vector<int> placeholderNumbers(const std::string &text, uint8_t delimiter) {
    std::set<int> found;
    const char d = static_cast<char>(delimiter);
    size_t p = 0;
    while (true) {
        size_t at = text.find(d, p);
        if (at == std::string::npos) break;
        // A single delimiter is plain text, as in "90% full".
        if (at + 1 >= text.size() || text[at + 1] != d) {
            p = at + 1;
            continue;
        }
        size_t close = text.find(d, at + 2);
        if (close == std::string::npos) break;
        // At most three characters are read as the number, so "%%1234%" counts as 123.
        std::string digits = text.substr(at + 2, std::min<size_t>(3, close - (at + 2)));
        int n = std::atoi(digits.c_str());
        // No number here, so the search resumes at the closing delimiter and not after it, as it
        // may open the next placeholder: in "%%x%%1%" the 1 is still found.
        if (n == 0) {
            p = close;
            continue;
        }
        found.insert(n);
        p = close + 1;
    }
    return {found.begin(), found.end()};
}

// The highest number used, not how many there are: a text with placeholders 1 and 3 shows 3
// arguments. The list is ascending, so the highest is its last.
uint32_t argumentsShown(const std::string &text, uint8_t delimiter) {
    const std::vector<int> used = placeholderNumbers(text, delimiter);
    return used.empty() ? 0 : uint32_t(used.back());
}

std::string numberOfArgsMismatch(uint32_t count, const std::vector<int> &used, bool *above) {
    // Walks the used numbers, which must be ascending, and notes the gaps as runs. With count 5
    // and used 2 and 7, 7 is beyond, 1 is missing, and the end of the walk adds 3 to 5:
    // "placeholder 7 above it; placeholders 1, 3 to 5 missing". The pointer `above` must not be
    // null.
    std::vector<uint32_t> beyond;
    // The arguments no placeholder names, as runs: a count may be far
    // larger than any text.
    std::vector<std::pair<uint64_t, uint64_t>> missing;
    // The next number expected. It has 64 bits so that the step past the largest 32-bit count does
    // not wrap to 0.
    uint64_t next = 1;
    for (int n : used) {
        const uint32_t u = static_cast<uint32_t>(n);
        if (u > count) {
            beyond.push_back(u);
            continue;
        }
        if (u > next) missing.emplace_back(next, u - 1);
        next = u + 1ull;
    }
    // Whatever lies between the last number used and the count is missing. With a count of 0
    // nothing is, as next is at least 1.
    if (count >= next) missing.emplace_back(next, count);
    *above = !beyond.empty();
    if (beyond.empty() && missing.empty()) return "";
    // "placeholder 3", "placeholders 2, 4", "placeholders 2 to 9"
    auto named = [](const std::vector<std::pair<uint64_t, uint64_t>> &runs) {
        std::string list;
        for (const auto &[from, to] : runs) {
            list += (list.empty() ? "" : ", ") + std::to_string(from);
            // A run of two is written as "2, 3", a longer one as "2 to 9".
            if (to == from + 1) list += ", " + std::to_string(to);
            else if (to > from) list += " to " + std::to_string(to);
        }
        const bool one = runs.size() == 1 && runs[0].first == runs[0].second;
        return (one ? "placeholder " : "placeholders ") + list;
    };
    std::vector<std::pair<uint64_t, uint64_t>> aboveRuns;
    // Each number above the count is a run of its own, so that the same wording serves both lists.
    for (uint32_t n : beyond) aboveRuns.emplace_back(n, n);
    if (beyond.empty()) {
        const bool one = missing.size() == 1 && missing[0].first == missing[0].second;
        return "the message does not use every argument of its NumberOfArgs " + std::to_string(count) + ": " +
               named(missing) + " missing, so " + (one ? "that argument is" : "those arguments are") + " never shown";
    }
    std::string why = "the message does not match its NumberOfArgs " + std::to_string(count) + ": " +
                      named(aboveRuns) + " above it";
    if (!missing.empty()) why += "; " + named(missing) + " missing";
    return why + "; correct the text or NumberOfArgs";
}

// Accepts an optional minus and one to ten decimal digits within the signed 32-bit range; a plus
// sign or a space is refused. "-2147483648" passes and "2147483648" does not.
bool isMappingNumber(const std::string &text) {
    size_t i = text.size() > 0 && text[0] == '-' ? 1 : 0;
    // Refuses an empty text and a lone "-". Ten digits at most keep the sum below from
    // overflowing, since 9999999999 fits in a long long.
    if (i == text.size() || text.size() - i > 10) return false;
    long long value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    if (text[0] == '-') value = -value;
    return value >= -2147483648LL && value <= 2147483647LL;
}

CompileResult compile(const std::vector<LocaleSource> &sources, const CompileOptions &options) {
    CompileResult result;
    Diagnostics &diag = result.diagnostics;
    std::map<std::string, const LocaleSource *> byLocale;
    for (const LocaleSource &s : sources) {
        // The first source of a locale is kept; another one is an error, but is still compiled for
        // its own faults.
        auto [it, fresh] = byLocale.emplace(s.locale, &s);
        if (!fresh)
            diag.errors.push_back(s.path + ": locale: \"" + s.locale + "\" is also the locale of " +
                                  it->second->path + "; give one source per locale");
    }
    auto found = byLocale.find(kDefaultLocale);
    const LocaleSource *def = found == byLocale.end() ? nullptr : found->second;
    // The default locale first: what it lends to the others is checked
    // there, once. When it is refused, the others are compiled as they are,
    // for their own faults.
    std::vector<CompiledLocale> compiled(sources.size());
    // Runs parallel to compiled and sources, by index, so the results come out in the order of the
    // sources even though the default locale is compiled first.
    std::vector<bool> ok(sources.size(), false);
    bool defaultOk = false;
    // Compared by address and not by locale name, so a second source for the default locale is not
    // taken for it.
    for (size_t i = 0; i < sources.size(); ++i)
        if (&sources[i] == def) defaultOk = ok[i] = LocaleCompiler(sources[i], "", diag, options).run(compiled[i]);
    for (size_t i = 0; i < sources.size(); ++i) {
        const LocaleSource &s = sources[i];
        if (&s == def) continue;
        // Without a default locale there is nothing to compare with or borrow from, and no
        // coverage is reported.
        if (!def) {
            ok[i] = LocaleCompiler(s, "", diag, options).run(compiled[i]);
            continue;
        }
        Coverage cov;
        // Compares the translation as it was written. After completeFrom the borrowed messages
        // would no longer count as missing.
        compareWithDefault(*def, s, options.fill, options.verbose, diag, cov);
        if (defaultOk) {
            const LocaleSource complete = completeFrom(*def, s, options.fill, diag, cov);
            ok[i] = LocaleCompiler(complete, def->path, diag, options).run(compiled[i]);
        } else {
            ok[i] = LocaleCompiler(s, "", diag, options).run(compiled[i]);
        }
        // Added even when the locale was refused, as the counts concern the source and not the
        // images.
        result.coverage.push_back(cov);
    }
    // Must come before the test for errors below, so that a warning alone is enough to hold back
    // the result.
    if (options.strict) {
        for (const std::string &w : diag.warnings) diag.errors.push_back(w + " [--strict]");
        diag.warnings.clear();
    }
    // All or nothing: one error in any source leaves result.locales empty, even for locales that
    // compiled well.
    if (diag.errors.empty())
        for (size_t i = 0; i < sources.size(); ++i)
            if (ok[i]) result.locales.push_back(std::move(compiled[i]));
    return result;
}

// Hands the three files of each locale to replaceSet as one set. On failure it returns false with
// the reason in error, which must not be null.
bool writeRegistry(const std::string &dir, const std::vector<CompiledLocale> &locales,
                   std::vector<std::string> *written, std::string *error,
                   const std::function<void(const std::string &)> &onWait) {
    std::error_code ec;
    // A directory that exists already is no error.
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        *error = dir + ": cannot create the directory: " + ec.message();
        return false;
    }
    // The entries view the bytes of the images without copying them, so `locales` must stay
    // unchanged until replaceSet returns.
    std::vector<kxfile::SetFile> files;
    for (const CompiledLocale &c : locales)
        for (uint32_t db = 0; db < 3; ++db) {
            const std::vector<uint8_t> &bytes = c.images[db];
            files.push_back({kxreg::fileNameOf(db, c.locale),
                             std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size())});
        }
    kxfile::SetOptions options;
    options.mode = 0644;  // registry files are read by every process of the machine
    options.onWait = onWait;
    // The temporaries of every registry file name are the compiler's, also
    // of locales this compile does not write.
    options.ownsName = [](const std::string &name) {
        // Builds each file name with "xx" in place of the locale and compares the parts before and
        // after it: "mrstringmap-fr.bin" fits "mrstringmap-xx.bin", and "fr" must then be a
        // locale. Equal lengths are tested first, so the two characters at that place exist.
        for (uint32_t db = 0; db < 3; ++db) {
            const std::string pattern = kxreg::fileNameOf(db, "xx");
            const size_t at = pattern.find("xx");
            if (name.size() == pattern.size() && name.compare(0, at, pattern, 0, at) == 0 &&
                name.compare(at + 2, std::string::npos, pattern, at + 2, std::string::npos) == 0 &&
                isLocale(name.substr(at, 2)))
                return true;
        }
        return false;
    };
    return kxfile::replaceSet(dir, files, options, written, error);
}

}  // namespace kxsrc
