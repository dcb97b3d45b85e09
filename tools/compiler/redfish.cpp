#include "redfish.h"

#include <algorithm>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "compiler.h"
#include "json_read.h"
#include "kxmsgreg_redfish.h"
#include "regwriter.h"

namespace kxsrc::redfish {
namespace {

using Json = nlohmann::ordered_json;

// Where the compiler stores a message's identifier: MRContent.text1.
constexpr size_t kStoredIdWidth = 31;

// The message fields import maps onto records of its own; the rest is kept.
constexpr const char *kMappedFields[] = {"Message", "Description", "Resolution", "MessageSeverity"};

// The line of `place` ("Messages.A.Message"), else of the nearest object
// around it that has one; 0 when none is known.
int lineOf(const kxjson::Lines *lines, std::string place) {
    if (!lines) return 0;
    while (true) {
        if (int l = lines->of(place)) return l;
        if (place.empty()) return 0;
        const size_t dot = place.rfind('.');
        place = dot == std::string::npos ? std::string() : place.substr(0, dot);
    }
}

// Refusals read as every tool's: "PATH:LINE: PLACE: WHY".
[[noreturn]] void fail(const std::string &path, const std::string &place, const std::string &why,
                       const kxjson::Lines *lines = nullptr) {
    throw SourceError{kxjson::diagnostic(path, lineOf(lines, place), place, why)};
}

const char *typeName(const Json &v) { return kxjson::typeName(v.type()); }

bool isSeverity(const std::string &name) {
    for (const SeverityName &s : kSeverities)
        if (name == s.name) return true;
    return false;
}

std::string severityList() {
    std::string list;
    for (const SeverityName &s : kSeverities) list += std::string(list.empty() ? "" : ", ") + s.name;
    return list;
}

// The primary subtag of a language tag, in lower case: "en-US" -> "en".
std::string localeOfLanguage(const std::string &language) {
    std::string code = language.substr(0, language.find_first_of("-_"));
    for (char &c : code)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return code;
}

// One imported registry.
struct Registry {
    std::string path;
    std::string prefix;
    std::string locale;
    Json fields;  // registry-level fields, Messages left out
    std::vector<Message> messages;
    std::vector<std::string> texts;  // every text the messages file receives
    kxjson::Lines lines;             // where the document's values stand
};

// The digits of the Redfish placeholder whose "%" is at `at`, empty when it
// is plain text ("%" without digits, "%0"); `end` is set past the digits.
std::string percentDigits(const std::string &text, size_t at, size_t &end) {
    end = at + 1;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    const std::string digits = text.substr(at + 1, end - at - 1);
    return digits.find_first_not_of('0') == std::string::npos ? std::string() : digits;
}

// "%1" -> "<d><d>1<d>". Digits are kept as written; "%" without digits and
// "%0" stay plain text. A placeholder of more than three digits is refused:
// the library reads at most three.
std::string placeholdersIn(const std::string &text, char d, const std::string &path, const std::string &place,
                           const kxjson::Lines *lines) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        size_t end = 0;
        const std::string digits = percentDigits(text, i, end);
        if (digits.empty()) {
            out += text[i];
            continue;
        }
        if (digits.size() > 3)
            fail(path, place, "placeholder %" + digits + " has more than three digits; a registry reads at most 999 arguments",
                 lines);
        out += std::string(2, d) + digits + d;
        i = end - 1;
    }
    return out;
}

// The argument numbers "%n" names in a Redfish text, as placeholdersIn
// converts them (placeholders of more than three digits are refused there).
std::vector<int> percentNumbers(const std::string &text) {
    std::set<int> found;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        size_t end = 0;
        const std::string digits = percentDigits(text, i, end);
        if (!digits.empty() && end - i - 1 <= 3) found.insert(std::stoi(digits));
        i = end - 1;
    }
    return {found.begin(), found.end()};
}

// The inverse: every placeholder the library would substitute becomes "%n".
std::string percentPlaceholders(const std::string &text, uint8_t delimiter) {
    const char d = static_cast<char>(delimiter);
    std::string out;
    size_t p = 0;
    while (p < text.size()) {
        size_t at = text.find(std::string(2, d), p);
        if (at == std::string::npos) break;
        size_t close = text.find(d, at + 2);
        if (close == std::string::npos) break;
        const std::string inner = text.substr(at + 2, close - at - 2);
        const std::vector<int> n = placeholderNumbers(text.substr(at, close - at + 1), delimiter);
        if (n.empty()) {
            out += text.substr(p, close - p);
            p = close;
            continue;
        }
        const bool plain = !inner.empty() && inner.size() <= 3 && inner.find_first_not_of("0123456789") == std::string::npos;
        out += text.substr(p, at - p) + "%" + (plain ? inner : std::to_string(n[0]));
        p = close + 1;
    }
    return out + text.substr(std::min(p, text.size()));
}

const Json *member(const Json &obj, const char *name) {
    auto it = obj.find(name);
    return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> optionalText(const Json &obj, const char *name, const std::string &path,
                                        const std::string &place, const kxjson::Lines *lines) {
    const Json *v = member(obj, name);
    if (!v) return std::nullopt;
    if (!v->is_string())
        fail(path, place.empty() ? name : place + "." + name, std::string("expected a string, found ") + typeName(*v),
             lines);
    return v->get<std::string>();
}

Registry readRegistry(const InputFile &file, std::vector<std::string> *warnings) {
    const std::string &path = file.path;
    Registry r;
    Json doc;
    try {
        doc = kxjson::parse(path, file.text, &r.lines);
    } catch (const kxjson::JsonError &e) {
        throw SourceError{e.message};
    }
    const kxjson::Lines *lines = &r.lines;
    if (!doc.is_object())
        fail(path, "", std::string("expected a MessageRegistry object, found ") + typeName(doc), lines);
    r.path = path;
    auto required = [&](const char *name) {
        std::optional<std::string> t = optionalText(doc, name, path, "", lines);
        if (!t || t->empty()) fail(path, "", std::string("a message registry needs a \"") + name + "\"", lines);
        return *t;
    };
    r.prefix = required("RegistryPrefix");
    if (r.prefix.find('.') != std::string::npos)
        fail(path, "RegistryPrefix", "\"" + r.prefix + "\" holds a dot, which separates the parts of a MessageId", lines);
    const std::string language = required("Language");
    r.locale = localeOfLanguage(language);
    if (!isLocale(r.locale)) {
        std::string known;
        for (const char *l : kLocales) known += std::string(known.empty() ? "" : " ") + l;
        fail(path, "Language", "\"" + language + "\" is not a language of the registry (one of " + known + ")", lines);
    }
    const Json *messages = member(doc, "Messages");
    if (!messages) fail(path, "", "a message registry needs \"Messages\"", lines);
    if (!messages->is_object())
        fail(path, "Messages", std::string("expected an object, found ") + typeName(*messages), lines);
    r.fields = Json::object();
    for (auto it = doc.begin(); it != doc.end(); ++it)
        if (it.key() != "Messages") r.fields[it.key()] = it.value();

    for (auto it = messages->begin(); it != messages->end(); ++it) {
        const std::string place = "Messages." + it.key();
        const Json &v = it.value();
        if (it.key().empty()) fail(path, "Messages", "a message with an empty key", lines);
        if (it.key().find('.') != std::string::npos) {
            const Json *version = member(doc, "RegistryVersion");
            const std::string messageId = r.prefix + "." +
                                          (version && version->is_string() ? version->get<std::string>() : "1.0.0") +
                                          "." + it.key();
            fail(path, place,
                 "the message key \"" + it.key() +
                     "\" holds a dot; a client finds a message by the text before the first and after the last "
                     "dot of its MessageId, so " + messageId + " would be looked up as " + identifierOf(messageId),
                 lines);
        }
        if (!v.is_object()) fail(path, place, std::string("expected an object, found ") + typeName(v), lines);
        Message m;
        m.id = r.prefix + "." + it.key();
        m.where = place;
        std::optional<std::string> text = optionalText(v, "Message", path, place, lines);
        if (!text) fail(path, place, "a message needs a \"Message\"", lines);
        std::optional<std::string> description = optionalText(v, "Description", path, place, lines);
        std::optional<std::string> resolution = optionalText(v, "Resolution", path, place, lines);
        std::optional<std::string> messageSeverity = optionalText(v, "MessageSeverity", path, place, lines);
        std::optional<std::string> severity = optionalText(v, "Severity", path, place, lines);
        const Json *count = member(v, "NumberOfArgs");
        if (count && !count->is_number_unsigned())
            fail(path, place + ".NumberOfArgs",
                 std::string("expected a whole number from 0, found ") +
                     (count->is_number_integer() ? "a negative number" : typeName(*count)), lines);
        if (const Json *types = member(v, "ParamTypes"); types && !types->is_array())
            fail(path, place + ".ParamTypes", std::string("expected an array, found ") + typeName(*types), lines);
        const std::optional<std::string> &sev = messageSeverity ? messageSeverity : severity;
        if (sev && !isSeverity(*sev))
            fail(path, place + (messageSeverity ? ".MessageSeverity" : ".Severity"),
                 "\"" + *sev + "\" is not a severity of the registry (one of " + severityList() + ")", lines);
        // The delimiter is chosen later; the text is converted then.
        m.fields[3] = *text;
        m.fields[2] = description;
        m.fields[6] = resolution;
        m.fields[4] = r.prefix;
        m.fields[5] = sev;
        if (m.id->size() <= kStoredIdWidth) m.storeId = true, m.fields[1] = m.id;
        Json kept = Json::object();
        for (auto f = v.begin(); f != v.end(); ++f) {
            const bool mapped = std::find_if(std::begin(kMappedFields), std::end(kMappedFields),
                                             [&](const char *n) { return f.key() == n; }) != std::end(kMappedFields);
            // Severity is kept only when it says something MessageSeverity does not.
            const bool sameSeverity = f.key() == "Severity" && severity == sev;
            if (!mapped && !sameSeverity) kept[f.key()] = f.value();
        }
        if (!kept.empty()) m.redfish = kept.dump();
        if (count) m.numberOfArgs = static_cast<uint32_t>(std::min<uint64_t>(count->get<uint64_t>(), 0xFFFFFFFFu));
        if (m.numberOfArgs) {
            bool above = false;
            const std::string why = numberOfArgsMismatch(*m.numberOfArgs, percentNumbers(*text), &above);
            if (above) fail(path, place + ".Message", why, lines);
            if (!why.empty() && warnings)
                warnings->push_back(
                    kxjson::diagnostic(path, lineOf(lines, place + ".Message"), place + " (" + *m.id + ")", why));
        }
        for (const Text &t : m.fields)
            if (t) r.texts.push_back(*t);
        r.messages.push_back(std::move(m));
    }
    return r;
}

// The registry's identifier: its "Id", else "<prefix>.<version>".
std::string registryId(const Json &fields, const std::string &prefix) {
    if (const Json *id = member(fields, "Id"); id && id->is_string()) return id->get<std::string>();
    if (const Json *v = member(fields, "RegistryVersion"); v && v->is_string())
        return prefix + "." + v->get<std::string>();
    return prefix;
}

}  // namespace

std::string identifierOf(std::string_view messageId) {
    // The rule of the installed header, which programs use as well.
    size_t head = 0, tail = 0;
    MsgRegMessageIdParts(messageId.data(), messageId.size(), &head, &tail);
    return std::string(messageId.substr(0, head)) + std::string(messageId.substr(tail));
}

uint32_t categoryNumberOf(std::string_view prefix) {
    for (size_t i = 0; i < std::size(kPublishedPrefixes); ++i)
        if (prefix == kPublishedPrefixes[i]) return static_cast<uint32_t>(i + 1);
    return kFirstDerivedCategory + kxreg::crc32(prefix) % (kLastCategory - kFirstDerivedCategory + 1);
}

std::vector<LocaleSource> importRegistries(const std::vector<InputFile> &files, std::vector<std::string> *warnings) {
    std::vector<Registry> registries;
    for (const InputFile &f : files) registries.push_back(readRegistry(f, warnings));
    // Each prefix's number is its own; two prefixes of one import must not
    // share one. Checked in the order of the prefixes, so that the refusal
    // does not depend on the order of the files.
    std::vector<const Registry *> byPrefix;
    for (const Registry &r : registries) byPrefix.push_back(&r);
    std::stable_sort(byPrefix.begin(), byPrefix.end(),
                     [](const Registry *a, const Registry *b) { return a->prefix < b->prefix; });
    std::map<uint32_t, const Registry *> numbered;
    std::map<std::string, uint32_t> categoryNumber;
    for (const Registry *r : byPrefix) {
        const uint32_t number = categoryNumberOf(r->prefix);
        auto [it, fresh] = numbered.emplace(number, r);
        if (!fresh && it->second->prefix != r->prefix)
            fail(r->path, "RegistryPrefix",
                 "registry \"" + r->prefix + "\" takes category number " + std::to_string(number) +
                     ", as does registry \"" + it->second->prefix + "\" of " + it->second->path +
                     " (the number follows from the prefix); import them into separate source trees",
                 &r->lines);
        categoryNumber.emplace(r->prefix, number);
    }

    std::vector<LocaleSource> sources;
    for (const char *locale : kLocales) {
        std::vector<const Registry *> mine;
        for (const Registry &r : registries)
            if (r.locale == locale) mine.push_back(&r);
        if (mine.empty()) continue;
        std::stable_sort(mine.begin(), mine.end(),
                         [](const Registry *a, const Registry *b) { return a->prefix < b->prefix; });
        for (size_t i = 1; i < mine.size(); ++i)
            if (mine[i]->prefix == mine[i - 1]->prefix)
                fail(mine[i]->path, "RegistryPrefix",
                     "registry \"" + mine[i]->prefix + "\" of language \"" + locale + "\" is also imported from " +
                         mine[i - 1]->path + "; import one version of a registry",
                     &mine[i]->lines);

        // The delimiter: the first candidate no text contains.
        LocaleSource s;
        s.locale = locale;
        s.path = std::string(locale) + ".json";
        char delimiter = 0;
        for (char c : kDelimiterCandidates) {
            bool used = false;
            for (const Registry *r : mine)
                for (const std::string &t : r->texts) used = used || t.find(c) != std::string::npos;
            if (!used) {
                delimiter = c;
                break;
            }
        }
        if (!delimiter) {
            // Name the messages that took the candidates, the first of each.
            std::vector<std::string> names;
            std::string path, place;
            const kxjson::Lines *lines = nullptr;
            for (char c : kDelimiterCandidates) {
                for (const Registry *r : mine) {
                    const Message *hit = nullptr;
                    for (const Message &m : r->messages)
                        for (const Text &t : m.fields)
                            if (!hit && t && t->find(c) != std::string::npos) hit = &m;
                    if (!hit) continue;
                    if (path.empty()) path = r->path, place = hit->where, lines = &r->lines;
                    if (std::find(names.begin(), names.end(), *hit->id) == names.end()) names.push_back(*hit->id);
                    break;
                }
            }
            std::string list;
            for (const std::string &n : names) list += (list.empty() ? "" : ", ") + n;
            std::string candidates;
            for (char c : kDelimiterCandidates) candidates += std::string(candidates.empty() ? "" : " ") + c;
            fail(path, place,
                 "no placeholder delimiter is free: every candidate (" + candidates + ") occurs in the texts of " +
                     list + "; change a text so that one of them is free",
                 lines);
        }
        s.delimiter = static_cast<uint8_t>(delimiter);

        Json regs = Json::array();
        for (const Registry *r : mine) {
            regs.push_back(r->fields);
            for (const Message &m : r->messages) {
                Message copy = m;
                copy.fields[3] = placeholdersIn(*m.fields[3], delimiter, r->path, m.where + ".Message", &r->lines);
                s.messages.push_back(std::move(copy));
            }
            const uint32_t number = categoryNumber.at(r->prefix);
            MapRecord cat;
            cat.mrtype = 2;  // CAT
            cat.hasNumber = true;
            cat.number = number;
            cat.id = registryId(r->fields, r->prefix);
            const Json *name = member(r->fields, "Name");
            cat.desc = name && name->is_string() ? name->get<std::string>() : r->prefix;
            s.numericMap.push_back(cat);
            MapRecord toNumber;
            toNumber.mrtype = 4;  // REVNUMSTR
            toNumber.id = r->prefix;
            toNumber.desc = std::to_string(number);
            s.stringMap.push_back(toNumber);
        }
        for (const SeverityName &sev : kSeverities) {
            MapRecord named;
            named.mrtype = 5;  // SEVERITY
            named.hasNumber = true;
            named.number = sev.number;
            named.id = sev.name;
            named.desc = sev.name;
            s.numericMap.push_back(named);
            MapRecord toNumber;
            toNumber.mrtype = 4;
            toNumber.id = sev.name;
            toNumber.desc = std::to_string(sev.number);
            s.stringMap.push_back(toNumber);
        }
        s.redfish = Json{{"registries", regs}}.dump();
        sources.push_back(std::move(s));
    }
    return sources;
}

namespace {

const LocaleSource *sourceOf(const std::vector<LocaleSource> &sources, const std::string &locale) {
    for (const LocaleSource &s : sources)
        if (s.locale == locale) return &s;
    return nullptr;
}

Json parsedOr(const Text &text) { return text ? Json::parse(*text) : Json::object(); }

// The registries a source describes: from its "x-redfish", else from its
// category records ("<Id>" and the registry's name) and the categories of
// its messages.
struct Described {
    Json fields;
    std::vector<std::string> guesses;  // what the description had to make up
};
std::vector<Described> registriesOf(const LocaleSource &s) {
    std::vector<Described> regs;
    Json x = parsedOr(s.redfish);
    if (const Json *given = member(x, "registries"); given && given->is_array()) {
        for (const Json &r : *given) regs.push_back({r, {}});
        return regs;
    }
    std::set<std::string> prefixes;
    for (const Message &m : s.messages)
        if (m.fields[4]) prefixes.insert(*m.fields[4]);
    for (const std::string &prefix : prefixes) {
        Json r = Json::object();
        std::vector<std::string> guesses;
        const MapRecord *cat = nullptr;
        for (const MapRecord &toNumber : s.stringMap) {
            if (toNumber.mrtype != 4 || (toNumber.string ? *toNumber.string : toNumber.id.value_or("")) != prefix ||
                !toNumber.desc)
                continue;
            for (const MapRecord &c : s.numericMap)
                if (c.mrtype == 2 && c.hasNumber && std::to_string(c.number) == *toNumber.desc) cat = &c;
        }
        std::string version;
        if (cat && cat->id && cat->id->rfind(prefix + ".", 0) == 0) version = cat->id->substr(prefix.size() + 1);
        const bool plausible = std::count(version.begin(), version.end(), '.') == 2 &&
                               version.find_first_not_of("0123456789.") == std::string::npos;
        if (!plausible) {
            guesses.push_back(s.path + ": registry " + prefix + ": its version is not known; the document says 0.0.0");
            version = "0.0.0";
        }
        r["Id"] = prefix + "." + version;
        r["Name"] = cat && cat->desc ? *cat->desc : prefix + " Message Registry";
        r["OwningEntity"] = "Unknown";
        r["RegistryPrefix"] = prefix;
        r["RegistryVersion"] = version;
        guesses.push_back(s.path + ": registry " + prefix +
                          ": its owning entity is not known; the document says \"Unknown\"");
        regs.push_back({r, guesses});
    }
    return regs;
}

}  // namespace

ExportResult exportRegistry(const std::vector<LocaleSource> &sources, const std::string &locale,
                            const std::optional<std::string> &prefix, Lacking lacking) {
    ExportResult result;
    const LocaleSource *src = sourceOf(sources, locale);
    if (!src) throw SourceError{"no source of locale \"" + locale + "\" among the sources"};
    const LocaleSource *en = sourceOf(sources, kDefaultLocale);
    // The registries: the locale's own description, else the English one.
    const bool own = parsedOr(src->redfish).contains("registries") || !en || en == src;
    const std::vector<Described> regs = registriesOf(own ? *src : *en);
    const Json *chosen = nullptr;
    std::string names;
    for (const Described &d : regs) {
        const Json *p = member(d.fields, "RegistryPrefix");
        if (!p || !p->is_string()) continue;
        names += (names.empty() ? "" : ", ") + p->get<std::string>();
        if (prefix ? *prefix == p->get<std::string>() : !chosen) {
            chosen = &d.fields;
            result.warnings = d.guesses;
        }
    }
    if (!prefix && regs.size() > 1)
        throw SourceError{src->path + ": the source holds the registries " + names + "; choose one with --prefix"};
    if (!chosen && prefix)
        throw SourceError{src->path + ": no registry \"" + *prefix + "\" (the source holds " +
                          (names.empty() ? std::string("none") : names) + ")"};
    if (!chosen) throw SourceError{src->path + ": the source holds no Redfish registry"};
    const std::string regPrefix = chosen->at("RegistryPrefix").get<std::string>();

    Json doc = Json::object();
    if (!chosen->contains("@odata.type")) doc["@odata.type"] = "#MessageRegistry.v1_7_0.MessageRegistry";
    for (auto it = chosen->begin(); it != chosen->end(); ++it) doc[it.key()] = it.value();
    // The language is the locale's, whoever described the registry.
    if (!own || !doc.contains("Language")) doc["Language"] = locale;

    std::map<uint32_t, const Message *> english;
    if (en && en != src)
        for (const Message &m : en->messages) english.emplace(m.recordKey(), &m);
    Json messages = Json::object();
    // Each message of the document: its key, its record, and the source it
    // comes from (the en source for those a translation lacks).
    struct Chosen {
        std::string key;
        const Message *message;
        const LocaleSource *from;
    };
    std::vector<Chosen> chosenMessages;
    auto keyOf = [&](const Message &m, const LocaleSource &from, std::string &key) {
        if (m.id) {
            if (m.id->rfind(regPrefix + ".", 0) != 0) return false;
            key = m.id->substr(regPrefix.size() + 1);
            return true;
        }
        if (m.fields[4] != regPrefix) return false;
        key = "Key" + keyText(*m.key).substr(2);
        result.warnings.push_back(from.path + ": " + m.where + " (" + m.label() +
                                  "): its identifier is not known; the document names it " + key);
        return true;
    };
    std::set<uint32_t> translated;
    for (const Message &m : src->messages) {
        std::string key;
        if (!keyOf(m, *src, key)) continue;
        chosenMessages.push_back({key, &m, src});
        translated.insert(m.recordKey());
    }
    // What a translation source lacks, the compiled registry serves in
    // English (unless compiled with --no-fill): the document says the same.
    if (en && en != src) {
        std::vector<std::string> missing;
        for (const Message &m : en->messages) {
            std::string key;
            if (translated.count(m.recordKey()) || !keyOf(m, *en, key)) continue;
            missing.push_back(m.label());
            if (lacking == Lacking::english) chosenMessages.push_back({key, &m, en});
        }
        std::sort(missing.begin(), missing.end());
        std::string list;
        for (const std::string &l : missing) list += (list.empty() ? "" : ", ") + l;
        const std::string how =
            lacking == Lacking::english
                ? "written with the " + en->locale + " text of " + en->path + ", as the compiled registry serves them"
            : lacking == Lacking::leftOut
                ? std::string("left out (--no-fill)")
                : "left out: the files of \"" + locale + "\" do not hold them, so a lookup there gives 295";
        if (!missing.empty())
            result.warnings.push_back(src->path + ": " + std::to_string(missing.size()) + " of " +
                                      std::to_string(translated.size() + missing.size()) + " messages of registry " +
                                      regPrefix + " are not translated: " + how + ": " + list);
    }
    std::sort(chosenMessages.begin(), chosenMessages.end(),
              [](const Chosen &a, const Chosen &b) { return a.key < b.key; });
    for (const Chosen &c : chosenMessages) {
        const std::string &key = c.key;
        const Message &m = *c.message;
        const LocaleSource &from = *c.from;
        const std::string label = from.path + ": " + m.where + " (" + m.label() + ")";
        Json kept = parsedOr(m.redfish);
        if (!m.redfish)
            if (auto it = english.find(m.recordKey()); it != english.end()) kept = parsedOr(it->second->redfish);
        auto need = [&](uint8_t mdt, const char *what) {
            if (!m.fields[mdt])
                throw SourceError{label + ": no " + messageField(mdt)->name + " (" + what +
                                  "), which a Redfish message needs"};
            return *m.fields[mdt];
        };
        const std::string text = percentPlaceholders(need(3, "Message"), from.delimiter);
        const std::string severity = need(5, "MessageSeverity");
        if (!isSeverity(severity))
            throw SourceError{label + ": severity \"" + severity + "\" is not a Redfish severity (one of " +
                              severityList() + ")"};
        Json j = Json::object();
        j["Description"] = need(2, "Description");
        j["Message"] = text;
        j["Severity"] = kept.contains("Severity") ? kept["Severity"] : Json(severity);
        j["MessageSeverity"] = severity;
        if (kept.contains("NumberOfArgs")) {
            j["NumberOfArgs"] = kept["NumberOfArgs"];
        } else {
            const std::vector<int> used = placeholderNumbers(*m.fields[3], from.delimiter);
            j["NumberOfArgs"] = used.empty() ? 0 : used.back();
        }
        for (auto it = kept.begin(); it != kept.end(); ++it)
            if (!j.contains(it.key())) j[it.key()] = it.value();
        j["Resolution"] = need(6, "Resolution");
        messages[key] = std::move(j);
    }
    doc["Messages"] = std::move(messages);
    result.document = doc.dump(4) + "\n";
    return result;
}

}  // namespace kxsrc::redfish
