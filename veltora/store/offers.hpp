#pragma once
// The offers table and the offer_groups view: every statement that reads or writes them
// lives here (the schema and its migrations are db.cpp's). Callers pass their own
// connection; nothing here commits.
#include "veltora/db.hpp"

namespace veltora::store::offers {

// --- Fetching, scoring, enrichment, letters, listing ----------------------------------

// --- Replies and the user's decisions on them -----------------------------------------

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

// id, title, company, employer, status, applied_at of the offers a mail may concern:
// canonical offers that are applications or were fetched in the last 60 days, newest first.
std::vector<db::Row> mail_candidates(db::Db& db);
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
