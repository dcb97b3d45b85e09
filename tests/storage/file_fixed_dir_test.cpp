// The fixed registry directory comes before every other place. Writes one
// file of its own (locale "zq") into the machine-wide directory and removes
// it again; needs root.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "kxmsgreg.h"
#include "storage_helpers.h"
#include "testutil.h"

namespace {

const std::string kFixedDir = "/usr/local/lib/msgreg";

// Removes the one file it names when it goes.
struct RemoveFile {
    std::string path;
    ~RemoveFile() { std::remove(path.c_str()); }
};

bool makeDirs(const std::string &path) {
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at < path.size() && path[at] != '/') continue;
        const std::string part = path.substr(0, at);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

TEST(OpenRegistryFile2, TheFixedDirectoryComesFirst) {
    if (geteuid() != 0) GTEST_SKIP() << "writing into " << kFixedDir << " needs root";
    ASSERT_TRUE(makeDirs(kFixedDir));

    const std::string name = "mrstringmap-zq.bin";
    kxreg::FileSpec fixedSpec = storagetest::stringMapSpec();
    fixedSpec.delimiter = 'F';
    const std::vector<uint8_t> fixedImage = kxreg::buildImageOrDie(fixedSpec);
    const std::vector<uint8_t> otherImage = kxreg::buildImageOrDie(storagetest::stringMapSpec());

    const std::string fixedPath = kFixedDir + "/" + name;
    RemoveFile cleanup{fixedPath};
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

}  // namespace
