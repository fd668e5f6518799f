#pragma once
// The chat_messages table: every statement on the conversations held about an offer lives
// here (the schema is db.cpp's; the conversation itself is chat.hpp's). Callers pass their
// own connection; nothing here commits.
#include "veltora/db.hpp"

#include <string_view>
#include <vector>

namespace veltora::store::chat_messages {

// role, content, created_at of the offer's messages, in the order they were written.
std::vector<db::Row> history(db::Db& db, long long offer_id);
// role, content of the same messages, as they are sent back to the model.
std::vector<db::Row> conversation(db::Db& db, long long offer_id);
void clear(db::Db& db, long long offer_id);
// The user's message and the assistant's answer, written at the same time `at`.
void add_exchange(db::Db& db, long long offer_id, std::string_view question, std::string_view answer,
                  std::string_view at);

}  // namespace veltora::store::chat_messages
