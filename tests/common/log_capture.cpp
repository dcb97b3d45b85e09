/*
 * Formats each line the library logs and appends it to one process-wide store under its mutex.
 * logLines copies the store under the same mutex, and the searching functions and logDump work on
 * such a copy, so they hold no lock while comparing text. clearLog empties the store for the next
 * test.
 */
#include "log_capture.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "kxmsgreg.h"

namespace kxtest {
namespace {

struct Store {
    std::mutex mutex;
    std::vector<LogLine> lines;
};

// Built on first use: the library logs from its load-time hook, before the
// program's own static objects exist.
Store &store() {
    // Not deleted, so a line logged during static destruction still finds it.
    static Store *s = new Store;
    return *s;
}

}  // namespace

std::vector<LogLine> logLines() {
    std::lock_guard<std::mutex> lock(store().mutex);
    return store().lines;
}

void clearLog() {
    std::lock_guard<std::mutex> lock(store().mutex);
    store().lines.clear();
}

bool logHas(unsigned level, const std::string &text) {
    for (const LogLine &l : logLines())
        if (l.level == level && l.text == text) return true;
    return false;
}

size_t logCount(const std::string &part) {
    size_t n = 0;
    for (const LogLine &l : logLines())
        if (l.text.find(part) != std::string::npos) ++n;
    return n;
}

std::string logDump() {
    std::string out;
    for (const LogLine &l : logLines()) out += std::to_string(l.level) + " " + l.text;
    return out;
}

}  // namespace kxtest

extern "C" void mrlogprintf(unsigned int level, unsigned int, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    va_list ap2;
    va_copy(ap2, ap);
    // This pass measures and uses up ap, so the second needs the copy. A negative n stores an
    // empty text.
    int n = std::vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    std::string text(n > 0 ? size_t(n) : 0, '\0');
    if (n > 0) std::vsnprintf(text.data(), size_t(n) + 1, format, ap2);
    va_end(ap2);
    auto &s = kxtest::store();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.lines.push_back({level, std::move(text)});
}
