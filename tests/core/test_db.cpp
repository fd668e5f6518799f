#include "veltora/db.hpp"
#include "veltora/codec.hpp"
#include "veltora/store/fetch_runs.hpp"
#include "veltora/store/offers.hpp"

#include "support/fixtures.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sqlite3.h>

#include <functional>
#include <latch>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <thread>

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

// One line per column ("table.column type notnull default pk"), per index ("index name on
// table(columns) unique") and per reference ("table.column -> table(column)").
std::vector<std::string> schema_of(Db& db) {
  std::vector<std::string> out;
  for (const auto& t : db.query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    const std::string table = t.str("name");
    for (const auto& c : db.query("SELECT * FROM pragma_table_info(?) ORDER BY cid", {table}))
      out.push_back(table + "." + c.str("name") + " " + c.str("type") + (c.integer("notnull") == 1 ? " NN" : "") +
                    (c.is_null("dflt_value") ? "" : " DEFAULT " + c.str("dflt_value")) +
                    (c.integer("pk") == 1 ? " PK" : ""));
    for (const auto& i : db.query("SELECT name, \"unique\" AS u FROM pragma_index_list(?) ORDER BY name", {table})) {
      std::string cols;
      for (const auto& c : db.query("SELECT name FROM pragma_index_info(?) ORDER BY seqno", {i.str("name")}))
        cols += (cols.empty() ? "" : ",") + c.str("name");
      out.push_back("index " + i.str("name") + " on " + table + "(" + cols + ")" + (i.integer("u") == 1 ? " unique" : ""));
    }
    for (const auto& f : db.query("SELECT * FROM pragma_foreign_key_list(?) ORDER BY id", {table}))
      out.push_back(table + "." + f.str("from") + " -> " + f.str("table") + "(" + f.str("to") + ")");
    for (const auto& tr : db.query("SELECT name FROM sqlite_master WHERE type = 'trigger' AND tbl_name = ? ORDER BY name",
                                   {table}))
      out.push_back("trigger " + tr.str("name") + " on " + table);
  }
  return out;
}

TEST_F(DbTest, NewStoreHasTheWholeSchema) {
  Db db = connect(db_path());
  EXPECT_EQ(version(db), 15);
  const std::vector<std::string> expected = {
      "chat_messages.id INTEGER PK",
      "chat_messages.offer_id INTEGER NN",
      "chat_messages.role TEXT NN",
      "chat_messages.content TEXT NN",
      "chat_messages.created_at TEXT NN",
      "index chat_messages_offer on chat_messages(offer_id)",
      "chat_messages.offer_id -> offers(id)",
      "companies.key TEXT PK",
      "companies.name TEXT NN",
      "companies.website TEXT",
      "companies.careers_url TEXT",
      "companies.email TEXT",
      "companies.email_source TEXT",
      "companies.is_intermediary INTEGER NN DEFAULT 0",
      "companies.note TEXT",
      "companies.checked_at TEXT NN",
      "index sqlite_autoindex_companies_1 on companies(key) unique",
      "fetch_runs.id INTEGER PK",
      "fetch_runs.source TEXT NN",
      "fetch_runs.started_at TEXT NN",
      "fetch_runs.finished_at TEXT",
      "fetch_runs.fetched INTEGER DEFAULT 0",
      "fetch_runs.inserted INTEGER DEFAULT 0",
      "fetch_runs.error TEXT",
      "index fetch_runs_error_finished on fetch_runs(error,finished_at)",
      "index fetch_runs_source on fetch_runs(source)",
      "llm_batches.id TEXT PK",
      "llm_batches.task TEXT NN",
      "llm_batches.model TEXT NN",
      "llm_batches.size INTEGER NN",
      "llm_batches.created_at TEXT NN",
      "llm_batches.ended_at TEXT",
      "index sqlite_autoindex_llm_batches_1 on llm_batches(id) unique",
      "llm_usage.id INTEGER PK",
      "llm_usage.task TEXT NN",
      "llm_usage.offer_id INTEGER",
      "llm_usage.model TEXT NN",
      "llm_usage.input_tokens INTEGER NN",
      "llm_usage.output_tokens INTEGER NN",
      "llm_usage.cache_read INTEGER NN DEFAULT 0",
      "llm_usage.cache_write INTEGER NN DEFAULT 0",
      "llm_usage.cost_usd REAL NN",
      "llm_usage.created_at TEXT NN",
      "llm_usage.offer_id -> offers(id)",
      "trigger llm_usage_total_delete on llm_usage",
      "trigger llm_usage_total_insert on llm_usage",
      "trigger llm_usage_total_update on llm_usage",
      "llm_usage_total.id INTEGER PK",
      "llm_usage_total.cost_usd REAL NN",
      "mail_events.id INTEGER PK",
      "mail_events.gmail_id TEXT NN",
      "mail_events.received_at TEXT NN",
      "mail_events.sender TEXT",
      "mail_events.subject TEXT",
      "mail_events.excerpt TEXT",
      "mail_events.kind TEXT NN",
      "mail_events.offer_id INTEGER",
      "mail_events.confidence TEXT",
      "mail_events.summary TEXT",
      "mail_events.interview_at TEXT",
      "mail_events.state TEXT NN",
      "mail_events.previous_status TEXT",
      "mail_events.created_at TEXT NN",
      "mail_events.link TEXT",
      "index mail_events_offer on mail_events(offer_id)",
      "index mail_events_state on mail_events(state)",
      "index sqlite_autoindex_mail_events_1 on mail_events(gmail_id) unique",
      "mail_events.offer_id -> offers(id)",
      "offers.id INTEGER PK",
      "offers.source TEXT NN",
      "offers.source_id TEXT NN",
      "offers.via TEXT",
      "offers.title TEXT NN",
      "offers.company TEXT",
      "offers.location TEXT",
      "offers.description TEXT",
      "offers.url TEXT NN",
      "offers.contract_type TEXT",
      "offers.salary TEXT",
      "offers.published_at TEXT",
      "offers.fetched_at TEXT NN",
      "offers.fingerprint TEXT",
      "offers.duplicate_of INTEGER",
      "offers.status TEXT NN DEFAULT 'new'",
      "offers.raw TEXT",
      "offers.score INTEGER",
      "offers.verdict TEXT",
      "offers.language TEXT",
      "offers.score_details TEXT",
      "offers.scored_at TEXT",
      "offers.status_updated_at TEXT",
      "offers.notes TEXT",
      "offers.applied_at TEXT",
      "offers.letter_subject TEXT",
      "offers.letter TEXT",
      "offers.letter_generated_at TEXT",
      "offers.enriched_at TEXT",
      "offers.short_message TEXT",
      "offers.short_message_generated_at TEXT",
      "offers.employer TEXT",
      "offers.intermediary TEXT",
      "offers.company_key TEXT",
      "offers.contact_checked_at TEXT",
      "offers.scoring_batch TEXT",
      "offers.search_text TEXT",
      "index offers_duplicate_of on offers(duplicate_of)",
      "index offers_fetched_at on offers(fetched_at)",
      "index offers_fingerprint on offers(fingerprint)",
      "index offers_score on offers(score)",
      "index offers_scored_at on offers(scored_at)",
      "index offers_status on offers(status)",
      "index offers_undescribed on offers(duplicate_of,fetched_at)",
      "index offers_unscored on offers(duplicate_of,fetched_at)",
      "index sqlite_autoindex_offers_1 on offers(source,source_id) unique",
      "offers.company_key -> companies(key)",
      "offers.duplicate_of -> offers(id)",
      "trigger offers_search_text_stale on offers",
  };
  EXPECT_EQ(schema_of(db), expected);
  EXPECT_EQ(*db.query_one("PRAGMA foreign_keys")->integer("foreign_keys"), 1);
  // Opening again runs nothing and changes nothing.
  db.close();
  Db again = connect(db_path());
  EXPECT_EQ(version(again), 15);
  EXPECT_EQ(schema_of(again), expected);
}

// Several commands, requests or the refresh thread opening a new or older store at once.
TEST_F(DbTest, ParallelFirstOpeningsAllSucceed) {
  constexpr int kOpeners = 8;
  int store = 0;
  for (int upto : {0, 7, 9}) {
    SCOPED_TRACE("store at version " + std::to_string(upto));
    for (int round = 0; round < 5; ++round) {
      const fs::path file = home_ / ("race-" + std::to_string(++store) + ".db");
      if (upto > 0) {
        Db raw = Db::open(file);
        raw.script(SCHEMA);
        for (int i = 0; i < upto; ++i) raw.script(MIGRATIONS[static_cast<std::size_t>(i)]);
        raw.script("PRAGMA user_version = " + std::to_string(upto));
      }
      std::vector<std::string> errors(kOpeners);
      std::vector<std::thread> openers;
      std::latch start(kOpeners);
      for (int i = 0; i < kOpeners; ++i) {
        openers.emplace_back([&, i] {
          start.arrive_and_wait();
          try {
            Db db = connect(file);
            db.query("SELECT link FROM mail_events");
          } catch (const std::exception& e) {
            errors[static_cast<std::size_t>(i)] = e.what();
          }
        });
      }
      for (auto& t : openers) t.join();
      for (const auto& e : errors) EXPECT_EQ(e, "");
      Db db = Db::open(file);
      EXPECT_EQ(version(db), 15);
    }
  }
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

// A store in the rollback journal that another program holds locked: a reader waits once,
// its busy time, and is told the store is busy (not three waits, one per way of opening).
TEST_F(DbTest, ALockedRollbackJournalStoreIsWaitedForOnce) {
  { connect(db_path()).script("PRAGMA journal_mode = DELETE"); }
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db_path().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "PRAGMA journal_mode = DELETE; BEGIN EXCLUSIVE; DELETE FROM fetch_runs", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  const auto started = std::chrono::steady_clock::now();
  try {
    connect_for_reading(db_path());
    ADD_FAILURE() << "read a store held exclusively";
  } catch (const DbError& e) {
    EXPECT_TRUE(e.busy()) << e.what();
  }
  // One busy wait is 5 s; a second one would take the reader past 10 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_NO_THROW(connect_for_reading(db_path()));
}

// A later engine's store: its offers are listed, nothing is written to it (not even the
// journal mode), and a writer is told why in French.
TEST_F(DbTest, StoreOfALaterEngineIsReadButNeverWritten) {
  fs::create_directories(db_path().parent_path());
  const long long later = static_cast<long long>(MIGRATIONS.size()) + 1;
  {
    Db raw = Db::open(db_path());
    raw.script(SCHEMA);
    raw.execute("INSERT INTO offers (source, source_id, title, url, fetched_at) VALUES ('s', '1', 'Comptable', "
                "'https://ex.test/1', datetime('now'))");
    raw.commit();
    raw.script(fmt::format("PRAGMA user_version = {}", later));
  }
  const std::string before = veltora::testing::read_text(db_path());
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      connect(db_path());
      ADD_FAILURE() << "opened for writing";
    } catch (const NewerStore& e) {
      EXPECT_EQ(std::string(e.what()),
                "Base créée par une version plus récente de Veltora (" + db_path().string() +
                    ") : ses offres restent lisibles, mais rien n'y est enregistré. Mets Veltora à jour pour la "
                    "modifier.");
    }
  }
  {
    Db reader = connect_for_reading(db_path());
    EXPECT_EQ(version(reader), later);
    EXPECT_EQ(reader.query_one("SELECT title FROM offers")->str("title"), "Comptable");
    EXPECT_EQ(reader.query_one("PRAGMA journal_mode")->str("journal_mode"), "delete");
  }
  EXPECT_EQ(veltora::testing::read_text(db_path()), before);
  EXPECT_FALSE(fs::exists(db_path().string() + "-wal"));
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
  EXPECT_EQ(version(db), 15);
  EXPECT_TRUE(columns(db, "offers").count("employer"));
}

// The keeper holds a store between requests and follows its path to a new file; letting
// go of the old file must not take the new store's write-ahead log with it.
TEST_F(DbTest, KeeperFollowsAReplacedStoreWithoutRemovingItsLog) {
  StoreKeeper keeper;
  keeper.keep(db_path());
  EXPECT_FALSE(keeper.keeping());
  EXPECT_FALSE(fs::exists(db_path()));  // nothing created

  { Db first = connect(db_path()); }
  keeper.keep(db_path());
  EXPECT_TRUE(keeper.keeping());
  {
    Db writer = connect(db_path());
    EXPECT_TRUE(store::offers::upsert(writer, offer("adzuna", "1", "Comptable", "ACME")));
    writer.commit();
  }
  // The store goes away with its folder (an account deletion) and a new one takes its place,
  // its last commit still in its log only.
  fs::rename(db_path().parent_path(), home_ / "trash");
  Db replacing = connect(db_path());
  EXPECT_TRUE(store::offers::upsert(replacing, offer("adzuna", "2", "Juriste", "ACME")));
  replacing.commit();
  keeper.keep(db_path());
  EXPECT_TRUE(keeper.keeping());
  for (const char* suffix : {"-wal", "-shm"})
    EXPECT_TRUE(fs::exists(db_path().string() + suffix)) << suffix << " of the new store removed";
  {
    Db reader = connect(db_path());
    EXPECT_EQ(*reader.query_one("SELECT COUNT(*) AS n FROM offers WHERE source_id = '2'")->integer("n"), 1);
  }
  replacing.close();
  {
    Db old = Db::open(home_ / "trash" / "veltora.db");
    EXPECT_EQ(*old.query_one("SELECT COUNT(*) AS n FROM offers WHERE source_id = '1'")->integer("n"), 1);
  }
  // A missing store is let go.
  fs::remove_all(db_path().parent_path());
  keeper.keep(db_path());
  EXPECT_FALSE(keeper.keeping());
}

TEST_F(DbTest, CloseWithoutCommitDiscardsWrites) {
  {
    Db db = connect(db_path());
    EXPECT_TRUE(store::offers::upsert(db, offer("adzuna", "1", "Comptable", "ACME")));
    db.commit();
    EXPECT_TRUE(store::offers::upsert(db, offer("adzuna", "2", "Juriste", "ACME")));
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
  ASSERT_TRUE(store::offers::upsert(db, first));

  auto second = offer("adzuna", "42", "Autre titre", "ACME");
  second.url = "https://other.test";
  second.location = "Lyon";  // stored "" counts as a value
  second.salary = "40 k€";
  second.description = "une description plus longue";
  second.via = "autre";
  second.raw = {{"b", 2}};
  EXPECT_FALSE(store::offers::upsert(db, second));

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
  EXPECT_FALSE(store::offers::upsert(db, third));
  third.description.reset();
  EXPECT_FALSE(store::offers::upsert(db, third));
  EXPECT_EQ(db.query_one("SELECT description FROM offers WHERE source_id = '42'")->str("description"),
            "une description plus longue");
  EXPECT_EQ(*db.query_one("SELECT COUNT(*) AS n FROM offers")->integer("n"), 1);
}

// The list's search words are stored with each offer and follow its texts, whichever
// statement changes them; a store of before gets them for the offers it holds.
TEST_F(DbTest, SearchTextFollowsTheOffersTexts) {
  fs::create_directories(db_path().parent_path());
  make_store_at(13);
  {
    Db raw = Db::open(db_path());
    raw.execute("INSERT INTO offers (source, source_id, title, company, description, url, fetched_at) "
                "VALUES ('adzuna', 'old', 'Électricien H/F', 'ÉTS Ça', 'Chantier à Besançon, chantier.', 'u', ?)",
                {now()});
    // More than the migration fills at a time.
    raw.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200) "
                "INSERT INTO offers (source, source_id, title, url, fetched_at) "
                "SELECT 'adzuna', 'n' || i, 'Offre ' || i, 'u', ? FROM n",
                {now()});
    raw.commit();
  }
  Db db = connect(db_path());
  const auto words = [&](std::string_view id) {
    return db.query_one("SELECT search_text FROM offers WHERE source_id = ?", {id})->str("search_text", "NULL");
  };
  EXPECT_EQ(words("old"), "electricien h/f ets ca chantier a besancon, chantier.");
  EXPECT_EQ(words("n1200"), "offre 1200");
  EXPECT_EQ(*db.query_one("SELECT COUNT(*) AS n FROM offers WHERE search_text IS NULL")->integer("n"), 0);

  auto o = offer("adzuna", "42", "Comptable", "ACME");
  o.location = "Lyon";
  o.contract_type = "CDI";
  o.description = "Tenue des comptes, comptes clients.";
  ASSERT_TRUE(store::offers::upsert(db, o));
  EXPECT_EQ(words("42"), "comptable acme lyon cdi tenue des comptes, comptes clients.");
  EXPECT_EQ(words("42"), store::offers::search_text(o));

  // Seen again: the same texts leave the words; a new description changes them.
  EXPECT_FALSE(store::offers::upsert(db, o));
  EXPECT_EQ(words("42"), "comptable acme lyon cdi tenue des comptes, comptes clients.");
  o.description = "Paie et clôture.";
  EXPECT_FALSE(store::offers::upsert(db, o));
  EXPECT_EQ(words("42"), "comptable acme lyon cdi paie et cloture.");

  const long long id = *db.query_one("SELECT id FROM offers WHERE source_id = '42'")->integer("id");
  store::offers::set_description(db, id, "Trésorerie");
  EXPECT_EQ(words("42"), "comptable acme lyon cdi tresorerie");

  // Any other statement changing a text leaves no words (the list makes them from the row);
  // one changing nothing searched leaves them.
  db.execute("UPDATE offers SET notes = 'x', status = 'applied' WHERE id = ?", {id});
  EXPECT_EQ(words("42"), "comptable acme lyon cdi tresorerie");
  for (const char* column : {"title", "company", "location", "contract_type", "description"}) {
    store::offers::set_description(db, id, "Trésorerie");
    ASSERT_NE(words("42"), "NULL") << column;
    db.execute(fmt::format("UPDATE offers SET {0} = {0} || ' Bis' WHERE id = ?", column), {id});
    EXPECT_EQ(words("42"), "NULL") << column;
  }
  EXPECT_EQ(store::offers::fill_search_texts(db), 1);
  EXPECT_EQ(words("42"), "comptable bis acme lyon cdi tresorerie");
}

TEST_F(DbTest, DuplicatesLinkToTheFirstCanonicalOffer) {
  Db db = connect(db_path());
  // Ids 1..4 are unrelated; 5 is the canonical offer, 9 a duplicate pointing to it.
  for (int i = 1; i <= 4; ++i) store::offers::upsert(db, offer("s", "pad" + std::to_string(i), "Autre " + std::to_string(i), "X"));
  store::offers::upsert(db, offer("adzuna", "a", "Développeur Java H/F", "ACME"));
  for (int i = 6; i <= 8; ++i) store::offers::upsert(db, offer("s", "pad" + std::to_string(i), "Autre " + std::to_string(i), "X"));
  store::offers::upsert(db, offer("france_travail", "b", "Developpeur java (F/H)", "Acme"));
  store::offers::upsert(db, offer("gmail", "c", "DÉVELOPPEUR JAVA", "acme"));

  auto ids = db.query("SELECT id, duplicate_of FROM offers WHERE source IN ('adzuna', 'france_travail', 'gmail') ORDER BY id");
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(*ids[0].integer("id"), 5);
  EXPECT_TRUE(ids[0].is_null("duplicate_of"));
  EXPECT_EQ(*ids[1].integer("id"), 9);
  EXPECT_EQ(ids[1].integer("duplicate_of"), 5);
  EXPECT_EQ(ids[2].integer("duplicate_of"), 5);
}

// Offers of one title and company are one offer within one department, or when either
// place cannot be located; apart otherwise.
TEST_F(DbTest, DuplicatesAreLinkedWithinOneDepartmentOnly) {
  struct Case {
    std::optional<std::string> first, second;
    bool linked;
  } cases[] = {
      {"8ème Arrondissement, Paris", "75 - Paris 8e Arrondissement", true},
      {"Lille, Nord", "59 - Roubaix", true},
      {"Puy-de-Dôme, Auvergne-Rhône-Alpes", "Clermont-Ferrand, Puy-de-Dôme", true},
      {"Massy, Palaiseau", "", true},
      {"Massy, Palaiseau", "France", true},
      {"Télétravail", "Lille, Nord", true},
      {std::nullopt, "Lille, Nord", true},
      {"Massy, Palaiseau", "Lille, Nord", false},
      {"8ème Arrondissement, Paris", "Puy-de-Dôme, Auvergne-Rhône-Alpes", false},
      {"35 - Rennes", "17 - Saint-Pierre-d'Oléron", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first.value_or("(none)") + " / " + c.second.value_or("(none)"));
    Db db = connect(home_ / ("case-" + std::to_string(++n) + ".db"));
    auto a = offer("adzuna", "a", "Data Analyst - (H/F) - En alternance", "Ecole Data");
    a.location = c.first;
    auto b = offer("france_travail", "b", "Data analyst - en alternance", "ÉCOLE DATA");
    b.location = c.second;
    store::offers::upsert(db, a);
    store::offers::upsert(db, b);
    const auto second = db.query_one("SELECT duplicate_of FROM offers WHERE source_id = 'b'");
    EXPECT_EQ(second->integer("duplicate_of"), c.linked ? std::optional<long long>(1) : std::nullopt);
  }
}

// One job in many cities, and the same job from three sources each writing its place its
// own way.
TEST_F(DbTest, SameJobFromThreeSourcesStaysOneOfferBesideItsOtherCities) {
  Db db = connect(db_path());
  const auto add = [&](std::string source, std::string id, std::string place) {
    auto o = offer(std::move(source), std::move(id), "Data Analyst - (H/F) - En alternance", "Ecole Data");
    o.location = std::move(place);
    store::offers::upsert(db, o);
    return db.last_insert_rowid();
  };
  const long long massy = add("adzuna", "1", "Massy, Palaiseau");
  const long long paris = add("adzuna", "2", "8ème Arrondissement, Paris");
  const long long lille = add("adzuna", "3", "Lille, Nord");
  const long long travail = add("france_travail", "4", "75 - Paris 8e Arrondissement");
  const long long card = add("linkedin", "5", "Paris, Île-de-France, France");
  const long long anywhere = add("hellowork", "6", "France");
  const long long roubaix = add("france_travail", "7", "59 - Roubaix");
  std::map<long long, std::optional<long long>> links;
  for (const auto& r : db.query("SELECT id, duplicate_of FROM offers")) links[*r.integer("id")] = r.integer("duplicate_of");
  EXPECT_EQ(links[massy], std::nullopt);
  EXPECT_EQ(links[paris], std::nullopt);
  EXPECT_EQ(links[lille], std::nullopt);
  EXPECT_EQ(links[travail], paris);
  EXPECT_EQ(links[card], paris);
  EXPECT_EQ(links[anywhere], massy);  // no place: the first offer
  EXPECT_EQ(links[roubaix], lille);
}

// A group whose first offer has no place takes the department of its first located
// duplicate: an offer of another department starts a group of its own.
TEST_F(DbTest, GroupWithoutPlaceHoldsOneDepartmentOnly) {
  Db db = connect(db_path());
  std::vector<std::string> places = {"France", "Lille, Nord", "35 - Rennes", "Lille, Nord"};
  int n = 0;
  for (const auto& place : places) {
    auto o = offer("adzuna", std::to_string(++n), "Employé de rayon", "Super U");
    o.location = place;
    store::offers::upsert(db, o);
  }
  std::vector<std::string> got;
  for (const auto& r : db.query("SELECT duplicate_of FROM offers ORDER BY id")) got.push_back(r.str("duplicate_of", "-"));
  EXPECT_THAT(got, ElementsAre("-", "1", "-", "1"));
}

// A store of an older engine: the links made by title and company alone are re-examined
// by place; every row keeps what the user wrote on it.
TEST_F(DbTest, MigrationUnlinksOtherDepartmentsAndKeepsEverything) {
  fs::create_directories(db_path().parent_path());
  make_store_at(11);
  {
    Db raw = Db::open(db_path());
    const auto add = [&](long long id, std::string place, std::optional<long long> duplicate_of,
                         std::string fingerprint = "data analyst en alternance|ecole data") {
      raw.execute(
          "INSERT INTO offers (id, source, source_id, title, url, location, fetched_at, fingerprint, duplicate_of) "
          "VALUES (?, 'adzuna', ?, 'Data Analyst - (H/F) - En alternance', 'u', ?, '2026-11-01 08:00:00', ?, ?)",
          {id, std::to_string(id), place, fingerprint, duplicate_of});
    };
    add(1, "Massy, Palaiseau", std::nullopt);
    add(2, "8ème Arrondissement, Paris", 1);
    add(3, "Lille, Nord", 1);
    add(4, "75 - Paris 8e Arrondissement", 1);
    add(5, "France", 1);
    add(6, "91 - Évry", 1);
    add(7, "59 - Roubaix", 1);
    add(8, "Lille, Nord", 1, "autre");  // linked by another way than the fingerprint
    add(20, "France", std::nullopt, "employe de rayon|super u");
    add(21, "35 - Rennes", 20, "employe de rayon|super u");
    add(22, "17 - Saint-Pierre-d'Oléron", 20, "employe de rayon|super u");
    raw.execute("UPDATE offers SET status = 'applied', notes = 'relancer lundi', letter = 'Madame, Monsieur' WHERE id = 1");
    raw.execute("UPDATE offers SET notes = 'vue sur le salon', short_message = 'Bonjour' WHERE id = 3");
    raw.execute("UPDATE offers SET status = 'interview', score = 80 WHERE id = 22");
    raw.execute("INSERT INTO chat_messages (offer_id, role, content, created_at) VALUES (1, 'user', 'q', 't'), "
                "(3, 'user', 'r', 't')");
    raw.execute("INSERT INTO mail_events (gmail_id, received_at, kind, offer_id, state, created_at) "
                "VALUES ('m1', 't', 'entretien', 22, 'auto', 't')");
    raw.commit();
  }
  const auto everything = [](Db& db) {
    std::vector<std::string> out;
    for (const auto& r : db.query("SELECT id, status, notes, letter, short_message, score FROM offers ORDER BY id"))
      out.push_back(r.str("id") + " " + r.str("status") + " " + r.str("notes") + " " + r.str("letter") + " " +
                    r.str("short_message") + " " + r.str("score"));
    for (const auto& r : db.query("SELECT offer_id, content FROM chat_messages ORDER BY id"))
      out.push_back("chat " + r.str("offer_id") + " " + r.str("content"));
    for (const auto& r : db.query("SELECT offer_id FROM mail_events")) out.push_back("mail " + r.str("offer_id"));
    return out;
  };
  std::vector<std::string> before;
  {
    Db raw = Db::open(db_path());
    before = everything(raw);
  }
  Db db = connect(db_path());
  EXPECT_EQ(version(db), 15);
  std::vector<std::string> links;
  for (const auto& r : db.query("SELECT id, duplicate_of FROM offers ORDER BY id"))
    links.push_back(r.str("id") + ">" + r.str("duplicate_of", "-"));
  // Massy keeps Évry and the place-less one; the first Paris and the first Lille become
  // offers of their own, their own department's offers with them.
  EXPECT_THAT(links, ElementsAre("1>-", "2>-", "3>-", "4>2", "5>1", "6>1", "7>3", "8>1", "20>-", "21>20", "22>-"));
  EXPECT_EQ(everything(db), before);
  EXPECT_FALSE(db.query_one("PRAGMA foreign_key_check").has_value());
}

TEST_F(DbTest, MigrationStoresHelloWorkClickLinksAsTheirPages) {
  fs::create_directories(db_path().parent_path());
  make_store_at(14);
  // A click link as HelloWork's alerts carry it: the recipient's address, a knot, the page.
  const auto click = [](const std::string& carried) {
    return "https://emails.hellowork.com/clic/0b7f3c1e-5d2a-4c8e-9a61-2f4d8e7c1b90/3/9f8e7d6c5b4a/" +
           codec::base64url_encode(carried);
  };
  const std::string to_page = click(
      "camille.martin@example.fr\U0001FAA2https://www.hellowork.com/fr-fr/emplois/78325445.html?utm_source=alerte"
      "&utm_medium=email&utm_campaign=alerte_quotidienne");
  const std::string to_elsewhere = click("camille.martin@example.fr\U0001FAA2https://www.hellowork.com/fr-fr/candidat.html");
  const std::string unreadable = "https://emails.hellowork.com/clic/0b7f3c1e/3/9f8e/abcde";
  {
    Db raw = Db::open(db_path());
    const auto add = [&](long long id, const char* source, const std::string& source_id, const std::string& url) {
      raw.execute(
          "INSERT INTO offers (id, source, source_id, via, title, url, fetched_at, status) "
          "VALUES (?, ?, ?, 'gmail:hellowork', 'Assistant RH H/F', ?, '2026-11-01 08:00:00', 'new')",
          {id, source, source_id, url});
    };
    add(1, "hellowork", "alert-3f1c0d2e9a8b7c6d", to_page);
    add(2, "hellowork", "alert-0a1b2c3d4e5f6071", to_elsewhere);
    add(3, "hellowork", "alert-8f7e6d5c4b3a2918", unreadable);
    add(4, "hellowork", "78325446", "https://www.hellowork.com/fr-fr/emplois/78325446.html");
    add(5, "manual", "b1c2d3", to_page);  // pasted by hand: not an alert's link
    raw.execute("UPDATE offers SET status = 'applied', notes = 'relancer lundi' WHERE id = 1");
    raw.commit();
  }
  Db db = connect(db_path());
  EXPECT_EQ(version(db), 15);
  std::vector<std::string> rows;
  for (const auto& r : db.query("SELECT id, source_id, url, status, notes FROM offers ORDER BY id"))
    rows.push_back(r.str("id") + " " + r.str("source_id") + " " + r.str("url") + " " + r.str("status") + " " +
                   r.str("notes"));
  EXPECT_THAT(rows, ElementsAre("1 alert-3f1c0d2e9a8b7c6d https://www.hellowork.com/fr-fr/emplois/78325445.html applied "
                                "relancer lundi",
                                "2 alert-0a1b2c3d4e5f6071 " + to_elsewhere + " new ",
                                "3 alert-8f7e6d5c4b3a2918 " + unreadable + " new ",
                                "4 78325446 https://www.hellowork.com/fr-fr/emplois/78325446.html new ",
                                "5 b1c2d3 " + to_page + " new "));
}

TEST_F(DbTest, OfferWithoutFingerprintIsNeverLinked) {
  Db db = connect(db_path());
  store::offers::upsert(db, offer("adzuna", "a", "Comptable", "ACME"));
  store::offers::upsert(db, offer("gmail", "b", "Comptable", std::nullopt));
  // A later fetch fills the company: the link is still not made.
  store::offers::upsert(db, offer("gmail", "b", "Comptable", "ACME"));
  store::offers::upsert(db, offer("gmail", "c", "H/F", "ACME"));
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
  store::offers::upsert(db, a);
  store::offers::upsert(db, b);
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
    id = store::fetch_runs::start(db, "adzuna");
    auto row = db.query_one("SELECT * FROM fetch_runs WHERE id = ?", {id});
    EXPECT_EQ(row->integer("fetched"), 0);
    EXPECT_EQ(row->integer("inserted"), 0);
    EXPECT_TRUE(row->is_null("finished_at"));
    EXPECT_FALSE(db.in_transaction());
  }
  {
    Db db = connect(db_path());
    store::fetch_runs::finish(db, id, 12, 3, std::string("quota dépassé"));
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

// A reader's connection is kept once it is done with and lent to the next reader of the
// same file, on any thread; never one left inside a transaction, nor one to a file that is
// no longer the store's.
TEST_F(DbTest, ReadersAreLentAgainForTheSameFileOnly) {
  const auto count = [](Db& db, const char* id) {
    return *db.query_one("SELECT COUNT(*) AS n FROM offers WHERE source_id = ?", {id})->integer("n");
  };
  {
    Db writer = connect(db_path());
    EXPECT_TRUE(store::offers::upsert(writer, offer("adzuna", "1", "Comptable", "ACME")));
    writer.commit();
  }
  sqlite3* first = nullptr;
  std::thread([&] {
    Db reader = connect_for_reading(db_path());
    EXPECT_EQ(count(reader, "1"), 1);
    first = reader.handle();
  }).join();
  {
    Db reader = connect_for_reading(db_path());
    EXPECT_EQ(reader.handle(), first);
    EXPECT_EQ(count(reader, "1"), 1);  // on this thread, not the one that opened it
  }

  // Another store read (the data folder moved elsewhere): the first is no longer held open.
  const auto held = [](const fs::path& file) {
    const fs::path wanted = fs::canonical(file);
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (fs::read_symlink(fd.path(), ec) == wanted) return true;
    }
    return false;
  };
  EXPECT_TRUE(held(db_path()));
  const fs::path moved = home_ / "moved" / "veltora.db";
  { Db made = connect(moved); }
  { Db elsewhere = connect_for_reading(moved); }
  EXPECT_FALSE(held(db_path()));
  EXPECT_TRUE(held(moved));

  // Dropped inside a read transaction: kept, it would hold the log's snapshot for good.
  {
    Db reader = connect_for_reading(db_path());
    reader.script("BEGIN");
    EXPECT_EQ(count(reader, "1"), 1);
  }
  {
    Db writer = connect(db_path());
    EXPECT_TRUE(store::offers::upsert(writer, offer("adzuna", "3", "Juriste", "ACME")));
    writer.commit();
  }
  EXPECT_TRUE(checkpoint(db_path()));

  // The store moves away with its folder and a new one takes its place.
  { Db reader = connect_for_reading(db_path()); }
  fs::rename(db_path().parent_path(), home_ / "trash");
  {
    Db writer = connect(db_path());
    EXPECT_TRUE(store::offers::upsert(writer, offer("adzuna", "2", "Juriste", "ACME")));
    writer.commit();
  }
  {
    Db reader = connect_for_reading(db_path());
    EXPECT_EQ(count(reader, "1"), 0);
    EXPECT_EQ(count(reader, "2"), 1);
  }
  fs::remove_all(db_path().parent_path());
  Db reader = connect_for_reading(db_path());
  EXPECT_EQ(count(reader, "2"), 0);
}

TEST_F(DbTest, ConnectionRefusesUseFromAnotherThread) {
  Db db = connect(db_path());
  db.execute("INSERT INTO fetch_runs (source, started_at) VALUES ('adzuna', ?)", {now()});
  std::vector<std::string> refused;
  std::thread worker([&] {
    const std::function<void()> uses[] = {
        [&] { db.query("SELECT COUNT(*) FROM offers"); },
        [&] { db.execute("UPDATE fetch_runs SET fetched = 1"); },
        [&] { db.script("SELECT 1"); },
        [&] { db.commit(); },
        [&] { db.last_insert_rowid(); },
    };
    for (const auto& use : uses) {
      try {
        use();
      } catch (const DbError& e) {
        refused.emplace_back(e.what());
      }
    }
  });
  worker.join();
  EXPECT_EQ(refused.size(), 5u);
  // The owner still has its transaction, untouched.
  EXPECT_TRUE(db.in_transaction());
  db.commit();
  EXPECT_EQ(*db.query_one("SELECT COUNT(*) AS n FROM fetch_runs")->integer("n"), 1);

  // Closing or destroying it elsewhere is fine (an owner handing it back for clean-up).
  db.execute("INSERT INTO fetch_runs (source, started_at) VALUES ('gmail', ?)", {now()});
  std::thread closer([&] { db.close(); });
  closer.join();
  auto other = std::make_unique<Db>(connect(db_path()));
  std::thread destroyer([&] { other.reset(); });
  destroyer.join();
  EXPECT_EQ(*connect(db_path()).query_one("SELECT COUNT(*) AS n FROM fetch_runs")->integer("n"), 1);
}

TEST_F(DbTest, StatementCacheIsBounded) {
  Db db = connect(db_path());
  const auto live_statements = [&db] {
    int n = 0;
    for (sqlite3_stmt* s = sqlite3_next_stmt(db.handle(), nullptr); s; s = sqlite3_next_stmt(db.handle(), s)) ++n;
    return n;
  };
  // Statements built on the fly, as a variable IN list makes them.
  for (int n = 1; n <= 500; ++n) {
    std::string sql = "SELECT COUNT(*) AS n FROM offers WHERE id IN (";
    std::vector<Param> ids;
    for (int i = 0; i < n; ++i) {
      sql += i ? ", ?" : "?";
      ids.emplace_back(i);
    }
    EXPECT_EQ(db.query_one(sql + ")", ids)->integer("n"), 0);
  }
  EXPECT_LE(live_statements(), 64);
  // Statements dropped from the cache are prepared again when they come back.
  store::offers::upsert(db, offer("adzuna", "1", "Comptable", "ACME"));
  EXPECT_EQ(db.query_one("SELECT COUNT(*) AS n FROM offers WHERE id IN (?)", {1})->integer("n"), 1);
  EXPECT_LE(live_statements(), 64);
}

TEST_F(DbTest, WritesLedByCommentsOpenTheTransaction) {
  {
    Db db = connect(db_path());
    db.execute("-- a note\n  INSERT INTO fetch_runs (source, started_at) VALUES ('a', ?)", {now()});
    EXPECT_TRUE(db.in_transaction());
    db.commit();
    db.execute("/* kept */ UPDATE fetch_runs SET fetched = 5");
    EXPECT_TRUE(db.in_transaction());
    db.execute("\n/* a */ -- b\n /**/DELETE FROM fetch_runs");
  }  // closed without commit
  Db db = connect(db_path());
  auto row = db.query_one("SELECT fetched FROM fetch_runs");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->integer("fetched"), 0);
}

TEST_F(DbTest, RealsOutsideTheIntegerRangeHaveNoIntegerValue) {
  Db db = connect(db_path());
  struct Case {
    double stored;
    std::optional<long long> integer;
  };
  const Case cases[] = {{1e30, std::nullopt},
                        {-1e30, std::nullopt},
                        {9.3e18, std::nullopt},
                        {9223372036854775807.0, std::nullopt},  // rounds up to 2^63
                        {-9223372036854775808.0, std::numeric_limits<long long>::min()},
                        {42.9, 42},
                        {-0.5, 0}};
  for (const auto& c : cases) {
    auto row = db.query_one("SELECT ? AS v", {c.stored});
    EXPECT_EQ(row->integer("v"), c.integer) << c.stored;
    EXPECT_EQ(row->real("v"), c.stored);
  }
}

TEST_F(DbTest, ForeignKeysAreEnforced) {
  Db db = connect(db_path());
  EXPECT_THROW(db.execute("INSERT INTO chat_messages (offer_id, role, content, created_at) VALUES (999, 'user', 'x', ?)",
                          {now()}),
               DbError);
}

}  // namespace
}  // namespace veltora::db
