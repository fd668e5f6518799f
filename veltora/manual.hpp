#pragma once
// Offers added by hand: from a link (the page is read like the enrichment reads it) or a
// pasted text, the model extracts the offer's facts and confirms it is a job offer; the offer
// is stored with the usual duplicate detection and scored at once.
#include "veltora/config.hpp"
#include "veltora/json.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace veltora::http {
class Client;
}
namespace veltora::llm {
class Client;
}

namespace veltora::manual {

using Json = json::Json;

inline constexpr std::string_view SOURCE = "manuel";
inline constexpr std::size_t MAX_TEXT = 20000;  // characters kept and sent

// The extraction's system prompt and JSON schema.
extern const std::string_view SYSTEM;
const Json& SCHEMA();

struct Added {
  long long id;     // the offer scored: the new one, or the earlier offer it repeats
  double cost_usd;  // extraction and scoring, rounded to 4 decimals
};

// Adds the offer of the link or of the text (the text wins when both are given) and scores
// it. OperationError for every refusal and failure meant for the user; transport errors of
// the page, LLMError and the other gateway errors pass unchanged.
Added add(const config::Config& config, const std::optional<std::string>& link, const std::optional<std::string>& text,
          const llm::Client* client = nullptr, const http::Client* http = nullptr);

// The offer text behind a link: France Travail's description service, the page's JobPosting
// with a head of facts, else the page's readable text. OperationError when the page answers
// another status than 200 or holds no text; transport errors unchanged.
std::string fetch(std::string_view link, const http::Client* http = nullptr);

// Readable text of a page without structured data: navigation, forms, scripts and the like
// removed, the first main, else article, else body.
std::string page_text(std::string_view html);

// The offer's source_id: the first 16 lower-case hexadecimal digits of the SHA-256 of the
// link, or of the (cut) text when there is no link.
std::string source_id(std::string_view key);

}  // namespace veltora::manual
