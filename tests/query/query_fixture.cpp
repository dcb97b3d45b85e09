/*
 * Builds registries as keyed records and puts them where the library looks. standardRegistry fills
 * three specs, imagesOf turns them into file images in dbtype order, and serveImages writes these
 * to the registry directory, packs them into cache segments, or does both. A Served object has to
 * exist before anything is installed, because its members set the environment variables, and it
 * gives the segment handles back when it ends. takeValues and Canaried examine what a lookup hands
 * back.
 */
#include "query_fixture.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "kxsupt.h"
#include "registry_layout.h"

namespace qtest {
namespace {

using kx::registry::kLocales;

std::string namePrefix() { return "kxq" + std::to_string(getpid()) + "_"; }

}  // namespace

const char *sourceName(Source source) {
    switch (source) {
    case Source::File: return "File";
    case Source::CacheEnglish: return "CacheEnglish";
    case Source::CacheLoaded: return "CacheLoaded";
    case Source::CacheIndex: return "CacheIndex";
    }
    return "?";
}

const char *localeFor(Source source) { return source == Source::CacheEnglish ? "en" : "fr"; }

// Counts from zero, with "en" at 0. An unknown locale records a non-fatal failure and yields 0, so
// the caller carries on as if "en" had been asked for.
uint16_t localeIndexOf(const std::string &locale) {
    for (uint16_t i = 0; i < 6; ++i)
        if (locale == kLocales[i]) return i;
    ADD_FAILURE() << "not a table locale: " << locale;
    return 0;
}

Registry::Registry() {
    messages.dbtype = kxreg::kDbMessages;
    stringMap.dbtype = kxreg::kDbStringMap;
    numericMap.dbtype = kxreg::kDbNumericMap;
}

kxreg::FileSpec &Registry::of(uint32_t dbtype) {
    return dbtype == kxreg::kDbMessages ? messages
           : dbtype == kxreg::kDbStringMap ? stringMap
                                           : numericMap;
}
const kxreg::FileSpec &Registry::of(uint32_t dbtype) const {
    return const_cast<Registry *>(this)->of(dbtype);
}

kxreg::Item text(uint8_t mdtType, const std::string &value) {
    return kxreg::Item::text(mdtType, value);
}

// The id goes into the key alone. A record holds it as text when the caller adds an item of type
// 1, as KXM0001 does below and KXM0002 does not.
kxreg::Record message(const std::string &id, std::vector<kxreg::Item> items) {
    kxreg::Record r;
    r.key = kxreg::crc32(id);
    r.mrtype = 1;
    r.items = std::move(items);
    return r;
}

kxreg::Record typeRecord(uint32_t key, uint8_t mrtype, const std::string &id, const char *desc) {
    kxreg::Record r;
    r.key = key;
    r.mrtype = mrtype;
    r.items.push_back(text(1, id));
    if (desc) r.items.push_back(text(2, desc));
    return r;
}

Registry standardRegistry(const std::string &locale) {
    const std::string tag = "[" + locale + "] ";
    Registry reg;
    // Items 4, 5, 7 and 8 are also ids in the string map below, so the lookup with numbers can
    // follow them: "A01" leads to "42", "led-on" to "1000".
    reg.messages.records.push_back(message(
        "KXM0001", {text(1, "KXM0001"), text(3, tag + "Disk ~~1~ failed on ~~2~"),
                    text(2, tag + "Replace the disk"), text(4, "A01"), text(5, "B02"),
                    text(6, tag + "The disk stopped answering"), text(7, "led-on"),
                    text(8, "chassis")}));
    reg.messages.records.push_back(message("KXM0002", {text(3, tag + "Plain text")}));

    auto str = [&](const char *id, uint8_t mrtype, const std::string &desc) {
        reg.stringMap.records.push_back(typeRecord(kxreg::crc32(id), mrtype, id, desc.c_str()));
    };
    str("disk", 3, tag + "Disk drives");
    str("fan", 3, tag + "Cooling");
    str("A01", 4, "42");
    str("B02", 4, "-7");
    str("led-on", 9, "1000");
    str("chassis", 10, "2147483647");

    auto num = [&](uint32_t mrtype, uint32_t context, uint32_t number, const std::string &desc) {
        reg.numericMap.records.push_back(typeRecord(kxreg::numericKey(mrtype, context, number),
                                                    uint8_t(mrtype), std::to_string(number),
                                                    desc.c_str()));
    };
    // 7 is added before 3, while the listing test expects 3 first, so insertion order cannot
    // satisfy it. Number 3 returns as a severity, and the type in the key keeps the two apart.
    num(2, 0, 7, tag + "Storage");
    num(2, 0, 3, tag + "Power");
    num(5, 0, 3, tag + "Critical");
    num(6, 4, 258, tag + "Context 4/258");
    return reg;
}

std::vector<kxcache::Image> imagesOf(const Registry &registry) {
    std::vector<kxcache::Image> images;
    for (uint32_t d = 0; d < 3; ++d) images.push_back(kxreg::buildImageOrDie(registry.of(d)));
    return images;
}

Served::Served()
    : prefix_("KXSUPT_NAME_PREFIX", namePrefix().c_str()),
      path_("MSGREGFILEPATH", dir_.path().c_str()),
      logPath_("MRLOGFILEPATH", dir_.path().c_str()) {}

// The body runs before the members are destroyed, so prefix_ and dir_ still exist while the
// handles are freed and the cache objects removed.
Served::~Served() {
    for (uint32_t handle : segments_) SMSharedMemFree(handle);
    kxcache::removeAll();
}

void Served::writeFile(const std::string &name, const std::vector<uint8_t> &bytes) {
    ASSERT_TRUE(kxreg::writeFile(dir_.file(name), bytes)) << name;
}

void Served::serve(Source source, const std::string &locale, const Registry &registry) {
    serveImages(source, locale, imagesOf(registry));
}

// The images must be in dbtype order, 0 to 2, because the position chooses both the file name and
// the slot in LocaleFiles. A failed ASSERT in here ends this function or lambda, not the calling
// test.
void Served::serveImages(Source source, const std::string &locale,
                         const std::vector<kxcache::Image> &images) {
    ASSERT_EQ(images.size(), 3u);
    const kxcache::LocaleFiles files = {&images[0], &images[1], &images[2]};
    const uint16_t index = localeIndexOf(locale);
    auto install = [&](const char *name, const kxcache::Image &segment) {
        const uint32_t handle = kxcache::installSegment(name, segment);
        ASSERT_NE(handle, 0u) << "cannot install " << name;
        segments_.push_back(handle);
    };
    auto writeFiles = [&] {
        for (uint32_t d = 0; d < 3; ++d) writeFile(kxreg::fileNameOf(d, locale), images[d]);
    };
    // Source::File installs no cache object at all, so its lookups find an empty name space and
    // have to read the files.
    if (source != Source::File) {
        ASSERT_TRUE(kxcache::installLockAndEvent());
    }
    switch (source) {
    case Source::File:
        writeFiles();
        break;
    case Source::CacheEnglish:
        ASSERT_EQ(index, 0u) << "the English segment serves en only";
        install(kxcache::kEnglishName, kxcache::buildFullSegment("MRC2", files));
        break;
    case Source::CacheLoaded: {
        ASSERT_NE(index, 0u);
        kxcache::ControlSpec control;
        control.loadedLocaleIndex = index;
        install(kxcache::kControlName, kxcache::buildControlSegment(control));
        install(kxcache::kNonEnglishName, kxcache::buildFullSegment("MRC3", files));
        break;
    }
    case Source::CacheIndex: {
        ASSERT_NE(index, 0u);
        kxcache::ControlSpec control;
        // For "fr", index 2, this marks locale 3 as loaded and puts the index into files[1]. The
        // slots leave out English, which is why index 0 is refused above.
        control.loadedLocaleIndex = index == 3 ? 4 : 3;  // another locale is loaded
        control.files[index - 1] = files;
        install(kxcache::kControlName, kxcache::buildControlSegment(control));
        writeFiles();
        break;
    }
    }
}

// The array is flat: pair i has its id at 2 * i and its description at 2 * i + 1, so a count of 2
// covers slots 0 to 3. Each text is copied before it is freed, and the array goes last.
std::vector<std::pair<std::string, std::string>> takeValues(char **values, int32_t count) {
    std::vector<std::pair<std::string, std::string>> pairs;
    if (!values) return pairs;
    for (int32_t i = 0; i < count; ++i) {
        char *id = values[2 * i];
        char *desc = values[2 * i + 1];
        pairs.emplace_back(id ? id : "<null>", desc ? desc : "<null>");
        std::free(id);
        std::free(desc);
    }
    std::free(values);
    return pairs;
}

// The canary also fills the first `size` bytes, so a buffer the library never wrote does not read
// as empty text. With size 8 and slack 16, bytes 8 to 23 are the ones checked.
Canaried::Canaried(uint32_t size_, size_t slack) : bytes(size_ + slack, char(kCanary)), size(size_) {}

std::string Canaried::text() const {
    return std::string(bytes.data(), strnlen(bytes.data(), size));
}

bool Canaried::canaryIntact() const {
    for (size_t i = size; i < bytes.size(); ++i)
        if (static_cast<unsigned char>(bytes[i]) != kCanary) return false;
    return true;
}

}  // namespace qtest
