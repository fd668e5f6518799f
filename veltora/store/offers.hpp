#pragma once
// The offers table and the offer_groups view: every statement that reads or writes them
// lives here (the schema and its migrations are db.cpp's). Callers pass their own
// connection; nothing here commits.
#include "veltora/db.hpp"
#include "veltora/models.hpp"

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace veltora::store::offers {

// --- Fetching, scoring, enrichment, letters, listing ----------------------------------

// True when a row was inserted, false when a known (source, source_id) row was completed.
// Either way the row's `search_text` follows its texts.
bool upsert(db::Db& db, const models::Offer& offer);
// What the list's search looks through, stored with each offer and made again whenever its
// texts change: its title, company, location, contract type and description as
// text::folded_words gives them.
std::string search_text(const models::Offer& offer);
// The search text of every offer that has none (the rows of a store of before, or written
// by another program); the number of offers given one.
long long fill_search_texts(db::Db& db);
// The stored offer of (source, source_id): its id and duplicate_of.
std::optional<db::Row> find_by_source(db::Db& db, std::string_view source, std::string_view source_id);
// A dismissed offer added again goes back among the new ones.
void restore_dismissed(db::Db& db, long long offer_id);

// Canonical "new" offers without a score and outside any open batch, newest first, with
// `best_description` (the longest non-blank description of the offer and its duplicates)
// and `sources` (their distinct origins, via else source, joined by ","); its one parameter
// is the limit.
extern const std::string_view TO_SCORE_SQL;
std::vector<db::Row> to_score(db::Db& db, long long limit);
// The scoring answer: score, verdict, language (none: NULL), its JSON text, scored now.
void set_score(db::Db& db, long long offer_id, long long score, const std::string& verdict,
               const std::optional<std::string>& language, const std::string& details);
// Scored 0, "ecarter", without a request: `details` says why.
void set_prefiltered(db::Db& db, long long offer_id, const std::string& details);
void set_scoring_batch(db::Db& db, long long offer_id, const std::string& batch_id);
void clear_scoring_batch(db::Db& db, long long offer_id);
// The offers that wait for the batch's results.
std::vector<long long> in_scoring_batch(db::Db& db, const std::string& batch_id);
// The latest scoring time stamp, none before the first.
std::optional<std::string> last_scored_at(db::Db& db);

// Canonical offers not tried yet whose group of duplicates has no (non-blank) description:
// id, url, and source (via when set, else source); newest first.
extern const std::string_view TO_DESCRIBE_SQL;
std::vector<db::Row> to_describe(db::Db& db);
void set_enriched(db::Db& db, long long offer_id);
// The found description; the score of an offer still new is cleared, to be made again
// from it.
void set_description(db::Db& db, long long offer_id, const std::string& description);

// One offer row by id (parameter 1), with `best_description` (the longest description among
// the offer and its duplicates) and `sources` (their distinct `via`, else `source`, joined
// by ",").
extern const std::string_view FOR_LETTER_SQL;
std::optional<db::Row> for_letter(db::Db& db, long long offer_id);
// title, company, location, letter_subject, letter, letter_generated_at.
std::optional<db::Row> for_print(db::Db& db, long long offer_id);
void set_letter(db::Db& db, long long offer_id, const std::string& subject, const std::string& body);
void set_short_message(db::Db& db, long long offer_id, const std::string& message);

// The columns of LIST_SQL's and DETAIL_SQL's rows, in order: the interface's keys of the
// same names. offers.cpp checks them against the statements when it compiles.
//
// A list item: `scoring` is 1 for a new offer not scored yet, `sources` the distinct via
// (else source) names of its group joined by ",", `search_text` the offer's stored search
// words; `description` is the group's best one only where those do not stand for the group
// (it has other offers, or none were stored), else null: read only for the search.
inline constexpr std::array<std::string_view, 20> LIST_COLUMNS{
    "id",         "title",  "company",     "location", "url",       "contract_type", "salary",
    "published_at", "fetched_at", "score", "verdict", "language", "scored_at", "status",
    "status_updated_at", "applied_at", "scoring", "description", "sources", "search_text"};
// An offer whole, as its detail shows it: the list's columns, its notes, letters, company
// and last reply, and the scoring's answer (`score_details`).
inline constexpr std::array<std::string_view, 35> DETAIL_COLUMNS{
    "id",           "title",        "company",
    "location",     "url",          "contract_type",
    "salary",       "published_at", "fetched_at",
    "score",        "verdict",      "language",
    "scored_at",    "status",       "status_updated_at",
    "applied_at",   "notes",        "scoring",
    "letter_subject", "letter",     "letter_generated_at",
    "short_message", "short_message_generated_at", "employer",
    "intermediary", "contact_checked_at", "company_website",
    "company_careers_url", "company_email", "company_email_source",
    "company_note", "last_mail_at", "description",
    "sources",      "score_details"};

// The position of `name` among `columns`; a name that is not there does not compile.
template <std::size_t N>
consteval int column(const std::array<std::string_view, N>& columns, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i)
    if (columns[i] == name) return static_cast<int>(i);
  throw "no such column";
}

// The interface's list, one row per item; ?1 is SQLite's date modifier "-<days> days".
extern const std::string_view LIST_SQL;
// Each row of LIST_SQL for offers fetched in the last `days` days, as the cursor steps.
void each_listed(db::Db& db, long long days, const std::function<void(const db::Cursor&)>& each);
// The row of LIST_COLUMNS of one offer, whichever the list's filters; nothing when there
// is no such offer.
void each_list_item(db::Db& db, long long offer_id, const std::function<void(const db::Cursor&)>& each);
// The one row of DETAIL_COLUMNS of an offer; nothing when there is no such offer.
void each_detail(db::Db& db, long long offer_id, const std::function<void(const db::Cursor&)>& each);

// The user's edit of an offer. Only the columns of EDITABLE_TEXTS take a text.
inline constexpr std::array<std::string_view, 4> EDITABLE_TEXTS{"notes", "letter", "letter_subject",
                                                                "short_message"};
struct Edit {
  std::optional<std::string> status;  // stamped now
  bool applied = false;               // the status is one of applying: applied_at set once
  std::map<std::string_view, std::string> texts;  // by column, set in EDITABLE_TEXTS' order
};
// False when there is no such offer. std::invalid_argument for a column outside
// EDITABLE_TEXTS.
bool edit(db::Db& db, long long offer_id, const Edit& change);

// The `list` command's rows, canonical offers fetched in the last `days` days, best first:
// id, source, via, title, company, location, url, score, verdict, score_details; given to
// `each` as the cursor steps. Offers set aside ("ecarter") only with `all`. The number of
// rows.
long long each_recent(db::Db& db, long long days, std::optional<long long> min_score, bool all, long long limit,
                      const std::function<void(const db::Cursor&)>& each);

// The profile's figures over canonical offers.
// received, sent, dismissed, waiting, interviews, offers, rejected, to_sort, since.
db::Row totals(db::Db& db);
enum class Tally { received, sent, dismissed };
// Counts by week (its Monday's date) and by day, from the date `from` on.
std::map<std::string, long long> by_week(db::Db& db, Tally tally, const std::string& from);
std::map<std::string, long long> by_day(db::Db& db, Tally tally, const std::string& from);


// --- Contacts, replies and the user's decisions on them -------------------------------

// Every column of `offers` plus `best_description` (the longest non-null description of the
// offer and its duplicates), from `offers o`, as the contact search reads an offer; the
// selection follows ("WHERE o.id = ?").
extern const std::string CONTACT_OFFER_SQL;
// The offers a contact run searches; parameters: min_score, limit.
extern const std::string CONTACT_PENDING_SQL;

// One offer of CONTACT_OFFER_SQL.
std::optional<db::Row> contact_offer(db::Db& db, long long offer_id);
// Ongoing applications first, then the recent well-scored new offers, best first.
std::vector<db::Row> contact_pending(db::Db& db, long long min_score, long long limit);
// The search's result on the offer (empty values as NULL).
void set_contact(db::Db& db, long long offer_id, const std::optional<std::string>& employer,
                 const std::optional<std::string>& intermediary, const std::optional<std::string>& company_key,
                 std::string_view checked_at);
// The offer attached to a known company, checked now.
void attach_company(db::Db& db, long long offer_id, const std::optional<std::string>& employer,
                    std::string_view company_key);
// employer, intermediary, contact_checked_at of the offer, and name, website, careers_url,
// email, email_source, note, is_intermediary of its company (null without one).
std::optional<db::Row> company_of(db::Db& db, long long offer_id);

// id, title, company, employer, status, applied_at (columns 0 to 5) of the offers a mail may
// concern: canonical offers that are applications or were fetched in the last 60 days,
// newest first, each given to `each` as it is read.
void each_mail_candidate(db::Db& db, const std::function<void(const db::Cursor&)>& each);
// status, notes, applied_at.
std::optional<db::Row> move_state(db::Db& db, long long offer_id);
// The offer moved by a mail, now.
void move_by_mail(db::Db& db, long long offer_id, std::string_view status, std::string_view applied_at,
                  const std::optional<std::string>& notes);
std::optional<std::string> current_status(db::Db& db, long long offer_id);
// The offer that the list shows for the offer's duplicate group.
std::optional<long long> canonical_id(db::Db& db, long long offer_id);
// The offer made from a mail (source "mail").
std::optional<long long> mail_offer_id(db::Db& db, std::string_view gmail_id);
// Out of the new offers' list, and replaceable by every status a mail leads to.
void set_aside(db::Db& db, long long offer_id);
// Puts `status` back, now; the application date goes with a status that is no application.
void restore_status(db::Db& db, long long offer_id, std::string_view status);

}  // namespace veltora::store::offers
