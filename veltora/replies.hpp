#pragma once
// Replies to the user's applications: read from the mailbox, classified by the model, linked
// to an offer, and the offer's status moved or the move kept for the user's decision.
//
// A mail is stored once classified (table mail_events), so it is never downloaded or paid for
// again. Sure links move the offer at once ("auto"); the others wait as "pending" events that
// the user confirms, redirects, turns into a new application, ignores or undoes.
#include "veltora/config.hpp"
#include "veltora/faults.hpp"
#include "veltora/json.hpp"
#include "veltora/llm.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace veltora::db {
class Db;
}
namespace veltora::sources::mailbox {
struct MailMessage;
}

namespace veltora::replies {

using Json = json::Json;

struct RepliesSummary {
  long long checked = 0;    // mails classified and recorded in this run
  long long automatic = 0;  // offers moved without the user ("auto")
  long long pending = 0;    // mails waiting for the user's decision
  double cost_usd = 0.0;
  std::vector<std::string> errors;  // "{subject} : {error}"
  std::vector<faults::ItemFailure> failures;  // the same mails, one for each line of errors

  void fail(faults::ItemFailure failure) {
    errors.push_back(failure.line());
    failures.push_back(std::move(failure));
  }
};

// One mail being classified, from a mailbox message or rebuilt from a stored event.
struct Mail {
  std::string gmail_id;     // the provider's message id, Gmail and Outlook alike
  std::string received_at;  // UTC, "YYYY-MM-DD HH:MM:SS"
  std::string sender;       // the From header as received
  std::string subject;
  std::string text;  // plain text of the body, at most TEXT_CUT code points
  std::string link;  // the message in the provider's web mail; "" when none
};

// An offer a mail may concern.
struct Candidate {
  long long id = 0;
  std::string title;
  std::optional<std::string> company;
  std::optional<std::string> employer;
  std::string status;
  std::optional<std::string> applied_at;
};

// --- fixed tables ----------------------------------------------------------------------
inline constexpr std::array<std::string_view, 5> KINDS = {"accuse_reception", "refus", "entretien", "offre", "autre"};
inline constexpr std::array<std::string_view, 3> CONFIDENCES = {"haute", "moyenne", "basse"};
// The statuses of an application: an offer with one of them is "tracked".
inline constexpr std::array<std::string_view, 4> APPLIED = {"applied", "interview", "offer", "rejected"};
// Company words never used to recognise a company (matching form).
extern const std::unordered_set<std::string> GENERIC;
// Job-title words never used to compare titles (matching form).
extern const std::unordered_set<std::string> TITLE_STOP;
// The mailbox searches used when none is configured.
extern const std::array<std::string_view, 10> DEFAULT_QUERIES;

// The status a mail kind leads to ("entretien" → "interview", "offre" → "offer", "refus" →
// "rejected"); none for the other kinds.
std::optional<std::string_view> target(std::string_view kind);
// Whether an offer at `current` may move to `target_status` (offers only move forward).
bool move_allowed(std::string_view target_status, std::string_view current);

extern const std::string INSTRUCTIONS;  // the system prompt, the same for every mail
extern const Json RESULT_SCHEMA;        // the classification answer

inline constexpr std::size_t TEXT_CUT = 6000;    // code points of mail text kept
inline constexpr std::size_t EXCERPT_CUT = 600;  // code points stored with the event
inline constexpr std::size_t SUBJECT_TEXT_CUT = 1500;
inline constexpr std::size_t CANDIDATE_LIMIT = 12;
inline constexpr long long MAX_TOKENS = 1000;
// Bodies are parsed up to this many bytes: far more than the text kept.
inline constexpr std::size_t MAX_BODY_BYTES = 4u * 1024u * 1024u;
inline constexpr std::string_view AUTH_MESSAGE = "Clé API Anthropic invalide ou absente (ANTHROPIC_API_KEY dans .env)";
inline constexpr std::string_view UNKNOWN_SENDER = "Expéditeur inconnu";

// --- reading ---------------------------------------------------------------------------

// Plain text of an HTML (or plain) body: script, style and head left out, text pieces one per
// line, blanks squeezed, at most one empty line in a row, trimmed.
std::string mail_text(std::string_view html);
// None for a message without body.
std::optional<Mail> to_mail(const sources::mailbox::MailMessage& message);
// [replies] queries when a non-empty list, else [replies] query when not empty, else
// DEFAULT_QUERIES.
std::vector<std::string> queries(const config::Config& config);
// The mailbox's reply mails not yet stored, at most `limit`, newest first.
std::vector<Mail> new_mails(const config::Config& config, db::Db& db, long long limit);

// The display name and the address of an address header ("Jean <j@x.fr>", "j@x.fr (Jean)").
std::pair<std::string, std::string> parse_address(std::string_view header);
// The words of a text in matching form (normalize).
std::unordered_set<std::string> words(std::string_view text);
// The words of the sender's display name and domain, the subject and the mail text.
std::unordered_set<std::string> haystack(const Mail& mail);
// The offer's company or employer is recognised among those words.
bool company_hit(const Candidate& offer, const std::unordered_set<std::string>& haystack);

// The offers a mail may concern, loaded once and ranked for each mail: canonical offers that
// are applications or were fetched in the last 60 days.
class OfferIndex {
 public:
  explicit OfferIndex(db::Db& db);
  // Best first; equal ranks keep the newest offer first.
  std::vector<Candidate> candidates(const Mail& mail, std::size_t limit = CANDIDATE_LIMIT) const;
  // Keeps the index current after a status move.
  void set_status(long long offer_id, const std::string& status);

 private:
  // Looked up by a word's view, without making a string of it.
  struct WordHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view w) const noexcept { return std::hash<std::string_view>{}(w); }
  };
  using Postings = std::unordered_map<std::string, std::vector<std::size_t>, WordHash, std::equal_to<>>;

  std::vector<Candidate> offers_;
  std::vector<bool> tracked_;
  std::unordered_map<long long, std::size_t> position_;
  Postings by_company_word_;
  Postings by_title_word_;
};

std::vector<Candidate> candidates(db::Db& db, const Mail& mail, std::size_t limit = CANDIDATE_LIMIT);
// The one tracked candidate at the mail's company; none without, or with two or more.
std::optional<long long> sole_company_match(const std::vector<Candidate>& candidates, const Mail& mail,
                                            std::string_view kind);
// The user message sent for one mail.
std::string format_request(const Mail& mail, const std::vector<Candidate>& candidates);
// One classification; the answer is checked (an object with the five fields and a known kind),
// else LLMError. The client's own errors pass through.
llm::JsonAnswer classify(const llm::Client& client, std::string_view model, std::string_view effort, const Mail& mail,
                         const std::vector<Candidate>& candidates);

// Records the move of the event's mail on the offer (offer id and its status kept on the event)
// and moves it when allowed; true when it moved. InputError "offre ou type de mail inconnu".
// No commit.
bool apply_status(db::Db& db, long long event_id, long long offer_id);
// Stores a classified mail and gives its event's state; none when the mail was already stored
// (another run read it at the same time). No commit.
std::optional<std::string> record(db::Db& db, const Mail& mail, const Json& answer,
                                  const std::vector<Candidate>& candidates);
// Settles the pending events that no longer need the user; commits; gives how many became
// "auto".
long long rematch_pending(db::Db& db);

// The reading run over the configured mailbox. OperationError AUTH_MESSAGE, or the mailbox's
// own failure, stops it (what was committed stays).
RepliesSummary run(const config::Config& config);

}  // namespace veltora::replies
