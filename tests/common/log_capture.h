// Captures the library's log lines in a test program. Linking
// kxtest_logcapture defines mrlogprintf in the program, which then receives
// every line the library writes (whatever the log level), formatted.
#pragma once

#include <string>
#include <vector>

namespace kxtest {

struct LogLine {
    unsigned level;
    std::string text;
};

// All lines captured since the last clear, in order.
std::vector<LogLine> logLines();
void clearLog();
// True when a line of that level and exact text was captured.
bool logHas(unsigned level, const std::string &text);
// Number of captured lines whose text contains `part`.
size_t logCount(const std::string &part);
// All captured lines as "level text" rows, for failure messages.
std::string logDump();

// Clears the log on construction: a test's lines start with it.
struct LogCapture {
    LogCapture() { clearLog(); }
    std::vector<LogLine> lines() const { return logLines(); }
    bool has(unsigned level, const std::string &text) const { return logHas(level, text); }
    size_t count(const std::string &part) const { return logCount(part); }
    std::string dump() const { return logDump(); }
};

}  // namespace kxtest
