#pragma once
// Error kinds of the engine. Each carries one French message meant for the user.
#include <stdexcept>
#include <string>

namespace veltora {

// Refused input, including the JSON and TOML readers' syntax errors (routes answer 400).
struct InputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An operation that failed; the command line prints "Erreur : " and the message, exit 2.
struct OperationError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The account server's refusals and unreachability.
struct AuthError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A model answer that cannot be used.
struct LLMError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A setting that does not convert or an entry of the wrong shape: deliberately none of the
// kinds above, so that nobody turns it into a user message by accident.
struct ValueError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace veltora
