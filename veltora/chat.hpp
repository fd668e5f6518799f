#pragma once
// One conversation with the model per offer: the model sees the offer, its scoring, the
// current letter, the user's notes, the letter template and the CV; the conversation is
// stored per offer and sent whole with every new message.
#include "veltora/config.hpp"
#include "veltora/json.hpp"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace veltora::db {
class Row;
}
namespace veltora::llm {
class Client;
}

namespace veltora::chat {

using Json = json::Json;

inline constexpr std::size_t MAX_MESSAGE = 20000;  // characters of one user message

// The system prompt with its placeholders {name}, {today}, {offer}, {analysis}, {letter},
// {notes}, {template} and {cv}.
extern const std::string_view SYSTEM;

struct Message {
  std::string role;  // "user" or "assistant"
  std::string content;
  std::string created_at;

  bool operator==(const Message&) const = default;
};

struct Reply {
  std::string reply;
  double cost_usd;  // rounded to 4 decimals
};

// The offer's messages, oldest first; empty when there are none or no such offer.
std::vector<Message> history(const config::Config& config, long long offer_id);

// Deletes every message of the offer and commits.
void clear(const config::Config& config, long long offer_id);

// Sends the stored conversation and the new message; stores both and the usage once the
// model answered. OperationError "Message vide", "Offre introuvable", "CV introuvable : ...",
// the key message; LLMError for an unusable answer (an empty one included); other gateway
// errors unchanged. Nothing is stored on any failure.
Reply reply(const config::Config& config, long long offer_id, std::string_view message,
            const llm::Client* client = nullptr);

// The system prompt for an offer row of store::offers::FOR_LETTER_SQL, as one text block marked for
// caching.
Json build_system(const config::Config& config, const db::Row& offer);
Json build_system(const config::Config& config, const db::Row& offer, std::chrono::year_month_day today);

}  // namespace veltora::chat
