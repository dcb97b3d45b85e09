// A msgreg built without libgettextpo (as the PowerPC package is): "po"
// says that this build has no po command and what it needs, and its help,
// manual page and completion say so instead of describing the command.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "msgreg_run.h"
#include "testutil.h"

namespace {

// The whole of standard error, program prefix and final newline included: the first test compares
// it exactly, and the second rebuilds it from the help text.
const std::string kLine =
    "msgreg: po: this msgreg is built without libgettextpo, so it has no po command; the PO files for "
    "translators (po export, po import) need a msgreg built with libgettextpo\n";

// Each call gets a fresh directory, so en.json and fr.po named below do not exist there: the
// expected answer cannot depend on reading them.
kxtest::RunResult runNoPo(const std::vector<std::string> &args) {
    kxtest::TempDir dir;
    return kxtest::runProgram(kxtest::programCommand(KX_MSGREG_NOPO_PATH, args), dir.path(), {});
}

TEST(MsgregWithoutPo, PoSaysTheBuildHasNoPoCommandAndWhatItNeeds) {
    // The argument counts are 1, 3 and 5, so the size printed on a failure tells which case it
    // was.
    for (const auto &args : std::vector<std::vector<std::string>>{
             {"po"}, {"po", "export", "en.json"}, {"po", "import", "-o", "out", "fr.po"}}) {
        const kxtest::RunResult r = runNoPo(args);
        EXPECT_EQ(r.status, 2) << args.size();
        EXPECT_EQ(r.err, kLine);
        EXPECT_EQ(r.out, "");
    }
    const kxtest::RunResult json = runNoPo({"--json", "po", "export"});
    EXPECT_EQ(json.status, 2);
    // The quote is left open after "libgettextpo", so only the start of the message is matched; it
    // carries no "msgreg: " prefix here.
    EXPECT_NE(json.out.find("\"error\": \"po: this msgreg is built without libgettextpo"), std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find("\"exit\": 2"), std::string::npos) << json.out;
}

TEST(MsgregWithoutPo, HelpManualPageAndCompletionSaySo) {
    const kxtest::RunResult help = runNoPo({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("\n  po                         not in this build: it needs libgettextpo\n"),
              std::string::npos)
        << help.out;
    EXPECT_EQ(help.out.find("po export"), std::string::npos);
    const kxtest::RunResult poHelp = runNoPo({"po", "--help"});
    EXPECT_EQ(poHelp.status, 0);
    // The help lacks the prefix and breaks the sentence once. Only the first newline becomes a
    // space, so a second break, or a missing final newline, makes the comparison fail.
    std::string flowed = "msgreg: " + poHelp.out;
    flowed[flowed.find('\n')] = ' ';
    EXPECT_EQ(flowed, kLine) << "the help is the line, in two";

    const std::string page = kxtest::readText(KX_NOPO_DIR "/msgreg.1.scd");
    EXPECT_NE(page.find("*po*\n\tNot in this build: this *msgreg* is built without libgettextpo"), std::string::npos);
    EXPECT_EQ(page.find("*po export*"), std::string::npos);
    EXPECT_EQ(page.find("; po:"), std::string::npos) << "a marker left";
    EXPECT_NE(page.find("*export redfish* [*--prefix* _P_]"), std::string::npos) << "the page's other commands";
    const std::string completion = kxtest::readText(KX_NOPO_DIR "/msgreg.bash");
    EXPECT_NE(completion.find("# This msgreg is built without libgettextpo: it has no po command.\n"), std::string::npos);
    // Matched from opening to closing quote, so a po added anywhere in the list, or a changed
    // order, fails.
    EXPECT_NE(completion.find("local commands=\"compile validate dump message content subcategory category severity "
                              "context values import export help\""),
              std::string::npos);
}

}  // namespace
