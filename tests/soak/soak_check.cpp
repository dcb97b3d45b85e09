/*
 * Builds file images whose message texts follow from id, locale and generation alone, and judges a
 * text read back by the same formula. messagesFile stores what messageText yields; judge parses
 * the leading words of a returned text, regenerates the whole text from them and compares. No list
 * of expected texts is kept, so the writing and the judging side must use the same messageText.
 */
#include "soak_check.h"

#include <cstdio>
#include <cstring>

#include "regwriter.h"

namespace kxsoak {

const char *verdictName(Verdict v) {
    switch (v) {
        case Verdict::Right: return "right";
        case Verdict::Status: return "status";
        case Verdict::Empty: return "empty";
        case Verdict::WrongId: return "wrong-id";
        case Verdict::WrongLocale: return "wrong-locale";
        case Verdict::Fallback: return "fallback-en";
        case Verdict::UnknownGen: return "unknown-generation";
        case Verdict::Stale: return "stale";
        case Verdict::Torn: return "torn";
    }
    return "?";
}

// Ids wrap at 10000: n = 10000 yields SOAK0000 again, so a larger message count in messagesFile
// repeats ids and keys.
std::string messageId(uint32_t n) {
    char id[16];
    std::snprintf(id, sizeof id, "SOAK%04u", unsigned(n % 10000));
    return id;
}

std::string messageText(const std::string &id, const std::string &locale, uint32_t generation) {
    const uint32_t seed = kxreg::crc32(id + "/" + locale) + generation * 2654435761u;
    // 8 to 71 filler letters: consecutive generations move most records.
    const uint32_t length = 8 + (seed >> 7) % 64;
    std::string text = id + " " + locale + " g" + std::to_string(generation) + " ";
    // The step of 7 shares no factor with 26: a seed divisible by 26 gives a, h, o, v, c and so
    // on.
    for (uint32_t i = 0; i < length; ++i) text += char('a' + (seed + i * 7) % 26);
    return text;
}

namespace {

// Splits "<id> <locale> g<n> ..." into its first three words; false when
// the text has not that shape.
bool words(const char *text, std::string &id, std::string &locale, uint32_t &generation) {
    const char *a = std::strchr(text, ' ');
    if (!a) return false;
    const char *b = std::strchr(a + 1, ' ');
    if (!b || b[1] != 'g') return false;
    const char *c = b + 2;
    // Nine digits at most keep n within uint32_t; a tenth is left unread, fails the space test
    // below and rejects the text.
    uint64_t n = 0;
    const char *d = c;
    while (*d >= '0' && *d <= '9' && d - c < 9) n = n * 10 + uint64_t(*d++ - '0');
    if (d == c || *d != ' ') return false;
    id.assign(text, a);
    locale.assign(a + 1, b);
    generation = uint32_t(n);
    return true;
}

}  // namespace

// Needs a non-null text when status is 0. The optional generation output is written once the words
// parse, even if the verdict is then Torn, and otherwise keeps its old value.
Verdict judge(int32_t status, const char *text, const std::string &id, const std::string &locale,
              uint32_t oldestGeneration, uint32_t newestGeneration, uint32_t *generation) {
    if (status != 0) return Verdict::Status;
    if (text[0] == '\0') return Verdict::Empty;
    std::string gotId, gotLocale;
    uint32_t gen = 0;
    if (!words(text, gotId, gotLocale, gen)) return Verdict::Torn;
    if (generation) *generation = gen;
    // Only a text that is exactly what some message was is judged by its
    // fields; everything else is torn.
    if (messageText(gotId, gotLocale, gen) != text) return Verdict::Torn;
    // The first mismatch wins: id, then locale, then generation.
    if (gotId != id) return Verdict::WrongId;
    // Asked for "de", an "en" text is Fallback; asked for "en", a "de" text is WrongLocale.
    if (gotLocale != locale)
        return gotLocale == "en" && locale != "en" ? Verdict::Fallback : Verdict::WrongLocale;
    // Both bounds are inclusive: with 3 to 5, generation 6 is UnknownGen, 2 is Stale.
    if (gen > newestGeneration) return Verdict::UnknownGen;
    if (gen < oldestGeneration) return Verdict::Stale;
    return Verdict::Right;
}

std::vector<uint8_t> messagesFile(const std::string &locale, uint32_t generation, uint32_t messages) {
    kxreg::FileSpec layout;
    layout.dbtype = kxreg::kDbMessages;
    for (uint32_t n = 0; n < messages; ++n) {
        const std::string id = messageId(n);
        kxreg::Record r;
        // The key hashes the id alone, so a message keeps its key across locales and generations.
        r.key = kxreg::crc32(id);
        r.mrtype = 1;
        r.items.push_back(kxreg::Item::text(3, messageText(id, locale, generation)));
        layout.records.push_back(std::move(r));
    }
    return kxreg::buildImageOrDie(layout);
}

std::vector<uint8_t> stringMapFile(const std::string &locale) {
    kxreg::FileSpec layout;
    layout.dbtype = kxreg::kDbStringMap;
    kxreg::Record r;
    r.key = kxreg::crc32("S1");
    r.mrtype = 3;
    r.items.push_back(kxreg::Item::text(1, "S1"));
    // Only this item varies with the locale.
    r.items.push_back(kxreg::Item::text(2, "sub " + locale));
    layout.records.push_back(std::move(r));
    return kxreg::buildImageOrDie(layout);
}

std::vector<uint8_t> numericMapFile(const std::string &locale) {
    kxreg::FileSpec layout;
    layout.dbtype = kxreg::kDbNumericMap;
    kxreg::Record r;
    r.key = kxreg::numericKey(2, 0, 0);
    r.mrtype = 2;
    r.items.push_back(kxreg::Item::text(1, "0"));
    r.items.push_back(kxreg::Item::text(2, "cat " + locale));
    layout.records.push_back(std::move(r));
    return kxreg::buildImageOrDie(layout);
}

}  // namespace kxsoak
