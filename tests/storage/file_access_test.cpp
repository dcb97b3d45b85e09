// Finding and opening registry files, and reading exact byte counts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kxmsgreg.h"
#include "storage_helpers.h"
#include "testutil.h"

namespace {

using storagetest::render;
using storagetest::shortRead;

// Tried before the other directories, so the expected logs below begin with a failure here.
const std::string kFixedDir = "/usr/local/lib/msgreg";

std::string failed(const std::string &path) {
    // Expected lines start with a digit: 4 for a failed attempt, 1 for an opened file, 3 for a
    // short read. Each ends in a newline, so a whole search is expected by joining the lines in
    // the order of the attempts.
    return "4 openRegistryFile2: failed to open file: " + path +
           " error: No such file or directory\n";
}
std::string opened(const std::string &path) {
    return "1 FILE opened " + path + " in openRegistryFile2\n";
}

// Reads from wherever the stream stands, so equality with a whole image also shows that the stream
// was handed over at its first byte.
std::vector<uint8_t> readAll(FILE *f) {
    std::vector<uint8_t> out;
    int c;
    while ((c = std::fgetc(f)) != EOF) out.push_back(uint8_t(c));
    return out;
}

// ---- readAndAdvanceMrFile -------------------------------------------------

TEST(ReadAndAdvanceMrFile, ReadsExactCountsAndReportsThePosition) {
    struct Row {
        const char *name;
        long seekTo;
        uint32_t size;
        int32_t status;
        // Counts what reaches the buffer even when the read fails: from offset 6 a request for 8
        // bytes finds only 6, 7, 8 and 9, so 4 arrive and the status is MR_ERR_READ.
        uint32_t bytesRead;
        uint32_t position;  // after a successful read
    } const rows[] = {
        {"whole file", 0, 10, MR_OK, 10, 10},
        {"middle", 3, 4, MR_OK, 4, 7},
        {"zero bytes", 5, 0, MR_OK, 0, 5},
        {"one byte at the end", 10, 1, MR_ERR_READ, 0, 0},
        {"more than is left", 6, 8, MR_ERR_READ, 4, 0},
    };
    kxtest::TempDir dir;
    // Each byte equals its offset, so the expected content is computed from the row: seeking to 3
    // and reading 4 must give 3, 4, 5, 6.
    const std::string path = dir.write("ten", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        kxtest::LogCapture log;
        FILE *f = std::fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fseek(f, row.seekTo, SEEK_SET), 0);
        uint8_t buffer[16];
        // 0xEE does not occur in the file, and the buffer is larger than any request in the table,
        // so a byte written past the expected count shows up.
        std::memset(buffer, 0xEE, sizeof buffer);
        uint32_t position = 0xDEADBEEF;
        EXPECT_EQ(readAndAdvanceMrFile(buffer, row.size, f, &position), row.status);
        for (uint32_t i = 0; i < row.bytesRead; ++i)
            EXPECT_EQ(buffer[i], uint8_t(row.seekTo + i)) << "byte " << i;
        for (uint32_t i = row.bytesRead; i < sizeof buffer; ++i)
            EXPECT_EQ(buffer[i], 0xEE) << "byte " << i << " was written";
        if (row.status == MR_OK) {
            EXPECT_EQ(position, row.position);
            EXPECT_EQ(render(log.lines()), "");
        } else {
            EXPECT_EQ(position, 0xDEADBEEFu) << "a failed read leaves the position alone";
            EXPECT_EQ(render(log.lines()), "3 " + shortRead(row.size, row.bytesRead));
            // The stream stays where the short read left it.
            EXPECT_EQ(std::ftell(f), 10);
        }
        // Without a position out-parameter the read behaves the same.
        ASSERT_EQ(std::fseek(f, row.seekTo, SEEK_SET), 0);
        // The fseek() before this call also clears the end-of-file mark that a short read left on
        // the stream, so both calls start from the same state.
        EXPECT_EQ(readAndAdvanceMrFile(buffer, row.size, f, nullptr), row.status);
        std::fclose(f);
    }
}

// Without a stream (or without a buffer) nothing can be read: a short read.
TEST(ReadAndAdvanceMrFile, AMissingStreamOrBufferIsAShortRead) {
    kxtest::TempDir dir;
    FILE *f = std::fopen(dir.write("ten", std::vector<uint8_t>(10, 1)).c_str(), "rb");
    ASSERT_NE(f, nullptr);
    uint8_t buffer[4];
    uint32_t position = 0xDEADBEEF;
    kxtest::LogCapture log;
    EXPECT_EQ(readAndAdvanceMrFile(buffer, 4, nullptr, &position), MR_ERR_READ);
    EXPECT_EQ(readAndAdvanceMrFile(nullptr, 4, f, &position), MR_ERR_READ);
    EXPECT_EQ(position, 0xDEADBEEFu);
    EXPECT_EQ(render(log.lines()), "3 " + shortRead(4, 0) + "3 " + shortRead(4, 0));
    // The stream was valid in the second call, so an offset of 0 shows that the missing buffer was
    // noticed before anything was consumed.
    EXPECT_EQ(std::ftell(f), 0) << "nothing was read";
    std::fclose(f);
}

// Redirects standard error into a file for the guard's life.
class StderrToFile {
  public:
    // The flush sends earlier text to the old target. dup() then keeps that target reachable,
    // because dup2() closes what descriptor 2 referred to.
    explicit StderrToFile(const std::string &path) {
        std::fflush(stderr);
        saved_ = dup(2);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        close(fd);
    }
    ~StderrToFile() {
        // Flushing has to come before the old descriptor is put back, or text still buffered would
        // miss the file.
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
    }

  private:
    int saved_;
};

// A stream that has no position (a pipe): the read counts, the position is
// left alone and the failure goes to standard error.
TEST(ReadAndAdvanceMrFile, APositionThatCannotBeToldLeavesTheOutParameter) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Four bytes fit into the pipe's buffer, so this write returns although nobody reads yet. With
    // the write end closed afterwards, a read for more would meet end of file instead of blocking.
    ASSERT_EQ(write(fds[1], "abcd", 4), 4);
    close(fds[1]);
    FILE *f = fdopen(fds[0], "rb");
    ASSERT_NE(f, nullptr);

    kxtest::TempDir dir;
    const std::string errPath = dir.file("stderr");
    kxtest::LogCapture log;
    char buffer[4] = {};
    uint32_t position = 0xDEADBEEF;
    int32_t status;
    {
        // The inner scope ends the redirection before the file is read back, and keeps the output
        // of failing expectations out of it.
        StderrToFile redirect(errPath);
        status = readAndAdvanceMrFile(buffer, 4, f, &position);
    }
    std::fclose(f);
    EXPECT_EQ(status, MR_OK);
    EXPECT_EQ(std::string(buffer, 4), "abcd");
    EXPECT_EQ(position, 0xDEADBEEFu);
    // "Illegal seek" is the system's text for ESPIPE, the error a pipe gives when asked for its
    // position. The message log must stay empty, as the next expectation checks.
    EXPECT_EQ(kxtest::readText(errPath), "ftell failed: Illegal seek\n");
    EXPECT_EQ(render(log.lines()), "");
}

// ---- Search order ----------------------------------------------------------

// The fixed directory never holds files of the locale used here; the
// machine-wide directory is tested on its own (file_fixed_dir_test).
TEST(OpenRegistryFile2, SearchesTheVariableDirectoryThenTheCurrentDirectory) {
    enum Where { kNowhere, kCwd, kVariable, kBoth };
    struct Row {
        const char *name;
        bool variableSet;
        Where where;
    } const rows[] = {
        {"current directory, variable unset", false, kCwd},
        {"current directory, variable set", true, kCwd},
        {"variable directory", true, kVariable},
        {"variable directory before the current one", true, kBoth},
        {"variable directory ignored when unset", false, kVariable},
        {"nowhere, variable unset", false, kNowhere},
        {"nowhere, variable set", true, kNowhere},
    };
    const std::string name = "mrmessages-t1.bin";
    kxreg::FileSpec inVariable = storagetest::messagesSpec();
    // The two images differ in their delimiter, so comparing the content tells which directory the
    // opened file came from.
    inVariable.delimiter = 'V';
    kxreg::FileSpec inCwd = storagetest::messagesSpec();
    inCwd.delimiter = 'C';
    const std::vector<uint8_t> variableImage = kxreg::buildImageOrDie(inVariable);
    const std::vector<uint8_t> cwdImage = kxreg::buildImageOrDie(inCwd);

    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        kxtest::TempDir variableDir, cwdDir;
        if (row.where == kVariable || row.where == kBoth) variableDir.write(name, variableImage);
        if (row.where == kCwd || row.where == kBoth) cwdDir.write(name, cwdImage);
        // Both guards are declared after the directories and so are destroyed before them; the
        // process has left the directory by the time it is removed.
        kxtest::ScopedCwd cwd(cwdDir.path());
        kxtest::ScopedEnv env("MSGREGFILEPATH",
                              row.variableSet ? variableDir.path().c_str() : nullptr);
        const std::string variablePath = variableDir.path() + "/" + name;

        // The expected log follows the search: the fixed directory, then the variable's directory
        // if set, then the bare name, ending at the first file that opens. "nowhere, variable set"
        // thus expects three failures, while "variable directory ignored when unset" expects two,
        // with no line for the directory that does hold the file.
        std::string wantLog = failed(kFixedDir + "/" + name);
        const std::vector<uint8_t> *wantImage = nullptr;
        // With a file in both places the log ends here, which also proves that the current
        // directory is not tried afterwards.
        if (row.variableSet && (row.where == kVariable || row.where == kBoth)) {
            wantLog += opened(variablePath);
            wantImage = &variableImage;
        } else {
            if (row.variableSet) wantLog += failed(variablePath);
            if (row.where == kCwd || row.where == kBoth) {
                wantLog += opened(name);
                wantImage = &cwdImage;
            } else {
                wantLog += failed(name);
            }
        }

        kxtest::LogCapture log;
        // A value no image here has, so the 0 expected after a failed search must have been
        // written by the call.
        uint32_t size = 0xDEADBEEF;
        FILE *f = openRegistryFile2("t1", MRDB_MESSAGES, &size);
        EXPECT_EQ(render(log.lines()), wantLog);
        if (!wantImage) {
            EXPECT_EQ(f, nullptr);
            // The size is asked for the bare name, which does not exist.
            EXPECT_EQ(size, 0u);
            continue;
        }
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(readAll(f), *wantImage) << "opened the wrong file";
        std::fclose(f);
        EXPECT_EQ(size, wantImage->size());
    }
}

TEST(OpenRegistryFile2, ANullSizeIsNotAskedFor) {
    kxtest::TempDir dir;
    dir.write("mrnumericmap-t1.bin", kxreg::buildImageOrDie(storagetest::numericMapSpec()));
    kxtest::ScopedCwd cwd(dir.path());
    kxtest::ScopedEnv env("MSGREGFILEPATH", nullptr);
    FILE *f = openRegistryFile2("t1", MRDB_NUMERICMAP, nullptr);
    ASSERT_NE(f, nullptr);
    std::fclose(f);
}

// ---- Limits ---------------------------------------------------------------------

TEST(OpenRegistryFile2, CutsALongFileNameTo31Characters) {
    const std::string locale = "abcdefghijklmnopqrstuvwxyz0123";
    // "mrnumericmap-" takes 13 of the 31 characters, which leaves 18 for the locale, "a" to "r";
    // the rest of the locale and ".bin" are lost. The directory does not count towards this limit,
    // as the expected log shows.
    const std::string cut = ("mrnumericmap-" + locale + ".bin").substr(0, 31);
    ASSERT_EQ(cut, "mrnumericmap-abcdefghijklmnopqr");
    kxtest::TempDir dir;
    const std::vector<uint8_t> image = kxreg::buildImageOrDie(storagetest::numericMapSpec());
    // Only the cut name exists, so a search for the full name would find nothing.
    dir.write(cut, image);
    kxtest::ScopedCwd cwd(dir.path());
    kxtest::ScopedEnv env("MSGREGFILEPATH", nullptr);

    kxtest::LogCapture log;
    FILE *f = openRegistryFile2(locale.c_str(), MRDB_NUMERICMAP, nullptr);
    EXPECT_EQ(render(log.lines()), failed(kFixedDir + "/" + cut) + opened(cut));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(readAll(f), image);
    std::fclose(f);
}

// Paths of up to 511 characters are tried. A longer one is not: cut to 511
// it would name some other file (here a registry of its own, which must not
// open); its attempt fails as a name too long, showing the cut text.
TEST(OpenRegistryFile2, TriesPathsOf511CharactersAndSkipsLongerOnes) {
    const std::string file = "mrstringmap-t1.bin";
    kxtest::TempDir dir;
    std::string longDir = dir.path();
    // The file name has 18 characters, so the directory must reach 511 - 18 - 1 = 492. Every round
    // adds 100, and stopping at 101 or less leaves at least 2 for the last slash and one letter.
    // From a directory of 20, four rounds give 420 and the last part adds a slash and 71 letters:
    // 492. Several levels are needed because a single name is limited to 255 characters on common
    // Linux file systems.
    while (511 - file.size() - 1 - longDir.size() > 101) {
        longDir += "/" + std::string(99, 'd');
        ASSERT_EQ(mkdir(longDir.c_str(), 0755), 0);
    }
    longDir += "/" + std::string(511 - file.size() - 1 - longDir.size() - 1, 'e');
    ASSERT_EQ(mkdir(longDir.c_str(), 0755), 0);
    const std::string fits = longDir + "/" + file;
    ASSERT_EQ(fits.size(), 511u);
    const std::vector<uint8_t> image = kxreg::buildImageOrDie(storagetest::stringMapSpec());
    ASSERT_TRUE(kxreg::writeFile(fits, image));
    // A file at the first 511 characters of the longer path.
    const std::string cutPath = longDir + "/" + std::string(file.size(), 'f');
    ASSERT_EQ(cutPath.size(), 511u);
    ASSERT_TRUE(kxreg::writeFile(cutPath, image));
    kxtest::ScopedCwd cwd(dir.path());
    {
        SCOPED_TRACE("511 characters");
        kxtest::ScopedEnv env("MSGREGFILEPATH", longDir.c_str());
        kxtest::LogCapture log;
        FILE *f = openRegistryFile2("t1", MRDB_STRINGMAP, nullptr);
        EXPECT_EQ(render(log.lines()), failed(kFixedDir + "/" + file) + opened(fits));
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(readAll(f), image);
        std::fclose(f);
    }
    {
        SCOPED_TRACE("512 characters and more");
        // The full path would be 511 + 5 + 1 + 18 = 535 characters long, and its first 511 are
        // exactly cutPath, where a readable registry waits.
        const std::string variable = cutPath + "/more";
        kxtest::ScopedEnv env("MSGREGFILEPATH", variable.c_str());
        kxtest::LogCapture log;
        FILE *f = openRegistryFile2("t1", MRDB_STRINGMAP, nullptr);
        // The search goes on after the attempt that is too long: the bare name is still tried and
        // fails because the current directory holds no such file.
        EXPECT_EQ(render(log.lines()),
                  failed(kFixedDir + "/" + file) + "4 openRegistryFile2: failed to open file: " +
                      cutPath + " error: File name too long\n" + failed(file));
        EXPECT_EQ(f, nullptr);
        if (f) std::fclose(f);
    }
}

// ---- Descriptors and exec --------------------------------------------------------

// A program that the process runs while a registry file is open does not
// inherit the file: neither a stream of openRegistryFile2 nor the file of an
// open handle.
TEST(RegistryFiles, AreNotInheritedByAProgramTheProcessRuns) {
    kxtest::TempDir dir;
    const std::vector<uint8_t> image = kxreg::buildImageOrDie(storagetest::messagesSpec());
    // The stream is opened for "t1" and the handle for "en"; both names contain "mrmessages-", the
    // text looked for in the listing.
    dir.write("mrmessages-t1.bin", image);
    dir.write("mrmessages-en.bin", image);
    kxtest::ScopedCwd cwd(dir.path());
    kxtest::ScopedEnv env("MSGREGFILEPATH", dir.path().c_str());
    // A name space of cache objects that holds none: the handle reads the file.
    const std::string prefix = "kxtdoor" + std::to_string(getpid()) + "_";
    // The process id in the prefix keeps test processes running at the same time from sharing a
    // name space.
    kxtest::ScopedEnv noCache("KXSUPT_NAME_PREFIX", prefix.c_str());
    {
        SCOPED_TRACE("a stream of openRegistryFile2");
        FILE *f = openRegistryFile2("t1", MRDB_MESSAGES, nullptr);
        ASSERT_NE(f, nullptr);
        // The program has to run while the stream is open; after fclose() there would be nothing
        // left to inherit and the test would pass for no reason.
        const std::string seen = storagetest::descriptorsOfAnExecdProgram();
        std::fclose(f);
        // Guards against an empty listing, which would also lack the file's name and so pass the
        // next check.
        EXPECT_NE(seen.find(" -> "), std::string::npos) << "ls showed nothing";
        EXPECT_EQ(seen.find("mrmessages-"), std::string::npos) << seen;
    }
    {
        SCOPED_TRACE("an open handle");
        MrDBHandle *handle = openMrDBHandle(MRT_MSGREG, "en", nullptr);
        ASSERT_NE(handle, nullptr);
        // A handle of another kind might hold no registry file open, and the check on the listing
        // would then prove nothing.
        EXPECT_EQ(handle->kind, uint32_t(MRH_FILE));
        const std::string seen = storagetest::descriptorsOfAnExecdProgram();
        closeMrDBHandle(handle);
        EXPECT_NE(seen.find(" -> "), std::string::npos) << "ls showed nothing";
        EXPECT_EQ(seen.find("mrmessages-"), std::string::npos) << seen;
    }
}

// ---- Refused arguments -----------------------------------------------------------

// A locale is part of a file name and must not lead out of the search
// directories. The current directory holds what a path-forming locale would
// reach, so a locale that got through would open something.
TEST(OpenRegistryFile2, RefusesLocalesThatAreNotFileNamePartsAndUnknownDbtypes) {
    // The rows with a slash are chosen so that the name formed from them would exist, while the
    // dbtype rows use a plain locale, leaving the dbtype as the only reason to refuse.
    struct Row {
        const char *name;
        const char *locale;
        uint32_t dbtype;
        const char *line;
    } const rows[] = {
        {"null locale", nullptr, 0, "openRegistryFile2: refused empty locale\n"},
        {"empty locale", "", 0, "openRegistryFile2: refused empty locale\n"},
        {"into a subdirectory", "x/en", 0,
         "openRegistryFile2: refused locale with a '/': x/en\n"},
        {"up and back", "x/../x/en", 0,
         "openRegistryFile2: refused locale with a '/': x/../x/en\n"},
        {"up", "/../up", 0, "openRegistryFile2: refused locale with a '/': /../up\n"},
        {"dbtype 3", "en", 3, "openRegistryFile2: out of range dbtype: 3\n"},
        {"dbtype max", "en", 0xFFFFFFFFu, "openRegistryFile2: out of range dbtype: 4294967295\n"},
    };
    kxtest::TempDir dir;
    const std::vector<uint8_t> image = kxreg::buildImageOrDie(storagetest::messagesSpec());
    // Target of "x/en": joined to the prefix and ".bin" it gives mrmessages-x/en.bin.
    ASSERT_EQ(mkdir(dir.file("mrmessages-x").c_str(), 0755), 0);
    dir.write("mrmessages-x/en.bin", image);
    // Target of "x/../x/en": mrmessages-x/../x/en.bin steps into the first directory, back out and
    // into this one, so both have to exist.
    ASSERT_EQ(mkdir(dir.file("x").c_str(), 0755), 0);
    dir.write("x/en.bin", image);
    // Target of "/../up": mrmessages-/../up.bin needs a directory with the bare prefix as its name
    // in order to climb back to up.bin.
    ASSERT_EQ(mkdir(dir.file("mrmessages-").c_str(), 0755), 0);
    dir.write("up.bin", image);
    kxtest::ScopedCwd cwd(dir.path());
    kxtest::ScopedEnv env("MSGREGFILEPATH", nullptr);

    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        kxtest::LogCapture log;
        uint32_t size = 0xDEADBEEF;
        FILE *f = openRegistryFile2(row.locale, row.dbtype, &size);
        EXPECT_EQ(f, nullptr);
        if (f) std::fclose(f);
        // Unlike a search that finds nothing, which sets the size to 0, a refusal leaves the
        // caller's value untouched.
        EXPECT_EQ(size, 0xDEADBEEFu) << "no size is asked for";
        // The refusal is the whole log: a line for the fixed directory would mean that the search
        // had begun.
        EXPECT_EQ(render(log.lines()), std::string("4 ") + row.line);
    }
}

TEST(OpenRegistryFile, PassesARefusedLocaleOn) {
    kxtest::LogCapture log;
    uint8_t dbtype = 0xEE;
    // The dbtype is reported even though no file opens, so a caller can't take a filled dbtype as
    // a sign of success. The null size is accepted here too.
    EXPECT_EQ(openRegistryFile(MRT_SEVERITY, nullptr, &dbtype, nullptr), nullptr);
    EXPECT_EQ(dbtype, MRDB_NUMERICMAP);
    EXPECT_EQ(render(log.lines()), "4 openRegistryFile2: refused empty locale\n");
}

}  // namespace
