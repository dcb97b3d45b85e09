// The public entry points forward to the general lookups and the text list
// with their fixed values, in the documented argument order, and pass the
// result back unchanged. This program defines the called functions itself
// (the library calls them by their exported names), so every call that a
// forwarder makes lands here and is recorded instead of being served.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kxmsgreg.h"
#include "log_capture.h"

namespace {

// Holds the called function's name and its arguments in the order received, separated by spaces.
// Each recorded call overwrites it, so if a forwarder made two calls, the second would show.
std::string last;  // the call the last forwarder made

// Writes the address in decimal, so null shows as "0". Comparing addresses proves that the
// caller's own pointer was passed on, not a copy of what it points to.
std::string p(const void *pointer) { return std::to_string(reinterpret_cast<uintptr_t>(pointer)); }
std::string n(uint32_t value) { return std::to_string(value); }

// The lines the library's load hook wrote, taken before any test clears
// the log: the library is loaded, and its hook has run, before this
// program's own initialisation.
const std::vector<kxtest::LogLine> kLoadLines = kxtest::logLines();

}  // namespace

extern "C" {

int32_t MRGetMessageByMsgID(const char *id, const char *locale, const char *args, char *buffer,
                            uint32_t bufferSize) {
    last = "MRGetMessageByMsgID " + p(id) + " " + p(locale) + " " + p(args) + " " + p(buffer) + " " +
           n(bufferSize);
    // The int-returning functions here each give a number of their own, 101 to 107, so a row's
    // result also tells which of them the forwarder's value came from.
    return 101;
}
int32_t MRGetContentByMsgID(const char *id, const char *locale, const char *args,
                            MRContent *content) {
    last = "MRGetContentByMsgID " + p(id) + " " + p(locale) + " " + p(args) + " " + p(content);
    return 102;
}
int32_t MRGetContentWNByMsgID(const char *id, const char *locale, const char *args,
                              MRContentWN *content) {
    last = "MRGetContentWNByMsgID " + p(id) + " " + p(locale) + " " + p(args) + " " + p(content);
    return 103;
}
int32_t MRGetStringMapping(const char *id, const char *locale, char *buffer, uint32_t bufferSize,
                           uint32_t mrtype) {
    last = "MRGetStringMapping " + p(id) + " " + p(locale) + " " + p(buffer) + " " + n(bufferSize) +
           " " + n(mrtype);
    return 104;
}
int32_t MRGetNumericMapping(uint32_t context, uint32_t id, const char *locale, char *buffer,
                            uint32_t bufferSize, uint32_t mrtype) {
    last = "MRGetNumericMapping " + n(context) + " " + n(id) + " " + p(locale) + " " + p(buffer) +
           " " + n(bufferSize) + " " + n(mrtype);
    return 105;
}
int32_t MRGetTypeValues(const char *locale, uint32_t mrtype, char ***values, int32_t *count) {
    // The two output pointers are recorded as addresses and nothing is written through them, so
    // the rows have no list to release.
    last = "MRGetTypeValues " + p(locale) + " " + n(mrtype) + " " + p(values) + " " + p(count);
    return 106;
}
int _NSVOInit(NSVO *record, uint32_t size) {
    last = "_NSVOInit " + p(record) + " " + n(size);
    return 107;
}
char *_NSVOCat(NSVO *record, const char *text) {
    last = "_NSVOCat " + p(record) + " " + p(text);
    // Points one character into the caller's text. The NSVOCat row subtracts kId from what comes
    // back and expects 1, which shows that the returned pointer was not altered.
    return const_cast<char *>(text) + 1;
}
void _NSVOUninit(NSVO *record) { last = "_NSVOUninit " + p(record); }

}  // extern "C"

namespace {

const char *const kId = "KXM0001";
const char *const kLocale = "fr";
// The literal adds its own null after these, so the array is a complete list: a, b and the empty
// text that ends it.
const char *const kArgs = "a\0b\0";
// These objects have static storage, so the rows' lambdas can use them without a capture, and
// their addresses are the same in the call and in the expected text.
char buffer[64];
MRContent content;
MRContentWN contentWN;
NSVO nsvo;
char **values;
int32_t count;

struct Row {
    const char *name;
    // A plain function pointer, so a row's lambda must not capture. The 64-bit result holds both
    // the int32_t statuses and the pointer difference of the NSVOCat row.
    int64_t (*call)();
    std::string expected;  // the recorded call
    int64_t result;
};

TEST(EntryPoints, ForwardWithFixedValues) {
    // The sizes differ from the fixed types, so exchanged arguments would show. In the subcategory
    // row "33 3" is the caller's size 33 followed by the fixed type 3. In the context row the
    // caller passes 258 and then 4, and the recorded call has 4 before 258.
    const Row rows[] = {
        {"MsgRegGetMessageByMsgID",
         [] { return int64_t(MsgRegGetMessageByMsgID(kId, kLocale, kArgs, buffer, 64)); },
         "MRGetMessageByMsgID " + p(kId) + " " + p(kLocale) + " " + p(kArgs) + " " + p(buffer) +
             " 64",
         101},
        {"MsgRegGetContentByMsgID",
         [] { return int64_t(MsgRegGetContentByMsgID(kId, kLocale, kArgs, &content)); },
         "MRGetContentByMsgID " + p(kId) + " " + p(kLocale) + " " + p(kArgs) + " " + p(&content),
         102},
        {"MsgRegGetContentWNByMsgID",
         [] { return int64_t(MsgRegGetContentWNByMsgID(kId, kLocale, kArgs, &contentWN)); },
         "MRGetContentWNByMsgID " + p(kId) + " " + p(kLocale) + " " + p(kArgs) + " " +
             p(&contentWN),
         103},
        {"MsgRegGetSubCategoryStr",
         [] { return int64_t(MsgRegGetSubCategoryStr(kId, kLocale, buffer, 33)); },
         "MRGetStringMapping " + p(kId) + " " + p(kLocale) + " " + p(buffer) + " 33 3", 104},
        {"MsgRegGetCategoryStr",
         [] { return int64_t(MsgRegGetCategoryStr(7, kLocale, buffer, 34)); },
         "MRGetNumericMapping 0 7 " + p(kLocale) + " " + p(buffer) + " 34 2", 105},
        {"MsgRegGetSeverityStr",
         [] { return int64_t(MsgRegGetSeverityStr(65543, kLocale, buffer, 35)); },
         "MRGetNumericMapping 0 65543 " + p(kLocale) + " " + p(buffer) + " 35 5", 105},
        {"MsgRegGetStringByContextID moves the context to the front",
         [] { return int64_t(MsgRegGetStringByContextID(258, kLocale, 4, buffer, 36)); },
         "MRGetNumericMapping 4 258 " + p(kLocale) + " " + p(buffer) + " 36 6", 105},
        {"MsgRegGetCatValues", [] { return int64_t(MsgRegGetCatValues(kLocale, &values, &count)); },
         "MRGetTypeValues " + p(kLocale) + " 2 " + p(&values) + " " + p(&count), 106},
        {"MsgRegGetSubCatValues",
         [] { return int64_t(MsgRegGetSubCatValues(kLocale, &values, &count)); },
         "MRGetTypeValues " + p(kLocale) + " 3 " + p(&values) + " " + p(&count), 106},
        {"MsgRegGetSeverityValues",
         [] { return int64_t(MsgRegGetSeverityValues(nullptr, &values, &count)); },
         "MRGetTypeValues 0 5 " + p(&values) + " " + p(&count), 106},
        {"NSVOInit", [] { return int64_t(NSVOInit(&nsvo, 77)); }, "_NSVOInit " + p(&nsvo) + " 77",
         107},
        {"NSVOCat",
         [] { return int64_t(NSVOCat(&nsvo, kId) - kId); },
         "_NSVOCat " + p(&nsvo) + " " + p(kId), 1},
        {"NSVOUninit",
         [] {
             // NSVOUninit returns nothing, so the lambda supplies the 0. The null argument must
             // still arrive, recorded as "0": the forwarder does not filter it out.
             NSVOUninit(nullptr);
             return int64_t(0);
         },
         "_NSVOUninit 0", 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Without this, a forwarder that called nothing would be compared with the text left by
        // the row before it.
        last.clear();
        kxtest::LogCapture log;
        // Runs the forwarder, so it has to come before the checks of last and of the log.
        EXPECT_EQ(row.call(), row.result);
        EXPECT_EQ(last, row.expected);
        EXPECT_EQ(log.dump(), "") << "a forwarder writes no log line of its own";
    }
}

TEST(ModuleHooks, LoadWritesTheAttachLines) {
    // A fatal check, because the lines below index the first two entries. More lines may follow
    // them without failing the test.
    ASSERT_GE(kLoadLines.size(), 2u);
    EXPECT_EQ(kLoadLines[0].level, 5u);
    EXPECT_EQ(kLoadLines[0].text, "kxmsgreg32 ModuleAttach: entry\n");
    EXPECT_EQ(kLoadLines[1].level, 5u);
    EXPECT_EQ(kLoadLines[1].text, "kxmsgreg32 ModuleAttach: exit\n");
}

}  // namespace
