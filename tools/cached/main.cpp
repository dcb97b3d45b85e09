// msgregcached: the registry cache service.
//
//   msgregcached [OPTIONS] DIRECTORY             serve DIRECTORY
//   msgregcached reload SOURCE... DIRECTORY      the one safe way to change its files
//   msgregcached status [DIRECTORY]              what the running service serves
//   msgregcached reload-service [PID]            SIGHUP to the running service
//   msgregcached --remove                        remove the objects a service left
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cacheimage.h"
#include "diag.h"
#include "instance.h"
#include "registry.h"
#include "service.h"
#include "status.h"
#include "trusted_dir.h"
#include "reload.h"

#ifndef KXCACHED_VERSION
// Used when the build defines no version; --version prints it.
#define KXCACHED_VERSION "unknown"
#endif

namespace {

// The ranges and defaults here are plain text, while the code takes them from elsewhere: the 120 s
// of --wait, for example, comes from kUpdateLimitSeconds. Change both together.
constexpr const char *kUsage =
    "usage: msgregcached [OPTIONS] DIRECTORY\n"
    "       msgregcached reload [--grace MS] [--wait S] SOURCE... DIRECTORY\n"
    "       msgregcached status [DIRECTORY]\n"
    "       msgregcached reload-service [PID]\n"
    "       msgregcached --remove\n"
    "\n"
    "Serves the registry files of DIRECTORY from shared memory until SIGTERM or\n"
    "SIGINT (which remove the cache objects); SIGHUP re-reads the directory.\n"
    "\n"
    "reload makes the SOURCE files (or the registry files in SOURCE directories)\n"
    "the files of DIRECTORY, through the running service when there is one, so\n"
    "that no lookup is answered from an index of a file that changed.\n"
    "\n"
    "status shows the running service's pid, the files it serves, the loaded\n"
    "locale, the demand counters and the locks held (exit 3: none runs).\n"
    "reload-service sends SIGHUP to the running service (for ExecReload=).\n"
    "\n"
    "  --locale CODE   load this non-English locale first (zh fr de ja es)\n"
    "  --group NAME    group of the cache objects, a name or a number\n"
    "                  (default: the service's primary group)\n"
    "  --grace MS      time given to lookups already past the lock before a\n"
    "                  file or a segment they may use changes (default 200)\n"
    "  --residency MS  the least time a loaded locale stays loaded before demand\n"
    "                  for another replaces it (default 30000)\n"
    "  --demand-window MS\n"
    "                  another locale replaces the loaded one when asked for 5\n"
    "                  times within this long (default 60000)\n"
    "  --keep          leave the objects in place when stopping\n"
    "  --once          install the objects and exit (they stay)\n"
    "  --syslog        copy diagnostics to syslog\n"
    "  --foreground    accepted for service managers; the service never forks\n"
    "  --remove        remove the cache objects (refused while a service runs)\n"
    "  --wait S        reload: how long to wait for the service (default 120 s);\n"
    "                  a batch it has not begun by then is taken back\n"
    "  --help, --version\n";

// Reads a whole decimal number from 0 to 600000. Empty text, trailing characters ("200ms"), a
// negative value and overflow (through errno) are refused, and out is then left as it was, so a
// default placed there survives.
bool number(const char *text, int &out) {
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (!*text || *end || errno || v < 0 || v > 600000) return false;
    out = int(v);
    return true;
}

// A usage error: one line, exit 2.
int bad(const std::string &why) {
    kxcached::complain("%s (see msgregcached --help)", why.c_str());
    return 2;
}

// What getopt_long stopped at: the option as written, without a value
// given with "=".
std::string optionAt(char **argv) {
    // By the time getopt_long reports a long option, optind has moved past it: for "msgregcached
    // --grace" it is 2, and argv[1] is the option. An unknown "--foo=3" is cut to "--foo".
    std::string text = argv[optind - 1];
    const size_t equals = text.find('=');
    if (text.rfind("--", 0) == 0 && equals != std::string::npos) text.resize(equals);
    return text;
}

// msgregcached --remove: under the instance, so that no service starts
// while the objects go. Exit status.
int removeObjects() {
    // Everything below runs with the instance held. If take() fails it has already printed the
    // reason, and no object has been touched.
    kxcached::Instance instance;
    if (!instance.take("", "to remove the objects")) return 1;
    // The qualifier matters: without it the name would mean this function.
    const kxcached::RemoveResult result = kxcached::removeObjects();
    // Released before the result is judged, so the instance object is given up on each of the
    // three outcomes below.
    instance.release();
    if (result.failed > 0) return 1;
    if (result.removed == 0) {
        kxcached::complain("nothing to remove: no cache object exists in this name space");
        return 1;
    }
    return 0;
}

}  // namespace

// Options are parsed first, then the first remaining word picks a command, and each command
// returns its own exit status. What is left after those branches is serving, which prepares its
// settings in full before it takes the instance. Status 2 marks a usage error, 1 a failure at run
// time.
int main(int argc, char **argv) {
    // These letters are return values for getopt_long, not short options: the option string below
    // names none. A new one must differ from the others and from ':' and '?', which getopt_long
    // returns itself.
    enum { kLocale = 'l', kGroup = 'g', kGrace = 'G', kKeep = 'k', kOnce = 'o', kSyslog = 's',
           kForeground = 'f', kRemove = 'r', kWait = 'w', kHelp = 'h', kVersion = 'V', kResidency = 'R',
           kWindow = 'W' };
    const struct option options[] = {
        {"locale", required_argument, nullptr, kLocale}, {"group", required_argument, nullptr, kGroup},
        {"grace", required_argument, nullptr, kGrace},   {"keep", no_argument, nullptr, kKeep},
        {"once", no_argument, nullptr, kOnce},           {"syslog", no_argument, nullptr, kSyslog},
        {"foreground", no_argument, nullptr, kForeground}, {"remove", no_argument, nullptr, kRemove},
        {"wait", required_argument, nullptr, kWait},     {"help", no_argument, nullptr, kHelp},
        {"version", no_argument, nullptr, kVersion},     {"residency", required_argument, nullptr, kResidency},
        {"demand-window", required_argument, nullptr, kWindow}, {nullptr, 0, nullptr, 0},
    };
    kxcached::Settings settings;
    const char *locale = nullptr, *group = nullptr;
    bool once = false, remove = false, waitGiven = false, policyGiven = false;
    int waitSeconds = kxcached::kUpdateLimitSeconds;
    // Keeps getopt_long from printing its own messages; bad() words them instead.
    opterr = 0;
    // The leading ':' in the option string makes a missing value come back as ':' rather than '?',
    // so the two errors can be told apart.
    for (int c; (c = getopt_long(argc, argv, ":", options, nullptr)) != -1;) {
        switch (c) {
        case kLocale: locale = optarg; break;
        case kGroup: group = optarg; break;
        case kGrace:
            // Written straight into the settings, because both serving and reload use this value.
            if (!number(optarg, settings.graceMs)) return bad("--grace takes milliseconds, 0 to 600000");
            break;
        case kResidency: {
            int ms = 0;
            if (!number(optarg, ms)) return bad("--residency takes milliseconds, 0 to 600000");
            settings.policy.residency = ms;
            policyGiven = true;
            break;
        }
        case kWindow: {
            int ms = 0;
            // Zero passes number() but is refused here, whereas --residency accepts it.
            if (!number(optarg, ms) || ms == 0) return bad("--demand-window takes milliseconds, 1 to 600000");
            settings.policy.window = ms;
            policyGiven = true;
            break;
        }
        case kWait:
            // number() allows up to 600000, so the one-day limit needs its own test: 90000 gets
            // through number() and is refused here.
            if (!number(optarg, waitSeconds) || waitSeconds == 0 || waitSeconds > 86400)
                return bad("--wait takes seconds, 1 to 86400");
            waitGiven = true;
            break;
        case kKeep: settings.keep = true; break;
        case kOnce: once = true; break;
        // Takes effect during parsing, so a complaint about a later argument already follows this
        // setting.
        case kSyslog: kxcached::useSyslog(); break;
        case kForeground: break;
        case kRemove: remove = true; break;
        case kHelp: std::fputs(kUsage, stdout); return 0;
        case kVersion: std::printf("msgregcached %s\n", KXCACHED_VERSION); return 0;
        case ':': return bad(optionAt(argv) + " needs a value");
        default: return bad("unknown option " + optionAt(argv));
        }
    }
    // GNU getopt_long moves the non-option words behind the options, so "DIR --keep" and "--keep
    // DIR" give the same words.
    std::vector<std::string> words(argv + optind, argv + argc);
    // The first word names the command; a directory called "reload" is
    // served as ./reload.
    const bool update = !words.empty() && words[0] == "reload";
    const bool showing = !words.empty() && words[0] == "status";
    const bool hup = !words.empty() && words[0] == "reload-service";
    // With the command word gone, the rest are its operands, and the counts below refer to those
    // alone.
    if (update || showing || hup) words.erase(words.begin());
    // Options that status and reload-service refuse. --grace, --syslog and --foreground are not
    // counted, so those commands let them through.
    const bool anyOption = once || settings.keep || locale || group || policyGiven || waitGiven || remove;
    if (showing) {
        if (anyOption || words.size() > 1) return bad("status takes at most a DIRECTORY");
        return kxcached::showStatus(words.empty() ? std::string() : words[0]);
    }
    if (hup) {
        if (anyOption || words.size() > 1) return bad("reload-service takes at most the PID of the service");
        return kxcached::signalReload(words.empty() ? std::string() : words[0]);
    }

    if (remove) {
        // update has to be tested by itself, since the word "reload" has already been taken out of
        // words.
        if (!words.empty() || update || once || waitGiven || policyGiven) return bad("--remove takes nothing else");
        const kxcached::Holder holder = kxcached::runningService();
        // Tests for nonzero rather than positive, because -1 means a service holds the instance
        // though its text could not be read. A service that starts after this look is still
        // caught, by take() in removeObjects().
        if (holder.pid != 0) {
            kxcached::complain("a service (pid %ld) runs; stop it instead (SIGTERM removes the objects)",
                               long(holder.pid));
            return 1;
        }
        return removeObjects();
    }
    if (update) {
        if (once || settings.keep || locale || group || policyGiven)
            return bad("reload takes only --grace, SOURCE... and DIRECTORY");
        if (words.size() < 2) return bad("reload takes SOURCE... DIRECTORY");
        // The last word is the target and those before it the sources: "reload a b DIR" passes {a,
        // b} and DIR. The size test above makes sure that at least one source is left.
        const std::string directory = words.back();
        words.pop_back();
        return kxcached::runUpdate(words, directory, settings.graceMs, waitSeconds);
    }
    if (waitGiven) return bad("--wait is for reload");
    if (words.size() != 1) return bad("one registry DIRECTORY is needed");
    char real[PATH_MAX];
    // Confirms that the directory can be resolved and provides the fallback used below when getcwd
    // fails. It also fails on an empty word, so front() below has a character to look at.
    if (!realpath(words[0].c_str(), real)) {
        kxcached::complain("%s: %s", words[0].c_str(), std::strerror(errno));
        return 1;
    }
    // Kept as named (made absolute), not resolved: a symbolic link pointed at
    // another directory is followed while serving.
    settings.directory = words[0];
    if (settings.directory.front() != '/') {
        char cwd[PATH_MAX];
        // With the working directory /srv, "reg" becomes "/srv/reg".
        settings.directory = getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/" + words[0] : std::string(real);
    }
    // An empty string means the directory is accepted. This comes before the instance is taken, so
    // a refusal leaves the named objects untouched.
    if (const std::string why = kxcached::directoryRefusal(settings.directory, uint32_t(geteuid())); !why.empty()) {
        kxcached::complain("%s; refusing to serve it", why.c_str());
        return 1;
    }
    if (locale) {
        settings.locale = kx::registry::localeIndexOf(locale, std::strlen(locale));
        // Zero is refused together with the negative values.
        if (settings.locale <= 0) return bad("--locale takes one of zh fr de ja es");
    }
    if (group) {
        settings.gid = kxcached::groupOf(group);
        // Must stop here: to Instance::take() -1 means the primary group, so a mistyped name would
        // otherwise be replaced by that group without a word.
        if (settings.gid < 0) {
            kxcached::complain("no group %s", group);
            return 2;
        }
    } else {
        settings.gid = long(getegid());
    }

    kxcached::Instance instance;
    // Taken before the Service exists, so a second process is turned away before it starts to
    // install objects.
    if (!instance.take(settings.directory, "to start", settings.gid)) return 1;
    int status = 0;
    {
        // The inner block ends the Service's life before the instance is released. The Service is
        // given a pointer to the instance, and the name space should not be open to a successor
        // while this one still exists.
        kxcached::Service service(settings, &instance);
        // Not installed (refused, or stopped before it was): status 1.
        if (!service.start() || !service.run(once)) status = 1;
        // stop() is skipped in one case, a successful --once, whose installed objects are meant to
        // stay. A failed start or run goes through it even with --once.
        if (!once || status != 0) service.stop();
    }
    // Reached after failures too. After --once the instance is given up while the cache objects
    // remain, so a later --remove can take it.
    instance.release();
    return status;
}
