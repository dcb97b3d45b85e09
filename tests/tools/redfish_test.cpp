// Redfish message registries in and out, as a user runs msgreg: the published
// registries imported, compiled and looked up give the texts the registry's
// own %n rule gives; exported again they come back field for field and
// validate against the MessageRegistry schema; small fixtures cover what the
// published three lack; every refusal names the file and the place.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kxmsgreg.h"
#include "message_id_cases.h"
#include "msgreg_run.h"
#include "redfish.h"
#include "testutil.h"

namespace {

using Json = nlohmann::json;
using kxtest::runMsgreg;

const std::string kRedfishDir = KX_REDFISH_DIR;
const std::string kValidator = KX_REDFISH_VALIDATOR;
// May be empty when the build found no python3; validate then reports the schema check as skipped
// instead of failing.
const std::string kPython = KX_PYTHON;
const std::string kToolsDoc = KX_TOOLS_DOC;

// Expectations below rest on these versions, such as the 156 messages of the three together, so
// another version may need other numbers there. The first name is also the one haveRegistries
// looks for.
const char *const kPublished[] = {"Base.1.22.1.json", "ResourceEvent.1.4.3.json", "TaskEvent.1.0.5.json"};

// Binary mode keeps each newline as one byte, and the temporary stream closes at the end of the
// statement, so the file is complete before the next msgreg starts. An existing file is replaced.
void writeText(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

// Throws when the text is not JSON, which ends the test as failed. Json keeps objects sorted by
// key, so comparing two documents does not depend on the order of their members.
Json readJson(const std::string &path) { return Json::parse(kxtest::readText(path)); }

bool haveRegistries() {
    return std::filesystem::exists(kRedfishDir + "/registries/" + kPublished[0]) &&
           std::filesystem::exists(kRedfishDir + "/json-schema/MessageRegistry.v1_7_0.json");
}

// A macro and not a function because GTEST_SKIP returns from the function it is written in; inside
// a helper it would leave just the helper and the test would go on.
#define SKIP_WITHOUT_REGISTRIES()                                                                              \
    if (!haveRegistries())                                                                                     \
    GTEST_SKIP() << "the published Redfish registries are not at " << kRedfishDir                              \
                 << " (configure with -DKXMR_REDFISH_DIR=...)"

// The registry's own rule: "%n" is replaced by argument n, the digits read
// as far as they go; the result is not scanned again.
std::string redfishSubstitute(const std::string &text, const std::vector<std::string> &args) {
    // A second implementation of the substitution, against which the library's answers are
    // compared. It works on the document's own percent form, not on the delimiter form that the
    // import writes into the source.
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // end moves past the digits that follow a percent sign. For another character, and for a
        // percent sign without digits, it stays at i + 1 and the character is copied as it is, so
        // "100 % de" survives.
        size_t end = i + 1;
        while (text[i] == '%' && end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        if (end == i + 1) {
            out += text[i];
            continue;
        }
        // With ten arguments, "%10%1" goes as follows: at i = 0 the digits end at 3, so n is 10
        // and the tenth argument is written; i becomes 2, the loop steps to 3, and "%1" gives the
        // first. Reading a single digit would give the first argument and a stray 0.
        const size_t n = std::stoul(text.substr(i + 1, end - i - 1));
        // Arguments are numbered from 1. A number that is 0 or above the argument count leaves the
        // placeholder as written.
        out += n >= 1 && n <= args.size() ? args[n - 1] : text.substr(i, end - i);
        i = end - 1;
    }
    return out;
}

// Arguments a service would pass: numbers for numeric parameters, else a
// text that itself looks like a placeholder (it must come out as it is).
std::vector<std::string> argumentsFor(const Json &message) {
    // A message without NumberOfArgs gets no arguments, and one without ParamTypes, or with fewer
    // entries than arguments, gets texts for the rest. The position is part of each value, so
    // swapped arguments show: as a number the second is 42, as a text arg2%1.
    std::vector<std::string> args;
    const uint64_t count = message.value("NumberOfArgs", 0u);
    for (uint64_t n = 1; n <= count; ++n) {
        const Json types = message.value("ParamTypes", Json::array());
        const bool number = n <= types.size() && types[n - 1] == "number";
        args.push_back(number ? std::to_string(40 + n) : "arg" + std::to_string(n) + "%1");
    }
    return args;
}

// Asks the library in this process and not through msgreg, so the caller must have set
// MSGREGFILEPATH to the compiled files. A failure comes back as a text with the status, which then
// shows up in the caller's comparison.
std::string lookUp(const std::string &id, const std::string &locale, const std::vector<std::string> &args) {
    std::vector<char> buffer(8192);
    const std::string list = kxtest::argList(args);
    const int32_t status =
        MsgRegGetMessageByMsgID(id.c_str(), locale.c_str(), list.c_str(), buffer.data(), buffer.size());
    if (status != 0) return "(status " + std::to_string(status) + ")";
    return buffer.data();
}

// Checks every message of `registry` (a Redfish document) against the
// compiled files the environment's MSGREGFILEPATH names.
void expectLookups(const Json &registry, const std::string &locale, const std::string &label) {
    // Looks messages up as prefix.key, without a version, and checks both the text and the content
    // record. The document's texts must fit the fields of MRContent, as a text that is too long
    // leaves its field empty; the family test takes its Long message out for that reason.
    const std::string prefix = registry["RegistryPrefix"];
    for (const auto &[key, m] : registry["Messages"].items()) {
        const std::string id = prefix + "." + key;
        const std::vector<std::string> args = argumentsFor(m);
        EXPECT_EQ(lookUp(id, locale, args), redfishSubstitute(m["Message"], args)) << label << ": " << id;
        MRContent c;
        ASSERT_EQ(MsgRegGetContentByMsgID(id.c_str(), locale.c_str(), kxtest::argList(args).c_str(), &c), 0)
            << label << ": " << id;
        EXPECT_EQ(std::string(c.text2), m.value("Description", "")) << label << ": " << id;
        EXPECT_EQ(std::string(c.text6), m.value("Resolution", "")) << label << ": " << id;
        // MessageSeverity wins over the older Severity where a message has both: Differing in the
        // family registry has Critical and Warning and must give Critical.
        EXPECT_EQ(std::string(c.text5), m.value("MessageSeverity", m.value("Severity", ""))) << label << ": " << id;
        EXPECT_EQ(std::string(c.text4), prefix) << label << ": " << id;
        // sizeof counts the terminating zero as well, so an identifier must be shorter than the
        // field. A longer one is not cut but left out, and the field is expected to be empty.
        EXPECT_EQ(std::string(c.text1), id.size() < sizeof c.text1 ? id : "") << label << ": " << id;
    }
}

// The MessageId an event of `registry` carries for message `key`:
// "<RegistryPrefix>.<RegistryVersion>.<MessageKey>".
std::string messageIdOf(const Json &registry, const std::string &key) {
    return registry["RegistryPrefix"].get<std::string>() + "." + registry["RegistryVersion"].get<std::string>() + "." +
           key;
}

// msgreg looks every message of `registry` up by the full MessageId an event
// carries, in the compiled registry `reg`, and prints the registry's text.
void expectMessageIdLookups(const Json &registry, const std::string &locale, const std::string &reg,
                            const std::string &cwd, const std::string &label) {
    // Starts one msgreg per message. The arguments can follow the identifier without "--", as
    // argumentsFor makes them begin with a letter or a digit.
    for (const auto &[key, m] : registry["Messages"].items()) {
        const std::vector<std::string> args = argumentsFor(m);
        std::vector<std::string> command = {"-r", reg, "-l", locale, "message", messageIdOf(registry, key)};
        command.insert(command.end(), args.begin(), args.end());
        const kxtest::RunResult r = runMsgreg(command, cwd);
        EXPECT_EQ(r.status, 0) << label << ": " << key << ": " << r.err;
        EXPECT_EQ(r.out, redfishSubstitute(m["Message"], args) + "\n") << label << ": " << key;
        // An empty standard error says more than that nothing failed: a misfit between the
        // arguments and the placeholders would draw a warning, so NumberOfArgs and text agree.
        EXPECT_EQ(r.err, "") << label << ": " << key;
    }
    // content too, and a MessageId without the errata part.
    const std::string first = registry["Messages"].begin().key();
    std::string version = registry["RegistryVersion"];
    // Cuts the last part: 1.22.1 becomes 1.22. The answer must still name the message by prefix
    // and key alone, so both lengths of version lead to one identifier.
    version = version.substr(0, version.rfind('.'));
    const kxtest::RunResult c = runMsgreg({"-r", reg, "-l", locale, "--json", "content",
                                           registry["RegistryPrefix"].get<std::string>() + "." + version + "." + first},
                                          cwd);
    EXPECT_EQ(c.status, 0) << label << ": " << c.err;
    const Json doc = Json::parse(c.out);
    EXPECT_EQ(doc["identifier"], registry["RegistryPrefix"].get<std::string>() + "." + first) << label;
    EXPECT_EQ(doc["content"]["detail"], registry["Messages"][first]["Description"]) << label;
}

// Runs the schema check over `documents`; false with the reason when the
// checker cannot run here (no Python, no jsonschema module).
bool validate(const std::vector<std::string> &documents, std::string *skipped) {
    // Returns true also when a document breaks the schema: that failure is recorded here by
    // EXPECT_TRUE, so a caller needs the result just to tell a skipped check from one that ran.
    if (kPython.empty()) {
        *skipped = "no python3 was found at configure time";
        return false;
    }
    kxtest::TempDir capture;
    std::string command = "'" + kPython + "' '" + kValidator + "' '" + kRedfishDir + "/json-schema'";
    for (const std::string &d : documents) command += " '" + d + "'";
    command += " >'" + capture.file("out") + "' 2>&1";
    const int status = std::system(command.c_str());
    const std::string out = kxtest::readText(capture.file("out"));
    // Status 77 is how the checker says that it cannot run here, and what it printed becomes the
    // reason to skip.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
        *skipped = out;
        return false;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    return true;
}

TEST(RedfishPublished, ImportCompileLookUpExportValidate) {
    SKIP_WITHOUT_REGISTRIES();
    kxtest::TempDir dir;
    std::vector<std::string> import = {"import", "redfish", "-o", dir.file("src")};
    for (const char *f : kPublished) import.push_back(kRedfishDir + "/registries/" + f);
    kxtest::RunResult r = runMsgreg(import, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "en: 156 messages, delimiter ~ -> " + dir.file("src") + "/en.json\n");
    EXPECT_EQ(kxtest::listDir(dir.file("src")), std::vector<std::string>{"en.json"});

    r = runMsgreg({"compile", "-o", dir.file("reg"), dir.file("src/en.json")}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "") << "the published registries compile without a warning";

    std::vector<std::string> documents;
    {
        kxtest::ScopedEnv path("MSGREGFILEPATH", dir.file("reg").c_str());
        for (const char *f : kPublished) expectLookups(readJson(kRedfishDir + "/registries/" + f), "en", f);
    }
    for (const char *f : kPublished)
        expectMessageIdLookups(readJson(kRedfishDir + "/registries/" + f), "en", dir.file("reg"), dir.path(), f);
    // A MessageId that names no message: the 295 says how identifiers are
    // formed; a type the registries do not have is "none".
    r = runMsgreg({"-r", dir.file("reg"), "message", "Base.1.22.1.NoSuchMessage"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "msgreg: message Base.1.22.1.NoSuchMessage: not in the registry of locale \"en\" (status 295), "
                     "nor is Base.NoSuchMessage; a Redfish message is named <RegistryPrefix>.<MessageKey>, and a "
                     "MessageId <RegistryPrefix>.<version>.<MessageKey> is looked up without its version\n");
    r = runMsgreg({"-r", dir.file("reg"), "message", "Base.NoSuchMessage"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "msgreg: message Base.NoSuchMessage: not in the registry of locale \"en\" (status 295); a "
                     "Redfish message is named <RegistryPrefix>.<MessageKey>, and a MessageId "
                     "<RegistryPrefix>.<version>.<MessageKey> is looked up without its version\n");
    r = runMsgreg({"-r", dir.file("reg"), "values", "ledicon"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "msgreg: values ledicon: none in the registry of locale \"en\"\n");
    for (const char *f : kPublished) {
        const Json original = readJson(kRedfishDir + "/registries/" + f);
        const std::string prefix = original["RegistryPrefix"];
        // From the source: the whole document comes back.
        const std::string fromSource = dir.file(prefix + ".json");
        r = runMsgreg({"export", "redfish", "--prefix", prefix, "-o", fromSource, dir.file("src/en.json")},
                      dir.path());
        ASSERT_EQ(r.status, 0) << f << ": " << r.err;
        EXPECT_EQ(r.err, "") << f;
        const Json exported = readJson(fromSource);
        EXPECT_EQ(exported, original) << f;
        // In the published order too: the members of the document and of
        // each message, and the messages, stand where the file had them, so
        // that a maintainer's diff against the published file is empty (the
        // published files end without a newline).
        const std::string published = kxtest::readText(kRedfishDir + "/registries/" + f);
        EXPECT_EQ(nlohmann::ordered_json::parse(kxtest::readText(fromSource)), nlohmann::ordered_json::parse(published))
            << f;
        std::string text = kxtest::readText(fromSource);
        if (!published.empty() && published.back() != '\n' && !text.empty() && text.back() == '\n') text.pop_back();
        EXPECT_TRUE(text == published) << f << ": the export differs from the published text";
        documents.push_back(fromSource);

        // From the compiled files: what they hold, every message under its
        // own name (an identifier over the 31 bytes of MRContent.text1 is
        // kept after the record's items, as the files of the other
        // identifiers keep theirs as an item).
        const std::string fromFiles = dir.file(prefix + "-files.json");
        r = runMsgreg({"export", "redfish", "--registry", dir.file("reg"), "--prefix", prefix, "-o", fromFiles},
                      dir.path());
        ASSERT_EQ(r.status, 0) << f << ": " << r.err;
        const Json compiled = readJson(fromFiles);
        EXPECT_EQ(compiled["Id"], original["Id"]) << f;
        EXPECT_EQ(compiled["Name"], original["Name"]) << f;
        size_t named = 0;
        for (const auto &[key, m] : original["Messages"].items()) {
            if (!compiled["Messages"].contains(key)) continue;
            ++named;
            const Json &c = compiled["Messages"][key];
            for (const char *field : {"Message", "Description", "Resolution", "MessageSeverity", "NumberOfArgs"})
                EXPECT_EQ(c[field], m[field]) << f << ": " << key << "." << field;
        }
        EXPECT_EQ(compiled["Messages"].size(), original["Messages"].size()) << f;
        EXPECT_EQ(named, original["Messages"].size()) << f;
        // What the files cannot say is a warning: the owning entity, and
        // each message named by its key.
        std::istringstream warnings(r.err);
        std::string line;
        std::getline(warnings, line);
        EXPECT_EQ(line, "msgreg: warning: " + dir.file("reg") + ": registry " + prefix +
                            ": its owning entity is not known; the document says \"Unknown\"")
            << f;
        size_t unnamed = 0;
        for (; std::getline(warnings, line); ++unnamed) {
            const std::string said = "): its identifier is not known; the document names it ";
            const size_t at = line.find(said);
            ASSERT_NE(at, std::string::npos) << line;
            EXPECT_TRUE(compiled["Messages"].contains(line.substr(at + said.size()))) << line;
        }
        EXPECT_EQ(named + unnamed, original["Messages"].size()) << f;
        documents.push_back(fromFiles);
    }
    std::string skipped;
    if (!validate(documents, &skipped)) GTEST_SKIP() << "schema check skipped: " << skipped;
}

// A registry with what the published three lack: registry and message Oem,
// ArgDescriptions, ClearingLogic, deprecated and replaced messages, messages
// without arguments (and without ParamTypes), ten arguments (%10 next to %1), a text holding "~" (so another delimiter is chosen), a "%" that is
// no placeholder, the old Severity alone or differing from MessageSeverity,
// texts longer than the files' fields.
const std::string kLongMessage = std::string(600, 'm') + " %1";
// Both texts are over their fields: 2100 bytes against 2047 for the detail, and 603 bytes, even
// before the placeholder is rewritten, against 511 for the message.
const std::string kLongDetail = std::string(2100, 'd');

// Builds the document anew at each call, so a test may change its copy. The language and the texts
// are French; some tests relabel the document as English without translating it.
Json familyRegistry() {
    Json doc = {
        {"@Redfish.Copyright", "Copyright fixture"},
        {"@odata.type", "#MessageRegistry.v1_7_0.MessageRegistry"},
        {"Id", "Fixture.2.1.0"},
        {"Name", "Fixture Message Registry"},
        {"Language", "fr"},
        {"Description", "Messages de test."},
        {"RegistryPrefix", "Fixture"},
        {"RegistryVersion", "2.1.0"},
        {"OwningEntity", "Example"},
        {"Oem", {{"Example", {{"Build", 7}}}}},
    };
    Json &m = doc["Messages"];
    m["NoArgs"] = {{"Description", "Sans argument."}, {"Message", "Tout va bien."}, {"MessageSeverity", "OK"},
                   {"NumberOfArgs", 0}, {"Resolution", "Aucune."}, {"Severity", "OK"}};
    m["Described"] = {{"ArgDescriptions", {"Le nom.", "Le nombre."}},
                      {"ArgLongDescriptions", {"Ce paramètre contient le nom.", "Ce paramètre contient le nombre."}},
                      {"Description", "Avec descriptions."},
                      {"LongDescription", "Ce message indique un nom et un nombre."},
                      {"Message", "Le nom %1 vaut %2."},
                      {"MessageSeverity", "Warning"},
                      {"NumberOfArgs", 2},
                      {"ParamTypes", {"string", "number"}},
                      {"Resolution", "Aucune."},
                      {"Severity", "Warning"},
                      {"VersionAdded", "2.1.0"}};
    m["Cleared"] = {{"ClearingLogic", {{"ClearsIf", "SameOriginOfCondition"}, {"ClearsMessage", {"Described"}}}},
                    {"Description", "Efface."}, {"Message", "%1 est revenu."}, {"MessageSeverity", "OK"},
                    {"NumberOfArgs", 1}, {"ParamTypes", {"string"}}, {"Resolution", "Aucune."},
                    {"Severity", "OK"}};
    m["Old"] = {{"Deprecated", "Remplacé par Described."}, {"Description", "Ancien."},
                {"Message", "Ancien %1."}, {"MessageSeverity", "Critical"}, {"NumberOfArgs", 1},
                {"ParamTypes", {"string"}}, {"ReplacedBy", "Fixture.Described"}, {"Resolution", "Aucune."},
                {"Severity", "Critical"}, {"VersionDeprecated", "2.0.0"}};
    m["WithOem"] = {{"Description", "Oem."}, {"Message", "Oem %1."}, {"MessageSeverity", "OK"},
                    {"NumberOfArgs", 1}, {"Oem", {{"Example", {{"Code", "X1"}}}}}, {"Resolution", "Aucune."},
                    {"Severity", "OK"}};
    // Puts %10 directly before %1, so a replacement that took %1 first would turn %10 into the
    // first argument and a 0.
    m["TenArgs"] = {{"Description", "Dix."}, {"Message", "%10%1 %2 %3 %4 %5 %6 %7 %8 %9 (%1)"},
                    {"MessageSeverity", "OK"}, {"NumberOfArgs", 10}, {"Resolution", "Aucune."},
                    {"Severity", "OK"}};
    // The ~ in its texts rules out the first delimiter for the whole source. The percent signs
    // without a digit after them are text and have to come back unchanged.
    m["Tilde"] = {{"Description", "~ et 100 %."}, {"Message", "Environ ~%1, soit 100 % de %2."},
                  {"MessageSeverity", "Warning"}, {"NumberOfArgs", 2}, {"Resolution", "Aucune."},
                  {"Severity", "Warning"}};
    // Has no MessageSeverity: the severity is read from the older field and the export writes
    // both, which is why tests add the member to the document they expect.
    m["SeverityOnly"] = {{"Description", "Ancienne forme."}, {"Message", "Sévérité %1."}, {"NumberOfArgs", 1},
                         {"Resolution", "Aucune."}, {"Severity", "Critical"}};
    m["Differing"] = {{"Description", "Deux sévérités."}, {"Message", "Grave."}, {"MessageSeverity", "Critical"},
                      {"NumberOfArgs", 0}, {"Resolution", "Aucune."}, {"Severity", "Warning"}};
    m["Long"] = {{"Description", kLongDetail}, {"Message", kLongMessage}, {"MessageSeverity", "OK"},
                 {"NumberOfArgs", 1}, {"Resolution", "Aucune."}, {"Severity", "OK"}};
    return doc;
}

// Takes the family registry through the same cycle, which also works on a machine without the
// published files. The skips stand at the end and concern the schema check alone.
TEST(RedfishFamily, EveryKindOfMessageRoundTrips) {
    kxtest::TempDir dir;
    const Json original = familyRegistry();
    writeText(dir.file("Fixture.2.1.0.json"), original.dump(2));
    kxtest::RunResult r =
        runMsgreg({"import", "redfish", "-o", dir.file("src"), dir.file("Fixture.2.1.0.json")}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // fr comes from the document's Language. The candidates begin with ~ and ^, and with ~ taken
    // by the texts of Tilde the next one is ^.
    EXPECT_EQ(r.out, "fr: 10 messages, delimiter ^ -> " + dir.file("src") + "/fr.json\n");

    const kxsrc::LocaleSource source = kxsrc::readSource(dir.file("src/fr.json"));
    EXPECT_EQ(source.delimiter, '^');
    for (const kxsrc::Message &m : source.messages)
        if (*m.id == "Fixture.TenArgs") {
            // fields[3] is the message text. In it a placeholder is two delimiters, the number and
            // one more, so "%10%1" becomes ^^10^ and ^^1^ run together: ^^10^^^1^.
            EXPECT_EQ(*m.fields[3], "^^10^^^1^ ^^2^ ^^3^ ^^4^ ^^5^ ^^6^ ^^7^ ^^8^ ^^9^ (^^1^)");
        }

    // Texts over the files' fields compile with a warning each.
    r = runMsgreg({"compile", "-o", dir.file("reg"), dir.file("src/fr.json")}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // The source lists the messages by key: Long is the fourth. Each warning
    // names the line of its field.
    const std::string written = kxtest::readText(dir.file("src/fr.json"));
    // Counts the newlines before the text and adds 1, as lines are numbered from 1. The needle has
    // to occur in the source. Working the line out here leaves the layout of the source free.
    auto lineOf = [&](const std::string &needle) {
        const size_t at = written.find(needle);
        return std::to_string(1 + std::count(written.begin(), written.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
    };
    const std::string where = "msgreg: warning: " + dir.file("src/fr.json") + ":";
    // Sorted by key the messages begin with Cleared, Described, Differing, Long, which makes Long
    // index 3. Its message counts 600 letters, a blank and the four bytes ^^1^, so 605 in all.
    EXPECT_EQ(r.err, where + lineOf("\"detail\": \"ddd") +
                         ": messages[3] (Fixture.Long): detail is 2100 bytes long; MRContent.text2 holds 2047, so "
                         "the library leaves that field empty\n" +
                         where + lineOf("\"message\": \"mmm") +
                         ": messages[3] (Fixture.Long): message is 605 bytes long; MRContent.message holds 511, so "
                         "the library leaves that field empty\n");
    {
        kxtest::ScopedEnv path("MSGREGFILEPATH", dir.file("reg").c_str());
        // Long would come back with empty fields, so it is taken out before the lookups; erasing
        // it from a copy leaves original whole for the comparison below.
        Json fits = original;
        fits["Messages"].erase("Long");
        expectLookups(fits, "fr", "family");
        expectMessageIdLookups(fits, "fr", dir.file("reg"), dir.path(), "family");
    }

    // Export gives the document back; only MessageSeverity is added where the
    // registry had the old Severity alone, as the schema requires it.
    r = runMsgreg({"export", "redfish", "-o", dir.file("out.json"), dir.file("src/fr.json")}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Equality with the original, apart from one added member, covers Oem, ClearingLogic, the
    // argument descriptions and also Long, whose texts pass through the source uncut.
    Json expected = original;
    expected["Messages"]["SeverityOnly"]["MessageSeverity"] = "Critical";
    EXPECT_EQ(readJson(dir.file("out.json")), expected);

    // A source written by hand, without NumberOfArgs: counted from its
    // placeholders.
    writeText(dir.file("hand.json"), R"({"locale": "en", "x-redfish": {"registries": [{"Id": "Hand.1.0.0",
        "Name": "Hand", "Language": "en", "OwningEntity": "Example", "RegistryPrefix": "Hand",
        "RegistryVersion": "1.0.0"}]}, "messages": [
        {"id": "Hand.Three", "message": "~~3~ then ~~1~", "detail": "d", "action": "a", "category": "Hand",
         "severity": "OK"},
        {"id": "Hand.None", "message": "none", "detail": "d", "action": "a", "category": "Hand",
         "severity": "Warning"}]})");
    r = runMsgreg({"export", "redfish", "-o", dir.file("hand-out.json"), dir.file("hand.json")}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const Json hand = readJson(dir.file("hand-out.json"));
    // The number is that of the highest placeholder, 3, and not the count of placeholders, which
    // is 2: a caller must pass three arguments for ~~3~ to be filled.
    EXPECT_EQ(hand["Messages"]["Three"]["NumberOfArgs"], 3);
    EXPECT_EQ(hand["Messages"]["Three"]["Message"], "%3 then %1");
    EXPECT_EQ(hand["Messages"]["None"]["NumberOfArgs"], 0);

    if (!haveRegistries()) GTEST_SKIP() << "schema check skipped: no schema at " << kRedfishDir;
    std::string skipped;
    if (!validate({dir.file("out.json"), dir.file("hand-out.json")}, &skipped))
        GTEST_SKIP() << "schema check skipped: " << skipped;
}

// A translation imported beside English: one source per language, the
// categories numbered alike, and the translation's export its own language.
TEST(RedfishFamily, LanguagesGiveOneSourceEach) {
    kxtest::TempDir dir;
    // The two documents differ in language and in a single text, that of NoArgs, so a lookup of
    // that message shows which of them was served.
    Json fr = familyRegistry();
    Json en = fr;
    en["Language"] = "en-US";
    en["Messages"]["NoArgs"]["Message"] = "All is well.";
    writeText(dir.file("fr.json"), fr.dump());
    writeText(dir.file("en.json"), en.dump());
    kxtest::RunResult r =
        runMsgreg({"import", "redfish", "-o", dir.file("src"), dir.file("fr.json"), dir.file("en.json")}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(kxtest::listDir(dir.file("src")), (std::vector<std::string>{"en.json", "fr.json"}));
    r = runMsgreg({"compile", "-o", dir.file("reg"), dir.file("src/en.json"), dir.file("src/fr.json")}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    {
        kxtest::ScopedEnv path("MSGREGFILEPATH", dir.file("reg").c_str());
        EXPECT_EQ(lookUp("Fixture.NoArgs", "en", {}), "All is well.");
        EXPECT_EQ(lookUp("Fixture.NoArgs", "fr", {}), "Tout va bien.");
    }
    r = runMsgreg({"export", "redfish", "--locale", "fr", "-o", dir.file("out.json"), dir.file("src/en.json"),
                   dir.file("src/fr.json")},
                  dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    Json expected = fr;
    expected["Messages"]["SeverityOnly"]["MessageSeverity"] = "Critical";
    EXPECT_EQ(readJson(dir.file("out.json")), expected);
}

// A published registry whose message names one argument twice and another
// never ('%1' ... %1 with NumberOfArgs 2): imported, compiled and served as
// it is, with a warning naming the message at each step (an error under
// --strict), and the rest of the registry served beside it.
TEST(RedfishQuirks, FewerPlaceholdersThanNumberOfArgs) {
    kxtest::TempDir dir;
    const std::string file = dir.file("Quirk.1.0.0.json");
    writeText(file, R"({"Id": "Quirk.1.0.0", "Name": "Quirk Message Registry", "Language": "en",
 "RegistryPrefix": "Quirk", "RegistryVersion": "1.0.0", "OwningEntity": "Example",
 "Messages": {
  "Twice": {"Description": "Named twice.",
   "Message": "The value '%1' of property %1 is not valid.",
   "MessageSeverity": "Warning", "NumberOfArgs": 2, "Resolution": "None."},
  "Fine": {"Description": "As declared.", "Message": "Property %1 is %2.",
   "MessageSeverity": "OK", "NumberOfArgs": 2, "Resolution": "None."}}})");
    const std::string why = "(Quirk.Twice): the message does not use every argument of its NumberOfArgs 2: "
                            "placeholder 2 missing, so that argument is never shown";
    kxtest::RunResult r = runMsgreg({"import", "redfish", "--strict", "-o", "src", file}, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "msgreg: " + file + ":5: Messages.Twice " + why + " [--strict]\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("src")));

    r = runMsgreg({"import", "redfish", "-o", "src", file}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "en: 2 messages, delimiter ~ -> src/en.json\n");
    EXPECT_EQ(r.err, "msgreg: warning: " + file + ":5: Messages.Twice " + why + "\n");

    const std::string source = kxtest::readText(dir.file("src/en.json"));
    const size_t at = source.find("\"message\": \"The value");
    ASSERT_NE(at, std::string::npos);
    const std::string line = std::to_string(1 + std::count(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
    r = runMsgreg({"compile", "--strict", "-o", "reg", "src/en.json"}, dir.path());
    EXPECT_EQ(r.status, 2);
    // The source keeps the published order: Twice is the first message.
    EXPECT_EQ(r.err, "msgreg: src/en.json:" + line + ": messages[0] " + why + " [--strict]\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("reg")));
    r = runMsgreg({"compile", "-o", "reg", "src/en.json"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "msgreg: warning: src/en.json:" + line + ": messages[0] " + why + "\n");

    // Served as published; the second argument, never shown, is named.
    r = runMsgreg({"-r", "reg", "message", "Quirk.1.0.0.Twice", "x", "Name"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "The value 'x' of property x is not valid.\n");
    EXPECT_EQ(r.err, "msgreg: warning: message Quirk.1.0.0.Twice: 2 arguments given for placeholder 1: argument 2 "
                     "is not shown\n");
    r = runMsgreg({"-r", "reg", "message", "Quirk.Fine", "Name", "x"}, dir.path());
    EXPECT_EQ(r.out, "Property Name is x.\n");
    EXPECT_EQ(r.err, "");
}

// A registry that declares more arguments than some texts show, in two
// languages: a short and a long identifier (over the 31 bytes of
// MRContent.text1, kept after the record's items) with NumberOfArgs 2 and
// one placeholder, one without placeholders, and one whose count its text
// shows.
Json countsRegistry(const std::string &language, const std::string &word) {
    auto message = [&](const std::string &text, int count) {
        return Json{{"Description", word + " description."}, {"Message", text}, {"MessageSeverity", "OK"},
                    {"NumberOfArgs", count}, {"Resolution", word + "."}};
    };
    return Json{{"Id", "Counts.1.0.0"},
                {"Name", "Counts Message Registry"},
                {"Language", language},
                {"Description", word + " registry."},
                {"RegistryPrefix", "Counts"},
                {"RegistryVersion", "1.0.0"},
                {"OwningEntity", "Example"},
                {"Messages",
                 {{"ValveMoved", message(word + " valve %1.", 2)},
                  {"ValvePositionChangedFromOneSettingToAnother", message(word + " %1 changed.", 2)},
                  {"NothingShown", message(word + ".", 1)},
                  {"AsShown", message(word + " %1 %2.", 2)}}}};
}

// Compiled files give back every message under its own name with the
// NumberOfArgs it was published with, for every registry of the shared
// folder (whatever it holds) and for fixtures whose counts their texts do
// not show (Environmental.ValvePositionChanged is published with 2 and
// shows 1: the files used to say 1).
TEST(RedfishCompiledFiles, EveryMessageUnderItsNameWithItsNumberOfArgs) {
    kxtest::TempDir dir;
    struct Row {
        std::string name;
        std::vector<std::string> files;    // Redfish documents to import together
        std::vector<std::string> locales;  // exported from the compiled files
    };
    std::vector<Row> rows;
    const std::string published = kRedfishDir + "/registries";
    if (std::filesystem::is_directory(published)) {
        std::vector<std::string> files;
        for (const auto &e : std::filesystem::directory_iterator(published))
            if (e.path().extension() == ".json") files.push_back(e.path().string());
        std::sort(files.begin(), files.end());
        for (const std::string &f : files) rows.push_back({std::filesystem::path(f).filename().string(), {f}, {"en"}});
    }
    writeText(dir.file("counts-en.json"), countsRegistry("en", "Moved").dump(2));
    writeText(dir.file("counts-fr.json"), countsRegistry("fr", "Bougé").dump(2));
    rows.push_back({"counts the texts do not show", {dir.file("counts-en.json")}, {"en"}});
    rows.push_back({"the same in two languages", {dir.file("counts-en.json"), dir.file("counts-fr.json")}, {"en", "fr"}});
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row &row = rows[i];
        SCOPED_TRACE(row.name);
        const std::string work = dir.file("row" + std::to_string(i));
        std::filesystem::create_directory(work);
        std::vector<std::string> import = {"import", "redfish", "-o", work + "/src"};
        import.insert(import.end(), row.files.begin(), row.files.end());
        kxtest::RunResult r = runMsgreg(import, dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> compile = {"compile", "-o", work + "/reg"};
        for (const std::string &l : row.locales) compile.push_back(work + "/src/" + l + ".json");
        r = runMsgreg(compile, dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        for (size_t k = 0; k < row.locales.size(); ++k) {
            const std::string &locale = row.locales[k];
            const Json original = readJson(row.files[row.files.size() == row.locales.size() ? k : 0]);
            const std::string prefix = original["RegistryPrefix"];
            const std::string out = work + "/" + locale + ".json";
            r = runMsgreg({"export", "redfish", "--registry", work + "/reg", "--locale", locale, "--prefix", prefix,
                           "-o", out},
                          dir.path());
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err.find("its identifier is not known"), std::string::npos) << r.err;
            const Json compiled = readJson(out);
            EXPECT_EQ(compiled["Messages"].size(), original["Messages"].size()) << locale;
            for (const auto &[key, m] : original["Messages"].items()) {
                ASSERT_TRUE(compiled["Messages"].contains(key)) << locale << ": " << key;
                EXPECT_EQ(compiled["Messages"][key]["NumberOfArgs"], m["NumberOfArgs"]) << locale << ": " << key;
                EXPECT_EQ(compiled["Messages"][key]["Message"], m["Message"]) << locale << ": " << key;
            }
        }
    }
    EXPECT_GE(rows.size(), 2u);
}

// A translation that lacks messages is served in English by the compiled
// registry; its export from sources writes the same, and says so, or with
// --no-fill leaves them out and says which.
TEST(RedfishExport, TranslationLackingMessagesWritesWhatIsServed) {
    kxtest::TempDir dir;
    // Nine messages remain once Long is gone; the hand-written French source has one of them,
    // NoArgs, so the other 8 are lacking.
    Json en = familyRegistry();
    en["Language"] = "en";
    en["Messages"].erase("Long");
    writeText(dir.file("en.json"), en.dump());
    ASSERT_EQ(runMsgreg({"import", "redfish", "-o", "src", "en.json"}, dir.path()).status, 0);
    writeText(dir.file("src/fr.json"), R"({"locale": "fr", "delimiter": "^", "messages": [{"id": "Fixture.NoArgs", "storeId": true,
        "message": "Tout va bien.", "detail": "Sans argument.", "action": "Aucune.", "category": "Fixture",
        "severity": "OK"}]})");
    std::string lacking;
    std::vector<std::string> keys;
    // Builds the list that the warnings give: the keys in sorted order with the prefix, separated
    // by commas, without the one message that the translation has.
    for (const auto &[key, m] : en["Messages"].items()) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    for (const std::string &k : keys)
        if (k != "NoArgs") lacking += std::string(lacking.empty() ? "" : ", ") + "Fixture." + k;

    kxtest::RunResult r = runMsgreg(
        {"export", "redfish", "--locale", "fr", "-o", "fr-doc.json", "src/en.json", "src/fr.json"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "msgreg: warning: src/fr.json: 8 of 9 messages of registry Fixture are not translated: written "
                     "with the en text of src/en.json, as the compiled registry serves them: " + lacking + "\n");
    // What the translation lacks is filled in from the en source. That includes the registry's own
    // data, such as its version and owning entity, since the hand-written fr.json has none.
    Json expected = en;
    expected["Language"] = "fr";
    expected["Messages"]["NoArgs"]["Message"] = "Tout va bien.";
    expected["Messages"]["SeverityOnly"]["MessageSeverity"] = "Critical";
    EXPECT_EQ(readJson(dir.file("fr-doc.json")), expected);
    // Given alone, the translation is exported with the en source of its
    // tree; with none there, it says what the document cannot hold.
    r = runMsgreg({"export", "redfish", "-o", "fr-alone.json", "src/fr.json"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "msgreg: warning: src/fr.json: 8 of 9 messages of registry Fixture are not translated: written "
                     "with the en text of src/en.json, as the compiled registry serves them: " + lacking + "\n");
    EXPECT_EQ(readJson(dir.file("fr-alone.json")), expected);
    std::filesystem::create_directory(dir.file("lone"));
    std::filesystem::copy_file(dir.file("src/fr.json"), dir.file("lone/fr.json"));
    r = runMsgreg({"export", "redfish", "-o", "lone.json", "lone/fr.json"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // Three warnings for three things that the en source gave before: the messages that are
    // lacking, the version, which becomes 0.0.0, and the owning entity, which becomes Unknown.
    EXPECT_EQ(r.err, "msgreg: warning: lone/fr.json: no en source is given nor beside it: the messages this "
                     "translation lacks, which the compiled registry serves in English, are neither written nor "
                     "named; give the en source after it\n"
                     "msgreg: warning: lone/fr.json: registry Fixture: its version is not known; the document says "
                     "0.0.0\n"
                     "msgreg: warning: lone/fr.json: registry Fixture: its owning entity is not known; the document "
                     "says \"Unknown\"\n");
    EXPECT_EQ(readJson(dir.file("lone.json"))["Messages"].size(), 1u);

    // The compiled registry serves the same texts.
    ASSERT_EQ(runMsgreg({"compile", "-o", "reg", "src/en.json", "src/fr.json"}, dir.path()).status, 0);
    r = runMsgreg({"export", "redfish", "--registry", "reg", "--locale", "fr", "-o", "fr-files.json"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const Json files = readJson(dir.file("fr-files.json"));
    // Asserted before the loop, so that a missing or surplus message is reported as a difference
    // in size. Just the message texts are compared, since the compiled files do not hold the whole
    // document.
    ASSERT_EQ(files["Messages"].size(), expected["Messages"].size());
    for (const auto &[key, m] : expected["Messages"].items())
        EXPECT_EQ(files["Messages"][key]["Message"], m["Message"]) << key;

    r = runMsgreg({"export", "redfish", "--no-fill", "--locale", "fr", "-o", "fr-own.json", "src/en.json",
                   "src/fr.json"},
                  dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "msgreg: warning: src/fr.json: 8 of 9 messages of registry Fixture are not translated: left out "
                     "(--no-fill): " + lacking + "\n");
    EXPECT_EQ(readJson(dir.file("fr-own.json"))["Messages"].size(), 1u);

    // Files compiled with --no-fill serve only what they hold: their export
    // holds that, and says which messages a lookup there does not find.
    ASSERT_EQ(runMsgreg({"compile", "--no-fill", "-o", "bare", "src/en.json", "src/fr.json"}, dir.path()).status, 0);
    r = runMsgreg({"export", "redfish", "--registry", "bare", "--locale", "fr", "-o", "bare.json"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // The wording differs from the export of a source: here nothing was left out by an option of
    // the export, the files themselves lack the messages, and a lookup of them gives 295 rather
    // than English.
    EXPECT_EQ(r.err, "msgreg: warning: bare: registry Fixture: its owning entity is not known; the document says "
                     "\"Unknown\"\nmsgreg: warning: bare: 8 of 9 messages of registry Fixture are not translated: left "
                     "out: the files of \"fr\" do not hold them, so a lookup there gives 295: " + lacking + "\n");
    EXPECT_EQ(readJson(dir.file("bare.json"))["Messages"].size(), 1u);
}

// One document that import must refuse. The expected message starts with the colon after the path,
// as the path belongs to a temporary directory; then comes the line where there is one to name,
// and for malformed JSON the column too.
struct RefusalCase {
    const char *name;
    std::string text;     // the registry file
    std::string message;  // stderr after "msgreg: <path>"
};

// Replaces the ten messages with one under the key A, which is the A in the expected Messages.A.
Json oneMessage(const Json &message) {
    Json doc = familyRegistry();
    doc["Messages"] = {{"A", message}};
    return doc;
}

TEST(RedfishImport, RefusalsNameTheFileAndThePlace) {
    const Json good = {{"Message", "m %1"}, {"MessageSeverity", "OK"}, {"NumberOfArgs", 1},
                       {"Description", "d"}, {"Resolution", "r"}, {"Severity", "OK"}};
    auto with = [&](const char *field, const Json &value) {
        Json m = good;
        if (value.is_null()) m.erase(field);
        else m[field] = value;
        return oneMessage(m).dump();
    };
    auto top = [&](const char *field, const Json &value) {
        Json doc = oneMessage(good);
        if (value.is_null()) doc.erase(field);
        else doc[field] = value;
        return doc.dump();
    };
    // MessageSeverity is taken out, so that the severity comes from the older field and the error
    // must name Severity.
    auto oldSeverity = [&](const char *name) {
        Json m = good;
        m.erase("MessageSeverity");
        m["Severity"] = name;
        return oneMessage(m).dump();
    };
    const RefusalCase cases[] = {
        {"malformed_json", "{\n \"RegistryPrefix\": }",
         ":2:20: malformed JSON: syntax error while parsing value - unexpected '}'; expected '[', '{', or a literal"},
        {"not_an_object", "[1]", ": expected a MessageRegistry object, found an array"},
        {"no_prefix", top("RegistryPrefix", nullptr), ":1: a message registry needs a \"RegistryPrefix\""},
        {"dotted_prefix", top("RegistryPrefix", "Fix.ture"),
         ":1: RegistryPrefix: \"Fix.ture\" holds a dot, which separates the parts of a MessageId"},
        {"unknown_language", top("Language", "pt-BR"),
         ":1: Language: \"pt-BR\" is not a language of the registry (one of en zh fr de ja es)"},
        {"messages_not_object", top("Messages", Json::array()), ":1: Messages: expected an object, found an array"},
        {"no_message_text", with("Message", nullptr), ":1: Messages.A: a message needs a \"Message\""},
        {"message_not_text", with("Message", 5), ":1: Messages.A.Message: expected a string, found a number"},
        {"unknown_severity", with("MessageSeverity", "Fatal"),
         ":1: Messages.A.MessageSeverity: \"Fatal\" is not a severity of the registry (one of Critical, Warning, OK)"},
        {"unknown_old_severity", oldSeverity("Bad"),
         ":1: Messages.A.Severity: \"Bad\" is not a severity of the registry (one of Critical, Warning, OK)"},
        {"negative_number_of_args", with("NumberOfArgs", -1),
         ":1: Messages.A.NumberOfArgs: expected a whole number from 0, found a negative number"},
        {"number_of_args_text", with("NumberOfArgs", "1"),
         ":1: Messages.A.NumberOfArgs: expected a whole number from 0, found a string"},
        {"param_types_not_array", with("ParamTypes", "string"),
         ":1: Messages.A.ParamTypes: expected an array, found a string"},
        // A key with a dot could not be found from its MessageId: the rule
        // keeps only what follows the last dot.
        {"dotted_message_key",
         [&] {
             Json doc = familyRegistry();
             doc["Messages"] = {{"Disk.Failed", good}};
             return doc.dump();
         }(),
         ":1: Messages.Disk.Failed: the message key \"Disk.Failed\" holds a dot; a client finds a message by the "
         "text before the first and after the last dot of its MessageId, so Fixture.2.1.0.Disk.Failed would be "
         "looked up as Fixture.Failed"},
        // A placeholder above NumberOfArgs would read "NULL".
        {"placeholder_above_number_of_args", with("Message", "m %1 %3"),
         ":1: Messages.A.Message: the message does not match its NumberOfArgs 1: placeholder 3 above it; correct "
         "the text or NumberOfArgs"},
        {"four_digit_placeholder", with("Message", "m %1000"),
         ":1: Messages.A.Message: placeholder %1000 has more than three digits; a registry reads at most 999 "
         "arguments"},
        {"no_free_delimiter", with("Description", std::string(kxsrc::redfish::kDelimiterCandidates)),
         ":1: Messages.A: no placeholder delimiter is free: every candidate (~ ^ | # ` @ $ & * + = _ ! ;) occurs "
         "in the texts of Fixture.A; change a text so that one of them is free"},
        // A fault is named by its own line; a key given twice is refused.
        {"fault_on_its_line",
         "{\"RegistryPrefix\": \"P\", \"Language\": \"en\",\n \"Messages\": {\n  \"A\": {\"Message\": \"m\",\n"
         "   \"MessageSeverity\": \"Fatal\"}}}",
         ":4: Messages.A.MessageSeverity: \"Fatal\" is not a severity of the registry (one of Critical, Warning, OK)"},
        {"key_twice",
         "{\"RegistryPrefix\": \"P\", \"Language\": \"en\",\n \"Messages\": {\n  \"A\": {\"Message\": \"m\"},\n"
         "  \"A\": {\"Message\": \"n\"}}}",
         ":4: Messages: the field \"A\" is given twice in one object (also on line 3); keep only one"},
    };
    for (const RefusalCase &c : cases) {
        kxtest::TempDir dir;
        const std::string file = dir.file("in.json");
        writeText(file, c.text);
        kxtest::RunResult r = runMsgreg({"import", "redfish", "-o", dir.file("src"), file}, dir.path());
        EXPECT_EQ(r.status, 2) << c.name;
        EXPECT_EQ(r.err, "msgreg: " + file + c.message + "\n") << c.name;
        EXPECT_FALSE(std::filesystem::exists(dir.file("src/fr.json"))) << c.name;
    }
}

TEST(RedfishImport, RefusedInputsAcrossFiles) {
    kxtest::TempDir dir;
    const std::string a = dir.file("a.json"), b = dir.file("b.json");
    // Two copies of one document, so prefix and language are the same. That is enough for the
    // refusal, and the file given second is the one blamed.
    writeText(a, familyRegistry().dump());
    writeText(b, familyRegistry().dump());
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {"two_versions", {"import", "redfish", a, b},
         "msgreg: " + b + ":1: RegistryPrefix: registry \"Fixture\" of language \"fr\" is also imported from " + a +
             "; import one version of a registry\n"},
        {"a_directory", {"import", "redfish", dir.path()}, "msgreg: " + dir.path() + ": a directory, not a Redfish message registry file\n"},
        {"no_file", {"import", "redfish"}, "msgreg: import redfish: no registry file given (see msgreg import --help)\n"},
        {"no_format", {"import", a},
         "msgreg: import: give the format first: import redfish ... (see msgreg import --help)\n"},
    };
    for (const Case &c : cases) {
        kxtest::RunResult r = runMsgreg(c.args, dir.path());
        EXPECT_EQ(r.status, 2) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        // None of these commands names an output directory, so the working directory is listed: it
        // must hold the two inputs and nothing else.
        EXPECT_EQ(kxtest::listDir(dir.path()), (std::vector<std::string>{"a.json", "b.json"})) << c.name;
    }
}

TEST(RedfishExport, Refusals) {
    kxtest::TempDir dir;
    Json other = familyRegistry();
    // Both documents are French, so the import puts them into one source, src/fr.json, which then
    // holds two registries and cannot be exported without a choice.
    other["RegistryPrefix"] = "Other";
    writeText(dir.file("a.json"), familyRegistry().dump());
    writeText(dir.file("b.json"), other.dump());
    ASSERT_EQ(runMsgreg({"import", "redfish", "-o", "src", "a.json", "b.json"}, dir.path()).status, 0);
    writeText(dir.file("nosev.json"), R"({"locale": "en", "messages": [{"id": "P.A", "message": "m",
        "detail": "d", "action": "a", "category": "P"}]})");
    // Severities are compared as written, so "critical" in lower case is refused although Critical
    // is in the list.
    writeText(dir.file("badsev.json"), R"({"locale": "en", "messages": [{"id": "P.A", "message": "m",
        "detail": "d", "action": "a", "category": "P", "severity": "critical"}]})");
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {"several_registries", {"export", "redfish", "src/fr.json"},
         "msgreg: export redfish: src/fr.json: the source holds the registries Fixture, Other; choose one with "
         "--prefix\n"},
        {"unknown_prefix", {"export", "redfish", "--prefix", "Nope", "src/fr.json"},
         "msgreg: export redfish: src/fr.json: no registry \"Nope\" (the source holds Fixture, Other)\n"},
        {"locale_not_given", {"export", "redfish", "--locale", "de", "src/fr.json"},
         "msgreg: export redfish: no source of locale \"de\" among the sources\n"},
        {"message_without_severity", {"export", "redfish", "nosev.json"},
         "msgreg: export redfish: nosev.json: messages[0] (P.A): no severity (MessageSeverity), which a Redfish "
         "message needs\n"},
        {"severity_not_redfish", {"export", "redfish", "badsev.json"},
         "msgreg: export redfish: badsev.json: messages[0] (P.A): severity \"critical\" is not a Redfish "
         "severity (one of Critical, Warning, OK)\n"},
        {"prefix_elsewhere", {"compile", "--prefix", "P", "src/fr.json"}, "msgreg: compile takes no --prefix\n"},
    };
    for (const Case &c : cases) {
        kxtest::RunResult r = runMsgreg(c.args, dir.path());
        EXPECT_EQ(r.status, 2) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
    }
}

TEST(RedfishIdentifier, FormedFromAMessageId) {
    // The cases of the installed header's own test (message_id_test.c).
    for (const auto &[messageId, id] : kMessageIdCases)
        EXPECT_EQ(kxsrc::redfish::identifierOf(messageId), id) << messageId;
}

// A shell session of the docs: "$ msgreg ARGS" lines (words split at
// blanks, double quotes group) and what each prints.
struct Step {
    std::vector<std::string> args;
    std::string expected;
};
// A line that starts with "$ msgreg " opens a step, and another line is output of the latest one.
// Output before the first command is dropped, having no step to belong to.
std::vector<Step> sessionSteps(const std::string &block) {
    std::vector<Step> steps;
    std::istringstream lines(block);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("$ msgreg ", 0) != 0) {
            if (!steps.empty()) steps.back().expected += line + "\n";
            continue;
        }
        std::vector<std::string> words;
        std::string word;
        // any tells an empty word from no word. After a pair of quotes with nothing between them
        // it is true and an empty argument is stored; between two blanks it is false and nothing
        // is.
        bool quoted = false, any = false;
        for (char ch : line.substr(9)) {
            if (ch == '"') {
                quoted = !quoted, any = true;
            } else if (ch == ' ' && !quoted) {
                if (any) words.push_back(word);
                word.clear();
                any = false;
            } else {
                word += ch, any = true;
            }
        }
        if (any) words.push_back(word);
        steps.push_back({words, ""});
    }
    return steps;
}

// The text of the fenced block of `language` that follows `from` in `text`.
std::string blockAfter(const std::string &text, size_t from, const std::string &language) {
    const std::string fence = "```" + language + "\n";
    const size_t open = text.find(fence, from);
    // A missing block gives an empty text, which yields no steps, and the run of a session then
    // fails at its first ASSERT.
    if (open == std::string::npos) return "";
    const size_t start = open + fence.size();
    // The newline before the closing fence belongs to the block, hence the + 1. The text then ends
    // as a program's output does, and the two can be compared exactly.
    return text.substr(start, text.find("\n```", start) + 1 - start);
}

// docs/tools.md's Redfish chapter: its registry file is written as the
// chapter names it, the worked example's session runs and prints what the
// chapter shows, and then the NumberOfArgs refusal does, after the change
// the chapter describes.
TEST(RedfishDocs, WorkedExampleRuns) {
    const std::string doc = kxtest::readText(kToolsDoc);
    const size_t chapter = doc.find("\n## Redfish message registries");
    ASSERT_NE(chapter, std::string::npos);
    // The search starts at chapter + 1, as the chapter's own heading would match at once.
    // Subsections do not end the chapter, because the searched text needs a blank after two number
    // signs and they have three or four. If no chapter follows, substr takes the rest of the
    // document.
    const std::string text = doc.substr(chapter, doc.find("\n## ", chapter + 1) - chapter);
    kxtest::TempDir dir;
    const size_t example = text.find("### A worked example");
    const size_t named = text.find("File `", example);
    ASSERT_NE(named, std::string::npos);
    const std::string name = text.substr(named + 6, text.find('`', named + 6) - named - 6);
    writeText(dir.file(name), blockAfter(text, named, "json"));

    // Runs the steps in one directory, in order, since later commands can use what earlier ones
    // wrote. Standard output is joined before standard error, so a session has to show them in
    // that order.
    auto run = [&](const std::vector<Step> &steps, int status) {
        ASSERT_FALSE(steps.empty());
        for (const Step &step : steps) {
            std::string shown;
            for (const std::string &a : step.args) shown += " " + a;
            kxtest::RunResult r = runMsgreg(step.args, dir.path());
            EXPECT_EQ(r.status, status) << "msgreg" << shown << ": " << r.err;
            EXPECT_EQ(r.out + r.err, step.expected) << "msgreg" << shown;
        }
    };
    const std::vector<Step> session = sessionSteps(blockAfter(text, named, "shell-session"));
    ASSERT_GE(session.size(), 3u);
    run(session, 0);

    const size_t check = text.find("### The compiler checks NumberOfArgs");
    ASSERT_NE(check, std::string::npos);
    // Each change the section describes ("changed to `TEXT`") is made to
    // the first message, and its session runs with the status given.
    auto changeAndRun = [&](size_t from, int status) {
        // Takes the text in backticks after "changed to", puts it into the source that the worked
        // example left, runs the next session and expects one status for all of its commands. The
        // searches start at from, which selects the section.
        const size_t changed = text.find("changed to", from);
        ASSERT_NE(changed, std::string::npos);
        const size_t open = text.find('`', changed) + 1;
        const std::string newText = text.substr(open, text.find('`', open) - open);
        kxsrc::LocaleSource source = kxsrc::readSource(dir.file("src/en.json"));
        ASSERT_FALSE(source.messages.empty());
        // Writes over the text of the first message. The second call replaces what the first put
        // there, so the refused text does not stay in the source.
        source.messages[0].fields[3] = newText;
        writeText(dir.file("src/en.json"), kxsrc::writeSource(source));
        run(sessionSteps(blockAfter(text, changed, "shell-session")), status);
    };
    changeAndRun(check, 2);
    // A text that names fewer placeholders than NumberOfArgs compiles and is
    // served, with its warnings.
    const size_t fewer = text.find("#### Fewer placeholders than NumberOfArgs", check);
    ASSERT_NE(fewer, std::string::npos);
    changeAndRun(fewer, 0);
}

}  // namespace

namespace {

// Every number an import gives, by what it numbers: "category Base" (the CAT
// record and the REVNUMSTR mapping of the prefix must agree), "severity OK",
// and per message "Base.Success" -> its key, category and severity numbers.
std::map<std::string, std::string> numbersOf(const std::string &sourcePath) {
    // The result maps a description to a number in text form, so whole trees can be compared at
    // once. toNumber is filled first, because the records and messages below are checked against
    // it or translated by it.
    const kxsrc::LocaleSource s = kxsrc::readSource(sourcePath);
    std::map<std::string, std::string> toNumber, numbers;
    for (const kxsrc::MapRecord &r : s.stringMap)
        if (r.mrtype == 4) toNumber[r.id.value_or("")] = r.desc.value_or("");
    for (const kxsrc::MapRecord &r : s.numericMap) {
        const std::string number = std::to_string(r.number);
        if (r.mrtype == 2) {
            const std::string prefix = r.id->substr(0, r.id->find('.'));
            numbers["category " + prefix] = number;
            // operator[] gives an empty text for a name that has no mapping, so a missing record
            // fails this comparison as well as a wrong one.
            EXPECT_EQ(toNumber[prefix], number) << sourcePath << ": " << prefix;
        } else if (r.mrtype == 5) {
            numbers["severity " + *r.id] = number;
            EXPECT_EQ(toNumber[*r.id], number) << sourcePath << ": " << *r.id;
        }
    }
    // fields[4] holds the category and fields[5] the severity, both by name, and toNumber turns
    // them into numbers. For Drive.Failed the result is 0x6FD9DFCB category 6795 severity 1.
    for (const kxsrc::Message &m : s.messages)
        numbers["message " + *m.id] = kxsrc::keyText(m.recordKey()) + " category " + toNumber[*m.fields[4]] +
                                      " severity " + toNumber[*m.fields[5]];
    return numbers;
}

}  // namespace

// A registry's numbers follow from the registry alone: imported alone into a
// tree that held others before, or with all the others, in either order, each
// number is the same. The published prefixes have their fixed small numbers,
// any other prefix the one its name gives (a client may store them).
TEST(RedfishNumbers, SameInEveryTreeAndOrder) {
    kxtest::TempDir dir;
    std::vector<std::string> files;
    if (haveRegistries())
        for (const char *name : kPublished) files.push_back(kRedfishDir + "/registries/" + name);
    Json fixture = familyRegistry();
    // The language is changed to en so that this registry lands in the same source as the other
    // inputs, en.json, which is the one numbersOf reads here.
    fixture["Language"] = "en";
    files.push_back(dir.file("fixture.json"));
    writeText(files.back(), fixture.dump());
    writeText(dir.file("drive.json"), R"({"RegistryPrefix": "Drive", "Language": "en", "Messages": {
        "Failed": {"Message": "The drive failed.", "MessageSeverity": "Critical"}}})");
    files.push_back(dir.file("drive.json"));

    auto import = [&](const std::string &tree, const std::vector<std::string> &inputs) {
        std::vector<std::string> args = {"import", "redfish", "-o", dir.file(tree)};
        args.insert(args.end(), inputs.begin(), inputs.end());
        const kxtest::RunResult r = runMsgreg(args, dir.path());
        EXPECT_EQ(r.status, 0) << tree << ": " << r.err;
        return numbersOf(dir.file(tree + "/en.json"));
    };
    // One by one into one tree: each import replaces the source there.
    std::map<std::string, std::string> oneByOne;
    for (const std::string &f : files)
        for (const auto &[what, number] : import("one", {f})) {
            // emplace keeps the first number seen for a name. A severity such as Critical comes
            // with more than one import, so later imports are checked against the first.
            auto [it, fresh] = oneByOne.emplace(what, number);
            EXPECT_EQ(it->second, number) << what;
        }
    std::vector<std::string> reversed(files.rbegin(), files.rend());
    // Map equality needs the same names as well as the same numbers, so the joint imports may
    // neither lose nor add an entry against the single ones.
    EXPECT_EQ(import("all", files), oneByOne);
    EXPECT_EQ(import("reversed", reversed), oneByOne);

    // Agreement between the trees would not notice a rule that changed for all of them at once.
    // These fixed values do, and they matter to a client that has stored a number such as 6795 for
    // Drive.
    std::map<std::string, std::string> expected = {
        {"category Fixture", "46450"}, {"category Drive", "6795"},
        {"severity Critical", "1"},    {"severity Warning", "2"}, {"severity OK", "3"},
    };
    if (haveRegistries()) {
        expected["category Base"] = "1";
        expected["category ResourceEvent"] = "2";
        expected["category TaskEvent"] = "3";
    }
    for (const auto &[what, number] : expected) EXPECT_EQ(oneByOne[what], number) << what;
    EXPECT_EQ(oneByOne["message Drive.Failed"], "0x6FD9DFCB category 6795 severity 1");
}

// Two prefixes that give one number cannot share a tree: refused naming both,
// the same whichever file comes first.
TEST(RedfishNumbers, PrefixesOfOneNumberAreRefused) {
    kxtest::TempDir dir;
    // Both names lead to category number 46409. The documents are alike but for the prefix, so the
    // shared number is the one thing to refuse.
    for (const char *prefix : {"Oem175", "Oem329"})
        writeText(dir.file(std::string(prefix) + ".json"),
                  std::string(R"({"RegistryPrefix": ")") + prefix +
                      R"(", "Language": "en", "Messages": {"A": {"Message": "m"}}})");
    // The text is fixed outside the loop: Oem329 is blamed and Oem175 named as the other in both
    // orders, so the choice does not follow the order of the files.
    const std::string expected = "msgreg: " + dir.file("Oem329.json") +
                                 ":1: RegistryPrefix: registry \"Oem329\" takes category number 46409, as does "
                                 "registry \"Oem175\" of " +
                                 dir.file("Oem175.json") +
                                 " (the number follows from the prefix); import them into separate source trees\n";
    for (const auto &order : {std::vector<std::string>{"Oem175.json", "Oem329.json"},
                              std::vector<std::string>{"Oem329.json", "Oem175.json"}}) {
        const kxtest::RunResult r =
            runMsgreg({"import", "redfish", "-o", "src", dir.file(order[0]), dir.file(order[1])}, dir.path());
        EXPECT_EQ(r.status, 2) << order[0];
        EXPECT_EQ(r.err, expected) << order[0];
        EXPECT_FALSE(std::filesystem::exists(dir.file("src"))) << order[0];
    }
}
