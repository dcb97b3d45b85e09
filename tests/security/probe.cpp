// A small program for the setuid test: says whether the kernel started it
// privileged, looks message argv[1] up in each locale named after it, prints
// each answer on a line of its own and writes one log line of its own.
//
//     probe ID LOCALE...
//     secure 1 euid 0 uid 2100000000
//     en 0 hello en
#include <sys/auxv.h>
#include <unistd.h>

#include <cstdio>

#include "kxmsgreg.h"

#if defined(__SANITIZE_ADDRESS__)
// A privileged start leaves the probe not dumpable, and the leak checker
// cannot stop a process that it may not trace: it would fail every run.
extern "C" const char *__asan_default_options() { return "detect_leaks=0"; }
#endif

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    std::printf("secure %lu euid %u uid %u\n", getauxval(AT_SECURE), unsigned(geteuid()),
                unsigned(getuid()));
    for (int i = 2; i < argc; ++i) {
        char text[256] = {};
        const int32_t status = MsgRegGetMessageByMsgID(argv[1], argv[i], nullptr, text, sizeof text);
        std::printf("%s %d %s\n", argv[i], int(status), text);
    }
    mrlogprintf(1, 9, "probe looked up %s\n", argv[1]);
    return 0;
}
