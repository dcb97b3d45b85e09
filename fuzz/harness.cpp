/*
 * Puts the library in an environment the process owns and turns broken results into aborts. setUp
 * must run first: it fills gDir and gImage, which the image functions use, and sets the
 * environment variables. A target then calls writeImage or installSegments, runs the library, and
 * hands what it got back to checkCacheRecord or releaseValues, which end in fail when an
 * expectation does not hold.
 */
#include "harness.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>

#include "cacheimage.h"
#include "kxsupt.h"
#include "registry_layout.h"
#include "regwriter.h"

// Every line the library logs is formatted here (the library calls its log by
// the exported name) and thrown away: the format's arguments, texts taken
// from fuzzed records among them, are read in full, without the cost of
// writing anything.
extern "C" void mrlogprintf(unsigned int, unsigned int, const char *format, ...) {
    char line[1024];
    va_list ap;
    va_start(ap, format);
    // Cuts the line at 1023 characters, yet a longer text argument is still walked to its zero,
    // because the return value counts the full length.
    std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    // KXFUZZ_LOG=1 shows the lines, to follow one input through the library.
    static const bool show = std::getenv("KXFUZZ_LOG") != nullptr;
    if (show) std::fputs(line, stderr);
}

// A fuzzed header may announce an index of gigabytes: such an allocation
// fails here, as it may on the target machine, instead of ending the run.
extern "C" const char *__asan_default_options() {
    return "allocator_may_return_null=1:max_allocation_size_mb=256:detect_leaks=1";
}

namespace kxfuzz {
namespace {

// Empty until setUp has made the directory; both setUp and tearDown test it for that.
std::string gDir;
std::string gImage;

using kx::registry::kLocales;

void tearDown() {
    kxcache::removeAll();
    // The error code overload keeps a failed removal from throwing while the process exits.
    std::error_code ec;
    if (!gDir.empty()) std::filesystem::remove_all(gDir, ec);
}

}  // namespace

void fail(const char *what) {
    std::fprintf(stderr, "kxfuzz: %s\n", what);
    std::abort();
}

void setUp() {
    if (!gDir.empty()) return;
    mrlogsetlevel(0);

    // Runs before anything is created or registered for exit, so leaving here needs no cleanup.
    for (uint32_t d = 0; d < 3; ++d)
        for (const char *locale : kLocales) {
            const std::string fixed = "/usr/local/lib/msgreg/" + kxreg::fileNameOf(d, locale);
            if (access(fixed.c_str(), F_OK) == 0) {
                std::fprintf(stderr, "kxfuzz: %s exists and would be read before the fuzzed files\n",
                             fixed.c_str());
                std::exit(2);
            }
        }

    const char *base = std::getenv("TMPDIR");
    // mkdtemp replaces the X's in place, so the pattern must be a writable string.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kxfuzz-XXXXXX";
    if (!mkdtemp(pattern.data())) fail("cannot make the registry directory");
    gDir = pattern;
    gImage = gDir + "/image.bin";
    for (uint32_t d = 0; d < 3; ++d)
        for (const char *locale : kLocales) {
            // The target is relative, so it resolves inside gDir; one write of image.bin changes
            // what all the names read.
            const std::string link = gDir + "/" + kxreg::fileNameOf(d, locale);
            if (symlink("image.bin", link.c_str()) != 0) fail("cannot link a registry file name");
        }
    setenv("MSGREGFILEPATH", gDir.c_str(), 1);

    // The process id keeps fuzzers running side by side apart; removeAll then clears names left
    // under the same prefix.
    const std::string prefix = "kxfuzz" + std::to_string(getpid()) + ".";
    setenv("KXSUPT_NAME_PREFIX", prefix.c_str(), 1);
    kxcache::removeAll();
    if (!kxcache::installLockAndEvent()) fail("cannot create the cache lock and event");
    std::atexit(tearDown);
    // Until this write the links lead to no file.
    writeImage({});
}

const std::string &imagePath() { return gImage; }

void writeImage(const Bytes &image) {
    if (!kxreg::writeFile(gImage, image)) fail("cannot write the registry image");
}

void installSegments(const Bytes &control, const Bytes &english, const Bytes &nonEnglish) {
    const struct {
        const char *name;
        const Bytes &bytes;
    } segments[] = {{kxcache::kControlName, control},
                    {kxcache::kEnglishName, english},
                    {kxcache::kNonEnglishName, nonEnglish}};
    for (const auto &s : segments) {
        if (s.bytes.empty()) {
            kxcache::removeSegment(s.name);  // marked first: a kept mapping of it is dropped
            continue;
        }
        // The handle only proves the install worked and is released at once.
        const uint32_t handle = kxcache::installSegment(s.name, s.bytes);
        if (handle == 0) fail("cannot install a cache segment");
        SMSharedMemFree(handle);
    }
}

void checkCacheRecord(const MrCache *cache) {
    if (!cache) return;
    const auto *base = static_cast<const uint8_t *>(SMSharedMemGetAddressPtr(cache->segment));
    const size_t size = SMSharedMemGetSize(cache->segment);
    expect(base != nullptr && size > 0, "cache record without an attached segment");
    // Testing size >= 4 first keeps size - 4 from wrapping, and the length word is read only after
    // this passes.
    expect(cache->blob >= base && size >= 4 && size_t(cache->blob - base) <= size - 4,
           "cache blob's length word outside its segment");
    const size_t at = size_t(cache->blob - base) + 4;
    const uint32_t length = (uint32_t{cache->blob[0]} << 24) | (uint32_t{cache->blob[1]} << 16) |
                            (uint32_t{cache->blob[2]} << 8) | uint32_t{cache->blob[3]};
    // In a segment of 100 bytes with the blob at offset 90, at is 94 and length may be at most 6.
    expect(length <= size - at, "cache blob runs past the end of its segment");
    // A cursor equal to the end is allowed: everything has been read.
    expect(cache->cursor >= cache->blob + 4 && size_t(cache->cursor - (cache->blob + 4)) <= length,
           "cache cursor outside its blob");
}

void releaseValues(int32_t status, char **values, int32_t count) {
    expect(status == MR_OK || status == MR_ERR_FAILED, "enumeration status neither 0 nor -1");
    expect(count >= 0, "negative value count");
    if (!values) {
        expect(count == 0, "values counted without an array");
        return;
    }
    // Three values mean six texts, each its own heap block; the array goes last because the loop
    // reads it.
    for (int32_t i = 0; i < 2 * count; ++i) {
        expect(values[i] != nullptr, "a listed value without its text");
        (void)std::strlen(values[i]);
        std::free(values[i]);
    }
    std::free(values);
}

}  // namespace kxfuzz
