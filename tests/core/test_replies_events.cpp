/*
 * Tests what happens to a stored mail event when the user confirms it, ignores it, undoes its move
 * or creates an offer from it, and what the listing of recent events returns. The tests seed
 * offers and events through the fixture, call the function under test on the shared connection,
 * then read the rows back. The decisions leave the transaction open, so the tests play the caller:
 * they commit after a success and roll back after a refusal, except where a refusal is committed
 * on purpose. A refusal arrives as an InputError whose French message is compared word for word.
 * One test opens a second connection in another thread to make two decisions collide.
 */
#include "veltora/mail_events.hpp"

#include "replies_fixture.hpp"
#include "veltora/errors.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace veltora::replies {
namespace {

using testing::EventSpec;
using testing::OfferSpec;
using testing::RepliesTest;

class MailEvents : public RepliesTest {
 protected:
  // Every row of both tables, to show that a refusal changed nothing.
  std::string snapshot() {
    // Rows are ordered by id, so two snapshots differ only when the data does.
    std::string out;
    // A table name cannot be bound as an SQL parameter, so it is joined into the text; both names
    // are constants here.
    for (const char* table : {"offers", "mail_events"})
      for (const auto& row : db_.query(std::string("SELECT * FROM ") + table + " ORDER BY id")) {
        // Going through JSON keeps types apart: the text "1" and the number 1 do not give the same
        // output, and a null still fills its column.
        for (std::size_t i = 0; i < row.size(); ++i) out += json::dump(value_of(row.at(i))) + "|";
        out += "\n";
      }
    return out;
  }
  // Tries the text, integer and real alternatives in turn; whatever else the value holds, SQL NULL
  // included, becomes JSON null.
  static Json value_of(const db::Value& v) {
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* i = std::get_if<long long>(&v)) return *i;
    if (const auto* d = std::get_if<double>(&v)) return *d;
    return nullptr;
  }
  // Runs f; gives the InputError's message, "" when it succeeded.
  template <typename F>
  std::string refusal(F&& f) {
    // Only InputError counts as a refusal. Another exception escapes and fails the test instead of
    // passing for a refused decision.
    try {
      f();
    } catch (const InputError& e) {
      return e.what();
    }
    return {};
  }
};

TEST_F(MailEvents, Decisions) {
  struct Case {
    const char* name;
    std::string state;
    std::string kind;
    std::string status;  // the linked offer's status
    // The status the event remembers from before its move; nullopt stores none, and undo then
    // falls back to "new".
    std::optional<std::string> previous;
    std::string decision;  // confirm, confirm-other, confirm-missing, confirm-unlinked, ignore, undo, create, create-blank
    std::string state_after;
    std::string status_after;
    // Empty means the decision must succeed.
    std::string error;
  };
  const std::string not_pending = "ce mail n'attend pas de confirmation";
  // Fields are positional, in the order of Case. Two outcomes are easy to misread. Confirming a
  // "refus" on an offer already at "offer" succeeds without a move: the event becomes "noop" and
  // the offer stays. Ignoring an "auto" event is accepted silently and changes nothing, whereas
  // confirm and undo refuse a wrong state with a message. Undo also needs the offer to be still
  // where the event put it: an "entretien" led to "interview", so an offer now at "offer" is
  // refused.
  const std::vector<Case> cases = {
      {"confirm", "pending", "entretien", "applied", std::nullopt, "confirm", "confirmed", "interview", ""},
      {"confirm a refusal after an offer", "pending", "refus", "offer", std::nullopt, "confirm", "noop", "offer", ""},
      {"confirm from dismissed", "pending", "offre", "dismissed", std::nullopt, "confirm", "confirmed", "offer", ""},
      {"confirm an automatic move", "auto", "entretien", "interview", "applied", "confirm", "auto", "interview", not_pending},
      {"confirm an ignored mail", "ignored", "refus", "applied", std::nullopt, "confirm", "ignored", "applied", not_pending},
      {"confirm a noop", "noop", "refus", "offer", "offer", "confirm", "noop", "offer", not_pending},
      {"confirm twice", "confirmed", "refus", "rejected", "applied", "confirm", "confirmed", "rejected", not_pending},
      {"confirm without any offer", "pending", "entretien", "applied", std::nullopt, "confirm-unlinked", "pending",
       "applied", "choisis l'offre concernée"},
      {"confirm a missing offer", "pending", "entretien", "applied", std::nullopt, "confirm-missing", "pending",
       "applied", "offre ou type de mail inconnu"},
      {"ignore", "pending", "entretien", "applied", std::nullopt, "ignore", "ignored", "applied", ""},
      {"ignore an automatic move", "auto", "entretien", "interview", "applied", "ignore", "auto", "interview", ""},
      {"undo an automatic move", "auto", "entretien", "interview", "applied", "undo", "pending", "applied", ""},
      {"undo a confirmed move", "confirmed", "refus", "rejected", "interview", "undo", "pending", "interview", ""},
      {"undo without previous status", "auto", "offre", "offer", std::nullopt, "undo", "pending", "new", ""},
      {"undo after the user moved on", "auto", "entretien", "offer", "applied", "undo", "auto", "offer",
       "rien à annuler"},
      {"undo a pending mail", "pending", "entretien", "applied", std::nullopt, "undo", "pending", "applied",
       "rien à annuler"},
      {"undo a noop", "noop", "refus", "offer", "offer", "undo", "noop", "offer", "rien à annuler"},
      {"undo an ignored mail", "ignored", "autre", "applied", std::nullopt, "undo", "ignored", "applied",
       "rien à annuler"},
      {"create with a blank name", "pending", "entretien", "applied", std::nullopt, "create-blank", "pending", "applied",
       "indique l'entreprise"},
      {"create for a mail no longer pending", "auto", "entretien", "interview", "applied", "create-blank", "auto",
       "interview", not_pending},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case adds its own offer and event to the same store, so later snapshots also cover the
    // rows of earlier cases.
    const long long o = add_offer({.status = c.status, .applied_at = "2026-01-10 08:00:00"});
    const bool linked = c.decision != "confirm-unlinked";
    // The explicit std::optional gives both branches of the conditional a common type; a bare id
    // and std::nullopt have none.
    const long long e = add_event({.kind = c.kind, .state = c.state, .offer_id = linked ? std::optional(o) : std::nullopt,
                                   .previous_status = c.previous, .sender = "x@y.fr", .excerpt = "rien"});
    // Taken after seeding and before the decision, so any difference comes from the decision.
    const std::string before = snapshot();
    const std::string error = refusal([&] {
      // The longer name is tested first because "confirm-missing" also starts with "confirm".
      // "confirm-unlinked" falls to the next branch: what sets it apart is the missing link, not
      // the call. The id 999999 matches no seeded offer.
      if (c.decision.starts_with("confirm-missing")) confirm(db_, e, 999999);
      else if (c.decision.starts_with("confirm")) confirm(db_, e);
      else if (c.decision == "ignore") ignore(db_, e);
      else if (c.decision == "undo") undo(db_, e);
      else if (c.decision == "create-blank") create_offer(db_, e, "  \t ");
    });
    // The caller commits only a decision that succeeded.
    if (error.empty()) db_.commit();
    else db_.rollback();
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(event(e).str("state"), c.state_after);
    EXPECT_EQ(offer(o).str("status"), c.status_after);
    if (!error.empty()) {
      EXPECT_EQ(snapshot(), before) << "a refusal changes nothing";
    }
    // Covers the cases where a pending mail was really decided. A noop records the status too: the
    // "refus" on an offer at "offer" stores "offer".
    if (c.state == "pending" && (c.state_after == "confirmed" || c.state_after == "noop")) {
      EXPECT_EQ(event(e).text("previous_status"), c.status) << "the status before the decision is kept";
    }
  }
}

// An offer id given to confirm replaces the link the event already had, and a duplicate is
// followed through duplicate_of before the move. So only the canonical offer reaches "interview",
// while the proposed offer and the duplicate keep their status.
TEST_F(MailEvents, ConfirmForAnotherOfferLandsOnItsCanonicalOffer) {
  const long long proposed = add_offer({.title = "Comptable", .company = "Initech", .status = "applied"});
  const long long canonical = add_offer({.title = "Data Engineer", .company = "Acme", .status = "applied"});
  const long long duplicate = add_offer({.title = "Data Engineer", .company = "Acme", .duplicate_of = canonical});
  const long long e = add_event({.kind = "entretien", .offer_id = proposed});
  confirm(db_, e, duplicate);
  db_.commit();
  EXPECT_EQ(event(e).str("state"), "confirmed");
  EXPECT_EQ(event(e).integer("offer_id"), canonical);
  EXPECT_EQ(offer(canonical).str("status"), "interview");
  EXPECT_EQ(offer(duplicate).str("status"), "new");
  EXPECT_EQ(offer(proposed).str("status"), "applied");
}

TEST_F(MailEvents, CreatingAnApplicationFromAMail) {
  const long long first = add_event({.kind = "entretien", .summary = "Entretien proposé", .days_ago = 3});
  // Read before the creation, so the expected values come from the mail as it was stored.
  const db::Row mail = event(first);
  // The padding around the name must be trimmed: the company is stored as "Globex".
  const long long created = create_offer(db_, first, "  Globex  ");
  db_.commit();
  const db::Row o = offer(created);
  EXPECT_EQ(o.str("source"), "mail");
  EXPECT_EQ(o.str("source_id"), mail.str("gmail_id"));
  EXPECT_EQ(o.str("title"), "Sans offre précise");
  EXPECT_EQ(o.str("company"), "Globex");
  // This mail has no link of its own, so the address is built from its gmail_id; the second mail
  // below has one, and it is used as it stands.
  EXPECT_EQ(o.str("url"), "https://webmail.test/mail/u/0/#all/" + mail.str("gmail_id"));
  // The summary serves as description when there is one. The second mail has an empty summary and
  // falls back to its excerpt.
  EXPECT_EQ(o.str("description"), "Entretien proposé");
  EXPECT_EQ(o.str("status"), "interview");
  // The application is dated by the mail, received three days ago, not by the moment of creation.
  EXPECT_EQ(o.str("applied_at"), mail.str("received_at"));
  EXPECT_EQ(event(first).str("state"), "confirmed");
  EXPECT_EQ(event(first).integer("offer_id"), created);

  // A second application at the same company repeats the first: the mail's move goes to it.
  const long long second =
      add_event({.kind = "refus", .excerpt = "Nous ne donnerons pas suite", .summary = "", .link = "https://mail.test/m2"});
  const long long moved = create_offer(db_, second, "Globex");
  db_.commit();
  EXPECT_EQ(moved, created);
  EXPECT_EQ(offer(created).str("status"), "rejected");
  // The returned id is that of the first offer, so the row made for the second mail has to be
  // found through its gmail_id.
  const db::Row copy = *db_.query_one("SELECT * FROM offers WHERE source = 'mail' AND source_id = ?",
                                      {event(second).str("gmail_id")});
  EXPECT_EQ(copy.integer("duplicate_of"), created);
  EXPECT_EQ(copy.str("status"), "dismissed");
  EXPECT_EQ(copy.str("url"), "https://mail.test/m2");
  EXPECT_EQ(copy.str("description"), "Nous ne donnerons pas suite");

  // The first move cannot be undone under the later rejection; the rejection can, and created
  // again it reuses its offer.
  EXPECT_EQ(refusal([&] { undo(db_, first); }), "rien à annuler");
  db_.rollback();
  // This one is allowed because the offer is still at "rejected", the status a "refus" leads to.
  // It goes back to "interview", the status before that mail.
  undo(db_, second);
  db_.commit();
  EXPECT_EQ(offer(created).str("status"), "interview");
  EXPECT_EQ(event(second).str("state"), "pending");
  EXPECT_EQ(create_offer(db_, second, "Globex"), created);
  db_.commit();
  EXPECT_EQ(offer(created).str("status"), "rejected");
  // One offer per mail: creating again for the second mail added no third row.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM offers WHERE source = 'mail'"), 2);
}

TEST_F(MailEvents, ARefusedCreationLeavesNoOfferEvenWhenTheCallerCommits) {
  // A pending mail whose kind leads to no status (only a store edited by hand holds one).
  const long long e = add_event({.kind = "autre"});
  const long long o = add_offer({.title = "Autre chose"});
  // Still uncommitted when create_offer throws. If the refusal rolled back the whole transaction,
  // this note would be lost with it.
  db_.execute("UPDATE offers SET notes = 'garde-moi' WHERE id = ?", {o});
  EXPECT_THROW(create_offer(db_, e, "Globex"), InputError);
  // Commits despite the refusal, so the absence of a new offer must come from create_offer itself
  // and not from a rollback by the caller.
  db_.commit();
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM offers WHERE source = 'mail'"), 0);
  EXPECT_EQ(offer(o).str("notes"), "garde-moi") << "the caller's own writes stay";
  EXPECT_EQ(event(e).str("state"), "pending");
}

TEST_F(MailEvents, UndoRestoresTheDates) {
  const long long applied = add_offer({.company = "Acme", .status = "applied", .applied_at = "2026-01-10 08:00:00"});
  const long long fresh = add_offer({.title = "Stage", .company = "Umbrella", .status = "new"});
  // No offer is linked; the sender's domain acme.fr is what ties this mail to the company Acme.
  const long long a = add_event({.kind = "entretien", .sender = "RH <rh@acme.fr>"});
  const long long b = add_event({.kind = "entretien", .offer_id = fresh, .sender = "x@y.fr"});
  // Only the Acme mail moves. The other one is linked to an offer still at "new" and stays
  // pending, which is why it is confirmed by hand next.
  ASSERT_EQ(rematch_pending(db_), 1);
  confirm(db_, b);
  db_.commit();
  ASSERT_EQ(offer(fresh).str("status"), "interview");
  // Confirming filled in a date the offer did not have, so undo has to clear it again as well as
  // restore the status.
  ASSERT_FALSE(offer(fresh).is_null("applied_at"));

  undo(db_, a);
  undo(db_, b);
  db_.commit();
  EXPECT_EQ(offer(applied).str("status"), "applied");
  EXPECT_EQ(offer(applied).str("applied_at"), "2026-01-10 08:00:00");
  EXPECT_EQ(offer(fresh).str("status"), "new");
  EXPECT_TRUE(offer(fresh).is_null("applied_at"));
  EXPECT_EQ(event(a).str("state"), "pending");
  EXPECT_EQ(event(a).integer("offer_id"), applied) << "the link stays";
  // Undo keeps the remembered status along with the link; only the state returns to "pending".
  EXPECT_EQ(event(a).str("previous_status"), "applied");

  // The next run's single-company rule, on the stored excerpt, makes the same move again.
  EXPECT_EQ(rematch_pending(db_), 1);
  EXPECT_EQ(event(a).str("state"), "auto");
  EXPECT_EQ(offer(applied).str("status"), "interview");
  EXPECT_EQ(event(b).str("state"), "pending") << "Umbrella is not an application: the user decides";
}

TEST_F(MailEvents, TwoClicksAtOnceMoveTheOfferOnce) {
  const long long o = add_offer({.company = "Acme", .status = "interview"});
  const long long e = add_event({.kind = "refus", .offer_id = o});
  confirm(db_, e);  // the first click holds the store until its request commits

  // The second click runs while the first is still open: the first one commits once the
  // second is seen waiting for the store (or has already ended).
  std::mutex m;
  std::condition_variable cv;
  // Both flags are guarded by m. "ended" is needed beside "waiting": if the second click finished
  // without ever waiting, the main thread would otherwise block for good.
  bool waiting = false, ended = false;
  // Written by the other thread and read only after join, so it needs no lock.
  std::string second;
  // Waiting shows either at the engine's own turn-taking between writers or at SQLite's lock.
  db::set_write_wait_observer([&] {
    {
      std::lock_guard lock(m);
      waiting = true;
    }
    cv.notify_all();
  });
  std::thread other([&] {
    // The second click needs its own connection, since SQLite's write lock works between
    // connections.
    db::Db conn = db::connect(db_path());
    // SQLite takes a plain function pointer, so the handler cannot capture; the addresses it needs
    // travel through the void pointer. The struct must stay alive as long as the connection can
    // call the handler, and the connection is closed before this scope ends.
    struct Hook {
      std::mutex* m;
      std::condition_variable* cv;
      bool* waiting;
    } hook{&m, &cv, &waiting};
    // A connection has a single busy handler, so this replaces whatever was set on it before and
    // has to come after connect.
    sqlite3_busy_handler(
        conn.handle(),
        [](void* p, int tries) -> int {
          auto* h = static_cast<Hook*>(p);
          {
            std::lock_guard lock(*h->m);
            *h->waiting = true;
          }
          h->cv->notify_all();
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          // The count starts at 0, and returning 0 makes SQLite give up with a busy error. With a
          // pause of 1 ms per try, that is at least five seconds of waiting.
          return tries < 5000;
        },
        &hook);
    try {
      confirm(conn, e);
      conn.commit();
    } catch (const InputError& err) {
      second = err.what();
    } catch (const std::exception& err) {
      // An exception leaving the thread function would end the whole program; kept as text, it
      // fails the comparison below instead.
      second = std::string("other error: ") + err.what();
    }
    conn.close();
    std::lock_guard lock(m);
    ended = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(m);
    // The condition is checked under the lock, so a signal sent before this wait starts is not
    // missed.
    cv.wait(lock, [&] { return waiting || ended; });
  }
  // Must come before join: the second click is waiting for this very commit, and joining first
  // would leave it waiting until it gave up.
  db_.commit();
  other.join();
  // The observer refers to local variables of this test, so it is removed before they go out of
  // scope, and after join so that the other thread can no longer trigger it.
  db::set_write_wait_observer(nullptr);
  EXPECT_EQ(second, "ce mail n'attend pas de confirmation");
  EXPECT_EQ(event(e).str("state"), "confirmed");
  // The status from before the first click, not "rejected": the second click did not record the
  // already moved offer as its starting point.
  EXPECT_EQ(event(e).str("previous_status"), "interview");
  EXPECT_EQ(offer(o).str("status"), "rejected");
}

TEST_F(MailEvents, RecentEvents) {
  const long long o = add_offer({.title = "Développeur Java", .company = "Free-Work", .employer = "Acme"});
  const long long plain = add_offer({.title = "Analyste", .company = "Hooli"});
  const long long old_pending = add_event({.kind = "entretien", .sender = "rh@acme.fr", .days_ago = 90});
  add_event({.kind = "entretien", .state = "auto", .offer_id = o, .days_ago = 90});
  const long long recent_auto = add_event({.kind = "refus", .state = "auto", .offer_id = plain, .days_ago = 2});
  const long long confirmed = add_event({.kind = "offre", .state = "confirmed", .offer_id = o, .days_ago = 10});
  // These three must not be listed: "noop" and "ignored" are left out even when recent, and an
  // "accuse_reception" is left out although it is pending.
  add_event({.kind = "refus", .state = "noop", .offer_id = o});
  add_event({.kind = "entretien", .state = "ignored"});
  add_event({.kind = "accuse_reception", .state = "pending"});
  const long long new_pending = add_event({.kind = "refus",
                                           .offer_id = o,
                                           .sender = "\"Acme, RH\" <rh@acme.fr>",
                                           .subject = "Votre candidature",
                                           .excerpt = "Merci",
                                           .summary = "Refus",
                                           .interview_at = "lundi",
                                           .days_ago = 0});

  const Json events = recent(db_);
  std::vector<long long> ids;
  for (const auto& ev : events) ids.push_back(ev["id"].get<long long>());
  // Pending mails come first whatever their age, newest first (0 then 90 days), followed by the
  // moves already made (2 then 10 days). The automatic move of 90 days ago is outside the default
  // window.
  EXPECT_EQ(ids, (std::vector<long long>{new_pending, old_pending, recent_auto, confirmed}));

  const Json& first = events[0];
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  // The exact list in its exact order, so an added, dropped or moved field fails here. The raw
  // sender is not among them, only the name drawn from it.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "received_at", "subject", "excerpt", "kind", "offer_id", "confidence",
                                            "summary", "interview_at", "state", "offer_title", "offer_company",
                                            "sender_name"}));
  // The comma inside the quoted display name must not cut it, and the quotes are removed.
  EXPECT_EQ(first["sender_name"], "Acme, RH");
  EXPECT_EQ(first["offer_title"], "Développeur Java");
  EXPECT_EQ(first["offer_company"], "Acme") << "the real employer first";
  EXPECT_EQ(first["offer_id"], o);
  EXPECT_EQ(first["interview_at"], "lundi");
  EXPECT_EQ(first["state"], "pending");
  // This sender is a bare address without a display name, so the fixed label is shown rather than
  // the address.
  EXPECT_EQ(events[1]["sender_name"], "Expéditeur inconnu");
  EXPECT_TRUE(events[1]["offer_id"].is_null());
  EXPECT_TRUE(events[1]["offer_title"].is_null());
  // Without an employer, the offer's own company is shown.
  EXPECT_EQ(events[2]["offer_company"], "Hooli");

  // The window applies to moves already made, not to pending mails: the two pending ones, one of
  // them 90 days old, remain beside the move of 2 days ago.
  EXPECT_EQ(recent(db_, 5).size(), 3u) << "the confirmed move of 10 days ago leaves a 5-day window";
  for (int i = 0; i < 65; ++i) add_event({.kind = "entretien"});
  // With the 65 added, 69 events qualify, so this shows the cap on the list.
  EXPECT_EQ(recent(db_).size(), 60u);
}

TEST_F(MailEvents, DecisionsAsTheInterfaceSendsThem) {
  const long long own = add_offer({.company = "Acme", .status = "applied"});
  const long long other = add_offer({.title = "Analyste", .company = "Hooli", .status = "applied"});
  struct Case {
    Json body;
    std::string error;
    std::string state_after;
    long long linked_after;  // 0: the event's own offer
  };
  // The 0, "", false and null ids all mean that no other offer was chosen, so the event's own link
  // is used. An id sent as text is converted, while "abc" is refused. A body that is an array, or
  // has no action, is answered like an unknown action, and a null company like a missing one.
  const std::vector<Case> cases = {
      {{{"action", "archive"}}, "action inconnue", "pending", 0},
      {Json::array({"confirm"}), "action inconnue", "pending", 0},
      {{{"offer_id", 1}}, "action inconnue", "pending", 0},
      {{{"action", "confirm"}, {"offer_id", 0}}, "", "confirmed", 0},
      {{{"action", "confirm"}, {"offer_id", ""}}, "", "confirmed", 0},
      {{{"action", "confirm"}, {"offer_id", false}}, "", "confirmed", 0},
      {{{"action", "confirm"}, {"offer_id", nullptr}}, "", "confirmed", 0},
      {{{"action", "confirm"}, {"offer_id", std::to_string(other)}}, "", "confirmed", other},
      {{{"action", "confirm"}, {"offer_id", "abc"}}, "offer_id invalide : un nombre est attendu", "pending", 0},
      {{{"action", "create"}, {"company", nullptr}}, "indique l'entreprise", "pending", 0},
      {{{"action", "create"}}, "indique l'entreprise", "pending", 0},
      {{{"action", "ignore"}}, "", "ignored", 0},
      {{{"action", "undo"}}, "rien à annuler", "pending", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    // Earlier cases moved these offers, so they are put back to "applied" to give the next case
    // the same start. The commit that follows keeps the rollback of a refused case from undoing
    // this.
    db_.execute("UPDATE offers SET status = 'applied'");
    db_.commit();
    const long long e = add_event({.kind = "entretien", .offer_id = own});
    const std::string error = refusal([&] { decide(db_, e, c.body); });
    if (error.empty()) db_.commit();
    else db_.rollback();
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(event(e).str("state"), c.state_after);
    // Also checked after a refusal: the link must then still be the original one.
    EXPECT_EQ(event(e).integer("offer_id"), c.linked_after == 0 ? own : c.linked_after);
  }
  // A created application takes the typed name as text.
  const long long e = add_event({.kind = "offre"});
  decide(db_, e, Json{{"action", "create"}, {"company", 42}});
  db_.commit();
  // The mail had no offer before, so its link now gives the created one; the number 42 was stored
  // as the text "42".
  EXPECT_EQ(offer(*event(e).integer("offer_id")).str("company"), "42");
}

}  // namespace
}  // namespace veltora::replies
