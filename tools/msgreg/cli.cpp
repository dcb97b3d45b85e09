// msgreg: output helpers shared by the subcommands.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "cli.h"
#include "durable_file.h"
#include "json_read.h"
#include "source.h"

namespace msgreg {

// Gives the subcommands one way to write files, print JSON and report problems, so that results go
// to standard output and one-line messages go to standard error. Both failure entry points end in
// printFailure, which adds the JSON error object when JSON is asked for. A file that cannot be
// written becomes a UsageError, while an English source that cannot be parsed leaves as the
// reader's SourceError, which callers have to catch.
std::string localeOf(const Options &o) { return o.locale.value_or(kxsrc::kDefaultLocale); }

void writeOutput(const std::string &path, const std::string &text) {
    if (path == "-") {
        std::fwrite(text.data(), 1, text.size(), stdout);
        return;
    }
    std::string error;
    if (!kxfile::writeOutputFile(path, text, 0644, &error)) throw UsageError{error};
}

void inputOnce(const std::vector<std::string> &paths) {
    if (std::count(paths.begin(), paths.end(), "-") > 1)
        throw UsageError{"- (standard input) is given more than once; it can be read only once"};
}

void outputIsDirectory(const Options &o) {
    if (o.output && *o.output == "-")
        throw UsageError{o.command + " -o -: " + o.command +
                         " writes a directory of files; - (standard output) stands for one file"};
}

void printJson(const Json &doc) {
    // The JSON library's default handler throws on a string that is not valid UTF-8, so replace is
    // what lets such a document be printed.
    const std::string text = doc.dump(2, ' ', false, Json::error_handler_t::replace);
    std::printf("%s\n", text.c_str());
}

// Texts in another encoding than UTF-8 come out with replacement characters
// when the document is printed.
Json jsonText(const std::string &text) { return Json(text); }

namespace {
void printFailure(bool json, int exit, const std::string &message, std::optional<int32_t> libraryStatus) {
    if (json) {
        Json doc = Json::object();
        doc["error"] = message;
        doc["exit"] = exit;
        if (libraryStatus) doc["status"] = *libraryStatus;
        printJson(doc);
    }
    // What was printed comes before the line that ends it.
    std::fflush(stdout);
    std::fprintf(stderr, "msgreg: %s\n", kxjson::printable(message).c_str());
}
}  // namespace

int failure(const Options &o, int exit, const std::string &message, std::optional<int32_t> libraryStatus) {
    printFailure(o.json, exit, message, libraryStatus);
    return exit;
}

void reportFailure(bool json, int exit, const std::string &message) { printFailure(json, exit, message, {}); }

std::optional<kxsrc::LocaleSource> englishBeside(const std::string &dir) {
    const std::string path =
        (dir.empty() ? std::filesystem::path(".") : std::filesystem::path(dir)) / (std::string(kxsrc::kDefaultLocale) + ".json");
    struct stat st;
    // A missing file is an ordinary answer here, not an error, so it is ruled out before
    // readSource.
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    kxsrc::LocaleSource source = kxsrc::readSource(path);
    // An en.json whose content states another locale counts as no English source.
    if (source.locale != kxsrc::kDefaultLocale) return std::nullopt;
    return source;
}

// Every line quotes input as printable() writes it: a control character in
// a key or a file name never starts a line of its own.
void warn(const std::string &message) {
    std::fprintf(stderr, "msgreg: warning: %s\n", kxjson::printable(message).c_str());
}

void report(const std::string &message) { std::fprintf(stderr, "msgreg: %s\n", kxjson::printable(message).c_str()); }

}  // namespace msgreg
