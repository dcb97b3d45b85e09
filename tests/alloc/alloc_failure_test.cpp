// Every heap allocation an operation makes may fail. For each operation of
// the table below, the k-th allocation is made to fail, for every k up to the
// number of allocations the operation makes when nothing fails. Each run must
// end with what the library documents for that failure (or, where the failed
// allocation only cost a way of serving, with the full result), and with
// every block it allocated either released or handed to the caller. The
// sanitizer build's LeakSanitizer checks the whole process on top of that.
//
// The registry: files for en, fr, de and ja in a private directory, and the
// cache with en in the English segment, fr loaded in the non-English segment
// and the index blobs of de in the control segment; ja has no cache at all.
// So "en" and "fr" are served by the cache, "de" by the cached index and the
// file, "ja" by the file alone.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_hooks.h"
#include "cacheimage.h"
#include "kxmsgreg.h"
#include "kxsupt.h"
#include "regwriter.h"
#include "testutil.h"

namespace {

using kxreg::Item;
using kxreg::Record;

const char kArgs[] = "sda\0node7\0";  // two arguments, ended by an empty text
const char *const kLocales[] = {"en", "fr", "de", "ja"};

Record record(uint32_t key, uint8_t mrtype, std::vector<std::pair<uint8_t, std::string>> items) {
    Record r;
    r.key = key;
    r.mrtype = mrtype;
    for (const auto &[type, text] : items) r.items.push_back(Item::text(type, text));
    return r;
}

// One locale's three registry files; every text names its locale.
struct LocaleFiles {
    std::vector<uint8_t> messages, stringMap, numericMap;

    explicit LocaleFiles(const std::string &l) {
        kxreg::FileSpec m;
        m.dbtype = kxreg::kDbMessages;
        m.records = {record(kxreg::crc32("DSK0001"), MRT_MSGREG,
                            {{1, "DSK0001"}, {2, "Replace it " + l}, {3, l + ": disk ~~1~ failed on ~~2~"},
                             {4, "r4"}, {5, "r5"}, {6, "Details " + l}, {7, "led"}, {8, "chassis"}}),
                     record(kxreg::crc32("NET0002"), MRT_MSGREG, {{3, l + ": link down"}})};
        messages = kxreg::buildImageOrDie(m);

        kxreg::FileSpec s;
        s.dbtype = kxreg::kDbStringMap;
        s.records = {record(kxreg::crc32("storage"), MRT_SUBCAT, {{1, "storage"}, {2, "Storage " + l}}),
                     record(kxreg::crc32("network"), MRT_SUBCAT, {{1, "network"}, {2, "Network " + l}}),
                     record(kxreg::crc32("r4"), MRT_REVNUMSTR, {{1, "r4"}, {2, "4"}}),
                     record(kxreg::crc32("r5"), MRT_REVNUMSTR, {{1, "r5"}, {2, "5"}}),
                     record(kxreg::crc32("led"), 9, {{1, "led"}, {2, "7"}}),
                     record(kxreg::crc32("chassis"), 10, {{1, "chassis"}, {2, "8"}})};
        stringMap = kxreg::buildImageOrDie(s);

        kxreg::FileSpec n;
        n.dbtype = kxreg::kDbNumericMap;
        n.records = {record(kxreg::numericKey(2, 0, 7), MRT_CAT, {{1, "7"}, {2, "Hardware " + l}}),
                     record(kxreg::numericKey(2, 0, 8), MRT_CAT, {{1, "8"}, {2, "Software " + l}}),
                     record(kxreg::numericKey(5, 0, 3), MRT_SEVERITY, {{1, "3"}, {2, "Critical " + l}}),
                     record(kxreg::numericKey(6, 4, 258), MRT_CTXCODE, {{1, "258"}, {2, "Fan " + l}})};
        numericMap = kxreg::buildImageOrDie(n);
    }
    kxcache::LocaleFiles all() const { return {&messages, &stringMap, &numericMap}; }
};

// The registry of the whole test program.
class Registry : public ::testing::Environment {
  public:
    void SetUp() override {
        prefix_ = "kxalloc" + std::to_string(getpid()) + ".";
        env_.push_back(std::make_unique<kxtest::ScopedEnv>("KXSUPT_NAME_PREFIX", prefix_.c_str()));
        env_.push_back(std::make_unique<kxtest::ScopedEnv>("MSGREGFILEPATH", dir_.path().c_str()));
        mrlogsetlevel(0);

        std::map<std::string, LocaleFiles> files;
        for (const char *l : kLocales) {
            const LocaleFiles &f = files.emplace(l, LocaleFiles(l)).first->second;
            dir_.write(kxreg::fileNameOf(0, l), f.messages);
            dir_.write(kxreg::fileNameOf(1, l), f.stringMap);
            dir_.write(kxreg::fileNameOf(2, l), f.numericMap);
        }
        kxcache::removeAll();
        ASSERT_TRUE(kxcache::installLockAndEvent());
        kxcache::ControlSpec control;
        control.loadedLocaleIndex = 2;      // fr
        control.files[2] = files.at("de").all();  // ctrlidx 2: de
        install(kxcache::kEnglishName, kxcache::buildFullSegment("MRC2", files.at("en").all()));
        install(kxcache::kNonEnglishName, kxcache::buildFullSegment("MRC3", files.at("fr").all()));
        install(kxcache::kControlName, kxcache::buildControlSegment(control));
        // The checksum table is the library's one lasting block: build it
        // before any measured window.
        (void)mr_crc32_str("");
    }
    void TearDown() override {
        kxcache::removeAll();
        env_.clear();
    }
    static std::string path(const std::string &name) { return instance->dir_.file(name); }
    static Registry *instance;

  private:
    static void install(const char *name, const std::vector<uint8_t> &bytes) {
        const uint32_t handle = kxcache::installSegment(name, bytes);
        ASSERT_NE(handle, 0u) << name;
        SMSharedMemFree(handle);
    }
    kxtest::TempDir dir_;
    std::string prefix_;
    std::vector<std::unique_ptr<kxtest::ScopedEnv>> env_;
};
Registry *Registry::instance = nullptr;

// ---- Outcomes: what a caller sees, as one comparable text ---------------

std::string textOutcome(int32_t status, const char *text) {
    return "status " + std::to_string(status) + ": " + text;
}

// The caller's buffers start with this text, so an untouched one shows.
const char kUntouched[] = "untouched";

template <typename Fn>
std::string bufferLookup(Fn fn) {
    char buffer[512];
    std::strcpy(buffer, kUntouched);
    const int32_t status = fn(buffer, uint32_t(sizeof buffer));
    return textOutcome(status, buffer);
}

std::string contentOutcome(int32_t status, const MRContent &c) {
    std::ostringstream o;
    o << "status " << status << ":" << c.text1 << "|" << c.text5 << "|" << c.text4 << "|" << c.message
      << "|" << c.text6 << "|" << c.text2 << "|" << c.text7 << "|" << c.text8;
    return o.str();
}

std::string contentLookup(const char *locale) {
    MRContent content;
    std::memset(&content, 0, sizeof content);
    std::strcpy(content.text1, kUntouched);
    const int32_t status = MRGetContentByMsgID("DSK0001", locale, kArgs, &content);
    return contentOutcome(status, content);
}

// The texts of an MRContentWN, then its four numbers, one per line.
std::string contentWNOutcome(int32_t status, const MRContentWN &c) {
    std::ostringstream o;
    o << "status " << status << ":" << c.text1 << "|" << c.message << "|" << c.text6 << "|" << c.text2
      << "\n" << c.number5 << "\n" << c.number4 << "\n" << c.number7 << "\n" << c.number8;
    return o.str();
}

template <typename Fn>
std::string contentWNLookup(Fn fn) {
    MRContentWN content;
    std::memset(&content, 0, sizeof content);
    std::strcpy(content.text1, kUntouched);
    const int32_t status = fn(&content);
    return contentWNOutcome(status, content);
}

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The listing of an enumeration: "status S count N written|unwritten" and
// then one "id=desc" line per value. Takes over what the library handed out.
template <typename Fn>
std::string valuesLookup(Fn fn) {
    char **values = nullptr;
    int32_t count = -1;
    const int32_t status = fn(&values, &count);
    std::ostringstream o;
    o << "status " << status << " count " << count << (values ? " written" : " unwritten");
    if (values) {
        allochooks::handOut(values);
        for (int32_t i = 0; i < 2 * count; ++i) {
            allochooks::handOut(values[i]);
            if (i % 2 == 0) o << "\n" << (values[i] ? values[i] : "(null)");
            else o << "=" << (values[i] ? values[i] : "(null)");
        }
        for (int32_t i = 0; i < 2 * count; ++i) std::free(values[i]);
        std::free(values);
    }
    return o.str();
}

// ---- Acceptance ------------------------------------------------------------

struct Context {
    std::string full;      // the outcome when nothing fails
    std::string fallback;  // the outcome of the same operation in "en"
};
using Accept = std::function<bool(const std::string &got, const Context &)>;

// The full result, the default locale's full result (a handle that could not
// be opened for the locale is retried in "en"), or one of the documented
// failures.
Accept fullOrFallbackOr(std::vector<std::string> failures) {
    return [failures](const std::string &got, const Context &c) {
        return got == c.full || (!c.fallback.empty() && got == c.fallback) ||
               std::find(failures.begin(), failures.end(), got) != failures.end();
    };
}

// MRGetContentWNByMsgID: the texts of the full result (or of the fallback),
// each number either mapped or left at the 0 of the clearing (a mapping that
// fails is not an error); or not found.
Accept contentWNAccept(std::string notFound) {
    return [notFound](const std::string &got, const Context &c) {
        if (got == notFound) return true;
        const std::vector<std::string> g = lines(got);
        for (const std::string *want : {&c.full, &c.fallback}) {
            const std::vector<std::string> w = lines(*want);
            if (want->empty() || g.size() != w.size() || g[0] != w[0]) continue;
            bool ok = true;
            for (size_t i = 1; i < g.size(); ++i) ok = ok && (g[i] == w[i] || g[i] == "0");
            if (ok) return true;
        }
        return false;
    };
}

// MRGetTypeValues: status 0 or -1; the values listed are some of the full
// listing's, in its order (collecting ends early when a record cannot be
// held; a value whose text cannot be copied is left out, and the status
// is then -1 with the count lowered); with no records the array pointer is
// not written and the count is 0.
Accept valuesAccept() {
    return [](const std::string &got, const Context &c) {
        const std::vector<std::string> g = lines(got);
        if (g.empty()) return false;
        const bool ok0 = g[0].rfind("status 0 ", 0) == 0, failed = g[0].rfind("status -1 ", 0) == 0;
        if (!ok0 && !failed) return false;
        if (g[0] == "status 0 count 0 unwritten" || g[0] == "status -1 count 0 unwritten") return true;
        for (const std::string *want : {&c.full, &c.fallback}) {
            const std::vector<std::string> w = lines(*want);
            if (w.empty()) continue;
            size_t j = 1;
            bool sub = true;
            for (size_t i = 1; i < g.size() && sub; ++i) {
                while (j < w.size() && w[j] != g[i]) ++j;
                sub = j < w.size();
                ++j;
            }
            if (sub && (!failed || g.size() < w.size())) return true;
        }
        return false;
    };
}

// ---- The operations --------------------------------------------------------

struct Row {
    std::string name;
    std::function<std::string()> run;        // measured; releases what it gets
    std::function<std::string()> fallback;   // the same in "en", or empty
    Accept accept;
    std::function<void()> before = [] {};    // not measured, before each run
    std::function<void()> after = [] {};     // not measured, after each run
};

std::string handleOutcome(MrDBHandle *handle, bool seek) {
    if (!handle) return "no handle";
    std::string out = "kind " + std::to_string(handle->kind);
    if (seek) {
        const int32_t status = fseekMrDBHandle(handle, 16, 0);
        out += " seek " + std::to_string(status) + " kind " + std::to_string(handle->kind);
        uint8_t bytes[8];
        if (status == 0)
            out += " read " + std::to_string(readAndAdvanceMrDBHandle(bytes, sizeof bytes, handle, nullptr));
    }
    closeMrDBHandle(handle);
    return out;
}

std::string cacheOutcome(uint16_t localeIndex, uint32_t dbtype) {
    uint32_t kind = 0;
    MrCache *cache = MrCOpenCache(localeIndex, dbtype, &kind);
    if (!cache) return "no cache";
    uint8_t header[4];
    const int32_t status = readAndAdvanceMrCache(header, sizeof header, cache, nullptr);
    MrCCloseCache(cache);
    return "kind " + std::to_string(kind) + " read " + std::to_string(status);
}

struct Walk {
    int records = 0;
};
int32_t countRecord(const uint8_t *, uint32_t, void *context) {
    ++static_cast<Walk *>(context)->records;
    return 0;
}

std::vector<Row> rows() {
    std::vector<Row> r;
    const std::string notFound = textOutcome(MR_ERR_NOT_FOUND, kUntouched);

    for (const char *l : kLocales) {
        auto message = [](const char *locale) {
            return bufferLookup([&](char *b, uint32_t n) {
                return MRGetMessageByMsgID("DSK0001", locale, kArgs, b, n);
            });
        };
        r.push_back({std::string("MRGetMessageByMsgID_") + l, [=] { return message(l); },
                     [=] { return message("en"); }, fullOrFallbackOr({notFound})});
    }
    for (const char *l : {"de", "ja"})
        r.push_back({std::string("MRGetContentByMsgID_") + l, [=] { return contentLookup(l); },
                     [] { return contentLookup("en"); },
                     fullOrFallbackOr({"status 295:untouched|||||||"})});
    const std::string wnNotFound = "status 295:untouched|||\n0\n0\n0\n0";
    for (const char *l : {"en", "de"}) {
        auto wn = [](const char *locale) {
            return contentWNLookup([&](MRContentWN *c) { return MRGetContentWNByMsgID("DSK0001", locale, kArgs, c); });
        };
        r.push_back({std::string("MRGetContentWNByMsgID_") + l, [=] { return wn(l); },
                     [=] { return wn("en"); }, contentWNAccept(wnNotFound)});
    }
    for (const char *l : {"fr", "ja"}) {
        auto mapping = [](const char *locale) {
            return bufferLookup([&](char *b, uint32_t n) {
                return MRGetStringMapping("storage", locale, b, n, MRT_SUBCAT);
            });
        };
        r.push_back({std::string("MRGetStringMapping_") + l, [=] { return mapping(l); },
                     [=] { return mapping("en"); }, fullOrFallbackOr({notFound})});
    }
    for (const char *l : {"en", "de"}) {
        auto toNum = [](const char *locale) {
            int32_t number = -99;
            const int32_t status = MRGetStringToNumMapping("r5", locale, &number, 4, MRT_REVNUMSTR);
            return "status " + std::to_string(status) + ": " + std::to_string(number);
        };
        r.push_back({std::string("MRGetStringToNumMapping_") + l, [=] { return toNum(l); },
                     [=] { return toNum("en"); }, fullOrFallbackOr({"status 295: -99"})});
    }
    for (const char *l : {"en", "de"}) {
        auto numeric = [](const char *locale) {
            return bufferLookup([&](char *b, uint32_t n) {
                return MRGetNumericMapping(4, 258, locale, b, n, MRT_CTXCODE);
            });
        };
        r.push_back({std::string("MRGetNumericMapping_") + l, [=] { return numeric(l); },
                     [=] { return numeric("en"); }, fullOrFallbackOr({notFound})});
    }
    const struct {
        const char *locale;
        uint32_t mrtype;
    } listings[] = {{"en", MRT_SUBCAT}, {"fr", MRT_REVNUMSTR}, {"de", MRT_CAT}, {"ja", MRT_SEVERITY}};
    for (const auto &t : listings) {
        auto list = [](const char *locale, uint32_t mrtype) {
            return valuesLookup([&](char ***v, int32_t *n) { return MRGetTypeValues(locale, mrtype, v, n); });
        };
        const char *l = t.locale;
        const uint32_t type = t.mrtype;
        r.push_back({std::string("MRGetTypeValues_") + l, [=] { return list(l, type); },
                     [=] { return list("en", type); }, valuesAccept()});
    }

    // The public entry points, one each, through the same paths.
    r.push_back({"MsgRegGetMessageByMsgID_fr",
                 [] { return bufferLookup([](char *b, uint32_t n) { return MsgRegGetMessageByMsgID("DSK0001", "fr", kArgs, b, n); }); },
                 [] { return bufferLookup([](char *b, uint32_t n) { return MsgRegGetMessageByMsgID("DSK0001", "en", kArgs, b, n); }); },
                 fullOrFallbackOr({notFound})});
    r.push_back({"MsgRegGetContentByMsgID_ja",
                 [] {
                     MRContent c;
                     std::memset(&c, 0, sizeof c);
                     std::strcpy(c.text1, kUntouched);
                     return contentOutcome(MsgRegGetContentByMsgID("DSK0001", "ja", kArgs, &c), c);
                 },
                 [] { return contentLookup("en"); }, fullOrFallbackOr({"status 295:untouched|||||||"})});
    r.push_back({"MsgRegGetContentWNByMsgID_ja",
                 [] { return contentWNLookup([](MRContentWN *c) { return MsgRegGetContentWNByMsgID("DSK0001", "ja", kArgs, c); }); },
                 [] { return contentWNLookup([](MRContentWN *c) { return MsgRegGetContentWNByMsgID("DSK0001", "en", kArgs, c); }); },
                 contentWNAccept(wnNotFound)});
    r.push_back({"MsgRegGetSubCategoryStr_de",
                 [] { return bufferLookup([](char *b, uint32_t n) { return MsgRegGetSubCategoryStr("network", "de", b, n); }); },
                 [] { return bufferLookup([](char *b, uint32_t n) { return MsgRegGetSubCategoryStr("network", "en", b, n); }); },
                 fullOrFallbackOr({notFound})});
    r.push_back({"MsgRegGetCategoryStr_ja",
                 [] { return bufferLookup([](char *b, uint32_t n) { return MsgRegGetCategoryStr(8, "ja", b, n); }); },
                 [] { return bufferLookup([](char *b, uint32_t n) { return MsgRegGetCategoryStr(8, "en", b, n); }); },
                 fullOrFallbackOr({notFound})});
    r.push_back({"MsgRegGetSeverityStr_fr",
                 [] { return bufferLookup([](char *b, uint32_t n) { return MsgRegGetSeverityStr(3, "fr", b, n); }); },
                 [] { return bufferLookup([](char *b, uint32_t n) { return MsgRegGetSeverityStr(3, "en", b, n); }); },
                 fullOrFallbackOr({notFound})});
    r.push_back({"MsgRegGetStringByContextID_de",
                 [] { return bufferLookup([](char *b, uint32_t n) { return MsgRegGetStringByContextID(258, "de", 4, b, n); }); },
                 [] { return bufferLookup([](char *b, uint32_t n) { return MsgRegGetStringByContextID(258, "en", 4, b, n); }); },
                 fullOrFallbackOr({notFound})});
    r.push_back({"MsgRegGetCatValues_fr",
                 [] { return valuesLookup([](char ***v, int32_t *n) { return MsgRegGetCatValues("fr", v, n); }); },
                 [] { return valuesLookup([](char ***v, int32_t *n) { return MsgRegGetCatValues("en", v, n); }); },
                 valuesAccept()});
    r.push_back({"MsgRegGetSubCatValues_de",
                 [] { return valuesLookup([](char ***v, int32_t *n) { return MsgRegGetSubCatValues("de", v, n); }); },
                 [] { return valuesLookup([](char ***v, int32_t *n) { return MsgRegGetSubCatValues("en", v, n); }); },
                 valuesAccept()});
    r.push_back({"MsgRegGetSeverityValues_ja",
                 [] { return valuesLookup([](char ***v, int32_t *n) { return MsgRegGetSeverityValues("ja", v, n); }); },
                 [] { return valuesLookup([](char ***v, int32_t *n) { return MsgRegGetSeverityValues("en", v, n); }); },
                 valuesAccept()});

    // Handle opens: the cache when it can serve (or the file when the cache
    // record cannot be had), otherwise the file; null when nothing opens.
    for (const char *l : kLocales)
        r.push_back({std::string("openMrDBHandle_") + l,
                     [=] { return handleOutcome(openMrDBHandle(MRT_MSGREG, l, nullptr), false); }, nullptr,
                     fullOrFallbackOr({"no handle", "kind 1"})});
    // The index-only handle switches to the file at its first seek; a switch
    // that cannot open the file leaves a handle without a stream.
    r.push_back({"openMrDBHandle_de_switch",
                 [] { return handleOutcome(openMrDBHandle(MRT_CAT, "de", nullptr), true); }, nullptr,
                 fullOrFallbackOr({"no handle", "kind 1 seek 0 kind 1 read 0", "kind 4 seek -1 kind 1"})});

    // Cache opens: English, loaded non-English, index only; and one the cache
    // cannot serve.
    const struct {
        const char *name;
        uint16_t localeIndex;
        uint32_t dbtype;
    } caches[] = {{"MrCOpenCache_en", 0, 0}, {"MrCOpenCache_fr", 2, 1}, {"MrCOpenCache_de", 3, 2},
                  {"MrCOpenCache_ja", 4, 0}};
    for (const auto &c : caches) {
        const uint16_t li = c.localeIndex;
        const uint32_t db = c.dbtype;
        r.push_back({c.name, [=] { return cacheOutcome(li, db); }, nullptr, fullOrFallbackOr({"no cache"})});
    }

    // The growable text list.
    auto nsvoFields = [](int status, const NSVO &n) {
        return "status " + std::to_string(status) + " capacity " + std::to_string(n.capacity) + " used " +
               std::to_string(n.used) + (n.buffer ? " buffer" : " no buffer");
    };
    for (auto [name, init] : {std::pair<const char *, int (*)(NSVO *, uint32_t)>{"NSVOInit", NSVOInit},
                              {"_NSVOInit", _NSVOInit}}) {
        r.push_back({name,
                     [=] {
                         NSVO n{};
                         const int status = init(&n, 10);
                         const std::string out = nsvoFields(status, n);
                         NSVOUninit(&n);
                         return out;
                     },
                     nullptr, fullOrFallbackOr({"status -1 capacity 32 used 1 no buffer"})});
    }
    // Appending 31 characters to an empty list of capacity 32 grows it; when
    // it cannot grow, the list is as it was.
    auto list = std::make_shared<NSVO>();
    r.push_back({"NSVOCat_grow",
                 [=] {
                     const char *copy = NSVOCat(list.get(), "abcdefghijklmnopqrstuvwxyz01234");
                     std::string out = (copy ? std::string("appended ") + copy : "refused") + " " +
                                       nsvoFields(0, *list) + " first " + list->buffer;
                     NSVOUninit(list.get());
                     return out;
                 },
                 nullptr, fullOrFallbackOr({"refused status 0 capacity 32 used 5 buffer first old"}),
                 [=] {
                     *list = NSVO{};
                     ASSERT_EQ(NSVOInit(list.get(), 32), 0);
                     ASSERT_NE(NSVOCat(list.get(), "old"), nullptr);
                 }});

    // The file walker: a record buffer that cannot be had ends the walk.
    r.push_back({"MrFileParse",
                 [] {
                     Walk walk;
                     uint32_t total = 0;
                     const int32_t status = MrFileParse(Registry::path(kxreg::fileNameOf(1, "ja")).c_str(),
                                                        nullptr, nullptr, countRecord, &walk, &total);
                     return "status " + std::to_string(status) + " records " + std::to_string(walk.records) +
                            " total " + std::to_string(total);
                 },
                 nullptr,
                 [](const std::string &got, const Context &c) {
                     return got == c.full || got.rfind("status -1 records ", 0) == 0;
                 }});

    // Small utilities that hand out texts.
    r.push_back({"u8dataToStringBit",
                 [] {
                     const uint8_t bytes[] = {1, 128};
                     char *text = u8dataToStringBit(bytes, 2);
                     allochooks::handOut(text);
                     const std::string out = text ? text : "null";
                     std::free(text);
                     return out;
                 },
                 nullptr, fullOrFallbackOr({"null"})});
    const std::string backup = "backup-me";
    r.push_back({"fbackup",
                 [=] {
                     const std::string path = Registry::path(backup);
                     char *name = fbackup(path.c_str());
                     allochooks::handOut(name);
                     const bool moved = access(path.c_str(), F_OK) != 0;
                     const std::string out = name ? "renamed to " + std::string(name).substr(path.size()) : "null";
                     std::free(name);
                     return out + (moved ? ", moved" : ", in place");
                 },
                 nullptr, fullOrFallbackOr({"null, in place"}),
                 [=] { kxreg::writeFile(Registry::path(backup), {1, 2, 3}); },
                 [=] {
                     std::remove(Registry::path(backup).c_str());
                     std::remove(Registry::path(backup + "-0000").c_str());
                 }});

    // The checksum is right whether or not its table or its lower-case copy
    // can be allocated.
    r.push_back({"mr_crc32_str_table",
                 [] {
                     const std::string out = std::to_string(mr_crc32_str("DSK0001"));
                     crc32_fini();
                     return out;
                 },
                 nullptr, fullOrFallbackOr({}), [] { crc32_fini(); }, [] { (void)mr_crc32_str(""); }});
    r.push_back({"mr_crc32_strn", [] { return std::to_string(mr_crc32_strn("DSK0001")); }, nullptr,
                 fullOrFallbackOr({})});
    return r;
}

void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

class AllocationFailure : public ::testing::TestWithParam<Row> {};

TEST_P(AllocationFailure, EveryAllocationMayFail) {
    const Row &row = GetParam();

    // The full run, measured twice: the allocations must not depend on
    // earlier calls.
    Context context;
    unsigned long total = 0;
    for (int i = 0; i < 2; ++i) {
        row.before();
        allochooks::begin(0);
        const std::string out = row.run();
        allochooks::end();
        const unsigned long calls = allochooks::calls();
        ASSERT_EQ(allochooks::live(), 0u) << "blocks left after a full run: " << out;
        ASSERT_EQ(allochooks::foreignFrees(), 0u);
        row.after();
        if (i == 0) {
            context.full = out;
            total = calls;
        } else {
            ASSERT_EQ(out, context.full);
            ASSERT_EQ(calls, total);
        }
    }
    if (row.fallback) context.fallback = row.fallback();
    RecordProperty("allocations", int(total));
    if (std::getenv("KXMR_ALLOC_VERBOSE"))
        std::printf("%s: %lu allocations, full result:\n%s\n", row.name.c_str(), total, context.full.c_str());

    for (unsigned long k = 1; k <= total; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " of " + std::to_string(total) + " fails");
        row.before();
        allochooks::begin(k);
        const std::string got = row.run();
        allochooks::end();
        EXPECT_TRUE(allochooks::failed());
        EXPECT_TRUE(row.accept(got, context)) << "got:\n" << got << "\nfull:\n" << context.full
                                              << "\nfallback:\n" << context.fallback;
        EXPECT_EQ(allochooks::live(), 0u) << "blocks not released";
        EXPECT_EQ(allochooks::foreignFrees(), 0u) << "blocks released that the library did not allocate";
        row.after();
    }
}

INSTANTIATE_TEST_SUITE_P(Operations, AllocationFailure, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row> &info) { return info.param.name; });

// The full results, so that an operation that silently stopped working
// cannot pass the table above with "failure" outcomes alone.
TEST(AllocationFailureFixture, FullResultsAreTheRegistrysContent) {
    char buffer[512];
    ASSERT_EQ(MRGetMessageByMsgID("DSK0001", "de", kArgs, buffer, sizeof buffer), MR_OK);
    EXPECT_STREQ(buffer, "de: disk sda failed on node7");
    ASSERT_EQ(MRGetMessageByMsgID("DSK0001", "fr", kArgs, buffer, sizeof buffer), MR_OK);
    EXPECT_STREQ(buffer, "fr: disk sda failed on node7");
    MRContentWN wn;
    ASSERT_EQ(MRGetContentWNByMsgID("DSK0001", "ja", kArgs, &wn), MR_OK);
    EXPECT_EQ(wn.number5, 5);
    EXPECT_EQ(wn.number4, 4);
    EXPECT_EQ(wn.number7, 7);
    EXPECT_EQ(wn.number8, 8);
    MrDBHandle *handle = openMrDBHandle(MRT_CAT, "de", nullptr);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->kind, uint32_t(MRH_CACHE_INDEX));
    closeMrDBHandle(handle);
    handle = openMrDBHandle(MRT_CAT, "fr", nullptr);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->kind, uint32_t(MRH_CACHE_NONENGLISH));
    closeMrDBHandle(handle);
}

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    Registry::instance = new Registry;
    ::testing::AddGlobalTestEnvironment(Registry::instance);
    return RUN_ALL_TESTS();
}
