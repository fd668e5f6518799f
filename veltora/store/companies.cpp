/*
 * Records companies by key, each write being a single insert that turns into an update when the
 * key exists.
 */
#include "veltora/store/companies.hpp"

namespace veltora::store::companies {

// For a known key only the flag changes; the stored name and checked_at stay.
void mark_intermediary(db::Db& db, std::string_view key, std::string_view name, std::string_view checked_at) {
  db.execute(
      "INSERT INTO companies (key, name, is_intermediary, checked_at) VALUES (?, ?, 1, ?) "
      "ON CONFLICT(key) DO UPDATE SET is_intermediary = 1",
      {key, name, checked_at});
}

// On an existing row an empty website, careers_url or email keeps the stored one, and email_source
// follows email, so a source stays with its address. The is_intermediary flag is written only for
// a new row: an update leaves it as it was.
void save(db::Db& db, std::string_view key, std::string_view name, const Found& found, std::string_view checked_at) {
  db.execute(
      "INSERT INTO companies (key, name, website, careers_url, email, email_source, is_intermediary, note, "
      "checked_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(key) DO UPDATE SET name = excluded.name, "
      "website = CASE WHEN excluded.website <> '' THEN excluded.website ELSE companies.website END, "
      "careers_url = CASE WHEN excluded.careers_url <> '' THEN excluded.careers_url ELSE companies.careers_url END, "
      "email = CASE WHEN excluded.email <> '' THEN excluded.email ELSE companies.email END, "
      "email_source = CASE WHEN excluded.email <> '' THEN excluded.email_source ELSE companies.email_source END, "
      "note = excluded.note, checked_at = excluded.checked_at",
      {key, name, found.website, found.careers_url, found.email, found.email_source, found.intermediary_only ? 1 : 0,
       found.note, checked_at});
}

std::optional<db::Row> known_employer(db::Db& db, std::string_view key) {
  return db.query_one("SELECT name FROM companies WHERE key = ? AND is_intermediary = 0", {key});
}

}  // namespace veltora::store::companies
