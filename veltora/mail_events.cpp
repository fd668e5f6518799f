/*
 * Applies a user's choice about a mail event to the offers and to the event's state, and builds
 * the JSON list of events. decide() maps a request body to confirm, create_offer, ignore or undo,
 * and each of these works inside a Decision that takes its writes back unless done() was reached.
 * create_offer ends in the same confirm_event as confirm, so both move an offer by one path.
 */
#include "veltora/mail_events.hpp"

#include "veltora/config.hpp"
#include "veltora/db.hpp"
#include "veltora/errors.hpp"
#include "veltora/models.hpp"
#include "veltora/replies.hpp"
#include "veltora/sources/mailbox.hpp"
#include "veltora/store/mail_events.hpp"
#include "veltora/store/offers.hpp"
#include "veltora/text.hpp"

namespace veltora::replies {

namespace {

constexpr std::string_view NOT_PENDING = "ce mail n'attend pas de confirmation";

// One decision: the write lock is taken before the event is read, so that a second click
// waits and then sees the first one's result; a refusal undoes what the decision wrote.
class Decision {
 public:
  // SQLite refuses a BEGIN inside an open transaction, so one is started only when the caller has
  // none. The savepoint then marks where this decision starts in either case.
  explicit Decision(db::Db& db) : db_(db) {
    if (!db_.in_transaction()) {
      db_.script("BEGIN IMMEDIATE");
      began_ = true;
    }
    db_.script("SAVEPOINT mail_decision");
  }
  Decision(const Decision&) = delete;
  Decision& operator=(const Decision&) = delete;
  ~Decision() {
    // A transaction begun here is dropped whole; in the caller's own, only the writes since the
    // savepoint go. ROLLBACK TO leaves the savepoint in place, hence the RELEASE after it. Errors
    // are swallowed because this may run while another exception unwinds, and a second one would
    // end the process.
    if (done_) return;
    try {
      if (began_) db_.rollback();
      else db_.script("ROLLBACK TO mail_decision; RELEASE mail_decision");
    } catch (...) {
    }
  }
  void done() {
    // RELEASE folds the writes into the transaction, which stays open for the caller. The flag is
    // set afterwards, so a failing RELEASE still leads to the rollback.
    db_.script("RELEASE mail_decision");
    done_ = true;
  }

 private:
  db::Db& db_;
  bool began_ = false;
  bool done_ = false;
};

Json value_json(const db::Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<long long>(&v)) return *i;
  if (const auto* d = std::get_if<double>(&v)) return *d;
  return nullptr;
}

void confirm_event(db::Db& db, long long event_id, std::optional<long long> offer_id) {
  auto event = store::mail_events::decision_of(db, event_id);
  // An unknown event and one already decided get the same refusal.
  if (!event || event->str("state") != "pending") throw InputError(std::string(NOT_PENDING));
  const auto chosen = offer_id ? offer_id : event->integer("offer_id");
  if (!chosen) throw InputError("choisis l'offre concernée");
  // The status belongs on the offer that the list shows for a duplicate group.
  const auto canonical = store::offers::canonical_id(db, *chosen);
  const long long offer = canonical ? *canonical : *chosen;
  // When the offer is not moved, the event still leaves "pending", as "noop", and undo() will
  // refuse it.
  const bool moved = apply_status(db, event_id, offer);
  store::mail_events::set_state(db, event_id, moved ? "confirmed" : "noop");
}

}  // namespace

void confirm(db::Db& db, long long event_id, std::optional<long long> offer_id) {
  Decision d(db);
  confirm_event(db, event_id, offer_id);
  d.done();
}

long long create_offer(db::Db& db, long long event_id, std::string_view company) {
  Decision d(db);
  const std::string name = text::trim(company);
  auto event = store::mail_events::mail_of(db, event_id);
  if (!event || event->str("state") != "pending") throw InputError(std::string(NOT_PENDING));
  if (name.empty()) throw InputError("indique l'entreprise");

  const std::string gmail_id = event->str("gmail_id");
  models::Offer offer;
  offer.source = "mail";
  offer.source_id = gmail_id;
  offer.title = "Sans offre précise";
  offer.url = event->str("link");
  if (offer.url.empty()) offer.url = sources::mailbox::gmail_link(gmail_id);
  offer.company = name;
  const std::string summary = event->str("summary");
  offer.description = !summary.empty() ? std::optional<std::string>(summary) : event->text("excerpt");
  store::offers::upsert(db, offer);

  // The id is looked up by the mail's id, the same key that was stored as source_id above.
  const long long id = *store::offers::mail_offer_id(db, gmail_id);
  // Out of the new offers' list, and replaceable by every status a mail leads to.
  store::offers::set_aside(db, id);
  // This needs the event to be still pending, so nothing before it may change the event's state.
  confirm_event(db, event_id, id);
  // The move can land on the canonical offer of a duplicate group, so the event is asked which
  // offer it now has, with the new id as fallback.
  const long long moved = store::mail_events::offer_of(db, event_id).value_or(id);
  d.done();
  return moved;
}

void ignore(db::Db& db, long long event_id) {
  Decision d(db);
  store::mail_events::ignore_pending(db, event_id);
  d.done();
}

void undo(db::Db& db, long long event_id) {
  Decision d(db);
  auto event = store::mail_events::undo_of(db, event_id);
  // A missing event gives an empty state and is refused like one that was never applied.
  const std::string state = event ? event->str("state") : "";
  if (state != "auto" && state != "confirmed") throw InputError("rien à annuler");
  // Only while the offer still holds the mail's status: otherwise the user moved it since,
  // and putting the old status back would erase that.
  const auto goal = target(event->str("kind"));
  const auto offer_id = event->integer("offer_id");
  const auto status = offer_id ? store::offers::current_status(db, *offer_id) : std::nullopt;
  if (!goal || !status || *status != *goal) throw InputError("rien à annuler");

  std::string restored = event->str("previous_status");
  // Without a recorded previous status the offer goes back to "new".
  if (restored.empty()) restored = "new";
  store::offers::restore_status(db, *offer_id, restored);
  store::mail_events::reopen(db, event_id);
  d.done();
}

Json recent(db::Db& db, long long days) {
  const auto rows = store::mail_events::recent(db, days, RECENT_LIMIT);
  Json events = Json::array();
  for (const auto& row : rows) {
    Json e = Json::object();
    // The last column is not copied, so the column order of the query decides what the interface
    // receives.
    for (std::size_t i = 0; i + 1 < row.size(); ++i) e[row.columns()[i]] = value_json(row.at(i));
    const std::string name = parse_address(row.str("sender")).first;
    e["sender_name"] = name.empty() ? std::string(UNKNOWN_SENDER) : name;
    events.push_back(std::move(e));
  }
  return events;
}

void decide(db::Db& db, long long event_id, const Json& body) {
  // Stands in for absent fields: field() returns references, so this null value must live as long
  // as they do.
  const Json none;
  auto field = [&](const char* key) -> const Json& {
    if (!body.is_object()) return none;
    auto it = body.find(key);
    return it == body.end() ? none : *it;
  };
  const Json& action = field("action");
  const std::string name = action.is_string() ? action.get<std::string>() : std::string();
  if (name == "confirm") {
    std::optional<long long> offer_id;
    // An empty value counts as not given, and confirm() then uses the event's own offer.
    if (const Json& given = field("offer_id"); config::truthy(given)) {
      try {
        offer_id = config::to_int(given);
      } catch (const ValueError&) {
        throw InputError("offer_id invalide : un nombre est attendu");
      }
    }
    confirm(db, event_id, offer_id);
  } else if (name == "create") {
    const Json& company = field("company");
    // A company that is not a text is written as JSON, so the number 42 becomes "42"; null becomes
    // empty and is refused by create_offer().
    create_offer(db, event_id, company.is_null() ? std::string() : company.is_string() ? company.get<std::string>()
                                                                                        : json::dump(company));
  } else if (name == "ignore") {
    ignore(db, event_id);
  } else if (name == "undo") {
    undo(db, event_id);
  } else {
    throw InputError("action inconnue");
  }
}

}  // namespace veltora::replies
