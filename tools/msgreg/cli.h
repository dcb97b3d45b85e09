// msgreg: the registry command. Shared pieces of its subcommands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "source.h"

namespace msgreg {

using Json = nlohmann::ordered_json;

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitNotFound = 1;  // the registry has no such entry; validate: a fault
inline constexpr int kExitBadInput = 2;  // bad usage or bad input

struct Options {
    std::string command;
    std::vector<std::string> args;  // the subcommand's operands
    std::optional<std::string> locale;
    std::optional<std::string> registry;
    std::optional<std::string> output;  // compile -o DIR, dump -o FILE
    std::optional<unsigned> logLevel;
    std::optional<uint64_t> maxInputSize;  // --max-input-size, in bytes
    bool json = false;
    std::optional<std::string> prefix;  // export redfish --prefix
    bool numbers = false;  // content --numbers
    bool strict = false;   // compile --strict
    bool noFill = false;   // compile --no-fill
    bool verbose = false;  // compile, po import: name every message
    bool help = false;
    bool version = false;
};

// Bad usage or bad input: one line on standard error, exit status 2.
struct UsageError {
    std::string message;
};

// Writes a file that msgreg produces: "-" is standard output; a regular
// file is replaced durably (temporary name, flush to disk, rename), and
// anything else (a device, a FIFO, /dev/stdout) written through
// (kxfile::writeOutputFile). A failure is a UsageError naming the file.
void writeOutput(const std::string &path, const std::string &text);

// Refuses "-" (standard input) given more than once among `paths`: it can
// be read only once.
void inputOnce(const std::vector<std::string> &paths);

// Refuses "-o -" for a command whose output is a directory.
void outputIsDirectory(const Options &o);

// The locale to ask the library for: --locale, or the default "en".
std::string localeOf(const Options &o);

// Prints a JSON document on standard output, followed by a newline.
void printJson(const Json &doc);
// A library text as a JSON string: invalid UTF-8 is replaced, not refused.
Json jsonText(const std::string &text);

// A failure: "msgreg: MESSAGE" on standard error and, with --json, the
// object {"error": MESSAGE, "exit": EXIT[, "status": LIBRARY STATUS]} on
// standard output. Returns `exit`.
int failure(const Options &o, int exit, const std::string &message, std::optional<int32_t> libraryStatus = {});
// The same for a failure before the options are known: `json` tells whether
// --json was among the arguments.
void reportFailure(bool json, int exit, const std::string &message);

// The en source of the tree a translation belongs to: DIR/en.json, when
// it is there and an en source; read as readSource reads it (SourceError).
std::optional<kxsrc::LocaleSource> englishBeside(const std::string &dir);

void warn(const std::string &message);   // "msgreg: warning: ..."
void report(const std::string &message); // "msgreg: ..."

int runCompile(const Options &o);
int runValidate(const Options &o);
int runDump(const Options &o);
int runMessage(const Options &o);
int runContent(const Options &o);
int runSubcategory(const Options &o);
int runCategory(const Options &o);
int runSeverity(const Options &o);
int runContext(const Options &o);
int runValues(const Options &o);
int runImport(const Options &o);
int runExport(const Options &o);
#ifdef KXMR_HAVE_PO
int runPo(const Options &o);  // cmd_po.cpp
#endif

}  // namespace msgreg
