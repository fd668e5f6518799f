#pragma once
// The mail_events table: every statement on the reply mails read and the moves they led to
// lives here (the schema is db.cpp's; reading and classifying the mails is replies.hpp's).
// Callers pass their own connection; nothing here commits.
#include "veltora/db.hpp"

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace veltora::store::mail_events {

// A classified mail, as it is stored: pending until its move is settled.
struct NewEvent {
  std::string_view gmail_id;
  std::string_view received_at;
  std::string_view sender;
  std::string_view subject;
  std::string_view excerpt;
  std::string_view kind;
  std::optional<long long> offer_id;
  std::string_view confidence;
  std::string_view summary;
  std::optional<std::string> interview_at;
  std::optional<std::string> link;
};

// The provider ids of every mail already stored.
std::set<std::string> known_ids(db::Db& db);
// The new event's id; none when the mail was already stored (another reading at the same time).
std::optional<long long> insert(db::Db& db, const NewEvent& event);

// kind, received_at, interview_at.
std::optional<db::Row> move_of(db::Db& db, long long event_id);
// Keeps the offer the event moves and the status it had before.
void link_offer(db::Db& db, long long event_id, long long offer_id, std::string_view previous_status);
void set_state(db::Db& db, long long event_id, std::string_view state);

bool any_pending(db::Db& db);
// id, gmail_id, received_at, sender, subject, excerpt, kind, offer_id of the pending events,
// oldest first.
std::vector<db::Row> pending(db::Db& db);

// --- the user's decisions ---
// state, offer_id.
std::optional<db::Row> decision_of(db::Db& db, long long event_id);
// state, gmail_id, link, summary, excerpt.
std::optional<db::Row> mail_of(db::Db& db, long long event_id);
// The offer the event is linked to; none without a link or an event.
std::optional<long long> offer_of(db::Db& db, long long event_id);
// A pending event becomes "ignored"; any other is left alone.
void ignore_pending(db::Db& db, long long event_id);
// state, kind, offer_id, previous_status.
std::optional<db::Row> undo_of(db::Db& db, long long event_id);
void reopen(db::Db& db, long long event_id);

// The events of the kinds that move an offer: the pending ones, then those moved in the last
// `days` days, newest first, at most `limit`; with the offer's title and company
// (offer_title, offer_company) and the sender last.
std::vector<db::Row> recent(db::Db& db, long long days, long long limit);

}  // namespace veltora::store::mail_events
