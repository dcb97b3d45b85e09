/*
 * Turns the JSON source of one locale into a LocaleSource and writes such a model back as JSON
 * text. Both entry points for reading go through readSourceWith, where the parser hands over array
 * elements one at a time; parseMessage and parseMapRecord make a record of each through an
 * ObjectReader, and the top-level fields are checked once the parse has ended. An ObjectReader
 * notes the names it is asked for, so its finish() has to follow the last read. Refusals are
 * thrown as SourceError. In the other direction, writeSource sorts pointers to the records and
 * lets a TopWriter append them to one string.
 */
#include "source.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>


#include <nlohmann/json.hpp>

#include "json_read.h"

#include "regwriter.h"

namespace kxsrc {
namespace {

using Json = nlohmann::ordered_json;

using kxjson::Lines;

// Callers rely on this never returning: they use a value right after the check that would have
// refused it.
[[noreturn]] void fail(const std::string &path, int line, const std::string &place, const std::string &why) {
    throw SourceError{kxjson::diagnostic(path, line, place, why)};
}


const char *typeName(const Json &v) { return kxjson::typeName(v.type()); }

// Reads the fields of one JSON object, refusing names it was not asked for.
class ObjectReader {
  public:
    // `jsonPath` finds the object's lines; `place` names it in messages.
    ObjectReader(const std::string &path, const Lines &lines, std::string jsonPath, std::string place,
                 const Json &obj)
        : path_(path), lines_(lines), jsonPath_(std::move(jsonPath)), place_(std::move(place)), obj_(obj) {
        // An array element can be any JSON value, so the kind is settled here, before the methods
        // below look up members by name.
        if (!obj_.is_object())
            fail(path_, line(), place_, std::string("expected an object, found ") + typeName(obj_));
    }
    // The line of the object, or of one of its fields.
    int line(const char *field = nullptr) const {
        if (field) {
            // For the object "messages[3]" and the field "id" the lookup is "messages[3].id"; the
            // top object has an empty path, so there it is just "id".
            int l = lines_.of(jsonPath_.empty() ? field : jsonPath_ + "." + field);
            // A field that has no line of its own, such as an absent one, is reported at the line
            // of its object.
            if (l > 0) return l;
        }
        return lines_.of(jsonPath_);
    }
    [[noreturn]] void failAt(const char *field, const std::string &why) const {
        fail(path_, line(field), field ? place_ + "." + field : place_, why);
    }
    [[noreturn]] void failHere(const std::string &why) const { fail(path_, line(), place_, why); }
    // Changes only the name shown in messages; jsonPath_ stays as it was, so line lookups go on
    // working.
    void setPlace(std::string place) { place_ = std::move(place); }
    const std::string &place() const { return place_; }

    bool has(const char *name) const { return obj_.contains(name); }

    // An absent field gives nullopt, but a JSON null is a present value of the wrong kind and is
    // refused. An empty string counts as present.
    Text text(const char *name) {
        const Json *v = take(name);
        if (!v) return std::nullopt;
        if (!v->is_string()) wrong(name, "a string", *v);
        return v->get<std::string>();
    }
    std::optional<bool> boolean(const char *name) {
        const Json *v = take(name);
        if (!v) return std::nullopt;
        if (!v->is_boolean()) wrong(name, "true or false", *v);
        return v->get<bool>();
    }
    std::optional<uint32_t> u32(const char *name) {
        const Json *v = take(name);
        if (!v) return std::nullopt;
        // The range is tested on the 64-bit value, before the cast below could cut it. The
        // branches inside only choose the wording: -3 is called negative, 4294967296 out of range,
        // and 1.5 or "7" not a whole number.
        if (!v->is_number_unsigned() || v->get<uint64_t>() > 0xFFFFFFFFull) {
            if (v->is_number_integer() && !v->is_number_unsigned())
                failAt(name, "a negative number; expected 0 to 4294967295");
            if (v->is_number_unsigned()) failAt(name, "out of range; expected 0 to 4294967295");
            wrong(name, "a whole number", *v);
        }
        return static_cast<uint32_t>(v->get<uint64_t>());
    }
    // "0x1A2B3C4D": a record key given as such.
    std::optional<uint32_t> key(const char *name) {
        Text t = text(name);
        if (!t) return std::nullopt;
        const std::string &s = *t;
        // The length limits allow 1 to 8 digits after the prefix, so the shifts below cannot push
        // a digit out of the 32 bits.
        bool ok = s.size() > 2 && s.size() <= 10 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
        uint32_t value = 0;
        for (size_t i = 2; ok && i < s.size(); ++i) {
            char c = s[i];
            int d = (c >= '0' && c <= '9')   ? c - '0'
                    : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                             : -1;
            if (d < 0) ok = false;
            // Each digit moves the earlier ones up by four bits: "0x1A" gives 1, then 1 * 16 + 10
            // = 26. A bad digit adds 0 here and ends the loop through ok.
            value = value << 4 | static_cast<uint32_t>(d < 0 ? 0 : d);
        }
        if (!ok) failAt(name, "\"" + s + "\" is not a key; expected 0x and 1 to 8 hexadecimal digits");
        return value;
    }
    const Json *array(const char *name) {
        const Json *v = take(name);
        if (v && !v->is_array()) wrong(name, "an array", *v);
        return v;
    }
    // Takes a field without checking its kind, for a caller that accepts several: "type" may be a
    // string or a number.
    const Json *any(const char *name) { return take(name); }
    const Json *object(const char *name) {
        const Json *v = take(name);
        if (v && !v->is_object()) wrong(name, "an object", *v);
        return v;
    }

    // Every field must have been taken.
    void finish() const {
        // Compares the object's members with the names asked for so far, so a field that is read
        // after this call would already have been refused as unknown.
        for (auto it = obj_.begin(); it != obj_.end(); ++it)
            if (std::find(taken_.begin(), taken_.end(), it.key()) == taken_.end())
                fail(path_, line(it.key().c_str()), place_,
                     "unknown field \"" + it.key() + "\" (the fields are listed in docs/tools.md)");
    }

  private:
    // The name is noted even when the member is absent, which is harmless as finish() looks only
    // at members that exist. The pointer returned points into the document and is good only as
    // long as that is.
    const Json *take(const char *name) {
        taken_.emplace_back(name);
        auto it = obj_.find(name);
        return it == obj_.end() ? nullptr : &*it;
    }
    [[noreturn]] void wrong(const char *name, const char *expected, const Json &v) const {
        failAt(name, std::string("expected ") + expected + ", found " + typeName(v));
    }

    // The path, the lines and the object are held by reference and must outlive the reader; the
    // two strings are its own copies.
    const std::string &path_;
    const Lines &lines_;
    std::string jsonPath_;
    std::string place_;
    const Json &obj_;
    std::vector<std::string> taken_;
};

// Accepts a type by name or by number and returns its number. The type must also belong to the
// section being read, so a numeric type inside stringMap is refused with the list of those that
// fit. The types without a name can be given only by number.
uint8_t parseType(const ObjectReader &r, const Json &v, bool numeric) {
    const char *section = numeric ? "numericMap" : "stringMap";
    auto allowed = [&]() {
        std::string list;
        for (const MapType &t : kMapTypes)
            if (t.numeric == numeric) {
                if (!list.empty()) list += ", ";
                list += t.name ? std::string(t.name) : std::to_string(t.mrtype);
            }
        return list;
    };
    const MapType *found = nullptr;
    if (v.is_string()) {
        for (const MapType &t : kMapTypes)
            if (t.name && v.get<std::string>() == t.name) found = &t;
    } else if (v.is_number_unsigned()) {
        // The bound comes before the cast to 32 bits, which would otherwise turn 4294967298 into 2
        // and find a type that was not asked for.
        found = v.get<uint64_t>() <= 255 ? mapType(static_cast<uint32_t>(v.get<uint64_t>())) : nullptr;
    } else {
        r.failAt("type", std::string("expected a type name or number, found ") + typeName(v));
    }
    if (!found || found->numeric != numeric)
        r.failAt("type", "\"" + (v.is_string() ? v.get<std::string>() : v.dump()) + "\" is not a type of " +
                             section + " (one of " + allowed() + ")");
    return found->mrtype;
}

// Builds one message in two steps: first every known field is taken and its kind checked, then,
// after finish(), the rules between fields are applied. On return exactly one of id and key is
// set, which recordKey() and label() depend on.
Message parseMessage(const std::string &path, const Lines &lines, size_t index, const Json &v) {
    Message m;
    m.where = "messages[" + std::to_string(index) + "]";
    ObjectReader r(path, lines, m.where, m.where, v);
    m.line = r.line();
    m.id = r.text("id");
    m.key = r.key("key");
    // From here on messages name the record as in "messages[3] (DSK1001)"; m.where keeps the plain
    // path, which the line lookup further down needs.
    if (m.id) r.setPlace(m.where + " (" + *m.id + ")");
    std::optional<bool> storeId = r.boolean("storeId");
    for (const MessageField &f : kMessageFields) m.fields[f.mdt] = r.text(f.name);
    // For an absent field this stores the line of the message object, since line() falls back to
    // it.
    for (const MessageField &f : kMessageFields) m.fieldLines[f.mdt] = r.line(f.name);
    // Read only so that finish() accepts it; the text is checked to be a string and then dropped.
    r.text("comment");
    if (const Json *x = r.object("x-redfish")) {
        m.redfish = x->dump();
        m.redfish->shrink_to_fit();  // a dump grows by doubling: up to half of it room never used
        // Looked up directly and not through an ObjectReader, because the other members of
        // x-redfish are free and finish() would refuse them.
        if (auto n = x->find("NumberOfArgs"); n != x->end()) {
            if (!n->is_number_unsigned() || n->get<uint64_t>() > 0xFFFFFFFFull)
                fail(path, lines.of(m.where + ".x-redfish.NumberOfArgs"), r.place() + ".x-redfish.NumberOfArgs",
                     std::string("expected a whole number from 0, found ") +
                         (n->is_number_integer() ? "a negative number" : typeName(*n)));
            m.numberOfArgs = static_cast<uint32_t>(n->get<uint64_t>());
        }
    }
    // Runs before the checks on "id" and "key", so that a misspelled name is reported as unknown
    // and not as a missing identifier.
    r.finish();
    if (m.id && m.key) r.failHere("give \"id\" or \"key\", not both");
    if (!m.id && !m.key) r.failHere("a message needs an \"id\" (or a \"key\")");
    if (m.id && m.id->empty()) r.failAt("id", "an empty identifier");
    m.storeId = storeId.value_or(false);
    if (m.storeId && !m.id) r.failHere("\"storeId\" needs an \"id\"");
    if (m.storeId && m.fields[1]) r.failHere("give \"storeId\" or \"storedId\", not both");
    // From here the identifier is an ordinary type 1 field, so code that goes through fields needs
    // no special case for storeId.
    if (m.storeId) m.fields[1] = m.id;
    return m;
}

// Reads a record of either map; `numeric` decides which fields are asked for. A "number" in a
// string map, or a "string" in a numeric map, is therefore refused by finish() as unknown.
MapRecord parseMapRecord(const std::string &path, const Lines &lines, const char *section, size_t index,
                         const Json &v, bool numeric) {
    MapRecord m;
    m.where = std::string(section) + "[" + std::to_string(index) + "]";
    ObjectReader r(path, lines, m.where, m.where, v);
    m.line = r.line();
    // Only fetched here: its value is judged by parseType after finish(), once unknown fields have
    // been ruled out.
    const Json *type = r.any("type");
    m.key = r.key("key");
    m.id = r.text("id");
    m.desc = r.text("desc");
    r.text("comment");
    std::optional<uint32_t> number, context;
    if (numeric) {
        number = r.u32("number");
        context = r.u32("context");
    } else {
        m.string = r.text("string");
    }
    r.finish();
    if (!type) r.failHere("a record needs a \"type\"");
    m.mrtype = parseType(r, *type, numeric);
    if (numeric) {
        // The type has to be known by now, as a context belongs to type 6 alone. There it is
        // required beside a number, because the key is computed from both.
        if (context && m.mrtype != 6) r.failAt("context", "only CTXCODE records have a context");
        if (number && m.key) r.failHere("give \"number\" or \"key\", not both");
        if (!number && !m.key) r.failHere("a record needs a \"number\" (or a \"key\")");
        if (number && m.mrtype == 6 && !context) r.failHere("a CTXCODE record needs a \"context\"");
        if (number) {
            m.hasNumber = true;
            m.number = *number;
            m.context = context.value_or(0);
        }
    } else {
        if (m.string && m.key) r.failHere("give \"string\" or \"key\", not both");
        // An "id" alone is enough, since recordKey() then uses it as the lookup string.
        if (!m.string && !m.key && !m.id)
            r.failHere("a record needs a lookup \"string\" (or an \"id\" that is one, or a \"key\")");
    }
    return m;
}

// The order in which a source shows a message's fields: the text first.
constexpr uint8_t kReadingOrder[] = {1, 3, 2, 6, 4, 5, 7, 8};

}  // namespace


bool isLocale(std::string_view code) {
    // The string_view makes this a comparison of characters, not of pointers.
    return std::find(kLocales.begin(), kLocales.end(), code) != kLocales.end();
}

const MessageField *messageField(uint8_t mdt) {
    for (const MessageField &f : kMessageFields)
        if (f.mdt == mdt) return &f;
    return nullptr;
}

// Gives null for a number outside the table, such as 1, so callers must test the result before
// they use it.
const MapType *mapType(uint32_t mrtype) {
    for (const MapType &t : kMapTypes)
        if (t.mrtype == mrtype) return &t;
    return nullptr;
}

std::string mapTypeLabel(uint32_t mrtype) {
    const MapType *t = mapType(mrtype);
    return t && t->name ? std::string(t->name) : "type " + std::to_string(mrtype);
}

std::string keyText(uint32_t key) {
    // Two characters of prefix, eight digits and the terminating zero take 11 bytes. Small keys
    // are padded, 0x2A to "0x0000002A", a form that ObjectReader::key reads back.
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", key);
    return buf;
}

std::string firstNames(const std::vector<std::string> &names, size_t shown) {
    std::string list;
    // With three names and `shown` 2, n is 2 and the result is "A, B and 1 more"; with `shown` 0,
    // n is 3 and nothing is left to count.
    const size_t n = shown && names.size() > shown ? shown : names.size();
    for (size_t i = 0; i < n; ++i) list += (i ? ", " : "") + names[i];
    if (n < names.size()) list += " and " + std::to_string(names.size() - n) + " more";
    return list;
}

// An explicit key wins. Without one the identifier must be set, as it is dereferenced unchecked;
// parseMessage guarantees that.
uint32_t Message::recordKey() const { return key ? *key : kxreg::crc32(*id); }

std::string Message::label() const { return id ? *id : "key " + keyText(*key); }

uint32_t MapRecord::recordKey() const {
    // The order matters: a record may carry a key together with an "id", and the id is then only
    // data and does not decide the key.
    if (key) return *key;
    if (hasNumber) return kxreg::numericKey(mrtype, context, number);
    return kxreg::crc32(string ? *string : *id);
}

std::string MapRecord::label() const {
    std::string l = mapTypeLabel(mrtype) + " ";
    if (key) return l + "key " + keyText(*key);
    if (hasNumber)
        return l + (mrtype == 6 ? std::to_string(context) + "/" : "") + std::to_string(number);
    return l + "\"" + (string ? *string : *id) + "\"";
}

namespace {

// Reads a source with `parse` (of a text or of a file), taking the records
// of its three arrays one at a time as the parser reads them, so that the
// document is never held whole. A record that is refused is remembered (the
// first of each array) and the refusal is given where the checks of the
// whole source reach its array, as if the document had been read first.
template <typename Parse>
LocaleSource readSourceWith(const std::string &path, bool keepRedfish, Parse parse) {
    LocaleSource s;
    s.path = path;
    // Indexed like the sections array below: 0 for messages, 1 for stringMap, 2 for numericMap.
    std::optional<SourceError> refused[3];
    kxjson::Streaming streaming;
    streaming.containers = {"messages", "stringMap", "numericMap"};
    streaming.type = Json::value_t::array;
    streaming.each = [&](const kxjson::Element &e) {
        const int section = e.container == "messages" ? 0 : e.container == "stringMap" ? 1 : 2;
        // After the first refusal in an array its later elements are skipped, while the other
        // arrays are still read.
        if (refused[section]) return;
        try {
            if (section == 0) {
                s.messages.push_back(parseMessage(path, e.lines, e.index, e.value));
                // numberOfArgs was already extracted by parseMessage, so it survives this.
                if (!keepRedfish) s.messages.back().redfish.reset();
            } else if (section == 1) {
                s.stringMap.push_back(parseMapRecord(path, e.lines, "stringMap", e.index, e.value, false));
            } else {
                s.numericMap.push_back(parseMapRecord(path, e.lines, "numericMap", e.index, e.value, true));
            }
        } catch (SourceError &error) {
            // Kept and not rethrown, so the parser runs on to the end. An error in the JSON
            // itself, or in a top-level field checked earlier, is therefore reported in preference
            // to a refused record.
            refused[section] = std::move(error);
        }
    };
    Lines lines;
    Json doc;
    try {
        // Calls streaming.each while it runs, so the record vectors are already filled when this
        // returns; doc then serves the checks of the top-level fields.
        doc = parse(&lines, &streaming);
    } catch (const kxjson::JsonError &e) {
        throw SourceError{e.message};
    }
    ObjectReader top(path, lines, "", "", doc);
    Text locale = top.text("locale");
    if (!locale) top.failHere("the source needs a \"locale\"");
    if (!isLocale(*locale)) {
        std::string known;
        for (const char *l : kLocales) known += std::string(known.empty() ? "" : " ") + l;
        fail(path, top.line("locale"), "locale", "unknown locale code \"" + *locale + "\" (one of " + known + ")");
    }
    s.locale = *locale;
    if (Text d = top.text("delimiter")) {
        // size() counts bytes, so a character such as "é", two bytes in UTF-8, fails on its
        // length. A NUL character is refused as well.
        if (d->size() != 1 || static_cast<unsigned char>((*d)[0]) >= 0x80 || (*d)[0] == 0)
            fail(path, top.line("delimiter"), "delimiter", "the delimiter must be a single ASCII character");
        s.delimiter = static_cast<uint8_t>((*d)[0]);
    }
    top.text("comment");
    if (const Json *x = top.object("x-redfish")) {
        s.redfish = x->dump();
        // Imported from Redfish registries: the messages stand in the
        // registries' order, which is kept.
        s.ordered = true;
    }
    const char *const sections[] = {"messages", "stringMap", "numericMap"};
    for (int i = 0; i < 3; ++i) {
        // Takes the name so that finish() accepts it, and refuses a value that is not an array. An
        // absent section is no error and leaves its vector empty.
        top.array(sections[i]);
        if (refused[i]) throw *refused[i];
    }
    top.finish();
    return s;
}

}  // namespace

LocaleSource parseSource(const std::string &path, std::string_view text, bool keepRedfish) {
    return readSourceWith(path, keepRedfish, [&](Lines *lines, const kxjson::Streaming *streaming) {
        return kxjson::parse(path, text, lines, streaming);
    });
}

LocaleSource readSource(const std::string &path, bool keepRedfish) {
    return readSourceWith(path, keepRedfish, [&](Lines *lines, const kxjson::Streaming *streaming) {
        return kxjson::parseFile(path, "a source file; name the .json files in it", lines, streaming);
    });
}

namespace {

// The text of one member of the top object, ending with its newline.
class TopWriter {
  public:
    explicit TopWriter(std::string &out) : out_(out) { out_ += "{"; }
    // Writes what separates this member from the one before, then the name. The value must be
    // appended next, before another call of member() or finish().
    void member(const char *name) {
        out_ += first_ ? "\n  " : ",\n  ";
        first_ = false;
        out_ += Json(name).dump() + ": ";
    }
    void value(const char *name, const Json &v) {
        member(name);
        kxjson::appendDump(out_, v, 2, 2, true);
    }
    // An array of elements made one at a time by `each(i)`.
    template <typename Each>
    void array(const char *name, size_t count, Each each) {
        member(name);
        // An empty array stays on one line, without the line breaks that the loop would put around
        // elements.
        if (!count) {
            out_ += "[]";
            return;
        }
        out_ += "[";
        for (size_t i = 0; i < count; ++i) {
            out_ += i ? ",\n    " : "\n    ";
            kxjson::appendDump(out_, each(i), 2, 4, true);
        }
        out_ += "\n  ]";
    }
    // The opening brace comes from the constructor, so a writer without members ends up as "{}"
    // and a newline.
    void finish() { out_ += first_ ? "}\n" : "\n}\n"; }

  private:
    std::string &out_;
    bool first_ = true;
};

}  // namespace

std::string writeSource(const LocaleSource &s) {
    // Room for the whole text at once, so that it is never copied as it
    // grows: pages reserved and not written cost no memory.
    size_t estimate = 4096;
    for (const Message &m : s.messages) {
        // One message with a 100-byte detail and no x-redfish adds 512 + 200 = 712 bytes. This is
        // only an estimate: the string still grows if the text turns out longer.
        estimate += 512 + (m.redfish ? 2 * m.redfish->size() : 0);
        for (const Text &t : m.fields) estimate += t ? 2 * t->size() : 0;
    }
    estimate += 256 * (s.stringMap.size() + s.numericMap.size()) + (s.redfish ? 2 * s.redfish->size() : 0);
    std::string out;
    kxjson::reserveRoom(out, estimate);
    TopWriter top(out);
    top.value("locale", s.locale);
    top.value("delimiter", std::string(1, static_cast<char>(s.delimiter)));
    // Record order does not matter to the files: show messages by
    // identifier and map records by type and number or string, unless the
    // source keeps the order of the registries it was imported from. The
    // document is written one record at a time, never held whole.
    std::vector<const Message *> byId;
    // The pointers lead into the caller's source, which is not changed here, so sorting moves no
    // record and copies no text.
    for (const Message &m : s.messages) byId.push_back(&m);
    if (!s.ordered)
        std::stable_sort(byId.begin(), byId.end(), [](const Message *a, const Message *b) {
            // Messages with an identifier come before those known only by key. Past this line both
            // have an id or both have none, so comparing like with like is possible; equal ones
            // keep their source order.
            if (a->id.has_value() != b->id.has_value()) return a->id.has_value();
            return a->id ? *a->id < *b->id : *a->key < *b->key;
        });
    auto message = [&](size_t i) {
        const Message &m = *byId[i];
        Json j = Json::object();
        if (m.id) j["id"] = *m.id;
        else j["key"] = keyText(*m.key);
        // Derived from the texts and not from m.storeId: a message whose type 1 field equals its
        // identifier is written with "storeId", whichever way it was set.
        bool storeId = m.id && m.fields[1] && *m.fields[1] == *m.id;
        if (storeId) j["storeId"] = true;
        // Every type in kReadingOrder is in kMessageFields, so messageField() does not return null
        // here. Type 1 is left out when "storeId" already stands for it, as parseMessage refuses
        // the two together.
        for (uint8_t mdt : kReadingOrder)
            if (m.fields[mdt] && !(mdt == 1 && storeId)) j[messageField(mdt)->name] = *m.fields[mdt];
        // Kept in the model as compact text, it is parsed again so that it is indented like the
        // rest of the document.
        if (m.redfish) j["x-redfish"] = Json::parse(*m.redfish);
        return j;
    };
    auto maps = [&](const char *name, const std::vector<MapRecord> &records) {
        std::vector<const MapRecord *> order;
        for (const MapRecord &m : records) order.push_back(&m);
        // Within a type the order is that of the computed key, so string records stand by CRC-32
        // and not alphabetically. This holds for sources with s.ordered too, which affects only
        // the messages.
        std::stable_sort(order.begin(), order.end(), [](const MapRecord *a, const MapRecord *b) {
            if (a->mrtype != b->mrtype) return a->mrtype < b->mrtype;
            return a->recordKey() < b->recordKey();
        });
        top.array(name, order.size(), [&](size_t i) {
            const MapRecord &m = *order[i];
            Json j = Json::object();
            const MapType *t = mapType(m.mrtype);
            // A type without a name is written as its number, which parseType accepts.
            if (t && t->name) j["type"] = t->name;
            else j["type"] = m.mrtype;
            if (m.key) {
                j["key"] = keyText(*m.key);
            } else if (m.hasNumber) {
                if (m.mrtype == 6) j["context"] = m.context;
                j["number"] = m.number;
            } else if (m.string && !(m.id && *m.id == *m.string)) {
                j["string"] = *m.string;
            }
            if (m.id) j["id"] = *m.id;
            if (m.desc) j["desc"] = *m.desc;
            return j;
        });
    };
    // Written only when present, because its mere presence makes a reader mark the source as
    // ordered.
    if (s.redfish) top.value("x-redfish", Json::parse(*s.redfish));
    top.array("messages", byId.size(), message);
    maps("stringMap", s.stringMap);
    maps("numericMap", s.numericMap);
    top.finish();
    return out;
}

}  // namespace kxsrc
