// The tools' durable writer: a file holds its old bytes or its new ones, a
// batch renames nothing unless every file was written, and no temporary
// file stays behind.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "durable_file.h"
#include "msgreg_run.h"
#include "testutil.h"

namespace {

// Exercises single-file writes and batches against a fresh temporary directory per test, then
// checks the result by reading files back and listing the directory exactly. In a batch, add
// stages the new bytes under a temporary name and commit renames the staged files in the order
// they were added. Faults are provoked through the file system itself, with a parent directory
// that does not exist or a directory occupying the target name.
void writeText(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

TEST(DurableFile, ReplacesAFileWholeWithItsMode) {
    kxtest::TempDir dir;
    const std::string path = dir.file("out.bin");
    writeText(path, "old bytes, longer than the new ones");
    std::string error;
    ASSERT_TRUE(kxfile::writeFileDurably(path, "new", 0640, &error)) << error;
    EXPECT_EQ(kxtest::readText(path), "new");
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries, leaving just the permissions to
    // compare.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(kxtest::listDir(dir.path()), std::vector<std::string>{"out.bin"});
}

TEST(DurableFile, ABatchThatFailsRenamesNothing) {
    kxtest::TempDir dir;
    writeText(dir.file("a.bin"), "old a");
    kxfile::DurableBatch batch;
    std::string error;
    // This add succeeds and stages a temporary, so the failure that follows has something to
    // discard.
    ASSERT_TRUE(batch.add(dir.file("a.bin"), "new a", 0644, &error)) << error;
    EXPECT_FALSE(batch.add(dir.file("missing/b.bin"), "new b", 0644, &error));
    EXPECT_EQ(error, dir.file("missing/b.bin") + ": cannot write: No such file or directory");
    // The failed add discarded the batch: committing it renames nothing.
    EXPECT_TRUE(batch.commit(&error));
    EXPECT_EQ(kxtest::readText(dir.file("a.bin")), "old a");
    EXPECT_EQ(kxtest::listDir(dir.path()), std::vector<std::string>{"a.bin"});
}

TEST(DurableFile, ABatchNotCommittedLeavesNoTemporary) {
    kxtest::TempDir dir;
    {
        kxfile::DurableBatch batch;
        std::string error;
        ASSERT_TRUE(batch.add(dir.file("a.bin"), "a", 0644, &error)) << error;
        ASSERT_TRUE(batch.add(dir.file("b.bin"), "b", 0644, &error)) << error;
        EXPECT_EQ(kxtest::listDir(dir.path()).size(), 2u);  // the two temporaries
    }
    EXPECT_EQ(kxtest::listDir(dir.path()), std::vector<std::string>{});
}

TEST(DurableFile, ARenameThatFailsNamesTheFileAndKeepsWhatWasRenamed) {
    kxtest::TempDir dir;
    std::filesystem::create_directory(dir.file("b.bin"));
    std::filesystem::create_directory(dir.file("b.bin/inside"));  // a directory that is not empty
    kxfile::DurableBatch batch;
    std::string error;
    ASSERT_TRUE(batch.add(dir.file("a.bin"), "a", 0644, &error)) << error;
    // Staging b.bin succeeds although a directory holds that name, because the target is first
    // touched by the rename in commit.
    ASSERT_TRUE(batch.add(dir.file("b.bin"), "b", 0644, &error)) << error;
    ASSERT_TRUE(batch.add(dir.file("c.bin"), "c", 0644, &error)) << error;
    std::vector<std::string> written;
    EXPECT_FALSE(batch.commit(&error, &written));
    EXPECT_EQ(error, dir.file("b.bin") + ": cannot rename into place: Is a directory");
    EXPECT_EQ(written, std::vector<std::string>{dir.file("a.bin")});
    // c.bin was staged after the failing file, so neither it nor its temporary may appear, while
    // a.bin stays renamed.
    EXPECT_EQ(kxtest::listDir(dir.path()), (std::vector<std::string>{"a.bin", "b.bin"}));
}

}  // namespace
