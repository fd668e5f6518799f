/*
 * Reads, clears and extends the conversation kept about an offer. Messages are ordered by id, not
 * by date, because both rows of an exchange carry the same time.
 */
#include "veltora/store/chat_messages.hpp"

namespace veltora::store::chat_messages {

std::vector<db::Row> history(db::Db& db, long long offer_id) {
  return db.query("SELECT role, content, created_at FROM chat_messages WHERE offer_id = ? ORDER BY id", {offer_id});
}

std::vector<db::Row> conversation(db::Db& db, long long offer_id) {
  return db.query("SELECT role, content FROM chat_messages WHERE offer_id = ? ORDER BY id", {offer_id});
}

void clear(db::Db& db, long long offer_id) { db.execute("DELETE FROM chat_messages WHERE offer_id = ?", {offer_id}); }

void add_exchange(db::Db& db, long long offer_id, std::string_view question, std::string_view answer,
                  std::string_view at) {
  // The question goes in first so that it gets the lower id and is read back before its answer.
  db.execute("INSERT INTO chat_messages (offer_id, role, content, created_at) VALUES (?, 'user', ?, ?)",
             {offer_id, question, at});
  db.execute("INSERT INTO chat_messages (offer_id, role, content, created_at) VALUES (?, 'assistant', ?, ?)",
             {offer_id, answer, at});
}

}  // namespace veltora::store::chat_messages
