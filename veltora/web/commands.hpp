#pragma once
// The two commands that run the local server: `serve` for the desktop shell and `ui` for a
// terminal user. Neither returns: the process ends with status 0 on Ctrl+C or SIGTERM, and
// for `serve --watch-stdin` at the end of standard input.
#include <chrono>
#include <iosfwd>
#include <string_view>

namespace veltora::web {

// In the data folder: held by the engine that serves it, with its address inside. A second
// `serve` or `ui` on the same folder ends with "Erreur : Veltora est déjà ouverte sur <url> …"
// (code 2); a port held by another program with a message that names it and --port.
inline constexpr std::string_view ENGINE_LOCK = "engine.lock";

// Ctrl+C, SIGTERM and (for `serve --watch-stdin`) the end of standard input first write the
// store's write-ahead log into its file, then end the process; with nothing written for
// IDLE_FOLD the log is written into the file too, so that veltora.db alone is whole.
inline constexpr std::chrono::seconds IDLE_FOLD{3};

// Prints "VELTORA_READY http://127.0.0.1:<port>" once listening, flushed at once.
int serve_command(int port, bool watch_stdin, std::ostream& out);
// Prints the automatic-refresh line (when its thread started) and the address, then opens
// the address in the browser unless `no_open`.
int ui_command(int port, bool no_open, std::ostream& out);

}  // namespace veltora::web
