#pragma once
// What the user is told when something fails: one table of French sentences for the
// faults of the disk and the store, each saying what to do, and for the model's failures;
// used by the routes, the refresh result and the command line. And why a failure happened
// (its Kind), read from its type and fields, for the interface that tells it itself.
#include "veltora/errors.hpp"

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

// describe()'s sentence for a fault met after `kept` items were saved: a full disk (or
// quota) that came after some of them says how many were kept ("500 offres enregistrées
// avant que le disque soit plein"), `one` and `many` naming the item saved ("offre
// enregistrée", "offres enregistrées"). The same as describe() for any other case.
std::optional<std::string> describe_after(const std::exception& error, long long kept, std::string_view one,
                                          std::string_view many);

// A failure as the user reads it: describe()'s sentence, else the failure's own message.
std::string message(const std::exception& error);
// A failure nobody expected: describe()'s sentence; the engine's own errors (French
// already) as they are; anything else said to be unexpected, with its message.
std::string unexpected(const std::exception& error);

// Why a failure happened, and the HTTP status of the answer that told it (0: none).
struct Cause {
  Kind kind = Kind::other;
  int status = 0;
};

// From the failure's type and fields, never from its text: a fault describe() words is
// Kind::disk, an OperationError gives its own kind, the request errors of the web client
// and of the model's client theirs.
Cause cause(const std::exception& error);
Cause cause(const std::exception_ptr& error);

// One item of a step that failed, such as an offer the scoring left out: the item its
// error line names, the offer when the item is one, why, and the error's own text.
struct ItemFailure {
  std::string item;
  std::optional<long long> offer;
  Cause cause;
  std::string error;
  // "{item} : {error}", the line the step's summary lists.
  std::string line() const { return item + " : " + error; }
};

// The model's failure in a sentence for the user waiting on one of the offer tools; none
// for a failure that is not the model's.
std::optional<std::string_view> model_sentence(Kind kind);

}  // namespace veltora::faults
