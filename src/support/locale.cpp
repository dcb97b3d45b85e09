// The locale table: the six locales the registry is served in, by position
// (the localeIndex) and by two-letter name. Constant; every result is one of
// the table's own texts.
#include <cstdint>

#include "internal.h"
#include "support/registry_layout.h"

namespace {

using kx::registry::kLocaleCount;
using kx::registry::kLocales;

// Letter case folded for ASCII only: locale names are ASCII, and the host's
// character classification (which may map 'I' elsewhere) must not matter.
constexpr char foldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The table position that name resolves to, or kLocaleCount for none. Only
// the first two characters count; the caller's text is only read.
uint32_t resolve(const char *name) {
    if (name == nullptr) return 0;
    if (name[0] == '\0' || name[1] == '\0') return kLocaleCount;
    const char first = foldAscii(name[0]);
    const char second = foldAscii(name[1]);
    for (uint32_t i = 0; i < kLocaleCount; ++i) {
        if (kLocales[i][0] == first && kLocales[i][1] == second) return i;
    }
    return kLocaleCount;
}

}  // namespace

extern "C" {

const char *const *getValidLocaleList(uint32_t *count) {
    if (count != nullptr) *count = kLocaleCount;
    return kLocales;
}

const char *getLocaleByIndex(unsigned int index) {
    return index < kLocaleCount ? kLocales[index] : nullptr;
}

const char *getValidLocale(const char *name) {
    const uint32_t index = resolve(name);
    return index < kLocaleCount ? kLocales[index] : nullptr;
}

uint16_t getLocaleIndex(const char *name) {
    const uint32_t index = resolve(name);
    return index < kLocaleCount ? static_cast<uint16_t>(index) : 0;
}

}  // extern "C"
