/*
 * Judges a batch in two passes over the same files. The first stops at the first faulty file, so
 * key extraction in the second works on images that passed the check. The second compares sorted
 * key lists against one English reference and can only warn, never refuse.
 */
#include "batch_check.h"

#include <algorithm>

#include "bytes.h"
#include "diag.h"
#include "registry.h"
#include "registry_check.h"
#include "registry_layout.h"
#include "regwriter.h"

namespace kxcached {
namespace {

// The sorted keys of a sound registry file's index.
std::vector<uint32_t> keysOf(const std::vector<uint8_t> &image) {
    std::vector<uint32_t> keys;
    namespace layout = kx::registry;
    const uint32_t count = image.size() >= layout::kHeaderSize ? kx::loadBe32(image.data() + layout::kEntryCountAt) : 0;
    for (uint32_t i = 0; i < count; ++i) {
        // Computed in 64 bits, so a large entry count cannot wrap the offset past the bounds test
        // below.
        const uint64_t at = layout::kHeaderSize + uint64_t{layout::kEntrySize} * i;
        if (at + layout::kEntrySize > image.size()) break;
        keys.push_back(kx::loadBe32(image.data() + at));
    }
    return keys;
}

// `in` must be sorted for the binary search; `from` may be in any order, and a repeated key counts
// each time.
size_t countMissing(const std::vector<uint32_t> &from, const std::vector<uint32_t> &in) {
    size_t n = 0;
    for (uint32_t k : from) n += !std::binary_search(in.begin(), in.end(), k);
    return n;
}

}  // namespace

bool acceptBatch(const std::vector<BatchFile> &files, const std::string &directory) {
    const std::string english = kxreg::fileNameOf(kxreg::kDbMessages, kLocales[0]);
    const std::vector<uint8_t> *englishBytes = nullptr;
    for (const BatchFile &f : files) {
        const kxcheck::FileCheck check = kxcheck::checkRegistryImage(f.name, *f.bytes);
        if (!check.fault.empty()) {
            complain("reload: %s: %s; nothing changed", f.name.c_str(), check.fault.c_str());
            return false;
        }
        if (f.name == english) englishBytes = f.bytes;
    }
    // Declared at this level because englishBytes may point into it until the function returns.
    std::vector<uint8_t> served;
    // The batch's own English file wins over the served one; if neither is usable, the comparison
    // is skipped without a warning.
    if (!englishBytes && readWhole(directory + "/" + english, served) &&
        kxcheck::checkRegistryImage(english, served).fault.empty())
        englishBytes = &served;
    if (!englishBytes) return true;
    const std::vector<uint32_t> reference = keysOf(*englishBytes);
    for (const BatchFile &f : files) {
        int locale;
        uint32_t dbtype;
        if (!Registry::slotOf(f.name, locale, dbtype) || dbtype != kxreg::kDbMessages || locale == 0) continue;
        const std::vector<uint32_t> keys = keysOf(*f.bytes);
        // With keys {1, 2, 4} and reference {1, 2, 3, 5}, extra is 1 and lacking is 2.
        const size_t extra = countMissing(keys, reference), lacking = countMissing(reference, keys);
        if (extra || lacking)
            complain("reload: warning: %s has %zu identifiers that %s has not, and lacks %zu of its; a registry "
                     "file does not say which locale it holds: make sure it is the %s file",
                     f.name.c_str(), extra, english.c_str(), lacking, kLocales[locale]);
    }
    return true;
}

}  // namespace kxcached
