// Where msgreg writes and what it reads: an output that is not a regular
// file (a device, a FIFO, /dev/stdout) is written through and never
// replaced, "-" is standard output and standard input, and a compile killed
// at any moment leaves its directory with the old set of files or the new
// one, and nothing else once the next compile ran.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "msgreg_run.h"
#include "testutil.h"

namespace {

using kxtest::runMsgreg;
using kxtest::runMsgregWith;

const std::string kRegistry = KX_SAMPLE_REGISTRY;
const std::string kSources = KX_SAMPLE_SOURCES;

void writeText(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

// What a dump of the sample's en files gives: the bytes every output case
// below must receive.
std::string englishDump() {
    static const std::string text = [] {
        kxtest::TempDir dir;
        return runMsgreg({"dump", "--locale", "en", kRegistry}, dir.path()).out;
    }();
    return text;
}

// ---- Outputs that are regular files, links and "-" ----

TEST(MsgregOutput, DashIsStandardOutputForEveryCommandThatWritesOneFile) {
    kxtest::TempDir dir;
    const std::vector<std::vector<std::string>> commands = {
        {"dump", "-o", "-", "--locale", "en", kRegistry},
        {"export", "redfish", "--prefix", "storage", "-o", "-", kSources + "/en.json"},
    };
    for (const auto &args : commands) {
        std::vector<std::string> without = args;
        without.erase(without.begin() + (args[0] == "dump" ? 1 : 4), without.begin() + (args[0] == "dump" ? 3 : 6));
        const kxtest::RunResult r = runMsgreg(args, dir.path());
        EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
        EXPECT_EQ(r.out, runMsgreg(without, dir.path()).out) << args[0];
        EXPECT_FALSE(std::filesystem::exists(dir.file("-"))) << args[0] << " made a file named -";
    }
}

TEST(MsgregOutput, ALinkToARegularFileStaysALinkAndItsFileIsReplaced) {
    kxtest::TempDir dir;
    std::filesystem::create_directory(dir.file("real"));
    writeText(dir.file("real/en.json"), "old");
    std::filesystem::create_symlink("real/en.json", dir.file("link.json"));
    const kxtest::RunResult r = runMsgreg({"dump", "-o", "link.json", "--locale", "en", kRegistry}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("link.json")));
    EXPECT_EQ(kxtest::readText(dir.file("real/en.json")), englishDump());
    EXPECT_EQ(kxtest::listDir(dir.file("real")), std::vector<std::string>{"en.json"}) << "a temporary left";
    // A link whose file is not there yet: the file is made where it leads.
    std::filesystem::create_symlink("real/new.json", dir.file("dangling.json"));
    ASSERT_EQ(runMsgreg({"dump", "-o", "dangling.json", "--locale", "en", kRegistry}, dir.path()).status, 0);
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("dangling.json")));
    EXPECT_EQ(kxtest::readText(dir.file("real/new.json")), englishDump());
}

// As root in a directory others may write (/tmp): a link another user put
// at the output's name names a file of root's for the output to replace.
TEST(MsgregOutput, ALinkOfAnotherUserIsNotFollowed) {
    kxtest::TempDir dir;
    writeText(dir.file("victim"), "root's own");
    std::filesystem::create_symlink(dir.file("victim"), dir.file("out.json"));
    uid_t other = 54321;
    while (::getpwuid(other)) ++other;
    if (::lchown(dir.file("out.json").c_str(), other, other) != 0) GTEST_SKIP() << "cannot give a link away (needs root)";
    const kxtest::RunResult r = runMsgreg({"dump", "-o", "out.json", "--locale", "en", kRegistry}, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "msgreg: out.json: cannot write: out.json is a symbolic link of uid " + std::to_string(other) +
                         ", not followed\n");
    EXPECT_EQ(kxtest::readText(dir.file("victim")), "root's own");
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("out.json")));
    EXPECT_EQ(kxtest::listDir(dir.path()), (std::vector<std::string>{"out.json", "victim"}));
}

TEST(MsgregOutput, ADirectoryOutputRefusesDashAndAFileOutputRefusesADirectory) {
    kxtest::TempDir dir;
    std::filesystem::create_directory(dir.file("d"));
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"compile", "-o", "-", kSources + "/en.json"},
         "msgreg: compile -o -: compile writes a directory of files; - (standard output) stands for one file\n"},
        {{"import", "redfish", "-o", "-", "x.json"},
         "msgreg: import -o -: import writes a directory of files; - (standard output) stands for one file\n"},
        {{"dump", "-o", "d", "--locale", "en", kRegistry}, "msgreg: d: cannot rename into place: Is a directory\n"},
        {{"compile", "-o", "out", "-", "-"},
         "msgreg: - (standard input) is given more than once; it can be read only once\n"},
    };
    for (const auto &c : cases) {
        const kxtest::RunResult r = runMsgreg(c.args, dir.path());
        EXPECT_EQ(r.status, 2) << c.args[0];
        EXPECT_EQ(r.err, c.message);
    }
    EXPECT_EQ(kxtest::listDir(dir.path()), std::vector<std::string>{"d"});
}

// ---- "-" as standard input ----

TEST(MsgregInput, DashIsStandardInputForSourcesRegistriesAndRegistryFiles) {
    kxtest::TempDir dir;
    const std::string en = kSources + "/en.json";
    // compile from standard input gives the files of the named source.
    ASSERT_EQ(runMsgreg({"compile", "-o", "named", en}, dir.path()).status, 0);
    kxtest::RunResult r = runMsgregWith({"compile", "-o", "piped", "-"}, dir.path(), {}, en);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *f : {"mrmessages-en.bin", "mrstringmap-en.bin", "mrnumericmap-en.bin"})
        EXPECT_EQ(kxtest::readFile(dir.file(std::string("named/") + f)),
                  kxtest::readFile(dir.file(std::string("piped/") + f)))
            << f;
    // validate and dump read a registry file from standard input.
    const std::string messages = kRegistry + "/mrmessages-en.bin";
    r = runMsgregWith({"validate", "-"}, dir.path(), {}, messages);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("-: ok (", 0), 0u) << r.out;
    r = runMsgregWith({"dump", "--locale", "en", "-"}, dir.path(), {}, messages);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, runMsgreg({"dump", "--locale", "en", messages}, dir.path()).out);
    // export reads its source there; import a Redfish registry.
    r = runMsgregWith({"export", "redfish", "--prefix", "storage", "-"}, dir.path(), {}, en);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, runMsgreg({"export", "redfish", "--prefix", "storage", en}, dir.path()).out);
    writeText(dir.file("drive.json"),
              R"({"RegistryPrefix": "Drive", "Language": "en", "Messages": {"Failed": {"Message": "The drive failed.", "MessageSeverity": "Critical"}}})");
    r = runMsgregWith({"import", "redfish", "-o", "src", "-"}, dir.path(), {}, dir.file("drive.json"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "en: 1 messages, delimiter ~ -> src/en.json\n");
    // What standard input gives is bounded like any input.
    r = runMsgregWith({"--max-input-size", "100", "compile", "-o", "big", "-"}, dir.path(), {}, en);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "msgreg: -: larger than the input limit of 100 bytes; a larger file needs --max-input-size BYTES\n");
}

// ---- Devices, FIFOs and descriptors' names, as root ----

// The findings of a run in a child process, one line each; empty when all
// held. The child gets a mount name space of its own with a tmpfs over
// /dev, so that the device node, the FIFO and /dev/stdout there are its
// own; 77 when it cannot have one (not root).
int inPrivateDev(const std::function<std::string()> &body, std::string *findings) {
    kxtest::TempDir capture;
    const std::string report = capture.file("findings");
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::unshare(CLONE_NEWNS) != 0) ::_exit(77);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
        struct stat null;
        if (::stat("/dev/null", &null) != 0) ::_exit(77);
        if (::mount("kxtest", "/dev", "tmpfs", MS_NOSUID, "mode=0755") != 0) ::_exit(77);
        // /dev/null as a copy of the machine's (same major and minor).
        if (::mknod("/dev/null", S_IFCHR | 0666, null.st_rdev) != 0) ::_exit(77);
        if (::symlink("/proc/self/fd/1", "/dev/stdout") != 0 || ::symlink("/proc/self/fd", "/dev/fd") != 0)
            ::_exit(77);
        const std::string found = body();
        writeText(report, found);
        ::_exit(0);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        *findings = "the child did not finish";
        return 1;
    }
    *findings = kxtest::readText(report);
    return WEXITSTATUS(status);
}

struct Node {
    dev_t dev = 0;
    ino_t ino = 0;
    mode_t type = 0;
    dev_t rdev = 0;
    bool operator==(const Node &) const = default;
};
Node nodeOf(const std::string &path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {};
    return {st.st_dev, st.st_ino, static_cast<mode_t>(st.st_mode & S_IFMT), st.st_rdev};
}

TEST(MsgregOutput, DevicesFifosAndDescriptorNamesAreWrittenThroughNotReplaced) {
    std::string findings;
    const int status = inPrivateDev([] {
        std::string found;
        kxtest::TempDir dir;
        ::mkfifo("/dev/fifo", 0644);
        ::symlink("/dev/null", dir.file("to-null").c_str());
        ::symlink("/dev/stdout", dir.file("to-stdout").c_str());
        // The FIFO's reader: open before msgreg opens it to write, read after.
        const int reader = ::open("/dev/fifo", O_RDONLY | O_NONBLOCK);
        const struct {
            const char *name;
            std::string path;
            bool toStandardOutput;  // the text comes out on msgreg's standard output
            bool toFifo;
        } cases[] = {
            {"/dev/null", "/dev/null", false, false},
            {"a link to /dev/null", dir.file("to-null"), false, false},
            {"/dev/stdout", "/dev/stdout", true, false},
            {"a link to /dev/stdout", dir.file("to-stdout"), true, false},
            {"/dev/fd/1", "/dev/fd/1", true, false},
            {"a FIFO", "/dev/fifo", false, true},
        };
        for (const auto &c : cases) {
            const std::vector<std::string> watched = {"/dev/null", "/dev/stdout", "/dev/fifo", dir.file("to-null"),
                                                      dir.file("to-stdout")};
            std::map<std::string, Node> before;
            for (const std::string &w : watched) before[w] = nodeOf(w);
            for (const auto &args : std::vector<std::vector<std::string>>{
                     {"dump", "-o", c.path, "--locale", "en", kRegistry},
                     {"export", "redfish", "--prefix", "storage", "-o", c.path, kSources + "/en.json"}}) {
                const kxtest::RunResult r = runMsgreg(args, dir.path());
                const std::string expected = runMsgreg(
                    args[0] == "dump" ? std::vector<std::string>{"dump", "--locale", "en", kRegistry}
                                      : std::vector<std::string>{"export", "redfish", "--prefix", "storage",
                                                                 kSources + "/en.json"},
                    dir.path()).out;
                const std::string what = std::string(c.name) + ", " + args[0] + ": ";
                if (r.status != 0) found += what + "exit " + std::to_string(r.status) + ": " + r.err;
                if (c.toStandardOutput && r.out != expected) found += what + "standard output lacks the text\n";
                if (!c.toStandardOutput && !r.out.empty()) found += what + "printed on standard output\n";
                if (c.toFifo) {
                    std::string got(expected.size() + 1, '\0');
                    const ssize_t n = ::read(reader, got.data(), got.size());
                    if (n != static_cast<ssize_t>(expected.size()) || got.substr(0, expected.size()) != expected)
                        found += what + "the FIFO's reader did not get the text\n";
                }
                for (const std::string &w : watched)
                    if (!(nodeOf(w) == before[w])) found += what + w + " was replaced\n";
            }
        }
        if (reader >= 0) ::close(reader);
        if (kxtest::listDir(dir.path()) != std::vector<std::string>{"to-null", "to-stdout"})
            found += "a file was left in the working directory\n";
        return found;
    }, &findings);
    if (status == 77) GTEST_SKIP() << "no mount name space with device nodes (needs root)";
    ASSERT_EQ(status, 0) << findings;
    EXPECT_EQ(findings, "");
}

// ---- Compiles killed at any moment ----

// The sample's en and fr sources with another delimiter: every one of the
// six files differs from the sample's (the delimiter is in each header).
struct TwoSets {
    kxtest::TempDir dir;
    std::string oldEn = kSources + "/en.json", oldFr = kSources + "/fr.json";
    std::string newEn = dir.file("en.json"), newFr = dir.file("fr.json");
    std::map<std::string, std::vector<uint8_t>> oldSet, newSet;

    TwoSets() {
        for (const auto &[from, to] : {std::pair{oldEn, newEn}, std::pair{oldFr, newFr}}) {
            nlohmann::ordered_json doc = nlohmann::ordered_json::parse(kxtest::readText(from));
            doc["delimiter"] = "^";
            writeText(to, doc.dump());
        }
        oldSet = compiled({oldEn, oldFr});
        newSet = compiled({newEn, newFr});
    }
    std::map<std::string, std::vector<uint8_t>> compiled(const std::vector<std::string> &sources) const {
        kxtest::TempDir out;
        std::vector<std::string> args = {"compile", "-o", out.path()};
        args.insert(args.end(), sources.begin(), sources.end());
        const kxtest::RunResult r = runMsgreg(args, out.path());
        EXPECT_EQ(r.status, 0) << r.err;
        return filesOf(out.path());
    }
    static std::map<std::string, std::vector<uint8_t>> filesOf(const std::string &dir) {
        std::map<std::string, std::vector<uint8_t>> files;
        for (const std::string &name : kxtest::listDir(dir))
            if (name[0] != '.') files[name] = kxtest::readFile(dir + "/" + name);
        return files;
    }
    // "old", "new", or what the directory holds instead.
    std::string setIn(const std::string &dir) const {
        const auto files = filesOf(dir);
        if (files == oldSet) return "old";
        if (files == newSet) return "new";
        std::string mix = "a mix:";
        for (const auto &[name, bytes] : files)
            mix += " " + name + (bytes == oldSet.at(name) ? "=old" : bytes == newSet.at(name) ? "=new" : "=other");
        return mix;
    }
    static std::vector<std::string> hidden(const std::string &dir) {
        std::vector<std::string> names;
        for (const std::string &name : kxtest::listDir(dir))
            if (name[0] == '.') names.push_back(name);
        return names;
    }
};

kxtest::RunResult compileStoppedAt(const std::string &dir, const std::vector<std::string> &sources,
                                   const char *point) {
    std::vector<std::string> args = {"compile", "-o", dir};
    args.insert(args.end(), sources.begin(), sources.end());
    return runMsgregWith(args, dir, {{"KXMR_TEST_STOP_AT", point}});
}

TEST(MsgregCompile, AKillAtAnyPointLeavesTheOldOrTheNewSetAndNothingAfterTheNextCompile) {
    const TwoSets sets;
    // The points of a compile of six files, in order; from "committed" on
    // the new set is the one the directory holds.
    const struct {
        const char *point;
        const char *holds;
    } cases[] = {
        {"locked", "old"},          {"cleaned", "old"},     {"written:1", "old"},   {"written:6", "old"},
        {"journal-written", "old"}, {"committed", "new"},   {"renamed:1", "new"},   {"renamed:3", "new"},
        {"renamed:6", "new"},       {"journal-removed", "new"},
    };
    for (const auto &c : cases) {
        kxtest::TempDir dir;
        ASSERT_EQ(compileStoppedAt(dir.path(), {sets.oldEn, sets.oldFr}, "").status, 0);
        const kxtest::RunResult killed = compileStoppedAt(dir.path(), {sets.newEn, sets.newFr}, c.point);
        EXPECT_EQ(killed.status, -1) << c.point << ": the compile was not stopped: " << killed.err;
        // The next compile completes or drops what the killed one left
        // before it writes anything (stopped there to look).
        compileStoppedAt(dir.path(), {sets.oldEn, sets.oldFr}, "cleaned");
        EXPECT_EQ(sets.setIn(dir.path()), c.holds) << c.point;
        EXPECT_EQ(TwoSets::hidden(dir.path()), std::vector<std::string>{".msgreg-lock"}) << c.point;
        // A whole compile leaves its set and nothing else.
        const kxtest::RunResult next = compileStoppedAt(dir.path(), {sets.oldEn, sets.oldFr}, "");
        EXPECT_EQ(next.status, 0) << c.point << ": " << next.err;
        EXPECT_EQ(sets.setIn(dir.path()), "old") << c.point;
        EXPECT_EQ(TwoSets::hidden(dir.path()), std::vector<std::string>{}) << c.point;
    }
}

TEST(MsgregCompile, AKillWhileCompletingAnInterruptedSetIsCompletedByTheNextOne) {
    const TwoSets sets;
    kxtest::TempDir dir;
    ASSERT_EQ(compileStoppedAt(dir.path(), {sets.oldEn, sets.oldFr}, "").status, 0);
    EXPECT_EQ(compileStoppedAt(dir.path(), {sets.newEn, sets.newFr}, "renamed:1").status, -1);
    EXPECT_EQ(compileStoppedAt(dir.path(), {sets.oldEn, sets.oldFr}, "roll:2").status, -1);
    compileStoppedAt(dir.path(), {sets.oldEn, sets.oldFr}, "cleaned");
    EXPECT_EQ(sets.setIn(dir.path()), "new");
    EXPECT_EQ(TwoSets::hidden(dir.path()), std::vector<std::string>{".msgreg-lock"});
}

// As root in a directory others may write: a journal and a temporary
// another user put there would rename their file over one of root's.
TEST(MsgregCompile, AJournalOrATemporaryOfAnotherUserIsNotRolledForward) {
    const TwoSets sets;
    uid_t other = 54321;
    while (::getpwuid(other)) ++other;
    const struct {
        const char *what;
        bool foreignJournal;
        bool foreignTemporary;
        std::string message;  // after "msgreg: DIR/"
    } cases[] = {
        {"journal", true, false,
         ".msgreg-journal: belongs to uid " + std::to_string(other) +
             ", not to this writer; remove it if it is no journal of yours"},
        {"temporary", false, true, ".victim.tmp.1.a1B2c3: not a temporary of this writer; remove it and DIR/"
                                   ".msgreg-journal if no writer runs"},
    };
    for (const auto &c : cases) {
        kxtest::TempDir dir;
        ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
        writeText(dir.file("victim"), "root's own");
        writeText(dir.file(".victim.tmp.1.a1B2c3"), "forged");
        writeText(dir.file(".msgreg-journal"), "msgreg-journal 1\n.victim.tmp.1.a1B2c3\tvictim\n");
        if (c.foreignTemporary && ::chown(dir.file(".victim.tmp.1.a1B2c3").c_str(), other, other) != 0)
            GTEST_SKIP() << "cannot give a file away (needs root)";
        if (c.foreignJournal && ::chown(dir.file(".msgreg-journal").c_str(), other, other) != 0)
            GTEST_SKIP() << "cannot give a file away (needs root)";
        const kxtest::RunResult r = compileStoppedAt(dir.path(), {sets.newEn, sets.newFr}, "");
        EXPECT_NE(r.status, 0) << c.what;
        std::string message = "msgreg: " + dir.path() + "/" + c.message + "\n";
        const size_t at = message.find("DIR/");
        if (at != std::string::npos) message.replace(at, 3, dir.path());
        EXPECT_EQ(r.err, message) << c.what;
        EXPECT_EQ(kxtest::readText(dir.file("victim")), "root's own") << c.what;
    }
}

// The lock's name may be a second name of another file (a hard link, which
// anyone may make where links are not protected): the compile cut that
// file to write its pid into it.
TEST(MsgregCompile, TheLockDoesNotCutAFileItIsASecondNameOf) {
    const TwoSets sets;
    kxtest::TempDir dir;
    writeText(dir.file(".victim"), "root's own");
    ASSERT_EQ(::link(dir.file(".victim").c_str(), dir.file(".msgreg-lock").c_str()), 0);
    const kxtest::RunResult r = compileStoppedAt(dir.path(), {sets.newEn, sets.newFr}, "");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(kxtest::readText(dir.file(".victim")), "root's own");
    EXPECT_EQ(sets.setIn(dir.path()), "new");
}

TEST(MsgregCompile, StaleTemporariesOfDeadWritersAreRemovedOthersKept) {
    const TwoSets sets;
    kxtest::TempDir dir;
    // A process id that runs no more: a child that has exited and been reaped.
    const pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ::waitpid(dead, nullptr, 0);
    const std::string gone = std::to_string(dead), alive = std::to_string(::getpid());
    const struct {
        std::string name;
        bool removed;
    } cases[] = {
        {".mrmessages-en.bin.tmp." + gone + ".a1B2c3", true},      // this writer's pattern, writer gone
        {".mrstringmap-de.bin.tmp." + gone + ".a1B2c3", true},     // a locale this compile does not write
        {"..msgreg-journal.tmp." + gone + ".a1B2c3", true},        // a journal never committed
        {".mrnumericmap-fr.bin.Zx9Yq0", true},                     // the writer before process ids in names
        {".mrmessages-en.bin.tmp." + alive + ".a1B2c3", false},    // its writer runs
        {".mrmessages-en.bin.tmp." + gone + ".a1B2c", false},      // not the pattern
        {".notes.tmp." + gone + ".a1B2c3", false},                 // not a registry file's name
        {".keep", false},
    };
    for (const auto &c : cases) writeText(dir.file(c.name), "left behind");
    const kxtest::RunResult r = compileStoppedAt(dir.path(), {sets.newEn, sets.newFr}, "");
    ASSERT_EQ(r.status, 0) << r.err;
    for (const auto &c : cases) EXPECT_EQ(!std::filesystem::exists(dir.file(c.name)), c.removed) << c.name;
    EXPECT_EQ(sets.setIn(dir.path()), "new");
}

TEST(MsgregCompile, ASecondCompileWaitsForTheHolderOfTheDirectory) {
    const TwoSets sets;
    kxtest::TempDir dir;
    ASSERT_EQ(compileStoppedAt(dir.path(), {sets.oldEn, sets.oldFr}, "").status, 0);
    // This process holds the lock as a compile does.
    const int lock = ::open(dir.file(".msgreg-lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    const std::string pid = std::to_string(::getpid()) + "\n";
    ASSERT_EQ(::write(lock, pid.data(), pid.size()), static_cast<ssize_t>(pid.size()));

    kxtest::TempDir capture;
    const pid_t child = ::fork();
    if (child == 0) {
        const int err = ::open(capture.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int out = ::open("/dev/null", O_WRONLY);
        ::dup2(err, 2);
        ::dup2(out, 1);
        ::unsetenv("MSGREGFILEPATH");
        std::vector<std::string> words = kxtest::msgregCommand({"compile", "-o", dir.path(), sets.newEn, sets.newFr});
        std::vector<char *> argv;
        for (std::string &w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    // Until the compile says that it waits (at most a minute).
    const std::string waiting =
        "msgreg: " + dir.path() + " is being written by process " + std::to_string(::getpid()) + "; waiting for it\n";
    for (int i = 0; i < 600 && kxtest::readText(capture.file("err")) != waiting; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(kxtest::readText(capture.file("err")), waiting);
    EXPECT_EQ(sets.setIn(dir.path()), "old") << "written while the directory was locked";
    ::close(lock);  // released: the compile goes on
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << kxtest::readText(capture.file("err"));
    EXPECT_EQ(sets.setIn(dir.path()), "new");
    EXPECT_EQ(TwoSets::hidden(dir.path()), std::vector<std::string>{});
}

}  // namespace
