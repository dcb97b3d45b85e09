// MrFileParse: the walk order, what each callback receives, the size check,
// and the end of the walk on every kind of malformed or short file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kxmsgreg.h"
#include "storage_helpers.h"
#include "testutil.h"

namespace {

using storagetest::entryOffset;
using storagetest::imageBe16;
using storagetest::render;
using storagetest::shortRead;

// What the callbacks saw, and what they are to answer.
struct Walk {
    // One list shared by the three callbacks, so that the order between entries and records can be
    // compared, not just their numbers.
    std::vector<std::string> events;  // "H", "E<n>@<offset>", "R<n>"
    // The bytes are copied during the callbacks, so the checks made after the walk do not depend
    // on how long the walker keeps its buffers.
    std::vector<uint8_t> header;
    std::vector<std::vector<uint8_t>> entries;
    std::vector<std::vector<uint8_t>> records;

    // Zero lets the walk go on; any other answer ends it. With the defaults here a walk runs to
    // its end.
    int32_t headerResult = 0;
    // UINT32_MAX matches no entry number in these tests, so entryResult is not used until a test
    // sets a real number here.
    uint32_t stopAtEntry = UINT32_MAX;
    int32_t entryResult = 0;
    uint32_t stopAtRecord = UINT32_MAX;
    int32_t recordResult = 0;
};

// The context is the pointer given to MrFileParse, so it must point to a Walk whenever this
// callback is used.
int32_t onHeader(const uint8_t *header, void *context) {
    Walk &w = *static_cast<Walk *>(context);
    w.events.push_back("H");
    // The file header is 16 bytes long; the index starts right behind it.
    w.header.assign(header, header + 16);
    return w.headerResult;
}

// The offset is the place of the entry's record in the file, written in decimal: entry 0 with its
// record at byte 32 gives "E0@32".
int32_t onEntry(const uint8_t *entry, uint32_t n, uint32_t offset, void *context) {
    Walk &w = *static_cast<Walk *>(context);
    w.events.push_back("E" + std::to_string(n) + "@" + std::to_string(offset));
    // An index entry is 8 bytes; its last three hold the record's offset.
    w.entries.emplace_back(entry, entry + 8);
    return n == w.stopAtEntry ? w.entryResult : 0;
}

// Copies the record by its own length field: the sanitizer build checks
// that the buffer is as long as the record says.
int32_t onRecord(const uint8_t *record, uint32_t n, void *context) {
    Walk &w = *static_cast<Walk *>(context);
    w.events.push_back("R" + std::to_string(n));
    // The length is big-endian and counts the record from its first byte, these two included, so
    // it can serve as the end of the copy as it stands.
    const uint32_t length = uint32_t(record[0]) << 8 | record[1];
    w.records.emplace_back(record, record + length);
    return n == w.stopAtRecord ? w.recordResult : 0;
}

// What one call of MrFileParse left behind besides the callbacks' traces, which stay in the Walk.
struct Result {
    int32_t status;
    uint32_t totalSize;
    std::string log;
};

// A value far above the size of the fixtures. A total that still holds it after the call was not
// written.
const uint32_t kUntouched = 0xDEADBEEF;

// The log capture lives for this one call, so the text holds the lines of a single walk. The Walk
// is not reset here: its lists would grow over a second call, which is why the tests make a new
// one for each parse.
Result parse(const std::string &path, Walk &walk) {
    kxtest::LogCapture log;
    uint32_t total = kUntouched;
    const int32_t status = MrFileParse(path.c_str(), onHeader, onEntry, onRecord, &walk, &total);
    return {status, total, render(log.lines())};
}

// The digit in front is the log level, in the form render() gives it. The tests join these pieces
// into the whole expected log, so that an extra, a missing or a misplaced line fails them.
std::string entryLine() { return "5 MrFileParse: entry\n"; }
std::string openedLine(const std::string &path) {
    return "1 FILE opened " + path + " in MrFileParse\n";
}
// Expected on failing paths too, even when the file could not be opened: a walk's log ends with
// this line.
std::string exitLine(int32_t status) {
    return "5 MrFileParse: exit status: " + std::to_string(status) + "\n";
}
// The total is the calculated end of the data, one less than the file's size when the final byte
// is there.
std::string sizeOkLine(uint32_t total) {
    return "4 MrFileParse: Total size check: " + std::to_string(total) + ": - OK\n";
}

// ---- Well-formed files ---------------------------------------------------------

TEST(MrFileParse, WalksEveryEntryAndRecordInIndexOrder) {
    const struct {
        const char *name;
        uint32_t dbtype;
    } rows[] = {{"messages", MRDB_MESSAGES},
                {"string map", MRDB_STRINGMAP},
                {"numeric map", MRDB_NUMERICMAP}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        kxtest::TempDir dir;
        const std::vector<uint8_t> image =
            kxreg::buildImageOrDie(storagetest::specOf(row.dbtype));
        const std::string path = dir.write("registry.bin", image);

        Walk walk;
        const Result r = parse(path, walk);
        EXPECT_EQ(r.status, MR_OK);
        // The final byte belongs to no record and is left out of the total.
        EXPECT_EQ(r.totalSize, image.size() - 1);
        EXPECT_EQ(r.log, entryLine() + openedLine(path) + sizeOkLine(uint32_t(image.size() - 1)) +
                             exitLine(0));

        // Header, then each entry followed by its record.
        std::vector<std::string> want = {"H"};
        // The fixtures hold three records each. An entry's record is handed out before the next
        // entry, so the index is not walked as a whole first.
        for (uint32_t i = 0; i < 3; ++i) {
            want.push_back("E" + std::to_string(i) + "@" + std::to_string(entryOffset(image, i)));
            want.push_back("R" + std::to_string(i));
        }
        EXPECT_EQ(walk.events, want);
        EXPECT_EQ(walk.header, std::vector<uint8_t>(image.begin(), image.begin() + 16));
        // Fatal, because the loop below indexes both lists.
        ASSERT_EQ(walk.entries.size(), 3u);
        ASSERT_EQ(walk.records.size(), 3u);
        for (uint32_t i = 0; i < 3; ++i) {
            SCOPED_TRACE("entry " + std::to_string(i));
            // Entries follow the 16-byte header without gaps: entry 2 starts at 16 + 8 * 2 = 32.
            const auto entryAt = image.begin() + 16 + 8 * i;
            EXPECT_EQ(walk.entries[i], std::vector<uint8_t>(entryAt, entryAt + 8));
            // The expected place and length are decoded from the image by the test helpers, so a
            // decoding mistake in the library cannot hide itself.
            const uint32_t offset = entryOffset(image, i);
            const auto recordAt = image.begin() + offset;
            EXPECT_EQ(walk.records[i],
                      std::vector<uint8_t>(recordAt, recordAt + imageBe16(image, offset)));
        }
    }
}

TEST(MrFileParse, AFileWithoutEntriesIs17Bytes) {
    // No records are added: what remains is the 16-byte header and the final byte.
    kxreg::FileSpec layout;
    layout.dbtype = MRDB_STRINGMAP;
    const std::vector<uint8_t> image = kxreg::buildImageOrDie(layout);
    ASSERT_EQ(image.size(), 17u);
    kxtest::TempDir dir;
    const std::string path = dir.write("empty.bin", image);

    Walk walk;
    const Result r = parse(path, walk);
    EXPECT_EQ(r.status, MR_OK);
    // With neither entries nor records the total is the header alone.
    EXPECT_EQ(r.totalSize, 16u);
    EXPECT_EQ(walk.events, std::vector<std::string>{"H"});
    EXPECT_EQ(r.log, entryLine() + openedLine(path) + sizeOkLine(16) + exitLine(0));
}

TEST(MrFileParse, AMissingFinalByteIsLoggedAndNotAnError) {
    kxreg::FileSpec layout = storagetest::messagesSpec();
    // Without its final byte the file is exactly as long as the calculated total. The check
    // compares the file's size less one with that total, so the line reports total - 1 against
    // total.
    layout.finalByte = false;
    const std::vector<uint8_t> image = kxreg::buildImageOrDie(layout);
    kxtest::TempDir dir;
    const std::string path = dir.write("short.bin", image);

    Walk walk;
    const Result r = parse(path, walk);
    EXPECT_EQ(r.status, MR_OK);
    const uint32_t total = uint32_t(image.size());
    EXPECT_EQ(r.totalSize, total);
    EXPECT_EQ(r.log, entryLine() + openedLine(path) +
                         "4 MrFileParse: Total size check: mismatch error: file: " +
                         std::to_string(total - 1) +
                         " read calculated: " + std::to_string(total) + "\n" + exitLine(0));
    // The size check comes after the walk, so a mismatch does not keep any record from the
    // callbacks.
    EXPECT_EQ(walk.records.size(), 3u);
}

TEST(MrFileParse, RunsWithoutCallbacks) {
    const std::vector<uint8_t> image = kxreg::buildImageOrDie(storagetest::numericMapSpec());
    kxtest::TempDir dir;
    const std::string path = dir.write("n.bin", image);
    // A missing callback is passed over and the walk goes on: the total is still calculated and
    // written. The second call leaves out the total as well.
    uint32_t total = kUntouched;
    EXPECT_EQ(MrFileParse(path.c_str(), nullptr, nullptr, nullptr, nullptr, &total), MR_OK);
    EXPECT_EQ(total, image.size() - 1);
    EXPECT_EQ(MrFileParse(path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr), MR_OK);
}

// ---- Callbacks end the walk ----------------------------------------------------

TEST(MrFileParse, ACallbackResultEndsTheWalkAndIsReturned) {
    // The fields before status are the answers copied into a Walk; status and events are what must
    // come of them.
    struct Row {
        const char *name;
        int32_t headerResult;
        uint32_t stopAtEntry;
        int32_t entryResult;
        uint32_t stopAtRecord;
        int32_t recordResult;
        int32_t status;
        std::vector<std::string> events;
    };
    const std::vector<uint8_t> image = kxreg::buildImageOrDie(storagetest::messagesSpec());
    // The offsets are part of the event texts, so they are taken from the built image instead of
    // being fixed in the rows.
    const std::string e0 = "E0@" + std::to_string(entryOffset(image, 0));
    const std::string e1 = "E1@" + std::to_string(entryOffset(image, 1));
    const std::string e2 = "E2@" + std::to_string(entryOffset(image, 2));
    // One callback per row answers something other than zero, and that number comes back
    // unchanged, positive or negative. An entry's answer ends the walk before its record is handed
    // out: the second entry's row has e1 but no "R1". The last row shows that an answer to the
    // final record counts too, although nothing is left to walk.
    const Row rows[] = {
        {"header returns 5", 5, UINT32_MAX, 0, UINT32_MAX, 0, 5, {"H"}},
        {"header returns -1", -1, UINT32_MAX, 0, UINT32_MAX, 0, -1, {"H"}},
        {"first entry returns 7", 0, 0, 7, UINT32_MAX, 0, 7, {"H", e0}},
        {"second entry returns 295", 0, 1, 295, UINT32_MAX, 0, 295, {"H", e0, "R0", e1}},
        {"first record returns -3", 0, UINT32_MAX, 0, 0, -3, -3, {"H", e0, "R0"}},
        {"last record returns 1", 0, UINT32_MAX, 0, 2, 1, 1, {"H", e0, "R0", e1, "R1", e2, "R2"}},
    };
    kxtest::TempDir dir;
    const std::string path = dir.write("m.bin", image);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Walk walk;
        walk.headerResult = row.headerResult;
        walk.stopAtEntry = row.stopAtEntry;
        walk.entryResult = row.entryResult;
        walk.stopAtRecord = row.stopAtRecord;
        walk.recordResult = row.recordResult;
        const Result r = parse(path, walk);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(walk.events, row.events);
        EXPECT_EQ(r.totalSize, kUntouched) << "no size check after an early end";
        // A callback's answer is not logged as an error; it shows only in the exit line.
        EXPECT_EQ(r.log, entryLine() + openedLine(path) + exitLine(row.status));
    }
}

// ---- Files that cannot be opened -----------------------------------------------

TEST(MrFileParse, AFileThatCannotBeOpenedGivesMinusOne) {
    kxtest::TempDir dir;
    const std::string missing = dir.file("missing.bin");
    // A null path is logged as an empty name with the text of EINVAL, which explains the two
    // spaces before "error".
    struct Row {
        const char *name;
        const char *path;
        std::string line;
    } const rows[] = {
        {"missing file", missing.c_str(),
         "3 MrFileParse: failed to open file: " + missing + " error: No such file or directory\n"},
        {"null path", nullptr, "3 MrFileParse: failed to open file:  error: Invalid argument\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // This calls MrFileParse directly because parse() takes a std::string, which cannot be
        // made from the null path.
        kxtest::LogCapture log;
        Walk walk;
        uint32_t total = kUntouched;
        EXPECT_EQ(MrFileParse(row.path, onHeader, onEntry, onRecord, &walk, &total),
                  MR_ERR_FAILED);
        EXPECT_TRUE(walk.events.empty());
        EXPECT_EQ(total, kUntouched);
        EXPECT_EQ(render(log.lines()), entryLine() + row.line + exitLine(-1));
    }
}

// ---- Files that end early ------------------------------------------------------

TEST(MrFileParse, AFileCutShortGivesAShortReadAtTheCut) {
    const std::vector<uint8_t> image = kxreg::buildImageOrDie(storagetest::messagesSpec());
    const uint32_t rec0 = entryOffset(image, 0);
    const uint32_t len0 = imageBe16(image, rec0);
    const uint32_t rec2 = entryOffset(image, 2);
    const uint32_t len2 = imageBe16(image, rec2);
    // One row cuts 12 bytes into record 0, which must therefore be longer than that for the cut to
    // fall inside its body.
    ASSERT_GT(len0, 12u);
    ASSERT_EQ(rec2 + len2, image.size() - 1) << "the last record ends before the final byte";
    // The walker reads in four sizes: 16 for the header, 8 for an index entry, 9 for the head of a
    // record and the record's length less 9 for its body. In each row, expect is the size of the
    // read that meets the cut and read is what was left for it. Keeping rec0 + 12 bytes leaves 12
    // of record 0: the head takes 9, and the body gets 3.
    struct Row {
        const char *name;
        size_t cut;  // bytes kept
        uint32_t expect, read;
    } const rows[] = {
        {"empty file", 0, 16, 0},
        {"inside the header", 10, 16, 10},
        {"header only", 16, 8, 0},
        {"inside the first index entry", 16 + 3, 8, 3},
        // Entry 0 is read whole; record 0 lies beyond the cut.
        {"inside the second index entry", 16 + 8 + 3, 9, 0},
        {"inside the first record head", rec0 + 5, 9, 5},
        {"inside the first record body", rec0 + 12, len0 - 9, 3},
        {"two bytes short of the last record", image.size() - 3, len2 - 9, len2 - 11},
    };
    kxtest::TempDir dir;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path =
            dir.write("cut.bin", std::vector<uint8_t>(image.begin(), image.begin() + row.cut));
        Walk walk;
        const Result r = parse(path, walk);
        EXPECT_EQ(r.status, MR_ERR_READ);
        // The total is written only once the walk has reached its end, so a caller cannot take a
        // partial sum for a size.
        EXPECT_EQ(r.totalSize, kUntouched);
        EXPECT_EQ(r.log, entryLine() + openedLine(path) + "3 " + shortRead(row.expect, row.read) +
                             exitLine(MR_ERR_READ));
    }
}

// Every cut point: anything but the final byte missing is a short read.
TEST(MrFileParse, EveryCutPointIsAShortRead) {
    const std::vector<uint8_t> image = kxreg::buildImageOrDie(storagetest::stringMapSpec());
    kxtest::TempDir dir;
    // The cuts run from 0 to size - 1, so the whole file is not among them. The last cut drops
    // just the final byte, the one loss that still gives MR_OK.
    for (size_t cut = 0; cut < image.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        const std::string path =
            dir.write("cut.bin", std::vector<uint8_t>(image.begin(), image.begin() + cut));
        Walk walk;
        const Result r = parse(path, walk);
        EXPECT_EQ(r.status, cut + 1 == image.size() ? MR_OK : MR_ERR_READ);
    }
}

// An entry count far beyond the file: the index runs out. 0x20000000 entries
// are 2^32 index bytes, which a 32-bit product would see as none.
TEST(MrFileParse, AnEntryCountBeyondTheFileIsAShortRead) {
    // A layout without records: behind its header stands only the final byte, and the patched
    // count makes the walker look for entries there.
    kxreg::FileSpec layout;
    const std::vector<uint8_t> empty = kxreg::buildImageOrDie(layout);
    // 1 is the plain case. 0x20000001 entries are 2^32 + 8 index bytes, which a 32-bit product
    // would see as 8, the size of a single entry.
    const uint32_t rows[] = {1, 0x20000000u, 0x20000001u, 0xFFFFFFFFu};
    kxtest::TempDir dir;
    for (uint32_t count : rows) {
        SCOPED_TRACE("entryCount " + std::to_string(count));
        std::vector<uint8_t> image = empty;
        // The entry count is the last field of the header, four big-endian bytes at 12 to 15.
        storagetest::patchBe32(image, 12, count);
        const std::string path = dir.write("count.bin", image);
        Walk walk;
        const Result r = parse(path, walk);
        EXPECT_EQ(r.status, MR_ERR_READ);
        // The entry callback is not reached, since an entry is handed out only after all 8 of its
        // bytes were read; here the read gets 1.
        EXPECT_EQ(walk.events, std::vector<std::string>{"H"});
        EXPECT_EQ(r.log, entryLine() + openedLine(path) + "3 " + shortRead(8, 1) +
                             exitLine(MR_ERR_READ));
    }
}

TEST(MrFileParse, ARecordOutsideTheFileIsAShortRead) {
    const std::vector<uint8_t> good = kxreg::buildImageOrDie(storagetest::messagesSpec());
    const uint32_t size = uint32_t(good.size());
    const uint32_t rec0 = entryOffset(good, 0);
    // 0xFFFFFF is the largest offset that the three-byte field can hold. An offset at or beyond
    // the end is reported as a read of nothing, while size - 4 leaves 4 of the 9 head bytes. In
    // the last row the head is read whole, and then the body wants 0xFFFF - 9 = 65526 bytes and
    // gets those left in the file.
    struct Row {
        const char *name;
        uint32_t offset;  // patched into entry 0
        uint32_t length;  // patched into the record there, 0: leave
        uint32_t expect, read;
    } const rows[] = {
        {"offset beyond the end", 0xFFFFFFu, 0, 9, 0},
        {"offset at the end", size, 0, 9, 0},
        {"head across the end", size - 4, 0, 9, 4},
        {"length beyond the end", rec0, 0xFFFF, 0xFFFF - 9, size - rec0 - 9},
    };
    kxtest::TempDir dir;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<uint8_t> image = good;
        // Entry 0 starts at 16 and its offset field at the entry's byte 5, so bytes 21 to 23 are
        // changed.
        storagetest::patchBe24(image, 16 + 5, row.offset);
        // Only the row whose offset lies inside the image sets a length; the helper's at() would
        // throw for an offset beyond the end.
        if (row.length) storagetest::patchBe16(image, row.offset, row.length);
        const std::string path = dir.write("offset.bin", image);
        Walk walk;
        const Result r = parse(path, walk);
        EXPECT_EQ(r.status, MR_ERR_READ);
        // The entry is handed out with its bad offset before the record is looked for, so an entry
        // callback may see offsets that lead nowhere.
        EXPECT_EQ(walk.events,
                  (std::vector<std::string>{"H", "E0@" + std::to_string(row.offset)}));
        EXPECT_EQ(r.totalSize, kUntouched);
        EXPECT_EQ(r.log, entryLine() + openedLine(path) + "3 " + shortRead(row.expect, row.read) +
                             exitLine(MR_ERR_READ));
    }
}

// ---- Malformed records ---------------------------------------------------------

// A record shorter than the nine bytes read first is malformed: the walk
// ends there with -1 and a line, without handing the record out. The short
// record comes first, so that the nine bytes can be read.
TEST(MrFileParse, ARecordShorterThanNineBytesEndsTheWalk) {
    // The rows reach a short length in two ways: the writer makes a truly short record, or a
    // longer record gets a false length field.
    struct Row {
        const char *name;
        std::vector<kxreg::Item> items;
        int patchLength;  // -1: the length the writer gave
        // The length that the log line must name, whether written or patched.
        uint32_t length;
    };
    // An item without text adds 4 bytes to a record's own 4, which gives 8, the longest length
    // that is still refused.
    kxreg::Item emptyItem;
    emptyItem.mdtType = 1;
    const Row rows[] = {
        {"no items", {}, -1, 4},
        {"one empty item", {emptyItem}, -1, 8},
        {"length 0", {kxreg::Item::text(1, "abc")}, 0, 0},
        {"length 1", {kxreg::Item::text(1, "abc")}, 1, 1},
        {"length 2", {kxreg::Item::text(1, "abc")}, 2, 2},
    };
    kxtest::TempDir dir;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        kxreg::FileSpec layout;
        layout.dbtype = MRDB_STRINGMAP;
        kxreg::Record shortOne;
        shortOne.key = 1;
        shortOne.mrtype = 3;
        shortOne.items = row.items;
        // The second record supplies the bytes that complete the nine: a first record of 4 bytes
        // needs 5 from it. Without them the file could end inside that read, and the result would
        // be a short read instead of the refusal tested here.
        kxreg::Record next;
        next.key = 2;
        next.mrtype = 3;
        next.items = {kxreg::Item::text(1, "next"), kxreg::Item::text(2, "record")};
        layout.records = {shortOne, next};
        std::vector<uint8_t> image = kxreg::buildImageOrDie(layout);
        const uint32_t offset = entryOffset(image, 0);
        // Two entries behind the header put the first record at 16 + 2 * 8 = 32. The number is
        // fixed here because the expected event and log line below spell it out.
        ASSERT_EQ(offset, 32u);
        if (row.patchLength >= 0) storagetest::patchBe16(image, offset, uint32_t(row.patchLength));
        const std::string path = dir.write("short.bin", image);

        Walk walk;
        const Result r = parse(path, walk);
        EXPECT_EQ(r.status, MR_ERR_FAILED);
        // The entry was handed out, its record was not, and the good second entry is not visited:
        // the walk does not skip over a bad record.
        EXPECT_EQ(walk.events, (std::vector<std::string>{"H", "E0@32"}));
        EXPECT_EQ(r.totalSize, kUntouched);
        EXPECT_EQ(r.log, entryLine() + openedLine(path) +
                             "3 MrFileParse: record of entry 0 at offset 32 is " +
                             std::to_string(row.length) + " bytes long, below 9\n" +
                             exitLine(MR_ERR_FAILED));
    }
}

// ---- What is not a regular file ----------------------------------------------

// A FIFO, a directory or a device at the path is no registry file: the walk
// fails as for a file that cannot be opened, without a callback and without
// waiting for a writer. (Such a FIFO would make the open wait for ever, and
// a directory or a device would "open" and then fail or read as empty.)
TEST(MrFileParse, TakesOnlyARegularFile) {
    for (const storagetest::NotAFile kind :
         {storagetest::NotAFile::Fifo, storagetest::NotAFile::Directory,
          storagetest::NotAFile::Device}) {
        SCOPED_TRACE(storagetest::nameOf(kind));
        kxtest::TempDir dir;
        const std::string path = dir.file("mrmessages-en.bin");
        ASSERT_TRUE(storagetest::makeNotAFile(kind, path)) << std::strerror(errno);
        // The body runs in a forked child, so changes to variables and failed expectations there
        // would not reach this process. The outcome therefore comes back as text and is compared
        // here; a walk that blocks ends with "[hung]" in that text.
        const std::string got = storagetest::runBounded([&] {
            Walk walk;
            const Result r = parse(path, walk);
            return std::to_string(r.status) + " " + std::to_string(walk.events.size()) + " " +
                   std::to_string(r.totalSize) + "\n" + r.log;
        });
        // The first line holds the status, the number of callback events and the total, so "-1 0"
        // followed by the untouched value means that no callback ran and no total was written.
        EXPECT_EQ(got, "-1 0 " + std::to_string(kUntouched) + "\n" + entryLine() +
                           "3 MrFileParse: failed to open file: " + path +
                           " error: " + storagetest::refusedText(kind) + "\n" + exitLine(-1));
    }
}

// The walker's stream is no descriptor of a program that a callback runs.
TEST(MrFileParse, ItsFileIsNotInheritedByAProgramACallbackRuns) {
    kxtest::TempDir dir;
    const std::string path =
        dir.write("mrmessages-en.bin", kxreg::buildImageOrDie(storagetest::messagesSpec()));
    // Takes the place of a Walk as the context, since this test uses a header callback of its own.
    struct Seen {
        std::string descriptors;
    } seen;
    // The lambda captures nothing, as it must to be passed as a plain function pointer; its result
    // travels through the context.
    const auto onHeaderRunning = [](const uint8_t *, void *context) -> int32_t {
        // The program has to be started from inside a callback, because the walker's file is open
        // only during the walk. A listing taken before or after the call would not show the stream
        // in either case.
        static_cast<Seen *>(context)->descriptors = storagetest::descriptorsOfAnExecdProgram();
        return 0;
    };
    EXPECT_EQ(MrFileParse(path.c_str(), onHeaderRunning, nullptr, nullptr, &seen, nullptr), MR_OK);
    // An empty listing, for instance when ls could not be run, would satisfy the next check
    // without proving anything, so at least one descriptor must be shown first.
    EXPECT_NE(seen.descriptors.find(" -> "), std::string::npos) << "ls showed nothing";
    EXPECT_EQ(seen.descriptors.find(path), std::string::npos) << seen.descriptors;
}

}  // namespace
