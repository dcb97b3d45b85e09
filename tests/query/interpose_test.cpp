// A host program that defines functions of the library's exported names
// receives the library's own calls to them: this program defines the
// checksum (a fixed key on demand), the handle operations and two mapping
// lookups, counts and records what reaches them, and forwards each call to
// the library's definition (the next one in the lookup order).
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kxmsgreg.h"
#include "log_capture.h"
#include "query_fixture.h"
#include "regwriter.h"
#include "testutil.h"

namespace {

// RTLD_NEXT searches the objects loaded after this program, so it finds the library's definition.
// A lookup by the plain name could find this program's function again, which would then call
// itself without end. F must match the real signature, since dlsym returns an untyped pointer and
// the cast checks nothing.
template <typename F>
F next(const char *name) {
    void *p = dlsym(RTLD_NEXT, name);
    if (!p) {
        std::fprintf(stderr, "no next definition of %s\n", name);
        // Ends the program here with the name printed, where going on would call through a null
        // pointer.
        std::abort();
    }
    return reinterpret_cast<F>(p);
}

// Shared by the functions defined below, which fill it, and the tests, which read it. Counts add
// up until clear, so a test that compares exact numbers clears it just before the calls it
// measures.
struct Seen {
    // While set, it replaces the checksum of any text. Empty means the library's own checksum is
    // used.
    std::optional<uint32_t> fixedKey;
    int checksums = 0;
    int reads = 0;
    int seeks = 0;
    int opens = 0;       // handles handed out
    int closes = 0;      // handles released
    std::vector<std::string> calls;  // open, seek and mapping calls, in order
    // Assigning a fresh object also drops fixedKey, not just the counts and the calls.
    void clear() { *this = Seen{}; }
};
Seen seen;

// Makes a null argument visible in the record, since building a std::string from a null pointer is
// undefined.
std::string show(const char *text) { return text ? text : "(null)"; }

}  // namespace

extern "C" {

uint32_t mr_crc32_str(const char *text) {
    // The static is set on the first call, so the symbol is looked up once and not on each
    // checksum.
    static auto real = next<uint32_t (*)(const char *)>("mr_crc32_str");
    ++seen.checksums;
    return seen.fixedKey ? *seen.fixedKey : real(text);
}

int32_t readAndAdvanceMrDBHandle(void *buffer, uint32_t size, MrDBHandle *handle,
                                 uint32_t *position) {
    static auto real = next<int32_t (*)(void *, uint32_t, MrDBHandle *, uint32_t *)>(
        "readAndAdvanceMrDBHandle");
    // Reads are counted but not added to calls, so the expected call lists below hold no entry for
    // them.
    ++seen.reads;
    return real(buffer, size, handle, position);
}

int32_t fseekMrDBHandle(MrDBHandle *handle, int32_t offset, int32_t whence) {
    static auto real = next<int32_t (*)(MrDBHandle *, int32_t, int32_t)>("fseekMrDBHandle");
    ++seen.seeks;
    seen.calls.push_back("seek whence " + std::to_string(whence));
    return real(handle, offset, whence);
}

MrDBHandle *openMrDBHandle(uint32_t mrtype, const char *locale, uint32_t *fileSize) {
    static auto real =
        next<MrDBHandle *(*)(uint32_t, const char *, uint32_t *)>("openMrDBHandle");
    MrDBHandle *handle = real(mrtype, locale, fileSize);
    if (handle) ++seen.opens;
    // Added after the real call, because the entry depends on its result. "open 1 en" is a
    // successful open without a size request; " size" and " failed" are appended when they apply.
    // A failed open is listed here but not counted in opens.
    seen.calls.push_back("open " + std::to_string(mrtype) + " " + show(locale) +
                         (fileSize ? " size" : "") + (handle ? "" : " failed"));
    return handle;
}

void closeMrDBHandle(MrDBHandle *handle) {
    static auto real = next<void (*)(MrDBHandle *)>("closeMrDBHandle");
    // A null handle is passed on but not counted. As opens skips null too, the two counts agree
    // when each handle handed out is closed once.
    if (handle) ++seen.closes;
    real(handle);
}

int32_t MRGetStringMapping(const char *id, const char *locale, char *buffer, uint32_t bufferSize,
                           uint32_t mrtype) {
    static auto real = next<int32_t (*)(const char *, const char *, char *, uint32_t, uint32_t)>(
        "MRGetStringMapping");
    // Recorded before forwarding, so a mapping's entry stands ahead of the open and seek entries
    // it causes.
    seen.calls.push_back("MRGetStringMapping " + show(id) + " " + show(locale) + " " +
                         std::to_string(bufferSize) + " " + std::to_string(mrtype));
    return real(id, locale, buffer, bufferSize, mrtype);
}

int32_t MRGetStringToNumMapping(const char *id, const char *locale, int32_t *number,
                                uint32_t numberSize, uint32_t mrtype) {
    static auto real =
        next<int32_t (*)(const char *, const char *, int32_t *, uint32_t, uint32_t)>(
            "MRGetStringToNumMapping");
    seen.calls.push_back("MRGetStringToNumMapping " + show(id) + " " + show(locale) + " " +
                         std::to_string(numberSize) + " " + std::to_string(mrtype));
    return real(id, locale, number, numberSize, mrtype);
}

}  // extern "C"

namespace {

using qtest::Source;
constexpr uint32_t kFixedKey = 0x0BADF00Du;

class InterposeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        qtest::Registry reg = qtest::standardRegistry("en");
        kxreg::Record fixed;
        // The key is set directly instead of being computed from an identifier, so a lookup
        // reaches this record through the checksum the test forces.
        fixed.key = kFixedKey;
        fixed.mrtype = 1;
        fixed.items.push_back(qtest::text(3, "the record of the fixed key"));
        reg.messages.records.push_back(fixed);
        served_.serve(Source::File, "en", reg);
        // Last, so that the counts of a test do not include anything set off while the registry
        // was put in place.
        seen.clear();
    }
    void TearDown() override { seen.clear(); }
    qtest::Served served_;
};

TEST_F(InterposeTest, ChecksumComesFromTheHost) {
    char buffer[64] = "";
    seen.fixedKey = kFixedKey;
    EXPECT_EQ(MsgRegGetMessageByMsgID("any identifier", "en", nullptr, buffer, sizeof buffer), MR_OK);
    EXPECT_STREQ(buffer, "the record of the fixed key");
    MRContent content;
    EXPECT_EQ(MRGetContentByMsgID("another one", "en", nullptr, &content), MR_OK);
    EXPECT_STREQ(content.message, "the record of the fixed key");
    // The forced key is in the message registry but not in the subcategory map, so this lookup
    // fails. It still asks for a checksum, which makes three for the three lookups.
    EXPECT_EQ(MsgRegGetSubCategoryStr("disk", "en", buffer, sizeof buffer), MR_ERR_NOT_FOUND);
    EXPECT_EQ(seen.checksums, 3);

    // From here the real checksum is used again, and an ordinary identifier finds its own record.
    seen.fixedKey.reset();
    EXPECT_EQ(MsgRegGetMessageByMsgID("KXM0002", "en", nullptr, buffer, sizeof buffer), MR_OK);
    EXPECT_STREQ(buffer, "[en] Plain text");
}

// One lookup in a file: one handle, the header, the index, the record's
// length and its body read through the handle, one seek from the start.
TEST_F(InterposeTest, HandleOperationsOfOneLookup) {
    char buffer[64] = "";
    EXPECT_EQ(MRGetMessageByMsgID("KXM0002", "en", nullptr, buffer, sizeof buffer), MR_OK);
    EXPECT_EQ(seen.reads, 4);
    EXPECT_EQ(seen.seeks, 1);
    EXPECT_EQ(seen.opens, 1);
    EXPECT_EQ(seen.closes, 1);
    const std::vector<std::string> calls = {"open 1 en", "seek whence 0"};
    EXPECT_EQ(seen.calls, calls);
}

// Every handle the lookups open is closed again, on every path.
TEST_F(InterposeTest, EveryHandleIsClosed) {
    qtest::Registry broken = qtest::standardRegistry("fr");
    // The fr messages get a wrong signature and the de messages are cut to 20 bytes, which gives
    // the table a file rejected at its header and one that ends inside its index.
    broken.messages.signature = "XXXX";
    served_.serve(Source::File, "fr", broken);
    qtest::Registry de = qtest::standardRegistry("de");
    std::vector<uint8_t> deMessages = kxreg::buildImageOrDie(de.messages);
    deMessages.resize(20);  // the index is cut short
    served_.writeFile("mrmessages-de.bin", deMessages);

    struct Row {
        const char *name;
        void (*call)();
        int opens;
    } rows[] = {
        {"found", [] { char b[64]; MRGetMessageByMsgID("KXM0001", "en", nullptr, b, 64); }, 1},
        {"not found", [] { char b[64]; MRGetMessageByMsgID("nope", "en", nullptr, b, 64); }, 1},
        {"wrong signature",
         [] { char b[64]; MRGetMessageByMsgID("KXM0001", "fr", nullptr, b, 64); }, 1},
        {"index read short",
         [] { char b[64]; MRGetMessageByMsgID("KXM0001", "de", nullptr, b, 64); }, 1},
        {"default locale", [] { char b[64]; MRGetMessageByMsgID("KXM0001", "pt", nullptr, b, 64); },
         1},
        {"content with numbers",
         [] { MRContentWN c; MRGetContentWNByMsgID("KXM0001", "en", nullptr, &c); }, 5},
        {"values",
         [] {
             // Initialised so that takeValues gets defined values even if the lookup sets neither
             // of them.
             char **v = nullptr;
             int32_t n = 0;
             MsgRegGetSubCatValues("en", &v, &n);
             qtest::takeValues(v, n);
         },
         1},
        {"values, wrong signature",
         [] {
             char **v = nullptr;
             int32_t n = 0;
             MRGetTypeValues("fr", MRT_MSGREG, &v, &n);
             qtest::takeValues(v, n);
         },
         1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        seen.clear();
        row.call();
        // Checked as well as the balance below, which zero opens and zero closes would also
        // satisfy. Failed opens are not counted, so the number is that of handles really handed
        // out.
        EXPECT_EQ(seen.opens, row.opens);
        EXPECT_EQ(seen.closes, seen.opens);
    }
}

// The lookups call the mapping lookups by their exported names, with the
// caller's locale and the fixed sizes and types.
TEST_F(InterposeTest, MappingsGoThroughExportedNames) {
    MRContentWN content;
    EXPECT_EQ(MsgRegGetContentWNByMsgID("KXM0001", "pt", nullptr, &content), MR_OK);
    std::vector<std::string> mappings;
    for (const std::string &c : seen.calls)
        if (c.rfind("MR", 0) == 0) mappings.push_back(c);
    // Each identifier is looked up twice, first as a number with size 4 and then as a text with
    // size 64, both with the same type. The locale stays the caller's "pt" in all eight calls.
    const std::vector<std::string> expected = {
        "MRGetStringToNumMapping A01 pt 4 4",   "MRGetStringMapping A01 pt 64 4",
        "MRGetStringToNumMapping B02 pt 4 4",   "MRGetStringMapping B02 pt 64 4",
        "MRGetStringToNumMapping led-on pt 4 9", "MRGetStringMapping led-on pt 64 9",
        "MRGetStringToNumMapping chassis pt 4 10", "MRGetStringMapping chassis pt 64 10",
    };
    EXPECT_EQ(mappings, expected);
    // The recorded calls were also forwarded, so the content is filled with real values.
    EXPECT_EQ(content.number4, 42);

    seen.clear();
    char buffer[32];
    EXPECT_EQ(MsgRegGetSubCategoryStr("disk", nullptr, buffer, sizeof buffer), MR_OK);
    // 32 is the size of the buffer and 3 the fixed subcategory type. The null locale reaches both
    // the mapping lookup and the open unchanged.
    const std::vector<std::string> subcat = {"MRGetStringMapping disk (null) 32 3",
                                             "open 3 (null)", "seek whence 0"};
    EXPECT_EQ(seen.calls, subcat);
}

// The listing reads every record through the handle, each after a seek
// from the start.
TEST_F(InterposeTest, ListingReadsEveryRecord) {
    char **values = nullptr;
    int32_t count = 0;
    EXPECT_EQ(MsgRegGetCatValues("en", &values, &count), MR_OK);
    EXPECT_EQ(count, 2);
    qtest::takeValues(values, count);
    // The numeric map of the standard registry holds four records.
    EXPECT_EQ(seen.seeks, 4);
    // Ten reads: the header and the index once, then a length and a body for each of the four
    // records. The number of values returned, two, does not change this.
    EXPECT_EQ(seen.reads, 2 + 2 * 4);
    EXPECT_EQ(seen.calls.front(), "open 2 en");
}

}  // namespace
