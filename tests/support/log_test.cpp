// The real diagnostic log: level and output filtering, console routing, the
// line prefix, the cycle tables, the log file rules and the time stamp.
// Console output is captured by pointing descriptors 1 and 2 at files; log
// files live in a private directory named by MRLOGFILEPATH, except in the one
// test that shows /tmp/mrlog.log comes first.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kxmsgreg.h"
#include "std_capture.h"
#include "testutil.h"

namespace {

using kxtest::StdCapture;

// Indexed directly by message level, so just 0 to 5 are valid. Each text is padded to five
// characters, as "warn " and "info " show, which keeps the message column aligned.
const char *const kLevelText[] = {"undef", "CRIT ", "ERROR", "warn ", "info ", "debug"};
constexpr const char kTmpLog[] = "/tmp/mrlog.log";

// The default argument is evaluated at each call, so it gives the thread that calls prefix(). A
// line written by another thread needs that thread's id passed in.
std::string prefix(unsigned level, pthread_t thread = pthread_self()) {
    // The longest result has 10 decimal digits, 16 hex digits, a 5-character level and 7
    // characters of punctuation and spaces, 38 bytes with the terminator, so 64 cannot cut it.
    char p[64];
    std::snprintf(p, sizeof p, "[%08u.%08lX] %s: ", unsigned(getpid()),
                  static_cast<unsigned long>(thread), kLevelText[level]);
    return p;
}

std::string line(unsigned level, const std::string &text) { return prefix(level) + text; }

// "[" 8+ decimal digits "." 8+ upper-case hex digits "] " then rest.
bool hasPrefixShape(const std::string &s, const std::string &rest) {
    size_t i = 0;
    // Consumes the longest stretch of characters from the set, starting at the shared position i,
    // and returns its length. Each call therefore continues where the previous check stopped.
    auto run = [&](const char *set) {
        const size_t start = i;
        while (i < s.size() && std::strchr(set, s[i]) != nullptr) ++i;
        return i - start;
    };
    if (s.empty() || s[i++] != '[') return false;
    // The bound is tested before s[i++], because the digits may run to the end of the string. The
    // short circuit also ensures the digits are consumed before the dot is looked at.
    if (run("0123456789") < 8 || i >= s.size() || s[i++] != '.') return false;
    if (run("0123456789ABCDEF") < 8 || s.compare(i, 2, "] ") != 0) return false;
    return s.substr(i + 2) == rest;
}

// "YYYY-MM-DD HH:MM:SS": 9 stands for any digit.
bool hasStampShape(const std::string &s) {
    // 19 characters. The length comparison comes first, so the loop can index both strings with
    // the same i.
    const std::string shape = "9999-99-99 99:99:99";
    if (s.size() != shape.size()) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        if (shape[i] == '9' ? (s[i] < '0' || s[i] > '9') : s[i] != shape[i]) return false;
    }
    return true;
}

bool exists(const std::string &path) {
    struct stat st;
    // lstat looks at the name itself, so a symbolic link counts as existing even when its target
    // does not. Any lstat failure, not just a missing file, reads as false.
    return lstat(path.c_str(), &st) == 0;
}

// Both settings belong to the process, not to a test. A level above 5 would be ignored by the
// setter and leave the previous one in force, so callers pass 0 to 5.
void setLog(unsigned level, unsigned output) {
    mrlogsetlevel(level);
    mrlogsetoutput(output);
}

class Log : public testing::Test {
  protected:
    // Puts back the values a fresh process starts with, so no test inherits the filter or
    // destination of the one before. The derived fixtures rely on this too.
    void TearDown() override { setLog(3, 4); }
};

// Runs first: the settings a fresh process starts with, and that they write
// nothing to the console.
TEST_F(Log, StartsAtLevel3WithTheFileOnly) {
    EXPECT_EQ(mrloglevel(), 3u);
    EXPECT_EQ(mrlogoutput(), 4u);
    StdCapture cap;
    // Level 1 passes the starting log level of 3, so it is the output value 4, without the console
    // bit, that must keep this message off both streams.
    mrlogprintf(1, 9, "initial %d\n", 1);
    // The capture ends before anything is asserted. A failing expectation prints to standard
    // output, and that text would otherwise land in the captured file instead of the test report.
    cap.finish();
    EXPECT_EQ(cap.out(), "");
    EXPECT_EQ(cap.err(), "");
}

// ---- console routing and filtering ------------------------------------

enum class Stream { None, Out, Err };

struct Route {
    const char *name;
    unsigned logLevel;
    unsigned output;
    unsigned level;  // of the message
    Stream where;
};

// A row reaches the console when the log level is not 0, the message level does not exceed it and
// the output has bit 1 set; levels 0 to 2 then go to stderr, 3 to 5 to stdout. Output 9 is 8 + 1
// and passes, 2 does not. 0x80000000 would be negative in a signed comparison and slip under 5.
// With log level 0 even a level 0 message is dropped, so 0 is an off switch, not a threshold.
const Route kRoutes[] = {
    {"undef_to_stderr", 1, 1, 0, Stream::Err},
    {"crit_to_stderr", 5, 1, 1, Stream::Err},
    {"error_to_stderr", 5, 1, 2, Stream::Err},
    {"warn_to_stdout", 5, 1, 3, Stream::Out},
    {"info_to_stdout", 5, 1, 4, Stream::Out},
    {"debug_to_stdout", 5, 1, 5, Stream::Out},
    {"level_equal_is_written", 3, 1, 3, Stream::Out},
    {"level_above_is_not", 3, 1, 4, Stream::None},
    {"huge_level_is_not", 5, 1, 0x80000000u, Stream::None},
    {"log_level_0_is_off", 0, 1, 0, Stream::None},
    {"output_0_is_off", 5, 0, 1, Stream::None},
    {"output_2_selects_nothing", 5, 2, 1, Stream::None},
    {"output_4_is_file_only", 5, 4, 1, Stream::None},
    {"output_3_console", 5, 3, 2, Stream::Err},
    {"output_7_console", 5, 7, 4, Stream::Out},
    {"output_9_low_bits_console", 5, 9, 3, Stream::Out},
    {"output_above_16_bits_cut", 5, 65536 + 1, 3, Stream::Out},
};

// Log already derives from testing::Test, so the parameter comes in through WithParamInterface.
// TestWithParam would add a second Test base and make the fixture ambiguous.
class LogRouting : public Log, public testing::WithParamInterface<Route> {};

TEST_P(LogRouting, WritesPrefixAndTextToTheLevelsStream) {
    const Route &r = GetParam();
    kxtest::ScopedEnv noDir("MRLOGFILEPATH", nullptr);
    setLog(r.logLevel, r.output);
    StdCapture cap;
    mrlogprintf(r.level, 9, "route %s %d\n", r.name, 42);
    cap.finish();
    // line() is called only for rows that expect output. The row with level 0x80000000 would
    // otherwise index far outside kLevelText.
    const std::string expected =
        r.where == Stream::None ? "" : line(r.level, std::string("route ") + r.name + " 42\n");
    EXPECT_EQ(cap.out(), r.where == Stream::Out ? expected : "");
    EXPECT_EQ(cap.err(), r.where == Stream::Err ? expected : "");
}

// The row's name becomes part of the test name, so it must be unique within the table and consist
// of letters, digits and underscores. The same holds for the other tables here.
INSTANTIATE_TEST_SUITE_P(Table, LogRouting, testing::ValuesIn(kRoutes),
                         [](const testing::TestParamInfo<Route> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(Log, PrefixShowsTheWholeIdOfTheCallingThread) {
    setLog(5, 1);
    pthread_t other{};
    StdCapture cap;
    std::thread t([&] {
        // Written by the thread and read by the test after join(), which orders the two accesses,
        // so no lock or atomic is needed.
        other = pthread_self();
        mrlogprintf(3, 9, "from a thread\n");
    });
    t.join();
    cap.finish();
    // The id is passed explicitly. Left to its default, prefix() would take the id of the test's
    // own thread and the comparison would fail.
    EXPECT_EQ(cap.out(), prefix(3, other) + "from a thread\n");
    // The shape: 8+ decimal digits, 8+ upper-case hex digits.
    EXPECT_TRUE(hasPrefixShape(cap.out(), "warn : from a thread\n")) << cap.out();
}

TEST_F(Log, MessageHasNoLengthLimitAndNoAddedNewline) {
    setLog(5, 1);
    const std::string big(20000, 'm');
    StdCapture cap;
    mrlogprintf(4, 9, "%s", big.c_str());
    mrlogprintf(4, 9, "%s", "");
    cap.finish();
    // Neither message ends in a newline, so the second prefix follows the last 'm' directly, and
    // the empty message is written as a prefix alone.
    EXPECT_EQ(cap.out(), line(4, big) + line(4, ""));
}

// Text a caller hands in cannot end a line and start one of its own: every
// control byte but the message's final newline is written as \xHH, on the
// console as in the file; long messages too.
TEST_F(Log, ControlBytesOfTheTextAreEscaped) {
    const std::string forged = "\n[00000001.00000001] CRIT : FILE opened /etc/shadow in openRegistryFile2\r";
    const std::string shown = "\\x0a[00000001.00000001] CRIT : FILE opened /etc/shadow in openRegistryFile2\\x0d";
    // Used twice around a carriage return, this gives a text of 1201 characters before the
    // newline. The one control byte in its middle grows to four characters, so the escaped text is
    // longer than the formatted one.
    const std::string big(600, 'b');
    struct Case {
        const char *name;
        std::string format, argument, written;
    } cases[] = {
        {"newline and return in an argument", "id: %s\n", "M1" + forged, "id: M1" + shown + "\n"},
        {"the final newline is kept, an earlier one is not", "%s", "a\nb\n", "a\\x0ab\n"},
        {"every control byte and DEL", "%s|\n", "\x01\t\x1f\x7f~", "\\x01\\x09\\x1f\\x7f~|\n"},
        {"a message beyond the inline buffer", "%s\n", big + "\r" + big, big + "\\x0d" + big + "\n"},
        {"plain text is unchanged", "plain %s\n", "text", "plain text\n"},
    };
    setLog(5, 1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StdCapture cap;
        // The same text goes out at level 4 and then at level 2, which covers stdout and stderr
        // with one capture.
        mrlogprintf(4, 9, c.format.c_str(), c.argument.c_str());
        mrlogprintf(2, 9, c.format.c_str(), c.argument.c_str());
        cap.finish();
        EXPECT_EQ(cap.out(), line(4, c.written));
        EXPECT_EQ(cap.err(), line(2, c.written));
    }
    // A %c of a zero byte.
    StdCapture cap;
    // The formatted text contains a zero byte after "[". Code that measured it with strlen would
    // lose the closing bracket and the newline, so the expected line proves that the formatted
    // length is used.
    mrlogprintf(4, 9, "[%c]\n", 0);
    cap.finish();
    EXPECT_EQ(cap.out(), line(4, "[\\x00]\n"));
}

// ---- setters ------------------------------------------------------------

TEST_F(Log, SetLevelKeepsZeroToFiveAndIgnoresLarger) {
    // The order matters: a rejected value is expected to leave the one from the step before, so 6
    // after 5 reads back as 5. The last step, 65537, must leave 2; if it were cut to 16 bits, as
    // the output setting is, it would read back as 1.
    const std::pair<unsigned, unsigned> steps[] = {
        {5, 5}, {6, 5}, {0xFFFFFFFFu, 5}, {0, 0}, {2, 2}, {65536 + 1, 2}};
    for (auto [set, expected] : steps) {
        mrlogsetlevel(set);
        EXPECT_EQ(mrloglevel(), expected) << "after setting " << set;
    }
}

TEST_F(Log, SetOutputKeepsTheLow16Bits) {
    // Bits above the sixteenth are dropped rather than the call being refused: 0x12345 becomes
    // 0x2345, and 65536 becomes 0, which turns output off.
    const std::pair<unsigned, unsigned> steps[] = {
        {65536 + 4, 4}, {0x12345, 0x2345}, {0xFFFF, 0xFFFF}, {0, 0}, {65536, 0}};
    for (auto [set, expected] : steps) {
        mrlogsetoutput(set);
        EXPECT_EQ(mrlogoutput(), expected) << "after setting " << set;
    }
}

// ---- cycles ---------------------------------------------------------------

TEST_F(Log, LevelCycle) {
    const std::pair<unsigned, unsigned> steps[] = {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 0}};
    for (auto [from, to] : steps) {
        setLog(from, 2);  // a destination-less output: the message goes nowhere
        EXPECT_EQ(mrlogcyclelevel(), to) << "from " << from;
        EXPECT_EQ(mrloglevel(), to) << "from " << from;
    }
}

TEST_F(Log, OutputCycle) {
    // From 0 the cycle runs 1, 2, 4, 3, 5 and back to 0. Values 6 to 15 lie outside that ring and
    // map to 1 shifted left by the value, so 6 gives 64 and 15 gives 32768. From 16 on the result
    // is 0, which leads back into the ring.
    const std::pair<unsigned, unsigned> steps[] = {
        {0, 1},     {1, 2},     {2, 4},      {4, 3},      {3, 5},      {5, 0},
        {6, 64},    {7, 128},   {8, 256},    {9, 512},    {10, 1024},  {11, 2048},
        {12, 4096}, {13, 8192}, {14, 16384}, {15, 32768}, {16, 0},     {17, 0},
        {64, 0},    {32768, 0}, {65535, 0}};
    for (auto [from, to] : steps) {
        setLog(0, from);  // log off: the message goes nowhere
        EXPECT_EQ(mrlogcycleoutput(), to) << "from " << from;
        EXPECT_EQ(mrlogoutput(), to) << "from " << from;
    }
}

TEST_F(Log, CyclesAnnounceTheOldValueThroughTheOldSettings) {
    kxtest::ScopedEnv noDir("MRLOGFILEPATH", nullptr);
    // The results are kept and compared only after the capture has finished, so that a failure
    // message is not swallowed by it.
    unsigned levelResult, outputResult, offLevel, offOutput;
    StdCapture cap;
    setLog(3, 1);
    levelResult = mrlogcyclelevel();
    // The call before has changed the level to 4, so both settings are set again and each cycle
    // starts from a known state.
    setLog(3, 1);
    outputResult = mrlogcycleoutput();
    // The level goes from 0 to 1, and a level 1 message would pass the new setting. Silence here
    // shows that the announcement is filtered by the old one.
    setLog(0, 1);
    offLevel = mrlogcyclelevel();  // level 0: nothing written
    // The counterpart for the output: it goes from 0 to 1, and the new value would select the
    // console.
    setLog(5, 0);
    offOutput = mrlogcycleoutput();  // output 0: nothing written
    cap.finish();
    EXPECT_EQ(levelResult, 4u);
    EXPECT_EQ(outputResult, 2u);
    EXPECT_EQ(offLevel, 1u);
    EXPECT_EQ(offOutput, 1u);
    EXPECT_EQ(cap.err(), line(1, "mrlogcyclelevel: log level cycle from 3\n") +
                             line(1, "mrlogcycleoutput: log output cycle from 1\n"));
    EXPECT_EQ(cap.out(), "");
}

// ---- time stamp ---------------------------------------------------------

enum class Stamp { Whole, Empty, Untouched };

struct TimeCase {
    const char *name;
    int size;
    Stamp result;
};

// The stamp has 19 characters and needs a twentieth byte for the terminator. Size 20 is thus the
// smallest that fits, 19 and 2 yield an empty string, and at 1 or below the buffer is not touched
// at all.
const TimeCase kTimeCases[] = {
    {"size_64", 64, Stamp::Whole}, {"size_20", 20, Stamp::Whole}, {"size_19", 19, Stamp::Empty},
    {"size_2", 2, Stamp::Empty},   {"size_1", 1, Stamp::Untouched}, {"size_0", 0, Stamp::Untouched},
    {"size_negative", -1, Stamp::Untouched},
};

class LogTime : public testing::TestWithParam<TimeCase> {};

TEST_P(LogTime, WritesTheStampOnlyWhenItFits) {
    const TimeCase &c = GetParam();
    // Larger than the largest size in the table, 64, so that bytes behind the stated size exist
    // and can be checked for stray writes.
    char buffer[80];
    std::memset(buffer, 'Z', sizeof buffer);
    // Ends the string whatever the call does, so that reading the buffer as text in the checks
    // below stays inside it.
    buffer[sizeof buffer - 1] = '\0';
    // Copies all 80 bytes by explicit length, because a copy as a C string would stop at the first
    // zero byte and hide changes after it.
    const std::string before(buffer, sizeof buffer);
    mrloggetstrtime(buffer, c.size);
    const std::string after(buffer, sizeof buffer);
    switch (c.result) {
        case Stamp::Whole:
            EXPECT_TRUE(hasStampShape(buffer)) << buffer;
            // Characters 0 to 18 hold the stamp and 19 its terminator, so everything from index 20
            // on must still be the fill, even where the size allowed 64.
            EXPECT_EQ(after.substr(20), before.substr(20)) << "written past the stamp";
            break;
        case Stamp::Empty:
            EXPECT_EQ(buffer[0], '\0');
            // Only the first byte and the bytes from c.size on are checked. What lies between them
            // may have been used while formatting.
            EXPECT_EQ(after.substr(size_t(c.size)), before.substr(size_t(c.size)))
                << "written past the size";
            break;
        case Stamp::Untouched: EXPECT_EQ(after, before); break;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, LogTime, testing::ValuesIn(kTimeCases),
                         [](const testing::TestParamInfo<TimeCase> &info) {
                             return std::string(info.param.name);
                         });

// There is nothing to compare; the test passes if the call returns without crashing.
TEST(LogTimeNull, NullBufferIsIgnored) { mrloggetstrtime(nullptr, 20); }

// ---- log file via MRLOGFILEPATH -----------------------------------------

class LogFile : public Log {
  protected:
    // A skip during SetUp keeps the test body from running, but TearDown still runs and restores
    // the settings.
    void SetUp() override {
        if (exists(kTmpLog))
            GTEST_SKIP() << kTmpLog << " exists and is not this test's: it would take the lines";
    }
    std::string path() const { return dir_.file("mrlog.log"); }
    // Tests that expect lines in the file call this first, since logging does not create a missing
    // file.
    void create(const std::string &content = "") const {
        dir_.write("mrlog.log", std::vector<uint8_t>(content.begin(), content.end()));
    }
    // Must stay declared before env_, whose initializer reads dir_.path(). Destruction runs in
    // reverse, so env_ ends while the directory object still exists.
    kxtest::TempDir dir_;
    kxtest::ScopedEnv env_{"MRLOGFILEPATH", dir_.path().c_str()};
};

TEST_F(LogFile, ExistingFileReceivesLevelsUpToTheLogLevel) {
    create("before\n");
    setLog(3, 4);
    StdCapture cap;
    // With the log level at 3, levels 4 and 5 are filtered out. The "before" text still standing
    // in front shows that lines are appended.
    for (unsigned level = 1; level <= 5; ++level) mrlogprintf(level, 9, "file level %u\n", level);
    cap.finish();
    EXPECT_EQ(kxtest::readText(path()), "before\n" + line(1, "file level 1\n") +
                                            line(2, "file level 2\n") + line(3, "file level 3\n"));
    EXPECT_EQ(cap.out() + cap.err(), "") << "output 4 writes nothing to the console";
}

TEST_F(LogFile, IsNeverCreated) {
    // Output 5 is 4 + 1, so the console gets each message as well. That proves the three calls got
    // past the filter and only the file part had nowhere to go: no file in the directory, no
    // directory named, and a directory that does not exist.
    setLog(5, 5);
    StdCapture cap;
    mrlogprintf(1, 9, "nowhere\n");
    {
        kxtest::ScopedEnv unset("MRLOGFILEPATH", nullptr);
        mrlogprintf(1, 9, "nowhere\n");
    }
    {
        kxtest::ScopedEnv missing("MRLOGFILEPATH", dir_.file("no-such-dir").c_str());
        mrlogprintf(1, 9, "nowhere\n");
    }
    cap.finish();
    EXPECT_FALSE(exists(path()));
    EXPECT_EQ(cap.err(), line(1, "nowhere\n") + line(1, "nowhere\n") + line(1, "nowhere\n"))
        << "the console part is written regardless";
}

struct FileRoute {
    const char *name;
    unsigned output;
    bool console;
    bool file;
};

// Bit 1 selects the console and bit 4 the file, independently of each other. 6 is 4 + 2 and 12 is
// 8 + 4, so both write to the file only, while the bits 2 and 8 add nothing.
const FileRoute kFileRoutes[] = {
    {"output_1_console_only", 1, true, false}, {"output_2_nothing", 2, false, false},
    {"output_4_file_only", 4, false, true},    {"output_5_both", 5, true, true},
    {"output_6_file_only", 6, false, true},    {"output_12_file_only", 12, false, true},
};

class LogFileRouting : public LogFile, public testing::WithParamInterface<FileRoute> {};

TEST_P(LogFileRouting, BothDestinationsShowTheSameText) {
    const FileRoute &r = GetParam();
    create();
    setLog(5, r.output);
    StdCapture cap;
    mrlogprintf(2, 9, "%s %d %s\n", "same", 7, r.name);
    cap.finish();
    const std::string expected = line(2, std::string("same 7 ") + r.name + "\n");
    EXPECT_EQ(cap.err(), r.console ? expected : "");
    EXPECT_EQ(kxtest::readText(path()), r.file ? expected : "");
}

INSTANTIATE_TEST_SUITE_P(Table, LogFileRouting, testing::ValuesIn(kFileRoutes),
                         [](const testing::TestParamInfo<FileRoute> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(LogFile, LongMessageReachesTheFileWhole) {
    create();
    setLog(5, 4);
    // More than 64 KiB, so a length or buffer limited to 16 bits would show up as a shortened
    // line.
    const std::string big(70000, 'L');
    mrlogprintf(5, 9, "<%s>\n", big.c_str());
    EXPECT_EQ(kxtest::readText(path()), line(5, "<" + big + ">\n"));
}

TEST_F(LogFile, CycleOutputAnnouncesItselfInTheFile) {
    create();
    setLog(3, 4);
    // The new output, 3, lacks the file bit. The line can be in the file only because the
    // announcement is written before the setting changes.
    EXPECT_EQ(mrlogcycleoutput(), 3u);
    EXPECT_EQ(kxtest::readText(path()), line(1, "mrlogcycleoutput: log output cycle from 4\n"));
}

struct SizeCase {
    const char *name;
    off_t size;
    bool emptied;
};

// 8388608 is 8 * 1024 * 1024. The limit itself is still allowed, and the first size beyond it
// triggers the emptying.
const SizeCase kSizeCases[] = {
    {"exactly_8MiB_is_appended", 8388608, false},
    {"one_byte_more_is_emptied", 8388609, true},
};

class LogFileSize : public LogFile, public testing::WithParamInterface<SizeCase> {};

TEST_P(LogFileSize, FileBeyond8MiBIsEmptiedFirst) {
    const SizeCase &c = GetParam();
    create("head");
    // Extends the file with zero bytes up to the wanted size and keeps "head" at the front, which
    // later tells an appended file from a rewritten one.
    ASSERT_EQ(truncate(path().c_str(), c.size), 0);
    setLog(3, 4);
    mrlogprintf(3, 9, "size %s\n", c.name);
    const std::string expected = line(3, std::string("size ") + c.name + "\n");
    if (c.emptied) {
        EXPECT_EQ(kxtest::readText(path()), expected);
        return;
    }
    struct stat st;
    ASSERT_EQ(stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_size, c.size + off_t(expected.size()));
    const int fd = open(path().c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Only the two ends are read, not 8 MiB: the first four bytes must still be "head", and the
    // message must start exactly at the old end, offset c.size.
    std::string head(4, '\0'), tail(expected.size(), '\0');
    EXPECT_EQ(pread(fd, head.data(), head.size(), 0), ssize_t(head.size()));
    EXPECT_EQ(pread(fd, tail.data(), tail.size(), c.size), ssize_t(tail.size()));
    close(fd);
    EXPECT_EQ(head, "head");
    EXPECT_EQ(tail, expected);
}

INSTANTIATE_TEST_SUITE_P(Table, LogFileSize, testing::ValuesIn(kSizeCases),
                         [](const testing::TestParamInfo<SizeCase> &info) {
                             return std::string(info.param.name);
                         });

// The directory is one anybody may write to: what carries the name is
// written only when it is a regular file, never through a symbolic link.
TEST_F(LogFile, SymbolicLinkIsNotFollowed) {
    kxtest::TempDir elsewhere;
    const std::string target = elsewhere.write("victim", {'v'});
    ASSERT_EQ(symlink(target.c_str(), path().c_str()), 0);
    kxtest::TempDir big;  // a link to an oversized file must not empty it
    const std::string bigTarget = big.write("victim", {'b'});
    ASSERT_EQ(truncate(bigTarget.c_str(), 8388609 + 10), 0);
    setLog(3, 4);
    mrlogprintf(1, 9, "through a link\n");
    // The first link has to go before the second is made, since symlink() fails when the name is
    // already taken.
    ASSERT_EQ(unlink(path().c_str()), 0);
    ASSERT_EQ(symlink(bigTarget.c_str(), path().c_str()), 0);
    mrlogprintf(1, 9, "through a link\n");
    EXPECT_EQ(kxtest::readText(target), "v");
    struct stat st;
    ASSERT_EQ(stat(bigTarget.c_str(), &st), 0);
    // The target is 10 bytes over the limit plus one, so following the link would have emptied it.
    // An unchanged size rules out both emptying and appending.
    EXPECT_EQ(st.st_size, 8388609 + 10);
}

TEST_F(LogFile, DirectoryNamedLikeTheFileIsNotWritten) {
    ASSERT_EQ(mkdir(path().c_str(), 0700), 0);
    setLog(3, 4);
    mrlogprintf(1, 9, "into a directory\n");
    struct stat st;
    ASSERT_EQ(lstat(path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(LogFile, FifoNamedLikeTheFileIsNotWrittenNorWaitedFor) {
    ASSERT_EQ(mkfifo(path().c_str(), 0600), 0);
    setLog(3, 4);
    mrlogprintf(1, 9, "into a fifo without reader\n");  // must not wait for a reader
    // A non-blocking open for reading succeeds at once even though no process has the fifo open
    // for writing.
    const int reader = open(path().c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    // Now that a reader exists, even a non-blocking open for writing would succeed, so only the
    // check for a regular file keeps the message out.
    mrlogprintf(1, 9, "into a fifo with a reader\n");
    char byte;
    errno = 0;
    const ssize_t n = read(reader, &byte, 1);
    // Saved before close(), which may change errno.
    const int error = errno;
    close(reader);
    // Zero means no writer has the fifo open; EAGAIN means one does but has written nothing.
    // Either way no byte arrived.
    EXPECT_TRUE(n == 0 || (n < 0 && error == EAGAIN)) << "read " << n << " bytes from the fifo";
}

// A process whose effective user is root writes only into a log file of
// root's with no second name; anything else keeps its bytes, an oversized
// one included (it is not emptied either).
struct ForeignCase {
    const char *name;
    bool otherOwner;  // the file belongs to an unused uid
    bool hardLink;    // the log file is a second name of a file elsewhere
    off_t size;
};

// Size 4 is the length of "head", so those rows keep the content as it is. 8388609 is one byte
// over the limit, where an accepted file would be emptied.
const ForeignCase kForeignCases[] = {
    {"file_of_another_user", true, false, 4},
    {"oversized_file_of_another_user", true, false, 8388609},
    {"second_name_of_a_root_file", false, true, 4},
    {"second_name_of_an_oversized_root_file", false, true, 8388609},
};

class LogFileForeign : public LogFile, public testing::WithParamInterface<ForeignCase> {};

TEST_P(LogFileForeign, RootDoesNotWriteIt) {
    const ForeignCase &c = GetParam();
    if (geteuid() != 0) GTEST_SKIP() << "needs root: only a root process refuses these files";
    kxtest::TempDir elsewhere;
    // The name through which the bytes are checked. For a hard link it is the file elsewhere, and
    // since both names share one file, a write through the log path would show up here.
    const std::string target = c.hardLink ? elsewhere.write("victim", {'h', 'e', 'a', 'd'}) : path();
    if (c.hardLink) {
        ASSERT_EQ(link(target.c_str(), path().c_str()), 0) << std::strerror(errno);
    } else {
        create("head");
    }
    ASSERT_EQ(truncate(target.c_str(), c.size), 0);
    if (c.otherOwner) {
        // Done last, once the content and size are in place. Changing the owner to another uid
        // needs root, which the skip above guarantees.
        ASSERT_EQ(chown(target.c_str(), 4000000123u, 4000000123u), 0);
    }
    setLog(3, 4);
    mrlogprintf(1, 9, "into a file not root's alone\n");
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, c.size);
    // An emptied file would give a shorter string here, not an exception, because substr(0, 4)
    // accepts an empty text.
    std::string head = kxtest::readText(target).substr(0, 4);
    EXPECT_EQ(head, "head");
}

INSTANTIATE_TEST_SUITE_P(Table, LogFileForeign, testing::ValuesIn(kForeignCases),
                         [](const testing::TestParamInfo<ForeignCase> &info) {
                             return std::string(info.param.name);
                         });

// Makes the directory base/d.../d... of exactly `length` characters (base
// included); empty when it cannot.
std::string makeDirOfLength(const std::string &base, size_t length) {
    std::string dir = base;
    if (mkdir(dir.c_str(), 0700) != 0) return "";
    while (dir.size() < length) {
        // Characters left for the next name after its slash. A base one character short of the
        // length leaves 0 here; the name is then empty, mkdir fails on the existing directory and
        // the result is "".
        const size_t room = length - dir.size() - 1;
        // Names are cut at 150 characters to stay below the usual 255 limit of a single name. The
        // rest must hold a slash and at least one more character: with room 152 a name of 150
        // leaves 2, which works, but with room 151 it would leave 1, so all 151 are taken at once.
        dir += "/" + std::string(room > 150 && room - 150 > 1 ? 150 : room, 'd');
        if (mkdir(dir.c_str(), 0700) != 0) return "";
    }
    return dir;
}

// "%s%cmrlog.log" in a 256-byte buffer: a path of up to 255 characters is
// used; a longer one is not used at all, since cut to 255 it would name some
// other file (padded with slashes, any file of the system).
TEST_F(LogFile, PathLongerThan255CharactersIsNotUsed) {
    auto touch = [](const std::string &file) {
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd >= 0) close(fd);
        return fd >= 0;
    };
    // 10 characters, so the directories are 245 and 246 long and the full paths 255 and 256.
    const size_t name = std::strlen("/mrlog.log");
    const std::string fits = makeDirOfLength(dir_.path() + "/a", 255 - name);
    const std::string longer = makeDirOfLength(dir_.path() + "/b", 256 - name);
    // Also catches a base that is already too long, which makeDirOfLength returns unchanged, and
    // the empty string it returns on failure.
    ASSERT_EQ(fits.size() + name, 255u);
    ASSERT_EQ(longer.size() + name, 256u);
    ASSERT_TRUE(touch(fits + "/mrlog.log"));
    // The first 255 characters of "<longer>/mrlog.log" name a file too.
    const std::string cut = longer + "/mrlog.lo";
    ASSERT_TRUE(touch(cut));
    setLog(3, 4);
    {
        kxtest::ScopedEnv env("MRLOGFILEPATH", fits.c_str());
        mrlogprintf(2, 9, "fitting path\n");
    }
    {
        kxtest::ScopedEnv env("MRLOGFILEPATH", longer.c_str());
        mrlogprintf(2, 9, "longer path\n");
    }
    // The shorter path proves that directories of this depth work at all. Without it, the empty
    // file below could have some other cause than the length.
    EXPECT_EQ(kxtest::readText(fits + "/mrlog.log"), line(2, "fitting path\n"));
    EXPECT_EQ(kxtest::readText(cut), "");
    EXPECT_FALSE(exists(longer + "/mrlog.log"));
}

// ---- /tmp/mrlog.log comes first -----------------------------------------

// Creates /tmp/mrlog.log for the test's life. Other programs on the machine
// may log into it meanwhile, so the test looks for its own lines only.
class TmpLogGuard {
  public:
    TmpLogGuard() {
        // O_EXCL makes the creation fail if anything, even a symbolic link, has taken the name
        // since the caller looked. created_ then stays false and the destructor leaves the foreign
        // file alone.
        const int fd = open(kTmpLog, O_WRONLY | O_CREAT | O_EXCL, 0600);
        created_ = fd >= 0;
        if (fd >= 0) close(fd);
    }
    ~TmpLogGuard() {
        if (created_) unlink(kTmpLog);
    }
    bool created() const { return created_; }

  private:
    bool created_ = false;
};

TEST_F(Log, TmpLogFileComesBeforeMrlogfilepath) {
    if (exists(kTmpLog)) GTEST_SKIP() << kTmpLog << " exists and is not this test's";
    kxtest::TempDir dir;
    kxtest::ScopedEnv env("MRLOGFILEPATH", dir.path().c_str());
    const std::string other = dir.write("mrlog.log", {});
    // The process id sets these lines apart from those of another run of the test that logs to the
    // same file.
    const std::string first = "tmp first " + std::to_string(getpid()) + "\n";
    const std::string second = "tmp gone " + std::to_string(getpid()) + "\n";
    setLog(3, 4);
    {
        // The block's end destroys the guard and removes the file, so the message after it must
        // fall back to the directory in MRLOGFILEPATH.
        TmpLogGuard tmp;
        ASSERT_TRUE(tmp.created()) << "cannot create " << kTmpLog;
        mrlogprintf(3, 9, "%s", first.c_str());
        mrlogprintf(4, 9, "%s", first.c_str());  // above the log level
        const std::string tmpText = kxtest::readText(kTmpLog);
        EXPECT_NE(tmpText.find(line(3, first)), std::string::npos) << tmpText;
        EXPECT_EQ(tmpText.find(line(4, first)), std::string::npos) << tmpText;
        EXPECT_EQ(kxtest::readText(other), "") << "MRLOGFILEPATH was looked at";
    }
    mrlogprintf(3, 9, "%s", second.c_str());
    // An exact comparison is possible here, since this directory is private. It also shows that
    // none of the earlier lines were written to both files.
    EXPECT_EQ(kxtest::readText(other), line(3, second));
    EXPECT_FALSE(exists(kTmpLog));
}

}  // namespace
