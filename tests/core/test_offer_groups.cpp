// The duplicate group as every reader of the store sees it, and the plans that read it.
#include "veltora/db.hpp"
#include "veltora/enrich.hpp"
#include "veltora/letters.hpp"
#include "veltora/scoring.hpp"
#include "veltora/store/offers.hpp"
#include "veltora/web/routes.hpp"

#include "support/fixtures.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltora::db {
namespace {

using veltora::testing::HomeTest;

class OfferGroupTest : public HomeTest {
 protected:
  void SetUp() override {
    HomeTest::SetUp();
    db_ = connect(home_ / "data" / "veltora.db");
  }

  long long add(const std::string& source, std::optional<std::string> description,
                std::optional<long long> duplicate_of = std::nullopt, std::optional<std::string> via = std::nullopt) {
    db_.execute(
        "INSERT INTO offers (source, source_id, via, title, company, url, description, fetched_at, duplicate_of, "
        "status, verdict, score) VALUES (?, ?, ?, 'Data Analyst H/F', 'Acme', 'https://example.test/o', ?, "
        "datetime('now', '-1 hour'), ?, 'new', NULL, NULL)",
        {source, std::to_string(++n_), via, description, duplicate_of});
    return db_.last_insert_rowid();
  }

  // What each reader takes as the group's description and sources.
  struct Reading {
    std::string scoring, scoring_sources, letters, letters_sources, contacts, list, list_sources;
  };
  Reading read(long long id) {
    Reading r;
    for (const auto& row : scoring::pending(db_, 100))
      if (row.integer("id") == id) r.scoring = row.str("best_description"), r.scoring_sources = row.str("sources");
    const auto letter = letters::load_offer(db_, id);
    r.letters = letter->str("best_description");
    r.letters_sources = letter->str("sources");
    r.contacts = db_.query_one(store::offers::CONTACT_OFFER_SQL + " WHERE o.id = ?", {id})->str("best_description");
    db_.each_row(store::offers::LIST_SQL, {"-30 days"}, [&](const Cursor& row) {
      for (int c = 0; c < row.size(); ++c) {
        if (row.integer(0) != id) continue;
        if (row.name(c) == "description") r.list = row.text(c);
        if (row.name(c) == "sources") r.list_sources = row.text(c);
      }
    });
    return r;
  }

  Db db_;
  int n_ = 0;
};

// A duplicate whose description is only blanks is longer than the real one: no reader
// takes it.
TEST_F(OfferGroupTest, BlankDescriptionOfADuplicateCountsAsNone) {
  const long long offer = add("adzuna", "Analyse de données, SQL.");
  add("france_travail", std::string(30, ' '), offer);
  add("linkedin", "\n\t  \n", offer, "gmail:linkedin");
  const Reading r = read(offer);
  EXPECT_EQ(r.scoring, "Analyse de données, SQL.");
  EXPECT_EQ(r.letters, "Analyse de données, SQL.");
  EXPECT_EQ(r.contacts, "Analyse de données, SQL.");
  EXPECT_EQ(r.list, "Analyse de données, SQL.");
  for (const auto& sources : {r.scoring_sources, r.letters_sources, r.list_sources})
    EXPECT_EQ(sources, "adzuna,france_travail,gmail:linkedin");
  // Enrichment has a description for it: nothing to fetch.
  for (const auto& row : enrich::pending(db_)) EXPECT_NE(row.integer("id"), offer);
}

TEST_F(OfferGroupTest, LongestDescriptionWinsAndTheFirstStoredAmongEquals) {
  const long long offer = add("adzuna", "court");
  add("france_travail", "assez long", offer);
  add("hellowork", "aussi long", offer, "");  // an empty via names the source
  add("cadremploi", std::nullopt, offer);
  const Reading r = read(offer);
  for (const auto& d : {r.scoring, r.letters, r.contacts, r.list}) EXPECT_EQ(d, "assez long");
  for (const auto& s : {r.scoring_sources, r.letters_sources, r.list_sources})
    EXPECT_EQ(s, "adzuna,france_travail,hellowork,cadremploi");
}

TEST_F(OfferGroupTest, GroupWithOnlyBlanksIsLeftToEnrichment) {
  const long long offer = add("adzuna", "   ");
  add("france_travail", std::string(30, ' '), offer);
  add("adzuna", "Une vraie description");
  std::vector<long long> pending;
  for (const auto& row : enrich::pending(db_)) pending.push_back(*row.integer("id"));
  EXPECT_THAT(pending, ::testing::ElementsAre(offer));
  EXPECT_TRUE(read(offer).scoring.empty());
  EXPECT_TRUE(letters::load_offer(db_, offer)->is_null("best_description"));
}

// Every selection that reads the group finds an offer's duplicates through an index: no
// scan of the offers inside a per-offer subquery.
TEST_F(OfferGroupTest, SelectionsSearchTheGroupThroughAnIndex) {
  struct Case {
    std::string name, sql;
    std::vector<Param> params;
    std::string selection;  // how the offers themselves are found, when it matters
  } cases[] = {
      // A refresh with nothing new reads only the offers left to describe or to score.
      {"enrichment", std::string(store::offers::TO_DESCRIBE_SQL), {}, "SEARCH o USING INDEX offers_undescribed (duplicate_of=?)"},
      {"scoring", std::string(store::offers::TO_SCORE_SQL), {10}, "SEARCH o USING INDEX offers_unscored (duplicate_of=?)"},
      {"contacts", store::offers::CONTACT_PENDING_SQL, {60, 10}, ""},
      {"letters", std::string(store::offers::FOR_LETTER_SQL), {1}, "SEARCH o USING INTEGER PRIMARY KEY (rowid=?)"},
      {"list", std::string(store::offers::LIST_SQL), {"-30 days"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> plan;
    for (const auto& row : db_.query("EXPLAIN QUERY PLAN " + c.sql, c.params)) plan.push_back(row.str("detail"));
    std::string joined;
    for (const auto& line : plan) joined += line + "\n";
    EXPECT_THAT(joined, ::testing::HasSubstr("SEARCH d USING INDEX offers_duplicate_of (duplicate_of=?)"));
    if (!c.selection.empty()) {
      EXPECT_EQ(plan.at(0), c.selection) << joined;
    }
    for (const auto& line : plan) {
      // The list reads the offers it lists; nothing else reads a whole table.
      EXPECT_FALSE(line.starts_with("SCAN") && line != "SCAN o" && line != "SCAN s" &&
                   !line.starts_with("SCAN o USING"))
          << joined;
      EXPECT_EQ(line.find("SCAN d"), std::string::npos) << joined;
      EXPECT_EQ(line.find("SCAN g"), std::string::npos) << joined;
    }
  }
}

}  // namespace
}  // namespace veltora::db
