// The mrtype table and the file property table, and what openRegistryFile
// makes of them: every mrtype opens the file of its database.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "kxmsgreg.h"
#include "storage_helpers.h"
#include "testutil.h"

namespace {

using storagetest::render;

TEST(FileTables, MrtypeTableMapsEachTypeToItsDatabase) {
    // The index is the mrtype and the value is the database, which is also the row in the file
    // property table: mrtype 3 gives 1, the string map, and mrtype 5 gives 2, the numeric map.
    const uint8_t want[] = {0, 0, 2, 1, 1, 2, 2, 2, 2, 1, 1};
    // The elements are single bytes, so sizeof is the number of rows, 11. The count must hold
    // before the loop below, which would otherwise read beyond a shorter table.
    ASSERT_EQ(mrtToIndexOffsetCount(), sizeof want);
    const uint8_t *table = mrtToIndexOffset();
    ASSERT_NE(table, nullptr);
    for (uint32_t t = 0; t < sizeof want; ++t) EXPECT_EQ(table[t], want[t]) << "mrtype " << t;
    EXPECT_EQ(mrtToIndexOffset(), table) << "the table is one constant";
}

TEST(FileTables, FilePropertiesGiveNameAndSignature) {
    struct Row {
        const char *pattern;
        const char *signature;
    } const want[] = {{"mrmessages-%s.bin", "REGM"},
                      {"mrstringmap-%s.bin", "REGS"},
                      {"mrnumericmap-%s.bin", "REGN"}};
    // Fatal on a mismatch, because the loop indexes three rows of the library's table.
    ASSERT_EQ(getMrFileStaticPropCount(), 3u);
    const MrFileStaticProp *props = getMrFileStaticProp();
    ASSERT_NE(props, nullptr);
    for (uint32_t db = 0; db < 3; ++db) {
        EXPECT_STREQ(props[db].pattern, want[db].pattern) << "dbtype " << db;
        EXPECT_STREQ(props[db].signature, want[db].signature) << "dbtype " << db;
    }
}

// Opens each mrtype's file from the current directory and checks, through
// the out-parameter and the signature of what was opened, that it is the
// file of the right database.
TEST(FileTables, OpenRegistryFileOpensTheDatabaseOfEveryMrtype) {
    kxtest::TempDir dir;
    for (uint32_t db = 0; db < 3; ++db)
        dir.write(kxreg::fileNameOf(db, "t3"), kxreg::buildImageOrDie(storagetest::specOf(db)));
    // The three files lie in the working directory, so the log line checked below carries the bare
    // file name without a directory.
    kxtest::ScopedCwd cwd(dir.path());
    kxtest::ScopedEnv env("MSGREGFILEPATH", nullptr);

    const char *names[] = {"mrmessages-t3.bin", "mrstringmap-t3.bin", "mrnumericmap-t3.bin"};
    const char *signatures[] = {"REGM", "REGS", "REGN"};
    // Written out again instead of read from mrtToIndexOffset(), so that a wrong table cannot
    // agree with itself here.
    const uint8_t want[] = {0, 0, 2, 1, 1, 2, 2, 2, 2, 1, 1};
    for (uint32_t mrtype = 0; mrtype < sizeof want; ++mrtype) {
        SCOPED_TRACE("mrtype " + std::to_string(mrtype));
        kxtest::LogCapture log;
        // No database has the number 0xEE, so a call that leaves the out-parameter alone fails the
        // comparison below.
        uint8_t dbtype = 0xEE;
        uint32_t size = 0;
        FILE *f = openRegistryFile(mrtype, "t3", &dbtype, &size);
        ASSERT_NE(f, nullptr) << log.dump();
        // The four signature bytes have no terminator here, hence the explicit length when the
        // string is built for the comparison.
        char head[4] = {};
        EXPECT_EQ(std::fread(head, 1, 4, f), 4u);
        std::fclose(f);
        EXPECT_EQ(dbtype, want[mrtype]);
        EXPECT_EQ(std::string(head, 4), signatures[want[mrtype]]);
        // This size is the whole file on disk, final byte included, unlike the total that
        // MrFileParse reports.
        EXPECT_EQ(size, kxtest::readFile(dir.file(names[want[mrtype]])).size());
        EXPECT_TRUE(log.has(1, std::string("FILE opened ") + names[want[mrtype]] +
                                   " in openRegistryFile2\n"))
            << log.dump();
    }
    // The dbtype out-parameter may be null.
    FILE *f = openRegistryFile(10, "t3", nullptr, nullptr);
    ASSERT_NE(f, nullptr);
    std::fclose(f);
}

TEST(FileTables, OpenRegistryFileRefusesAnOutOfRangeMrtype) {
    // 11 is the first value beyond the table, whose last row is 10. 0xFFFFFFFF would pass a signed
    // comparison, as -1.
    const uint32_t rows[] = {11, 255, 0xFFFFFFFFu};
    for (uint32_t mrtype : rows) {
        SCOPED_TRACE("mrtype " + std::to_string(mrtype));
        kxtest::LogCapture log;
        uint8_t dbtype = 0xEE;
        uint32_t size = 0xDEADBEEF;
        EXPECT_EQ(openRegistryFile(mrtype, "en", &dbtype, &size), nullptr);
        EXPECT_EQ(dbtype, 0xEE) << "out-parameters are not written";
        EXPECT_EQ(size, 0xDEADBEEFu) << "out-parameters are not written";
        // The exact comparison also shows that no search took place: a search would have added
        // lines for the files it tried or opened.
        EXPECT_EQ(render(log.lines()),
                  "4 openRegistryFile: out of range mrtype: " + std::to_string(mrtype) + "\n");
    }
}

}  // namespace
