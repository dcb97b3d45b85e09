// The registry database handle: cache first, then the file; the switch of an
// index-only handle to the file; reads and seeks through each source.
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "cache_fixture.h"
#include "handle_util.h"
#include "kxmsgreg.h"
#include "log_capture.h"

namespace {

using kxcache::Image;
using kxcachetest::CacheSpace;
using kxcachetest::LocaleSet;
using kxcachetest::readRecord;

// Preset for output parameters: finding 77 after a call shows that the call did not write there.
// The positions and sizes a test expects must differ from it.
constexpr uint32_t kUntouched = 77;

// Registry files of "en", "zh", "fr" and "de" in a directory named by
// MSGREGFILEPATH, the working directory an empty one, and a cache name
// space of the test's own (empty until a test installs segments).
class Handle : public ::testing::Test {
  protected:
    // Members are initialised in declaration order, so both directories exist before the
    // environment and the working directory refer to them, and they are destroyed after those two.
    // Moving path_ or cwd_ above them would break this. Four locales with three databases each
    // give twelve files.
    Handle() : path_("MSGREGFILEPATH", dir_.path().c_str()), cwd_(emptyDir_.path()) {
        for (const LocaleSet *set : {&en_, &zh_, &fr_, &de_})
            for (uint32_t d = 0; d < 3; ++d)
                dir_.write(kxreg::fileNameOf(d, set->locale), set->files[d]);
    }
    // The fixed directory is searched before MSGREGFILEPATH.
    void SetUp() override {
        // ja and es are checked although the fixture writes no files for them: a test that expects
        // a locale to have no file would fail if the fixed directory held one.
        for (const char *locale : {"en", "zh", "fr", "de", "ja", "es"})
            for (uint32_t d = 0; d < 3; ++d) {
                const std::string fixed = "/usr/local/lib/msgreg/" + kxreg::fileNameOf(d, locale);
                struct stat st;
                if (stat(fixed.c_str(), &st) == 0)
                    GTEST_SKIP() << fixed << " exists and would be found first";
            }
    }

    // The cache serves "en" fully, "de" (loaded) fully and the index of "fr".
    void installCache() {
        space_.install(kxcache::kEnglishName, kxcache::buildFullSegment("MRC2", en_.all()));
        space_.install(kxcache::kNonEnglishName, kxcache::buildFullSegment("MRC3", de_.all()));
        kxcache::ControlSpec layout;
        // Index 3 is de and has to name the locale whose files fill the non-English segment above.
        layout.loadedLocaleIndex = 3;
        // The slots leave out English, so a locale sits one below its index: fr has index 2 and
        // slot 1. Slot 0, for zh, stays empty, which is why zh is served from its file even with
        // the cache installed.
        layout.files[1] = fr_.all();
        space_.install(kxcache::kControlName, kxcache::buildControlSegment(layout));
        space_.installLockAndEvent();
    }
    // The expected line holds the full path, so a match proves the directory, the database and the
    // locale together.
    std::string opened(uint32_t dbtype, const std::string &locale) const {
        return "FILE opened " + dir_.file(kxreg::fileNameOf(dbtype, locale)) +
               " in openRegistryFile2\n";
    }

    LocaleSet en_{"en"}, zh_{"zh"}, fr_{"fr"}, de_{"de"};
    kxtest::TempDir dir_, emptyDir_;
    kxtest::ScopedEnv path_;
    kxtest::ScopedCwd cwd_;
    CacheSpace space_;
};

TEST_F(Handle, TypeSelectsTheDatabase) {
    struct Case {
        const char *name;
        uint32_t mrtype;
        uint32_t dbtype;
    };
    // Types 0 and 1 share database 0, types 2 and 8 share database 2, and the remaining ones
    // tested, 3, 9 and 10, use database 1. The null locale below makes each of them open the en
    // file, with index 0.
    const Case cases[] = {
        {"UNDEFINED: messages", 0, 0}, {"MSGREG: messages", 1, 0},
        {"CAT: numeric map", 2, 2},    {"SUBCAT: string map", 3, 1},
        {"CHASSISLED: numeric map", 8, 2}, {"9: string map", 9, 1},
        {"10: string map", 10, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kxtest::LogCapture log;
        MrDBHandle *h = openMrDBHandle(c.mrtype, nullptr, nullptr);
        ASSERT_NE(h, nullptr) << log.dump();
        EXPECT_EQ(h->kind, uint32_t{MRH_FILE});
        EXPECT_EQ(h->dbtype, c.dbtype);
        EXPECT_EQ(h->localeIndex, 0);
        EXPECT_TRUE(log.has(1, opened(c.dbtype, "en"))) << log.dump();
        closeMrDBHandle(h);
    }
}

TEST_F(Handle, OutOfRangeTypeOpensNothing) {
    // 11 is the first value past the accepted range, whose end, 10, is covered by the test above.
    // The single log line shows that the type is refused before a cache or file is tried, since
    // those attempts would log failures of their own.
    for (uint32_t mrtype : {11u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(mrtype);
        kxtest::LogCapture log;
        EXPECT_EQ(openMrDBHandle(mrtype, "en", nullptr), nullptr);
        ASSERT_EQ(log.lines().size(), 1u) << log.dump();
        EXPECT_TRUE(log.has(4, "openMrDBHandle: out of range mrtype: OUT-OF-RANGE\n"))
            << log.dump();
    }
}

TEST_F(Handle, LocaleResolution) {
    struct Case {
        const char *name;
        const char *locale;
        uint16_t localeIndex;
        const char *code;
    };
    // Case and whatever follows the first two letters make no difference here: "french" and
    // "fr_FR" both give fr, and "ZH-hant" gives zh. Type 3 is used throughout, so the file opened
    // is the one of database 1.
    const Case cases[] = {
        {"null is en", nullptr, 0, "en"},   {"FR", "FR", 2, "fr"},
        {"fr_FR", "fr_FR", 2, "fr"},        {"french", "french", 2, "fr"},
        {"ZH-hant", "ZH-hant", 1, "zh"},    {"de", "de", 3, "de"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kxtest::LogCapture log;
        MrDBHandle *h = openMrDBHandle(3, c.locale, nullptr);
        ASSERT_NE(h, nullptr) << log.dump();
        EXPECT_EQ(h->localeIndex, c.localeIndex);
        EXPECT_EQ(h->kind, uint32_t{MRH_FILE});
        EXPECT_TRUE(log.has(1, opened(1, c.code))) << log.dump();
        closeMrDBHandle(h);
    }
}

TEST_F(Handle, UnresolvableLocaleTriesNeitherCacheNorFile) {
    installCache();
    // A copy of the control segment's first 80 bytes, compared again after the loop: a locale that
    // cannot be resolved must not change the segment, for example by raising a demand counter.
    const Image control(space_.bytes(kxcache::kControlName),
                        space_.bytes(kxcache::kControlName) + 80);
    // Two kinds of failure: "" and "f" are too short for a two-letter code, while "pt" and "xx_XX"
    // have one that is not known.
    for (const char *locale : {"", "f", "pt", "xx_XX"}) {
        SCOPED_TRACE(locale);
        kxtest::LogCapture log;
        EXPECT_EQ(openMrDBHandle(1, locale, nullptr), nullptr);
        ASSERT_EQ(log.lines().size(), 1u) << log.dump();
        EXPECT_TRUE(log.has(4, std::string("openMrDBHandle: failed to resolve locale: ") + locale +
                                   "\n"))
            << log.dump();
    }
    EXPECT_EQ(Image(space_.bytes(kxcache::kControlName), space_.bytes(kxcache::kControlName) + 80),
              control);
}

// Which source serves, where a new handle stands, and what fileSize gets.
TEST_F(Handle, SourcesAndTheirStart) {
    installCache();
    struct Case {
        const char *name;
        const char *locale;
        uint32_t kind;
        // A cache handle starts at position 4 and a file handle at 0, so the same 16 bytes end at
        // 20 or at 16. Code that compares positions must know which source it has.
        uint32_t headerPosition;  // after reading 16 bytes; 0 = no header to read
        bool fileSize;
    };
    const Case cases[] = {
        {"en from the English segment", "en", MRH_CACHE_ENGLISH, 20, false},
        {"de from the non-English segment", "de", MRH_CACHE_NONENGLISH, 20, false},
        {"fr index from the control segment", "fr", MRH_CACHE_INDEX, 0, false},
        {"zh from the file", "zh", MRH_FILE, 16, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kxtest::LogCapture log;
        // Only the file source reports a size; with a cache source the caller's variable keeps its
        // old value.
        uint32_t size = kUntouched;
        MrDBHandle *h = openMrDBHandle(1, c.locale, &size);
        ASSERT_NE(h, nullptr) << log.dump();
        EXPECT_EQ(h->kind, c.kind);
        EXPECT_EQ(h->dbtype, 0u);
        // The first letter alone picks the expected file, and anything unmatched falls to zh. A
        // new case such as "es" would be compared with en, so extend this choice along with the
        // table.
        const Image &file = (c.locale[0] == 'e'   ? en_
                             : c.locale[0] == 'd' ? de_
                             : c.locale[0] == 'f' ? fr_
                                                  : zh_)
                                .files[0];
        EXPECT_EQ(size, c.fileSize ? uint32_t(file.size()) : kUntouched);
        if (c.headerPosition) {
            uint8_t header[16];
            uint32_t position = kUntouched;
            ASSERT_EQ(readAndAdvanceMrDBHandle(header, 16, h, &position), MR_OK);
            EXPECT_EQ(position, c.headerPosition);
            EXPECT_EQ(Image(header, header + 16), Image(file.begin(), file.begin() + 16));
        } else {
            // An index handle begins directly with the index blob, without the 16-byte header, and
            // the whole blob can be read in one call.
            const Image index = kxcache::indexBlobOf(file);
            Image got(index.size());
            uint32_t position = kUntouched;
            ASSERT_EQ(readAndAdvanceMrDBHandle(got.data(), uint32_t(got.size()), h, &position),
                      MR_OK);
            EXPECT_EQ(got, index);
            EXPECT_EQ(position, index.size() + 4);
        }
        // Checked after the read, so it also shows that reading the index does not open the file.
        const bool fileOpened = log.count("FILE opened") != 0;
        EXPECT_EQ(fileOpened, c.kind == MRH_FILE) << log.dump();
        closeMrDBHandle(h);
    }
}

TEST_F(Handle, RecordsReadThroughEverySource) {
    installCache();
    struct Case {
        const char *name;
        const char *locale;
        uint32_t mrtype;
        const char *id;
        const char *text;
    };
    const Case cases[] = {
        {"English segment", "en", 1, "M2", "bye en"},
        {"non-English segment", "de", 1, "M1", "hello de"},
        {"index, then the file", "fr", 1, "M2", "bye fr"},
        {"file", "zh", 1, "M1", "hello zh"},
        {"string map from the index", "fr", 3, "S1", "S1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MrDBHandle *h = openMrDBHandle(c.mrtype, c.locale, nullptr);
        ASSERT_NE(h, nullptr);
        // Records are found by the CRC-32 of the id, so the table gives the id and the key is
        // computed here.
        const auto read = readRecord(h, kxreg::crc32(c.id));
        EXPECT_TRUE(read.ok) << read.failure;
        EXPECT_EQ(read.text, c.text);
        closeMrDBHandle(h);
    }
}

TEST_F(Handle, IndexHandleSwitchesToTheFileAtItsFirstSeekOnly) {
    installCache();
    MrDBHandle *h = openMrDBHandle(1, "fr", nullptr);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(h->kind, uint32_t{MRH_CACHE_INDEX});
    const Image &file = fr_.files[0];
    const Image index = kxcache::indexBlobOf(file);
    Image got(index.size());
    ASSERT_EQ(readAndAdvanceMrDBHandle(got.data(), uint32_t(got.size()), h, nullptr), MR_OK);

    // Entries are 8 bytes apart, and the last three bytes of each are a big-endian offset into the
    // file. Bytes 0, 1, 44 at got[5] to got[7] would give 256 + 44 = 300; the second entry's
    // offset is at got[13] to got[15].
    const uint32_t first = (uint32_t{got[5]} << 16) | (uint32_t{got[6]} << 8) | got[7];
    const uint32_t second = (uint32_t{got[13]} << 16) | (uint32_t{got[14]} << 8) | got[15];
    kxtest::LogCapture log;
    ASSERT_EQ(fseekMrDBHandle(h, int32_t(first), SEEK_SET), 0);
    EXPECT_EQ(h->kind, uint32_t{MRH_FILE});
    ASSERT_NE(h->source, nullptr);
    // The offset taken from the index is used unchanged in the file: the 4 bytes by which cache
    // positions are ahead do not apply after the switch.
    EXPECT_EQ(ftell(static_cast<FILE *>(h->source)), long(first));
    EXPECT_EQ(log.count("FILE opened"), 1u) << log.dump();
    EXPECT_TRUE(log.has(1, opened(0, "fr"))) << log.dump();
    // The second seek must add nothing to this count, which rules out even a failed attempt to
    // open the file again.
    const size_t linesAfterSwitch = log.lines().size();
    uint8_t length[2];
    uint32_t position = 0;
    ASSERT_EQ(readAndAdvanceMrDBHandle(length, 2, h, &position), MR_OK);
    EXPECT_EQ(Image(length, length + 2), Image(file.begin() + first, file.begin() + first + 2));
    EXPECT_EQ(position, first + 2);

    FILE *stream = static_cast<FILE *>(h->source);
    ASSERT_EQ(fseekMrDBHandle(h, int32_t(second), SEEK_SET), 0);
    EXPECT_EQ(h->source, stream) << "a second seek opened the file again";
    EXPECT_EQ(ftell(stream), long(second));
    EXPECT_EQ(log.lines().size(), linesAfterSwitch) << log.dump();
    // The switch replaces the source only; the locale and database chosen at opening stay with the
    // handle.
    EXPECT_EQ(h->localeIndex, 2);
    EXPECT_EQ(h->dbtype, 0u);
    closeMrDBHandle(h);
}

TEST_F(Handle, IndexHandleWhoseFileExistsNowhere) {
    installCache();
    // Removed before the handle is opened, which still succeeds because the index comes from the
    // control segment. The loss shows only at the first seek.
    std::remove(dir_.file("mrmessages-fr.bin").c_str());
    MrDBHandle *h = openMrDBHandle(1, "fr", nullptr);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(h->kind, uint32_t{MRH_CACHE_INDEX});
    kxtest::LogCapture log;
    EXPECT_EQ(fseekMrDBHandle(h, 16, SEEK_SET), -1);
    // The failed switch is final: the handle counts as a file handle with a null source, so the
    // read and seek below fail at once instead of searching again.
    EXPECT_EQ(h->kind, uint32_t{MRH_FILE});
    EXPECT_EQ(h->source, nullptr);
    // One failure for each place searched: the fixed directory, MSGREGFILEPATH and the working
    // directory.
    EXPECT_EQ(log.count("openRegistryFile2: failed to open file: "), 3u) << log.dump();

    // Drops the lines of the failed switch, so the checks below see only what the later read and
    // seek log.
    kxtest::clearLog();
    char buffer[4] = {'#', '#', '#', '#'};
    uint32_t position = kUntouched;
    EXPECT_EQ(readAndAdvanceMrDBHandle(buffer, 4, h, &position), MR_ERR_READ);
    EXPECT_EQ(position, kUntouched);
    EXPECT_EQ(std::string(buffer, 4), "####");
    EXPECT_EQ(fseekMrDBHandle(h, 0, SEEK_SET), -1);
    EXPECT_EQ(log.count("FILE opened"), 0u) << "a later seek opened the file";
    EXPECT_TRUE(log.has(3, "readAndAdvanceMrDBHandle: handle has no registry file to read\n"))
        << log.dump();
    EXPECT_TRUE(log.has(3, "fseekMrDBHandle: handle has no registry file to seek\n"))
        << log.dump();
    closeMrDBHandle(h);
}

TEST_F(Handle, NeitherCacheNorFile) {
    struct Case {
        const char *name;
        uint32_t mrtype;
        const char *locale;
        const char *line;
    };
    const Case cases[] = {
        {"named type", 1, "es", "openMrDBHandle: failed open cache or file type: MSGREG lang: es\n"},
        {"type without a name", 9, "es_ES",
         "openMrDBHandle: failed open cache or file type: UNNAMED lang: es_ES\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CacheSpace space;  // nothing installed
        kxtest::LogCapture log;
        EXPECT_EQ(openMrDBHandle(c.mrtype, c.locale, nullptr), nullptr);
        const auto lines = log.lines();
        // One line for the cache, three for the file search and one for the final result. The
        // attempts are logged at level 4 and the result at level 2. That last line shows the
        // locale as the caller wrote it, "es_ES", not the resolved code.
        ASSERT_EQ(lines.size(), 5u) << log.dump();
        EXPECT_EQ(lines[0].text, "MrCOpenCache: failed SMSharedMemOpen CONTROL dbtype: " +
                                     std::to_string(c.mrtype == 1 ? 0 : 1) + ", ignoring\n");
        for (int i = 1; i <= 3; ++i) {
            EXPECT_EQ(lines[i].level, 4u);
            EXPECT_EQ(lines[i].text.rfind("openRegistryFile2: failed to open file: ", 0), 0u);
        }
        EXPECT_EQ(lines[4].level, 2u);
        EXPECT_EQ(lines[4].text, c.line);
    }
}

// A null locale resolves to en for the search but is printed as given, so nothing follows "lang:
// ". The cache line names en instead of CONTROL, because English has a segment of its own.
TEST_F(Handle, DefaultLocaleWithoutFileShowsAnEmptyLocale) {
    for (uint32_t d = 0; d < 3; ++d) std::remove(dir_.file(kxreg::fileNameOf(d, "en")).c_str());
    kxtest::LogCapture log;
    EXPECT_EQ(openMrDBHandle(2, nullptr, nullptr), nullptr);
    EXPECT_EQ(log.lines().back().text, "openMrDBHandle: failed open cache or file type: CAT lang: \n");
    EXPECT_EQ(log.count("MrCOpenCache: failed SMSharedMemOpen en dbtype: 2, ignoring\n"), 1u)
        << log.dump();
}

// Needs no fixture, since a null handle leads to neither a cache nor a file.
TEST(HandleNull, ReadsAndSeeksFailAndCloseIgnoresIt) {
    char byte = '#';
    uint32_t position = kUntouched;
    EXPECT_EQ(readAndAdvanceMrDBHandle(&byte, 1, nullptr, &position), MR_ERR_READ);
    EXPECT_EQ(position, kUntouched);
    EXPECT_EQ(fseekMrDBHandle(nullptr, 0, SEEK_SET), -1);
    closeMrDBHandle(nullptr);
}

TEST_F(Handle, CacheSeeksUseTheFilesOffsets) {
    installCache();
    MrDBHandle *h = openMrDBHandle(1, "en", nullptr);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(h->kind, uint32_t{MRH_CACHE_ENGLISH});
    const Image &file = en_.files[0];
    // Offset 12 means byte 12 of the file, although a cache handle's own position is 4 higher;
    // offsets from the index therefore work with either source.
    ASSERT_EQ(fseekMrDBHandle(h, 12, SEEK_SET), 0);
    uint8_t count[4];
    ASSERT_EQ(readAndAdvanceMrDBHandle(count, 4, h, nullptr), MR_OK);
    EXPECT_EQ(Image(count, count + 4), Image(file.begin() + 12, file.begin() + 16));
    EXPECT_EQ(fseekMrDBHandle(h, 0, SEEK_END), 0);
    EXPECT_EQ(readAndAdvanceMrDBHandle(count, 1, h, nullptr), MR_ERR_READ);
    EXPECT_EQ(fseekMrDBHandle(h, -1, SEEK_CUR), -1) << "a cache seeks forward only";
    // With SEEK_END a cache handle counts the offset back from the end, unlike fseek, which would
    // go past it. For a file of 100 bytes, offset 100 lands on 100 - 100 = 0, so the next read
    // returns the file's first bytes.
    EXPECT_EQ(fseekMrDBHandle(h, int32_t(file.size()), SEEK_END), 0);
    ASSERT_EQ(readAndAdvanceMrDBHandle(count, 4, h, nullptr), MR_OK);
    EXPECT_EQ(Image(count, count + 4), Image(file.begin(), file.begin() + 4));
    closeMrDBHandle(h);
}

}  // namespace
