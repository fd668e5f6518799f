#pragma once
// The engine's command line: parser, logging set-up, dispatch and exit codes.
#include <iosfwd>
#include <string>
#include <vector>

namespace veltora::fetch {
struct RunResult;
}

namespace veltora::cli {

// The name usage and error lines give the program: the engine's own, as the user runs it
// (the window's launcher is "veltora").
inline constexpr const char* PROGRAM = "veltora-server";

// Parses `args` (without the program name), runs the subcommand and gives the exit code:
// 0 success or help, 1 a handler reported failure, 2 an OperationError ("Erreur : ") or a
// refused command line. Errors of other kinds are not caught here.
int main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The line `fetch` prints for one source's pass.
std::string fetch_line(const fetch::RunResult& result);

// The process entry: resolves the data folder, runs main() on the process's arguments and
// reports an error that escaped it (exit code 3).
int run_process(int argc, char** argv);

}  // namespace veltora::cli
