// The routes of the offer list: which offers are listed and how, the header data, the
// offer edit, outside links and the refresh button, on a seeded store.
#include "support/capture.hpp"
#include "support/fake_programs.hpp"
#include "support/local_server.hpp"
#include "support/store_lock.hpp"

#include "veltora/errors.hpp"
#include "veltora/refresh.hpp"
#include "veltora/refresh_lock.hpp"
#include "veltora/utc_time.hpp"
#include "veltora/store/offers.hpp"
#include "veltora/text.hpp"
#include "veltora/web/routes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <utf8proc.h>

#include <condition_variable>
#include <future>
#include <set>

namespace veltora::web {
namespace {

using test::RawAnswer;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// --- the list as it was built before it was written row by row ---------------------------

// Rows, a JSON tree, dump(): the streamed answer must stay these bytes.
namespace reference {

// The same query: what changed is how its rows become the answer.
using store::offers::LIST_SQL;

// The order of this array is the order of the keys in the expected bytes, because Json keeps keys
// as they are inserted. `scoring`, `sources` and `search` are not here: list_offers below computes
// them and appends them after these sixteen.
constexpr std::string_view HEAD_COLUMNS[] = {
    "id",       "title",  "company",  "location", "url",       "contract_type",     "salary",     "published_at",
    "fetched_at", "score", "verdict", "language", "scored_at", "status", "status_updated_at", "applied_at"};

// The JSON type follows the type of the stored value, not the column: a `score` stored as the text
// 'n/a' comes out as a string, one stored as 72.5 as a real number. Whatever is neither integer,
// real nor text falls through to null.
Json value_of(const db::Value& v) {
  if (const auto* i = std::get_if<long long>(&v)) return *i;
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return nullptr;
}

// Decomposed, without the accents U+0300-U+036F, lower case.
std::u32string folded(const std::string& text) {
  // Works one code point at a time: "é" decomposes into "e" and U+0301, the accent falls in the
  // dropped range, and "e" is lowered and kept. A character with no decomposition, such as "Œ",
  // comes back as itself and is only lowered, to "œ".
  std::u32string out;
  for (char32_t cp : text::decode(text)) {
    utf8proc_int32_t parts[32];
    int boundclass = 0;
    // The return value is the number of code points written, or a negative error code. In the
    // error case the loop below runs zero times and the character is left out. `boundclass` has to
    // be passed but is ignored without the grapheme-boundary option.
    const auto n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(cp), parts, 32, UTF8PROC_DECOMPOSE, &boundclass);
    for (utf8proc_ssize_t i = 0; i < n; ++i)
      if (parts[i] < 0x300 || parts[i] > 0x36F) out.push_back(static_cast<char32_t>(utf8proc_tolower(parts[i])));
  }
  return out;
}

// The distinct words of the folded texts, first seen first.
std::string words_of(const db::Row& row) {
  // The fields are joined with a space after each, including the last. That space keeps the end of
  // the title from running into the company, and it also closes the final word, since the loop
  // below stores a word only when it meets white space.
  std::u32string all;
  for (const char* c : {"title", "company", "location", "contract_type", "description"})
    if (auto t = row.text(c)) all += folded(*t) + U" ";
  // A vector searched linearly, not a set, because the words must come out in the order they were
  // first seen.
  std::vector<std::u32string> words;
  std::u32string word;
  for (char32_t cp : all) {
    if (!text::is_space(cp)) {
      word.push_back(cp);
      continue;
    }
    // The empty check absorbs runs of white space and blank fields: "x  x" gives "x", an empty
    // word that is skipped, then a second "x" that is already known.
    if (!word.empty() && std::find(words.begin(), words.end(), word) == words.end()) words.push_back(word);
    word.clear();
  }
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    for (char32_t cp : w) text::append_utf8(out, cp);
  }
  return out;
}

// Builds the whole array in memory and leaves the dump to the caller. It serves as the yardstick
// for the streamed list, so a deliberate change to the list's format has to be made here as well,
// or the byte comparisons at the end fail.
Json list_offers(db::Db& conn, long long days) {
  Json items = Json::array();
  // The window is bound as an SQLite date modifier: 30 becomes "-30 days".
  for (const db::Row& row : conn.query(LIST_SQL, {fmt::format("-{} days", days)})) {
    Json item = Json::object();
    for (std::string_view c : HEAD_COLUMNS) item[c] = value_of(row[c]);
    // The query gives a number and the answer a boolean; NULL counts as false.
    item["scoring"] = row.integer("scoring").value_or(0) != 0;
    Json sources = Json::array();
    const std::string joined = row.str("sources");
    // Splits on commas, with `start <= size` so that the last piece is handled like the others; an
    // empty string enters once and yields one empty piece, dropped below. "a,b,gmail:c" gives a, b
    // and c, and a bare "gmail:" is empty once its prefix is gone, so it adds nothing.
    for (std::size_t start = 0; start <= joined.size();) {
      std::size_t comma = joined.find(',', start);
      if (comma == std::string::npos) comma = joined.size();
      std::string_view piece = std::string_view(joined).substr(start, comma - start);
      if (piece.starts_with("gmail:")) piece.remove_prefix(6);
      if (!piece.empty()) sources.push_back(std::string(piece));
      // At the last piece `comma` equals the size, so this moves `start` one past it and ends the
      // loop.
      start = comma + 1;
    }
    item["sources"] = std::move(sources);
    item["search"] = words_of(row);
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace reference

// Keeps every piece the list sends.
class Collected : public BodyWriter {
 public:
  explicit Collected(std::size_t piece_size = net::STREAM_PIECE) : BodyWriter(piece_size) {}
  // What was sent comes first, then what the writer still holds. Without text() the tail that
  // never filled a piece would be missing, and a list shorter than one piece would look empty.
  std::string all() { return sent_ + text(); }

 protected:
  void send(std::string_view piece) override { sent_ += piece; }

 private:
  std::string sent_;
};

// Runs the real list function without a server. The piece size is a parameter so that a test can
// force the cuts to fall in the middle of keys, strings and escapes and show that the bytes do not
// depend on it.
std::string streamed_list(db::Db& conn, long long days, std::size_t piece_size = net::STREAM_PIECE) {
  Collected out(piece_size);
  list_offers(conn, days, out);
  return out.all();
}

// The helpers write through a connection of their own and commit before they return, so that the
// server, which reads through another connection, sees the rows. Tests can therefore seed before
// start() or change rows while the server runs.
class OfferRoutes : public test::LocalServerTest {
 protected:
  // The steps and the desktop flag outlive the fixture. Some tests install steps that capture
  // their own local mutex and flags by reference, so these must not stay in place once the test is
  // over. The base class finishes its own teardown first.
  void TearDown() override {
    LocalServerTest::TearDown();
    refresh::set_steps({});
    set_desktop(false);
  }

  // An offer stored as a source would store it; gives its id.
  long long add(const std::string& title, const std::string& company = "ACME", const std::string& source = "adzuna",
                std::optional<std::string> via = std::nullopt, std::optional<std::string> description = std::nullopt) {
    // The source and the counter make up the source_id ("adzuna-1", "gmail-2"), so two calls with
    // the same title and company store two rows instead of updating one. That is what the
    // duplicate tests build on.
    db::Db conn = store();
    models::Offer o;
    o.source = source;
    o.source_id = fmt::format("{}-{}", source, ++counter_);
    o.title = title;
    o.company = company;
    o.via = via;
    o.description = description;
    o.url = "https://example.org/" + o.source_id;
    store::offers::upsert(conn, o);
    conn.commit();
    // The id is read back by source_id, which the counter keeps unique within the test. The query
    // is dereferenced unchecked because the row has just been committed.
    return *conn.query_one("SELECT id FROM offers WHERE source_id = ?", {o.source_id})->integer("id");
  }

  // One UPDATE of an offer; `sets` may use SQLite's clock.
  void set(long long id, const std::string& sets) {
    // `sets` is pasted into the statement as SQL, which is what allows expressions such as
    // datetime('now', '-2 days'); only the id is bound. Text with quotes or odd bytes has to go
    // through exec() with parameters or through db_text().
    db::Db conn = store();
    conn.execute("UPDATE offers SET " + sets + " WHERE id = ?", {id});
    conn.commit();
  }

  void exec(const std::string& sql, std::initializer_list<db::Param> params = {}) {
    db::Db conn = store();
    conn.execute(sql, params);
    conn.commit();
  }

  // Keeps the order of the answer, so that a test can check the sorting as well as the content.
  std::vector<std::string> titles(const Json& offers) {
    std::vector<std::string> out;
    for (const auto& o : offers) out.push_back(o["title"].get<std::string>());
    return out;
  }

  // The whole offer, as its detail gets it.
  Json one(long long id) {
    // EXPECT and not ASSERT in this helper and the next: ASSERT macros return without a value and
    // do not compile in a function that returns one. After a failure the caller goes on with
    // whatever body came back.
    RawAnswer a = get(fmt::format("/api/offers/{}", id));
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json();
  }

  // `query` is appended as it stands and so must bring its own "?", as in "?days=60". The result
  // is a copy, since the parsed answer it is taken from ends with the function.
  Json listed(std::string_view query = "") {
    RawAnswer a = get("/api/offers" + std::string(query));
    EXPECT_EQ(a.status, 200);
    return a.json()["offers"];
  }

  // Starts again at 0 for each test, because GoogleTest builds a new fixture object for each one.
  int counter_ = 0;
};

TEST_F(OfferRoutes, ListIsBestFirstWithItsKeysInOrder) {
  // The titles tell the expected places. 95 leads although it was fetched first; the two scores of
  // 80 are separated by the fetch time, one hour before two days; the two without a score close
  // the list, two hours before one day.
  const long long a = add("A score 80", "Alpha");
  const long long b = add("B score 95", "Beta");
  const long long c = add("C sans score", "Gamma");
  const long long d = add("D postulée sans score", "Delta");
  const long long e = add("E score 80 plus récente", "Epsilon");
  set(a, "score = 80, fetched_at = datetime('now', '-2 days')");
  set(b, "score = 95, fetched_at = datetime('now', '-3 days')");
  set(c, "fetched_at = datetime('now', '-1 days')");
  set(d, "status = 'applied', fetched_at = datetime('now', '-2 hours')");
  set(e, "score = 80, fetched_at = datetime('now', '-1 hours')");
  start();
  const Json offers = listed();
  EXPECT_EQ(titles(offers), (std::vector<std::string>{"B score 95", "E score 80 plus récente", "A score 80",
                                                      "D postulée sans score", "C sans score"}));
  // Iterates in insertion order, so the comparisons below check the order of the keys and not only
  // that they are present.
  const auto keys_of = [](const Json& item) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : item.items()) keys.push_back(k);
    return keys;
  };
  // The list carries what the list shows; the whole offer comes on its own.
  EXPECT_EQ(keys_of(offers[0]), (std::vector<std::string>{
                                    "id",         "title", "company", "location", "url",       "contract_type",
                                    "salary",     "published_at", "fetched_at", "score", "verdict", "language",
                                    "scored_at",  "status", "status_updated_at", "applied_at", "scoring", "sources",
                                    "search"}));
  EXPECT_EQ(offers[0]["id"], b);
  EXPECT_EQ(offers[0]["score"], 95);
  EXPECT_EQ(offers[0]["scoring"], false);
  // The detail has its own key list: it adds the notes, the letter, the company and the scoring
  // answer, and it carries the full `description` where the list has only the `search` words.
  const Json whole = one(b);
  EXPECT_EQ(keys_of(whole), (std::vector<std::string>{
                                "id",           "title",           "company",           "location",
                                "url",          "contract_type",   "salary",            "published_at",
                                "fetched_at",   "score",           "verdict",           "language",
                                "scored_at",    "status",          "status_updated_at", "applied_at",
                                "notes",        "scoring",         "letter_subject",    "letter",
                                "letter_generated_at", "short_message", "short_message_generated_at", "employer",
                                "intermediary", "contact_checked_at", "company_website", "company_careers_url",
                                "company_email", "company_email_source", "company_note", "last_mail_at",
                                "description",  "sources",         "reasons",           "concerns",
                                "seniority"}));
  EXPECT_EQ(whole["id"], b);
  EXPECT_EQ(whole["score"], 95);
  EXPECT_TRUE(whole["notes"].is_null());
  // A whole offer of an unlisted one too; none for an id the store does not hold.
  set(c, "status = 'dismissed', status_updated_at = datetime('now', '-3 days')");
  // Dismissed three days ago, the offer has left the list, yet its detail is still served.
  EXPECT_EQ(one(c)["title"], "C sans score");
  // The second id does not fit in 64 bits. It has to be answered as an unknown offer, like the
  // first, and not as a malformed request or a server error.
  for (const std::string path : {"/api/offers/999999", "/api/offers/99999999999999999999999"}) {
    const RawAnswer missing = get(path);
    EXPECT_EQ(missing.status, 404) << path;
    EXPECT_EQ(missing.json(), (Json{{"error", "offre introuvable"}})) << path;
  }
  // Unscored: on its way only while "new".
  EXPECT_EQ(offers[3]["scoring"], false);
  // `offers` was read before C was dismissed, so it still shows C as new. D, at index 3, has no
  // score either but is applied, and so does not count as waiting for one.
  EXPECT_EQ(offers[4]["scoring"], true);
}

TEST_F(OfferRoutes, DuplicatesShowOnceWithTheirSourcesAndTheLongestDescription) {
  // Four spellings of one job: "H/F" with and without brackets or absent, and the company in two
  // cases. They must form one group that carries the id of the first row stored. The sources come
  // from `via` when it names one ("gmail:hellowork" gives hellowork) and from the source itself
  // when `via` is null or empty.
  const long long first = add("Comptable H/F", "ACME", "adzuna", std::nullopt, "Courte.");
  add("Comptable (H/F)", "Acme", "gmail", "gmail:hellowork", "Une description bien plus longue que l'autre.");
  add("comptable", "ACME", "france_travail", "", std::nullopt);
  add("Comptable", "ACME", "gmail", "gmail:indeed", "Moyenne, sans plus.");
  const long long alone = add("Seule", "Solo", "gmail", "gmail:apec");
  start();
  const Json offers = listed();
  ASSERT_EQ(offers.size(), 2u);
  // Neither entry has a score and both were stored at nearly the same moment, so their order is
  // not fixed; the group is found by its id.
  const Json& group = offers[0]["id"] == first ? offers[0] : offers[1];
  const Json& single = offers[0]["id"] == first ? offers[1] : offers[0];
  EXPECT_THAT(group["sources"].get<std::vector<std::string>>(),
              UnorderedElementsAre("adzuna", "hellowork", "france_travail", "indeed"));
  // The search goes through the longest description, each word once, folded.
  EXPECT_EQ(group["search"], "comptable h/f acme une description bien plus longue que l'autre.");
  const Json whole = one(first);
  // The detail was asked for by the id of the first row, whose own text is "Courte.", and still
  // answers with the longest description of the group.
  EXPECT_EQ(whole["description"], "Une description bien plus longue que l'autre.");
  EXPECT_THAT(whole["sources"].get<std::vector<std::string>>(),
              UnorderedElementsAre("adzuna", "hellowork", "france_travail", "indeed"));
  EXPECT_EQ(single["id"], alone);
  EXPECT_EQ(single["sources"], (Json{"apec"}));
  // A null description adds no word, and no "null" either.
  EXPECT_EQ(single["search"], "seule solo");
  EXPECT_TRUE(one(alone)["description"].is_null());
}

// The search text is folded as the page folds what is typed, and split where the page
// splits it (any white space), so that every typed word found before is found in it.
TEST_F(OfferRoutes, SearchTextIsTheFoldedWordsOnce) {
  // The first case shows the rules together: the no-break space separates words, the accents and
  // capitals go, and the second "chantier à besançon" adds only "besancon.", because with its full
  // stop it differs from the "besancon" already kept. In the second case "C++" from the
  // description is already known from the title, while "node.js," and "node.js" count as two
  // words.
  const struct {
    std::string title, company, description, search;
  } cases[] = {
      {"Électricien·ne", "ÉTS Ça", "Chantier\u00a0à Besançon ; chantier À BESANÇON.\n\tÉlectricien·ne",
       "electricien·ne ets ca chantier a besancon ; besancon."},
      {"Ingénieur C++", "Œuvre", "Node.js, C++ et C#\u2003node.js", "ingenieur c++ œuvre node.js, et c# node.js"},
      {"Développeuse", "Ελλάδα", "", "developpeuse ελλαδα"},
      {"  ", "x", "x  x", "x"},
      {"DATA\x1f" "Analyst\vBI", "ACME", "Lyon\u0085LYON", "data analyst bi acme lyon"},
      {"Chargé·e d\u2019a\ufb00aires", "ＡＣＭＥ", "Cafe\u0301 d'affaires", "charge·e d\u2019affaires acme cafe d'affaires"},
  };
  std::vector<long long> ids;
  for (const auto& c : cases) {
    const long long id = add(c.title, c.company);
    ids.push_back(id);
    // Bound as a parameter and written by a plain UPDATE, so that tabs, control characters and
    // no-break spaces are stored exactly as the case gives them.
    exec("UPDATE offers SET description = ? WHERE id = ?", {c.description, id});
  }
  start();
  const Json offers = listed();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Looked up by id, since the list's order has nothing to do with the order of the cases.
    const auto it = std::find_if(offers.begin(), offers.end(), [&](const Json& o) { return o["id"] == ids[i]; });
    // Must stop the test: the next line dereferences the iterator.
    ASSERT_NE(it, offers.end());
    EXPECT_EQ((*it)["search"], cases[i].search) << cases[i].title;
  }
}

TEST_F(OfferRoutes, WhichOffersAreListed) {
  // `sets` is the SQL that puts the offer in its state; the two flags are the expected presence
  // for each window.
  struct Case {
    std::string title;
    std::string sets;
    bool listed;          // with the default 30 days
    bool listed_60 = false;  // with days=60
  };
  // The cases come in pairs on either side of a limit. A dismissed offer, or one scored 'ecarter',
  // stays for a day, hence 23 and 25 hours, and a missing date counts as expired. Having applied
  // overrides the verdict and the age of the offer, whatever came of the application. For the
  // others the fetch date has to fall in the window, so 40 days is out at 30 and in at 60; the
  // last case shows that a fresh dismissal does not lift that rule.
  const std::vector<Case> cases = {
      {"récente", "status = 'new'", true, true},
      {"écartée il y a 23 h", "status = 'dismissed', status_updated_at = datetime('now', '-23 hours')", true, true},
      {"écartée il y a 25 h", "status = 'dismissed', status_updated_at = datetime('now', '-25 hours')", false, false},
      {"écartée sans date", "status = 'dismissed', status_updated_at = NULL", false, false},
      {"ecarter notée il y a 23 h", "verdict = 'ecarter', score = 10, scored_at = datetime('now', '-23 hours')", true,
       true},
      {"ecarter notée il y a 25 h", "verdict = 'ecarter', score = 10, scored_at = datetime('now', '-25 hours')", false,
       false},
      {"ecarter sans date", "verdict = 'ecarter', score = 10", false, false},
      {"ecarter mais postulée", "verdict = 'ecarter', status = 'applied', scored_at = datetime('now', '-9 days')", true,
       true},
      {"postuler ancienne notation", "verdict = 'postuler', score = 70, scored_at = datetime('now', '-9 days')", true,
       true},
      {"vieille de 40 jours", "fetched_at = datetime('now', '-40 days')", false, true},
      {"vieille de 29 jours", "fetched_at = datetime('now', '-29 days')", true, true},
      {"candidature d'il y a un an", "status = 'applied', fetched_at = datetime('now', '-400 days')", true, true},
      {"entretien ancien", "status = 'interview', fetched_at = datetime('now', '-400 days')", true, true},
      {"offre ancienne", "status = 'offer', fetched_at = datetime('now', '-400 days')", true, true},
      {"refus ancien", "status = 'rejected', fetched_at = datetime('now', '-400 days')", true, true},
      {"écartée vieille", "status = 'dismissed', status_updated_at = datetime('now'), "
                          "fetched_at = datetime('now', '-40 days')", false, true},
  };
  // The title also serves as the company, which keeps two cases from being merged as duplicates of
  // one another.
  for (const auto& c : cases) set(add(c.title, c.title), c.sets);
  start();
  std::set<std::string> expected_30, expected_60;
  for (const auto& c : cases) {
    if (c.listed) expected_30.insert(c.title);
    if (c.listed_60) expected_60.insert(c.title);
  }
  // Sets are compared because this test is about presence; the order has its own test above.
  const auto as_set = [&](const Json& offers) {
    auto t = titles(offers);
    return std::set<std::string>(t.begin(), t.end());
  };
  EXPECT_EQ(as_set(listed()), expected_30);
  // A value that is not a number and, further down, one too large for the type both fall back to
  // the default 30 days, with no error.
  EXPECT_EQ(as_set(listed("?days=abc")), expected_30);
  EXPECT_EQ(as_set(listed("?days=60")), expected_60);
  EXPECT_EQ(as_set(listed("?x=1&days=60")), expected_60);
  EXPECT_EQ(as_set(listed("?days=99999999999999999999")), expected_30);
  // The same through the function, on one connection.
  db::Db conn = store();
  // The function writes the bare array, without the {"offers": ...} object the route puts around
  // it, so the result is parsed and used directly.
  EXPECT_EQ(as_set(Json::parse(streamed_list(conn, 60))), expected_60);
}

TEST_F(OfferRoutes, CompanyMailsAndScoringAnswer) {
  const long long id = add("Juriste", "Cabinet Durand");
  const long long other = add("Notaire", "Étude Martin");
  const long long broken = add("Greffier", "Tribunal");
  exec("INSERT INTO companies (key, name, website, careers_url, email, email_source, note, checked_at) "
       "VALUES ('durand', 'Cabinet Durand', 'https://durand.example', 'https://durand.example/jobs', "
       "'rh@durand.example', 'https://durand.example/contact', 'cabinet familial', datetime('now'))");
  set(id, "company_key = 'durand', score = 70, verdict = 'postuler', score_details = "
          "'{\"score\": 70, \"reasons\": [\"droit social\", \"Lyon\"], \"concerns\": [\"salaire\"], "
          "\"seniority\": \"confirmé\"}'");
  set(broken, "score = 50, score_details = '{pas du json'");
  // The dates rise from m1 to m4 while the state changes. Only 'auto' and 'confirmed' mails count
  // for `last_mail_at`, so the expected value is m2's, although m3 (pending) and m4 (ignored) are
  // later.
  const auto mail = [&](long long offer, const std::string& gmail_id, const std::string& received,
                        const std::string& state) {
    exec("INSERT INTO mail_events (gmail_id, received_at, kind, offer_id, state, created_at) "
         "VALUES (?, ?, 'entretien', ?, ?, datetime('now'))",
         {gmail_id, received, offer, state});
  };
  mail(id, "m1", "2026-03-01 10:00:00", "auto");
  mail(id, "m2", "2026-03-05 10:00:00", "confirmed");
  mail(id, "m3", "2026-03-09 10:00:00", "pending");
  mail(id, "m4", "2026-03-10 10:00:00", "ignored");
  start();
  testing::OutputCapture capture(log::Level::warning);
  // The capture is already running here, so the count of one warning further down covers this
  // listing too: the list must not parse the scoring answers, only the detail of the broken offer
  // does.
  const Json list = listed();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_FALSE(list[0].contains("company_email"));
  EXPECT_FALSE(list[0].contains("reasons"));
  // Relies on the list's order to know which offer is which: score 70, then 50, then the one
  // without a score.
  const Json offers = Json::array({one(list[0]["id"]), one(list[1]["id"]), one(list[2]["id"])});
  const Json& o = offers[0];
  EXPECT_EQ(o["id"], id);
  EXPECT_EQ(o["company_website"], "https://durand.example");
  EXPECT_EQ(o["company_careers_url"], "https://durand.example/jobs");
  EXPECT_EQ(o["company_email"], "rh@durand.example");
  EXPECT_EQ(o["company_email_source"], "https://durand.example/contact");
  EXPECT_EQ(o["company_note"], "cabinet familial");
  EXPECT_EQ(o["last_mail_at"], "2026-03-05 10:00:00");
  EXPECT_EQ(o["reasons"], (Json{"droit social", "Lyon"}));
  EXPECT_EQ(o["concerns"], (Json{"salaire"}));
  EXPECT_EQ(o["seniority"], "confirmé");
  // The stored text is taken apart into `reasons`, `concerns` and `seniority` and is not passed on
  // raw.
  EXPECT_FALSE(o.contains("score_details"));
  // An unreadable answer empties the lists of that offer only.
  EXPECT_EQ(offers[1]["id"], broken);
  EXPECT_EQ(offers[1]["reasons"], Json::array());
  // A broken answer gives the same shape as an absent one: empty arrays for the two lists and null
  // for the seniority, so that the page has a single form to handle.
  EXPECT_TRUE(offers[1]["seniority"].is_null());
  EXPECT_EQ(capture.lines("WARNING", "veltora.web.server").size(), 1u);
  const Json& plain = offers[2];
  EXPECT_EQ(plain["id"], other);
  EXPECT_TRUE(plain["company_website"].is_null());
  EXPECT_TRUE(plain["last_mail_at"].is_null());
  EXPECT_EQ(plain["concerns"], Json::array());
}

TEST(DaysParam, FirstDaysFollowedByDigits) {
  // The parameter name must come right after "?" or "&", so "xdays=7" and "/days=4" do not count,
  // while a second "?" inside the query does. An occurrence without digits is passed over: in
  // "days=abc&days=5" the 5 is taken. The digits end at the first other character (12abc gives
  // 12), 0 is a valid value, and anything above 365000 falls back to 30.
  const std::pair<std::string, long long> cases[] = {
      {"/api/offers", 30},
      {"/api/offers?days=7", 7},
      {"/api/offers?x=1&days=7", 7},
      {"/api/offers?xdays=7", 30},
      {"/api/offers?days=abc&days=5", 5},
      {"/api/offers?days=", 30},
      {"/api/offers?days=12abc", 12},
      {"/api/offers?days=0", 0},
      {"/api/offers?days=0007", 7},
      {"/api/offers?a=1?days=3", 3},
      {"/api/offers?days=-5", 30},
      {"/api/offers?days=365000", 365000},
      {"/api/offers?days=365001", 30},
      {"/api/offers?days=99999999999999999999999", 30},
      {"/api/offers/days=4", 30},
  };
  for (const auto& [target, days] : cases) EXPECT_EQ(days_param(target), days) << target;
}

TEST_F(OfferRoutes, MetaKeysAndValues) {
  // The provider is written in capitals to check that the answer gives the lower-case form. The
  // profile has a name but no `onboarded`, which is why `onboarding` is expected to be true.
  write_config(
      "[general]\nauto_refresh_hours = 4\nshow_costs = true\n\n[profile]\nname = \"Élodie Martin\"\n\n"
      "[gmail]\nprovider = \"OUTLOOK\"\n");
  // Only the first run both finished and had no error. The later two, one failed and one still
  // open, must not move `last_fetch`.
  exec("INSERT INTO fetch_runs (source, started_at, finished_at, error) VALUES "
       "('adzuna', '2026-01-01 09:00:00', '2026-01-01 09:00:05', NULL), "
       "('france_travail', '2026-01-02 09:00:00', '2026-01-02 09:00:05', 'HTTP 500'), "
       "('gmail', '2026-01-02 09:00:00', NULL, NULL)");
  // The two costs add up to 0.0071, and the answer is rounded to the cent: 0.01.
  exec("INSERT INTO llm_usage (task, model, input_tokens, output_tokens, cost_usd, created_at) VALUES "
       "('score', 'm', 1, 1, 0.004, '2026-01-01 00:00:00'), ('score', 'm', 1, 1, 0.0031, '2026-01-01 00:00:00')");
  set(add("Notée"), "scored_at = '2026-01-03 08:00:00', score = 40");
  set(add("Notée avant"), "scored_at = '2026-01-02 08:00:00', score = 40");
  set_desktop(true);
  start();
  RawAnswer a = get("/api/meta");
  ASSERT_EQ(a.status, 200);
  EXPECT_THAT(a.body, HasSubstr("\"Élodie Martin\""));
  const Json m = a.json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : m.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"last_fetch", "llm_cost_usd", "name", "gmail_disconnected",
                                            "mail_never_connected", "mail_provider", "mail_name", "mail_available", "auto_refresh_hours",
                                            "next_refresh_at", "last_scored", "desktop", "show_costs", "onboarding",
                                            "gmail_enabled", "auth"}));
  EXPECT_EQ(m["last_fetch"], "2026-01-01 09:00:05");
  EXPECT_DOUBLE_EQ(m["llm_cost_usd"].get<double>(), 0.01);
  EXPECT_EQ(m["name"], "Élodie Martin");
  EXPECT_EQ(m["gmail_disconnected"], false);
  EXPECT_EQ(m["mail_provider"], "outlook");
  EXPECT_EQ(m["mail_name"], "Outlook");
  EXPECT_TRUE(m["mail_available"].contains("gmail"));
  EXPECT_TRUE(m["mail_available"].contains("outlook"));
  EXPECT_EQ(m["auto_refresh_hours"], 4.0);
  // The last fetch is long past: due in one minute.
  ASSERT_TRUE(m["next_refresh_at"].is_string());
  // Compared with the present time and not with a fixed one, since the due time is worked out from
  // the clock at the moment of the request.
  const double due = parse_utc(m["next_refresh_at"].get<std::string>()) - now_utc();
  EXPECT_GT(due, 0);
  EXPECT_LE(due, 61);
  // The later of the two scoring times, although that offer was stored first.
  EXPECT_EQ(m["last_scored"], "2026-01-03 08:00:00");
  EXPECT_EQ(m["desktop"], true);
  EXPECT_EQ(m["show_costs"], true);
  EXPECT_EQ(m["onboarding"], true);
  EXPECT_EQ(m["gmail_enabled"], true);
  EXPECT_EQ(m["auth"], (Json{{"required", false}, {"user", nullptr}}));

  // /api/offers carries the same object beside the list.
  EXPECT_EQ(get("/api/offers").json()["meta"]["last_fetch"], "2026-01-01 09:00:05");
}

TEST_F(OfferRoutes, MetaWithoutAutomaticRefreshOrHistory) {
  // The opposite of the test above: automatic refresh set to 0, onboarding done, mail switched
  // off, and no run, cost or score in the store.
  write_config("[general]\nauto_refresh_hours = 0\n\n[profile]\nonboarded = true\n\n[gmail]\nenabled = false\n");
  start();
  const Json m = get("/api/meta").json();
  EXPECT_TRUE(m["last_fetch"].is_null());
  // Json compares numbers by value, so this holds for 0 and for 0.0.
  EXPECT_EQ(m["llm_cost_usd"], 0);
  EXPECT_EQ(m["name"], "");
  // With 0 hours there is no automatic refresh, so there is no next time to announce.
  EXPECT_TRUE(m["next_refresh_at"].is_null());
  EXPECT_TRUE(m["last_scored"].is_null());
  EXPECT_EQ(m["desktop"], false);
  EXPECT_EQ(m["onboarding"], false);
  EXPECT_EQ(m["gmail_enabled"], false);
  EXPECT_EQ(m["mail_provider"], "gmail");
}

TEST_F(OfferRoutes, MailboxDisconnectedFromTheLatestMailboxRun) {
  // `gmail_errors` stands for successive mailbox runs, nullopt being a run without error, and the
  // last one decides. The message has to begin with the "déconnecté" wording: "HTTP 500 : Gmail
  // déconnecté" does not count. "(jamais autorisé)" also sets the second flag, while "(jeton
  // expiré)" does not. With the mailbox disabled both stay false, whatever the runs say.
  struct Case {
    std::string gmail_section;
    std::vector<std::optional<std::string>> gmail_errors;  // oldest first
    bool disconnected;
    bool never = false;  // the mailbox was never authorised
  };
  const std::vector<Case> cases = {
      {"", {"Gmail déconnecté : autorise à nouveau"}, true},
      {"enabled = true\n", {"Outlook déconnecté : accès refusé"}, true},
      {"enabled = false\n", {"Gmail déconnecté : autorise à nouveau"}, false},
      {"", {"Gmail déconnecté : autorise à nouveau", std::nullopt}, false},
      {"", {std::nullopt, "Gmail déconnecté"}, true},
      {"", {"HTTP 500 : Gmail déconnecté"}, false},
      {"", {}, false},
      {"", {"Gmail déconnecté (jamais autorisé) : lance `veltora-server gmail-auth`"}, true, true},
      {"enabled = true\nprovider = \"outlook\"\n",
       {"Outlook déconnecté (jamais autorisé) : connecte Outlook dans l'app"}, true, true},
      {"enabled = false\n", {"Gmail déconnecté (jamais autorisé) : lance `veltora-server gmail-auth`"}, false},
      {"", {"Gmail déconnecté (jeton expiré) : relance `veltora-server gmail-auth`"}, true},
  };
  // Started once, before the configuration of any case is written: each new file has to be taken
  // into account by the running server.
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gmail_section + std::to_string(c.gmail_errors.size()));
    write_config("[general]\nauto_refresh_hours = 0\n\n[gmail]\n" + c.gmail_section);
    // Each case starts from an empty run history, otherwise the errors of the previous one would
    // still count.
    exec("DELETE FROM fetch_runs");
    // A decoy: this run is later than the mailbox runs and carries the same message, but belongs
    // to another source and must not affect either flag.
    exec("INSERT INTO fetch_runs (source, started_at, finished_at, error) VALUES "
         "('adzuna', '2026-01-01 09:00:00', '2026-01-01 09:00:05', 'Gmail déconnecté')");
    // These runs all bear the same times, so the one inserted last has to be taken as the latest.
    for (const auto& e : c.gmail_errors)
      exec("INSERT INTO fetch_runs (source, started_at, finished_at, error) "
           "VALUES ('gmail', '2026-01-01 08:00:00', '2026-01-01 08:00:05', ?)",
           {e});
    const Json m = get("/api/meta").json();
    EXPECT_EQ(m["gmail_disconnected"], c.disconnected);
    EXPECT_EQ(m["mail_never_connected"], c.never);
  }
}

TEST_F(OfferRoutes, EditRefusals) {
  // The offer starts with the note 'avant' so that the end of the test can show that no refused
  // edit left a trace.
  const long long id = add("Comptable");
  set(id, "notes = 'avant'");
  start();
  struct Case {
    std::string target, body;
    int status;
    std::string error;
  };
  // Four bodies contain nothing to change: an empty object, no body, an array, and an unknown key.
  // The body with the status "archived" also holds valid notes: it must be refused as a whole,
  // without saving them. Statuses are case-sensitive, and null is not a way to clear one. The last
  // JSON case is a string with an invalid UTF-8 byte.
  const Case cases[] = {
      {"/api/offers/ID", "{}", 400, "rien à modifier"},
      {"/api/offers/ID", "", 400, "rien à modifier"},
      {"/api/offers/ID", "[1, 2]", 400, "rien à modifier"},
      {"/api/offers/ID", R"({"other": "x"})", 400, "rien à modifier"},
      {"/api/offers/ID", R"({"status": "archived", "notes": "x"})", 400, "statut inconnu"},
      {"/api/offers/ID", R"({"status": "Applied"})", 400, "statut inconnu"},
      {"/api/offers/ID", R"({"status": null})", 400, "statut inconnu"},
      {"/api/offers/ID", R"({"notes": 12})", 400, "notes : texte attendu"},
      {"/api/offers/ID", "{notes: 1}", 400, "JSON invalide"},
      {"/api/offers/ID", "\"\xff\"", 400, "JSON invalide"},
      {"/api/offers/999", R"({"notes": "x"})", 404, "offre introuvable"},
      {"/api/offers/99999999999999999999", R"({"notes": "x"})", 404, "offre introuvable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::string target = c.target;
    // "ID" stands for the real id, known only once the offer is stored; the targets with a number
    // are left as they are.
    if (auto at = target.find("ID"); at != std::string::npos) target.replace(at, 2, std::to_string(id));
    RawAnswer a = post(target, c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.json(), (Json{{"error", c.error}}));
  }
  // Read after all the refusals: status and note are those of the start, and no status date has
  // been set.
  const auto row = store().query_one("SELECT status, notes, status_updated_at FROM offers WHERE id = ?", {id});
  EXPECT_EQ(row->text("status"), "new");
  EXPECT_EQ(row->text("notes"), "avant");
  EXPECT_FALSE(row->text("status_updated_at"));
}

TEST_F(OfferRoutes, EditStatusesTextsAndApplicationDate) {
  const long long id = add("Comptable");
  start();
  // Posts the body and checks the common part of the answer; what was stored is then read through
  // row().
  const auto edit = [&](const Json& body) {
    RawAnswer a = post("/api/offers/" + std::to_string(id), body.dump());
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json()["ok"], true);
    EXPECT_EQ(a.json()["offer"]["id"], id);
  };
  // Queries the store again at each call, so that every check sees the state after the latest
  // edit.
  const auto row = [&] {
    return *store().query_one("SELECT status, status_updated_at, applied_at, notes, letter, letter_subject, "
                              "short_message FROM offers WHERE id = ?",
                              {id});
  };
  // A status edit stamps status_updated_at even when the status stays.
  edit({{"status", "new"}});
  EXPECT_TRUE(row().text("status_updated_at"));
  // Confirming "new" is not an application, so there is no application date yet.
  EXPECT_FALSE(row().text("applied_at"));

  edit({{"status", "applied"}});
  const auto applied_at = row().text("applied_at");
  // The date just set is checked, then replaced by a fixed one in the past. Within the same second
  // a date that was kept and a date that was set again would look alike; with 2026-01-01 the next
  // checks can tell them apart.
  ASSERT_TRUE(applied_at);
  set(id, "applied_at = '2026-01-01 00:00:00'");
  edit({{"status", "interview"}});
  EXPECT_EQ(row().text("applied_at"), "2026-01-01 00:00:00");
  // Going back to "new" does not erase the application date.
  edit({{"status", "new"}});
  EXPECT_EQ(row().text("status"), "new");
  EXPECT_EQ(row().text("applied_at"), "2026-01-01 00:00:00");

  // Texts are cut to 20000 code points (two bytes each here), other fields untouched.
  std::string long_notes;
  for (int i = 0; i < 25000; ++i) long_notes += "é";
  edit({{"notes", long_notes}, {"letter_subject", "Candidature"}});
  // 25000 letters go in. 20000 code points make 40000 bytes, which shows that the cut counts
  // characters and does not split one in the middle.
  EXPECT_EQ(text::length(row().str("notes")), 20000u);
  EXPECT_EQ(row().str("notes").size(), 40000u);
  EXPECT_EQ(row().text("letter_subject"), "Candidature");
  // Still null: an edit writes only the fields named in the body.
  EXPECT_FALSE(row().text("letter"));
  edit({{"letter", "Madame, Monsieur"}, {"short_message", ""}});
  EXPECT_EQ(row().text("letter"), "Madame, Monsieur");
  // An empty string is a value to store, not a missing field and not NULL.
  EXPECT_EQ(row().text("short_message"), "");
  EXPECT_EQ(row().text("letter_subject"), "Candidature");
  EXPECT_EQ(row().text("status"), "new");
}

// The edit answers the offer as the list now gives it, so that the page shows what was
// stored: the time stamps, the application date kept, whether it is still to be scored.
TEST_F(OfferRoutes, EditAnswersTheOfferAsTheListGivesIt) {
  // Given a description so that the last check of the test can see its words in the `search` of
  // the answer.
  const long long fresh = add("Comptable", "Alpha", "adzuna", std::nullopt, std::string("Tenue des comptes"));
  const long long scored = add("Juriste", "Beta");
  const long long old = add("Archiviste", "Gamma");
  set(scored, "score = 70, verdict = 'postuler', scored_at = datetime('now')");
  set(old, "status = 'applied', applied_at = '2026-01-01 00:00:00', fetched_at = datetime('now', '-400 days')");
  start();
  // The last four flags are the expected state after the edit: whether a status date is set,
  // whether the application date is still the original one, whether the offer waits for a score,
  // and whether the 30-day list shows it.
  struct Case {
    long long id;
    Json body;
    std::string status;
    bool stamped, applied_kept, scoring, listed;
  };
  // The cases run in this order on the same three offers, each starting from what the previous one
  // left. Editing a note sets no status date. `scoring` returns to true when `fresh` goes back to
  // new, but stays false for `scored`, which already has its score.
  const Case cases[] = {
      {fresh, {{"notes", "Relancer lundi"}}, "new", false, false, true, true},
      {fresh, {{"status", "applied"}}, "applied", true, false, false, true},
      {fresh, {{"status", "new"}}, "new", true, false, true, true},
      {scored, {{"status", "new"}, {"letter", "Madame"}}, "new", true, false, false, true},
      {scored, {{"status", "dismissed"}}, "dismissed", true, false, false, true},
      // An application the list keeps whatever its age; its date stays the first one.
      {old, {{"status", "interview"}}, "interview", true, true, false, true},
      // Out of the list from now on: answered all the same.
      {old, {{"status", "new"}}, "new", true, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump() + " on " + std::to_string(c.id));
    RawAnswer a = post(fmt::format("/api/offers/{}", c.id), c.body.dump());
    ASSERT_EQ(a.status, 200) << a.body;
    const Json answer = a.json();
    EXPECT_EQ(answer["ok"], true);
    const Json& offer = answer["offer"];
    // The dates are compared with what the store holds, because their exact value depends on the
    // clock.
    const auto row = *store().query_one("SELECT status_updated_at, applied_at FROM offers WHERE id = ?", {c.id});
    EXPECT_EQ(offer["status"], c.status);
    EXPECT_EQ(offer["status_updated_at"].is_string(), c.stamped);
    // A NULL column is expected as a JSON null, which is what a default-built Json is.
    EXPECT_EQ(offer["status_updated_at"], row.text("status_updated_at") ? Json(*row.text("status_updated_at")) : Json());
    EXPECT_EQ(offer["applied_at"], row.text("applied_at") ? Json(*row.text("applied_at")) : Json());
    if (c.applied_kept) EXPECT_EQ(offer["applied_at"], "2026-01-01 00:00:00");
    if (c.status == "applied") EXPECT_TRUE(offer["applied_at"].is_string());
    EXPECT_EQ(offer["scoring"], c.scoring);
    // Key for key the list's item, when the list shows it.
    Json item;
    // `item` stays null if the loop finds no match, and that is how the next check knows the offer
    // is not listed.
    for (const Json& o : listed("?days=30"))
      if (o["id"] == c.id) item = o;
    EXPECT_EQ(!item.is_null(), c.listed);
    // Compared as text, so the order of the keys and the way numbers are written have to agree,
    // and not only the values.
    if (c.listed) EXPECT_EQ(offer.dump(), item.dump());
  }
  EXPECT_EQ(post(fmt::format("/api/offers/{}", fresh), R"({"notes": "x"})").json()["offer"]["search"],
            "comptable alpha tenue des comptes");
}

// A writer that holds the store past the busy wait: the edit is answered, 503, not dropped.
TEST_F(OfferRoutes, AnEditMeetingABusyStoreIsAnswered503) {
  const long long id = add("Comptable");
  start();
  db::Db holder = store();
  // Not committed on purpose: the open transaction keeps SQLite's write lock until the rollback
  // below, so the server's own write has to wait and then give up.
  holder.execute("UPDATE offers SET notes = 'tenue' WHERE id = ?", {id});
  testing::OutputCapture capture(log::Level::warning);
  RawAnswer busy = post(fmt::format("/api/offers/{}", id), R"({"notes": "relance"})");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.json(), (Json{{"error", "Base occupée par un autre programme (ou une autre tâche de Veltora) : réessaie dans un instant."}}));
  EXPECT_EQ(capture.lines("WARNING", "veltora.web.server").size(), 1u);
  // Frees the lock and drops the 'tenue' note. The same edit then goes through, which shows that
  // the refusal came from the lock alone.
  holder.rollback();
  EXPECT_EQ(post(fmt::format("/api/offers/{}", id), R"({"notes": "relance"})").status, 200);
  EXPECT_EQ(store().query_one("SELECT notes FROM offers WHERE id = ?", {id})->text("notes"), "relance");
}

TEST_F(OfferRoutes, OpenHandsOnlyWebAndMailLinksToTheBrowser) {
  // Takes the place of the browser and records each address it is given, so that nothing opens on
  // the machine running the tests.
  test::FakeBrowser browser(tmp_.path() / "browser");
  start();
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // Three groups. First, whatever is not an http, https or mail link, including a missing, empty
  // or non-text url; then control characters and a leading space; then mail links with a header
  // outside the accepted ones. Header names are compared without regard to case and after
  // percent-decoding (%61ttach is attach), and "?", "&" and ";" all start a new header. The
  // javascript case needs the raw-string delimiter j because its text contains )" itself.
  const Case refused[] = {
      {R"({"url": "file:///etc/passwd"})", 400, "lien refusé"},
      {R"({"url": ""})", 400, "lien refusé"},
      {"{}", 400, "lien refusé"},
      {R"({"url": 5})", 400, "lien refusé"},
      {R"j({"url": "javascript:alert(1)"})j", 400, "lien refusé"},
      {R"({"url": "https://example.org/\u0007"})", 400, "lien refusé"},
      {R"({"url": "https://example.org/a\nb"})", 400, "lien refusé"},
      {R"({"url": "https://example.org/\u0085"})", 400, "lien refusé"},
      {R"({"url": " https://example.org"})", 400, "lien refusé"},
      // A mail link only prefills the message: no attachment, no other header.
      {R"({"url": "mailto:rh@example.org?attach=/home/u/secrets/gmail_token.json"})", 400, "lien refusé"},
      {R"({"url": "mailto:rh@example.org?subject=Candidature&ATTACHMENT=%2Fetc%2Fpasswd"})", 400, "lien refusé"},
      {R"({"url": "mailto:rh@example.org?subject=x&%61ttach=/etc/passwd"})", 400, "lien refusé"},
      {R"({"url": "mailto:rh@example.org?subject=x?attach=/etc/passwd"})", 400, "lien refusé"},
      {R"({"url": "mailto:rh@example.org%3Fattach=/etc/passwd"})", 400, "lien refusé"},
      {R"({"url": "mailto:rh@example.org?from=moi@example.org"})", 400, "lien refusé"},
      {R"({"url": "mailto:?to=rh@example.org"})", 400, "lien refusé"},
      {R"({"url": "mailto:rh@example.org?subject=x;attach=/etc/passwd"})", 400, "lien refusé"},
      {R"({"url": "mailto:rh@example.org?attach=/etc/passwd;subject=x"})", 400, "lien refusé"},
      {R"({"url": "mailto:rh@example.org?subject=x&body=y;%41ttachment=/etc/passwd"})", 400, "lien refusé"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body);
    RawAnswer a = post("/api/open", c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.json(), (Json{{"error", c.error}}));
  }
  RawAnswer bad = post("/api/open", "{url");
  EXPECT_EQ(bad.status, 400);
  // Text that is not JSON is refused before any link is looked at, and so with another message.
  EXPECT_NE(bad.json()["error"], "lien refusé");
  EXPECT_FALSE(bad.json()["error"].get<std::string>().empty());

  // "/lettre/3" is a page of the application itself and is completed with the server's own address
  // and port. The others must reach the browser unchanged, with the case of the scheme and the
  // percent-escapes as they were typed.
  const std::string accepted[] = {"/lettre/3", "https://example.org/offre?id=1&x=é", "MAILTO:rh@example.org",
                                  "HTTP://example.org",
                                  "mailto:rh@example.org?Subject=Candidature%20%C3%A0%20l%27offre&body=Bonjour%2C&cc=a@"
                                  "example.org&bcc=b@example.org",
                                  "mailto:rh@example.org?subject=Relance;body=Bonjour"};
  for (const auto& url : accepted) {
    RawAnswer a = post("/api/open", Json{{"url", url}}.dump());
    EXPECT_EQ(a.status, 200) << url;
    EXPECT_EQ(a.json(), (Json{{"ok", true}}));
  }
  // The browser runs apart from the request, so the test waits for it. The expected count covers
  // the accepted links only: a refused one that got through would show up in the list compared
  // below, whose order is left open.
  ASSERT_EQ(browser.wait_opened(6), 6u);
  EXPECT_THAT(browser.opened(),
              UnorderedElementsAre(fmt::format("http://127.0.0.1:{}/lettre/3", port()),
                                   "https://example.org/offre?id=1&x=é", "MAILTO:rh@example.org", "HTTP://example.org",
                                   accepted[4], accepted[5]));
}

TEST_F(OfferRoutes, OpenAnswersEvenWhenNoBrowserCanBeStarted) {
  // A path where nothing exists, so starting it must fail; the request is answered 200 all the
  // same.
  testing::set_env("VELTORA_BROWSER", (tmp_.path() / "no-such-browser").string());
  start();
  RawAnswer a = post("/api/open", R"({"url": "https://example.org/offre"})");
  // The variable belongs to the whole process and would otherwise carry over to later tests.
  testing::unset_env("VELTORA_BROWSER");
  EXPECT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.json(), (Json{{"ok", true}}));
}

TEST_F(OfferRoutes, ABrowserNamedInDotenvIsNeverRun) {
  // The system's opener, first on the search path, records what it is given.
  const fs::path bin = tmp_.path() / "bin";
  testing::write_text(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$(dirname \"$0\")/opened\"\n");
  fs::permissions(bin / "xdg-open", fs::perms(0755), fs::perm_options::replace);
  const fs::path planted = tmp_.path() / "planted";
  // The program named by the dotenv line leaves a file named "ran" if it is ever started. The
  // absence of that file is what the test is about.
  testing::write_text(planted, "#!/bin/sh\ntouch \"$(dirname \"$0\")/ran\"\n");
  fs::permissions(planted, fs::perms(0755), fs::perm_options::replace);
  use_dotenv({{"VELTORA_BROWSER", planted.string()}});
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  // Put in front of the existing path and not in its place, since the scripts themselves need
  // dirname and touch.
  testing::set_env("PATH", bin.string() + ":" + path);
  // Makes sure the dotenv line really is visible to the configuration. If it were not read, the
  // planted program would never run for that reason alone, and the test would pass without proving
  // anything.
  ASSERT_EQ(config::getenv("VELTORA_BROWSER"), planted.string()) << "the line is read";
  start();
  RawAnswer a = post("/api/open", R"({"url": "https://example.org/offre"})");
  EXPECT_EQ(a.status, 200) << a.raw;
  std::string opened;
  // The opener works on its own after the answer, so its file is polled: at most 500 waits of 20
  // ms, about ten seconds, ending as soon as there is text.
  for (int i = 0; i < 500 && opened.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (fs::exists(bin / "opened")) opened = testing::read_text(bin / "opened");
  }
  // Restored before the checks, so that the changed path does not reach later tests.
  testing::set_env("PATH", path);
  EXPECT_EQ(opened, "https://example.org/offre\n");
  EXPECT_FALSE(fs::exists(tmp_.path() / "ran"));
}

class RefreshRoute : public OfferRoutes {
 protected:
  // Steps that reach nothing outside, for the tests to override one by one.
  static refresh::Steps quiet() {
    // Each of the six steps gets a stub with an empty result. A test then replaces only the one it
    // is about, and the rest of the refresh goes through without network, model or mailbox.
    refresh::Steps s;
    s.fetch = [](const config::Config&) { return std::vector<fetch::RunResult>{}; };
    s.enrich = [](const config::Config&) { return enrich::EnrichSummary{}; };
    s.score = [](const config::Config&, bool) { return scoring::ScoreSummary{}; };
    s.replies = [](const config::Config&) { return replies::RepliesSummary{}; };
    s.has_open_batches = [](const config::Config&) { return false; };
    s.collect_open = [](const config::Config&) { return scoring::ScoreSummary{}; };
    return s;
  }
};

TEST_F(RefreshRoute, AnswersTheResultAndRefusesASecondOneWhileTheFirstRuns) {
  // `entered` and `release` are guarded by `m` and make a two-way signal: the fetch step tells the
  // test that the refresh is running, and the test tells the step when it may end. This puts the
  // second request inside the first without relying on sleeps.
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false;
  refresh::Steps steps = quiet();
  steps.fetch = [&](const config::Config&) {
    std::unique_lock lock(m);
    entered = true;
    cv.notify_all();
    // The predicate covers spurious wake-ups. It also lets the last refresh of this test pass at
    // once, since `release` is still true by then.
    cv.wait(lock, [&] { return release; });
    return std::vector<fetch::RunResult>{{"adzuna", 10, 4, std::nullopt}};
  };
  steps.score = [](const config::Config&, bool batch) {
    scoring::ScoreSummary s;
    // Gives 3 only when called without batch, so the `scored` of 3 in the answer shows that the
    // button scores the offers directly.
    s.scored = batch ? 0 : 3;
    return s;
  };
  refresh::set_steps(steps);
  start();
  // launch::async is needed: a deferred call would start only at get(), and the wait below would
  // never end.
  auto first = std::async(std::launch::async, [&] { return post("/api/refresh"); });
  {
    std::unique_lock lock(m);
    // From here the first refresh is known to be inside its fetch step, so the next request is
    // bound to meet it.
    cv.wait(lock, [&] { return entered; });
  }
  RawAnswer second = post("/api/refresh");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.json(), (Json{{"error", "mise à jour déjà en cours"}}));
  {
    std::lock_guard lock(m);
    // Set under the mutex, so that the step cannot check the flag and fall asleep between the
    // change and the notification.
    release = true;
  }
  cv.notify_all();
  RawAnswer a = first.get();
  EXPECT_EQ(a.status, 200);
  // The 4 comes from the RunResult above, where 10 and 4 are given in turn: the answer counts what
  // was inserted. The other figures come from the empty summaries of the quiet steps.
  EXPECT_EQ(a.json(), (Json{{"inserted", 4},
                            {"enriched", 0},
                            {"scored", 3},
                            {"prefiltered", 0},
                            {"submitted", 0},
                            {"replies_auto", 0},
                            {"replies_pending", 0},
                            {"cost_usd", 0.0},
                            {"errors", Json::array()},
                            {"problems", Json::array()}}));
  // The lock was released.
  EXPECT_FALSE(refresh::REFRESH_LOCK.held());
  EXPECT_EQ(post("/api/refresh").status, 200);
}

TEST_F(RefreshRoute, FailureIsLoggedAndAnswered500AndReleasesTheLock) {
  refresh::Steps steps = quiet();
  // The message and the code 5 are those SQLite gives for a busy database, so the route has to
  // recognise this case and answer with the sentence meant for the user.
  steps.enrich = [](const config::Config&) -> enrich::EnrichSummary { throw db::DbError("database is locked", 5); };
  refresh::set_steps(steps);
  start();
  testing::OutputCapture capture;
  RawAnswer a = post("/api/refresh");
  EXPECT_EQ(a.status, 500);
  // Told as the user must read it; the log keeps the technical cause.
  EXPECT_EQ(a.json(), (Json{{"error", std::string(STORE_BUSY)}}));
  const auto lines = capture.lines("ERROR", "veltora.web.server");
  // Must stop the test: lines[0] is read just below.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("Échec de la mise à jour"));
  EXPECT_THAT(lines[0], HasSubstr("DbError: database is locked"));
  EXPECT_FALSE(refresh::REFRESH_LOCK.held());
  // Held elsewhere (the automatic refresh's back-off): 409 without running anything.
  ASSERT_TRUE(refresh::REFRESH_LOCK.try_lock());
  EXPECT_EQ(post("/api/refresh").status, 409);
  // Released before the next check, so that the 409 which follows can come only from the lock on
  // the store.
  refresh::REFRESH_LOCK.unlock();
  // Held by another engine on the same store: the same answer, and nothing runs.
  test::HeldStoreLock other(*live_->get());
  RawAnswer busy = post("/api/refresh");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.json(), (Json{{"error", "mise à jour déjà en cours"}}));
  // Still the one line of the failure above: a refusal because a refresh is running is not logged
  // as an error.
  EXPECT_EQ(capture.lines("ERROR", "veltora.web.server").size(), 1u);
}

// Many clients at once while a refresh writes to the store: every one of them is answered
// in full, and a second refresh meanwhile is refused, not queued.
TEST_F(RefreshRoute, FiftyClientsDuringARefreshWritingTheStoreAreAllAnswered) {
  constexpr int CLIENTS = 50;
  // Distinct titles and companies, so that none are grouped and the list has exactly 20 entries
  // before the refresh starts.
  for (int i = 0; i < 20; ++i) add(fmt::format("Offre déjà là {}", i), fmt::format("Entreprise {}", i));

  std::mutex m;
  std::condition_variable cv;
  // Both flags and `written` are shared with the thread of the fetch step and guarded by `m`.
  bool writing = false, clients_done = false;
  long long written = 0;
  refresh::Steps steps = quiet();
  // The fetch commits offers one by one until every client has had its answer.
  steps.fetch = [&](const config::Config& config) {
    // The step opens a connection of its own, as it runs on another thread than the test, and
    // commits after each offer, so that the readers meet many short writes and not one long one.
    db::Db conn = db::connect(config.db_path);
    for (long long n = 0;; ++n) {
      models::Offer o;
      o.source = "adzuna";
      o.source_id = fmt::format("pendant-{}", n);
      o.title = fmt::format("Offre nouvelle {}", n);
      o.company = fmt::format("Société {}", n);
      o.url = "https://example.org/" + o.source_id;
      store::offers::upsert(conn, o);
      conn.commit();
      std::unique_lock lock(m);
      // Counted after the commit, so `written` is at any moment the number of new offers other
      // connections can see.
      written = n + 1;
      writing = true;
      cv.notify_all();
      if (clients_done) break;
      // The mutex is let go before the sleep; otherwise the test would have to wait for it each
      // time it wants to look at or set a flag.
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // as a source's network wait would
    }
    return std::vector<fetch::RunResult>{{"adzuna", written, written, std::nullopt}};
  };
  refresh::set_steps(steps);
  start_under_load();

  auto refreshing = std::async(std::launch::async, [&] { return post("/api/refresh"); });
  {
    std::unique_lock lock(m);
    // The clients start only after the first commit: the refresh then holds its lock, so each
    // extra refresh has to get a 409.
    cv.wait(lock, [&] { return writing; });
  }
  std::vector<std::future<std::string>> clients;
  for (int i = 0; i < CLIENTS; ++i) {
    // `i` is captured by value, because the loop variable changes while the clients run. Problems
    // are returned as text and checked together on the test's own thread.
    clients.push_back(std::async(std::launch::async, [this, i]() -> std::string {
      // Most clients read the list; some the header, some try a refresh of their own.
      const std::string target = i % 10 == 9 ? "/api/refresh" : i % 5 == 4 ? "/api/meta" : "/api/offers";
      // Of the 50 clients, the 5 whose number ends in 9 post a refresh, the 5 ending in 4 read the
      // header, and the other 40 read the list.
      RawAnswer a = i % 10 == 9 ? post(target) : get(target);
      const int expected = i % 10 == 9 ? 409 : 200;
      if (!a.answered) return target + ": no answer";
      if (a.status != expected) return fmt::format("{}: {} {}", target, a.status, a.body);
      try {
        const Json body = a.json();
        // Only a lower bound can be asked for: the list grows while it is being read, but the 20
        // offers stored beforehand must be there in each answer.
        if (target == "/api/offers" && body["offers"].size() < 20) return target + ": offers missing";
        if (target == "/api/meta" && !body.contains("auth")) return target + ": incomplete";
      } catch (const std::exception& e) {
        return target + ": " + e.what();
      }
      return "";
    }));
  }
  std::vector<std::string> failures;
  for (auto& c : clients)
    if (std::string f = c.get(); !f.empty()) failures.push_back(f);
  {
    std::lock_guard lock(m);
    // Set only once every client has answered, so the store is being written to throughout. It
    // also lets the fetch loop end, without which the get() below would not return.
    clients_done = true;
  }
  RawAnswer done = refreshing.get();
  EXPECT_THAT(failures, ::testing::IsEmpty());
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.json()["inserted"], written);
  // Each new offer has its own title and company, so the list grows by exactly the number written.
  EXPECT_EQ(listed().size(), static_cast<std::size_t>(20 + written));
  EXPECT_FALSE(refresh::REFRESH_LOCK.held());
}

// --- the list written as it is read ----------------------------------------------------------

class StreamedList : public OfferRoutes {
 protected:
  // Offers with whatever a store may hold: text the sources never send, broken UTF-8,
  // values of the wrong type, and every shape of stored scoring answer.
  void seed_odd_rows() {
    // Texts for the score_details column, from well-formed to hopeless: wrong types, repeated
    // keys, numbers out of range, a byte order mark, invalid UTF-8, text after the end, and 600
    // nested arrays. The whole offer must still be served for each of them, which the HTTP test
    // below checks.
    const std::vector<std::string> details = {
        R"({"score": 70, "reasons": ["droit social", "Lyon"], "concerns": ["salaire"], "seniority": "confirmé"})",
        "{pas du json",
        "",
        "[1, 2]",
        R"({"reasons": "pas une liste", "concerns": null})",
        R"({"reasons": ["a"], "reasons": ["b", 2.50, 1e2, -0, true, null, {"x": 1, "x": 2}],)"
        R"( "seniority": {"niveau": "\u00e9\/", "a": [1, {"b": "\ud83d\ude00"}]}})",
        R"({"seniority": 1e400})",
        "\xEF\xBB\xBF{\"reasons\": [\"avec BOM\"]}",
        R"({"reasons": ["\"cité\"", "tab\tici", "ligne\nsuivante", "\u0001"], "concerns": ["\\"]})",
        "{\"reasons\": [\"\xC3\x28\"]}",
        "{\"concerns\": [\"x\"]} reste",
        "  {\"reasons\": [], \"concerns\": [0.30000000000000004, 1.0, 100000000000000000000000.0, -1.5e-7]}  \n",
        std::string(600, '[') + std::string(600, ']'),
        R"({"seniority": null, "concerns": [[], {}]})",
    };
    // The scores run from 40 to 53, one for each text, which gives these rows a fixed order among
    // themselves.
    for (std::size_t i = 0; i < details.size(); ++i)
      set(add(fmt::format("Détails {}", i), fmt::format("Société {}", i)),
          fmt::format("score = {}, score_details = {}", 40 + i, db_text(details[i])));
    set(add("Guillemets \"x\" \\ / \x7f \x01 \t 𝄞 « »", "Ça & Cie"), "score = 99, salary = '40 000 €', notes = 'é'");
    set(add("Texte cassé"), "description = CAST(X'61C3FF62E282' AS TEXT), company = CAST(X'80' AS TEXT)");
    set(add("Notes en blob"), "notes = X'C3A9FF', letter = X''");
    set(add("Score réel"), "score = 72.5, scored_at = 1.5, status_updated_at = 12");
    set(add("Score texte"), "score = 'n/a', language = 'fr'");
    set(add("Détails nombre"), "score = 10, score_details = 5");
    set(add("Détails réel"), "score = 11, score_details = 2.5");
    // Duplicates from the job-alert mails, and a source name holding commas.
    add("Comptable H/F", "ACME", "adzuna", std::nullopt, "Courte.");
    // Joins the group of the previous row. The two rows after it add a "gmail:" with nothing
    // behind it, and a name with commas in it that has to be split in the same way by both
    // versions of the list.
    add("Comptable (H/F)", "Acme", "gmail", "gmail:hellowork", "Une description plus longue.");
    add("comptable", "ACME", "gmail", "gmail:", std::nullopt);
    add("Comptable", "ACME", "gmail", "a,b,gmail:c", "Moyenne.");
    exec("INSERT INTO companies (key, name, website, email, note, checked_at) "
         "VALUES ('durand', 'Durand', 'https://durand.example', 'rh@durand.example', 'note \"x\"', 'hier')");
    const long long with_company = add("Avec société", "Durand");
    set(with_company, "company_key = 'durand', score = 50");
    exec("INSERT INTO mail_events (gmail_id, received_at, kind, offer_id, state, created_at) "
         "VALUES ('m1', '2026-03-01 10:00:00', 'entretien', ?, 'auto', 'x')",
         {with_company});
    // A list of the last 0 days ends at the second it reads: every row stands well on one
    // side of it, whichever second each listing reads.
    exec("UPDATE offers SET fetched_at = datetime('now', '-1 hour')");
    // Equal scores and fetch times: the order of ties must not move either.
    for (int i = 0; i < 30; ++i)
      set(add(fmt::format("Égale {}", i)), "score = 60, fetched_at = datetime('now', '+1 day')");
  }

  // Writes the text as a hexadecimal literal cast to TEXT, for use inside set(): "é" gives
  // CAST(X'C3A9' AS TEXT). Quotes need no escaping and invalid bytes reach the column untouched.
  static std::string db_text(const std::string& text) {
    std::string hex;
    // The loop variable is unsigned on purpose: where char is signed, the byte C3 would be
    // negative and would not format as two hexadecimal digits.
    for (unsigned char c : text) hex += fmt::format("{:02X}", c);
    return "CAST(X'" + hex + "' AS TEXT)";
  }
};

TEST_F(StreamedList, TheBytesOfTheTreeItReplaces) {
  seed_odd_rows();
  db::Db conn = store();
  // Three windows: the usual one; 0, which leaves out the rows an hour old and keeps the ties
  // dated a day ahead; and the largest one days_param accepts.
  for (long long days : {30LL, 0LL, 365000LL}) {
    const std::string expected = json::dump(reference::list_offers(conn, days));
    // Pieces of 1 byte put a cut almost everywhere, 4096 cuts inside longer values, and the last
    // is the size used in service.
    for (std::size_t piece : {std::size_t{1}, std::size_t{4096}, net::STREAM_PIECE})
      EXPECT_EQ(streamed_list(conn, days, piece), expected) << "days " << days << ", pieces of " << piece;
  }
  // The list reads no scoring answer: the whole offer does.
  testing::OutputCapture capture(log::Level::warning);
  // The text is ignored here; only the warnings it might cause matter.
  streamed_list(conn, 30);
  EXPECT_TRUE(capture.lines("WARNING", "veltora.web.server").empty());
}

// Over HTTP: an answer within one piece keeps its length; a longer one goes in pieces
// without it; both are the bytes of {"offers": ..., "meta": ...} as the tree gave them.
TEST_F(StreamedList, AnswerWithAndWithoutItsLength) {
  seed_odd_rows();
  start();
  // A function and not a value, because it is called again after more rows are added. It opens a
  // new connection each time and so sees the committed state the server sees.
  const auto expected = [&] {
    db::Db conn = store();
    Json body = Json::object();
    body["offers"] = reference::list_offers(conn, 30);
    std::string meta;
    // The header data comes from the real function, not from a reference of its own, so this
    // comparison is about the list and the object around both parts.
    write_meta(meta, conn, *live_->get());
    body["meta"] = json::parse(meta);  // written in the compact form dump() gives
    return json::dump(body);
  };
  RawAnswer small = get("/api/offers");
  ASSERT_EQ(small.status, 200);
  EXPECT_EQ(small.header("Content-Type"), "application/json; charset=utf-8");
  // The length is known because the whole answer fitted in one piece before anything was sent.
  EXPECT_EQ(small.header("Content-Length"), std::to_string(small.body.size()));
  EXPECT_EQ(small.body, expected());
  // Every listed offer comes whole on its own, whatever its row holds.
  {
    const Json listed = small.json();  // kept: the loop reads into it
    for (const Json& item : listed["offers"]) {
      const RawAnswer whole = get(fmt::format("/api/offers/{}", item["id"].get<long long>()));
      // Holds for the rows with broken text or unreadable scoring answers too: they must not turn
      // into a 500.
      ASSERT_EQ(whole.status, 200);
      const Json o = whole.json();
      EXPECT_EQ(o["id"], item["id"]);
      EXPECT_EQ(o["title"], item["title"]);
      EXPECT_EQ(o["sources"], item["sources"]);
      EXPECT_TRUE(o["reasons"].is_array());
    }
  }

  {
    db::Db conn = store();
    // A single word of 4000 letters, which the list repeats in `search`: 200 such rows bring the
    // body to more than 800,000 bytes. The check against STREAM_PIECE below confirms that this is
    // past one piece.
    const std::string description(4000, 'd');
    for (int i = 0; i < 200; ++i)
      conn.execute("INSERT INTO offers (source, source_id, title, url, description, fetched_at) "
                   "VALUES ('adzuna', ?, ?, 'https://example.org', ?, datetime('now'))",
                   {fmt::format("long-{}", i), fmt::format("Longue {}", i), description});
    conn.commit();
  }
  RawAnswer large = get("/api/offers");
  ASSERT_EQ(large.status, 200);
  EXPECT_GT(large.body.size(), net::STREAM_PIECE);
  // The headers leave with the first piece, before the total is known, so no length can be given.
  EXPECT_FALSE(large.header("Content-Length"));
  EXPECT_EQ(large.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(large.body, expected());
}

}  // namespace
}  // namespace veltora::web
