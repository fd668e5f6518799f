#pragma once
// What the user is told when the disk or the store fails: one table of French sentences,
// each saying what to do, used by the routes, the refresh result and the command line.
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace veltora::faults {

// A store held by another writer past its busy wait.
inline constexpr std::string_view STORE_BUSY =
    "Base occupée par un autre programme (ou une autre tâche de Veltora) : réessaie dans un instant.";

// The cause alone, for a message that names its own file ("disque plein").
std::string reason(int err);

// The sentence for a fault of the disk or the store: disk full, disk read-only, I/O error,
// damaged store (with where an older copy is, when there is one), store held by another
// program, a folder where a file is expected, access refused. None for any other failure.
std::optional<std::string> describe(const std::exception& error);

// A failure as the user reads it: describe()'s sentence, else the failure's own message.
std::string message(const std::exception& error);
// A failure nobody expected: describe()'s sentence; the engine's own errors (French
// already) as they are; anything else said to be unexpected, with its message.
std::string unexpected(const std::exception& error);

}  // namespace veltora::faults
