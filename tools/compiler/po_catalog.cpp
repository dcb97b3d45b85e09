// The catalog of a registry source and the source of a translated catalog.
// See po.h for the contexts and comments that tie the two together.
#include <algorithm>
#include <cctype>
#include <ctime>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "compiler.h"
#include "po.h"
#include "regwriter.h"

namespace kxpo {
namespace {

using kxsrc::LocaleSource;
using kxsrc::MapRecord;
using kxsrc::Message;
using kxsrc::SourceError;
using Json = nlohmann::ordered_json;

// The message fields that translators translate, in the order a catalog
// shows them.
constexpr uint8_t kTranslatedFields[] = {3, 2, 6};
// The other message fields, in the order their comments show them.
constexpr uint8_t kOtherFields[] = {4, 5, 7, 8};
// Doubles as the switch in parseContext: a context ending in "|desc" is read as a map record, and
// one with another field as a message.
constexpr const char *kMapField = "desc";
// Written by messageName and mapName and matched by parseContext over its four characters, blank
// included. The literal 4 in those comparisons must follow if this text changes.
constexpr const char *kKeyPrefix = "key ";

// Map types whose descriptions are texts for people. REVNUMSTR, 9 and 10
// hold numbers that content lookups convert.
bool translatedMapType(uint8_t mrtype) {
    // buildCatalog picks the records to export with this test and parseContext refuses a context
    // of another type, so export and import agree. The refusal text in parseContext spells out the
    // same six types by name and has to be kept in step.
    return mrtype == 2 || mrtype == 3 || mrtype == 5 || mrtype == 6 || mrtype == 7 || mrtype == 8;
}

// Without indentation the dump stays on one line, with line breaks inside a string escaped as \n,
// which a one-line comment depends on. Non-ASCII text is left readable, and the replace handler
// turns invalid UTF-8 into U+FFFD where the default handler would throw.
std::string jsonValue(const Json &v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// parseOther reads this back by cutting at the first ": ", so a name must not contain that pair;
// the value may.
std::string commentLine(const char *name, const Json &v) { return std::string(name) + ": " + jsonValue(v) + "\n"; }

// For messages to people: with '~' the numbers 1 and 2 give "~~1~ ~~2~", and an empty list gives
// "none".
std::string placeholderList(const std::vector<int> &numbers, uint8_t delimiter) {
    const std::string d(1, static_cast<char>(delimiter));
    std::string s;
    for (int n : numbers) s += (s.empty() ? "" : " ") + d + d + std::to_string(n) + d;
    return s.empty() ? std::string("none") : s;
}

// The placeholders of a translation as its translator wrote them: a
// doubled delimiter and digits. Those closed by the delimiter right after at
// most three digits go into `numbers`; the others are broken, kept as
// written ("~~1" of "~~1 de ~~2~", which the library would read as one
// placeholder up to the next delimiter), with the number they were meant to
// have in `numbers` as well.
void writtenPlaceholders(const std::string &text, uint8_t delimiter, std::vector<std::string> &broken,
                         std::set<int> &numbers) {
    // Example with '~': in "~~1 de ~~2~" the scan finds "~~1" followed by a blank, so it is broken
    // but still counts as number 1; it goes on at the blank and finds "~~2~" closed. The result is
    // broken = {"~~1"} and numbers = {1, 2}.
    const char d = static_cast<char>(delimiter);
    // i + 1 < size keeps text[i + 1] in range and also covers an empty text. There is no step in
    // the loop head, as each branch moves i by a different amount.
    for (size_t i = 0; i + 1 < text.size();) {
        if (text[i] != d || text[i + 1] != d) {
            ++i;
            continue;
        }
        size_t j = i + 2;
        while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
        const std::string digits = text.substr(i + 2, j - i - 2);
        // Two delimiters without a digit are plain text. Moving on by one character, not two, lets
        // "~~~1~" still be recognised from its second '~'.
        if (digits.empty()) {
            ++i;
            continue;
        }
        // A number that ends the text counts as unclosed, like one followed by another character.
        const bool closed = j < text.size() && text[j] == d;
        if (closed && digits.size() <= 3) {
            numbers.insert(std::atoi(digits.c_str()));
            i = j + 1;
            continue;
        }
        // What is kept includes the closing delimiter if there is one: "~~1234~" is kept whole,
        // "~~1" without an addition. A number of more than three digits is not put into `numbers`,
        // as it cannot be taken for a number the translator meant.
        broken.push_back(text.substr(i, closed ? j + 1 - i : j - i));
        if (!closed && digits.size() <= 3) numbers.insert(std::atoi(digits.c_str()));
        // The closing delimiter is consumed, so it cannot also open the next placeholder; an
        // unclosed one resumes at the character after its digits, which may itself be a delimiter.
        i = closed ? j + 1 : j;
    }
}

// "~~2~ is missing, ~~3~ is extra", or empty when both texts have the same.
// A broken placeholder is named as written, with what to write instead.
std::string placeholderDifference(const std::string &english, const std::string &translation, uint8_t delimiter) {
    // Equality is decided on the numbers as kxsrc::placeholderNumbers reads them. The scan of what
    // was written serves to explain a difference and does not decide whether there is one.
    const std::vector<int> want = kxsrc::placeholderNumbers(english, delimiter);
    std::vector<int> have = kxsrc::placeholderNumbers(translation, delimiter);
    if (want == have) return "";
    std::vector<std::string> broken;
    std::set<int> written;
    writtenPlaceholders(translation, delimiter, broken, written);
    std::string s;
    if (!broken.empty()) {
        const std::string d(1, static_cast<char>(delimiter));
        std::string names, fixes;
        bool longOnes = false;
        for (size_t i = 0; i < broken.size(); ++i) {
            // Separators for a spoken list: nothing before the first, " and " before the last, a
            // comma between the others. Names and fixes share it, so both lists read alike.
            const std::string sep = i == 0 ? "" : i + 1 == broken.size() ? " and " : ", ";
            names += sep + "\"" + broken[i] + "\"";
            // The digits start after the two delimiters. When they run to the end of the text,
            // find_first_not_of gives npos, and npos - 2 is still a count so large that substr
            // takes the rest: "~~1" gives "1".
            const std::string digits = broken[i].substr(2, broken[i].find_first_not_of("0123456789", 2) - 2);
            // One number that is too long switches the whole message to the general rule about
            // three digits, since there is no corrected spelling to offer for it; `fixes` is then
            // left unused.
            if (digits.size() > 3) longOnes = true;
            else fixes += sep + d + d + digits + d;
        }
        s = names + (broken.size() > 1 ? " are" : " is") + " broken: " +
            (longOnes ? "a placeholder has at most three digits" : "write " + fixes);
        // From here on the written numbers count, not the library's reading, so a placeholder
        // already named as broken is not reported as missing too. For English ~~1~ ~~2~ and "~~1
        // de ~~2~" nothing is missing or extra, and the text says just that "~~1" is broken and to
        // write ~~1~.
        have.assign(written.begin(), written.end());
    }
    std::vector<int> missing, extra;
    // std::set_difference needs both ranges in ascending order; the assignment from a std::set
    // above keeps `have` that way. Missing is what the English text has and the translation lacks,
    // extra is the reverse.
    std::set_difference(want.begin(), want.end(), have.begin(), have.end(), std::back_inserter(missing));
    std::set_difference(have.begin(), have.end(), want.begin(), want.end(), std::back_inserter(extra));
    if (!missing.empty())
        s += (s.empty() ? "" : ", ") + placeholderList(missing, delimiter) + (missing.size() > 1 ? " are" : " is") +
             " missing";
    if (!extra.empty())
        s += (s.empty() ? "" : ", ") + placeholderList(extra, delimiter) + (extra.size() > 1 ? " are" : " is") +
             " extra";
    if (!s.empty()) s += " (the English text has " + placeholderList(want, delimiter) + ")";
    // A Redfish or printf habit: "%1" typed for the first argument.
    std::vector<std::string> percents, meant;
    // The hint is added only to a difference already found, so a percent sign in a translation
    // whose placeholders match is never questioned.
    for (size_t i = 0; !s.empty() && i < translation.size(); ++i) {
        if (translation[i] != '%') continue;
        size_t j = i + 1;
        while (j < translation.size() && j - i <= 3 && translation[j] >= '0' && translation[j] <= '9') ++j;
        // At most three digits are taken after the '%'. A bare '%', as in "95 %", and a number of
        // zeros such as "%0" are passed over, because neither can be meant as an argument number.
        const std::string digits = translation.substr(i + 1, j - i - 1);
        if (digits.empty() || digits.find_first_not_of('0') == std::string::npos) continue;
        const std::string written = "\"%" + digits + "\"";
        // The same spelling is named once, however often it occurs in the text.
        if (std::find(percents.begin(), percents.end(), written) != percents.end()) continue;
        percents.push_back(written);
        const std::string d(1, static_cast<char>(delimiter));
        // Going through atoi drops leading zeros, so "%01" is answered with ~~1~. `percents` and
        // `meant` grow together and stay in the same order.
        meant.push_back(d + d + std::to_string(std::atoi(digits.c_str())) + d);
    }
    if (!percents.empty()) {
        auto join = [](const std::vector<std::string> &v) {
            std::string out;
            for (size_t i = 0; i < v.size(); ++i) out += (i == 0 ? "" : i + 1 == v.size() ? " and " : ", ") + v[i];
            return out;
        };
        // For the English "Drive ~~1~" and the translation "Laufwerk %1" the whole result is: ~~1~
        // is missing (the English text has ~~1~); "%1" is not a placeholder here: the placeholder
        // is ~~1~.
        s += "; " + join(percents) + (percents.size() > 1 ? " are not placeholders" : " is not a placeholder") +
             " here: the placeholder" + (meant.size() > 1 ? "s are " : " is ") + join(meant);
    }
    return s;
}

// What a translator must keep: the placeholders, and the room the library
// gives the text.
std::string translatorNotes(const std::string &english, const kxsrc::MessageField *field, uint8_t delimiter) {
    // These lines share the extracted comment with the record's fields, and parseOther tells them
    // apart by the name before ": ". A note must therefore not start with the name of a field
    // followed by ": ", or an import would try to read it as that field's value.
    std::string notes;
    const std::vector<int> numbers = kxsrc::placeholderNumbers(english, delimiter);
    if (!numbers.empty()) {
        const std::string d(1, static_cast<char>(delimiter));
        // Only a message's text receives arguments; elsewhere the library
        // shows a placeholder as it is written.
        const bool substituted = field && field->mdt == 3;
        notes = "Placeholders: ";
        for (size_t i = 0; i < numbers.size(); ++i) {
            const std::string n = std::to_string(numbers[i]);
            notes += (i == 0 ? "" : ", ") + d + d + n + d;
            // Two placeholders of a message's text give "~~1~ stands for argument 1, ~~2~ for
            // argument 2".
            if (substituted) notes += (i == 0 ? " stands for argument " : " for argument ") + n;
        }
        notes += substituted ? "" : " (shown as written)";
        notes += ".\nKeep each placeholder as it is; their order may change.\n"
                 "They are the registry's own markers, not %-formats: a % is plain text.\n";
    }
    // Map descriptions are passed with a null field, so their notes state no limit of bytes.
    if (field)
        notes += "At most " + std::to_string(field->contentWidth - 1) +
                 " bytes in UTF-8; a longer text is not shown.\n";
    return notes;
}

// Strict check by decoding: besides stray and cut-off bytes it refuses overlong forms, surrogates
// and code points above 0x10FFFF. An empty string is valid.
bool validUtf8(const std::string &s) {
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // The number of continuation bytes that the lead byte announces: 0 for ASCII, 1 to 3 for
        // longer sequences. 9 marks a byte that cannot start a character, such as a continuation
        // byte (0x80 to 0xBF) or 0xF8 and above.
        size_t n = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : 9;
        if (n == 9 || i + n >= s.size() + (n == 0 ? 1 : 0)) {
            if (n == 0) {
                ++i;
                continue;
            }
            return false;
        }
        // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for n of 1, 2 or 3.
        // For C3 A9 the lead gives 3, and the next byte makes it 3 << 6 | 0x29 = 0xE9.
        uint32_t cp = n == 0 ? c : c & (0x3F >> n);
        for (size_t k = 1; k <= n; ++k) {
            const unsigned char t = static_cast<unsigned char>(s[i + k]);
            if ((t & 0xC0) != 0x80) return false;
            cp = cp << 6 | (t & 0x3F);
        }
        // The smallest code point that needs n continuation bytes; a lower one is an overlong
        // form. C0 80 decodes to 0 with n = 1 and fails against 0x80.
        static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

// Accepts exactly "0x" and eight digits with A to F in upper case, as in "0x1A2B3C4D". When a
// digit is refused, `key` has already been overwritten, so callers use it only after true.
bool parseKey(const std::string &s, uint32_t &key) {
    if (s.size() != 10 || s.compare(0, 2, "0x") != 0) return false;
    key = 0;
    for (size_t i = 2; i < s.size(); ++i) {
        const char c = s[i];
        int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (d < 0) return false;
        key = key << 4 | static_cast<uint32_t>(d);
    }
    return true;
}

// Decimal digits alone, without sign or blanks. Ten digits are at most 9999999999, which fits 64
// bits, so the sum cannot wrap before it is compared with the 32-bit limit: 4294967295 passes,
// 4294967296 does not. `n` is set only on success.
bool parseNumber(const std::string &s, uint32_t &n) {
    if (s.empty() || s.size() > 10) return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > 0xFFFFFFFFull) return false;
    n = static_cast<uint32_t>(v);
    return true;
}

// The part of a message's context before '|', which parseContext takes apart again. A message
// without an id must have its key set, as the key is dereferenced unchecked.
std::string messageName(const Message &m) { return m.id ? *m.id : kKeyPrefix + kxsrc::keyText(*m.key); }

// Inverse of the map branch of parseContext, with the same precedence: key, then number, then
// lookup string. A change of the form here needs the same change there, or exported files no
// longer import. A record with neither key nor number must have a string or an id.
std::string mapName(const MapRecord &r) {
    std::string name = kxsrc::mapTypeLabel(r.mrtype) + " ";
    if (r.key) return name + kKeyPrefix + kxsrc::keyText(*r.key);
    if (r.hasNumber)
        return name + (r.mrtype == 6 ? std::to_string(r.context) + "/" : "") + std::to_string(r.number);
    return name + (r.string ? *r.string : *r.id);
}

// The lookup string of a string-map record, or empty for a numeric one.
std::string lookupString(const MapRecord &r) { return r.string ? *r.string : r.id ? *r.id : std::string(); }

// The record and field a context names.
struct Target {
    // Tells which of the members below hold something: true for a message (id or key, and mdt),
    // false for a map record (mrtype with key, string or number).
    bool message = false;
    // 0 means that no field has been matched, which works because the translated fields are 3, 2
    // and 6.
    uint8_t mdt = 0;  // message field
    // Used in reports and, with a prefix for the kind of record, to gather the entries of one
    // record into a group.
    std::string name;  // the context before '|'
    std::optional<std::string> id;
    std::optional<uint32_t> key;
    // Map records:
    uint8_t mrtype = 0;
    // The lookup string of a string-map record; it stays empty when the record is named by key or
    // by number.
    std::optional<std::string> string;
    bool hasNumber = false;
    // `context` is filled for CTXCODE records alone: "CTXCODE 1/3" gives context 1 and number 3.
    uint32_t number = 0, context = 0;
};

// Parses a context; returns the reason when it names nothing.
std::string parseContext(const std::string &context, Target &t) {
    // The last '|' is the separator, so a record name may itself contain one: "a|b|message" is the
    // field "message" of the record "a|b".
    const size_t bar = context.rfind('|');
    if (bar == std::string::npos)
        return "\"" + context + "\" names no record and field (RECORD|FIELD, as msgreg po export writes)";
    t.name = context.substr(0, bar);
    const std::string field = context.substr(bar + 1);
    // From here the field alone decides the kind of record: what stands before '|' is not looked
    // at, so a message whose identifier looks like "CAT 1" is still a message.
    if (field != kMapField) {
        for (uint8_t mdt : kTranslatedFields)
            if (field == kxsrc::messageField(mdt)->name) t.mdt = mdt;
        if (!t.mdt)
            return "\"" + field + "\" is not a translated field (message, detail, action, or desc of a map record)";
        t.message = true;
        uint32_t key;
        // Text after "key " that parseKey refuses is not an error here; the whole name is then
        // taken as an identifier. The same holds for the lookup strings of map records below.
        if (t.name.compare(0, 4, kKeyPrefix) == 0 && parseKey(t.name.substr(4), key)) t.key = key;
        else if (!t.name.empty()) t.id = t.name;
        else return "the context names no message";
        return "";
    }
    // The type ends at the first blank, and what follows is kept whole, so a lookup string may
    // contain blanks. Without a blank the entire name is the type and `rest` is empty.
    const size_t space = t.name.find(' ');
    const std::string type = t.name.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : t.name.substr(space + 1);
    const kxsrc::MapType *found = nullptr;
    for (const kxsrc::MapType &m : kxsrc::kMapTypes)
        if (m.name && type == m.name) found = &m;
    if (!found || !translatedMapType(found->mrtype))
        return "\"" + type + "\" is not a map type with translated descriptions (SUBCAT, CAT, SEVERITY, CTXCODE, "
                             "LEDICON, CHASSISLED)";
    t.mrtype = found->mrtype;
    uint32_t key;
    // The key form is tried before the numeric and string forms because it is valid for both kinds
    // of map.
    if (rest.compare(0, 4, kKeyPrefix) == 0 && parseKey(rest.substr(4), key)) {
        t.key = key;
        return "";
    }
    if (!found->numeric) {
        if (rest.empty()) return "the context names no " + type + " lookup string";
        t.string = rest;
        return "";
    }
    t.hasNumber = true;
    const size_t slash = rest.find('/');
    // Split at the first '/'. A second one ends up in the number part, where parseNumber refuses
    // it, so "1/2/3" is an error.
    if (t.mrtype == 6) {
        if (slash == std::string::npos || !parseNumber(rest.substr(0, slash), t.context) ||
            !parseNumber(rest.substr(slash + 1), t.number))
            return "\"" + rest + "\" is not CONTEXT/NUMBER";
        return "";
    }
    if (!parseNumber(rest, t.number)) return "\"" + rest + "\" is not a number";
    return "";
}

// The record fields an entry's extracted comments carry.
struct OtherFields {
    // Parsed values by field name. A name that the comments do not give is simply absent, which is
    // different from one given as an empty string.
    std::map<std::string, Json> values;
};

// Reads back what commentLine wrote. `where` is the start of an error text, and `message` selects
// the set of names that count. The names message, detail and action are among them because
// buildCatalog records a text that is present but empty in this way.
OtherFields parseOther(const std::string &where, const Entry &e, bool message) {
    static const char *const kMessageNames[] = {"storeId", "storedId", "category", "severity", "ledIcon",
                                                "chassisLed", "message", "detail", "action"};
    static const char *const kMapNames[] = {"id", "string"};
    OtherFields o;
    size_t p = 0;
    while (p < e.extractedComment.size()) {
        // The last line is accepted without its '\n' too.
        size_t nl = e.extractedComment.find('\n', p);
        if (nl == std::string::npos) nl = e.extractedComment.size();
        const std::string line = e.extractedComment.substr(p, nl - p);
        p = nl + 1;
        const size_t colon = line.find(": ");
        if (colon == std::string::npos) continue;
        const std::string name = line.substr(0, colon);
        bool known = false;
        if (message) {
            for (const char *n : kMessageNames) known = known || name == n;
        } else {
            for (const char *n : kMapNames) known = known || name == n;
        }
        if (!known) continue;  // a note of someone else's
        // With exceptions turned off a syntax error comes back as a discarded value, which is
        // reported below as a SourceError with its place instead of a JSON exception.
        Json v = Json::parse(line.substr(colon + 2), nullptr, false);
        const bool wantBool = name == "storeId";
        if (v.is_discarded() || (wantBool ? !v.is_boolean() : !v.is_string()))
            throw SourceError{where + ": the extracted comment \"" + line + "\" does not hold " +
                              (wantBool ? "true or false" : "a JSON string") +
                              "; keep the comments as msgreg po export wrote them"};
        // emplace keeps the first value when a name is given twice.
        o.values.emplace(name, std::move(v));
    }
    return o;
}

// Cuts a locale down to its lower-case language: "pt_BR.UTF-8" and "pt-BR" both give "pt". The
// result may be empty or unknown, so importCatalog checks it with kxsrc::isLocale.
std::string normalLocale(const std::string &text) {
    std::string code;
    for (char c : text) {
        if (c == '_' || c == '@' || c == '.' || c == '-') break;
        code += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return code;
}

std::string localeList() {
    std::string known;
    for (const char *l : kxsrc::kLocales) known += std::string(known.empty() ? "" : " ") + l;
    return known;
}

}  // namespace

// Messages come first and map records after them, both sorted, so the order of the catalog follows
// the records' names and not their order in the source. The English source decides what is
// exported; the translation just fills in msgstr.
Catalog buildCatalog(const LocaleSource &english, const LocaleSource *translation,
                     std::vector<std::string> &warnings) {
    Catalog c;
    c.delimiter = english.delimiter;
    if (translation) {
        c.locale = translation->locale;
        if (translation->delimiter != english.delimiter)
            throw SourceError{translation->path + ": delimiter: \"" + std::string(1, static_cast<char>(translation->delimiter)) +
                              "\" differs from \"" + std::string(1, static_cast<char>(english.delimiter)) + "\" of " +
                              english.path + "; a PO file has one delimiter"};
    }
    // Indexes of the translation by record key, so a record is matched even when one source names
    // it by id and the other by key. emplace keeps the first of a repeated key. The pointers refer
    // to `translation`, which must stay unchanged while they are in use.
    std::map<uint32_t, const Message *> theirMessages;
    std::map<std::pair<uint8_t, uint32_t>, const MapRecord *> theirMaps;
    if (translation) {
        for (const Message &m : translation->messages) theirMessages.emplace(m.recordKey(), &m);
        for (const std::vector<MapRecord> *v : {&translation->stringMap, &translation->numericMap})
            for (const MapRecord &r : *v) theirMaps.emplace(std::make_pair(r.mrtype, r.recordKey()), &r);
    }
    // Fills msgstr of an entry whose `english` and `context` are already set. An absent or empty
    // text leaves the entry untranslated; one with differing placeholders is kept for the
    // translator to correct, but as fuzzy, which importCatalog does not take.
    auto translate = [&](Entry &e, const kxsrc::Text &theirs) {
        if (!theirs || theirs->empty()) return;
        e.translation = *theirs;
        const std::string diff = placeholderDifference(e.english, e.translation, c.delimiter);
        if (!diff.empty()) {
            e.fuzzy = true;
            warnings.push_back(translation->path + ": " + e.context + ": the translation's placeholders differ from the English text: " + diff + "; exported as fuzzy");
        }
    };

    std::vector<const Message *> messages;
    for (const Message &m : english.messages) messages.push_back(&m);
    // Messages with an identifier come first, compared as text ("DSK10" before "DSK9"), then those
    // known by key in ascending order. The stable sort leaves equal ones in the order of the
    // source.
    std::stable_sort(messages.begin(), messages.end(), [](const Message *a, const Message *b) {
        if (a->id.has_value() != b->id.has_value()) return a->id.has_value();
        return a->id ? *a->id < *b->id : *a->key < *b->key;
    });
    // The record keys of the English messages, needed after the loop to find translated messages
    // that have no English counterpart.
    std::set<uint32_t> ours;
    for (const Message *mp : messages) {
        const Message &m = *mp;
        ours.insert(m.recordKey());
        // Such an identifier would be written like the key form, and parseContext could read it
        // back as a key; refusing it keeps the contexts unambiguous.
        if (m.id && m.id->compare(0, 4, kKeyPrefix) == 0)
            throw SourceError{english.path + ": " + m.where + " (" + *m.id + "): an identifier that starts with \"" +
                              kKeyPrefix + "\" cannot be told from a key in a PO file's context"};
        // Repeated on each entry of the message, so that an import can rebuild the record from
        // whichever of them it has.
        std::string other;
        if (m.fields[1]) {
            // A stored id equal to the identifier shrinks to "storeId: true"; a different one, or
            // one of a message without identifier, is written out as "storedId".
            if (m.id && *m.fields[1] == *m.id) other += commentLine("storeId", true);
            else other += commentLine("storedId", *m.fields[1]);
        }
        // An empty text gets no entry below, so this comment is the one trace that the field
        // exists and is empty, rather than absent.
        for (uint8_t mdt : kTranslatedFields)
            if (m.fields[mdt] && m.fields[mdt]->empty()) other += commentLine(kxsrc::messageField(mdt)->name, "");
        for (uint8_t mdt : kOtherFields)
            if (m.fields[mdt]) other += commentLine(kxsrc::messageField(mdt)->name, *m.fields[mdt]);
        auto it = theirMessages.find(m.recordKey());
        for (uint8_t mdt : kTranslatedFields) {
            const kxsrc::Text &text = m.fields[mdt];
            if (!text || text->empty()) continue;
            const kxsrc::MessageField *f = kxsrc::messageField(mdt);
            Entry e;
            e.context = messageName(m) + "|" + f->name;
            e.english = *text;
            // The notes are extracted comments, which msgmerge takes from the
            // new template: a text that gains a placeholder gains its note.
            e.extractedComment = translatorNotes(*text, f, c.delimiter) + other;
            if (it != theirMessages.end()) translate(e, it->second->fields[mdt]);
            c.entries.push_back(std::move(e));
        }
    }
    if (translation) {
        // Translated messages without an English one cannot become entries, as there is no msgid
        // for them. They are dropped from the catalog, which is reported in a single warning.
        std::vector<std::string> extra;
        for (const Message &m : translation->messages)
            if (!ours.count(m.recordKey())) extra.push_back(m.label());
        if (!extra.empty())
            warnings.push_back(translation->path + ": " + std::to_string(extra.size()) +
                               (extra.size() == 1 ? " message that " : " messages that ") + english.path +
                               " does not have " + (extra.size() == 1 ? "is" : "are") +
                               " not exported: " + kxsrc::firstNames(extra));
    }

    std::vector<const MapRecord *> maps;
    for (const std::vector<MapRecord> *v : {&english.stringMap, &english.numericMap})
        for (const MapRecord &r : *v)
            if (translatedMapType(r.mrtype) && r.desc && !r.desc->empty()) maps.push_back(&r);
    // Order by type, then records with a number or lookup string before those known by key. The
    // last two comparisons are reached only by records of the same type without a key, so both
    // sides are expected to be of the same kind, numeric or string.
    std::stable_sort(maps.begin(), maps.end(), [](const MapRecord *a, const MapRecord *b) {
        if (a->mrtype != b->mrtype) return a->mrtype < b->mrtype;
        if (a->key.has_value() != b->key.has_value()) return b->key.has_value();
        if (a->key) return *a->key < *b->key;
        if (a->hasNumber) return std::make_pair(a->context, a->number) < std::make_pair(b->context, b->number);
        return lookupString(*a) < lookupString(*b);
    });
    for (const MapRecord *rp : maps) {
        const MapRecord &r = *rp;
        Entry e;
        e.context = mapName(r) + "|" + kMapField;
        e.english = *r.desc;
        e.extractedComment = translatorNotes(*r.desc, nullptr, c.delimiter);
        // The context carries the lookup string, so the id needs a comment of its own; the string
        // is added where it differs from the id.
        if (r.id) e.extractedComment += commentLine("id", *r.id);
        if (r.string && r.id && *r.string != *r.id) e.extractedComment += commentLine("string", *r.string);
        auto it = theirMaps.find(std::make_pair(r.mrtype, r.recordKey()));
        if (it != theirMaps.end()) translate(e, it->second->desc);
        c.entries.push_back(std::move(e));
    }
    return c;
}

namespace {

// The map record a context names, as a record of the source.
MapRecord mapRecordOf(const Target &t) {
    // Carries just what the context says, without id or desc. That is enough for recordKey(),
    // which lets a context be looked up in the indexes by the same key as a source record.
    MapRecord r;
    r.mrtype = t.mrtype;
    r.key = t.key;
    r.hasNumber = t.hasNumber;
    r.number = t.number;
    r.context = t.context;
    r.string = t.string;
    return r;
}

// The records of the en source by key (the first of a key, as a lookup in
// the order of the source finds it), so that each entry of a large file
// finds its English text at once.
struct EnglishIndex {
    // Borrowed, like the pointers in the two maps: the English source must outlive the index and
    // must not change meanwhile.
    const LocaleSource *source = nullptr;
    std::unordered_map<uint32_t, const Message *> messages;
    std::map<std::pair<uint8_t, uint32_t>, const MapRecord *> maps;

    explicit EnglishIndex(const LocaleSource *english) : source(english) {
        // Without an English source the index stays empty and `source` is null; englishText
        // dereferences it, so it may be called only when there is one.
        if (!english) return;
        for (const Message &m : english->messages) messages.emplace(m.recordKey(), &m);
        for (const std::vector<MapRecord> *section : {&english->stringMap, &english->numericMap})
            for (const MapRecord &r : *section) maps.emplace(std::make_pair(r.mrtype, r.recordKey()), &r);
    }
};

// The English text the context of `e` names in the en source; a refusal
// when it names none.
std::string englishText(const EnglishIndex &english, const Target &t, const Entry &e,
                        const std::function<SourceError(const Entry &, const std::string &)> &failAt) {
    const std::string &path = english.source->path;
    if (t.message) {
        // A message's record key is the CRC-32 of its identifier, so "DSK1001|message" and the key
        // form of the same message lead to the same record.
        const uint32_t key = t.key ? *t.key : kxreg::crc32(*t.id);
        auto found = english.messages.find(key);
        if (found == english.messages.end())
            throw failAt(e, e.context + ": names no message of " + path +
                                "; remove the entry, or merge the file with the current template (msgmerge)");
        const kxsrc::Text &text = found->second->fields[t.mdt];
        // An empty English text is refused like a missing one, in line with buildCatalog, which
        // writes no entry for either.
        if (!text || text->empty())
            throw failAt(e, e.context + ": message " + t.name + " of " + path + " has no " +
                                kxsrc::messageField(t.mdt)->name + " to translate; remove the entry");
        return *text;
    }
    auto found = english.maps.find(std::make_pair(t.mrtype, mapRecordOf(t).recordKey()));
    if (found == english.maps.end())
        throw failAt(e, e.context + ": names no " + kxsrc::mapTypeLabel(t.mrtype) + " record of " + path +
                            "; remove the entry, or merge the file with the current template (msgmerge)");
    const MapRecord &r = *found->second;
    if (!r.desc || r.desc->empty())
        throw failAt(e, e.context + ": " + t.name + " of " + path + " has no desc to translate; remove the entry");
    return *r.desc;
}

}  // namespace

// Works in three stages: settle locale, charset and delimiter; check the entries and group them by
// record; then apply the groups to a copy of `into` or to an empty source. The caller's sources
// are never altered, and a refusal at any stage leaves no partial result.
ImportResult importCatalog(const PoFile &po, const std::optional<std::string> &locale,
                           const LocaleSource *into, const LocaleSource *english) {
    const std::string &path = po.path;
    auto fail = [&](const std::string &why) -> SourceError { return SourceError{path + ": " + why}; };
    auto failAt = [&](const Entry &e, const std::string &why) -> SourceError {
        return SourceError{path + ":" + std::to_string(e.line) + ": " + why};
    };

    // The locale: --locale, or the header's Language.
    std::string code;
    if (locale) {
        code = normalLocale(*locale);
        if (!kxsrc::isLocale(code))
            throw fail("--locale " + *locale + ": not a registry locale (one of " + localeList() + ")");
        // Compared after normalising, so a header with "de_AT" agrees with --locale de, whereas
        // "fr" is refused.
        if (!po.language.empty() && normalLocale(po.language) != code)
            throw fail("the header's Language \"" + po.language + "\" differs from --locale " + *locale);
    } else {
        if (po.language.empty()) throw fail("the header names no Language; give --locale");
        code = normalLocale(po.language);
        if (!kxsrc::isLocale(code))
            throw fail("Language \"" + po.language + "\" is not a registry locale (one of " + localeList() + ")");
    }
    // The default locale is where the msgids come from; importing it would replace English texts
    // with msgstrs.
    if (code == kxsrc::kDefaultLocale)
        throw fail("the PO file is of \"" + code + "\", the registry's own language; edit the " + code +
                   " source instead");
    // Collected here but added to the result further down, since `result` does not exist yet.
    std::vector<std::string> regionWarnings;
    // The first locale that was given is looked at: --locale if present, otherwise the header's
    // Language. "pt_BR" lowers to "pt_br", which is not "pt", and is reported; "DE" lowers to "de"
    // and passes silently.
    for (const std::string *given : {locale ? &*locale : nullptr, po.language.empty() ? nullptr : &po.language}) {
        if (!given) continue;
        std::string lower;
        for (char ch : *given) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (lower != code)
            regionWarnings.push_back(path + ": " + (given == &po.language ? "the header's Language \"" : "--locale \"") +
                                     *given + "\" is imported as \"" + code +
                                     "\": a registry has one text per language, not per region or variant");
        break;
    }
    if (into && into->locale != code)
        throw SourceError{into->path + ": the source's locale \"" + into->locale + "\" differs from \"" + code +
                          "\" of " + path};
    std::string charset = po.charset;
    // Charset names are compared without regard to case. ASCII is accepted because it is a subset
    // of UTF-8; a header without a charset is refused, as its bytes could be of another encoding.
    for (char &ch : charset) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (charset != "UTF-8" && charset != "ASCII" && charset != "US-ASCII")
        throw fail("the header's charset is \"" + po.charset +
                   "\"; registry sources are UTF-8 (convert the file with msgconv --to-code=UTF-8)");
    // The header field decides if it is there and must then agree with `into`; otherwise the
    // delimiter of `into` is used, and '~' without either.
    uint8_t delimiter = into ? into->delimiter : '~';
    if (po.delimiter) {
        const std::string &d = *po.delimiter;
        // The size is tested first, so d[0] is read only from a string of exactly one character.
        if (d.size() != 1 || static_cast<unsigned char>(d[0]) >= 0x80 || d[0] == 0)
            throw fail(std::string(kDelimiterField) + " \"" + d + "\" is not a single ASCII character");
        if (into && into->delimiter != static_cast<uint8_t>(d[0]))
            throw fail(std::string(kDelimiterField) + " \"" + d + "\" differs from the delimiter \"" +
                       std::string(1, static_cast<char>(into->delimiter)) + "\" of " + into->path);
        delimiter = static_cast<uint8_t>(d[0]);
    }

    const EnglishIndex englishIndex(english);
    // Entries by record, in the order of the file.
    struct Group {
        // Taken from the first entry of the record, so its mdt is the field of that entry alone;
        // the other entries' fields are parsed again when they are applied.
        Target target;
        std::vector<const Entry *> entries;
        // `taken` and `status` run parallel to `entries`, one element for each.
        std::vector<bool> taken;
        std::vector<const char *> status;  // of each entry not taken
    };
    std::vector<Group> groups;
    // The prefix keeps a message and a map record of the same name apart: "CAT 1|message" goes to
    // "m:CAT 1", "CAT 1|desc" to "d:CAT 1".
    std::map<std::string, size_t> groupOf;  // "m:" or "d:" + the context's record part
    std::map<std::string, size_t> lineOf;   // context -> line, for duplicates
    // The pointers stored in the groups refer into po.entries, which therefore must not change
    // before the groups have been applied.
    for (const Entry &e : po.entries) {
        if (!e.hasContext)
            throw failAt(e, "an entry without a context (msgctxt); a registry PO file names the record and field "
                            "of every text");
        if (e.plural) throw failAt(e, e.context + ": plural forms (msgid_plural) are not used in registries");
        Target t;
        const std::string why = parseContext(e.context, t);
        if (!why.empty()) throw failAt(e, why);
        auto [at, fresh] = lineOf.emplace(e.context, e.line);
        if (!fresh)
            throw failAt(e, e.context + ": a second entry for this context (the first is at line " +
                                std::to_string(at->second) + ")");
        // An entry whose msgid is not the current English text was never
        // merged with the current template: its translation is of another
        // text, and is not taken.
        const bool outdated = english && englishText(englishIndex, t, e, failAt) != e.english;
        const bool taken = !e.fuzzy && !outdated && !e.translation.empty();
        // An entry can be in several states at once; the first in this order is reported, so a
        // fuzzy entry with an old msgid is "fuzzy". The value means nothing for an entry that is
        // taken.
        const char *status = e.fuzzy ? "fuzzy" : outdated ? "outdated" : "untranslated";
        // Texts that are not taken never reach the source and are not checked: a fuzzy entry with
        // wrong placeholders, as buildCatalog exports them, does not stop the import.
        if (taken) {
            if (!validUtf8(e.translation)) throw failAt(e, e.context + ": the translation is not valid UTF-8");
            const std::string diff = placeholderDifference(e.english, e.translation, delimiter);
            if (!diff.empty())
                throw failAt(e, e.context + ": the translation's placeholders differ from the English text: " + diff);
        }
        // Entries of a record need not be next to each other in the file; a later one joins the
        // group made by the first, and the groups keep the order of first appearance.
        const std::string groupKey = (t.message ? "m:" : "d:") + t.name;
        auto [g, added] = groupOf.emplace(groupKey, groups.size());
        if (added) groups.push_back(Group{t, {}, {}, {}});
        groups[g->second].entries.push_back(&e);
        groups[g->second].taken.push_back(taken);
        groups[g->second].status.push_back(status);
    }

    ImportResult result;
    LocaleSource &s = result.source;
    if (into) s = *into;
    s.path = into ? into->path : path;
    s.locale = code;
    s.delimiter = delimiter;
    auto fieldOf = [](const Entry &e) { return e.context.substr(e.context.rfind('|') + 1); };
    // The source's messages by key, in the source's order (a key given
    // twice has each place); a message left out is marked and removed once
    // every group is seen, so that finding one is not a walk of them all.
    std::unordered_map<uint32_t, std::vector<size_t>> messageAt;
    // Parallel to s.messages: a message appended below must append here as well. Marking instead
    // of erasing keeps the positions in messageAt valid until the groups are done.
    std::vector<bool> removed(s.messages.size(), false);
    for (size_t i = 0; i < s.messages.size(); ++i) messageAt[s.messages[i].recordKey()].push_back(i);

    // Vectors with a linear search instead of maps, because the report is to keep the order in
    // which fields and states were first met. Both lists stay very short.
    auto countLeft = [&](const std::string &field, const std::string &state) {
        auto f = std::find_if(result.leftByField.begin(), result.leftByField.end(),
                              [&](const auto &p) { return p.first == field; });
        if (f == result.leftByField.end()) f = result.leftByField.insert(result.leftByField.end(), {field, {}});
        auto st = std::find_if(f->second.begin(), f->second.end(), [&](const auto &p) { return p.first == state; });
        if (st == f->second.end()) f->second.push_back({state, 1});
        else ++st->second;
    };
    // Messages the file names that no source gives a category or severity.
    std::vector<std::string> bare;
    for (const Group &g : groups) {
        const Target &t = g.target;
        const std::string where = path + ":" + std::to_string(g.entries.front()->line) + ": " + t.name;
        // A message is taken as a whole or not at all, so that it never shows part of its texts
        // translated; one entry that is not taken is enough to leave it out.
        const bool complete = std::all_of(g.taken.begin(), g.taken.end(), [](bool b) { return b; });
        std::string left;
        for (size_t i = 0; i < g.entries.size(); ++i)
            if (!g.taken[i]) {
                const std::string field = fieldOf(*g.entries[i]);
                // Collects for example "message fuzzy, detail untranslated" for the report.
                left += (left.empty() ? "" : ", ") + field + " " + g.status[i];
                countLeft(field, g.status[i]);
            }
        if (t.message) {
            ++result.messagesTotal;
            const uint32_t key = t.key ? *t.key : kxreg::crc32(*t.id);
            // operator[] makes an empty list for a key the source does not have, and that
            // emptiness is the sign for a new message below.
            std::vector<size_t> &places = messageAt[key];
            if (!complete) {
                result.messagesLeft.push_back(t.name + " (" + left + ")");
                if (!places.empty()) {
                    // The place is also taken off the list, so a later group with the same key
                    // cannot write into a message that is already marked for removal.
                    removed[places.front()] = true;
                    places.erase(places.begin());
                }
                continue;
            }
            ++result.messagesTaken;
            // No source has the message, so it is built from the context and the extracted
            // comments. If the record exists in `into`, its comments are ignored and its own
            // fields stay.
            if (places.empty()) {
                Message m;
                m.id = t.id;
                m.key = t.key;
                // The export puts the same fields on each entry of a message, so the first one
                // with comments will do.
                const Entry *withComments = g.entries.front();
                for (const Entry *e : g.entries)
                    if (!e->extractedComment.empty()) {
                        withComments = e;
                        break;
                    }
                const OtherFields other = parseOther(where, *withComments, true);
                for (const auto &[name, value] : other.values) {
                    if (name == "storeId") {
                        // "storeId: false" is the same as no such comment.
                        if (!value.get<bool>()) continue;
                        if (!m.id) throw SourceError{where + ": \"storeId\" needs an identifier, not a key"};
                        m.storeId = true;
                        // The stored id is the identifier itself, so a message known by its key
                        // alone has nothing to store and is refused above.
                        m.fields[1] = m.id;
                        continue;
                    }
                    for (const kxsrc::MessageField &f : kxsrc::kMessageFields)
                        if (name == f.name) m.fields[f.mdt] = value.get<std::string>();
                }
                if (m.storeId && other.values.count("storedId"))
                    throw SourceError{where + ": give \"storeId\" or \"storedId\", not both"};
                // With an English source a context that names no message has been refused earlier,
                // so the suspicion of a wrong name arises only without one.
                if (!english && other.values.empty()) bare.push_back(t.name);
                // The position is recorded before the append, while size() is still the index of
                // the new message. A later group of the same key then finds it instead of adding a
                // second one.
                places.push_back(s.messages.size());
                s.messages.push_back(std::move(m));
                removed.push_back(false);
            }
            Message &existing = s.messages[places.front()];
            // Just the fields the file has entries for are overwritten; others of the message,
            // translated or not, keep what they had. The contexts were parsed once without error,
            // so the reason returned here is not looked at.
            for (const Entry *e : g.entries) {
                Target f;
                parseContext(e->context, f);
                existing.fields[f.mdt] = e->translation;
            }
            continue;
        }
        // A map record has one translated field, and a repeated context has been refused, so its
        // group holds exactly one entry and front() is enough.
        ++result.descriptionsTotal;
        // A map record: its translated description, or the English one.
        const Entry &e = *g.entries.front();
        const bool taken = g.taken.front();
        if (taken) {
            ++result.descriptionsTaken;
        } else {
            // Unlike a message, a description that is not taken does not remove its record: the
            // record stays in the source with the English text.
            result.descriptionsLeft.push_back(t.name + " (" + g.status.front() + ")");
        }
        MapRecord r = mapRecordOf(t);
        if (t.string) {
            const OtherFields other = parseOther(where, e, false);
            auto id = other.values.find("id");
            if (id != other.values.end()) r.id = id->second.get<std::string>();
            // The lookup string is written only where the id is not it.
            if (r.id && *r.id == *t.string) r.string.reset();
        } else {
            const OtherFields other = parseOther(where, e, false);
            auto id = other.values.find("id");
            if (id != other.values.end()) r.id = id->second.get<std::string>();
        }
        // String and numeric records live in separate sections of a source, chosen by the type.
        std::vector<MapRecord> &section = kxsrc::mapType(r.mrtype)->numeric ? s.numericMap : s.stringMap;
        // Taken before the record is moved into the section. The type is compared along with it,
        // as a key identifies a record only within its type.
        const uint32_t key = r.recordKey();
        auto existing = std::find_if(section.begin(), section.end(), [&](const MapRecord &m) {
            return m.mrtype == r.mrtype && m.recordKey() == key;
        });
        // A record already in the source keeps its own id and string and gets a new description.
        // push_back may move the section's storage, so the iterator is set again to the record
        // just added.
        if (existing == section.end()) {
            section.push_back(std::move(r));
            existing = section.end() - 1;
        }
        // Not taken: the current English text (an outdated msgid is not it).
        existing->desc = taken ? e.translation : english ? englishText(englishIndex, t, e, failAt) : e.english;
    }
    // Survivors are moved over in order, which is where the marks in `removed` take effect; the
    // positions in messageAt are invalid from here on.
    std::vector<Message> kept;
    kept.reserve(s.messages.size());
    for (size_t i = 0; i < s.messages.size(); ++i)
        if (!removed[i]) kept.push_back(std::move(s.messages[i]));
    s.messages = std::move(kept);
    result.warnings.insert(result.warnings.end(), regionWarnings.begin(), regionWarnings.end());
    // Not an error: the result is then `into` unchanged in its records, or a source without
    // records.
    if (po.entries.empty())
        result.warnings.push_back(path + ": the file holds only its header, no entry: nothing is translated");
    // Without the en source, a context that names a message no source has
    // becomes a message of its own; one whose entries carry none of the
    // record's fields (as po export writes them) has no category or
    // severity, and may well be a name that is wrong.
    if (!bare.empty())
        result.warnings.push_back(path + ": " + std::to_string(bare.size()) +
                                  (bare.size() == 1 ? " message becomes one of its own" : " messages become ones of their own") +
                                  " with no category or severity, as no source has " +
                                  (bare.size() == 1 ? "it" : "them") + ": " + kxsrc::firstNames(bare) +
                                  "; give the en source after the PO file so that a context naming no message is refused");
    // Without this comparison an entry translated from an older English text is taken like a
    // current one.
    if (!english)
        result.warnings.push_back(path + ": the msgids were not compared with the English text; give the " +
                                  std::string(kxsrc::kDefaultLocale) +
                                  " source after the PO file so that an outdated translation is not taken");
    // What is written must read back as a source.
    s = kxsrc::parseSource(s.path, kxsrc::writeSource(s));
    if (into) s.path = into->path;
    return result;
}

// Honouring SOURCE_DATE_EPOCH, the convention for reproducible builds, lets the same input give
// the same file, as the date goes into the header.
std::string poDate() {
    std::time_t now = std::time(nullptr);
    if (const char *epoch = std::getenv("SOURCE_DATE_EPOCH")) {
        char *end = nullptr;
        const long long v = std::strtoll(epoch, &end, 10);
        // The value must be a whole non-negative number. An empty one (end == epoch), one with
        // trailing characters such as "12x" and a negative one are ignored, and the current time
        // stays.
        if (end && *end == '\0' && end != epoch && v >= 0) now = static_cast<std::time_t>(v);
    }
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char buf[32];
    // "+0000" is literal text and is right because gmtime_r splits the time in UTC, whatever the
    // time zone of the machine.
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M+0000", &tm);
    return buf;
}

}  // namespace kxpo
