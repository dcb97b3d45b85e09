// Loads and unloads the library at run time and tells on standard output
// what happened, for the module hook tests. Built twice: with
// KXQ_PROBE_OWN_LOG the program defines mrlogprintf itself (exported, so the
// library's calls reach it) and writes every line as "<level> <text>";
// without it, the library's own log writes to the console.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

void say(const char *text) {
    if (write(STDOUT_FILENO, text, std::strlen(text)) < 0) _exit(3);
}

}  // namespace

#ifdef KXQ_PROBE_OWN_LOG
extern "C" __attribute__((visibility("default"))) void mrlogprintf(unsigned int level,
                                                                   unsigned int,
                                                                   const char *format, ...) {
    char line[512];
    int n = std::snprintf(line, sizeof line, "%u ", level);
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(line + n, sizeof line - size_t(n), format, ap);
    va_end(ap);
    say(line);
}
#endif

int main() {
    std::fflush(stdout);
    void *library = dlopen(KXQ_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
        return 2;
    }
    say("loaded\n");
#ifndef KXQ_PROBE_OWN_LOG
    // The log starts at level 3 with the file as its only output: the load
    // hook's debug lines went nowhere. Let the unload hook's through.
    auto setLevel = reinterpret_cast<void (*)(unsigned)>(dlsym(library, "mrlogsetlevel"));
    auto setOutput = reinterpret_cast<void (*)(unsigned)>(dlsym(library, "mrlogsetoutput"));
    if (!setLevel || !setOutput) return 2;
    setLevel(5);
    setOutput(1);
#endif
    std::fflush(stdout);
    dlclose(library);
    say("unloaded\n");
    return 0;
}
