// The keyed lookups over a fuzzed registry file: the message text, both
// content records, the string, string-to-number and numeric mappings. The
// one image serves every database type and locale, so the signature decides
// which lookups get past the header.
//
// Each input runs twice: once from the file, once with the same image in the
// cache's full segments (the English one, and the non-English one loaded
// with the locale asked for). Both sources must give the caller the same
// statuses and the same bytes.
//
// The key check: in a messages image whose index is sorted and whose
// records are sound, every record whose identifier (kept after its items,
// else its MDT type 1 item) gives its entry's key is found by that
// identifier.
#include <cstdio>
#include <string>
#include <vector>

#include "cacheimage.h"
#include "harness.h"
#include "registry_walk.h"

namespace {

const uint32_t kStringTypes[] = {MRT_SUBCAT, MRT_REVNUMSTR, 9, 10, 11};
const uint32_t kNumericTypes[] = {MRT_CAT, MRT_SEVERITY, MRT_CTXCODE, MRT_LEDICON};

// What the caller can see of one lookup: its status and its output bytes.
void record(std::string &seen, int32_t status, const void *bytes, size_t size) {
    seen += std::to_string(status) + ":";
    seen.append(static_cast<const char *>(bytes), size);
    seen += "\n";
}

void checkText(int32_t status, kxfuzz::Buffer &buffer, const char *what) {
    kxfuzz::expect(status == MR_OK || status == MR_ERR_NOT_FOUND, what);
    if (buffer.size()) kxfuzz::expect(buffer.terminated(), "a lookup left its buffer unterminated");
}

std::string runLookups(const kxfuzz::LookupFrame &f, const char *locale, const char *args) {
    std::string seen;
    const unsigned ops = f.operations ? f.operations : 0xFF;
    if (ops & 1) {
        kxfuzz::Buffer buffer(f.bufferSize, 0);
        const int32_t status = MRGetMessageByMsgID(f.id.c_str(), locale, args, buffer.data(), f.bufferSize);
        checkText(status, buffer, "MRGetMessageByMsgID status");
        record(seen, status, buffer.data(), buffer.size());
    }
    if (ops & 2) {
        auto *content = static_cast<MRContent *>(std::malloc(sizeof(MRContent)));
        std::memset(content, 0x5A, sizeof(MRContent));
        const int32_t status = MRGetContentByMsgID(f.id.c_str(), locale, args, content);
        kxfuzz::expect(status == MR_OK || status == MR_ERR_NOT_FOUND, "MRGetContentByMsgID status");
        if (status == MR_OK) {
            const char *fields[] = {content->text1, content->text5, content->text4, content->message,
                                    content->text6, content->text2, content->text7, content->text8};
            const size_t widths[] = {32, 32, 32, 512, 2048, 2048, 64, 64};
            for (size_t i = 0; i < 8; ++i)
                kxfuzz::expect(std::memchr(fields[i], 0, widths[i]) != nullptr,
                               "a content field left unterminated");
        }
        record(seen, status, content, sizeof(MRContent));
        std::free(content);
    }
    if (ops & 4) {
        auto *content = static_cast<MRContentWN *>(std::malloc(sizeof(MRContentWN)));
        std::memset(content, 0x5A, sizeof(MRContentWN));
        const int32_t status = MRGetContentWNByMsgID(f.id.c_str(), locale, args, content);
        kxfuzz::expect(status == MR_OK || status == MR_ERR_NOT_FOUND, "MRGetContentWNByMsgID status");
        if (status == MR_OK)
            kxfuzz::expect(std::memchr(content->message, 0, sizeof content->message) != nullptr,
                           "the content message left unterminated");
        record(seen, status, content, sizeof(MRContentWN));
        std::free(content);
    }
    const uint32_t stringType = kStringTypes[f.selector % 5];
    if (ops & 8) {
        kxfuzz::Buffer buffer(f.bufferSize, 0);
        const int32_t status =
            MRGetStringMapping(f.id.c_str(), locale, buffer.data(), f.bufferSize, stringType);
        checkText(status, buffer, "MRGetStringMapping status");
        record(seen, status, buffer.data(), buffer.size());
    }
    if (ops & 16) {
        auto *number = static_cast<int32_t *>(std::malloc(sizeof(int32_t)));
        *number = -12345;
        const int32_t status = MRGetStringToNumMapping(f.id.c_str(), locale, number, 4, stringType);
        kxfuzz::expect(status == MR_OK || status == MR_ERR_NOT_FOUND || status == MR_ERR_FAILED,
                       "MRGetStringToNumMapping status");
        record(seen, status, number, sizeof(int32_t));
        std::free(number);
    }
    if (ops & 32) {
        kxfuzz::Buffer buffer(f.bufferSize, 0);
        const uint32_t numericType = kNumericTypes[(f.selector >> 3) % 4];
        const int32_t status =
            MRGetNumericMapping(f.context, f.number, locale, buffer.data(), f.bufferSize, numericType);
        checkText(status, buffer, "MRGetNumericMapping status");
        record(seen, status, buffer.data(), buffer.size());
    }
    return seen;
}

namespace layout = kx::registry;

// The identifiers of the records of a messages image that the key check
// ties to their entries, when the whole index is sorted and every record is
// sound; otherwise none.
struct KeyedIdentifiers {
    std::vector<std::string> found;
    uint32_t prevKey = 0;
    bool sound = true;
    bool header(const layout::Header &h) { return layout::signatureIs(h.bytes, layout::kDbMessages); }
    bool entry(uint32_t i, const layout::Entry &e) {
        if (i > 0 && e.key <= prevKey) sound = false;
        prevKey = e.key;
        return sound;
    }
    bool record(uint32_t, const layout::Entry &e, const uint8_t *r, size_t length) {
        const layout::RecordCheck c = layout::checkRecord(r, length);
        if (c.fault != layout::RecordFault::none && c.fault != layout::RecordFault::badTail) {
            sound = false;
            return false;
        }
        if (c.fault == layout::RecordFault::badTail || found.size() >= 8) return true;
        const layout::RecordKey k = layout::keyOfRecord(layout::kDbMessages, r, length, c);
        const bool keyed = k.source == layout::KeySource::tail || k.source == layout::KeySource::item;
        if (keyed && k.key == e.key && std::memchr(k.text, 0, k.length) == nullptr) found.emplace_back(k.text, k.length);
        return true;
    }
};

void checkKeyedIdentifiers(const kxfuzz::Bytes &image) {
    KeyedIdentifiers ids;
    const layout::WalkResult r = layout::walkImage(image.data(), image.size(), ids);
    if (r.end != layout::WalkEnd::done || !ids.sound) return;
    for (const std::string &id : ids.found) {
        kxfuzz::Buffer buffer(64, 0);
        const int32_t status = MRGetMessageByMsgID(id.c_str(), "en", nullptr, buffer.data(), 64);
        kxfuzz::expect(status == MR_OK, "a record that its identifier's key reaches is not found by it");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    kxfuzz::setUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const kxfuzz::LookupFrame f = kxfuzz::LookupFrame::decode(data, size);
    kxfuzz::writeImage(f.image);
    const char *locale = kxfuzz::localeFor(f.locale);
    const kxfuzz::Bytes argBytes = f.args.list();
    // The argument list in a block of exactly its size.
    kxfuzz::Buffer argList(argBytes.size());
    std::memcpy(argList.data(), argBytes.data(), argBytes.size());
    const char *args = f.args.present ? argList.data() : nullptr;

    kxfuzz::installSegments({}, {}, {});
    const std::string fromFile = runLookups(f, locale, args);
    checkKeyedIdentifiers(f.image);

    // The same image in both full segments; the control segment names the
    // asked-for locale as loaded (an unknown one falls back to "en").
    kxcache::ControlSpec control;
    const char *resolved = getValidLocale(locale);
    control.loadedLocaleIndex = resolved ? getLocaleIndex(resolved) : 0;
    const kxcache::LocaleFiles files = {&f.image, &f.image, &f.image};
    kxfuzz::installSegments(kxcache::buildControlSegment(control),
                            kxcache::buildFullSegment("MRC2", files),
                            kxcache::buildFullSegment("MRC3", files));
    const std::string fromCache = runLookups(f, locale, args);
    kxfuzz::installSegments({}, {}, {});

    if (fromFile != fromCache) {
        std::fprintf(stderr, "from the file:\n%s\nfrom the cache:\n%s\n", fromFile.c_str(), fromCache.c_str());
        kxfuzz::fail("the file and the cache serve the same image differently");
    }
    return 0;
}
