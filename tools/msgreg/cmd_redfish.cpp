// msgreg import redfish / export redfish: Redfish message registries to
// registry sources and back.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "cli.h"
#include "decode.h"
#include "durable_file.h"
#include "json_read.h"
#include "kxmsgreg.h"
#include "redfish.h"
#include "registry_check.h"
#include "regwriter.h"

namespace msgreg {

using kxcheck::checkRegistryFile;
using kxcheck::FileCheck;
namespace {

// Converts between Redfish message registries and the program's own locale sources, in both
// directions. Import sends the registry files through importRegistries, gets one source per locale
// back and commits them as a single batch. Export gathers sources, read from files or decoded from
// a compiled directory, and hands them to exportRegistry, whose document goes to a file or
// standard output. Both first check that operand 0 is "redfish", so file operands start at index
// 1. Errors of the readers and converters are rethrown as UsageError, which main turns into the
// failure message and exit status.
void needFormat(const Options &o, const char *command) {
    if (o.args.empty() || o.args[0] != "redfish")
        throw UsageError{std::string(command) + ": give the format first: " + command + " redfish ... (see msgreg " +
                         command + " --help)"};
}

// The files of one locale in a compiled registry directory, as a source.
kxsrc::LocaleSource loadRegistry(const std::string &dir, const std::string &locale) {
    kxsrc::LocaleSource source;
    source.locale = locale;
    source.path = dir;
    std::vector<std::string> notes;
    // Tells a directory holding part of the set, which is accepted, from one holding none of the
    // three files, which is refused after the loop.
    bool any = false;
    for (uint32_t db = 0; db < 3; ++db) {
        const std::string path = dir + "/" + kxreg::fileNameOf(db, locale);
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) continue;
        any = true;
        // The result is tested in order: whether the file opened, whether it is well formed, then
        // whether it is the kind its name claims. The fault text explains both of the first two
        // refusals.
        FileCheck c = checkRegistryFile(path, true);
        if (!c.opened) throw UsageError{path + ": " + c.fault};
        if (!c.fault.empty()) throw UsageError{path + ": not a well-formed registry file: " + c.fault};
        if (c.dbtype != db) throw UsageError{path + ": not a " + kxreg::fileNameOf(db, locale) + " file"};
        // The delimiter comes from the header of file 0. When that file is absent, source keeps
        // the delimiter it was constructed with.
        if (db == 0) source.delimiter = c.header[5];
        std::string error;
        // Each pass decodes into the same source, so the files of the locale end up merged in one
        // object.
        if (!kxsrc::decodeFile(db, c.header, c.records, source, notes, error)) throw UsageError{path + ": " + error};
    }
    if (!any) throw UsageError{dir + ": no registry file of locale \"" + locale + "\""};
    // Notes are held back until the whole set has decoded, so a refused directory gives its error
    // without warnings before it.
    for (const std::string &n : notes) warn(dir + ": " + n);
    return source;
}

}  // namespace

int runImport(const Options &o) {
    needFormat(o, "import");
    if (o.args.size() < 2) throw UsageError{"import redfish: no registry file given (see msgreg import --help)"};
    outputIsDirectory(o);
    inputOnce(o.args);
    std::vector<kxsrc::redfish::InputFile> files;
    // Each file is read in blocks as it is parsed; all of them are opened
    // first, so that one that cannot be read is refused before any is parsed.
    for (size_t i = 1; i < o.args.size(); ++i) {
        try {
            kxjson::checkReadable(o.args[i], "a Redfish message registry file");
        } catch (const kxjson::JsonError &e) {
            throw UsageError{e.message};
        }
        files.push_back({o.args[i], std::string(), true});
    }
    std::vector<kxsrc::LocaleSource> sources;
    std::vector<std::string> warnings;
    try {
        sources = kxsrc::redfish::importRegistries(files, &warnings);
    } catch (const kxsrc::SourceError &e) {
        throw UsageError{e.message};
    }
    // --strict: every warning is an error, and nothing is written.
    if (o.strict && !warnings.empty()) {
        // The last warning is left for the throw below, so main reports it as the failure that
        // sets the exit status. With three warnings, two are reported here and the third is
        // thrown.
        for (size_t i = 0; i + 1 < warnings.size(); ++i) report(warnings[i] + " [--strict]");
        throw UsageError{warnings.back() + " [--strict]"};
    }
    for (const std::string &w : warnings) warn(w);
    const std::string dir = o.output.value_or(".");
    struct stat st;
    // mkdir makes one level: for "out/reg" the directory "out" must already exist, otherwise the
    // import ends here with the system's error text.
    if (::stat(dir.c_str(), &st) != 0 && ::mkdir(dir.c_str(), 0755) != 0)
        throw UsageError{dir + ": cannot create the directory: " + std::strerror(errno)};
    // Every locale's source is written before any is renamed into place.
    kxfile::DurableBatch batch;
    std::string error;
    for (kxsrc::LocaleSource &s : sources)
        if (!batch.add(dir + "/" + s.locale + ".json", kxsrc::writeSource(s), 0644, &error)) throw UsageError{error};
    if (!batch.commit(&error)) throw UsageError{error};
    // The summary is built after the commit, so it names files that are in place. Its paths are
    // put together the same way as those given to the batch.
    Json written = Json::array();
    for (kxsrc::LocaleSource &s : sources) {
        const std::string path = dir + "/" + s.locale + ".json";
        if (o.json) {
            written.push_back(Json{{"locale", s.locale},
                                   {"source", path},
                                   {"messages", s.messages.size()},
                                   {"delimiter", std::string(1, static_cast<char>(s.delimiter))}});
        } else {
            std::printf("%s: %zu messages, delimiter %c -> %s\n", s.locale.c_str(), s.messages.size(),
                        static_cast<char>(s.delimiter), path.c_str());
        }
    }
    if (o.json) printJson(Json{{"sources", written}});
    return kExitOk;
}

int runExport(const Options &o) {
    needFormat(o, "export");
    std::vector<kxsrc::LocaleSource> sources;
    std::string locale;
    // getValidLocale gives null for an unknown code, and a std::string cannot be assigned from
    // null. This relies on applyGlobals having refused such codes before the command runs.
    if (o.locale) locale = getValidLocale(o.locale->c_str());
    // Operand 0 is the format, so more than one operand means source files were named. They take
    // precedence: --registry is looked at when there are none.
    if (o.args.size() > 1) {
        inputOnce(o.args);
        try {
            for (size_t i = 1; i < o.args.size(); ++i) sources.push_back(kxsrc::readSource(o.args[i]));
        } catch (const kxsrc::SourceError &e) {
            throw UsageError{e.message};
        }
        // Without --locale a lone source decides: de.json by itself exports its own locale, while
        // two or more sources export the default one.
        if (locale.empty()) locale = sources.size() == 1 ? sources[0].locale : kxsrc::kDefaultLocale;
        // A translation given without its en source: the one of its tree
        // tells what the translation lacks, which the registry compiled
        // from the two serves in English.
        const kxsrc::LocaleSource *translation = nullptr;
        bool english = false;
        for (const kxsrc::LocaleSource &s : sources) {
            if (s.locale == kxsrc::kDefaultLocale) english = true;
            // If two sources share the wanted locale, the first one given is used here.
            if (s.locale == locale && !translation) translation = &s;
        }
        if (translation && !english && locale != kxsrc::kDefaultLocale) {
            const std::string tree = std::filesystem::path(translation->path).parent_path().string();
            // translation points into sources, and the push_back below may move the elements and
            // leave it dangling. The path and the flag are therefore copied out first.
            const std::string path = translation->path;
            const bool described = translation->redfish.has_value();
            try {
                // For "src/de.json" the tree is "src". An English source found there joins the
                // others; if there is none, the warning is given unless the translation carries
                // Redfish data of its own.
                if (std::optional<kxsrc::LocaleSource> en = englishBeside(tree)) sources.push_back(std::move(*en));
                else if (!described)
                    warn(path + ": no " + kxsrc::kDefaultLocale + " source is given nor beside it: the messages this "
                         "translation lacks, which the compiled registry serves in English, are neither written nor "
                         "named; give the " + kxsrc::kDefaultLocale + " source after it");
            } catch (const kxsrc::SourceError &e) {
                throw UsageError{e.message};
            }
        }
    } else if (o.registry) {
        if (locale.empty()) locale = kxsrc::kDefaultLocale;
        sources.push_back(loadRegistry(*o.registry, locale));
        // The English files describe what a translation leaves out.
        if (locale != kxsrc::kDefaultLocale) {
            struct stat st;
            // The English set is optional here, because loadRegistry throws when a locale has no
            // file. Testing for its file 0 first lets a directory with just the translation be
            // exported.
            if (::stat((*o.registry + "/" + kxreg::fileNameOf(0, kxsrc::kDefaultLocale)).c_str(), &st) == 0)
                sources.push_back(loadRegistry(*o.registry, kxsrc::kDefaultLocale));
        }
    } else {
        throw UsageError{"export redfish: give sources or --registry DIR (see msgreg export --help)"};
    }
    kxsrc::redfish::ExportResult r;
    try {
        using kxsrc::redfish::Lacking;
        // Compiled files serve what they hold; sources are compiled with the
        // English text of what they lack, unless --no-fill.
        const Lacking lacking = o.args.size() <= 1 ? Lacking::notServed
                                : o.noFill         ? Lacking::leftOut
                                                   : Lacking::english;
        // The choice of lacking tests for compiled input first, so --no-fill matters for source
        // files alone. The locale was settled above and is not empty by now.
        r = kxsrc::redfish::exportRegistry(sources, locale, o.prefix, lacking);
    } catch (const kxsrc::SourceError &e) {
        throw UsageError{"export redfish: " + e.message};
    }
    for (const std::string &w : r.warnings) warn(w);
    writeOutput(o.output.value_or("-"), r.document);
    return kExitOk;
}

}  // namespace msgreg
