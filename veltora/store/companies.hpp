#pragma once
// The companies table: every statement on the companies found by the contact search lives
// here (the schema is db.cpp's; the search itself is contacts.hpp's). Callers pass their own
// connection; nothing here commits.
#include "veltora/db.hpp"

#include <optional>
#include <string_view>

namespace veltora::store::companies {

// What one search found for a company; empty texts keep what was known.
struct Found {
  std::string_view website;
  std::string_view careers_url;
  std::string_view email;
  std::string_view email_source;
  bool intermediary_only = false;
  std::string_view note;
};

// The board or firm that posted an offer, kept as an intermediary (its row created when new).
void mark_intermediary(db::Db& db, std::string_view key, std::string_view name, std::string_view checked_at);
// Creates or completes the company's row in one statement, so that two searches of the same
// company at once cannot collide.
void save(db::Db& db, std::string_view key, std::string_view name, const Found& found, std::string_view checked_at);
// The name of the known company of this key when it is not an intermediary.
std::optional<db::Row> known_employer(db::Db& db, std::string_view key);

}  // namespace veltora::store::companies
