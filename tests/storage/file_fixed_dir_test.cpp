// The fixed registry directory comes before every other place. The test
// writes into it inside a mount name space of its own, over a tmpfs, so the
// machine's directory is never touched; it skips when no such name space
// can be had.
#include <cstdio>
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

}  // namespace
