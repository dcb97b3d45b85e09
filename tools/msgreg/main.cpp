// msgreg: compiles, checks, dumps and queries message registries. A thin
// program over the library's public functions.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "cli.h"
#include "file_places.h"
#include "json_read.h"
#include "kxmsgreg.h"
#include "kxversion.h"

namespace msgreg {
namespace {

// Turns a command line into one call of a command function and its result into an exit status.
// main scans for --json, then run parses the arguments into an Options, answers version and help
// requests, finds the command in kCommands and refuses options that its table entry does not
// accept. applyGlobals then sets up process-wide state (environment, input limit, logging), which
// must happen before the command function runs. Errors travel as exceptions up to main, which
// reports them in plain or JSON form and finally flushes standard output.
constexpr const char *kGlobalHelp =
    "Usage: msgreg [OPTIONS] COMMAND [ARGS...]\n"
    "\n"
    "Compiles, checks, dumps and queries message registries.\n"
    "\n"
    "Commands:\n"
    "  compile [-o DIR] SOURCE... compile locale sources (JSON) into registry files\n"
    "  validate FILE...|DIR...    check registry files, naming the first fault\n"
    "  dump FILE...|DIR           turn registry files back into a source\n"
    "  message ID [ARG...]        the text of a message, arguments substituted\n"
    "  content ID [ARG...]        every field of a message\n"
    "  subcategory STR            the name of a sub-category\n"
    "  category N                 the name of a category\n"
    "  severity N                 the name of a severity\n"
    "  context CTX N              the text of a context code\n"
    "  values TYPE                every value of a type (cat, subcat, severity,\n"
    "                             ctxcode, ledicon, chassisled, revnumstr, 9, 10)\n"
    "  import redfish FILE...     Redfish message registries to sources\n"
    "  export redfish SOURCE...   sources (or --registry DIR) to a Redfish registry\n"
#ifdef KXMR_HAVE_PO
    "  po export|import ...       PO files for translators\n"
#else
    "  po                         not in this build: it needs libgettextpo\n"
#endif
    "\n"
    "Options (anywhere before \"--\"):\n"
    "  -l, --locale CODE    locale of the lookup: en zh fr de ja es (default en)\n"
    "  -r, --registry DIR   also look for registry files in DIR (sets MSGREGFILEPATH)\n"
    "      --json           print results as JSON\n"
    "      --log LEVEL      show the library's log on the console, up to LEVEL\n"
    "                       (0-5 or crit, error, warn, info, debug)\n"
    "      --max-input-size BYTES refuse input files over BYTES\n"
    "                       (a number, or with K, M or G; default 256M)\n"
    "  -h, --help           show this help, or a command's help\n"
    "      --version        show the version\n"
    "\n"
    "Exit status: 0 success, 1 no such entry (validate: a fault), 2 bad usage or input.\n"
    "With --json a failure also prints {\"error\": ..., \"exit\": ...} on standard output.\n"
    "Run \"msgreg COMMAND --help\" for a command's details.\n";

#ifndef KXMR_HAVE_PO
// This build was made without libgettextpo (as the PowerPC package is).
constexpr const char *kNoPo =
    "po: this msgreg is built without libgettextpo, so it has no po command; the PO files for\n"
    "translators (po export, po import) need a msgreg built with libgettextpo\n";

// Stands in for the po command so that "po" is still found in the table and gets an explanation
// instead of "unknown command". It ends by throwing, so it returns no status.
int runNoPo(const Options &) {
    std::string line = kNoPo;
    // kNoPo ends in a newline because it also serves as the help text. As an error message it has
    // to be one line, so the final newline goes and the inner ones become spaces.
    line.pop_back();
    // Searching from the start each time still ends, since every newline found is overwritten.
    for (size_t at = line.find('\n'); at != std::string::npos; at = line.find('\n')) line[at] = ' ';
    throw UsageError{line};
}
#endif

// One row of the command table: what to call, what to print for help, and which command-specific
// options are accepted. run reads the flags before calling the function, so a command does not
// have to refuse those options itself.
struct Command {
    const char *name;
    int (*run)(const Options &);
    const char *help;
    // Accepts -o/--output; without it the option is an error rather than being ignored.
    bool takesOutput;
    bool takesNumbers;
    // Implies both narrower flags below, since run accepts --strict and --no-fill when either this
    // or the matching flag is set.
    bool compiles = false;  // takes --strict and --no-fill
    bool takesStrict = false;  // takes --strict alone
    bool takesNoFill = false;  // takes --no-fill alone
};

// The booleans after the help text follow the member order: output, numbers, compiles, strict,
// no-fill. Trailing ones left out are false. So import's "true, false, false, true" means -o and
// --strict, and export's fifth value adds --no-fill. A new flag belongs at the end of the struct,
// or the existing rows change meaning.
const Command kCommands[] = {
    {"compile", runCompile,
     "Usage: msgreg compile [-o DIR] [--strict] [--no-fill] [--verbose] SOURCE...\n"
     "\n"
     "Compiles locale sources (JSON, one per locale) into the registry files\n"
     "mrmessages-LOCALE.bin, mrstringmap-LOCALE.bin and mrnumericmap-LOCALE.bin\n"
     "in DIR, which is created when missing. Sources that the format cannot\n"
     "hold, or that would give wrong answers (a category, severity or LED\n"
     "that names no entry, a mapping that is not a number, a field given\n"
     "twice), are refused with the file, the line and the entry named, and\n"
     "nothing is written. Warnings name what the library would serve wrong.\n"
     "With the \"en\" source among the inputs each translation is completed\n"
     "from it (the string-to-number mappings, the LED tables, numeric\n"
     "identifiers, and the messages it lacks, with the English text), checked\n"
     "against it, and a coverage summary is printed. The same input gives the\n"
     "same bytes; files are replaced only once they are completely written,\n"
     "as one set: DIR is locked for the compile (a second one waits), and a\n"
     "compile killed after it committed its set is completed by the next one.\n"
     "A source \"-\" is standard input.\n"
     "\n"
     "  -o, --output DIR   where to write the registry files (default: .)\n"
     "      --strict       every warning is an error\n"
     "      --no-fill      leave out the messages a translation lacks\n"
     "      --verbose      a warning for each message a translation lacks (more\n"
     "                     than ten are otherwise one line naming the first ten)\n"
     "      --json         print the summary as JSON\n",
     true, false, true},
    {"validate", runValidate,
     "Usage: msgreg validate FILE...\n"
     "       msgreg validate [--locale CODE] DIR...\n"
     "\n"
     "Walks each registry file with the library's MrFileParse and checks the\n"
     "signature against the file name, the order and uniqueness of the keys,\n"
     "that records lie inside the file and items inside their records, that\n"
     "texts are terminated, the record types, and the total size. Prints\n"
     "\"FILE: ok\" or the first fault of each file. A directory stands for the\n"
     "registry files in it (mrmessages-LOCALE.bin and its sister names), of\n"
     "every locale or of the one --locale names.\n"
     "\n"
     "Exit status: 0 when every file is well formed, 1 when one has a fault,\n"
     "2 when a file cannot be opened.\n",
     false, false},
    {"dump", runDump,
     "Usage: msgreg dump [-o FILE] FILE...\n"
     "       msgreg dump [-o FILE] [--locale CODE] DIR\n"
     "\n"
     "Turns registry files of one locale back into a source, on standard\n"
     "output or into FILE. Given a directory, dumps the three files of the\n"
     "locale (default en) found there. A message whose identifier is not\n"
     "stored in its record is written with its key (\"key\": \"0x...\");\n"
     "compiling the dump gives the same files again. FILE \"-\" is standard\n"
     "input (give --locale), -o - standard output; a device or a FIFO given\n"
     "to -o is written through, not replaced.\n",
     true, false},
    {"message", runMessage,
     "Usage: msgreg message [--locale CODE] ID [ARG...]\n"
     "\n"
     "Prints the text of message ID with its placeholders replaced by the\n"
     "arguments (MsgRegGetMessageByMsgID). An argument cannot be empty. A\n"
     "warning says when the arguments do not fit the text's placeholders. A\n"
     "Redfish MessageId not found as given is looked up by its identifier,\n"
     "the text before its first and after its last dot\n"
     "(Base.1.22.1.AccessDenied -> Base.AccessDenied).\n",
     false, false},
    {"content", runContent,
     "Usage: msgreg content [--locale CODE] [--numbers] ID [ARG...]\n"
     "\n"
     "Prints every field of message ID (MsgRegGetContentByMsgID); with\n"
     "--numbers the record with four fields mapped to numbers\n"
     "(MsgRegGetContentWNByMsgID). ID and the arguments as for message.\n",
     false, true},
    {"subcategory", runSubcategory,
     "Usage: msgreg subcategory [--locale CODE] STR\n"
     "\n"
     "Prints the name of sub-category STR (MsgRegGetSubCategoryStr).\n",
     false, false},
    {"category", runCategory,
     "Usage: msgreg category [--locale CODE] N\n"
     "\n"
     "Prints the name of category N (MsgRegGetCategoryStr).\n",
     false, false},
    {"severity", runSeverity,
     "Usage: msgreg severity [--locale CODE] N\n"
     "\n"
     "Prints the name of severity N (MsgRegGetSeverityStr).\n",
     false, false},
    {"context", runContext,
     "Usage: msgreg context [--locale CODE] CTX N\n"
     "\n"
     "Prints the text of context code N in context CTX\n"
     "(MsgRegGetStringByContextID).\n",
     false, false},
    {"values", runValues,
     "Usage: msgreg values [--locale CODE] TYPE\n"
     "\n"
     "Prints every value of the type, one \"ID<TAB>DESCRIPTION\" line each, in\n"
     "key order. TYPE is cat, subcat or severity (MsgRegGetCatValues,\n"
     "MsgRegGetSubCatValues, MsgRegGetSeverityValues), or ctxcode, ledicon,\n"
     "chassisled, revnumstr, 9 or 10 (MRGetTypeValues), or the type's number.\n"
     "Context codes, whose numbers repeat in every context, are printed as\n"
     "\"CONTEXT<TAB>ID<TAB>DESCRIPTION\". Exit status 1 when the type has no value.\n",
     false, false},
    {"import", runImport,
     "Usage: msgreg import redfish [-o DIR] [--strict] FILE...\n"
     "\n"
     "Turns Redfish message registries (JSON) into locale sources, one per\n"
     "language, written as DIR/LOCALE.json (default DIR: .). A message is\n"
     "found by \"<RegistryPrefix>.<MessageKey>\": drop the version from an\n"
     "event's MessageId (Base.1.22.1.AccessDenied -> Base.AccessDenied).\n"
     "Message, Description, Resolution and MessageSeverity become the\n"
     "message, detail, action and severity, the prefix its category; every\n"
     "other field is kept in \"x-redfish\" for the export.\n"
     "\n"
     "A message whose text uses fewer arguments than its NumberOfArgs is\n"
     "imported with a warning; one with a placeholder above it, or whose key\n"
     "holds a dot, is refused.\n"
     "\n"
     "  -o, --output DIR   where to write the sources (default: .)\n"
     "      --strict       every warning is an error\n"
     "      --json         print what was written as JSON\n",
     true, false, false, true},
    {"export", runExport,
     "Usage: msgreg export redfish [--locale CODE] [--prefix P] [--no-fill] [-o FILE] SOURCE...\n"
     "       msgreg export redfish --registry DIR [--locale CODE] [--prefix P] [-o FILE]\n"
     "\n"
     "Writes the Redfish MessageRegistry document of one locale (default: the\n"
     "only source's, else en) from sources, or from the compiled registry\n"
     "files in DIR with what they hold. Placeholders become %1..%n again.\n"
     "A translation without Redfish fields of its own takes them from the en\n"
     "source given beside it (else the en.json of its directory), and the\n"
     "messages it lacks are written with the English text, as the compiled\n"
     "registry serves them (with a warning naming them).\n"
     "\n"
     "  -o, --output FILE  write the document to FILE (default: standard output)\n"
     "      --prefix P     the registry to write, when the source holds several\n"
     "      --no-fill      leave out the messages the translation lacks\n",
     true, false, false, false, true},
#ifdef KXMR_HAVE_PO
    {"po", runPo,
     "Usage: msgreg po export [--locale CODE] [-o FILE] SOURCE...\n"
     "       msgreg po import [--locale CODE] [--verbose] [-o DIR|FILE.json] FILE.po [EN.json]\n"
     "\n"
     "export writes a PO template of the en source's translatable texts (each\n"
     "message's message, detail and action, and the descriptions of the\n"
     "string and numeric maps), or with --locale the PO file of that locale\n"
     "with the translations its source (among the SOURCEs) has. Each entry's\n"
     "msgctxt names the record and field (\"DSK1001|message\"), its msgid is\n"
     "the English text; extracted comments explain the placeholders and carry\n"
     "the message's other fields.\n"
     "\n"
     "import turns a translated PO file into its locale's source: DIR/LOCALE.json\n"
     "(default: the current directory; created when missing), or FILE.json.\n"
     "A source already there receives the translations. Fuzzy and\n"
     "untranslated entries are not taken: such a message is left out and\n"
     "falls back to English. With the current en source EN.json, each msgid\n"
     "is compared with its English text: an outdated entry (a file never\n"
     "merged with the current template) is not taken either, and an entry\n"
     "that names no text of EN.json is refused. A translation whose\n"
     "placeholders differ from the English text is refused with its line in\n"
     "the PO file.\n"
     "\n"
     "  -l, --locale CODE   export: the translation's locale; import: overrides\n"
     "                      the PO header's Language\n"
     "  -o, --output PATH   where to write (export default: standard output)\n"
     "      --verbose      import: name every text left in English (more than ten\n"
     "                     are otherwise counted by field and state, the first ten named)\n"
     "      --json         import: print the summary as JSON\n",
     true, false},
#else
    {"po", runNoPo, kNoPo, true, false},
#endif
};

// Names must match exactly, including case; abbreviations are not tried. The pointer refers to the
// static table, so it stays valid for the whole run, and null means no such command. "help" has no
// row because run handles it first.
const Command *findCommand(const std::string &name) {
    for (const Command &c : kCommands)
        if (name == c.name) return &c;
    return nullptr;
}

unsigned parseLevel(const std::string &text) {
    // The position of a name is its level, so the order matters: "warn" is at index 3 and gives
    // the same result as "3".
    static const char *const names[] = {"off", "crit", "error", "warn", "info", "debug"};
    // Numbers are compared as text, not parsed, so "03" and "+3" are refused along with "6".
    for (unsigned i = 0; i < 6; ++i)
        if (text == names[i] || text == std::to_string(i)) return i;
    throw UsageError{"--log: \"" + text + "\" is not a log level (0-5, or off, crit, error, warn, info, debug)"};
}

uint64_t parseInputSize(const std::string &text) {
    uint64_t bytes = 0;
    // parseSize fills bytes and tells by its result whether the text was a size; on failure the
    // value is dropped and the option's text is quoted back.
    if (!kxjson::parseSize(text, bytes))
        throw UsageError{"--max-input-size: \"" + text +
                         "\" is not a size (a number of bytes from 1, or followed by K, M or G)"};
    return bytes;
}

// Splits the arguments into options, the command and its operands in one pass, in whatever order
// they come. It checks the form of options but not whether they suit the command, which may appear
// after them; run does that. When an option is repeated, the last value stays.
Options parseArgs(int argc, char **argv) {
    Options o;
    bool operandsOnly = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // A lone "-" is an operand, as commands use it for standard input, and so is an empty
        // argument. Testing for empty first keeps a[0] from being read on an empty string. Other
        // text starting with a dash is taken as an option, so an argument such as "-5" has to
        // follow "--".
        if (operandsOnly || a.empty() || a[0] != '-' || a == "-") {
            // The first operand before "--" becomes the command. After "--" nothing does: "msgreg
            // -- dump" leaves the command empty and puts "dump" in args.
            if (o.command.empty() && !operandsOnly) o.command = a;
            else o.args.push_back(a);
            continue;
        }
        // The first "--" is dropped and switches the rest to operands; a second one is then caught
        // by the test above and kept as an operand.
        if (a == "--") {
            operandsOnly = true;
            continue;
        }
        std::string value;
        bool inlineValue = false;
        // Just the long form takes "=value". "--locale=de" becomes "--locale" with value "de",
        // while "-l=de" stays whole and ends as an unknown option.
        if (a.compare(0, 2, "--") == 0 && a.find('=') != std::string::npos) {
            // The value must be cut out before a is shortened, and the split is at the first "=",
            // so "--output=a=b" gives "a=b".
            value = a.substr(a.find('=') + 1);
            a = a.substr(0, a.find('='));
            inlineValue = true;
        }
        // Called from the branch of an option that needs a value. It captures by reference because
        // it may advance the loop's own index.
        auto takeValue = [&]() {
            if (inlineValue) return value;
            if (i + 1 >= argc) throw UsageError{a + " needs a value"};
            // Stepping i consumes the next argument, so the loop does not see it again as an
            // operand or option. It is taken even when it begins with a dash.
            return std::string(argv[++i]);
        };
        // Makes "--json=1" an error instead of silently dropping the "1". In the branches below
        // the comma operator runs this check before the flag is set.
        auto noValue = [&]() {
            if (inlineValue) throw UsageError{a + " takes no value"};
        };
        // value is a copy made by the lambda, so storing it in the options does not depend on this
        // pass of the loop.
        if (a == "-l" || a == "--locale") o.locale = takeValue();
        else if (a == "-r" || a == "--registry") o.registry = takeValue();
        else if (a == "-o" || a == "--output") o.output = takeValue();
        else if (a == "--log") o.logLevel = parseLevel(takeValue());
        else if (a == "--prefix") o.prefix = takeValue();
        else if (a == "--max-input-size") o.maxInputSize = parseInputSize(takeValue());
        else if (a == "--json") noValue(), o.json = true;
        else if (a == "--numbers") noValue(), o.numbers = true;
        else if (a == "--strict") noValue(), o.strict = true;
        else if (a == "--no-fill") noValue(), o.noFill = true;
        else if (a == "--verbose") noValue(), o.verbose = true;
        else if (a == "-h" || a == "--help") noValue(), o.help = true;
        else if (a == "--version") noValue(), o.version = true;
        else throw UsageError{"unknown option " + a + " (see msgreg --help)"};
    }
    return o;
}

// Checks and applies the options that do not belong to one command. It changes process-wide state
// and so has to run once, before the command function opens files, looks up messages or prints.
// Options that were not given leave the existing settings alone.
void applyGlobals(const Options &o) {
    if (o.locale) {
        // The result serves as a test here and is not stored: o.locale keeps the text as typed,
        // and a command that needs the valid form asks again, as runExport does.
        const char *valid = getValidLocale(o.locale->c_str());
        if (!valid) {
            uint32_t count = 0;
            const char *const *list = getValidLocaleList(&count);
            std::string known;
            // The separator goes before each code but the first, giving a list such as "en zh fr".
            for (uint32_t i = 0; i < count; ++i) known += std::string(i ? " " : "") + list[i];
            throw UsageError{"unknown locale \"" + *o.locale + "\" (one of " + known + ")"};
        }
    }
    // The directory is passed on through the environment, where the library looks for it. The last
    // argument of setenv is 1, so the option replaces a value inherited from the shell.
    if (o.registry) {
        struct stat st;
        if (::stat(o.registry->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            throw UsageError{"--registry " + *o.registry + ": not a directory"};
        ::setenv(kx::files::kPathVariable, o.registry->c_str(), 1);
    }
    if (o.maxInputSize) kxjson::setMaxInputSize(*o.maxInputSize);
    // Tests whether the option was given, not its value, so "--log 0" also takes this path and
    // sets level 0. setvbuf has to come before the first output on stdout; that holds because run
    // prints version and help on paths that return earlier.
    if (o.logLevel) {
        // The library writes its lines to standard output and standard
        // error; line buffering keeps them in the order they were written.
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
        mrlogsetlevel(*o.logLevel);
        mrlogsetoutput(1);  // console only
    }
}

// Decides in a fixed order: version, general help, the command's help, option checks, global
// settings, then the command. Version and help come first so that they work without a usable
// locale or registry directory. Its result is the exit status; bad usage leaves as UsageError.
int run(int argc, char **argv) {
    Options o = parseArgs(argc, argv);
    if (o.version) {
        std::printf("msgreg %s\n", KXMR_VERSION);
        return kExitOk;
    }
    // "msgreg help dump" prints the same text as "msgreg dump --help", the first through the
    // operand and the second through the flag tested further down.
    if (o.command.empty() || o.command == "help") {
        if (o.command == "help" && !o.args.empty()) {
            const Command *c = findCommand(o.args[0]);
            if (!c) throw UsageError{"unknown command \"" + o.args[0] + "\" (see msgreg --help)"};
            std::fputs(c->help, stdout);
            return kExitOk;
        }
        // Help that was asked for is a result: standard output and success. A command line without
        // a command gets the same text on standard error with the bad-usage status, so a script
        // does not mistake it for output.
        std::fputs(kGlobalHelp, o.help || o.command == "help" ? stdout : stderr);
        return o.help || o.command == "help" ? kExitOk : kExitBadInput;
    }
    const Command *c = findCommand(o.command);
    if (!c) throw UsageError{"unknown command \"" + o.command + "\" (see msgreg --help)"};
    if (o.help) {
        std::fputs(c->help, stdout);
        return kExitOk;
    }
    // From here an option that the command would ignore is refused, so "validate -o x" fails
    // instead of writing nothing to x. These checks precede applyGlobals, so a refused call has
    // not touched the environment or the logging.
    if (o.output && !c->takesOutput) throw UsageError{o.command + " takes no -o/--output"};
    if (o.numbers && !c->takesNumbers) throw UsageError{o.command + " takes no --numbers"};
    // --prefix has no flag in the table; the command is recognised by its function pointer
    // instead, and --verbose below by name. A command that starts to accept one of them needs its
    // condition changed here.
    if (o.prefix && c->run != runExport) throw UsageError{o.command + " takes no --prefix"};
    if (o.strict && !c->compiles && !c->takesStrict) throw UsageError{o.command + " takes no --strict"};
    if (o.noFill && !c->compiles && !c->takesNoFill) throw UsageError{o.command + " takes no --no-fill"};
    if (o.verbose && o.command != "compile" && o.command != "po") throw UsageError{o.command + " takes no --verbose"};
    // Must come directly before the command: export, for one, relies on the locale having been
    // checked here.
    applyGlobals(o);
    return c->run(o);
}

}  // namespace
}  // namespace msgreg

// The last stop for errors: exceptions from run derived from std::exception, and UsageError, end
// as a reported message and an exit status. Standard output is flushed here so that a failed write
// can still change that status.
int main(int argc, char **argv) {
    // Known before the options are read, so that a refusal of the options
    // themselves is a JSON object too.
    bool json = false;
    // The scan stops at "--", since a "--json" after it is an operand. It compares whole
    // arguments, so "--json=1" does not count and its refusal is reported as plain text.
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) json = json || std::strcmp(argv[i], "--json") == 0;
    // Starts as the failure status and is replaced only when run returns, so the handlers below
    // can pass it on unchanged.
    int status = msgreg::kExitBadInput;
    try {
        status = msgreg::run(argc, argv);
    } catch (const msgreg::UsageError &e) {
        msgreg::reportFailure(json, status, e.message);
    } catch (const std::bad_alloc &) {
        // bad_alloc derives from std::exception, so its handler has to stand before the general
        // one to be reached.
        msgreg::reportFailure(json, status, "out of memory");
    } catch (const std::exception &e) {
        // No input may end the program without a word: whatever a library
        // below throws is reported as bad input.
        msgreg::reportFailure(json, status, e.what());
    }
    // Output may sit in the buffer until now, so a full disk can first show up here. The status
    // then becomes a failure even if the command succeeded, because the caller did not receive the
    // complete result.
    if (std::fflush(stdout) != 0) {
        std::fprintf(stderr, "msgreg: cannot write the output: %s\n", std::strerror(errno));
        return msgreg::kExitBadInput;
    }
    return status;
}
