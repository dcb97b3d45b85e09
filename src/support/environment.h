// The process environment as the library may use it. A process that runs
// with more privileges than the user who started it (set-user-id or
// set-group-id programs, file capabilities: the kernel marks these with
// AT_SECURE) was given its environment by that user, so none of it is
// trusted there: every variable reads as unset. Everywhere else a variable
// reads as it is.
#pragma once

namespace kx {

// The value of environment variable `name`, or null when it is unset or the
// process is a privileged one. The only way the library reads its
// environment.
const char *environmentValue(const char *name);

// True in a process the kernel started with more privileges than its
// invoker (AT_SECURE).
bool isSecureProcess();

// True when files of other users must not be written into: a privileged
// process as above, or one whose effective user is root.
bool isPrivilegedProcess();

}  // namespace kx
