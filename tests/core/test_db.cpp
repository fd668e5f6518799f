#include "veltora/db.hpp"

#include "support/fixtures.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace veltora::db {
namespace {

using ::testing::ElementsAre;
using veltora::testing::HomeTest;

class DbTest : public HomeTest {
 protected:
  fs::path db_path() const { return home_ / "data" / "veltora.db"; }

  static models::Offer offer(std::string source, std::string id, std::string title, std::optional<std::string> company) {
    models::Offer o;
    o.source = std::move(source);
    o.source_id = std::move(id);
    o.title = std::move(title);
    o.url = "https://example.test/" + o.source_id;
    o.company = std::move(company);
    return o;
  }

  static std::set<std::string> tables(Db& db) {
    std::set<std::string> out;
    for (const auto& r : db.query("SELECT name FROM sqlite_master WHERE type = 'table'")) out.insert(r.str("name"));
    return out;
  }

  static std::set<std::string> columns(Db& db, const std::string& table) {
    std::set<std::string> out;
    for (const auto& r : db.query("SELECT name FROM pragma_table_info(?)", {table})) out.insert(r.str("name"));
    return out;
  }

  static long long version(Db& db) { return *db.query_one("PRAGMA user_version")->integer("user_version"); }

  // A store brought to `upto` by the same scripts, as an older engine left it.
  void make_store_at(int upto) {
    Db raw = Db::open(db_path());
    raw.script(SCHEMA);
    for (int i = 0; i < upto; ++i) raw.script(MIGRATIONS[static_cast<std::size_t>(i)]);
    raw.script("PRAGMA user_version = " + std::to_string(upto));
  }
};

TEST_F(DbTest, NewStoreIsMigratedToTheLastVersion) {
  Db db = connect(db_path());
  EXPECT_EQ(version(db), 10);
  EXPECT_EQ(tables(db), (std::set<std::string>{"offers", "fetch_runs", "llm_usage", "chat_messages", "mail_events",
                                               "companies", "llm_batches"}));
  auto cols = columns(db, "offers");
  for (const char* c : {"score", "status_updated_at", "applied_at", "letter", "enriched_at", "short_message",
                        "employer", "company_key", "scoring_batch"})
    EXPECT_TRUE(cols.count(c)) << c;
  EXPECT_TRUE(columns(db, "mail_events").count("link"));
  EXPECT_EQ(*db.query_one("PRAGMA foreign_keys")->integer("foreign_keys"), 1);
  // Opening again runs nothing and changes nothing.
  db.close();
  Db again = connect(db_path());
  EXPECT_EQ(version(again), 10);
}

TEST_F(DbTest, MigrationThreeCopiesApplicationTimesOnly) {
  fs::create_directories(db_path().parent_path());
  make_store_at(2);
  {
    Db raw = Db::open(db_path());
    const char* statuses[] = {"new", "applied", "interview", "offer", "rejected", "dismissed"};
    int n = 0;
    for (const char* st : statuses) {
      raw.execute(
          "INSERT INTO offers (source, source_id, title, url, fetched_at, status, status_updated_at) "
          "VALUES ('s', ?, 't', 'u', '2026-01-01 00:00:00', ?, ?)",
          {std::to_string(++n), st, "2026-02-0" + std::to_string(n) + " 10:00:00"});
    }
    raw.commit();
  }
  Db db = connect(db_path());
  std::vector<std::string> got;
  for (const auto& r : db.query("SELECT status, applied_at FROM offers ORDER BY id"))
    got.push_back(r.str("status") + "=" + r.str("applied_at", "NULL"));
  EXPECT_THAT(got, ElementsAre("new=NULL", "applied=2026-02-02 10:00:00", "interview=2026-02-03 10:00:00",
                               "offer=2026-02-04 10:00:00", "rejected=2026-02-05 10:00:00", "dismissed=NULL"));
}

TEST_F(DbTest, StoreOfALaterEngineOpensUnchanged) {
  fs::create_directories(db_path().parent_path());
  {
    Db raw = Db::open(db_path());
    raw.script(SCHEMA);
    raw.script("PRAGMA user_version = 11");
  }
  Db db = connect(db_path());
  EXPECT_EQ(version(db), 11);
  EXPECT_FALSE(columns(db, "offers").count("score"));
  EXPECT_EQ(tables(db), (std::set<std::string>{"offers", "fetch_runs"}));
}

TEST_F(DbTest, FailedMigrationLeavesTheStoreAsItWasAndIsRetried) {
  fs::create_directories(db_path().parent_path());
  make_store_at(7);
  {
    // Something in the way of migration 8, which creates this table.
    Db raw = Db::open(db_path());
    raw.script("CREATE TABLE companies (x TEXT)");
  }
  EXPECT_THROW(connect(db_path()), DbError);
  {
    Db raw = Db::open(db_path());
    EXPECT_EQ(version(raw), 7);
    EXPECT_FALSE(tables(raw).count("mail_events"));
    EXPECT_FALSE(columns(raw, "offers").count("employer"));
    raw.script("DROP TABLE companies");
  }
  Db db = connect(db_path());
  EXPECT_EQ(version(db), 10);
  EXPECT_TRUE(columns(db, "offers").count("employer"));
}

TEST_F(DbTest, CloseWithoutCommitDiscardsWrites) {
  {
    Db db = connect(db_path());
    EXPECT_TRUE(upsert_offer(db, offer("adzuna", "1", "Comptable", "ACME")));
    db.commit();
    EXPECT_TRUE(upsert_offer(db, offer("adzuna", "2", "Juriste", "ACME")));
    EXPECT_TRUE(db.in_transaction());
  }
  Db db = connect(db_path());
  EXPECT_EQ(*db.query_one("SELECT COUNT(*) AS n FROM offers")->integer("n"), 1);
}

TEST_F(DbTest, SecondUpsertOnlyFillsGapsAndTheDescription) {
  Db db = connect(db_path());
  auto first = offer("adzuna", "42", "Comptable H/F", std::nullopt);
  first.location = "";
  first.description = "courte";
  first.via = "api";
  first.raw = {{"a", 1}};
  ASSERT_TRUE(upsert_offer(db, first));

  auto second = offer("adzuna", "42", "Autre titre", "ACME");
  second.url = "https://other.test";
  second.location = "Lyon";  // stored "" counts as a value
  second.salary = "40 k€";
  second.description = "une description plus longue";
  second.via = "autre";
  second.raw = {{"b", 2}};
  EXPECT_FALSE(upsert_offer(db, second));

  auto row = db.query_one("SELECT * FROM offers WHERE source = 'adzuna' AND source_id = '42'");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->str("title"), "Comptable H/F");
  EXPECT_EQ(row->str("url"), "https://example.test/42");
  EXPECT_EQ(row->str("company"), "ACME");
  EXPECT_EQ(row->str("location"), "");
  EXPECT_EQ(row->str("salary"), "40 k€");
  EXPECT_EQ(row->str("description"), "une description plus longue");
  EXPECT_EQ(row->str("via"), "api");
  EXPECT_EQ(row->str("raw"), R"({"a": 1})");
  // The fingerprint stays the one computed at insertion: there was no company then.
  EXPECT_TRUE(row->is_null("fingerprint"));

  // An empty description never erases a stored text; an absent one changes nothing.
  auto third = offer("adzuna", "42", "x", std::nullopt);
  third.description = "";
  EXPECT_FALSE(upsert_offer(db, third));
  third.description.reset();
  EXPECT_FALSE(upsert_offer(db, third));
  EXPECT_EQ(db.query_one("SELECT description FROM offers WHERE source_id = '42'")->str("description"),
            "une description plus longue");
  EXPECT_EQ(*db.query_one("SELECT COUNT(*) AS n FROM offers")->integer("n"), 1);
}

TEST_F(DbTest, DuplicatesLinkToTheFirstCanonicalOffer) {
  Db db = connect(db_path());
  // Ids 1..4 are unrelated; 5 is the canonical offer, 9 a duplicate pointing to it.
  for (int i = 1; i <= 4; ++i) upsert_offer(db, offer("s", "pad" + std::to_string(i), "Autre " + std::to_string(i), "X"));
  upsert_offer(db, offer("adzuna", "a", "Développeur Java H/F", "ACME"));
  for (int i = 6; i <= 8; ++i) upsert_offer(db, offer("s", "pad" + std::to_string(i), "Autre " + std::to_string(i), "X"));
  upsert_offer(db, offer("france_travail", "b", "Developpeur java (F/H)", "Acme"));
  upsert_offer(db, offer("gmail", "c", "DÉVELOPPEUR JAVA", "acme"));

  auto ids = db.query("SELECT id, duplicate_of FROM offers WHERE source IN ('adzuna', 'france_travail', 'gmail') ORDER BY id");
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(*ids[0].integer("id"), 5);
  EXPECT_TRUE(ids[0].is_null("duplicate_of"));
  EXPECT_EQ(*ids[1].integer("id"), 9);
  EXPECT_EQ(ids[1].integer("duplicate_of"), 5);
  EXPECT_EQ(ids[2].integer("duplicate_of"), 5);
}

TEST_F(DbTest, OfferWithoutFingerprintIsNeverLinked) {
  Db db = connect(db_path());
  upsert_offer(db, offer("adzuna", "a", "Comptable", "ACME"));
  upsert_offer(db, offer("gmail", "b", "Comptable", std::nullopt));
  // A later fetch fills the company: the link is still not made.
  upsert_offer(db, offer("gmail", "b", "Comptable", "ACME"));
  upsert_offer(db, offer("gmail", "c", "H/F", "ACME"));
  auto rows = db.query("SELECT source_id, fingerprint, duplicate_of FROM offers WHERE source = 'gmail' ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& r : rows) {
    EXPECT_TRUE(r.is_null("fingerprint")) << r.str("source_id");
    EXPECT_TRUE(r.is_null("duplicate_of")) << r.str("source_id");
  }
}

TEST_F(DbTest, RawAndPublicationTimeForms) {
  Db db = connect(db_path());
  auto a = offer("s", "1", "T", "C");
  a.raw = {{"titre", "Chargé d'études"}, {"n", 2}, {"liste", {1, "é"}}, {"z", nullptr}};
  a.published_at = models::DateTime::parse("2026-12-01T08:30:00Z");
  auto b = offer("s", "2", "T2", "C");
  b.published_at = models::DateTime::parse("2026-12-01T08:30:00");
  upsert_offer(db, a);
  upsert_offer(db, b);
  auto rows = db.query("SELECT raw, published_at FROM offers ORDER BY id");
  EXPECT_EQ(rows[0].str("raw"), R"({"titre": "Chargé d'études", "n": 2, "liste": [1, "é"], "z": null})");
  EXPECT_EQ(rows[0].str("published_at"), "2026-12-01T08:30:00+00:00");
  EXPECT_EQ(rows[1].str("raw"), "{}");
  EXPECT_EQ(rows[1].str("published_at"), "2026-12-01T08:30:00");
}

TEST_F(DbTest, FetchRunsAreLoggedAndCommitted) {
  long long id = 0;
  {
    Db db = connect(db_path());
    id = start_run(db, "adzuna");
    auto row = db.query_one("SELECT * FROM fetch_runs WHERE id = ?", {id});
    EXPECT_EQ(row->integer("fetched"), 0);
    EXPECT_EQ(row->integer("inserted"), 0);
    EXPECT_TRUE(row->is_null("finished_at"));
    EXPECT_FALSE(db.in_transaction());
  }
  {
    Db db = connect(db_path());
    finish_run(db, id, 12, 3, std::string("quota dépassé"));
  }
  Db db = connect(db_path());
  auto row = db.query_one("SELECT * FROM fetch_runs WHERE id = ?", {id});
  EXPECT_EQ(row->integer("fetched"), 12);
  EXPECT_EQ(row->integer("inserted"), 3);
  EXPECT_EQ(row->str("error"), "quota dépassé");
  EXPECT_EQ(row->str("finished_at").size(), 19u);
  EXPECT_EQ(now().size(), 19u);
  EXPECT_EQ(now()[10], ' ');
}

TEST_F(DbTest, ForeignKeysAreEnforced) {
  Db db = connect(db_path());
  EXPECT_THROW(db.execute("INSERT INTO chat_messages (offer_id, role, content, created_at) VALUES (999, 'user', 'x', ?)",
                          {now()}),
               DbError);
}

}  // namespace
}  // namespace veltora::db
