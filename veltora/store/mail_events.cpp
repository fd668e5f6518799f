/*
 * Records classified mails in the mail_events table and follows the decision on the offer move
 * each row stands for. An event enters as 'pending' through insert, and set_state or
 * ignore_pending settles it. link_offer keeps the offer and its earlier status on the row, so that
 * undo_of can hand both back when a move is reversed and reopen can make the event pending again.
 * The functions share no state but the table, and the caller's connection decides when their
 * writes are committed.
 */
#include "veltora/store/mail_events.hpp"

#include <fmt/format.h>

namespace veltora::store::mail_events {

std::set<std::string> known_ids(db::Db& db) {
  std::set<std::string> known;
  for (const auto& row : db.query("SELECT gmail_id FROM mail_events")) known.insert(row.str("gmail_id"));
  return known;
}

std::optional<long long> insert(db::Db& db, const NewEvent& e) {
  // The two literals sit between the tenth and the eleventh bound value: state and previous_status
  // take no parameter, so db::now() goes to created_at and the link comes last.
  const long long inserted = db.execute(
      "INSERT INTO mail_events (gmail_id, received_at, sender, subject, excerpt, kind, offer_id, confidence, summary, "
      "interview_at, state, previous_status, created_at, link) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'pending', NULL, "
      "?, ?) ON CONFLICT(gmail_id) DO NOTHING",
      {e.gmail_id, e.received_at, e.sender, e.subject, e.excerpt, e.kind, e.offer_id, e.confidence, e.summary,
       e.interview_at, db::now(), e.link});
  // The row id is read only after a real insertion: SQLite's last inserted id would otherwise be
  // that of an earlier insert on the same connection.
  if (inserted == 0) return std::nullopt;
  return db.last_insert_rowid();
}

std::optional<db::Row> move_of(db::Db& db, long long event_id) {
  return db.query_one("SELECT kind, received_at, interview_at FROM mail_events WHERE id = ?", {event_id});
}

void link_offer(db::Db& db, long long event_id, long long offer_id, std::string_view previous_status) {
  db.execute("UPDATE mail_events SET offer_id = ?, previous_status = ? WHERE id = ?",
             {offer_id, previous_status, event_id});
}

void set_state(db::Db& db, long long event_id, std::string_view state) {
  db.execute("UPDATE mail_events SET state = ? WHERE id = ?", {state, event_id});
}

bool any_pending(db::Db& db) {
  return db.query_one("SELECT 1 FROM mail_events WHERE state = 'pending' LIMIT 1").has_value();
}

std::vector<db::Row> pending(db::Db& db) {
  return db.query(
      "SELECT id, gmail_id, received_at, sender, subject, excerpt, kind, offer_id FROM mail_events "
      "WHERE state = 'pending' ORDER BY id");
}

std::optional<db::Row> decision_of(db::Db& db, long long event_id) {
  return db.query_one("SELECT state, offer_id FROM mail_events WHERE id = ?", {event_id});
}

std::optional<db::Row> mail_of(db::Db& db, long long event_id) {
  return db.query_one("SELECT state, gmail_id, link, summary, excerpt FROM mail_events WHERE id = ?", {event_id});
}

std::optional<long long> offer_of(db::Db& db, long long event_id) {
  const auto row = db.query_one("SELECT offer_id FROM mail_events WHERE id = ?", {event_id});
  return row ? row->integer("offer_id") : std::nullopt;
}

// The state is tested inside the UPDATE, so no decision can slip in between a check and the write.
void ignore_pending(db::Db& db, long long event_id) {
  db.execute("UPDATE mail_events SET state = 'ignored' WHERE id = ? AND state = 'pending'", {event_id});
}

std::optional<db::Row> undo_of(db::Db& db, long long event_id) {
  return db.query_one("SELECT state, kind, offer_id, previous_status FROM mail_events WHERE id = ?", {event_id});
}

// offer_id and previous_status stay on the row; only the state goes back.
void reopen(db::Db& db, long long event_id) {
  db.execute("UPDATE mail_events SET state = 'pending' WHERE id = ?", {event_id});
}

// `e.state <> 'pending'` is 0 for pending events and 1 for the others, which puts the pending
// first. The day window, "-30 days" for 30, does not bound them, but the limit counts both sorts.
// The LEFT JOIN keeps an event without an offer, with null title and company.
std::vector<db::Row> recent(db::Db& db, long long days, long long limit) {
  return db.query(
      "SELECT e.id, e.received_at, e.subject, e.excerpt, e.kind, e.offer_id, e.confidence, e.summary, e.interview_at, "
      "e.state, o.title AS offer_title, COALESCE(NULLIF(o.employer, ''), o.company) AS offer_company, e.sender "
      "FROM mail_events e LEFT JOIN offers o ON o.id = e.offer_id "
      "WHERE e.kind IN ('refus', 'entretien', 'offre') AND (e.state = 'pending' OR "
      "(e.state IN ('auto', 'confirmed') AND e.received_at >= datetime('now', ?))) "
      "ORDER BY e.state <> 'pending', e.received_at DESC, e.id DESC LIMIT ?",
      {fmt::format("-{} days", days), limit});
}

}  // namespace veltora::store::mail_events
