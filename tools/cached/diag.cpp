/*
 * Formats each message once into a bounded line and writes it to a standard stream, and from the
 * call of useSyslog on to syslog too, so earlier messages reach the stream only.
 */
#include "diag.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>

#ifdef KXCACHED_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace kxcached {
namespace {

bool toSyslog = false;

void emit(FILE *stream, int priority, const char *format, va_list args) {
    // Longer text is cut to 1023 bytes, the same for both outputs.
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    std::fprintf(stream, "msgregcached: %s\n", text);
    std::fflush(stream);
    // Passed through %s, so a percent sign in it is not expanded again.
    if (toSyslog) syslog(priority, "%s", text);
}

}  // namespace

void useSyslog() {
    openlog("msgregcached", LOG_PID, LOG_DAEMON);
    toSyslog = true;
}

void complain(const char *format, ...) {
    va_list args;
    va_start(args, format);
    emit(stderr, LOG_ERR, format, args);
    va_end(args);
}

void report(const char *format, ...) {
    va_list args;
    va_start(args, format);
    emit(stdout, LOG_INFO, format, args);
    va_end(args);
}

void notifyManager(const char *state) {
#ifdef KXCACHED_HAVE_SYSTEMD
    sd_notify(0, state);
#else
    (void)state;
#endif
}

}  // namespace kxcached
