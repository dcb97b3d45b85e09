// msgreg po export and po import: the translators' PO files.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli.h"
#include "json_read.h"
#include "po.h"
#include "source.h"

namespace msgreg {
namespace {

// Carries translations between registry sources and PO files. The first operand given to runPo
// picks the direction. Export sorts its sources into the English one and at most one translation,
// builds a catalog from them and formats it. Import reads a PO file, settles which English text to
// compare with and which source to update, and merges the translations into it. In both directions
// a SourceError is rethrown as a UsageError, and the resulting file is written only after the
// conversion has succeeded.
bool isDirectory(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Any failure of stat counts as absent, including a symbolic link whose target is gone.
bool exists(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool isRegular(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int runExport(const Options &o, const std::vector<std::string> &paths) {
    if (paths.empty()) throw UsageError{"po export: no source given (see msgreg po --help)"};
    inputOnce(paths);
    std::vector<kxsrc::LocaleSource> sources;
    try {
        for (const std::string &p : paths) sources.push_back(kxsrc::readSource(p));
    } catch (const kxsrc::SourceError &e) {
        throw UsageError{e.message};
    }
    const kxsrc::LocaleSource *english = nullptr, *translation = nullptr;
    for (const kxsrc::LocaleSource &s : sources) {
        if (s.locale == kxsrc::kDefaultLocale) {
            if (english) throw UsageError{s.path + ": a second " + kxsrc::kDefaultLocale + " source"};
            english = &s;
        } else if (o.locale && s.locale == *o.locale) {
            if (translation) throw UsageError{s.path + ": a second " + s.locale + " source"};
            translation = &s;
        } else {
            throw UsageError{s.path + ": a source of \"" + s.locale + "\"; po export takes the " +
                             kxsrc::kDefaultLocale + " source" + (o.locale ? " and the " + *o.locale + " one" : "") +
                             " (give --locale for a translation's PO file)"};
        }
    }
    if (!english) throw UsageError{"po export: no " + std::string(kxsrc::kDefaultLocale) + " source given"};
    if (o.locale && *o.locale == kxsrc::kDefaultLocale)
        throw UsageError{"po export: --locale " + *o.locale + " is the registry's own language; leave it out for a template"};
    std::vector<std::string> warnings;
    std::string text;
    try {
        kxpo::Catalog catalog = kxpo::buildCatalog(*english, translation, warnings);
        if (o.locale) catalog.locale = *o.locale;
        text = kxpo::formatPoFile(catalog, kxpo::poDate());
    } catch (const kxsrc::SourceError &e) {
        throw UsageError{e.message};
    }
    for (const std::string &w : warnings) warn(w);
    writeOutput(o.output.value_or("-"), text);
    return kExitOk;
}

int runImport(const Options &o, const std::vector<std::string> &args) {
    if (args.empty() || args.size() > 2)
        throw UsageError{"po import: give one PO file (see msgreg po --help)"};
    inputOnce(args);
    // -o -: the source on standard output, the summary on standard error.
    const bool toOutput = o.output && *o.output == "-";
    if (toOutput && o.json) throw UsageError{"po import: -o - and --json would both write standard output"};
    kxpo::ImportResult result;
    std::string target;
    try {
        // The current English source: each msgid is compared with its text.
        std::optional<kxsrc::LocaleSource> english;
        if (args.size() == 2) {
            english = kxsrc::readSource(args[1]);
            if (english->locale != kxsrc::kDefaultLocale)
                throw kxsrc::SourceError{args[1] + ": a source of \"" + english->locale + "\"; give the " +
                                         kxsrc::kDefaultLocale + " source after the PO file"};
        }
        const kxpo::PoFile po = kxpo::readPoFile(args[0]);
        // -o FILE.json: that file; -o DIR: DIR/LOCALE.json, the directory
        // created when missing. A source already there receives the
        // translations.
        const std::string out = o.output.value_or(".");
        // A path there that is no directory (a device, a FIFO) is a file too.
        const bool toFile = toOutput || (!isDirectory(out) && exists(out)) ||
                            (!isDirectory(out) && out.size() > 5 && out.compare(out.size() - 5, 5, ".json") == 0);
        // Without an en source named, the one of the tree the translation
        // goes into is the current English text.
        if (!english && !toOutput)
            english = englishBeside(toFile ? std::filesystem::path(out).parent_path().string() : out);
        const kxsrc::LocaleSource *en = english ? &*english : nullptr;
        kxsrc::LocaleSource existing;
        bool into = false;
        // Without -o FILE the locale decides the file name: the catalog is
        // imported to learn it (and to refuse a bad file before anything is
        // created); that import is the result unless a source is there to
        // receive the translations.
        std::optional<kxpo::ImportResult> probe;
        if (!toFile) {
            probe = kxpo::importCatalog(po, o.locale, nullptr, en);
            target = out + "/" + probe->source.locale + ".json";
            std::error_code ec;
            std::filesystem::create_directories(out, ec);
            if (ec) throw kxsrc::SourceError{out + ": cannot create the directory: " + ec.message()};
        } else {
            target = out;
        }
        if (!toOutput && isRegular(target)) {
            existing = kxsrc::readSource(target);
            into = true;
        }
        result = probe && !into ? std::move(*probe)
                                : kxpo::importCatalog(po, o.locale, into ? &existing : nullptr, en);
        result.source.path = target;
    } catch (const kxsrc::SourceError &e) {
        throw UsageError{e.message};
    }
    writeOutput(target, kxsrc::writeSource(result.source));
    if (toOutput) {
        // The source is standard output: what follows goes to standard error.
        std::fflush(stdout);
        ::dup2(2, 1);
    }
    for (const std::string &w : result.warnings) warn(w);

    if (o.json) {
        Json doc = Json::object();
        doc["locale"] = result.source.locale;
        doc["source"] = target;
        doc["messages"] = Json{{"taken", result.messagesTaken}, {"total", result.messagesTotal},
                               {"english", result.messagesLeft}};
        doc["descriptions"] = Json{{"taken", result.descriptionsTaken}, {"total", result.descriptionsTotal},
                                   {"english", result.descriptionsLeft}};
        printJson(doc);
        return kExitOk;
    }
    std::printf("%s: %zu of %zu messages and %zu of %zu descriptions translated -> %s\n",
                result.source.locale.c_str(), result.messagesTaken, result.messagesTotal,
                result.descriptionsTaken, result.descriptionsTotal, target.c_str());
    // Up to ten texts left in English are a line each; more are counted by
    // field and state, and the first ten named (each its line with --verbose).
    const size_t left = result.messagesLeft.size() + result.descriptionsLeft.size();
    if (left > 10) {
        std::string counts;
        for (const auto &[field, states] : result.leftByField) {
            std::string each;
            for (const auto &[state, n] : states) each += (each.empty() ? "" : ", ") + std::to_string(n) + " " + state;
            counts += (counts.empty() ? "" : "; ") + field + ": " + each;
        }
        std::printf("in English: %zu messages and %zu descriptions (%s)\n", result.messagesLeft.size(),
                    result.descriptionsLeft.size(), kxjson::printable(counts).c_str());
    }
    if (left <= 10 || o.verbose) {
        for (const std::string &m : result.messagesLeft)
            std::printf("in English: message %s\n", kxjson::printable(m).c_str());
        for (const std::string &d : result.descriptionsLeft)
            std::printf("in English: %s\n", kxjson::printable(d).c_str());
        return kExitOk;
    }
    // The names alone, without their states.
    auto names = [](const std::vector<std::string> &labels) {
        std::vector<std::string> out;
        for (const std::string &l : labels) out.push_back(l.substr(0, l.rfind(" (")));
        return out;
    };
    auto list = [&](const char *what, const std::vector<std::string> &labels) {
        if (labels.empty()) return;
        std::printf("in English, %s: %s%s\n", what, kxjson::printable(kxsrc::firstNames(names(labels))).c_str(),
                    labels.size() > 10 ? " (--verbose names each)" : "");
    };
    list("messages", result.messagesLeft);
    list("descriptions", result.descriptionsLeft);
    return kExitOk;
}

}  // namespace

// Passes the operands after the first to the chosen direction. The two-argument runExport and
// runImport called here are the ones local to this file, not the one-argument functions of the
// same names declared in cli.h; the argument list alone tells them apart.
int runPo(const Options &o) {
    if (o.args.empty()) throw UsageError{"po: give export or import (see msgreg po --help)"};
    const std::string what = o.args[0];
    const std::vector<std::string> rest(o.args.begin() + 1, o.args.end());
    if (what == "export") return runExport(o, rest);
    if (what == "import") return runImport(o, rest);
    throw UsageError{"po: unknown subcommand \"" + what + "\" (export or import)"};
}

}  // namespace msgreg
