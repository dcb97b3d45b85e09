// What the soak clients look up and how they judge an answer.
//
// Every message text describes itself: "<id> <locale> g<generation> <filler>",
// the filler's length and letters depending on all three, so that records of
// one generation sit at other offsets than those of the next. An answer is
// then either exactly the text of some (identifier, locale, generation), or
// torn. The registry files of a generation are built from the same texts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kxsoak {

// What an answer was, from the client's point of view. Right is the only
// good outcome; the others are counted separately.
enum class Verdict {
    Right,
    Status,       // the lookup did not return 0
    Empty,        // status 0 and no text
    WrongId,      // the clean text of another message
    WrongLocale,  // the clean text of the message in another non-English locale
    Fallback,     // the English text for a non-English request whose file exists
    UnknownGen,   // a clean text of a generation that never existed in the run
    Stale,        // the right message of a generation older than one already in place
    Torn,         // anything else: mixed, cut or garbled bytes
};
inline constexpr int kVerdictCount = 9;
const char *verdictName(Verdict v);

// Identifier of message n: "SOAK0000", "SOAK0001", ...
std::string messageId(uint32_t n);

// The text of a message in a locale and generation.
std::string messageText(const std::string &id, const std::string &locale, uint32_t generation);

// Judges an answer to a request for (id, locale) given that generation
// `oldestGeneration` was completely in place before the lookup began and
// generations up to `newestGeneration` existed (or were being installed)
// at some time during it. `generation` receives the answer's generation
// when it names one.
Verdict judge(int32_t status, const char *text, const std::string &id, const std::string &locale,
              uint32_t oldestGeneration, uint32_t newestGeneration, uint32_t *generation = nullptr);

// The three registry file images of a locale and generation: all
// `messages` messages, and a small string and numeric map.
std::vector<uint8_t> messagesFile(const std::string &locale, uint32_t generation, uint32_t messages);
std::vector<uint8_t> stringMapFile(const std::string &locale);
std::vector<uint8_t> numericMapFile(const std::string &locale);

}  // namespace kxsoak
