// PO files read and written by libgettextpo, the PO library of the gettext
// tools that translators' editors and platforms are tested against: what it
// reads, msgmerge and msgfmt read the same way, and what it writes they
// accept.
#include <error.h>
#include <gettext-po.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "json_read.h"
#include "po.h"

// The grammar of libgettextpo keeps a few bytes of every file it reads; the
// leak checker of sanitizer builds is told so, quietly, and nothing else.
#if defined(__SANITIZE_ADDRESS__)
#define KXPO_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KXPO_LEAK_CHECKED 1
#endif
#endif
#ifdef KXPO_LEAK_CHECKED
extern "C" const char *__lsan_default_suppressions() { return "leak:libgettextpo.so\n"; }
extern "C" const char *__lsan_default_options() { return "print_suppressions=0"; }
#endif

namespace kxpo {
namespace {

using kxsrc::SourceError;

// What libgettextpo reports while it reads or writes one file. Its handler
// has no user pointer: the problems of the call in progress go here.
struct Problems {
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
};
thread_local Problems *gProblems = nullptr;

std::string place(const char *file, size_t line) {
    std::string s = file ? file : "";
    if (file && line != static_cast<size_t>(-1)) s += ":" + std::to_string(line);
    return s;
}

std::string oneLine(const char *text) {
    std::string s = text ? text : "";
    while (!s.empty() && s.back() == '\n') s.pop_back();
    for (char &c : s)
        if (c == '\n') c = ' ';
    return s;
}

void onProblem(int severity, po_message_t, const char *file, size_t line, size_t, int, const char *text) {
    if (!gProblems) return;
    std::string where = place(file, line);
    std::string s = (where.empty() ? "" : where + ": ") + oneLine(text);
    (severity == PO_SEVERITY_WARNING ? gProblems->warnings : gProblems->errors).push_back(std::move(s));
    // A fatal error is only ever the summary of the errors before it, and
    // the reader's state is complete when it is reported: going on is safe.
}

void onProblem2(int severity, po_message_t, const char *file1, size_t line1, size_t, int, const char *text1,
                po_message_t, const char *file2, size_t line2, size_t, int, const char *text2) {
    if (!gProblems) return;
    std::string where = place(file1, line1);
    std::string s = (where.empty() ? "" : where + ": ") + oneLine(text1);
    const std::string other = place(file2, line2);
    if (text2 && *text2) s += " (" + (other.empty() || other == std::string(file2 ? file2 : "") ? "" : other + ": ") +
                              oneLine(text2) + ")";
    (severity == PO_SEVERITY_WARNING ? gProblems->warnings : gProblems->errors).push_back(std::move(s));
}

const po_xerror_handler kHandler = {onProblem, onProblem2};

struct FileFree {
    void operator()(po_file_t f) const { po_file_free(f); }
};
using File = std::unique_ptr<struct po_file, FileFree>;
struct IteratorFree {
    void operator()(po_message_iterator_t i) const { po_message_iterator_free(i); }
};
using Iterator = std::unique_ptr<struct po_message_iterator, IteratorFree>;

std::string str(const char *s) { return s ? s : ""; }

// A private temporary file (libgettextpo reads and writes named files only),
// removed with the object.
class TempFile {
  public:
    TempFile() {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/msgreg-po.XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        const int fd = ::mkstemp(name.data());
        if (fd < 0) throw SourceError{pattern + ": cannot create a temporary file: " + std::strerror(errno)};
        ::close(fd);
        path_ = name.data();
    }
    ~TempFile() { ::unlink(path_.c_str()); }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

constexpr const char *kBom = "\xEF\xBB\xBF";

bool startsWithBom(const std::string &path) {
    char head[3] = {};
    std::ifstream in(path, std::ios::binary);
    in.read(head, 3);
    return in.gcount() == 3 && std::string(head, 3) == kBom;
}

// The file libgettextpo is to read for `path`: the file itself when it is a
// regular file within the input limit, else (a device, a pipe, a file that
// starts with a byte order mark) a private copy of what it gives up to the
// limit, so that no input is read without bound. The copy is named `path`
// in every message.
std::string boundedInput(const std::string &path, std::unique_ptr<TempFile> &copy) {
    struct stat st;
    const bool input = path == "-";  // standard input, copied as a pipe is
    if (!input && (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode))) return path;
    if (!input && S_ISREG(st.st_mode)) {
        if (static_cast<uint64_t>(st.st_size) > kxjson::maxInputSize()) throw SourceError{kxjson::tooLarge(path)};
        if (!startsWithBom(path)) return path;
    }
    std::string bytes;
    try {
        bytes = kxjson::readFile(path, "a PO file");
    } catch (const kxjson::JsonError &e) {
        throw SourceError{e.message};
    }
    // A UTF-8 byte order mark, which editors on some systems write and the
    // PO grammar does not allow, is taken as JSON sources take it: left out.
    const size_t skip = bytes.compare(0, 3, kBom) == 0 ? 3 : 0;
    copy = std::make_unique<TempFile>();
    std::ofstream(copy->path(), std::ios::binary)
        .write(bytes.data() + skip, static_cast<std::streamsize>(bytes.size() - skip));
    return copy->path();
}

// The lines of the msgstr keywords of the file's entries that are not
// obsolete, in order: libgettextpo tells no entry's place in the file, and
// each such entry has exactly one line that starts with "msgstr" (or
// "msgstr[0]" for plural forms); continued strings start with a quote,
// comments and obsolete entries with "#".
std::vector<size_t> msgstrLines(const std::string &path) {
    std::vector<size_t> lines;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    for (size_t n = 1; std::getline(in, line); ++n) {
        size_t i = line.find_first_not_of(" \t\f\v\r");
        if (i == std::string::npos || line.compare(i, 6, "msgstr") != 0) continue;
        i += 6;
        if (i < line.size() && line[i] == '[') {
            // Plural forms: only msgstr[0] begins the entry's translations.
            const size_t digits = line.find_first_not_of(" \t", i + 1);
            if (digits == std::string::npos || line[digits] != '0') continue;
            const size_t after = line.find_first_not_of(" \t", digits + 1);
            if (after == std::string::npos || line[after] != ']') continue;
        }
        lines.push_back(n);
    }
    return lines;
}

}  // namespace

PoFile readPoFile(const std::string &path) {
    PoFile po;
    po.path = path;
    std::unique_ptr<TempFile> copy;
    const std::string input = boundedInput(path, copy);
    Problems problems;
    gProblems = &problems;
    error_message_count = 0;
    errno = 0;
    File file(po_file_read(input.c_str(), &kHandler));
    const int openError = errno;
    gProblems = nullptr;
    if (!file) throw SourceError{path + ": cannot open: " + std::strerror(openError ? openError : EIO)};
    if (copy)
        for (std::string &e : problems.errors)
            if (e.compare(0, input.size(), input) == 0) e = path + e.substr(input.size());
    if (!problems.errors.empty()) {
        std::string first = problems.errors.front();
        if (first.compare(0, path.size(), path) != 0) first = path + ": " + first;
        throw SourceError{first + (problems.errors.size() > 1 ? " (and " + std::to_string(problems.errors.size() - 1) +
                                                                    " more: msgfmt --check -o /dev/null " + path +
                                                                    " lists them)"
                                                              : "")};
    }

    const std::vector<size_t> lines = msgstrLines(input);
    size_t index = 0;
    bool headerSeen = false;
    std::vector<Entry> entries;
    size_t liveCount = 0;
    Iterator it(po_message_iterator(file.get(), nullptr));
    while (po_message_t m = po_next_message(it.get())) {
        if (po_message_is_obsolete(m)) continue;
        const size_t line = index < lines.size() ? lines[index] : 0;
        ++index;
        ++liveCount;
        const char *context = po_message_msgctxt(m);
        if (!context && str(po_message_msgid(m)).empty()) {
            if (headerSeen) continue;
            headerSeen = true;
            const std::string header = str(po_message_msgstr(m));
            auto field = [&](const char *name) -> std::optional<std::string> {
                char *v = po_header_field(header.c_str(), name);
                if (!v) return std::nullopt;
                std::string s = v;
                std::free(v);
                return s;
            };
            po.language = field("Language").value_or("");
            if (std::optional<std::string> type = field("Content-Type")) {
                const size_t at = type->find("charset=");
                if (at != std::string::npos) {
                    po.charset = type->substr(at + 8);
                    const size_t end = po.charset.find_first_of("; \t");
                    if (end != std::string::npos) po.charset.erase(end);
                }
            }
            po.delimiter = field(kDelimiterField);
            continue;
        }
        Entry e;
        e.hasContext = context != nullptr;
        e.context = str(context);
        e.english = str(po_message_msgid(m));
        e.plural = po_message_msgid_plural(m) != nullptr;
        e.translation = e.plural ? str(po_message_msgstr_plural(m, 0)) : str(po_message_msgstr(m));
        e.fuzzy = po_message_is_fuzzy(m) != 0;
        e.translatorComment = str(po_message_comments(m));
        e.extractedComment = str(po_message_extracted_comments(m));
        e.line = line;
        entries.push_back(std::move(e));
    }
    // Should the count of msgstr lines not match, no line is better than a
    // wrong one.
    if (lines.size() != liveCount)
        for (Entry &e : entries) e.line = 0;
    po.entries = std::move(entries);
    return po;
}

std::string formatPoFile(const Catalog &catalog, const std::string &date) {
    File file(po_file_create());
    Iterator it(po_message_iterator(file.get(), nullptr));

    std::string header;
    auto add = [&](const char *name, const std::string &value) { header += std::string(name) + ": " + value + "\n"; };
    add("Project-Id-Version", "message registry");
    add("Report-Msgid-Bugs-To", "");
    add("POT-Creation-Date", date);
    add("PO-Revision-Date", catalog.locale.empty() ? "YEAR-MO-DA HO:MI+ZONE" : date);
    add("Last-Translator", catalog.locale.empty() ? "FULL NAME <EMAIL@ADDRESS>" : "msgreg po export");
    add("Language-Team", catalog.locale.empty() ? "LANGUAGE <LL@li.org>" : catalog.locale);
    add("Language", catalog.locale);
    add("MIME-Version", "1.0");
    add("Content-Type", "text/plain; charset=UTF-8");
    add("Content-Transfer-Encoding", "8bit");
    add(kDelimiterField, std::string(1, static_cast<char>(catalog.delimiter)));
    po_message_t head = po_message_create();
    po_message_set_msgid(head, "");
    po_message_set_msgstr(head, header.c_str());
    if (catalog.locale.empty()) {
        po_message_set_fuzzy(head, 1);
        po_message_set_comments(head, "Translations of a message registry.\n"
                                      "Translate each msgstr; msgreg po import turns the file into a source.\n");
    }
    po_message_insert(it.get(), head);

    for (const Entry &e : catalog.entries) {
        po_message_t m = po_message_create();
        po_message_set_msgctxt(m, e.context.c_str());
        po_message_set_msgid(m, e.english.c_str());
        po_message_set_msgstr(m, e.translation.c_str());
        if (!e.translatorComment.empty()) po_message_set_comments(m, e.translatorComment.c_str());
        if (!e.extractedComment.empty()) po_message_set_extracted_comments(m, e.extractedComment.c_str());
        if (e.fuzzy) po_message_set_fuzzy(m, 1);
        // A % in a registry text is plain text: no tool may check it as a
        // C format.
        po_message_set_format(m, "c-format", 0);
        po_message_insert(it.get(), m);
    }
    it.reset();

    // libgettextpo writes to a named file only: a private temporary one.
    const TempFile tmp;
    const std::string &path = tmp.path();
    Problems problems;
    gProblems = &problems;
    errno = 0;
    po_file_t written = po_file_write(file.get(), path.c_str(), &kHandler);
    const int writeError = errno;
    gProblems = nullptr;
    std::string text;
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        text = bytes.str();
    }
    if (!written || !problems.errors.empty())
        throw SourceError{"cannot write the PO file: " + (problems.errors.empty()
                                                              ? std::string(std::strerror(writeError ? writeError : EIO))
                                                              : problems.errors.front())};
    return text;
}

}  // namespace kxpo
