#include "diag.h"

#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kxcached {
namespace {

bool toSyslog = false;

void emit(FILE *stream, int priority, const char *format, va_list args) {
    char formatted[4096];
    std::vsnprintf(formatted, sizeof formatted, format, args);
    const std::string text = shownText(formatted);
    std::fprintf(stream, "msgregcached: %s\n", text.c_str());
    std::fflush(stream);
    if (toSyslog) syslog(priority, "%s", text.c_str());
}

}  // namespace

std::string shownText(const std::string &text) {
    std::string out;
    for (const char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F) {
            out += c;
            continue;
        }
        char escaped[5];
        std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
        out += escaped;
    }
    return out;
}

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

namespace {

// The address that $NOTIFY_SOCKET's value names; false for a value that is
// no path and no abstract name ("@..."), or that does not fit.
bool notifyAddress(const char *socketName, struct sockaddr_un &address, socklen_t &length) {
    if (!socketName || (socketName[0] != '/' && socketName[0] != '@')) return false;
    const size_t n = std::strlen(socketName);
    if (n < 2 || n >= sizeof address.sun_path) return false;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketName, n);
    // An abstract socket: its name is the bytes after a leading zero, and
    // the address is exactly as long as the name (no terminating zero).
    if (socketName[0] == '@') address.sun_path[0] = '\0';
    length = socklen_t(offsetof(struct sockaddr_un, sun_path) + n + (socketName[0] == '/' ? 1 : 0));
    return true;
}

}  // namespace

void notifyManager(const char *state) {
    struct sockaddr_un address;
    socklen_t length = 0;
    if (!notifyAddress(std::getenv("NOTIFY_SOCKET"), address, length)) return;
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    // One datagram; the manager reads the sender's credentials from the
    // socket itself. A manager that is gone is nothing to report.
    (void)!sendto(fd, state, std::strlen(state), MSG_NOSIGNAL, reinterpret_cast<const struct sockaddr *>(&address),
                  length);
    close(fd);
}

}  // namespace kxcached
