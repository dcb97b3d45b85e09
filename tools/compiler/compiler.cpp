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
#include "regwriter.h"

namespace kxsrc {
namespace {

constexpr uint32_t kMaxRecordLength = 65535;  // the record's u16 length
constexpr uint32_t kMaxItemData = 65535;      // the item's u16 dataLength
constexpr uint32_t kMaxOffset = 1u << 24;     // the index entry's u24 offset
constexpr uint32_t kStringToNumBuffer = 64;   // MRGetStringToNumMapping's text buffer

// One record on its way into a file, with the source entry it came from.
struct Pending {
    kxreg::Record record;
    std::string label;  // "messages[3] (DSK1001)"
    bool refused = false;  // an item was refused already
};

class LocaleCompiler {
  public:
    LocaleCompiler(const LocaleSource &s, Diagnostics &d) : src_(s), diag_(d) {}

    bool run(CompiledLocale &out) {
        out.locale = src_.locale;
        out.sourcePath = src_.path;
        std::array<std::vector<Pending>, 3> pending;
        for (const Message &m : src_.messages) pending[kxreg::kDbMessages].push_back(message(m));
        for (const MapRecord &m : src_.stringMap) pending[kxreg::kDbStringMap].push_back(mapRecord(m));
        for (const MapRecord &m : src_.numericMap) pending[kxreg::kDbNumericMap].push_back(mapRecord(m));
        checkKeys(pending[kxreg::kDbMessages], "messages", "the same CRC-32 of their identifiers");
        checkKeys(pending[kxreg::kDbStringMap], "string-map records",
                  "the same CRC-32 of their lookup strings");
        checkKeys(pending[kxreg::kDbNumericMap], "numeric-map records",
                  "the same key (only the low 16 bits of a number and the low 8 bits of a context count)");
        if (failed_) return false;
        for (uint32_t db = 0; db < 3; ++db) {
            if (!checkOffsets(pending[db], db)) continue;
            kxreg::FileSpec layout;
            layout.dbtype = db;
            layout.delimiter = src_.delimiter;
            for (Pending &p : pending[db]) layout.records.push_back(std::move(p.record));
            std::string why;
            if (!kxreg::buildImage(layout, out.images[db], &why))
                error("", kxreg::fileNameOf(db, src_.locale) + ": " + why);
            out.recordCounts[db] = layout.records.size();
        }
        return !failed_;
    }

  private:
    void error(const std::string &entry, const std::string &why) {
        diag_.errors.push_back(src_.path + ": " + (entry.empty() ? "" : entry + ": ") + why);
        failed_ = true;
    }
    void warn(const std::string &entry, const std::string &why) {
        diag_.warnings.push_back(src_.path + ": " + entry + ": " + why);
    }

    // Adds a text item, checking what its 16-bit length can hold.
    void addText(Pending &p, uint8_t mdt, const char *name, const std::string &text) {
        if (text.find('\0') != std::string::npos) {
            error(p.label, std::string(name) + " holds a zero character, which ends a registry text");
            p.refused = true;
            return;
        }
        if (text.size() + 1 > kMaxItemData) {
            p.refused = true;
            error(p.label, std::string(name) + " is " + std::to_string(text.size() + 1) +
                               " bytes long with its terminating zero; an item holds at most 65535");
            return;
        }
        p.record.items.push_back(kxreg::Item::text(mdt, text));
    }

    void checkLength(const Pending &p) {
        // The file walker reads the record head, the first item head and
        // one data byte of every record: a record without items is malformed.
        if (p.refused) return;
        if (p.record.items.empty()) {
            error(p.label, "the record has no field; a registry record holds at least one");
            return;
        }
        uint64_t length = 4;
        for (const kxreg::Item &it : p.record.items) length += 4 + it.data.size();
        if (length > kMaxRecordLength)
            error(p.label, "the record is " + std::to_string(length) +
                               " bytes long; a record holds at most 65535");
    }

    Pending message(const Message &m) {
        Pending p;
        p.label = m.where + " (" + m.label() + ")";
        p.record.key = m.recordKey();
        p.record.mrtype = 1;  // MSGREG
        for (const MessageField &f : kMessageFields) {
            const Text &t = m.fields[f.mdt];
            if (!t) continue;
            addText(p, f.mdt, f.name, *t);
            if (f.mdt != 3 && !placeholderNumbers(*t, src_.delimiter).empty())
                warn(p.label, std::string(f.name) +
                                  " holds placeholders, but the library substitutes arguments only in the message text");
            if (t->size() + 1 > f.contentWidth)
                warn(p.label, std::string(f.name) + " is " + std::to_string(t->size()) +
                                  " bytes long; MRContent." + f.contentName + " holds " +
                                  std::to_string(f.contentWidth - 1) +
                                  ", so the library leaves that field empty");
        }
        if (m.numberOfArgs && m.fields[3]) checkNumberOfArgs(p, *m.numberOfArgs, *m.fields[3]);
        checkLength(p);
        return p;
    }

    // A message that declares how many arguments it takes (Redfish's
    // NumberOfArgs) must use each of them and no other.
    void checkNumberOfArgs(const Pending &p, uint32_t count, const std::string &text) {
        const std::vector<int> used = placeholderNumbers(text, src_.delimiter);
        std::vector<uint32_t> above, missing;
        for (int n : used)
            if (static_cast<uint32_t>(n) > count) above.push_back(static_cast<uint32_t>(n));
        for (uint32_t n = 1; n <= count; ++n)
            if (!std::binary_search(used.begin(), used.end(), static_cast<int>(n))) missing.push_back(n);
        if (above.empty() && missing.empty()) return;
        // "placeholder 3", "placeholders 2, 4"
        auto named = [](const std::vector<uint32_t> &numbers) {
            std::string list = numbers.size() == 1 ? "placeholder " : "placeholders ";
            for (size_t i = 0; i < numbers.size(); ++i) list += (i ? ", " : "") + std::to_string(numbers[i]);
            return list;
        };
        std::string why = "the message does not match its NumberOfArgs " + std::to_string(count) + ":";
        if (!above.empty()) why += " " + named(above) + " above it";
        if (!above.empty() && !missing.empty()) why += ";";
        if (!missing.empty()) why += " " + named(missing) + " missing";
        error(p.label, why + "; correct the text or NumberOfArgs");
    }

    Pending mapRecord(const MapRecord &m) {
        Pending p;
        p.label = m.where + " (" + m.label() + ")";
        p.record.key = m.recordKey();
        p.record.mrtype = m.mrtype;
        if (m.id) addText(p, 1, "id", *m.id);
        if (m.desc) addText(p, 2, "desc", *m.desc);
        const bool toNumber = m.mrtype == 4 || m.mrtype == 9 || m.mrtype == 10;
        if (toNumber && m.desc && m.desc->size() + 1 > kStringToNumBuffer)
            warn(p.label, "desc is " + std::to_string(m.desc->size()) +
                              " bytes long; a mapping to a number reads at most 63, so it gives 0");
        if (m.hasNumber && m.number > 0xFFFF)
            warn(p.label, "number " + std::to_string(m.number) +
                              " is above 65535; only its low 16 bits (" + std::to_string(m.number & 0xFFFF) +
                              ") enter the key");
        if (m.hasNumber && m.mrtype == 6 && m.context > 0xFF)
            warn(p.label, "context " + std::to_string(m.context) + " is above 255; only its low 8 bits (" +
                              std::to_string(m.context & 0xFF) + ") enter the key");
        checkLength(p);
        return p;
    }

    void checkKeys(const std::vector<Pending> &records, const char *what, const char *why) {
        std::map<uint32_t, const Pending *> seen;
        for (const Pending &p : records) {
            auto [it, fresh] = seen.emplace(p.record.key, &p);
            if (!fresh)
                error("", it->second->label + " and " + p.label + ": two " + what + " with " + why + " (" +
                              keyText(p.record.key) + "); a registry file holds only one");
        }
    }

    // Every record must start below 2^24: the index stores 24-bit offsets.
    bool checkOffsets(const std::vector<Pending> &records, uint32_t db) {
        std::vector<const Pending *> order;
        for (const Pending &p : records) order.push_back(&p);
        std::stable_sort(order.begin(), order.end(),
                         [](const Pending *a, const Pending *b) { return a->record.key < b->record.key; });
        uint64_t offset = 16 + 8ull * order.size();
        for (const Pending *p : order) {
            if (offset >= kMaxOffset) {
                error(p->label, "the record would start at offset " + std::to_string(offset) + " of " +
                                    kxreg::fileNameOf(db, src_.locale) +
                                    ", beyond the 24-bit offsets of the index (16777215)");
                return false;
            }
            uint64_t length = 4;
            for (const kxreg::Item &it : p->record.items) length += 4 + it.data.size();
            offset += length;
        }
        return true;
    }

    const LocaleSource &src_;
    Diagnostics &diag_;
    bool failed_ = false;
};

void compareWithDefault(const LocaleSource &def, const LocaleSource &loc, Diagnostics &diag,
                        Coverage &cov) {
    std::map<uint32_t, const Message *> theirs;
    for (const Message &m : loc.messages) theirs.emplace(m.recordKey(), &m);
    std::set<uint32_t> ours;
    cov.locale = loc.locale;
    cov.total = def.messages.size();
    for (const Message &m : def.messages) {
        ours.insert(m.recordKey());
        auto it = theirs.find(m.recordKey());
        if (it == theirs.end()) {
            diag.warnings.push_back(loc.path + ": message " + m.label() + " of " + def.path +
                                    " is missing: a lookup in \"" + loc.locale + "\" gives 295, not the " +
                                    def.locale + " text");
            continue;
        }
        ++cov.present;
        const Message &t = *it->second;
        const Text &a = m.fields[3];
        const Text &b = t.fields[3];
        std::vector<int> pa = a ? placeholderNumbers(*a, def.delimiter) : std::vector<int>{};
        std::vector<int> pb = b ? placeholderNumbers(*b, loc.delimiter) : std::vector<int>{};
        if (pa != pb) {
            auto list = [](const std::vector<int> &v) {
                std::string s;
                for (int n : v) s += (s.empty() ? "" : " ") + std::to_string(n);
                return s.empty() ? std::string("none") : s;
            };
            diag.warnings.push_back(loc.path + ": " + t.where + " (" + t.label() +
                                    "): the message uses placeholders " + list(pb) + ", the " + def.locale +
                                    " text uses " + list(pa));
        }
    }
    for (const Message &m : loc.messages)
        if (!ours.count(m.recordKey())) ++cov.extra;
    if (cov.extra)
        diag.warnings.push_back(loc.path + ": " + std::to_string(cov.extra) + " message(s) that " + def.path +
                                " does not have");
}

}  // namespace

std::vector<int> placeholderNumbers(const std::string &text, uint8_t delimiter) {
    std::set<int> found;
    const char d = static_cast<char>(delimiter);
    size_t p = 0;
    while (true) {
        size_t at = text.find(d, p);
        if (at == std::string::npos) break;
        if (at + 1 >= text.size() || text[at + 1] != d) {
            p = at + 1;
            continue;
        }
        size_t close = text.find(d, at + 2);
        if (close == std::string::npos) break;
        std::string digits = text.substr(at + 2, std::min<size_t>(3, close - (at + 2)));
        int n = std::atoi(digits.c_str());
        if (n == 0) {
            p = close;
            continue;
        }
        found.insert(n);
        p = close + 1;
    }
    return {found.begin(), found.end()};
}

CompileResult compile(const std::vector<LocaleSource> &sources) {
    CompileResult result;
    Diagnostics &diag = result.diagnostics;
    std::map<std::string, const LocaleSource *> byLocale;
    for (const LocaleSource &s : sources) {
        auto [it, fresh] = byLocale.emplace(s.locale, &s);
        if (!fresh)
            diag.errors.push_back(s.path + ": locale: \"" + s.locale + "\" is also the locale of " +
                                  it->second->path);
    }
    std::vector<CompiledLocale> compiled;
    for (const LocaleSource &s : sources) {
        CompiledLocale c;
        if (LocaleCompiler(s, diag).run(c)) compiled.push_back(std::move(c));
    }
    auto def = byLocale.find(kDefaultLocale);
    if (def != byLocale.end())
        for (const LocaleSource &s : sources)
            if (&s != def->second) {
                Coverage cov;
                compareWithDefault(*def->second, s, diag, cov);
                result.coverage.push_back(cov);
            }
    if (diag.errors.empty()) result.locales = std::move(compiled);
    return result;
}

bool writeRegistry(const std::string &dir, const std::vector<CompiledLocale> &locales,
                   std::vector<std::string> *written, std::string *error) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        *error = dir + ": cannot create the directory: " + ec.message();
        return false;
    }
    // Every file is written before any is renamed into place.
    kxfile::DurableBatch batch;
    for (const CompiledLocale &c : locales)
        for (uint32_t db = 0; db < 3; ++db) {
            const std::vector<uint8_t> &bytes = c.images[db];
            // Registry files are read by every process of the machine.
            if (!batch.add(dir + "/" + kxreg::fileNameOf(db, c.locale),
                           std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()), 0644,
                           error))
                return false;
        }
    return batch.commit(error, written);
}

}  // namespace kxsrc
