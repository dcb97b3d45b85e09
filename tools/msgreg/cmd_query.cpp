// msgreg's queries: each one call of the library's public lookups.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "cli.h"
#include "kxmsgreg.h"

namespace msgreg {
namespace {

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

// Turns a lookup status into the exit status, with its line on standard error.
int finish(const Options &o, int32_t status, const std::string &what, const std::string &locale) {
    if (status == MR_OK) return kExitOk;
    if (status == MR_ERR_NOT_FOUND)
        return failure(o, kExitNotFound, what + ": not in the registry of locale \"" + locale + "\" (status 295)",
                       status);
    return failure(o, kExitBadInput, what + ": the lookup failed with status " + std::to_string(status), status);
}

// Prints one looked-up text, or its JSON object.
int printText(const Options &o, int32_t status, const char *kind, const Json &key, const std::string &what,
              const char *text) {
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
    return finish(o, status, what, locale);
}

}  // namespace

int runMessage(const Options &o) {
    if (o.args.empty()) expectArgs(o, 1, 1, "msgreg message ID [ARG...]");
    const std::string &id = o.args[0];
    std::vector<std::string> rest(o.args.begin() + 1, o.args.end());
    ArgList args(rest);
    std::vector<char> buffer(kTextBuffer, '\0');
    const std::string locale = localeOf(o);
    int32_t status = MsgRegGetMessageByMsgID(id.c_str(), locale.c_str(), args.get(), buffer.data(), kTextBuffer);
    if (status == MR_OK && o.json) {
        Json doc = Json::object();
        doc["query"] = "message";
        doc["id"] = id;
        doc["locale"] = locale;
        doc["args"] = rest;
        doc["status"] = status;
        doc["text"] = jsonText(buffer.data());
        printJson(doc);
        return kExitOk;
    }
    if (status == MR_OK) std::printf("%s\n", buffer.data());
    return finish(o, status, "message " + id, locale);
}

int runContent(const Options &o) {
    if (o.args.empty()) expectArgs(o, 1, 1, "msgreg content [--numbers] ID [ARG...]");
    const std::string &id = o.args[0];
    ArgList args(std::vector<std::string>(o.args.begin() + 1, o.args.end()));
    const std::string locale = localeOf(o);
    // (name, text) or (name, number) rows in MDT type order.
    Json fields = Json::object();
    int32_t status;
    if (o.numbers) {
        auto c = std::make_unique<MRContentWN>();
        status = MsgRegGetContentWNByMsgID(id.c_str(), locale.c_str(), args.get(), c.get());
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
        status = MsgRegGetContentByMsgID(id.c_str(), locale.c_str(), args.get(), c.get());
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
        if (o.json) {
            Json doc = Json::object();
            doc["query"] = o.numbers ? "content-numbers" : "content";
            doc["id"] = id;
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
    return finish(o, status, "message " + id, locale);
}

int runSubcategory(const Options &o) {
    expectArgs(o, 1, 1, "msgreg subcategory STR");
    std::vector<char> buffer(kTextBuffer, '\0');
    const std::string locale = localeOf(o);
    int32_t status = MsgRegGetSubCategoryStr(o.args[0].c_str(), locale.c_str(), buffer.data(), kTextBuffer);
    return printText(o, status, "subcategory", o.args[0], "sub-category \"" + o.args[0] + "\"", buffer.data());
}

int runCategory(const Options &o) {
    expectArgs(o, 1, 1, "msgreg category N");
    const uint32_t n = parseNumber(o.args[0], "category");
    std::vector<char> buffer(kTextBuffer, '\0');
    const std::string locale = localeOf(o);
    int32_t status = MsgRegGetCategoryStr(n, locale.c_str(), buffer.data(), kTextBuffer);
    return printText(o, status, "category", n, "category " + std::to_string(n), buffer.data());
}

int runSeverity(const Options &o) {
    expectArgs(o, 1, 1, "msgreg severity N");
    const uint32_t n = parseNumber(o.args[0], "severity");
    std::vector<char> buffer(kTextBuffer, '\0');
    const std::string locale = localeOf(o);
    int32_t status = MsgRegGetSeverityStr(n, locale.c_str(), buffer.data(), kTextBuffer);
    return printText(o, status, "severity", n, "severity " + std::to_string(n), buffer.data());
}

int runContext(const Options &o) {
    expectArgs(o, 2, 2, "msgreg context CTX N");
    const uint32_t ctx = parseNumber(o.args[0], "context");
    const uint32_t n = parseNumber(o.args[1], "context code");
    std::vector<char> buffer(kTextBuffer, '\0');
    const std::string locale = localeOf(o);
    int32_t status = MsgRegGetStringByContextID(n, locale.c_str(), ctx, buffer.data(), kTextBuffer);
    return printText(o, status, "context", Json{{"context", ctx}, {"number", n}},
                     "context code " + std::to_string(ctx) + "/" + std::to_string(n), buffer.data());
}

int runValues(const Options &o) {
    expectArgs(o, 1, 1, "msgreg values TYPE");
    using Lister = int32_t (*)(const char *, char ***, int32_t *);
    struct Kind {
        const char *name;
        uint32_t mrtype;
        Lister list;  // the public entry point, for the types that have one
    };
    static const Kind kinds[] = {
        {"cat", 2, MsgRegGetCatValues},  {"subcat", 3, MsgRegGetSubCatValues},
        {"revnumstr", 4, nullptr},       {"severity", 5, MsgRegGetSeverityValues},
        {"ctxcode", 6, nullptr},         {"ledicon", 7, nullptr},
        {"chassisled", 8, nullptr},      {"9", 9, nullptr},
        {"10", 10, nullptr},
    };
    const Kind *kind = nullptr;
    for (const Kind &k : kinds)
        if (o.args[0] == k.name || o.args[0] == std::to_string(k.mrtype)) kind = &k;
    if (!kind)
        throw UsageError{"values: \"" + o.args[0] +
                         "\" is not a type (cat, subcat, revnumstr, severity, ctxcode, ledicon, chassisled, 9 or "
                         "10, or its number 2 to 10)"};
    const std::string locale = localeOf(o);
    char **values = nullptr;
    int32_t count = 0;
    const int32_t status = kind->list ? kind->list(locale.c_str(), &values, &count)
                                      : MRGetTypeValues(locale.c_str(), kind->mrtype, &values, &count);
    Json list = Json::array();
    for (int32_t i = 0; values && i < count; ++i) {
        const char *id = values[2 * i] ? values[2 * i] : "";
        const char *desc = values[2 * i + 1] ? values[2 * i + 1] : "";
        if (o.json) list.push_back(Json{{"id", jsonText(id)}, {"desc", jsonText(desc)}});
        else std::printf("%s\t%s\n", id, desc);
    }
    // The caller owns the array and every text in it, filled slots or not.
    for (int32_t i = 0; values && i < 2 * count; ++i) std::free(values[i]);
    std::free(values);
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
    return finish(o, status, std::string("values ") + kind->name, locale);
}

}  // namespace msgreg
