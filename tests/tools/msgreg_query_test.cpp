// msgreg's queries over the bundled sample registry, as a user runs them:
// printed texts, exit statuses, error lines, JSON output, the library's log,
// and the library's fallback to "en".
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "msgreg_run.h"
#include "testutil.h"

namespace {

using kxtest::runMsgreg;

// A directory, not a file: tests append names such as "/mrmessages-fr.bin" to it, pass it to
// --registry or through the environment, and even use it as the working directory.
const std::string kRegistry = KX_SAMPLE_REGISTRY;

// One run of msgreg and the results it must give. The strings are compared whole, except that
// TextsStatusesAndErrorLines gives two combinations with an empty string a meaning of their own; a
// new case has to avoid them unless it wants that meaning.
struct QueryCase {
    const char *name;
    std::vector<std::string> args;
    // Exit status: 0 when the query was answered, even with a warning; 1 when the registry holds
    // no such entry; 2 for bad usage or when no registry file was found.
    int status;
    // Exact standard output. In TextsStatusesAndErrorLines an empty string together with status 0
    // means "anything but nothing", not "nothing".
    std::string out;
    // Exact standard error, with its final newline. In TextsStatusesAndErrorLines an empty string
    // together with status 2 stands for the usage text, of which only the beginning is compared.
    std::string err;
};

// Runs a table of queries against the sample registry and compares status, standard output and
// standard error of each. Checks are EXPECT, so one failing case does not hide the others, and
// each failure carries the name of its case.
TEST(MsgregQuery, TextsStatusesAndErrorLines) {
    // Two rows need a second look. Category 65539 is 65536 + 3, so its low 16 bits select category
    // 3 and the answer is "Power". DSK1001 without any argument keeps "~~1~" and "~~2~" as
    // written, while with one argument of two the absent one reads "NULL": the library treats "no
    // list" and "short list" differently, and the warnings differ with it.
    const QueryCase cases[] = {
        {"message_en", {"message", "DSK1001", "sda", "4"}, 0, "Disk sda in slot 4 has failed.\n", ""},
        {"message_fr", {"--locale", "fr", "message", "DSK1001", "sda", "4"}, 0,
         "Le disque sda de l'emplacement 4 est en panne.\n", ""},
        {"message_ja_reordered", {"-l", "ja", "message", "DSK1001", "sda", "4"}, 0,
         "スロット 4 のディスク sda に障害が発生しました。\n", ""},
        {"message_locale_with_region", {"--locale=de_DE", "message", "FAN1002", "fan3"}, 0,
         "Lüfter fan3 ist ausgefallen.\n", ""},
        // Arguments that do not fit the text's placeholders: served as the
        // library serves them, with a word on standard error.
        {"message_missing_argument", {"message", "DSK1001", "sda"}, 0, "Disk sda in slot NULL has failed.\n",
         "msgreg: warning: message DSK1001: 1 argument given for placeholders 1, 2: placeholder 2 reads \"NULL\"\n"},
        {"message_extra_argument", {"message", "FAN1002", "fan3", "x"}, 0, "Fan fan3 has failed.\n",
         "msgreg: warning: message FAN1002: 2 arguments given for placeholder 1: argument 2 is not shown\n"},
        {"message_arguments_without_placeholders", {"message", "FAN1004", "a", "b"}, 0, "Fan redundancy is lost.\n",
         "msgreg: warning: message FAN1004: 2 arguments given for no placeholder: arguments 1, 2 are not shown\n"},
        {"message_no_argument", {"message", "DSK1001"}, 0, "Disk ~~1~ in slot ~~2~ has failed.\n",
         "msgreg: warning: message DSK1001: no argument given for placeholders 1, 2: they are shown as written\n"},
        {"content_missing_argument", {"content", "FAN1002"}, 0, "",
         "msgreg: warning: message FAN1002: no argument given for placeholder 1: it is shown as written\n"},
        {"message_dash_argument", {"message", "PSU1003", "--", "PSU2", "-12"}, 0,
         "Power supply PSU2 input voltage -12 V is out of range.\n", ""},
        {"options_after_operands", {"message", "FAN1004", "-l", "es"}, 0,
         "Se ha perdido la redundancia de ventiladores.\n", ""},
        {"category", {"-l", "fr", "category", "3"}, 0, "Alimentation\n", ""},
        {"category_low_16_bits", {"category", "65539"}, 0, "Power\n", ""},
        {"severity", {"-l", "de", "severity", "1"}, 0, "Kritisch\n", ""},
        {"context", {"-l", "es", "context", "1", "3"}, 0, "Reconstruyendo\n", ""},
        {"subcategory", {"-l", "zh", "subcategory", "disk"}, 0, "磁盘驱动器\n", ""},
        {"values_severity", {"-l", "fr", "values", "severity"}, 0, "1\tCritique\n2\tAvertissement\n3\tInformation\n",
         ""},
        {"unknown_message", {"-l", "fr", "message", "NOPE1"}, 1, "",
         "msgreg: message NOPE1: not in the registry of locale \"fr\" (status 295)\n"},
        {"unknown_category", {"category", "99"}, 1, "",
         "msgreg: category 99: not in the registry of locale \"en\" (status 295)\n"},
        {"unknown_context", {"context", "9", "1"}, 1, "",
         "msgreg: context code 9/1: not in the registry of locale \"en\" (status 295)\n"},
        {"unknown_subcategory", {"subcategory", "gpu"}, 1, "",
         "msgreg: sub-category \"gpu\": not in the registry of locale \"en\" (status 295)\n"},
        {"unknown_command", {"frobnicate"}, 2, "", "msgreg: unknown command \"frobnicate\" (see msgreg --help)\n"},
        {"unknown_option", {"message", "--colour", "X"}, 2, "", "msgreg: unknown option --colour (see msgreg --help)\n"},
        {"unknown_locale", {"--locale", "pt", "message", "X"}, 2, "",
         "msgreg: unknown locale \"pt\" (one of en zh fr de ja es)\n"},
        {"option_without_value", {"message", "X", "--locale"}, 2, "", "msgreg: --locale needs a value\n"},
        {"bad_number", {"category", "seven"}, 2, "",
         "msgreg: category \"seven\" is not a number from 0 to 4294967295\n"},
        {"negative_number", {"severity", "--", "-1"}, 2, "",
         "msgreg: severity \"-1\" is not a number from 0 to 4294967295\n"},
        {"missing_operand", {"category"}, 2, "", "msgreg: usage: msgreg category N (see msgreg category --help)\n"},
        {"extra_operand", {"context", "1", "2", "3"}, 2, "",
         "msgreg: usage: msgreg context CTX N (see msgreg context --help)\n"},
        {"empty_argument", {"message", "DSK1001", "", "4"}, 2, "",
         "msgreg: argument 1 is empty: an argument list cannot carry an empty argument\n"},
        // Context codes repeat their numbers in each context: each line
        // names its context first.
        {"values_context_codes", {"-l", "de", "values", "ctxcode"}, 0,
         "1\t1\tOnline\n1\t2\tOffline\n1\t3\tWird wiederhergestellt\n1\t4\tAusgefallen\n"
         "1\t5\tVorhergesagter Ausfall\n2\t1\tVorhanden\n2\t2\tAusgefallen\n2\t3\tEingangsspannung ausgefallen\n"
         "2\t4\tNicht vorhanden\n3\t1\tVerbindung aktiv\n3\t2\tVerbindung getrennt\n3\t3\tVerbindung instabil\n"
         "4\t1\tWird heruntergeladen\n4\t2\tWird überprüft\n4\t3\tWird geschrieben\n4\t4\tAbgeschlossen\n"
         "4\t5\tFehlgeschlagen\n5\t1\tAbgemeldet\n5\t2\tZeitüberschreitung\n"
         "5\t3\tVon einem Administrator beendet\n",
         ""},
        {"values_led_icons", {"-l", "de", "values", "ledicon"}, 0, "1\tRotes Kreuz\n2\tGelbes Dreieck\n3\tBlauer Kreis\n",
         ""},
        {"values_chassis_leds_by_number", {"-l", "es", "values", "8"}, 0,
         "0\tApagado\n1\tÁmbar intermitente\n2\tÁmbar fijo\n", ""},
        {"values_chassis_led_names", {"values", "10"}, 0, "led-off\t0\nled-amber-solid\t2\nled-amber-blink\t1\n", ""},
        {"unknown_value_type", {"values", "leds"}, 2, "",
         "msgreg: values: \"leds\" is not a type (cat, subcat, revnumstr, severity, ctxcode, ledicon, chassisled, 9 "
         "or 10, or its number 2 to 10)\n"},
        {"value_type_without_records", {"values", "1"}, 2, "",
         "msgreg: values: \"1\" is not a type (cat, subcat, revnumstr, severity, ctxcode, ledicon, chassisled, 9 "
         "or 10, or its number 2 to 10)\n"},
        {"version", {"--version"}, 0, std::string("msgreg ") + KX_PROJECT_VERSION + "\n", ""},
        {"bad_log_level", {"--log", "9", "message", "X"}, 2, "",
         "msgreg: --log: \"9\" is not a log level (0-5, or off, crit, error, warn, info, debug)\n"},
        {"option_of_another_command", {"message", "--numbers", "X"}, 2, "", "msgreg: message takes no --numbers\n"},
        {"strict_outside_compile", {"dump", "--strict", "x"}, 2, "", "msgreg: dump takes no --strict\n"},
        {"no_fill_outside_compile", {"validate", "--no-fill", "x"}, 2, "", "msgreg: validate takes no --no-fill\n"},
        {"version_with_a_value", {"--version=1"}, 2, "", "msgreg: --version takes no value\n"},
        {"no_command", {}, 2, "", ""},  // the help goes to standard error
    };
    // Shared by all the cases and left without registry files, so that the answers come from the
    // directory given with --registry.
    kxtest::TempDir cwd;
    for (const QueryCase &c : cases) {
        // The registry option goes before the arguments of the case, so a case can begin with
        // options of its own. It also means that "no_command" still runs with an option, only
        // without a command.
        std::vector<std::string> args = {"--registry", kRegistry};
        args.insert(args.end(), c.args.begin(), c.args.end());
        kxtest::RunResult r = runMsgreg(args, cwd.path());
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
        // Only "content_missing_argument" takes this branch: its record has many lines, and the
        // interest of the case is the warning. Every other case, failures included, has its
        // standard output compared exactly; for statuses 1 and 2 that means it must be empty.
        if (c.out.empty() && c.status == 0)
            EXPECT_NE(r.out, "") << c.name;  // listed in full by the JSON test
        else
            EXPECT_EQ(r.out, c.out) << c.name;
        // Only "no_command" takes this branch. rfind with position 0 can match nowhere but at the
        // start, so this is a prefix test: the help may grow without breaking the case.
        if (c.status == 2 && c.err.empty())
            EXPECT_EQ(r.err.rfind("Usage: msgreg", 0), 0u) << c.name;
        else
            EXPECT_EQ(r.err, c.err) << c.name;
    }
}

// Three runs without --registry: the directory comes from the environment, then from being the
// working directory, then from neither.
TEST(MsgregQuery, RegistryFromTheEnvironmentOrTheWorkingDirectory) {
    kxtest::TempDir cwd;
    // The third argument of runMsgreg hands over the registry directory by the environment. The
    // working directory is an empty temporary one, so the text cannot have been found there.
    kxtest::RunResult viaEnv = runMsgreg({"message", "FAN1004"}, cwd.path(), kRegistry.c_str());
    EXPECT_EQ(viaEnv.status, 0) << viaEnv.err;
    EXPECT_EQ(viaEnv.out, "Fan redundancy is lost.\n");
    // Here the sample registry is itself the working directory, and neither option nor environment
    // argument names it.
    kxtest::RunResult viaCwd = runMsgreg({"severity", "2"}, kRegistry);
    EXPECT_EQ(viaCwd.status, 0) << viaCwd.err;
    EXPECT_EQ(viaCwd.out, "Warning\n");
    // The control for the two runs above: same query, but nothing leads to the sample. Status 2
    // sets "no registry at all" apart from status 1 for a missing entry; the error line itself is
    // compared in the next test.
    kxtest::RunResult none = runMsgreg({"severity", "2"}, cwd.path());
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.out, "");
}

// Where no registry file is in any place the library searches, a lookup
// says so and names the places, instead of the 295 of a missing entry.
TEST(MsgregQuery, NoRegistryFileNamesThePlacesSearched) {
    // This directory is searched as well. Registry files in it would answer the lookups below, and
    // no case could reach the "no registry file" error, so the test is skipped rather than failed.
    if (!kxtest::listDir("/usr/local/lib/msgreg").empty())
        GTEST_SKIP() << "/usr/local/lib/msgreg holds registry files on this machine";
    // The first two directories stay without files; the third receives only the French messages
    // file, so that a locale file exists while the English fallback does not.
    kxtest::TempDir cwd, empty, frOnly;
    std::filesystem::copy_file(kRegistry + "/mrmessages-fr.bin", frOnly.file("mrmessages-fr.bin"));
    // The common tail of the error lines. It fixes the order in which the places are named, and it
    // shows that a directory given with -r is reported as MSGREGFILEPATH.
    const std::string places = "the places searched (/usr/local/lib/msgreg, " + empty.path() +
                               " (MSGREGFILEPATH) and the current directory " + cwd.path() + ")";
    // The file named depends on the query: messages, numeric map for categories and their values,
    // string map for sub-categories. Locale fr_FR is shortened to "fr" in the file name and brings
    // in the English fallback, so two files are named with "neither ... nor"; a run in the default
    // locale names one. In the last case the error keeps the locale as typed, "fr_FR".
    const QueryCase cases[] = {
        {"message", {"-r", empty.path(), "message", "DSK1001"}, 2, "",
         "msgreg: message DSK1001: no registry file was found: mrmessages-en.bin is in none of " + places + "\n"},
        {"message_of_a_locale", {"-r", empty.path(), "-l", "fr_FR", "message", "DSK1001"}, 2, "",
         "msgreg: message DSK1001: no registry file was found: neither mrmessages-fr.bin nor mrmessages-en.bin is "
         "in any of " + places + "\n"},
        {"category", {"-r", empty.path(), "category", "1"}, 2, "",
         "msgreg: category 1: no registry file was found: mrnumericmap-en.bin is in none of " + places + "\n"},
        {"subcategory", {"-r", empty.path(), "subcategory", "disk"}, 2, "",
         "msgreg: sub-category \"disk\": no registry file was found: mrstringmap-en.bin is in none of " + places +
             "\n"},
        {"values", {"-r", empty.path(), "values", "cat"}, 2, "",
         "msgreg: values cat: no registry file was found: mrnumericmap-en.bin is in none of " + places + "\n"},
        // A file of the locale is a registry: its missing entry is a 295.
        {"file_of_the_locale_only", {"-r", frOnly.path(), "-l", "fr_FR", "message", "NOPE1"}, 1, "",
         "msgreg: message NOPE1: not in the registry of locale \"fr_FR\" (status 295)\n"},
    };
    // Unlike the first test, this loop adds no --registry, since each case brings its own -r, and
    // it gives empty strings no special meaning.
    for (const QueryCase &c : cases) {
        kxtest::RunResult r = runMsgreg(c.args, cwd.path());
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
    }
    // Without MSGREGFILEPATH two places are searched.
    kxtest::RunResult r = runMsgreg({"--json", "message", "DSK1001"}, cwd.path());
    // Kept without the "msgreg: " prefix and the newline because the same text is expected twice:
    // in the line on standard error and as the "error" member of the JSON object.
    const std::string line = "message DSK1001: no registry file was found: mrmessages-en.bin is in none of the places "
                             "searched (/usr/local/lib/msgreg and the current directory " + cwd.path() + ")";
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "msgreg: " + line + "\n");
    // The whole output is compared, so the key order and the indentation of 2 count too;
    // ordered_json keeps the keys in the order written here. The object carries both numbers: exit
    // status 2 of msgreg and status 295 of the library.
    EXPECT_EQ(r.out, nlohmann::ordered_json({{"error", line}, {"exit", 2}, {"status", 295}}).dump(2) + "\n");
}

// Feeds in arguments that push the text past a fixed buffer and checks the sizes in the warning. A
// cut text is still an answer, so the exit status stays 0.
TEST(MsgregQuery, ATextCutByTheBufferIsNamedWithTheSizeUsedAndNeeded) {
    kxtest::TempDir dir;
    // "Disk ~~1~ in slot ~~2~ has failed.": 27 bytes, the arguments and the
    // terminating zero.
    const std::string huge(70000, 'a'), long600(600, 'b');
    // The needed size is 27 plus the lengths of both arguments. With 70000 and 1 that is 70028,
    // over 69632; with 600 and 1 it is 628, over 512; with 480 and 1 it is 508, which fits in 512
    // and must give no warning.
    const struct {
        const char *name;
        std::vector<std::string> args;
        std::string warning;  // empty: none
    } cases[] = {
        {"message_beyond_msgregs_buffer", {"message", "DSK1001", huge, "4"},
         "msgreg: warning: message DSK1001: the text does not fit msgreg's buffer of 69632 bytes (it needs 70028 "
         "with its terminating zero): the library's answer is cut\n"},
        {"content_beyond_its_message_field", {"content", "DSK1001", long600, "4"},
         "msgreg: warning: message DSK1001: the text does not fit MRContent.message of 512 bytes (it needs 628 "
         "with its terminating zero): the library's answer is cut\n"},
        {"content_numbers", {"content", "--numbers", "DSK1001", long600, "4"},
         "msgreg: warning: message DSK1001: the text does not fit MRContentWN.message of 512 bytes (it needs 628 "
         "with its terminating zero): the library's answer is cut\n"},
        {"content_that_fits", {"content", "DSK1001", std::string(480, 'c'), "4"}, ""},
    };
    // The registry comes by the environment here, so the argument lists hold only the command and
    // what belongs to it.
    for (const auto &c : cases) {
        const kxtest::RunResult r = runMsgreg(c.args, dir.path(), kRegistry.c_str());
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(r.err, c.warning) << c.name;
        // The answer is printed as the library gave it.
        const bool cut = !c.warning.empty();
        // The last argument is always the slot "4" and the one before it the disk name, with or
        // without --numbers; a new case has to keep that order. The full sentence must be missing
        // from the output exactly when a warning is expected.
        EXPECT_EQ(r.out.find("Disk " + c.args[c.args.size() - 2] + " in slot 4 has failed.") == std::string::npos, cut)
            << c.name;
    }
}

// Compiles a registry whose stored texts are too long on their own, without any arguments, and
// checks that each field that cannot hold its text is named, in both forms of the content record.
TEST(MsgregQuery, StoredTextsLongerThanTheirContentFieldAreNamed) {
    kxtest::TempDir dir;
    // One message with three oversized texts. Counting the terminating zero, they need 600 + 1 =
    // 601, 2100 + 1 = 2101 and 40 + 1 = 41 bytes, against fields of 512, 2048 and 32. The action
    // is short and must not be warned about. The string map gives the category "c" the value "1".
    nlohmann::json source = {{"locale", "en"},
                             {"messages", {{{"id", "LONG1"}, {"message", std::string(600, 'm')},
                                            {"detail", std::string(2100, 'd')}, {"storedId", std::string(40, 's')},
                                            {"action", "Replace it."}, {"category", "c"}}}},
                             {"stringMap", {{{"type", "REVNUMSTR"}, {"id", "c"}, {"desc", "1"}}}}};
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before msgreg reads it in the next one.
    std::ofstream(dir.file("en.json")) << source.dump();
    // Fatal on failure, because every run below needs the compiled registry. "reg" and "en.json"
    // are relative to the working directory passed to runMsgreg.
    ASSERT_EQ(runMsgreg({"compile", "-o", "reg", "en.json"}, dir.path()).status, 0);
    const std::string reg = dir.file("reg");
    // Builds one expected warning line. The size needed includes the terminating zero, so callers
    // pass the length of the text plus 1.
    auto line = [](const std::string &content, const std::string &field, size_t room, size_t needs,
                   const char *ends) {
        return "msgreg: warning: message LONG1: " + field + " does not fit " + content + " of " +
               std::to_string(room) + " bytes (it needs " + std::to_string(needs) + " with its terminating zero): " +
               ends + "\n";
    };
    // Two different outcomes of the same problem: the message text is cut to its field, while a
    // storedId or detail that does not fit is dropped entirely.
    const char *cut = "the library's answer is cut", *empty = "the library leaves the field empty";
    kxtest::RunResult r = runMsgreg({"content", "LONG1"}, dir.path(), reg.c_str());
    EXPECT_EQ(r.status, 0);
    // The three warnings must come in this order and with nothing between them, as they are
    // compared as one string. The record's text1 carries the storedId and text2 the detail.
    EXPECT_EQ(r.err, line("MRContent.message", "the text", 512, 601, cut) +
                         line("MRContent.text1", "its storedId", 32, 41, empty) +
                         line("MRContent.text2", "its detail", 2048, 2101, empty));
    // The same record with numbers goes through MRContentWN, whose text fields have the same
    // sizes; only the name of the structure changes in the warnings.
    r = runMsgreg({"content", "--numbers", "LONG1"}, dir.path(), reg.c_str());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, line("MRContentWN.message", "the text", 512, 601, cut) +
                         line("MRContentWN.text1", "its storedId", 32, 41, empty) +
                         line("MRContentWN.text2", "its detail", 2048, 2101, empty));
    // The message itself fits msgreg's own buffer.
    r = runMsgreg({"message", "LONG1"}, dir.path(), reg.c_str());
    // The 601 bytes that overflow the 512 of a content record are far below the 69632 of the
    // buffer used for "message", so the text arrives whole and without a warning.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, std::string(600, 'm') + "\n");
}

// Fixes the printed layout of a content record, line by line, in its two forms, and the behaviour
// for an unknown ID.
TEST(MsgregQuery, ContentRecords) {
    kxtest::TempDir cwd;
    // With French selected, detail, message and action are translated, but category, severity,
    // ledIcon and chassisLed stay identifiers such as "cooling" and "led-amber-blink", the same in
    // any locale a script may run under.
    kxtest::RunResult texts = runMsgreg({"-r", kRegistry, "-l", "fr", "content", "FAN1001", "fan2", "800", "1200"},
                                        cwd.path());
    EXPECT_EQ(texts.status, 0) << texts.err;
    EXPECT_EQ(texts.out,
              "storedId:   FAN1001\n"
              "detail:     Le ventilateur ralentit, ce qui précède souvent une panne.\n"
              "message:    Le ventilateur fan2 tourne à 800 tr/min, sous sa limite basse de 1200 tr/min.\n"
              "category:   cooling\n"
              "severity:   warning\n"
              "action:     Nettoyez l'entrée d'air du ventilateur et remplacez-le si sa vitesse reste basse.\n"
              "ledIcon:    icon-warning\n"
              "chassisLed: led-amber-blink\n");
    // With --numbers those four fields turn into numbers that the other queries explain: category
    // 3 is "Power", severity 1 is the critical one, and chassisLed 2 is "led-amber-solid" in the
    // list of value type 10.
    kxtest::RunResult numbers =
        runMsgreg({"-r", kRegistry, "content", "--numbers", "PSU1004"}, cwd.path());
    EXPECT_EQ(numbers.status, 0) << numbers.err;
    EXPECT_EQ(numbers.out,
              "storedId:   PSU1004\n"
              "detail:     The system runs on a single power supply; its failure would power the system off.\n"
              "message:    Power supply redundancy is lost.\n"
              "category:   3\n"
              "severity:   1\n"
              "action:     Restore or replace the failed power supply.\n"
              "ledIcon:    1\n"
              "chassisLed: 2\n");
    // An unknown ID must not print an empty record: standard output stays empty and only the error
    // line appears.
    kxtest::RunResult missing = runMsgreg({"-r", kRegistry, "content", "NOPE1"}, cwd.path());
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "msgreg: message NOPE1: not in the registry of locale \"en\" (status 295)\n");
}

// Checks the JSON form of several queries by parsing it, so key order and spacing do not matter
// here. The status is asserted before each parse, so that a failed run is reported with its error
// line and not as a parse exception.
TEST(MsgregQuery, JsonForScripts) {
    kxtest::TempDir cwd;
    using nlohmann::json;
    kxtest::RunResult m = runMsgreg({"-r", kRegistry, "--json", "-l", "ja", "message", "SES1000", "root", "10.0.0.7"},
                                    cwd.path());
    ASSERT_EQ(m.status, 0) << m.err;
    json doc = json::parse(m.out);
    // The Japanese text puts the arguments in its own order or place, while "args" below must list
    // them as they were given.
    EXPECT_EQ(doc["text"], "ユーザー root が 10.0.0.7 からログインしました。");
    EXPECT_EQ(doc["locale"], "ja");
    EXPECT_EQ(doc["id"], "SES1000");
    EXPECT_EQ(doc["args"], json::array({"root", "10.0.0.7"}));
    EXPECT_EQ(doc["status"], 0);

    kxtest::RunResult v = runMsgreg({"-r", kRegistry, "--json", "values", "cat"}, cwd.path());
    ASSERT_EQ(v.status, 0) << v.err;
    doc = json::parse(v.out);
    // Fatal on a wrong count, since the checks below rely on the first and last index. In the
    // value lists an "id" is a string, even where it holds a number.
    ASSERT_EQ(doc["values"].size(), 7u);
    EXPECT_EQ(doc["values"][0], json({{"id", "1"}, {"desc", "Storage"}}));
    EXPECT_EQ(doc["values"][6], json({{"id", "7"}, {"desc", "Security"}}));

    // Context codes are numbered afresh in each context, so these entries carry an extra "context"
    // member, which is a number while "id" remains a string.
    v = runMsgreg({"-r", kRegistry, "--json", "values", "ctxcode"}, cwd.path());
    ASSERT_EQ(v.status, 0) << v.err;
    doc = json::parse(v.out);
    EXPECT_EQ(doc["type"], "ctxcode");
    ASSERT_GE(doc["values"].size(), 3u);
    EXPECT_EQ(doc["values"][0], json({{"context", 1}, {"id", "1"}, {"desc", "Online"}}));
    EXPECT_EQ(doc["values"][2], json({{"context", 1}, {"id", "3"}, {"desc", "Rebuilding"}}));
    // Context 1 has five codes, at indexes 0 to 4, so index 5 is the first code of context 2.
    EXPECT_EQ(doc["values"][5], json({{"context", 2}, {"id", "1"}, {"desc", "Present"}}));

    // In the content object, --numbers gives real JSON numbers, not strings: the comparisons with
    // 5 and 2 would fail for "5" and "2".
    kxtest::RunResult c = runMsgreg({"-r", kRegistry, "--json", "content", "--numbers", "NIC1001", "eth0"}, cwd.path());
    ASSERT_EQ(c.status, 0) << c.err;
    doc = json::parse(c.out);
    EXPECT_EQ(doc["content"]["message"], "Network link eth0 is down.");
    EXPECT_EQ(doc["content"]["category"], 5);
    EXPECT_EQ(doc["content"]["severity"], 2);

    kxtest::RunResult ctx = runMsgreg({"-r", kRegistry, "--json", "-l", "de", "context", "5", "2"}, cwd.path());
    ASSERT_EQ(ctx.status, 0) << ctx.err;
    doc = json::parse(ctx.out);
    EXPECT_EQ(doc["text"], "Zeitüberschreitung");
    // A query with two operands reports both in a "key" object, as numbers, in place of the single
    // "id" of a message.
    EXPECT_EQ(doc["key"], json({{"context", 5}, {"number", 2}}));
}

// Checks which stream the library's log lines reach, that only the user's own query is logged, and
// that nothing is logged without --log.
TEST(MsgregQuery, LogShowsTheLibrarysOwnLines) {
    kxtest::TempDir cwd;
    kxtest::RunResult r = runMsgreg({"-r", kRegistry, "--log", "debug", "message", "FAN1004"}, cwd.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // The search begins at the closing bracket, so whatever the library writes before it may vary
    // from run to run. Debug lines arrive on standard output, in front of the answer.
    EXPECT_NE(r.out.find("] debug: MRGetMessageByMsgID: entry\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("] debug: MRGetMessageByMsgID: exit status: 0\n"), std::string::npos) << r.out;
    // The line about the opened file is written at level CRIT, and unlike the debug lines it goes
    // to standard error; a script cannot take output there as a failure while logging is on.
    EXPECT_NE(r.err.find("] CRIT : FILE opened " + kRegistry + "/mrmessages-en.bin in openRegistryFile2\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("Fan redundancy is lost.\n"), std::string::npos);
    // Only the lines of that one query: msgreg's own questions (the text's
    // placeholders) do not show.
    size_t entries = 0;
    // Each search starts one character after the previous hit, so the loop moves on and ends at
    // npos. The word "entry" keeps the matching "exit status" line from being counted.
    for (size_t at = r.out.find("MRGetMessageByMsgID: entry"); at != std::string::npos;
         at = r.out.find("MRGetMessageByMsgID: entry", at + 1))
        ++entries;
    EXPECT_EQ(entries, 1u) << r.out;
    // Without --log the library is quiet on the console.
    kxtest::RunResult quiet = runMsgreg({"-r", kRegistry, "message", "FAN1004"}, cwd.path());
    EXPECT_EQ(quiet.out, "Fan redundancy is lost.\n");
    EXPECT_EQ(quiet.err, "");
}

// Removes one file from a copy of the registry and checks that only the queries that need this
// file fall back to English.
TEST(MsgregQuery, LocaleWithoutAFileFallsBackToEnglish) {
    // The sample without the German messages file.
    kxtest::TempDir reg, cwd;
    // Works on a copy in a temporary directory, because the sample registry is shared with the
    // other tests.
    for (const auto &e : std::filesystem::directory_iterator(kRegistry))
        if (e.path().filename() != "mrmessages-de.bin")
            std::filesystem::copy_file(e.path(), reg.file(e.path().filename().string()));
    // Logging at warn level makes the fallback visible: the answer alone would show English text
    // but not that the German file was tried first.
    kxtest::RunResult r = runMsgreg({"-r", reg.path(), "-l", "de", "--log", "warn", "message", "FAN1002", "fan3"},
                                    cwd.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("] warn : getMrRecordByCRC: openMrDBHandle failed for locale: de\n"), std::string::npos)
        << r.out;
    // The log lines share standard output with the answer and come before it, so only the end of
    // the output is compared.
    EXPECT_EQ(r.out.substr(r.out.size() - std::string("Fan fan3 has failed.\n").size()), "Fan fan3 has failed.\n");
    // The other German files are still there and still German.
    kxtest::RunResult cat = runMsgreg({"-r", reg.path(), "-l", "de", "category", "2"}, cwd.path());
    // Categories live in the numeric map and not in the messages file, so the fallback is decided
    // per file, not once for the whole locale.
    EXPECT_EQ(cat.out, "Kühlung\n");
}

// With --json a failure is a JSON object on standard output, with the exit
// status (and the library's status when a lookup gave it); the line on
// standard error stays.
TEST(MsgregQuery, JsonFailures) {
    // The "bad_option" pair matters for the parser: JSON is expected even when the faulty option
    // stands before --json, so the error cannot be written as if --json had not been given.
    const struct {
        const char *name;
        std::vector<std::string> args;
        int exit;
        std::string error;
        int libraryStatus;  // 0: none in the object
    } cases[] = {
        {"not_found", {"-r", kRegistry, "--json", "-l", "fr", "message", "NOPE1"}, 1,
         "message NOPE1: not in the registry of locale \"fr\" (status 295)", 295},
        {"bad_usage", {"--json", "category", "seven"}, 2, "category \"seven\" is not a number from 0 to 4294967295", 0},
        {"bad_option_after_json", {"--json", "--colour"}, 2, "unknown option --colour (see msgreg --help)", 0},
        {"bad_option_before_json", {"--colour", "--json"}, 2, "unknown option --colour (see msgreg --help)", 0},
        {"validate_missing_file", {"--json", "validate", "/nonexistent/mrmessages-en.bin"}, 2,
         "/nonexistent/mrmessages-en.bin: cannot open: No such file or directory", 0},
        {"compile_refusal", {"--json", "compile", "-o", "out", "/nonexistent/en.json"}, 2,
         "/nonexistent/en.json: cannot open: No such file or directory", 0},
    };
    kxtest::TempDir cwd;
    for (const auto &c : cases) {
        kxtest::RunResult r = runMsgreg(c.args, cwd.path());
        EXPECT_EQ(r.status, c.exit) << c.name;
        // The same text goes to both streams: with the "msgreg: " prefix here, bare in the "error"
        // member below.
        EXPECT_EQ(r.err, "msgreg: " + c.error + "\n") << c.name;
        nlohmann::ordered_json want = {{"error", c.error}, {"exit", c.exit}};
        // Added last, because ordered_json keeps insertion order and the output is compared as
        // text. Errors found by msgreg itself have no library status, and the key must then be
        // absent, not 0.
        if (c.libraryStatus) want["status"] = c.libraryStatus;
        EXPECT_EQ(r.out, want.dump(2) + "\n") << c.name;
    }
    // "--json" after "--" is an operand, not the option.
    kxtest::RunResult r = runMsgreg({"-r", kRegistry, "message", "--", "--json"}, cwd.path());
    // Status 1 shows that "--json" was looked up as a message ID and not found; the empty standard
    // output shows that JSON mode stayed off.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
}

// Checks the top-level help and then, for each command, that both ways of asking for its help
// agree.
TEST(MsgregQuery, HelpForTheCommandAndEachSubcommand) {
    kxtest::TempDir cwd;
    kxtest::RunResult top = runMsgreg({"--help"}, cwd.path());
    EXPECT_EQ(top.status, 0);
    // Only the beginning is compared, so the rest of the help can change freely.
    EXPECT_EQ(top.out.rfind("Usage: msgreg [OPTIONS] COMMAND [ARGS...]\n", 0), 0u) << top.out;
    // Every option that each command takes is listed there.
    for (const char *option : {"--locale CODE", "--registry DIR", "--json", "--log LEVEL", "--max-input-size BYTES",
                               "--help", "--version"})
        EXPECT_NE(top.out.find(std::string(" ") + option + " "), std::string::npos) << option;
    // The list is written out by hand: a new command is covered only once its name is added here.
    for (const char *cmd : {"compile", "validate", "dump", "message", "content", "subcategory", "category", "severity",
                            "context", "values"}) {
        kxtest::RunResult r = runMsgreg({cmd, "--help"}, cwd.path());
        EXPECT_EQ(r.status, 0) << cmd;
        EXPECT_EQ(r.out.rfind(std::string("Usage: msgreg ") + cmd + " ", 0), 0u) << cmd << ": " << r.out;
        EXPECT_EQ(r.err, "") << cmd;
        kxtest::RunResult viaHelp = runMsgreg({"help", cmd}, cwd.path());
        // "msgreg help CMD" is compared with the output of "msgreg CMD --help" from the same pass,
        // so the full texts need not be repeated in the test.
        EXPECT_EQ(viaHelp.out, r.out) << cmd;
    }
}

}  // namespace
