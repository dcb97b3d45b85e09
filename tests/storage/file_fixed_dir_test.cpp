// The fixed registry directory comes before every other place. The test
// writes into it inside a mount name space of its own, over a tmpfs, so the
// machine's directory is never touched; it skips when no such name space
// can be had.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "kxmsgreg.h"
#include "storage_helpers.h"
#include "testutil.h"

namespace {

const std::string kFixedDir = "/usr/local/lib/msgreg";

TEST(OpenRegistryFile2, TheFixedDirectoryComesFirst) {
    std::string why;
    if (!kxtest::privateSystemDir(kFixedDir, &why)) GTEST_SKIP() << why;

    const std::string name = "mrstringmap-zq.bin";
    kxreg::FileSpec fixedSpec = storagetest::stringMapSpec();
    fixedSpec.delimiter = 'F';
    const std::vector<uint8_t> fixedImage = kxreg::buildImageOrDie(fixedSpec);
    const std::vector<uint8_t> otherImage = kxreg::buildImageOrDie(storagetest::stringMapSpec());

    const std::string fixedPath = kFixedDir + "/" + name;
    ASSERT_TRUE(kxreg::writeFile(fixedPath, fixedImage));
    kxtest::TempDir variableDir, cwdDir;
    variableDir.write(name, otherImage);
    cwdDir.write(name, otherImage);
    kxtest::ScopedCwd cwd(cwdDir.path());
    kxtest::ScopedEnv env("MSGREGFILEPATH", variableDir.path().c_str());

    kxtest::LogCapture log;
    uint32_t size = 0;
    FILE *f = openRegistryFile(MRT_SUBCAT, "zq", nullptr, &size);
    ASSERT_NE(f, nullptr) << log.dump();
    std::vector<uint8_t> got;
    int c;
    while ((c = std::fgetc(f)) != EOF) got.push_back(uint8_t(c));
    std::fclose(f);
    EXPECT_EQ(got, fixedImage);
    EXPECT_EQ(size, fixedImage.size());
    EXPECT_EQ(storagetest::render(log.lines()),
              "1 FILE opened " + fixedPath + " in openRegistryFile2\n");
}

// A FIFO, a directory or a device under a registry's name, in any of the
// three search places, is a file that cannot be opened: its place gets the
// failed-open line, the search goes on, and a lookup falls back to English.
// Nothing waits: without its non-blocking open the FIFO would hold the
// lookup for ever (the run would end on its alarm, "[hung]"); a directory or
// a device would open and end the lookup with a failed read, no fallback.
TEST(OpenRegistryFile2, TakesOnlyRegularFilesInEverySearchPlace) {
    std::string why;
    if (!kxtest::privateSystemDir(kFixedDir, &why)) GTEST_SKIP() << why;
    enum class Place { Fixed, Variable, Cwd };
    const struct {
        const char *name;
        Place place;
    } places[] = {{"fixed directory", Place::Fixed},
                  {"MSGREGFILEPATH", Place::Variable},
                  {"working directory", Place::Cwd}};
    const std::string name = "mrmessages-es.bin";
    const std::vector<uint8_t> english = kxreg::buildImageOrDie(storagetest::messagesSpec());
    // No cache objects in this name space: every lookup reads the files.
    const std::string prefix = "kxtdoor" + std::to_string(getpid()) + "_";
    kxtest::ScopedEnv noCache("KXSUPT_NAME_PREFIX", prefix.c_str());

    for (const auto &place : places) {
        for (const storagetest::NotAFile kind :
             {storagetest::NotAFile::Fifo, storagetest::NotAFile::Directory,
              storagetest::NotAFile::Device}) {
            SCOPED_TRACE(std::string(storagetest::nameOf(kind)) + " in the " + place.name);
            kxtest::TempDir variableDir, cwdDir;
            variableDir.write("mrmessages-en.bin", english);
            kxtest::ScopedCwd cwd(cwdDir.path());
            kxtest::ScopedEnv env("MSGREGFILEPATH", variableDir.path().c_str());
            const std::string fixedPath = kFixedDir + "/" + name;
            const std::string variablePath = variableDir.path() + "/" + name;
            const std::string where = place.place == Place::Fixed      ? fixedPath
                                      : place.place == Place::Variable ? variablePath
                                                                       : cwdDir.file(name);
            ASSERT_TRUE(storagetest::makeNotAFile(kind, where)) << std::strerror(errno);

            const auto failed = [&](const std::string &path, bool isIt) {
                return "4 openRegistryFile2: failed to open file: " + path + " error: " +
                       (isIt ? storagetest::refusedText(kind) : std::strerror(ENOENT)) + "\n";
            };
            const std::string searched = failed(fixedPath, place.place == Place::Fixed) +
                                         failed(variablePath, place.place == Place::Variable) +
                                         failed(name, place.place == Place::Cwd);
            const std::string got = storagetest::runBounded([&] {
                std::string out;
                {
                    kxtest::LogCapture log;
                    uint32_t size = 0xDEADBEEF;
                    FILE *f = openRegistryFile2("es", MRDB_MESSAGES, &size);
                    out += std::string(f ? "opened" : "null") + "\n" + storagetest::render(log.lines());
                    if (f) std::fclose(f);
                }
                kxtest::LogCapture log;
                char text[128] = {};
                const int32_t status =
                    MsgRegGetMessageByMsgID("KXM0002", "es", nullptr, text, sizeof text);
                out += std::to_string(status) + " " + text + "\n";
                // The failed attempts of the es search, then English.
                for (const kxtest::LogLine &line : log.lines())
                    if (line.text.find("openRegistryFile2") != std::string::npos ||
                        line.text.find("FILE opened") != std::string::npos)
                        out += std::to_string(line.level) + " " + line.text;
                return out;
            });
            EXPECT_EQ(got, "null\n" + searched + "0 Message KXM0002 with ~~1~\n" + searched +
                               failed(kFixedDir + "/mrmessages-en.bin", false) + "1 FILE opened " +
                               variableDir.path() + "/mrmessages-en.bin in openRegistryFile2\n");
            if (place.place == Place::Fixed) {
                if (kind == storagetest::NotAFile::Directory)
                    rmdir(fixedPath.c_str());
                else
                    unlink(fixedPath.c_str());
            }
        }
    }
}

}  // namespace
