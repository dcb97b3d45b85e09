// msgreg po export and po import as translators meet them: the template names
// every translatable text, the gettext tools accept what is written, a
// translated PO file gives back its source, what is fuzzy or untranslated
// falls back to English, and what would give wrong texts is refused with the
// PO file's line. The translators' worked example of docs/tools.md runs as
// written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "msgreg_run.h"
#include "testutil.h"

namespace {

using kxtest::runMsgreg;

// The four macros come from the build. As used below, KX_SAMPLE_SOURCES is a directory with one
// JSON source per locale (en.json, fr.json and so on), KX_SAMPLE_REGISTRY a directory that is
// linked to, KX_TOOLS_DOC a text file and KX_MSGREG_DIR the directory put first on the PATH.
const std::string kSources = KX_SAMPLE_SOURCES;
const std::string kRegistry = KX_SAMPLE_REGISTRY;
const std::string kDocs = KX_TOOLS_DOC;
const std::string kProgramDir = KX_MSGREG_DIR;

// Writes the bytes as given, replacing what the file held. The stream is a temporary, so it is
// closed at the end of the statement and a program started on the next line reads the whole text.
// Binary mode matters for the cases with a byte order mark or invalid UTF-8.
void writeText(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

// Looks through the PATH directories for a file this process may execute, as a shell would find
// the program. An unset PATH is read as an empty one and gives false. An empty element, which a
// shell takes as the current directory, is passed over.
bool onPath(const char *program) {
    const char *path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    for (std::string d; std::getline(dirs, d, ':');)
        if (!d.empty() && ::access((d + "/" + program).c_str(), X_OK) == 0) return true;
    return false;
}

// Runs a shell command line in `cwd` with msgreg first on the PATH and a
// fixed date for the PO headers.
kxtest::RunResult runShell(const std::string &command, const std::string &cwd) {
    const char *path = std::getenv("PATH");
    // A named local, because the environment list below holds only its c_str() pointer: the string
    // has to live until runProgram has returned. Without a PATH of its own the test falls back to
    // the usual system directories, so that sed and the gettext tools can still be found.
    const std::string withMsgreg = kProgramDir + ":" + (path ? path : "/usr/bin:/bin");
    // SOURCE_DATE_EPOCH 0 is what the template test relies on when it expects "1970-01-01
    // 00:00+0000" in the header. LC_ALL=C keeps the messages of the shell and of the gettext tools
    // untranslated, whatever the locale of the machine that runs the tests.
    return kxtest::runProgram({"/bin/sh", "-c", command}, cwd,
                              {{"PATH", withMsgreg.c_str()},
                               {"SOURCE_DATE_EPOCH", "0"},
                               {"LC_ALL", "C"},
                               {"MSGREGFILEPATH", nullptr}});
}

// GTEST_SKIP returns from the function it stands in, so this has to be used in the test body
// itself; in a helper it would leave only the helper. A plain if instead of #if keeps the test
// bodies compiled in builds without the po command too. The do/while makes the macro one
// statement.
#define SKIP_WITHOUT_PO()                                                                 \
    do {                                                                                  \
        if (!KX_HAVE_PO) GTEST_SKIP() << "msgreg is built without libgettextpo: no po command"; \
    } while (0)

// Skips instead of failing, since the gettext programs are needed only by some tests. Like the
// macro above it returns from the enclosing function, so it goes at the top of the test, before
// anything is run.
#define SKIP_WITHOUT(program)                                                                   \
    do {                                                                                        \
        if (!onPath(program)) GTEST_SKIP() << program << " (GNU gettext) is not installed";    \
    } while (0)

// A small English source with every kind of translatable text, and records
// that have none.
const char *const kEnglish = R"({
  "locale": "en",
  "messages": [
    {"id": "PWR0001", "storeId": true, "message": "Input ~~1~ of ~~2~ lost.", "detail": "No power (100% load).",
     "action": "Check ~~1~.", "category": "power", "severity": "critical"},
    {"id": "PWR0002", "storedId": "P2", "message": "Power restored."},
    {"key": "0x00C0FFEE", "message": "Known by key."}
  ],
  "stringMap": [
    {"type": "SUBCAT", "id": "psu", "desc": "Power supply"},
    {"type": "SUBCAT", "id": "psu2", "string": "psu-b", "desc": "Second supply"},
    {"type": "REVNUMSTR", "id": "power", "desc": "1"},
    {"type": "REVNUMSTR", "id": "critical", "desc": "1"}
  ],
  "numericMap": [
    {"type": "CAT", "number": 1, "id": "1", "desc": "Power"},
    {"type": "SEVERITY", "number": 1, "id": "1", "desc": "Critical"},
    {"type": "CTXCODE", "context": 2, "number": 3, "desc": "Input lost"}
  ]
}
)";

TEST(MsgregPo, TemplateHasOneEntryPerTranslatableText) {
    SKIP_WITHOUT_PO();
    kxtest::TempDir dir;
    writeText(dir.file("en.json"), kEnglish);
    // Without -o the template goes to standard output, which is why the checks below read r.out
    // and no file.
    kxtest::RunResult r = runShell("msgreg po export en.json", dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Each translatable text, as the PO file shows it. REVNUMSTR numbers are
    // not texts for people and have no entry.
    const char *const entries[] = {
        "#. Placeholders: ~~1~ stands for argument 1, ~~2~ for argument 2.\n"
        "#. Keep each placeholder as it is; their order may change.\n"
        "#. They are the registry's own markers, not %-formats: a % is plain text.\n"
        "#. At most 511 bytes in UTF-8; a longer text is not shown.\n"
        "#. storeId: true\n"
        "#. category: \"power\"\n"
        "#. severity: \"critical\"\n"
        "#, no-c-format\n"
        "msgctxt \"PWR0001|message\"\n"
        "msgid \"Input ~~1~ of ~~2~ lost.\"\n"
        "msgstr \"\"\n",
        "#. At most 2047 bytes in UTF-8; a longer text is not shown.\n"
        "#. storeId: true\n"
        "#. category: \"power\"\n"
        "#. severity: \"critical\"\n"
        "#, no-c-format\n"
        "msgctxt \"PWR0001|detail\"\n"
        "msgid \"No power (100% load).\"\n"
        "msgstr \"\"\n",
        "#. Placeholders: ~~1~ (shown as written).\n"
        "#. Keep each placeholder as it is; their order may change.\n"
        "#. They are the registry's own markers, not %-formats: a % is plain text.\n"
        "#. At most 2047 bytes in UTF-8; a longer text is not shown.\n"
        "#. storeId: true\n"
        "#. category: \"power\"\n"
        "#. severity: \"critical\"\n"
        "#, no-c-format\n"
        "msgctxt \"PWR0001|action\"\n"
        "msgid \"Check ~~1~.\"\n",
        "#. storedId: \"P2\"\n"
        "#, no-c-format\n"
        "msgctxt \"PWR0002|message\"\n"
        "msgid \"Power restored.\"\n",
        "msgctxt \"key 0x00C0FFEE|message\"\n"
        "msgid \"Known by key.\"\n",
        "#. id: \"1\"\n"
        "#, no-c-format\n"
        "msgctxt \"CAT 1|desc\"\n"
        "msgid \"Power\"\n",
        "msgctxt \"SUBCAT psu|desc\"\n"
        "msgid \"Power supply\"\n",
        "#. id: \"psu2\"\n"
        "#. string: \"psu-b\"\n"
        "#, no-c-format\n"
        "msgctxt \"SUBCAT psu-b|desc\"\n"
        "msgid \"Second supply\"\n",
        "msgctxt \"SEVERITY 1|desc\"\n"
        "msgid \"Critical\"\n",
        "msgctxt \"CTXCODE 2/3|desc\"\n"
        "msgid \"Input lost\"\n",
    };
    // The count closes the gap that the substring checks leave: they show that the expected
    // entries are there, this shows that there are no others. kEnglish has five message texts and
    // five descriptions, so ten contexts; an entry for one of the two REVNUMSTR records would make
    // it eleven or twelve.
    size_t contexts = 0;
    // The leading newline ties the match to the start of a line, so a "msgctxt" inside a comment
    // or text is not counted. The search resumes at p + 1, which steps past the match just found.
    for (size_t p = r.out.find("\nmsgctxt "); p != std::string::npos; p = r.out.find("\nmsgctxt ", p + 1)) ++contexts;
    EXPECT_EQ(contexts, std::size(entries));
    // Each entry is looked for on its own, so the order of the entries in the file is not fixed by
    // this test. The strings without comment lines or a msgstr check just the part they show. The
    // psu2 record shows which name a context takes: its string "psu-b", while the id moves to a
    // comment.
    for (const char *e : entries) EXPECT_NE(r.out.find(e), std::string::npos) << e << "\nin:\n" << r.out;
    // A template: no language, a fuzzy header, the delimiter and a fixed date.
    for (const char *h : {"#, fuzzy\nmsgid \"\"\n", "\"Language: \\n\"\n", "\"X-Registry-Delimiter: ~\\n\"\n",
                          "\"POT-Creation-Date: 1970-01-01 00:00+0000\\n\"\n"})
        EXPECT_NE(r.out.find(h), std::string::npos) << h;
}

TEST(MsgregPo, GettextToolsAcceptWhatIsWritten) {
    SKIP_WITHOUT_PO();
    SKIP_WITHOUT("msgfmt");
    kxtest::TempDir dir;
    const std::string en = kSources + "/en.json";
    // The empty string stands for the template, which has no --locale and no translation source.
    // The other three are locales whose sample source is exported together with en.json.
    for (const char *locale : {"", "fr", "ja", "zh"}) {
        const std::string po = std::string(*locale ? locale : "template") + ".po";
        // For "fr" this gives "msgreg po export --locale fr DIR/en.json DIR/fr.json -o fr.po", for
        // the empty locale "msgreg po export DIR/en.json -o template.po" with one more space,
        // which the shell ignores. The paths are not quoted, so they must not hold spaces.
        const std::string cmd = std::string("msgreg po export ") + (*locale ? "--locale " : "") + locale + " " + en +
                                (*locale ? " " + kSources + "/" + locale + ".json" : std::string()) + " -o " + po;
        kxtest::RunResult r = runShell(cmd, dir.path());
        ASSERT_EQ(r.status, 0) << cmd << ": " << r.err;
        // Only the verdict of msgfmt is wanted, so the compiled catalog goes to /dev/null. With
        // --check it also examines the header and format strings, beyond the plain syntax.
        r = runShell("msgfmt --check -o /dev/null " + po, dir.path());
        // Status 0 is asked of all four files. Standard error is compared only for the locales
        // below, because msgfmt may warn about the unfilled header fields of a template without
        // failing.
        EXPECT_EQ(r.status, 0) << po << ": " << r.err;
        // A template's header is not filled in yet; a locale's is.
        if (*locale) {
            EXPECT_EQ(r.err, "") << po;
        }
    }
}

// Compiles en.json with one translation into `out` and returns the bytes of
// the translation's three files.
std::vector<std::vector<uint8_t>> compiled(const std::string &english, const std::string &translation,
                                           const std::string &locale, const std::string &out, const std::string &cwd) {
    kxtest::RunResult r = runMsgreg({"compile", "-o", out, english, translation}, cwd);
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function with a
    // result does not allow. After a failed compile the files are still read, and the caller's
    // comparison adds its own report.
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::vector<uint8_t>> files;
    // The order is fixed, so two results can be compared as whole vectors: element 0 is the
    // message file, 1 the string map and 2 the numeric map. English is compiled along but its
    // files are not returned.
    for (const char *stem : {"mrmessages", "mrstringmap", "mrnumericmap"})
        files.push_back(kxtest::readFile(out + "/" + stem + "-" + locale + ".bin"));
    return files;
}

TEST(MsgregPo, ExportedTranslationImportsToTheSameRegistry) {
    SKIP_WITHOUT_PO();
    const std::string en = kSources + "/en.json";
    // Each locale gets a new directory, because x.po, src, a and b are the same names in every
    // round and import merges into a source that already exists.
    for (const char *locale : {"zh", "fr", "de", "ja", "es"}) {
        kxtest::TempDir dir;
        const std::string sample = kSources + "/" + locale + ".json";
        kxtest::RunResult r = runMsgreg({"po", "export", "--locale", locale, en, sample, "-o", "x.po"}, dir.path());
        ASSERT_EQ(r.status, 0) << locale << ": " << r.err;
        // The directory is created.
        r = runMsgreg({"po", "import", "x.po", "-o", "src"}, dir.path());
        ASSERT_EQ(r.status, 0) << locale << ": " << r.err;
        // No locale is given to the import: it takes it from the header that export wrote and
        // names the file after it. The counts are those of the sample sources, so a message or a
        // description added there changes the expected 40 and 44.
        EXPECT_EQ(r.out, std::string(locale) + ": 40 of 40 messages and 44 of 44 descriptions translated -> src/" +
                             locale + ".json\n");
        // Only the texts travel: the mappings to numbers come from English.
        EXPECT_EQ(compiled(en, dir.file("src/") + locale + ".json", locale, dir.file("a"), dir.path()),
                  compiled(en, sample, locale, dir.file("b"), dir.path()))
            << locale;
    }
}

TEST(MsgregPo, DashIsStandardInputAndOutput) {
    SKIP_WITHOUT_PO();
    kxtest::TempDir dir;
    const std::string en = kSources + "/en.json", fr = kSources + "/fr.json";
    // The PO file's dates are left out: two runs may fall in two minutes.
    auto undated = [](const std::string &po) {
        // Leaves out each line with "-Date: " in it, which covers header fields such as
        // POT-Creation-Date, and keeps the rest in order. Every line gets a newline back, so both
        // sides of a comparison have to go through this function.
        std::string out;
        std::istringstream lines(po);
        for (std::string l; std::getline(lines, l);)
            if (l.find("-Date: ") == std::string::npos) out += l + "\n";
        return out;
    };
    kxtest::RunResult r = runMsgreg({"po", "export", "--locale", "fr", en, fr, "-o", "fr.po"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    r = runMsgreg({"po", "export", "--locale", "fr", en, fr, "-o", "-"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    // The same export to a file and to standard output has to give the same text, which also shows
    // that nothing else, such as a summary, is mixed into the output.
    EXPECT_EQ(undated(r.out), undated(kxtest::readText(dir.file("fr.po"))));
    // The template from an en source on standard input.
    r = kxtest::runMsgregWith({"po", "export", "-"}, dir.path(), {}, en);
    // The last argument of runMsgregWith above is the file that becomes standard input, so "-"
    // reads the bytes of en.json. The result is compared with an export that names the same file
    // as an operand.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(undated(r.out), undated(runMsgreg({"po", "export", en}, dir.path()).out));
    // A PO file from standard input, its source on standard output and the
    // summary on standard error.
    ASSERT_EQ(runMsgreg({"po", "import", "fr.po", "-o", "fr.json"}, dir.path()).status, 0);
    // The source has to equal fr.json, which was made from the PO file by name and without an
    // English operand. Neither the way the file is read nor the comparison with en.json, whose
    // texts are the ones fr.po was exported from, may change the result.
    r = kxtest::runMsgregWith({"po", "import", "-", en, "-o", "-"}, dir.path(), {}, dir.file("fr.po"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kxtest::readText(dir.file("fr.json")));
    // Since standard output carries the source here, the summary moves to standard error, with "-"
    // as the name of the destination. The comparison is exact, so a warning would fail the test as
    // well.
    EXPECT_EQ(r.err, "fr: 40 of 40 messages and 44 of 44 descriptions translated -> -\n");
    // Both the source and the JSON report would claim standard output, so the combination is
    // refused before anything is written. The check for a file called "-" makes sure that the dash
    // was not taken as an ordinary name.
    r = runMsgreg({"--json", "po", "import", "fr.po", "-o", "-"}, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "msgreg: po import: -o - and --json would both write standard output\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("-")));
}

const char *const kHeader =
    "msgid \"\"\n"
    "msgstr \"\"\n"
    "\"Language: fr\\n\"\n"
    "\"Content-Type: text/plain; charset=UTF-8\\n\"\n"
    "\n";

std::string entry(const std::string &context, const std::string &english, const std::string &translation,
                  bool fuzzy = false) {
    // The arguments are put between the quotes unescaped, so they must already be in PO syntax.
    // The case with a newline in its context uses this: it passes a backslash and an "n", which
    // the PO parser turns into a newline.
    return std::string(fuzzy ? "#, fuzzy\n" : "") + "msgctxt \"" + context + "\"\nmsgid \"" + english +
           "\"\nmsgstr \"" + translation + "\"\n\n";
}

TEST(MsgregPo, FuzzyAndUntranslatedTextsStayEnglish) {
    SKIP_WITHOUT_PO();
    kxtest::TempDir dir;
    writeText(dir.file("en.json"), kEnglish);
    // PWR0001: all three texts translated. PWR0002: fuzzy, with placeholders
    // that differ, as msgmerge leaves a changed text: not refused, not taken.
    // The keyed message:
    // untranslated. CAT 1 fuzzy, SEVERITY 1 untranslated, SUBCAT psu
    // translated.
    writeText(dir.file("fr.po"), std::string(kHeader) +
                                     "#. storeId: true\n#. category: \"power\"\n#. severity: \"critical\"\n" +
                                     entry("PWR0001|message", "Input ~~1~ of ~~2~ lost.", "Entrée ~~1~ de ~~2~ perdue.") +
                                     entry("PWR0001|detail", "No power (100% load).", "Pas de courant.") +
                                     entry("PWR0001|action", "Check ~~1~.", "Vérifiez ~~1~.") +
                                     entry("PWR0002|message", "Power restored.", "Courant ~~1~ rétabli.", true) +
                                     entry("key 0x00C0FFEE|message", "Known by key.", "") +
                                     entry("CAT 1|desc", "Power", "Alimentation", true) +
                                     entry("SEVERITY 1|desc", "Critical", "") +
                                     entry("SUBCAT psu|desc", "Power supply", "Bloc d'alimentation"));
    kxtest::RunResult r = runMsgreg({"po", "import", "fr.po", "-o", "fr.json"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // The totals count the records the PO file names, not those of en.json: three of its five
    // descriptions have an entry. A message counts as translated only when all its texts are, and
    // every record left in English is listed with the reason for it.
    EXPECT_EQ(r.out,
              "fr: 1 of 3 messages and 1 of 3 descriptions translated -> fr.json\n"
              "in English: message PWR0002 (message fuzzy)\n"
              "in English: message key 0x00C0FFEE (message untranslated)\n"
              "in English: CAT 1 (fuzzy)\n"
              "in English: SEVERITY 1 (untranslated)\n");
    r = runMsgreg({"compile", "-o", "reg", "en.json", "fr.json"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    struct Lookup {
        std::vector<std::string> args;
        std::string out;
    };
    // Each lookup asks the compiled registry for French. PWR0001 shows the arguments put into the
    // translated text; PWR0002, CAT 1 and SEVERITY 1 show the English text served where the import
    // took no translation; SUBCAT psu shows a translated description.
    const Lookup lookups[] = {
        {{"message", "PWR0001", "A", "B"}, "Entrée A de B perdue.\n"},
        {{"message", "PWR0002"}, "Power restored.\n"},
        {{"category", "1"}, "Power\n"},
        {{"severity", "1"}, "Critical\n"},
        {{"subcategory", "psu"}, "Bloc d'alimentation\n"},
    };
    for (const Lookup &l : lookups) {
        // The options for the registry and the locale go before the subcommand and its arguments,
        // which each table row holds.
        std::vector<std::string> args = {"-r", "reg", "-l", "fr"};
        args.insert(args.end(), l.args.begin(), l.args.end());
        kxtest::RunResult q = runMsgreg(args, dir.path());
        EXPECT_EQ(q.status, 0) << l.args[0] << ": " << q.err;
        EXPECT_EQ(q.out, l.out) << l.args[0];
    }

    // Into an existing source: a message now fuzzy leaves it, what the PO
    // file does not name stays.
    writeText(dir.file("old.json"), R"({"locale": "fr", "delimiter": "~", "messages": [
      {"id": "PWR0002", "storedId": "P2", "message": "Ancien texte."},
      {"id": "PWR0009", "message": "Pas dans le fichier PO."}],
      "numericMap": [{"type": "CAT", "number": 1, "id": "1", "desc": "Ancienne catégorie"}]})");
    // The output file exists this time, so the import merges into it. PWR0002 is fuzzy in the PO
    // file and its old text has to go, while PWR0009, which has no entry there, has to stay.
    r = runMsgreg({"po", "import", "fr.po", "-o", "old.json"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string merged = kxtest::readText(dir.file("old.json"));
    EXPECT_EQ(merged.find("Ancien texte."), std::string::npos) << merged;
    EXPECT_NE(merged.find("Pas dans le fichier PO."), std::string::npos) << merged;
    EXPECT_NE(merged.find("Entrée ~~1~ de ~~2~ perdue."), std::string::npos) << merged;
    // A fuzzy description keeps the English text, not the old translation.
    EXPECT_EQ(merged.find("Ancienne catégorie"), std::string::npos) << merged;
}

// One PO file that the import must turn down. The message is compared as a whole, with "msgreg: "
// before it and a newline after it, so a case allows exactly one diagnostic. The name only labels
// a failure.
struct RefusedCase {
    const char *name;
    std::string po;     // the PO file's text
    std::vector<std::string> extra;  // more arguments
    std::string message;  // standard error after "msgreg: "
};

TEST(MsgregPo, RefusedPoFilesWriteNothing) {
    SKIP_WITHOUT_PO();
    const std::string header(kHeader);  // entries start on line 6
    const std::string ok = entry("PWR0002|message", "Power restored.", "Courant rétabli.");
    const RefusedCase cases[] = {
        {"placeholder_missing", header + ok + entry("PWR0001|message", "Input ~~1~ of ~~2~ lost.", "Entrée ~~1~ perdue."),
         {},
         "fr.po:12: PWR0001|message: the translation's placeholders differ from the English text: ~~2~ is missing "
         "(the English text has ~~1~ ~~2~)"},
        // A broken placeholder is named as written: the library would read
        // "~~1 de ~" as one placeholder and never see ~~2~.
        {"placeholder_broken",
         header + entry("PWR0001|message", "Input ~~1~ of ~~2~ lost.", "Entrée ~~1 de ~~2~ perdue."), {},
         "fr.po:8: PWR0001|message: the translation's placeholders differ from the English text: \"~~1\" is broken: "
         "write ~~1~ (the English text has ~~1~ ~~2~)"},
        {"placeholders_broken_and_missing",
         header + entry("PWR0001|message", "Input ~~1~ of ~~2~ lost.", "Entrée ~~1 perdue ~~3~ ~~2."), {},
         "fr.po:8: PWR0001|message: the translation's placeholders differ from the English text: \"~~1\" and "
         "\"~~2\" are broken: write ~~1~ and ~~2~, ~~3~ is extra (the English text has ~~1~ ~~2~)"},
        // With the English source, an entry must name one of its texts.
        {"stray_message", header + ok + entry("PWR0009|message", "Gone.", "Parti."), {"en.json"},
         "fr.po:12: PWR0009|message: names no message of en.json; remove the entry, or merge the file with the "
         "current template (msgmerge)"},
        {"stray_field", header + entry("PWR0002|detail", "Restored.", "Rétabli."), {"en.json"},
         "fr.po:8: PWR0002|detail: message PWR0002 of en.json has no detail to translate; remove the entry"},
        {"stray_description", header + entry("CAT 9|desc", "Cooling", "Refroidissement"), {"en.json"},
         "fr.po:8: CAT 9|desc: names no CAT record of en.json; remove the entry, or merge the file with the current "
         "template (msgmerge)"},
        {"stray_key", header + entry("key 0x0BADF00D|message", "?", "?"), {"en.json"},
         "fr.po:8: key 0x0BADF00D|message: names no message of en.json; remove the entry, or merge the file with "
         "the current template (msgmerge)"},
        {"placeholder_extra", header + entry("PWR0001|action", "Check ~~1~.", "Vérifiez ~~1~ et ~~3~."), {},
         "fr.po:8: PWR0001|action: the translation's placeholders differ from the English text: ~~3~ is extra "
         "(the English text has ~~1~)"},
        {"placeholder_renumbered", header + entry("CTXCODE 2/3|desc", "Lost ~~1~", "Perdu ~~2~"), {},
         "fr.po:8: CTXCODE 2/3|desc: the translation's placeholders differ from the English text: ~~1~ is missing, "
         "~~2~ is extra (the English text has ~~1~)"},
        {"no_context", header + "msgid \"Power restored.\"\nmsgstr \"Courant rétabli.\"\n", {},
         "fr.po:7: an entry without a context (msgctxt); a registry PO file names the record and field of every "
         "text"},
        {"unknown_field", header + entry("PWR0002|title", "Power restored.", "Courant rétabli."), {},
         "fr.po:8: \"title\" is not a translated field (message, detail, action, or desc of a map record)"},
        {"unknown_map_type", header + entry("REVNUMSTR power|desc", "1", "1"), {},
         "fr.po:8: \"REVNUMSTR\" is not a map type with translated descriptions (SUBCAT, CAT, SEVERITY, CTXCODE, "
         "LEDICON, CHASSISLED)"},
        {"bad_context_code", header + entry("CTXCODE 3|desc", "Lost", "Perdu"), {},
         "fr.po:8: \"3\" is not CONTEXT/NUMBER"},
        {"same_context_twice", header + ok + entry("PWR0002|message", "Power is back.", "Le courant est revenu."), {},
         "fr.po:12: PWR0002|message: a second entry for this context (the first is at line 8)"},
        {"plural", header + "msgctxt \"PWR0002|message\"\nmsgid \"one\"\nmsgid_plural \"many\"\n"
                            "msgstr[0] \"un\"\nmsgstr[1] \"plusieurs\"\n",
         {}, "fr.po:9: PWR0002|message: plural forms (msgid_plural) are not used in registries"},
        {"syntax_error", header + "msgctxt \"PWR0002|message\"\nmsgid \"Power restored.\nmsgstr \"x\"\n", {},
         "fr.po:8: end-of-line within string"},
        {"syntax_errors", header + ok + "msgctxt \"PWR0001|message\"\nmsgid bogus\nmsgstr \"x\"\n", {},
         "fr.po:11: keyword \"bogus\" unknown (and 1 more: msgfmt --check -o /dev/null fr.po lists them)"},
        {"charset", "msgid \"\"\nmsgstr \"\"\n\"Language: fr\\n\"\n\"Content-Type: text/plain; charset=ISO-8859-1\\n\"\n\n" + ok,
         {},
         "fr.po: the header's charset is \"ISO-8859-1\"; registry sources are UTF-8 (convert the file with msgconv "
         "--to-code=UTF-8)"},
        {"english", "msgid \"\"\nmsgstr \"\"\n\"Language: en_US\\n\"\n\"Content-Type: text/plain; charset=UTF-8\\n\"\n\n" + ok,
         {}, "fr.po: the PO file is of \"en\", the registry's own language; edit the en source instead"},
        {"no_language", "msgid \"\"\nmsgstr \"\"\n\"Content-Type: text/plain; charset=UTF-8\\n\"\n\n" + ok, {},
         "fr.po: the header names no Language; give --locale"},
        {"locale_differs", header + ok, {"--locale", "de"},
         "fr.po: the header's Language \"fr\" differs from --locale de"},
        {"delimiter", "msgid \"\"\nmsgstr \"\"\n\"Language: fr\\n\"\n\"Content-Type: text/plain; charset=UTF-8\\n\"\n"
                      "\"X-Registry-Delimiter: ~~\\n\"\n\n" + ok,
         {}, "fr.po: X-Registry-Delimiter \"~~\" is not a single ASCII character"},
        {"bad_comment", header + "#. category: power\n" + ok, {},
         "fr.po:9: PWR0002: the extracted comment \"category: power\" does not hold a JSON string; keep the "
         "comments as msgreg po export wrote them"},
        {"invalid_utf8", header + entry("PWR0002|message", "Power restored.", "Courant r\xE9tabli."), {},
         "fr.po:8: invalid multibyte sequence"},
        // "%1" typed for the first argument: said to be no placeholder here.
        {"percent_placeholder",
         header + entry("PWR0001|message", "Input ~~1~ of ~~2~ lost.", "Entrée %1 de ~~2~ perdue."), {},
         "fr.po:8: PWR0001|message: the translation's placeholders differ from the English text: ~~1~ is missing "
         "(the English text has ~~1~ ~~2~); \"%1\" is not a placeholder here: the placeholder is ~~1~"},
        {"percent_placeholders",
         header + entry("PWR0001|message", "Input ~~1~ of ~~2~ lost.", "Entrée %1 de %2 perdue."), {},
         "fr.po:8: PWR0001|message: the translation's placeholders differ from the English text: ~~1~ ~~2~ are "
         "missing (the English text has ~~1~ ~~2~); \"%1\" and \"%2\" are not placeholders here: the placeholders "
         "are ~~1~ and ~~2~"},
        // A context holding a newline cannot forge a line of msgreg's own.
        {"newline_in_context", header + entry("X\\nmsgreg: fr: 1 of 1 messages translated|desc", "a", "b"), {},
         "fr.po:8: \"X\\nmsgreg:\" is not a map type with translated descriptions (SUBCAT, CAT, SEVERITY, CTXCODE, "
         "LEDICON, CHASSISLED)"},
    };
    // Every case runs in its own directory, so nothing that one import might write can be seen by
    // the next. en.json is there in all of them but is an operand only where the case's extra
    // arguments name it.
    for (const RefusedCase &c : cases) {
        kxtest::TempDir dir;
        writeText(dir.file("fr.po"), c.po);
        writeText(dir.file("en.json"), kEnglish);
        // The directory is made beforehand so that it can be listed afterwards. The import is told
        // to write to out/new, which does not exist, so even an empty "new" left behind by a
        // refused import shows up in the listing.
        std::filesystem::create_directory(dir.file("out"));
        // Not even the directory that would receive the source is created.
        std::vector<std::string> args = {"po", "import", "fr.po", "-o", "out/new"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        kxtest::RunResult r = runMsgreg(args, dir.path());
        EXPECT_EQ(r.status, 2) << c.name;
        EXPECT_EQ(r.err, "msgreg: " + c.message + "\n") << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_EQ(kxtest::listDir(dir.file("out")), std::vector<std::string>{}) << c.name;
    }
}

// A PO file never merged with the current template carries the old English
// texts as msgids: given the current en source, their translations are not
// taken (served in English, named "outdated"); without it the import says
// that it could not compare them.
TEST(MsgregPo, OutdatedEntriesStayEnglish) {
    SKIP_WITHOUT_PO();
    kxtest::TempDir dir;
    writeText(dir.file("en.json"), kEnglish);
    // Two msgids are old: the PWR0001 message lacks "of ~~2~", and CAT 1 says "Energy" where
    // en.json has "Power". The placeholders of each translation match its own msgid, so nothing is
    // refused and only the comparison with en.json can tell that a text is outdated.
    writeText(dir.file("fr.po"), std::string(kHeader) +
                                     entry("PWR0001|message", "Input ~~1~ lost.", "Entrée ~~1~ perdue.") +
                                     entry("PWR0001|detail", "No power (100% load).", "Pas de courant.") +
                                     entry("PWR0001|action", "Check ~~1~.", "Vérifiez ~~1~.") +
                                     entry("PWR0002|message", "Power restored.", "Courant rétabli.") +
                                     entry("CAT 1|desc", "Energy", "Énergie") +
                                     entry("SUBCAT psu|desc", "Power supply", "Bloc d'alimentation"));
    kxtest::RunResult r = runMsgreg({"po", "import", "fr.po", "en.json", "-o", "fr.json"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // One outdated text is enough to keep all of PWR0001 in English, although its detail and
    // action are current. The totals are 2 and 2 because the PO file has entries for two messages
    // and two descriptions only.
    EXPECT_EQ(r.out,
              "fr: 1 of 2 messages and 1 of 2 descriptions translated -> fr.json\n"
              "in English: message PWR0001 (message outdated)\n"
              "in English: CAT 1 (outdated)\n");
    EXPECT_EQ(r.err, "");
    r = runMsgreg({"compile", "-o", "reg", "en.json", "fr.json"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // PWR0001 gets one argument on purpose. The English text has two placeholders and shows NULL
    // for the missing one; the outdated French text has one and would give "Entrée A perdue.", so
    // the answer tells which text was compiled.
    const std::pair<std::vector<std::string>, std::string> lookups[] = {
        {{"message", "PWR0001", "A"}, "Input A of NULL lost.\n"},
        {{"message", "PWR0002"}, "Courant rétabli.\n"},
        {{"category", "1"}, "Power\n"},
        {{"subcategory", "psu"}, "Bloc d'alimentation\n"},
    };
    for (const auto &[query, out] : lookups) {
        std::vector<std::string> args = {"-r", "reg", "-l", "fr"};
        args.insert(args.end(), query.begin(), query.end());
        // The second word of the query labels a failure, so each row of the table needs at least
        // two.
        EXPECT_EQ(runMsgreg(args, dir.path()).out, out) << query[1];
    }

    // Without an en source named, the one of the tree the translation goes
    // into is compared with.
    r = runMsgreg({"po", "import", "fr.po", "-o", "beside.json"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "fr: 1 of 2 messages and 1 of 2 descriptions translated -> beside.json\n"
              "in English: message PWR0001 (message outdated)\n"
              "in English: CAT 1 (outdated)\n");
    EXPECT_EQ(r.err, "");

    // With no English source at all the outdated text would be taken: the
    // import says that nothing was compared.
    std::filesystem::create_directory(dir.file("other"));
    // The directory "other" holds no en source, so there is nothing to compare with. The same PO
    // file that gave 1 of 2 above now counts 2 of 2, and the two warnings below are the only sign
    // that outdated texts were taken.
    r = runMsgreg({"po", "import", "fr.po", "-o", "other/unchecked.json"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "fr: 2 of 2 messages and 2 of 2 descriptions translated -> other/unchecked.json\n");
    // The messages it makes are named: their entries carry no field of the
    // record, so nothing gives them a category or severity.
    EXPECT_EQ(r.err, "msgreg: warning: fr.po: 2 messages become ones of their own with no category or severity, as "
                     "no source has them: PWR0001, PWR0002; give the en source after the PO file so that a context "
                     "naming no message is refused\n"
                     "msgreg: warning: fr.po: the msgids were not compared with the English text; give the en source "
                     "after the PO file so that an outdated translation is not taken\n");

    // A PO file with nothing but its header.
    writeText(dir.file("empty.po"), kHeader);
    // A file with no entries is taken with status 0 and a source is written. The warning is what
    // sets it apart from a real import, as 0 of 0 alone could be overlooked.
    r = runMsgreg({"po", "import", "empty.po", "en.json", "-o", "empty.json"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "fr: 0 of 0 messages and 0 of 0 descriptions translated -> empty.json\n");
    EXPECT_EQ(r.err, "msgreg: warning: empty.po: the file holds only its header, no entry: nothing is translated\n");

    // The source to compare with is the English one.
    writeText(dir.file("de.json"), R"({"locale": "de"})");
    // The operand after the PO file is judged by its "locale", not by its name or place, and a
    // wrong one is refused before x.json is written.
    r = runMsgreg({"po", "import", "fr.po", "de.json", "-o", "x.json"}, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "msgreg: de.json: a source of \"de\"; give the en source after the PO file\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("x.json")));
}

TEST(MsgregPo, ExportRefusesSourcesItCannotPair) {
    SKIP_WITHOUT_PO();
    kxtest::TempDir dir;
    writeText(dir.file("en.json"), kEnglish);
    writeText(dir.file("fr.json"), R"({"locale": "fr", "messages": [{"id": "PWR0001", "message": "Entrée ~~1~ perdue."}]})");
    // en.json names no delimiter and so has "~", as the expected message says. With "#" in the
    // German source one header field could not describe both, which is why the pair is refused.
    writeText(dir.file("de.json"), R"({"locale": "de", "delimiter": "#"})");
    struct Case {
        std::vector<std::string> args;
        std::string err;
        int status;
    };
    const Case cases[] = {
        {{"fr.json"}, "msgreg: fr.json: a source of \"fr\"; po export takes the en source (give --locale for a "
                      "translation's PO file)\n", 2},
        {{"--locale", "fr", "fr.json"}, "msgreg: po export: no en source given\n", 2},
        {{"en.json", "en.json"}, "msgreg: en.json: a second en source\n", 2},
        {{"--locale", "de", "en.json", "de.json"},
         "msgreg: de.json: delimiter: \"#\" differs from \"~\" of en.json; a PO file has one delimiter\n", 2},
        {{"--locale", "en", "en.json"},
         "msgreg: po export: --locale en is the registry's own language; leave it out for a template\n", 2},
        // A translation whose placeholders differ is exported, fuzzy, so that
        // the translator sees it.
        {{"--locale", "fr", "en.json", "fr.json"},
         "msgreg: warning: fr.json: PWR0001|message: the translation's placeholders differ from the English text: "
         "~~2~ is missing (the English text has ~~1~ ~~2~); exported as fuzzy\n", 0},
    };
    // All cases name the same x.po. The last is the only one that succeeds, and the check after
    // the loop reads the file it wrote, so a case added here that also succeeds belongs before it.
    for (const Case &c : cases) {
        std::vector<std::string> args = {"po", "export", "-o", "x.po"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        kxtest::RunResult r = runMsgreg(args, dir.path());
        // The last argument labels a failure, so a case needs at least one.
        EXPECT_EQ(r.status, c.status) << c.args.back();
        EXPECT_EQ(r.err, c.err) << c.args.back();
    }
    // The flag is looked for together with the context line, because "#, fuzzy" alone could also
    // come from another entry or from a header.
    EXPECT_NE(kxtest::readText(dir.file("x.po")).find("#, fuzzy, no-c-format\nmsgctxt \"PWR0001|message\"\n"),
              std::string::npos);
}

// po import takes one PO file and at most the en source beside it: the
// usage refusal is the one it always gave.
TEST(MsgregPo, ImportTakesOnePoFile) {
    SKIP_WITHOUT_PO();
    kxtest::TempDir dir;
    // No operand and three operands: one below and one above the one or two that are allowed. None
    // of the files exists in the empty directory, so getting the usage message and not one about a
    // missing file shows that the operands are counted before any is opened.
    const std::vector<std::string> cases[] = {{}, {"fr.po", "en.json", "de.json"}};
    for (const std::vector<std::string> &operands : cases) {
        std::vector<std::string> args = {"po", "import"};
        args.insert(args.end(), operands.begin(), operands.end());
        const kxtest::RunResult r = runMsgreg(args, dir.path());
        EXPECT_EQ(r.status, 2) << operands.size();
        EXPECT_EQ(r.err, "msgreg: po import: give one PO file (see msgreg po --help)\n") << operands.size();
        EXPECT_TRUE(kxtest::listDir(dir.path()).empty()) << operands.size();
    }
}

// The worked example of the translators' chapter: each "$ " line a command,
// the lines after it what it prints on standard output and standard error.
// What an import takes with a doubt, it says: a Language with a region is
// the language's; a byte order mark (which the PO grammar has no room for)
// is left out, as JSON sources leave it out.
TEST(MsgregPo, ImportTakesRegionsAndByteOrderMarks) {
    SKIP_WITHOUT_PO();
    kxtest::TempDir dir;
    writeText(dir.file("en.json"), kEnglish);
    const std::string body = entry("PWR0002|message", "Power restored.", "Courant rétabli.");
    writeText(dir.file("plain.po"), kHeader + body);
    writeText(dir.file("bom.po"), "\xEF\xBB\xBF" + std::string(kHeader) + body);
    std::string region = kHeader;
    // Twelve is the length of "Language: fr", so just the value grows to fr_CA and the escaped
    // newline and closing quote after it stay in place.
    region.replace(region.find("Language: fr"), 12, "Language: fr_CA");
    writeText(dir.file("region.po"), region + body);

    kxtest::RunResult r = runMsgreg({"po", "import", "plain.po", "en.json", "-o", "plain.json"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    r = runMsgreg({"po", "import", "bom.po", "en.json", "-o", "bom.json"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // A byte order mark is dropped without a warning, unlike the region below, since nothing of
    // the content is lost with it.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(kxtest::readText(dir.file("bom.json")), kxtest::readText(dir.file("plain.json")));

    r = runMsgreg({"po", "import", "region.po", "en.json", "-o", "region.json"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "msgreg: warning: region.po: the header's Language \"fr_CA\" is imported as \"fr\": a registry "
                     "has one text per language, not per region or variant\n");
    // Equal to the import of the plain file, so the region leaves no trace in the source: its
    // locale is "fr", not "fr_CA".
    EXPECT_EQ(kxtest::readText(dir.file("region.json")), kxtest::readText(dir.file("plain.json")));
}

// A first import of a large registry with a few texts translated, and its
// compile: a summary of a few lines (counts per field and state, the first
// ten names), not a line per text; --verbose names every one.
TEST(MsgregPo, LargeRunsSummarise) {
    SKIP_WITHOUT_PO();
    kxtest::TempDir dir;
    std::string en = "{\"locale\": \"en\", \"messages\": [";
    std::string po = kHeader;
    // Fourteen messages, MSG100 to MSG113, four more than the ten names a summary shows. Numbers
    // starting at 100 keep all ids the same length.
    for (int i = 0; i < 14; ++i) {
        const std::string id = "MSG" + std::to_string(100 + i);
        en += std::string(i ? ", " : "") + "{\"id\": \"" + id + "\", \"message\": \"Text " + id +
              "\", \"detail\": \"Detail " + id + "\"}";
        // Two translated, one fuzzy message text, the rest untranslated.
        po += entry(id + "|message", "Text " + id, i < 3 ? "Texte " + id : "", i == 2);
        // Messages 0 and 1 are complete. Message 2 has a fuzzy text and no detail, and 3 to 13
        // have neither. That gives the counts expected below: 1 fuzzy and 11 untranslated messages
        // texts, 12 untranslated details, and 12 messages in English.
        po += entry(id + "|detail", "Detail " + id, i < 2 ? "Détail " + id : "");
    }
    en += "], \"numericMap\": [{\"type\": \"CAT\", \"number\": 1, \"id\": \"1\", \"desc\": \"Power\"}]}\n";
    po += entry("CAT 1|desc", "Power", "");
    writeText(dir.file("en.json"), en);
    writeText(dir.file("fr.po"), po);

    kxtest::RunResult r = runMsgreg({"po", "import", "fr.po", "en.json", "-o", "."}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // Twelve messages stay in English, so ten are named and "2 more" follows. The description list
    // is short enough to be given in full. The output "." is an existing directory, in which the
    // file is named after the locale.
    EXPECT_EQ(r.out, "fr: 2 of 14 messages and 0 of 1 descriptions translated -> ./fr.json\n"
                     "in English: 12 messages and 1 descriptions (message: 1 fuzzy, 11 untranslated; detail: 12 "
                     "untranslated; desc: 1 untranslated)\n"
                     "in English, messages: MSG102, MSG103, MSG104, MSG105, MSG106, MSG107, MSG108, MSG109, MSG110, "
                     "MSG111 and 2 more (--verbose names each)\n"
                     "in English, descriptions: CAT 1\n");
    r = runMsgreg({"po", "import", "--verbose", "fr.po", "en.json", "-o", "."}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("in English: message MSG102 (message fuzzy, detail untranslated)\n"), std::string::npos)
        << r.out;
    // One line for each of the 12 messages and for the one description, and two lines of summary.
    // MSG102 has two texts in English but still a single line, with both reasons in it.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2 + 12 + 1) << r.out;

    r = runMsgreg({"compile", "-o", "reg", "en.json", "fr.json"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // The import left the 12 untranslated messages out of fr.json, so the compiler finds them
    // missing. The exact comparison shows that they share one warning, cut after ten names as in
    // the import.
    EXPECT_EQ(r.err, "msgreg: warning: fr.json: 12 messages of en.json are missing: they are compiled with the en "
                     "text: MSG102, MSG103, MSG104, MSG105, MSG106, MSG107, MSG108, MSG109, MSG110, MSG111 and 2 "
                     "more (--verbose names each)\n");
    r = runMsgreg({"compile", "--verbose", "-o", "reg", "en.json", "fr.json"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 12) << r.err;
    // MSG113 is the last of the twelve and falls under "2 more" in the short form, so finding it
    // by name shows that --verbose really lifts the limit.
    EXPECT_NE(r.err.find("msgreg: warning: fr.json: message MSG113 of en.json is missing: it is compiled with the "
                         "en text\n"),
              std::string::npos)
        << r.err;
    // --verbose belongs to the commands that shorten their lists. Here it is refused as a usage
    // error instead of being ignored.
    r = runMsgreg({"validate", "--verbose", "reg"}, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "msgreg: validate takes no --verbose\n");
}

// The placeholder notes of an entry come from the template: a text that
// gains a placeholder gains its note when msgmerge brings the new template
// into a translator's file (msgmerge keeps translator comments from the old
// file, and takes extracted comments from the new one).
TEST(MsgregPo, MsgmergeBringsTheNewPlaceholderNote) {
    SKIP_WITHOUT_PO();
    SKIP_WITHOUT("msgmerge");
    kxtest::TempDir dir;
    writeText(dir.file("en.json"), R"({"locale": "en", "messages": [{"id": "A1", "message": "Disk ~~1~ failed."}]})");
    writeText(dir.file("fr.json"),
              R"({"locale": "fr", "messages": [{"id": "A1", "message": "Le disque ~~1~ est en panne."}]})");
    // Four steps joined by &&, so the first failure ends the run with its status. The French file
    // is exported while the text has one placeholder, then sed adds ~~2~ to the English source,
    // and msgmerge brings the new template into fr.po in place, without a backup file. fr.json is
    // not touched.
    kxtest::RunResult r = runShell("msgreg po export --locale fr en.json fr.json -o fr.po && "
                                   "sed -i 's/Disk ~~1~ failed/Disk ~~1~ in slot ~~2~ failed/' en.json && "
                                   "msgreg po export en.json -o new.pot && "
                                   "msgmerge --quiet --update --backup=off fr.po new.pot",
                                   dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string merged = kxtest::readText(dir.file("fr.po"));
    EXPECT_NE(merged.find("#. Placeholders: ~~1~ stands for argument 1, ~~2~ for argument 2.\n"), std::string::npos)
        << merged;
    // The old note ends with a full stop right after "argument 1", where the new one goes on with
    // a comma, so this search finds only a leftover of the old note.
    EXPECT_EQ(merged.find("Placeholders: ~~1~ stands for argument 1.\n"), std::string::npos) << merged;
}

TEST(MsgregPo, DocsWorkedExampleRuns) {
    SKIP_WITHOUT_PO();
    // The commands of the documented example use all three programs, so the test is skipped as
    // soon as one of them is missing, with its name in the message.
    for (const char *tool : {"msgmerge", "msgfmt", "msgattrib"})
        if (!onPath(tool)) GTEST_SKIP() << tool << " (GNU gettext) is not installed";
    std::istringstream doc(kxtest::readText(kDocs));
    struct Step {
        std::string command, out;
    };
    std::vector<Step> steps;
    // The three flags follow the position in the document: inside the chapter, past the example's
    // heading, inside its code block. Each one is looked at only when the one before it is set, so
    // a code block elsewhere in the document is not run.
    bool inChapter = false, atExample = false, inBlock = false;
    for (std::string line; std::getline(doc, line);) {
        // Evaluated again at every second-level heading, so the next chapter switches it off. A
        // "### " heading does not match "## ", as its third character is "#" and not a space, and
        // so leaves the chapter open.
        if (line.rfind("## ", 0) == 0) inChapter = line == "## Translators: PO files";
        if (!inChapter) continue;
        if (line == "### A worked example") atExample = true;
        if (!atExample) continue;
        // Only a bare fence counts, alone on its line and without a language name. The first one
        // opens the block and the next ends the reading, so the example has to stand in a single
        // block, the first after its heading.
        if (line == "```") {
            if (inBlock) break;
            inBlock = true;
            continue;
        }
        if (!inBlock) continue;
        // A line starting with "$ " begins a step, without those two characters. The lines after
        // it, blank ones included, become its expected output with their newlines put back. Lines
        // before the first command belong to no step and are dropped.
        if (line.rfind("$ ", 0) == 0) steps.push_back({line.substr(2), ""});
        else if (!steps.empty()) steps.back().out += line + "\n";
    }
    // If a heading or the fence in the document is changed, no steps are found and the loop below
    // would pass without running anything. Asking for at least six prevents that.
    ASSERT_GT(steps.size(), 5u) << "no worked example in " << kDocs;
    kxtest::TempDir dir;
    // The docs name the sample registry where scripts/test.sh builds it.
    std::filesystem::create_directories(dir.file("build/plain/samples"));
    // A link and not a copy: the commands find the built registry under the path the document
    // uses, relative to the temporary directory they all run in.
    std::filesystem::create_directory_symlink(kRegistry, dir.file("build/plain/samples/registry"));
    for (const Step &s : steps) {
        // All steps share one directory, so a later command can use the files an earlier one
        // wrote. The redirection puts standard error into the same stream, in the order of
        // printing, as a reader sees it in a terminal; in a pipeline it applies to the last
        // command.
        kxtest::RunResult r = runShell(s.command + " 2>&1", dir.path());
        // Every documented command has to succeed. The test stops at the first that does not,
        // since the following steps may depend on its files and would only add misleading
        // failures.
        ASSERT_EQ(r.status, 0) << s.command << ": " << r.err;
        EXPECT_EQ(r.out, s.out) << s.command;
    }
}

}  // namespace
