// Where registry files are looked for: the one description of the search
// that the library's file access and the tools that explain a failed search
// share. Header-only, without exceptions.
//
// The places, in order:
//   1. the fixed directory;
//   2. the directory named by MSGREGFILEPATH, read at every search through
//      secure_getenv: a process the kernel started with more privileges
//      than its invoker (AT_SECURE) has none;
//   3. the current directory (the bare file name), but not in such a
//      privileged process either: its invoker chose that directory, as they
//      chose the environment.
#pragma once

#include <sys/auxv.h>

#include <cstdlib>

namespace kx::files {

inline constexpr const char *kFixedDirectory = "/usr/local/lib/msgreg";
inline constexpr const char *kPathVariable = "MSGREGFILEPATH";

enum class Place { fixed, variable, workingDirectory };

// True in a process the kernel started with more privileges than its
// invoker.
inline bool privilegedStart() { return getauxval(AT_SECURE) != 0; }

// Calls visit(place, directory) for each place in order, the directory
// being null for the current directory (the bare file name is tried there),
// until a call returns true; returns whether one did.
template <typename Visit>
bool forEachPlace(Visit &&visit) {
    if (visit(Place::fixed, kFixedDirectory)) return true;
    if (const char *directory = secure_getenv(kPathVariable))
        if (visit(Place::variable, directory)) return true;
    if (privilegedStart()) return false;
    return visit(Place::workingDirectory, static_cast<const char *>(nullptr));
}

}  // namespace kx::files
