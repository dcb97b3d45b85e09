// Where registry files are looked for: the one definition that the
// library's file access and the tools that explain a failed search share.
// Header-only and constexpr.
//
// The order: the fixed directory, the directory named by the environment
// variable (read at every open; a privileged process has none), then the
// current directory.
#pragma once

namespace kx::files {

inline constexpr const char *kFixedDirectory = "/usr/local/lib/msgreg";
inline constexpr const char *kPathVariable = "MSGREGFILEPATH";

}  // namespace kx::files
