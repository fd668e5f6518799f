#include "veltora/store/offers.hpp"

namespace veltora::store::offers {

// --- Fetching, scoring, enrichment, letters, listing ----------------------------------

// --- Replies and the user's decisions on them -----------------------------------------

const std::string CONTACT_OFFER_SQL =
    "SELECT o.*, g.best_description FROM offers o JOIN offer_groups g ON g.offer_id = o.id";

const std::string CONTACT_PENDING_SQL =
    CONTACT_OFFER_SQL +
    " WHERE o.duplicate_of IS NULL AND o.contact_checked_at IS NULL"
    " AND (o.status IN ('applied', 'interview', 'offer')"
    " OR (o.status = 'new' AND o.verdict IN ('postuler', 'spontanee') AND o.score >= ?"
    " AND o.fetched_at >= datetime('now', '-14 days')))"
    " ORDER BY o.status = 'new', o.score DESC, o.id LIMIT ?";

std::optional<db::Row> contact_offer(db::Db& db, long long offer_id) {
  return db.query_one(CONTACT_OFFER_SQL + " WHERE o.id = ?", {offer_id});
}

std::vector<db::Row> contact_pending(db::Db& db, long long min_score, long long limit) {
  return db.query(CONTACT_PENDING_SQL, {min_score, limit});
}

void set_contact(db::Db& db, long long offer_id, const std::optional<std::string>& employer,
                 const std::optional<std::string>& intermediary, const std::optional<std::string>& company_key,
                 std::string_view checked_at) {
  db.execute("UPDATE offers SET employer = ?, intermediary = ?, company_key = ?, contact_checked_at = ? WHERE id = ?",
             {employer, intermediary, company_key, checked_at, offer_id});
}

void attach_company(db::Db& db, long long offer_id, const std::optional<std::string>& employer,
                    std::string_view company_key) {
  db.execute("UPDATE offers SET employer = ?, company_key = ?, contact_checked_at = ? WHERE id = ?",
             {employer, company_key, db::now(), offer_id});
}

std::optional<db::Row> company_of(db::Db& db, long long offer_id) {
  return db.query_one(
      "SELECT o.employer, o.intermediary, o.contact_checked_at, c.name, c.website, c.careers_url, c.email, "
      "c.email_source, c.note, c.is_intermediary FROM offers o LEFT JOIN companies c ON c.key = o.company_key "
      "WHERE o.id = ?",
      {offer_id});
}

std::vector<db::Row> mail_candidates(db::Db& db) {
  return db.query(
      "SELECT id, title, company, employer, status, applied_at FROM offers WHERE duplicate_of IS NULL AND "
      "(status IN ('applied', 'interview', 'offer', 'rejected') OR fetched_at >= datetime('now', '-60 days')) "
      "ORDER BY id DESC");
}

std::optional<db::Row> move_state(db::Db& db, long long offer_id) {
  return db.query_one("SELECT status, notes, applied_at FROM offers WHERE id = ?", {offer_id});
}

void move_by_mail(db::Db& db, long long offer_id, std::string_view status, std::string_view applied_at,
                  const std::optional<std::string>& notes) {
  db.execute("UPDATE offers SET status = ?, status_updated_at = ?, applied_at = ?, notes = ? WHERE id = ?",
             {status, db::now(), applied_at, notes, offer_id});
}

std::optional<std::string> current_status(db::Db& db, long long offer_id) {
  const auto row = db.query_one("SELECT status FROM offers WHERE id = ?", {offer_id});
  if (!row) return std::nullopt;
  return row->str("status");
}

std::optional<long long> canonical_id(db::Db& db, long long offer_id) {
  const auto row = db.query_one("SELECT COALESCE(duplicate_of, id) AS id FROM offers WHERE id = ?", {offer_id});
  return row ? row->integer("id") : std::nullopt;
}

std::optional<long long> mail_offer_id(db::Db& db, std::string_view gmail_id) {
  const auto row = db.query_one("SELECT id FROM offers WHERE source = 'mail' AND source_id = ?", {gmail_id});
  return row ? row->integer("id") : std::nullopt;
}

void set_aside(db::Db& db, long long offer_id) {
  db.execute("UPDATE offers SET status = 'dismissed', status_updated_at = ? WHERE id = ?", {db::now(), offer_id});
}

void restore_status(db::Db& db, long long offer_id, std::string_view status) {
  db.execute(
      "UPDATE offers SET status = ?, status_updated_at = ?, "
      "applied_at = CASE WHEN ? IN ('new', 'dismissed') THEN NULL ELSE applied_at END WHERE id = ?",
      {status, db::now(), status, offer_id});
}

}  // namespace veltora::store::offers
