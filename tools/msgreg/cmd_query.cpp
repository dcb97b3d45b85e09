// msgreg's queries: each one call of the library's public lookups.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cli.h"
#include "file_places.h"
#include "kxmsgreg.h"
#include "redfish.h"
#include "registry_check.h"
#include "registry_layout.h"
#include "registry_walk.h"
#include "regwriter.h"

namespace msgreg {
namespace {

using kxcheck::checkRegistryFile;
using kxcheck::FileCheck;
namespace layout = kx::registry;

// Large enough for any text a record can hold (a record is at most 64 KiB);
// substituted arguments beyond it leave the library's empty text.
constexpr uint32_t kTextBuffer = 65536 + 4096;

void expectArgs(const Options &o, size_t min, size_t max, const char *usage) {
    if (o.args.size() < min || o.args.size() > max)
        throw UsageError{std::string("usage: ") + usage + " (see msgreg " + o.command + " --help)"};
}

uint32_t parseNumber(const std::string &text, const char *what) {
    const char *s = text.c_str();
    bool ok = !text.empty() && text[0] != '-' && text[0] != '+' && text[0] != ' ';
    char *end = nullptr;
    errno = 0;
    unsigned long long v = ok ? std::strtoull(s, &end, 0) : 0;
    if (!ok || errno != 0 || *end != '\0' || v > 0xFFFFFFFFull)
        throw UsageError{std::string(what) + " \"" + text + "\" is not a number from 0 to 4294967295"};
    return static_cast<uint32_t>(v);
}

// The message arguments as the library's argument list, built with NSVO.
class ArgList {
  public:
    explicit ArgList(const std::vector<std::string> &args) {
        if (args.empty()) return;
        for (size_t i = 0; i < args.size(); ++i)
            if (args[i].empty())
                throw UsageError{"argument " + std::to_string(i + 1) +
                                 " is empty: an argument list cannot carry an empty argument"};
        if (NSVOInit(&list_, 64) != 0) throw UsageError{"no memory for the argument list"};
        for (const std::string &a : args)
            if (!NSVOCat(&list_, a.c_str())) {
                NSVOUninit(&list_);
                throw UsageError{"no memory for the argument list"};
            }
        active_ = true;
    }
    ~ArgList() {
        if (active_) NSVOUninit(&list_);
    }
    ArgList(const ArgList &) = delete;
    ArgList &operator=(const ArgList &) = delete;
    const char *get() const { return active_ ? list_.buffer : nullptr; }

  private:
    NSVO list_{};
    bool active_ = false;
};

// The library's log is silenced while msgreg asks it questions of its own
// (the placeholders of a text, whether a registry opens): --log shows the
// lines of the query the user asked for, not of these.
class QuietLog {
  public:
    QuietLog() : level_(mrloglevel()) { mrlogsetlevel(0); }
    ~QuietLog() { mrlogsetlevel(level_); }
    QuietLog(const QuietLog &) = delete;
    QuietLog &operator=(const QuietLog &) = delete;

  private:
    unsigned level_;
};

// The places the library searches for a registry file, in its order, each
// with how the user knows it.
struct Place {
    std::string dir;
    std::string shown;
};
std::vector<Place> searchPlaces() {
    std::vector<Place> places;
    kx::files::forEachPlace([&](kx::files::Place place, const char *directory) {
        if (place == kx::files::Place::fixed) {
            places.push_back({directory, directory});
        } else if (place == kx::files::Place::variable) {
            places.push_back({directory, std::string(directory) + " (" + kx::files::kPathVariable + ")"});
        } else {
            std::vector<char> cwd(4096, '\0');
            places.push_back({".", std::string("the current directory") +
                                       (::getcwd(cwd.data(), cwd.size()) ? std::string(" ") + cwd.data() : "")});
        }
        return false;
    });
    return places;
}

// The file of `dbtype` for `locale` where the library would open it, else
// empty: the first place that has it.
std::string foundFile(uint32_t dbtype, const std::string &locale) {
    for (const Place &p : searchPlaces()) {
        const std::string path = p.dir + "/" + kxreg::fileNameOf(dbtype, locale);
        struct stat st;
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
    }
    return "";
}

// The code a locale's files are named by: "fr" for "fr_FR", as the library
// resolves it.
std::string fileLocale(const std::string &locale) {
    const char *code = getValidLocale(locale.c_str());
    return code ? code : locale;
}

// When no registry could serve a lookup of `mrtype` in `locale`: no file of
// the locale nor of the default locale the library falls back to in any
// place, and no cached English registry. Otherwise empty.
std::string noRegistry(uint32_t mrtype, const std::string &locale) {
    if (mrtype >= mrtToIndexOffsetCount()) return "";
    const uint32_t db = mrtToIndexOffset()[mrtype];
    std::vector<std::string> names;
    for (const std::string &l : {fileLocale(locale), std::string(kxsrc::kDefaultLocale)}) {
        if (!foundFile(db, l).empty()) return "";
        const std::string name = kxreg::fileNameOf(db, l);
        if (names.empty() || names.back() != name) names.push_back(name);
    }
    // The cache may serve English without any file (no demand is counted
    // for English).
    uint32_t size = 0;
    QuietLog quiet;
    if (MrDBHandle *h = openMrDBHandle(mrtype, kxsrc::kDefaultLocale, &size)) {
        closeMrDBHandle(h);
        return "";
    }
    std::string places;
    const std::vector<Place> all = searchPlaces();
    for (size_t i = 0; i < all.size(); ++i)
        places += (i == 0 ? "" : i + 1 == all.size() ? " and " : ", ") + all[i].shown;
    return "no registry file was found: " +
           (names.size() > 1 ? "neither " + names[0] + " nor " + names[1] + " is in any" : names[0] + " is in none") +
           " of the places searched (" + places + ")";
}

// What a 295 for a dotted identifier adds: how Redfish messages are named.
constexpr const char *kIdentifierRule =
    "a Redfish message is named <RegistryPrefix>.<MessageKey>, and a MessageId "
    "<RegistryPrefix>.<version>.<MessageKey> is looked up without its version";

// Turns a lookup status into the exit status, with its line on standard
// error. `looked` is the identifier of a message looked up by the Redfish
// rule after the one given was not found.
int finish(const Options &o, int32_t status, const std::string &what, const std::string &locale, uint32_t mrtype,
           const std::string &looked = "") {
    if (status == MR_OK) return kExitOk;
    if (status == MR_ERR_NOT_FOUND) {
        const std::string none = noRegistry(mrtype, locale);
        if (!none.empty()) return failure(o, kExitBadInput, what + ": " + none, status);
        std::string line = what + ": not in the registry of locale \"" + locale + "\" (status 295)";
        if (!looked.empty()) line += ", nor is " + looked + "; " + kIdentifierRule;
        else if (mrtype == MRT_MSGREG && what.find('.') != std::string::npos)
            line += std::string("; ") + kIdentifierRule;
        return failure(o, kExitNotFound, line, status);
    }
    return failure(o, kExitBadInput, what + ": the lookup failed with status " + std::to_string(status), status);
}

// A message looked up as given and, when that is not found and the text has
// the form of a Redfish MessageId (two dots or more), by the identifier the
// rule gives: "Base.1.22.1.AccessDenied" -> "Base.AccessDenied". `lookUp`
// returns the library's status for an identifier; `looked` receives the
// identifier of the second lookup, if one was made.
template <typename LookUp>
int32_t lookUpMessage(const std::string &id, LookUp lookUp, std::string &looked) {
    const int32_t status = lookUp(id);
    if (status != MR_ERR_NOT_FOUND) return status;
    // The rule leaves a text of fewer than two dots as it is.
    std::string identifier = kxsrc::redfish::identifierOf(id);
    if (identifier == id) return status;
    looked = std::move(identifier);
    return lookUp(looked);
}

// The placeholder numbers of message `id`'s text, found by the library
// itself: it substitutes numbered markers for every argument it can be
// given, whatever the registry's delimiter.
std::set<int> placeholdersOf(const std::string &id, const std::string &locale) {
    constexpr int kMaxArguments = 999;  // an argument number has three digits
    std::set<int> used;
    QuietLog quiet;
    NSVO markers{};
    if (NSVOInit(&markers, 8 * kMaxArguments) != 0) return used;
    bool ok = true;
    for (int n = 1; ok && n <= kMaxArguments; ++n)
        ok = NSVOCat(&markers, ("\x01" + std::to_string(n) + "\x02").c_str()) != nullptr;
    std::vector<char> text(kTextBuffer + 8 * kMaxArguments, '\0');
    if (ok && MsgRegGetMessageByMsgID(id.c_str(), locale.c_str(), markers.buffer, text.data(),
                                      static_cast<uint32_t>(text.size())) == MR_OK) {
        const std::string t = text.data();
        for (size_t at = t.find('\x01'); at != std::string::npos; at = t.find('\x01', at + 1)) {
            const size_t end = t.find('\x02', at);
            if (end == std::string::npos) break;
            const std::string digits = t.substr(at + 1, end - at - 1);
            if (!digits.empty() && digits.size() <= 3 && digits.find_first_not_of("0123456789") == std::string::npos)
                used.insert(std::stoi(digits));
        }
    }
    NSVOUninit(&markers);
    return used;
}

// Warns when the arguments given do not fit the text's placeholders: a
// placeholder without its argument reads "NULL", an argument without its
// placeholder is not shown, and with no argument at all the placeholders
// stay as written.
void checkArguments(const std::string &what, const std::string &id, const std::string &locale, size_t given) {
    const std::set<int> used = placeholdersOf(id, locale);
    auto list = [](const std::vector<int> &v) {
        std::string s;
        for (size_t i = 0; i < v.size(); ++i) s += (i == 0 ? "" : ", ") + std::to_string(v[i]);
        return s;
    };
    std::vector<int> without, unshown;
    for (int n : used)
        if (static_cast<size_t>(n) > given) without.push_back(n);
    for (size_t n = 1; n <= given; ++n)
        if (!used.count(static_cast<int>(n))) unshown.push_back(static_cast<int>(n));
    if (without.empty() && unshown.empty()) return;
    const std::vector<int> all(used.begin(), used.end());
    std::string line = what + ": " +
                       (given == 0 ? std::string("no argument")
                                   : std::to_string(given) + (given == 1 ? " argument" : " arguments")) +
                       " given for " +
                       (all.empty() ? std::string("no placeholder")
                                    : (all.size() == 1 ? "placeholder " : "placeholders ") + list(all)) +
                       ": ";
    if (given == 0) {
        line += all.size() == 1 ? "it is shown as written" : "they are shown as written";
    } else {
        std::vector<std::string> parts;
        if (!without.empty())
            parts.push_back((without.size() == 1 ? "placeholder " : "placeholders ") + list(without) +
                            (without.size() == 1 ? " reads" : " read") + " \"NULL\"");
        if (!unshown.empty())
            parts.push_back((unshown.size() == 1 ? "argument " : "arguments ") + list(unshown) +
                            (unshown.size() == 1 ? " is" : " are") + " not shown");
        for (size_t i = 0; i < parts.size(); ++i) line += (i ? ", " : "") + parts[i];
    }
    warn(line);
}

// The whole text of message `id` with the arguments `given`, however long,
// when a buffer of `used` bytes may have cut it; else nothing. The text with
// its placeholders as written bounds it: at most one placeholder per four
// bytes, each replaced by the longest argument or "NULL".
std::optional<std::string> wholeMessage(const std::string &id, const std::string &locale, const ArgList &args,
                                        const std::vector<std::string> &given, uint64_t used) {
    QuietLog quiet;
    std::vector<char> raw(kTextBuffer, '\0');
    if (MsgRegGetMessageByMsgID(id.c_str(), locale.c_str(), nullptr, raw.data(), kTextBuffer) != MR_OK) return {};
    uint64_t longest = 4;
    for (const std::string &a : given) longest = std::max<uint64_t>(longest, a.size());
    const uint64_t length = std::strlen(raw.data());
    constexpr uint64_t kLargest = uint64_t(1) << 28;  // what this check sizes a buffer to at most
    const uint64_t bound = std::min(kLargest, length + (length / 4 + 1) * longest + 1);
    if (bound <= used) return {};
    std::vector<char> whole(bound, '\0');
    if (MsgRegGetMessageByMsgID(id.c_str(), locale.c_str(), args.get(), whole.data(),
                                static_cast<uint32_t>(bound)) != MR_OK)
        return {};
    return std::string(whole.data());
}

// Warns when the library's answer `got` is not the whole text: "message
// ID: the text does not fit ...: the answer is cut".
void checkCut(const std::string &what, const std::string &got, const std::optional<std::string> &whole,
              const std::string &room, uint64_t used) {
    if (!whole || *whole == got) return;
    warn(what + ": the text does not fit " + room + " of " + std::to_string(used) + " bytes (it needs " +
         std::to_string(whole->size() + 1) + " with its terminating zero): the library's answer is cut");
}

// Warns about the stored texts of message `id` longer than their field of
// the content record, which the library leaves empty: read from the
// messages file the library would open (the locale's, else the default
// locale's). `numbers`: the fields of MRContentWN, whose others are numbers.
void checkStoredFields(const std::string &what, const std::string &id, const std::string &locale, bool numbers) {
    std::string path = foundFile(kxreg::kDbMessages, fileLocale(locale));
    if (path.empty()) path = foundFile(kxreg::kDbMessages, kxsrc::kDefaultLocale);
    if (path.empty()) return;
    const FileCheck c = checkRegistryFile(path, true);
    if (!c.opened || !c.fault.empty()) return;
    const uint32_t key = kxreg::crc32(id);
    for (const kxcheck::RawRecord &r : c.records) {
        if (r.key != key) continue;
        const std::vector<uint8_t> &b = r.bytes;
        if (b.size() < layout::kRecordHeadSize) return;
        layout::ItemReader items(b.data(), b.size());
        for (layout::Item item; items.next(item);) {
            const size_t len = item.dataLength;
            const uint8_t mdt = item.mdtType;
            const kxsrc::MessageField *f = kxsrc::messageField(mdt);
            // The message takes arguments: checkCut sees the whole text.
            if (!f || mdt == 3 || (numbers && mdt != 1 && mdt != 2 && mdt != 6) || len <= f->contentWidth) continue;
            warn(what + ": its " + f->name + " does not fit " + (numbers ? "MRContentWN." : "MRContent.") +
                 f->contentName + " of " + std::to_string(f->contentWidth) + " bytes (it needs " +
                 std::to_string(len) + " with its terminating zero): the library leaves the field empty");
        }
        return;
    }
}

// Prints one looked-up text, or its JSON object.
int printText(const Options &o, int32_t status, const char *kind, uint32_t mrtype, const Json &key,
              const std::string &what, const char *text) {
    const std::string locale = localeOf(o);
    if (status == MR_OK) {
        if (o.json) {
            Json doc = Json::object();
            doc["query"] = kind;
            doc["key"] = key;
            doc["locale"] = locale;
            doc["status"] = status;
            doc["text"] = jsonText(text);
            printJson(doc);
        } else {
            std::printf("%s\n", text);
        }
    }
    return finish(o, status, what, locale, mrtype);
}

}  // namespace

int runMessage(const Options &o) {
    if (o.args.empty()) expectArgs(o, 1, 1, "msgreg message ID [ARG...]");
    const std::string &id = o.args[0];
    std::vector<std::string> rest(o.args.begin() + 1, o.args.end());
    ArgList args(rest);
    std::vector<char> buffer(kTextBuffer, '\0');
    const std::string locale = localeOf(o);
    std::string looked;
    const int32_t status = lookUpMessage(id, [&](const std::string &i) {
        return MsgRegGetMessageByMsgID(i.c_str(), locale.c_str(), args.get(), buffer.data(), kTextBuffer);
    }, looked);
    if (status == MR_OK) {
        const std::string &found = looked.empty() ? id : looked;
        checkArguments("message " + id, found, locale, rest.size());
        checkCut("message " + id, buffer.data(), wholeMessage(found, locale, args, rest, kTextBuffer), "msgreg's buffer",
                 kTextBuffer);
    }
    if (status == MR_OK && o.json) {
        Json doc = Json::object();
        doc["query"] = "message";
        doc["id"] = id;
        if (!looked.empty()) doc["identifier"] = looked;
        doc["locale"] = locale;
        doc["args"] = rest;
        doc["status"] = status;
        doc["text"] = jsonText(buffer.data());
        printJson(doc);
        return kExitOk;
    }
    if (status == MR_OK) std::printf("%s\n", buffer.data());
    return finish(o, status, "message " + id, locale, MRT_MSGREG, looked);
}

int runContent(const Options &o) {
    if (o.args.empty()) expectArgs(o, 1, 1, "msgreg content [--numbers] ID [ARG...]");
    const std::string &id = o.args[0];
    const std::vector<std::string> rest(o.args.begin() + 1, o.args.end());
    ArgList args(rest);
    const std::string locale = localeOf(o);
    // (name, text) or (name, number) rows in MDT type order.
    Json fields = Json::object();
    int32_t status;
    std::string looked;
    if (o.numbers) {
        auto c = std::make_unique<MRContentWN>();
        status = lookUpMessage(id, [&](const std::string &i) {
            return MsgRegGetContentWNByMsgID(i.c_str(), locale.c_str(), args.get(), c.get());
        }, looked);
        fields["storedId"] = jsonText(c->text1);
        fields["detail"] = jsonText(c->text2);
        fields["message"] = jsonText(c->message);
        fields["category"] = c->number4;
        fields["severity"] = c->number5;
        fields["action"] = jsonText(c->text6);
        fields["ledIcon"] = c->number7;
        fields["chassisLed"] = c->number8;
    } else {
        auto c = std::make_unique<MRContent>();
        status = lookUpMessage(id, [&](const std::string &i) {
            return MsgRegGetContentByMsgID(i.c_str(), locale.c_str(), args.get(), c.get());
        }, looked);
        fields["storedId"] = jsonText(c->text1);
        fields["detail"] = jsonText(c->text2);
        fields["message"] = jsonText(c->message);
        fields["category"] = jsonText(c->text4);
        fields["severity"] = jsonText(c->text5);
        fields["action"] = jsonText(c->text6);
        fields["ledIcon"] = jsonText(c->text7);
        fields["chassisLed"] = jsonText(c->text8);
    }
    if (status == MR_OK) {
        const std::string &found = looked.empty() ? id : looked;
        checkArguments("message " + id, found, locale, rest.size());
        // Only the message field takes arguments; a longer stored text is
        // named by the compile.
        constexpr uint64_t kRoom = sizeof(MRContent::message);
        static_assert(sizeof(MRContentWN::message) == kRoom);
        checkCut("message " + id, fields["message"].get<std::string>(), wholeMessage(found, locale, args, rest, kRoom),
                 o.numbers ? "MRContentWN.message" : "MRContent.message", kRoom);
        checkStoredFields("message " + id, found, locale, o.numbers);
    }
    if (status == MR_OK) {
        if (o.json) {
            Json doc = Json::object();
            doc["query"] = o.numbers ? "content-numbers" : "content";
            doc["id"] = id;
            if (!looked.empty()) doc["identifier"] = looked;
            doc["locale"] = locale;
            doc["status"] = status;
            doc["content"] = fields;
            printJson(doc);
        } else {
            for (auto it = fields.begin(); it != fields.end(); ++it) {
                const std::string value = it->is_string() ? it->get<std::string>() : it->dump();
                std::printf("%-11s %s\n", (it.key() + ":").c_str(), value.c_str());
            }
        }
    }
    return finish(o, status, "message " + id, locale, MRT_MSGREG, looked);
}

int runSubcategory(const Options &o) {
    expectArgs(o, 1, 1, "msgreg subcategory STR");
    std::vector<char> buffer(kTextBuffer, '\0');
    const std::string locale = localeOf(o);
    int32_t status = MsgRegGetSubCategoryStr(o.args[0].c_str(), locale.c_str(), buffer.data(), kTextBuffer);
    return printText(o, status, "subcategory", MRT_SUBCAT, o.args[0], "sub-category \"" + o.args[0] + "\"",
                     buffer.data());
}

int runCategory(const Options &o) {
    expectArgs(o, 1, 1, "msgreg category N");
    const uint32_t n = parseNumber(o.args[0], "category");
    std::vector<char> buffer(kTextBuffer, '\0');
    const std::string locale = localeOf(o);
    int32_t status = MsgRegGetCategoryStr(n, locale.c_str(), buffer.data(), kTextBuffer);
    return printText(o, status, "category", MRT_CAT, n, "category " + std::to_string(n), buffer.data());
}

int runSeverity(const Options &o) {
    expectArgs(o, 1, 1, "msgreg severity N");
    const uint32_t n = parseNumber(o.args[0], "severity");
    std::vector<char> buffer(kTextBuffer, '\0');
    const std::string locale = localeOf(o);
    int32_t status = MsgRegGetSeverityStr(n, locale.c_str(), buffer.data(), kTextBuffer);
    return printText(o, status, "severity", MRT_SEVERITY, n, "severity " + std::to_string(n), buffer.data());
}

int runContext(const Options &o) {
    expectArgs(o, 2, 2, "msgreg context CTX N");
    const uint32_t ctx = parseNumber(o.args[0], "context");
    const uint32_t n = parseNumber(o.args[1], "context code");
    std::vector<char> buffer(kTextBuffer, '\0');
    const std::string locale = localeOf(o);
    int32_t status = MsgRegGetStringByContextID(n, locale.c_str(), ctx, buffer.data(), kTextBuffer);
    return printText(o, status, "context", MRT_CTXCODE, Json{{"context", ctx}, {"number", n}},
                     "context code " + std::to_string(ctx) + "/" + std::to_string(n), buffer.data());
}

namespace {

// The context of each value of the CTXCODE listing, in listing order: read
// from the keys of the numeric-map file the library would open (the
// locale's, else the default locale's), whose CTXCODE records with an
// identifier it lists in index order. Empty when the file is not found or
// does not list `count` values (the cache served another registry).
std::vector<uint32_t> contextsOf(const std::string &locale, int32_t count) {
    std::string path = foundFile(kxreg::kDbNumericMap, fileLocale(locale));
    if (path.empty()) path = foundFile(kxreg::kDbNumericMap, kxsrc::kDefaultLocale);
    if (path.empty()) return {};
    const FileCheck c = checkRegistryFile(path, true);
    if (!c.opened || !c.fault.empty()) return {};
    std::vector<uint32_t> contexts;
    for (const kxcheck::RawRecord &r : c.records) {
        const std::vector<uint8_t> &b = r.bytes;
        if (b.size() < layout::kRecordHeadSize || b[3] != MRT_CTXCODE) continue;
        bool hasId = false;
        for (size_t pos = layout::kRecordHeadSize, i = 0; i < b[2] && b.size() - pos >= layout::kItemHeadSize; ++i) {
            const size_t len = static_cast<size_t>(b[pos]) << 8 | b[pos + 1];
            hasId = hasId || b[pos + 2] == 1;  // MDT type 1: the identifier
            if (b.size() - pos - layout::kItemHeadSize < len) break;
            pos += layout::kItemHeadSize + len;
        }
        if (hasId) contexts.push_back(r.key >> 16 & 0xFF);
    }
    if (contexts.size() != static_cast<size_t>(count)) return {};
    return contexts;
}

}  // namespace

int runValues(const Options &o) {
    expectArgs(o, 1, 1, "msgreg values TYPE");
    using Lister = int32_t (*)(const char *, char ***, int32_t *);
    struct Kind {
        std::string name;  // the type's name in lower case, or its number
        uint32_t mrtype;
        Lister list;  // the public entry point, for the types that have one
    };
    // The types of the mrtype table that hold values: those of the two maps.
    static const std::vector<Kind> kinds = [] {
        std::vector<Kind> out;
        for (uint32_t t = 0; t < kx::registry::kMrtypeCount; ++t) {
            if (kx::registry::kMrtypeToDbtype[t] == kx::registry::kDbMessages) continue;
            const char *name = kx::registry::mrtypeName(t);
            std::string lower = name ? name : std::to_string(t);
            for (char &c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
            const Lister list = t == MRT_CAT        ? MsgRegGetCatValues
                                : t == MRT_SUBCAT   ? MsgRegGetSubCatValues
                                : t == MRT_SEVERITY ? MsgRegGetSeverityValues
                                                    : nullptr;
            out.push_back({lower, t, list});
        }
        return out;
    }();
    const Kind *kind = nullptr;
    for (const Kind &k : kinds)
        if (o.args[0] == k.name || o.args[0] == std::to_string(k.mrtype)) kind = &k;
    if (!kind) {
        std::string names;
        for (size_t i = 0; i < kinds.size(); ++i)
            names += (i == 0 ? "" : i + 1 == kinds.size() ? " or " : ", ") + kinds[i].name;
        throw UsageError{"values: \"" + o.args[0] + "\" is not a type (" + names + ", or its number " +
                         std::to_string(kinds.front().mrtype) + " to " + std::to_string(kinds.back().mrtype) + ")"};
    }
    const std::string locale = localeOf(o);
    char **values = nullptr;
    int32_t count = 0;
    const int32_t status = kind->list ? kind->list(locale.c_str(), &values, &count)
                                      : MRGetTypeValues(locale.c_str(), kind->mrtype, &values, &count);
    // Context codes repeat their numbers in every context: each is shown
    // with its context, "CONTEXT<TAB>ID<TAB>DESC".
    const bool contexts = kind->mrtype == MRT_CTXCODE && values && count > 0;
    const std::vector<uint32_t> contextOf = contexts ? contextsOf(locale, count) : std::vector<uint32_t>{};
    if (contexts && contextOf.empty())
        warn("values " + kind->name +
             ": the contexts are not known (no registry file lists these values); \"?\" stands for them");
    Json list = Json::array();
    for (int32_t i = 0; values && i < count; ++i) {
        const char *id = values[2 * i] ? values[2 * i] : "";
        const char *desc = values[2 * i + 1] ? values[2 * i + 1] : "";
        const std::string context =
            contextOf.empty() ? std::string("?") : std::to_string(contextOf[static_cast<size_t>(i)]);
        if (o.json) {
            Json v = Json::object();
            if (contexts) v["context"] = contextOf.empty() ? Json(nullptr) : Json(contextOf[static_cast<size_t>(i)]);
            v["id"] = jsonText(id);
            v["desc"] = jsonText(desc);
            list.push_back(std::move(v));
        } else if (contexts) {
            std::printf("%s\t%s\t%s\n", context.c_str(), id, desc);
        } else {
            std::printf("%s\t%s\n", id, desc);
        }
    }
    // The caller owns the array and every text in it, filled slots or not.
    for (int32_t i = 0; values && i < 2 * count; ++i) std::free(values[i]);
    std::free(values);
    if (status == MR_OK && count == 0) {
        const std::string none = noRegistry(kind->mrtype, locale);
        if (!none.empty()) return failure(o, kExitBadInput, std::string("values ") + kind->name + ": " + none);
    }
    if (status == MR_OK && count == 0)
        return failure(o, kExitNotFound,
                       std::string("values ") + kind->name + ": none in the registry of locale \"" + locale + "\"");
    if (o.json && status == MR_OK) {
        Json doc = Json::object();
        doc["query"] = "values";
        doc["type"] = kind->name;
        doc["locale"] = locale;
        doc["status"] = status;
        doc["values"] = list;
        printJson(doc);
    }
    return finish(o, status, std::string("values ") + kind->name, locale, kind->mrtype);
}

}  // namespace msgreg
