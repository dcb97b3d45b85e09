// msgreg compile, validate and dump: the commands on registry files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "cli.h"
#include "compiler.h"
#include "decode.h"
#include "json_read.h"
#include "durable_file.h"
#include "kxmsgreg.h"
#include "registry_check.h"
#include "regwriter.h"

namespace msgreg {

using kxcheck::checkRegistryFile;
using kxcheck::FileCheck;
using kxcheck::parseRegistryName;

// Works in three stages: read every source, compile them together in memory, write the registry
// files. Any error in the first two ends the command before writeRegistry is called, so a failed
// compile leaves the output directory as it was.
int runCompile(const Options &o) {
    if (o.args.empty()) throw UsageError{"compile: no source given (see msgreg compile --help)"};
    outputIsDirectory(o);
    inputOnce(o.args);
    std::vector<kxsrc::LocaleSource> sources;
    try {
        // The compiler reads nothing of x-redfish but NumberOfArgs.
        for (const std::string &path : o.args) sources.push_back(kxsrc::readSource(path, false));
    } catch (const kxsrc::SourceError &e) {
        // Reader errors become UsageError, so a bad source ends the command as bad input does,
        // with exit status 2.
        throw UsageError{e.message};
    }
    kxsrc::CompileOptions options;
    options.fill = !o.noFill;
    options.strict = o.strict;
    options.verbose = o.verbose;
    kxsrc::CompileResult result = kxsrc::compile(sources, options);
    if (!result.diagnostics.errors.empty()) {
        // Only what stops the compile: warnings would bury it.
        const std::vector<std::string> &errors = result.diagnostics.errors;
        // The JSON object carries the last error as "error" and the full list, that one included,
        // as "errors".
        if (o.json) {
            Json doc = Json::object();
            doc["error"] = errors.back();
            doc["exit"] = kExitBadInput;
            doc["errors"] = errors;
            printJson(doc);
            // Standard output is buffered, so it is flushed before the error lines; otherwise the
            // object could appear after them when both streams go to one place.
            std::fflush(stdout);
            for (const std::string &e : errors) report(e);
            return kExitBadInput;
        }
        // Reports all but the last error, which travels in the exception instead. Of three errors,
        // two are reported here and the third is thrown, so none is named twice. The list is not
        // empty here, so back() is valid.
        for (size_t i = 0; i + 1 < errors.size(); ++i) report(errors[i]);
        throw UsageError{errors.back()};
    }
    for (const std::string &w : result.diagnostics.warnings) warn(w);
    const std::string dir = o.output.value_or(".");
    std::vector<std::string> written;
    std::string error;
    if (!kxsrc::writeRegistry(dir, result.locales, &written, &error, [](const std::string &note) { report(note); }))
        throw UsageError{error};

    if (o.json) {
        Json doc = Json::object();
        Json locales = Json::array();
        for (const kxsrc::CompiledLocale &c : result.locales) {
            Json l = Json::object();
            l["locale"] = c.locale;
            l["source"] = c.sourcePath;
            l["messages"] = c.recordCounts[0];
            l["stringMap"] = c.recordCounts[1];
            l["numericMap"] = c.recordCounts[2];
            locales.push_back(l);
        }
        doc["locales"] = locales;
        doc["files"] = written;
        doc["warnings"] = result.diagnostics.warnings.size();
        Json cov = Json::array();
        for (const kxsrc::Coverage &c : result.coverage)
            cov.push_back(Json{{"locale", c.locale},
                               {"present", c.present},
                               {"total", c.total},
                               {"extra", c.extra},
                               {"filled", c.filled},
                               {"records", c.records}});
        doc["coverage"] = cov;
        printJson(doc);
        return kExitOk;
    }
    for (const kxsrc::CompiledLocale &c : result.locales)
        std::printf("%s: %zu messages, %zu string-map and %zu numeric-map records -> %s\n", c.locale.c_str(),
                    c.recordCounts[0], c.recordCounts[1], c.recordCounts[2], dir.c_str());
    for (const kxsrc::Coverage &c : result.coverage) {
        // Each addition starts with its own comma, so any subset of the three can follow the
        // percentage directly.
        std::string more;
        if (c.extra) more += ", " + std::to_string(c.extra) + " not in " + kxsrc::kDefaultLocale;
        if (c.filled)
            more += ", " + std::to_string(c.filled) + " compiled with the " + kxsrc::kDefaultLocale + " text";
        if (c.records)
            more += ", " + std::to_string(c.records) + " language-independent record(s) from " +
                    kxsrc::kDefaultLocale;
        // The percentage is rounded down: 199 of 200 gives 19900 / 200 = 99, so 100% is never
        // shown while a message is missing. A total of zero is shown as 100% and avoids a division
        // by zero.
        std::printf("coverage %s: %zu of %zu %s messages (%zu%%)%s\n", c.locale.c_str(), c.present, c.total,
                    kxsrc::kDefaultLocale, c.total ? c.present * 100 / c.total : 100, more.c_str());
    }
    // A single locale compiled without coverage prints nothing here; the line appears from two
    // locales on.
    if (!result.locales.empty() && result.coverage.empty() && result.locales.size() > 1)
        std::printf("coverage: not checked (no %s source given)\n", kxsrc::kDefaultLocale);
    return kExitOk;
}

namespace {

// A registry file read from standard input ("-"): the library reads files
// by name, so what standard input gives (up to the input limit) is copied
// to a private file first, removed at the end.
class InputCopy {
  public:
    InputCopy() = default;
    // The object owns the temporary file: a second object with the same path would unlink it while
    // the first still hands it out.
    InputCopy(const InputCopy &) = delete;
    InputCopy &operator=(const InputCopy &) = delete;
    ~InputCopy() {
        // An empty path_ means that no copy was made, so there is nothing to remove.
        if (!path_.empty()) ::unlink(path_.c_str());
    }

    // The file to read for `arg`: `arg` itself, or for "-" the copy.
    const std::string &fileFor(const std::string &arg) {
        // Returns a reference to the caller's own string, so the result is valid only as long as
        // `arg` is.
        if (arg != "-") return arg;
        // Standard input is consumed by the first read, so a later "-" gets the copy already made.
        if (!path_.empty()) return path_;
        std::string bytes;
        try {
            bytes = kxjson::readFile("-", "a registry file");
        } catch (const kxjson::JsonError &e) {
            throw UsageError{e.message};
        }
        const char *tmp = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset. With TMPDIR=/var/tmp the pattern is
        // /var/tmp/msgreg-input.XXXXXX.
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/msgreg-input.XXXXXX";
        // mkostemp writes the chosen name over the X's, so it needs a writable buffer ending in a
        // zero byte.
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        const int fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) throw UsageError{"-: cannot keep a copy of standard input: " + std::string(std::strerror(errno))};
        // Recorded before anything is written: if the copy fails below, the destructor still finds
        // the name and removes the partial file.
        path_ = name.data();
        ::close(fd);
        std::ofstream copy(path_, std::ios::binary);
        copy.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Closed before the test, because closing flushes the buffered bytes and a full disk may
        // show only then.
        copy.close();
        if (!copy) throw UsageError{"-: cannot keep a copy of standard input in " + path_};
        return path_;
    }

  private:
    std::string path_;
};

// The registry files a directory holds: every name of a registry file's
// pattern (of `locale` only, when it is given), in name order.
std::vector<std::string> registryFilesIn(const std::string &dir, const std::optional<std::string> &locale) {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(dir, ec)) {
        // Built from `dir` as the user typed it, so that messages name the file in the same way.
        const std::string path = dir + "/" + e.path().filename().string();
        uint32_t db = 0;
        std::string l;
        if (parseRegistryName(path, db, l) && kxsrc::isLocale(l) && (!locale || l == *locale))
            files.push_back(path);
    }
    // A directory that cannot be opened gives an empty loop and leaves `ec` set. This test comes
    // before the one for an empty list, so the user reads the real cause and not "no registry
    // file".
    if (ec) throw UsageError{dir + ": cannot list the directory: " + ec.message()};
    // Directory order is unspecified; sorting makes the output the same from run to run.
    std::sort(files.begin(), files.end());
    if (files.empty())
        throw UsageError{dir + ": no registry file" + (locale ? " of locale \"" + *locale + "\"" : std::string()) +
                         " in the directory"};
    return files;
}

}  // namespace

// Directories are first expanded into files, then each file is checked in turn. A faulty file does
// not stop the run: its fault is shown and the exit status stays 1 even if later files are good. A
// file that cannot be opened does end the run, and with --json the results gathered so far are
// then not printed.
int runValidate(const Options &o) {
    if (o.args.empty()) throw UsageError{"validate: no file given (see msgreg validate --help)"};
    // A directory stands for the registry files in it.
    std::vector<std::string> paths;
    for (const std::string &arg : o.args) {
        struct stat st;
        if (::stat(arg.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            // --locale narrows only what a directory contributes; a file named as an operand is
            // checked whatever its locale.
            const std::optional<std::string> locale =
                o.locale ? std::optional<std::string>(getValidLocale(o.locale->c_str())) : std::nullopt;
            const std::vector<std::string> in = registryFilesIn(arg, locale);
            paths.insert(paths.end(), in.begin(), in.end());
        } else {
            // A path that stat cannot find also lands here, and the check below reports it.
            paths.push_back(arg);
        }
    }
    inputOnce(paths);
    // Declared outside the loop so that the copy of standard input lasts until all checks are
    // done.
    InputCopy input;
    int status = kExitOk;
    Json results = Json::array();
    for (const std::string &path : paths) {
        // The check reads the copy for "-", while messages and JSON use `path`, so the temporary
        // name does not appear as the file's name.
        FileCheck c = checkRegistryFile(input.fileFor(path), false);
        if (!c.opened) throw UsageError{path + ": " + c.fault};
        if (!c.fault.empty()) status = kExitNotFound;
        if (o.json) {
            Json r = Json::object();
            r["file"] = path;
            r["ok"] = c.fault.empty();
            if (c.fault.empty()) {
                r["entries"] = c.entryCount;
                r["unchecked"] = c.unchecked;
            } else {
                r["fault"] = c.fault;
            }
            r["size"] = c.fileSize;
            results.push_back(r);
        } else if (c.fault.empty()) {
            // A record that keeps no identifier cannot be tied to its key.
            const std::string unchecked =
                c.unchecked == 0 ? ""
                                 : "; " + std::to_string(c.unchecked) + " of them keep no identifier, so their keys "
                                   "could not be checked";
            std::printf("%s: ok (%u records, %llu bytes%s)\n", path.c_str(), c.entryCount,
                        static_cast<unsigned long long>(c.fileSize), unchecked.c_str());
        } else {
            // The fault may quote the file's own bytes (an identifier).
            std::printf("%s: %s\n", path.c_str(), kxjson::printable(c.fault).c_str());
        }
    }
    if (o.json) printJson(results);
    return status;
}

// Merges the files of one locale, at most one of each type, into a single LocaleSource and writes
// it as source text. The output is written only after every file has been checked and decoded, so
// a bad last file leaves no partial dump.
int runDump(const Options &o) {
    if (o.args.empty()) throw UsageError{"dump: no file given (see msgreg dump --help)"};
    std::vector<std::string> files = o.args;
    // A directory is expanded only when it is the sole operand; among several operands each is
    // taken as a file.
    if (files.size() == 1) {
        struct stat st;
        if (::stat(files[0].c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            const std::string dir = files[0];
            const std::string locale = localeOf(o);
            if (!kxsrc::isLocale(locale)) throw UsageError{"dump: give the locale as a two-letter code"};
            files.clear();
            // Types without a file are skipped, so a directory holding only one of the three can
            // still be dumped.
            for (uint32_t db = 0; db < 3; ++db) {
                const std::string p = dir + "/" + kxreg::fileNameOf(db, locale);
                if (::stat(p.c_str(), &st) == 0) files.push_back(p);
            }
            if (files.empty()) throw UsageError{dir + ": no registry file of locale \"" + locale + "\""};
        }
    }
    kxsrc::LocaleSource source;
    std::vector<std::string> notes;
    bool seen[3] = {false, false, false};
    bool delimiterFromMessages = false;
    inputOnce(files);
    InputCopy input;
    for (const std::string &path : files) {
        FileCheck c = checkRegistryFile(input.fileFor(path), true);
        if (!c.opened) throw UsageError{path + ": " + c.fault};
        if (!c.fault.empty()) throw UsageError{path + ": not a well-formed registry file: " + c.fault};
        uint32_t db = c.dbtype;
        std::string locale;
        // The locale in the file name wins; --locale is used only when the name does not follow
        // the registry pattern. The code after this goes by c.dbtype from the check, not by `db`
        // from the name, so a misnamed file is still decoded by the type the check found.
        if (parseRegistryName(path, db, locale)) {
            if (!kxsrc::isLocale(locale)) throw UsageError{path + ": \"" + locale + "\" is not a locale code"};
        } else if (o.locale) {
            locale = *o.locale;
        } else {
            throw UsageError{path + ": the file name names no locale; give --locale"};
        }
        // source.locale is empty only before the first file, which sets the locale the others must
        // match.
        if (!source.locale.empty() && locale != source.locale)
            throw UsageError{path + ": locale \"" + locale + "\" differs from \"" + source.locale +
                             "\" of the files before it; dump one locale at a time"};
        source.locale = locale;
        if (seen[c.dbtype]) throw UsageError{path + ": a second " + kxreg::fileNameOf(c.dbtype, locale) + " file"};
        seen[c.dbtype] = true;
        // Files of types 1 and 2 set the delimiter from byte 5 of their header only until a
        // messages file (type 0) has been seen. With messages first and a map second, the map's
        // byte is ignored; with two maps alone, the second one's byte stands.
        if (c.dbtype != 0 && !delimiterFromMessages) source.delimiter = c.header[5];
        if (c.dbtype == 0) delimiterFromMessages = true;
        // A fresh list for each file, so that its notes can be prefixed with its own path.
        std::vector<std::string> fileNotes;
        std::string error;
        if (!kxsrc::decodeFile(c.dbtype, c.header, c.records, source, fileNotes, error))
            throw UsageError{path + ": " + error};
        for (const std::string &n : fileNotes) notes.push_back(path + ": " + n);
    }
    // Zero or a byte outside ASCII cannot stand as a one-character delimiter in UTF-8 text. So
    // 0x7C is kept, while 0x00 and 0xA7 are replaced by '~'.
    if (source.delimiter == 0 || source.delimiter >= 0x80) source.delimiter = '~';
    for (const std::string &n : notes) warn(n);
    const std::string text = kxsrc::writeSource(source);
    writeOutput(o.output.value_or("-"), text);
    return kExitOk;
}

}  // namespace msgreg
