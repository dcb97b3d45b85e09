#include "redfish.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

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
    // Each turn drops the last part of the place: "Messages.A.Message", then "Messages.A", then
    // "Messages", then the empty place. The empty place is looked up too before the search gives
    // up, so the loop ends for every input.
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
    // Callers rely on this never returning: right after a failed check they dereference the
    // pointer or optional they have just tested.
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
    // Without a separator find_first_of gives npos, and substr then keeps the whole tag. The
    // letters are lowered by hand so that the result does not depend on the C locale of the
    // process.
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
    std::string version = "1.0.0";  // RegistryVersion, as a MessageId holds it
    Json fields;  // registry-level fields; Messages stands as null
    std::vector<Message> messages;
    kxjson::Lines lines;  // where the registry-level values stand

    // The refusal of a message key that holds a dot.
    std::string dottedKeyRefusal(const std::string &key, int line) const;
};

std::string Registry::dottedKeyRefusal(const std::string &key, int line) const {
    const std::string messageId = prefix + "." + version + "." + key;
    return kxjson::diagnostic(path, line, "Messages." + key,
                              "the message key \"" + key +
                                  "\" holds a dot; a client finds a message by the text before the first and after "
                                  "the last dot of its MessageId, so " + messageId + " would be looked up as " +
                                  identifierOf(messageId));
}

// The digits of the Redfish placeholder whose "%" is at `at`, empty when it
// is plain text ("%" without digits, "%0"); `end` is set past the digits.
std::string percentDigits(const std::string &text, size_t at, size_t &end) {
    // `end` is set even when the result is empty, so callers can step over the digits either way.
    // For "%12a" at 0 it becomes 3 and the result is "12"; for "%00" it also becomes 3, but the
    // result is empty because all digits are zeros.
    end = at + 1;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    const std::string digits = text.substr(at + 1, end - at - 1);
    return digits.find_first_not_of('0') == std::string::npos ? std::string() : digits;
}

// "%1" -> "<d><d>1<d>". Digits are kept as written; "%" without digits and
// "%0" stay plain text. A placeholder of more than three digits is refused:
// the library reads at most three.
std::string placeholdersIn(const std::string &text, char d, const std::string &path, const std::string &place,
                           int line) {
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
            throw SourceError{kxjson::diagnostic(
                path, line, place, "placeholder %" + digits + " has more than three digits; a registry reads at most 999 arguments")};
        out += std::string(2, d) + digits + d;
        i = end - 1;
    }
    return out;
}

// The argument numbers "%n" names in a Redfish text, as placeholdersIn
// converts them (placeholders of more than three digits are refused there).
std::vector<int> percentNumbers(const std::string &text) {
    // The set sorts the numbers and drops repeats: "%2 %1 %2" gives 1, 2, and "%01" counts as 1.
    // The limit of three digits below also keeps std::stoi within the range of int.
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
        // Looks for two delimiters and then for the next single one, and lets placeholderNumbers
        // decide whether the piece from `at` through `close` is a placeholder. Without a closing
        // delimiter the rest of the text is copied as it stands.
        size_t at = text.find(std::string(2, d), p);
        if (at == std::string::npos) break;
        size_t close = text.find(d, at + 2);
        if (close == std::string::npos) break;
        const std::string inner = text.substr(at + 2, close - at - 2);
        const std::vector<int> n = placeholderNumbers(text.substr(at, close - at + 1), delimiter);
        if (n.empty()) {
            // The text is copied up to the closing delimiter but not including it, because that
            // one may open the next placeholder. In "$$x$$1$", if "$$x$" names no number, the
            // search goes on at the fourth character, finds "$$1$" and gives "$$x%1".
            out += text.substr(p, close - p);
            p = close;
            continue;
        }
        // One to three plain digits are written back as they were, so "01" returns as "%01" and
        // survives a round trip. Any other form of placeholder is reduced to the first number
        // placeholderNumbers found in it.
        const bool plain = !inner.empty() && inner.size() <= 3 && inner.find_first_not_of("0123456789") == std::string::npos;
        out += text.substr(p, at - p) + "%" + (plain ? inner : std::to_string(n[0]));
        p = close + 1;
    }
    return out + text.substr(std::min(p, text.size()));
}

// The pointer leads into `obj` and holds only as long as that value lives unchanged. A member
// whose value is JSON null is present, so it gives a pointer and not nullptr.
const Json *member(const Json &obj, const char *name) {
    auto it = obj.find(name);
    return it == obj.end() ? nullptr : &*it;
}

// Only an absent member gives nullopt. A JSON null is refused like any other value that is not a
// string.
std::optional<std::string> optionalText(const Json &obj, const char *name, const std::string &path,
                                        const std::string &place, const kxjson::Lines *lines) {
    const Json *v = member(obj, name);
    if (!v) return std::nullopt;
    if (!v->is_string())
        fail(path, place.empty() ? name : place + "." + name, std::string("expected a string, found ") + typeName(*v),
             lines);
    return v->get<std::string>();
}

// What the reading of one message leaves for the end of the registry's
// checks: the prefix and version that complete it may stand after the
// messages in the document.
struct MessageWarning {
    int line;
    std::string place, key, why;
};

// One message of the registry's "Messages", read as the parser reaches it.
// Its identifier holds the message key until the prefix is known.
Message readMessage(const std::string &path, const std::string &key, const Json &v, const kxjson::Lines *lines,
                    std::vector<MessageWarning> &warnings) {
    const std::string place = "Messages." + key;
    if (!v.is_object()) fail(path, place, std::string("expected an object, found ") + typeName(v), lines);
    Message m;
    m.id = key;
    m.where = place;
    m.line = lineOf(lines, place);
    m.fieldLines[3] = lineOf(lines, place + ".Message");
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
    m.fields[5] = sev;
    // Everything else is kept verbatim, in the published order; the fields
    // that became the record's own stand there as null, so that export
    // writes the members in the order they had.
    Json kept = Json::object();
    for (auto f = v.begin(); f != v.end(); ++f) {
        const bool mapped = std::find_if(std::begin(kMappedFields), std::end(kMappedFields),
                                         [&](const char *n) { return f.key() == n; }) != std::end(kMappedFields);
        // Severity is kept only when it says something MessageSeverity does not.
        const bool sameSeverity = f.key() == "Severity" && severity == sev;
        kept[f.key()] = mapped || sameSeverity ? Json(nullptr) : f.value();
    }
    if (!kept.empty()) {
        m.redfish = kept.dump();
        m.redfish->shrink_to_fit();  // a dump grows by doubling: up to half of it room never used
    }
    if (count) m.numberOfArgs = static_cast<uint32_t>(std::min<uint64_t>(count->get<uint64_t>(), 0xFFFFFFFFu));
    if (m.numberOfArgs) {
        bool above = false;
        const std::string why = numberOfArgsMismatch(*m.numberOfArgs, percentNumbers(*text), &above);
        if (above) fail(path, place + ".Message", why, lines);
        if (!why.empty()) warnings.push_back({m.fieldLines[3], place, key, why});
    }
    return m;
}

// Reads a registry with its messages one at a time as the parser reaches
// them: the document is never held whole, and a message's refusal is given
// where the registry's own checks reach the messages, as if the document
// had been read first.
Registry readRegistry(const InputFile &file, std::vector<std::string> *warnings) {
    const std::string &path = file.path;
    Registry r;
    r.path = path;
    std::vector<MessageWarning> pendingWarnings;
    std::function<void()> refusal;  // of the first message refused
    kxjson::Streaming streaming;
    streaming.containers = {"Messages"};
    streaming.type = Json::value_t::object;
    streaming.each = [&](const kxjson::Element &e) {
        if (refusal) return;
        // The element's lines, with those of the objects around it.
        kxjson::Lines lines = e.lines;
        lines.keep(kxjson::Lines::hash(kxjson::Lines::kEmpty, "Messages"), r.lines.of("Messages"));
        lines.keep(kxjson::Lines::kEmpty, r.lines.of(""));
        const std::string key = e.key;
        if (key.empty() || key.find('.') != std::string::npos) {
            const int line = lineOf(&lines, key.empty() ? "Messages" : "Messages." + key);
            refusal = [&r, &path, key, line] {
                throw SourceError{key.empty() ? kxjson::diagnostic(path, line, "Messages", "a message with an empty key")
                                              : r.dottedKeyRefusal(key, line)};
            };
            return;
        }
        try {
            r.messages.push_back(readMessage(path, key, e.value, &lines, pendingWarnings));
        } catch (const SourceError &error) {
            refusal = [error] { throw error; };
        }
    };
    Json doc;
    try {
        doc = file.fromFile ? kxjson::parseFile(path, "a Redfish message registry file", &r.lines, &streaming)
                            : kxjson::parse(path, file.text, &r.lines, &streaming);
    } catch (const kxjson::JsonError &e) {
        throw SourceError{e.message};
    }
    const kxjson::Lines *lines = &r.lines;
    if (!doc.is_object())
        fail(path, "", std::string("expected a MessageRegistry object, found ") + typeName(doc), lines);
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
    if (const Json *version = member(doc, "RegistryVersion"); version && version->is_string())
        r.version = version->get<std::string>();
    if (refusal) refusal();
    // The registry's fields, with the place of its messages (null) among
    // them, so that export writes them in the published order.
    r.fields = std::move(doc);
    r.fields["Messages"] = nullptr;

    for (Message &m : r.messages) {
        const std::string key = *m.id;
        m.id = r.prefix + "." + key;
        m.fields[4] = r.prefix;
        if (m.id->size() <= kStoredIdWidth) m.storeId = true, m.fields[1] = m.id;
    }
    if (warnings)
        for (const MessageWarning &w : pendingWarnings)
            warnings->push_back(kxjson::diagnostic(path, w.line, w.place + " (" + r.prefix + "." + w.key + ")", w.why));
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

// A published prefix gets its position in the table, counted from 1, so reordering that table
// would renumber categories. Any other prefix is hashed into the range from kFirstDerivedCategory
// to kLastCategory, both included, which gives the same number on every run. Two prefixes can hash
// to the same number; importRegistries checks for that.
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
        std::vector<Registry *> mine;
        for (Registry &r : registries)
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
                for (const Message &m : r->messages)
                    for (const Text &t : m.fields) used = used || (t && t->find(c) != std::string::npos);
            if (!used) {
                delimiter = c;
                break;
            }
        }
        if (!delimiter) {
            // Name the messages that took the candidates, the first of each.
            std::vector<std::string> names;
            std::string path, place;
            int line = 0;
            for (char c : kDelimiterCandidates) {
                for (const Registry *r : mine) {
                    const Message *hit = nullptr;
                    for (const Message &m : r->messages)
                        for (const Text &t : m.fields)
                            if (!hit && t && t->find(c) != std::string::npos) hit = &m;
                    if (!hit) continue;
                    if (path.empty()) path = r->path, place = hit->where, line = hit->line;
                    if (std::find(names.begin(), names.end(), *hit->id) == names.end()) names.push_back(*hit->id);
                    break;
                }
            }
            std::string list;
            for (const std::string &n : names) list += (list.empty() ? "" : ", ") + n;
            std::string candidates;
            for (char c : kDelimiterCandidates) candidates += std::string(candidates.empty() ? "" : " ") + c;
            throw SourceError{kxjson::diagnostic(path, line, place,
                                                 "no placeholder delimiter is free: every candidate (" + candidates +
                                                     ") occurs in the texts of " + list +
                                                     "; change a text so that one of them is free")};
        }
        s.delimiter = static_cast<uint8_t>(delimiter);

        Json regs = Json::array();
        size_t total = 0;
        for (const Registry *r : mine) total += r->messages.size();
        // The first registry's records become the source's without a copy.
        s.messages = std::move(mine.front()->messages);
        s.messages.reserve(total);
        size_t converted = 0;
        for (Registry *r : mine) {
            regs.push_back(r->fields);
            if (r != mine.front())
                for (Message &m : r->messages) s.messages.push_back(std::move(m));
            std::vector<Message>().swap(r->messages);  // the moved-from records, released
            for (; converted < s.messages.size(); ++converted) {
                Message &m = s.messages[converted];
                m.fields[3] = placeholdersIn(*m.fields[3], delimiter, r->path, m.where + ".Message", m.fieldLines[3]);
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
        s.ordered = true;
        sources.push_back(std::move(s));
    }
    return sources;
}

namespace {

// Returns the first source of the locale; the pointer leads into `sources`, which must outlive it.
const LocaleSource *sourceOf(const std::vector<LocaleSource> &sources, const std::string &locale) {
    for (const LocaleSource &s : sources)
        if (s.locale == locale) return &s;
    return nullptr;
}

// Absent text reads as an empty object, so callers can look for members without testing first.
// Text that is present must be JSON, as Json::parse throws otherwise.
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
    // A description that is present is taken as it is, with no guesses. The rest of the function
    // runs only for sources without one.
    if (const Json *given = member(x, "registries"); given && given->is_array()) {
        for (const Json &r : *given) regs.push_back({r, {}});
        return regs;
    }
    // The set gives each prefix once and in sorted order, however the messages are arranged.
    // Messages without field 4 name no registry and add nothing.
    std::set<std::string> prefixes;
    for (const Message &m : s.messages)
        if (m.fields[4]) prefixes.insert(*m.fields[4]);
    for (const std::string &prefix : prefixes) {
        Json r = Json::object();
        std::vector<std::string> guesses;
        const MapRecord *cat = nullptr;
        // Goes from the prefix to its number through the string map and from the number to the
        // category record through the numeric map. The number is compared as text, so it must be
        // written in plain decimal without leading zeros. If several records match, the last one
        // counts.
        for (const MapRecord &toNumber : s.stringMap) {
            if (toNumber.mrtype != 4 || (toNumber.string ? *toNumber.string : toNumber.id.value_or("")) != prefix ||
                !toNumber.desc)
                continue;
            for (const MapRecord &c : s.numericMap)
                if (c.mrtype == 2 && c.hasNumber && std::to_string(c.number) == *toNumber.desc) cat = &c;
        }
        std::string version;
        // rfind with position 0 tests whether the id starts with the prefix and a dot:
        // "Base.1.8.1" gives the version "1.8.1" for the prefix "Base". That has two dots and is
        // used; "1.8" has one and is replaced by 0.0.0 with a warning.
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
    // The order: that of the registries the source was imported from (a
    // translation's own, else the en source's, with what the one lacks
    // after it in the other's order); a source without it (a dump of
    // compiled files, whose records stand by key) by message key.
    const LocaleSource *orderOf = src->ordered ? src : en && en->ordered ? en : nullptr;
    if (orderOf) {
        std::unordered_map<uint32_t, size_t> rank;
        for (const Message &m : orderOf->messages) rank.emplace(m.recordKey(), rank.size());
        auto rankOf = [&](const Chosen &c) {
            auto it = rank.find(c.message->recordKey());
            return it != rank.end() ? it->second : rank.size();
        };
        std::stable_sort(chosenMessages.begin(), chosenMessages.end(),
                         [&](const Chosen &a, const Chosen &b) { return rankOf(a) < rankOf(b); });
    } else {
        std::sort(chosenMessages.begin(), chosenMessages.end(),
                  [](const Chosen &a, const Chosen &b) { return a.key < b.key; });
    }
    // The document is written one message at a time, as doc.dump(4) would
    // write it whole, into room for all of it (pages reserved and not
    // written cost no memory).
    size_t estimate = 4096;
    for (const Chosen &c : chosenMessages) {
        estimate += 1024 + (c.message->redfish ? 2 * c.message->redfish->size() : 0);
        for (const Text &t : c.message->fields) estimate += t ? 2 * t->size() : 0;
    }
    std::string &text = result.document;
    kxjson::reserveRoom(text, estimate);
    auto writeMessages = [&] {
    bool none = true;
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
        const std::string message = percentPlaceholders(need(3, "Message"), from.delimiter);
        const std::string severity = need(5, "MessageSeverity");
        if (!isSeverity(severity))
            throw SourceError{label + ": severity \"" + severity + "\" is not a Redfish severity (one of " +
                              severityList() + ")"};
        const std::string description = need(2, "Description");
        auto numberOfArgs = [&]() -> Json {
            if (kept.contains("NumberOfArgs") && !kept["NumberOfArgs"].is_null()) return kept["NumberOfArgs"];
            return argumentsShown(*m.fields[3], from.delimiter);
        };
        // The members the record holds itself; the others are kept.
        auto own = [&](const std::string &name) -> std::optional<Json> {
            if (name == "Description") return Json(description);
            if (name == "Message") return Json(message);
            if (name == "Severity")
                return kept.contains("Severity") && !kept["Severity"].is_null() ? kept["Severity"] : Json(severity);
            if (name == "MessageSeverity") return Json(severity);
            if (name == "NumberOfArgs") return numberOfArgs();
            if (name == "Resolution") return Json(need(6, "Resolution"));
            return std::nullopt;
        };
        Json j = Json::object();
        // A source imported with the places of the record's own members
        // (null in x-redfish) gives them back there; one without them in
        // a fixed order.
        bool placed = false;
        for (auto it = kept.begin(); it != kept.end(); ++it)
            placed = placed || (it.value().is_null() && it.key() == "Message");
        if (placed) {
            for (auto it = kept.begin(); it != kept.end(); ++it) {
                std::optional<Json> mine = it.value().is_null() ? own(it.key()) : std::nullopt;
                j[it.key()] = mine ? std::move(*mine) : it.value();
            }
        }
        for (const char *name : {"Description", "Message", "Severity", "MessageSeverity", "NumberOfArgs"})
            if (!j.contains(name)) j[name] = *own(name);
        for (auto it = kept.begin(); it != kept.end(); ++it)
            if (!j.contains(it.key())) j[it.key()] = it.value();
        if (!j.contains("Resolution")) j["Resolution"] = *own("Resolution");
        text += none ? "{\n        " : ",\n        ";
        none = false;
        text += Json(key).dump() + ": ";
        kxjson::appendDump(text, j, 4, 8);
    }
    text += none ? "{}" : "\n    }";
    };
    if (!doc.contains("Messages")) doc["Messages"] = nullptr;
    text += "{";
    bool first = true;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        result.document += first ? "\n    " : ",\n    ";
        first = false;
        result.document += Json(it.key()).dump() + ": ";
        if (it.key() == "Messages") writeMessages();
        else kxjson::appendDump(result.document, it.value(), 4, 4);
    }
    result.document += "\n}\n";
    return result;
}

}  // namespace kxsrc::redfish
