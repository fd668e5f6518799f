#pragma once
// The user's decisions on reply mails, and the events shown to the interface (reading and
// classifying the mails is replies.hpp's).
#include "veltora/json.hpp"

#include <optional>
#include <string_view>

namespace veltora::db {
class Db;
}

namespace veltora::replies {

using Json = json::Json;

inline constexpr int RECENT_LIMIT = 60;  // events shown at most

// Each decision runs in one transaction of the caller's connection (the write lock taken before
// the event is read, so that two clicks at once cannot both apply) and does not commit: the
// caller commits after success. A refusal is an InputError and leaves nothing written.

// Moves the event's offer (`offer_id`, else the event's own) as the mail says; the move lands
// on the canonical offer of a duplicate group. "ce mail n'attend pas de confirmation",
// "choisis l'offre concernée", "offre ou type de mail inconnu".
void confirm(db::Db& db, long long event_id, std::optional<long long> offer_id = std::nullopt);
// A new application (source "mail") for the mail's company, moved as the mail says; gives
// the id of the offer that carries the move. "ce mail n'attend pas de confirmation",
// "indique l'entreprise", and those of confirm.
long long create_offer(db::Db& db, long long event_id, std::string_view company);
// A pending event becomes "ignored"; any other event is left alone.
void ignore(db::Db& db, long long event_id);
// Puts back the status the offer had before the mail moved it, while the offer still holds
// the mail's status; the event is pending again. "rien à annuler".
void undo(db::Db& db, long long event_id);
// The events to show, newest first after the pending ones (at most RECENT_LIMIT): an array of
// objects with id, received_at, subject, excerpt, kind, offer_id, confidence, summary,
// interview_at, state, offer_title, offer_company, sender_name.
Json recent(db::Db& db, long long days = 30);
// One decision as the interface sends it: {"action": "confirm"|"create"|"ignore"|"undo",
// "offer_id": ..., "company": ...}, with the refusals of each decision; InputError "action
// inconnue" for another action, and an InputError for an offer_id that is not a number.
void decide(db::Db& db, long long event_id, const Json& body);

}  // namespace veltora::replies
