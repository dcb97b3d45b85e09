// Diagnostics of the service: plain lines "msgregcached: ..." on standard
// error (progress lines on standard output), copied to syslog when asked;
// and the service manager's notifications: one datagram to the socket that
// $NOTIFY_SOCKET names (a path, or "@name" for an abstract socket), sent
// by hand, so that every build (the PowerPC one too) reports readiness;
// nothing is sent when the variable is unset.
#pragma once

#include <string>

namespace kxcached {

// A text that may quote what others wrote (a registry file, the instance
// object) as it is printed: each control byte as \xHH, so that it makes no
// line of its own. Every line below is written so.
std::string shownText(const std::string &text);

void useSyslog();
// A problem or a refusal: standard error (and syslog at LOG_ERR).
void complain(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Progress: standard output, flushed at once (and syslog at LOG_INFO).
void report(const char *format, ...) __attribute__((format(printf, 1, 2)));

// "READY=1", "RELOADING=1", "STOPPING=1"...
void notifyManager(const char *state);

}  // namespace kxcached
