#pragma once
// Error kinds of the engine. Each carries one French message meant for the user.
#include <stdexcept>
#include <string>
#include <string_view>

namespace veltora {

// Why something failed, in no language: answers name it (kind_name) as "kind", and the
// interface words each kind itself, so that rewording a message changes nothing it tells.
// faults::cause() reads it from a failure's type and fields.
enum class Kind : unsigned char {
  other,         // none of those below: the message says it
  disk,          // the disk or the store failed, told by faults::describe's sentence
  store,         // any other failure of the store
  unreachable,   // no connection to the service
  unknown_host,  // the service's name did not resolve
  timeout,       // the service did not answer in time
  broken,        // the connection broke during the exchange
  tls,           // the secure connection failed
  redirects,     // too many redirections
  too_large,     // an answer above its size bound
  answer,        // an answer that cannot be used
  denied,        // HTTP 401 or 403: the credentials were refused
  not_found,     // HTTP 404
  rate,          // HTTP 429: too many requests
  overloaded,    // HTTP 529, or the model said it is overloaded
  down,          // any other HTTP 5xx
  refused,       // any other status the caller does not accept
  batch,         // an offer the message batch did not give back, or a result it did not hold
  auth,          // the model's key is missing or refused
  cv,            // no CV configured
  session,       // the account session has expired
};

inline constexpr std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::other: return "other";
    case Kind::disk: return "disk";
    case Kind::store: return "store";
    case Kind::unreachable: return "unreachable";
    case Kind::unknown_host: return "unknown_host";
    case Kind::timeout: return "timeout";
    case Kind::broken: return "broken";
    case Kind::tls: return "tls";
    case Kind::redirects: return "redirects";
    case Kind::too_large: return "too_large";
    case Kind::answer: return "answer";
    case Kind::denied: return "denied";
    case Kind::not_found: return "not_found";
    case Kind::rate: return "rate";
    case Kind::overloaded: return "overloaded";
    case Kind::down: return "down";
    case Kind::refused: return "refused";
    case Kind::batch: return "batch";
    case Kind::auth: return "auth";
    case Kind::cv: return "cv";
    case Kind::session: return "session";
  }
  return "other";
}

// Refused input, including the JSON and TOML readers' syntax errors (routes answer 400).
struct InputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An operation that failed; the command line prints "Erreur : " and the message, exit 2.
// `kind` says why, for the failures the interface tells in its own words.
struct OperationError : std::runtime_error {
  explicit OperationError(const std::string& message, Kind kind = Kind::other)
      : std::runtime_error(message), kind(kind) {}
  explicit OperationError(const char* message, Kind kind = Kind::other)
      : std::runtime_error(message), kind(kind) {}
  Kind kind;
};

// An id that names nothing (an offer that does not exist): routes answer 404.
struct NotFound : OperationError {
  explicit NotFound(const std::string& message) : OperationError(message) {}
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
