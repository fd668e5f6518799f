#pragma once
// Starting other programs from an argument vector, never through a shell: the engine's child
// programs and the window's links to the system browser go through the same lookup.
#include <spawn.h>

#include <string>
#include <vector>

namespace veltora::spawn {

// The program to start: a name with a "/" as it is; a bare name from the absolute folders of
// PATH only (the system's default list when PATH is unset). An empty or relative entry
// would run whatever the working folder holds under that name.
// Throws std::system_error (ENOENT, or EACCES when only unusable ones were found).
std::string resolve_program(const std::string& name);

// A child starts with no signal blocked and SIGPIPE and SIGINT as the system has them,
// whatever its parent set for itself; `flags` are added to the attributes' own.
void child_signals(posix_spawnattr_t& attr, short flags);

// Starts a program (found as resolve_program() finds it) in a session of its own, without
// waiting for it and without keeping any of its streams; it is reaped in the background.
// Throws std::system_error when it cannot be started.
void spawn_detached(const std::vector<std::string>& argv);

}  // namespace veltora::spawn
