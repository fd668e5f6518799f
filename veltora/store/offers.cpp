/*
 * Reads and writes job offers through each stage of their life: fetching, scoring, description,
 * letters, contact search, replies and figures. A row whose duplicate_of is NULL is canonical and
 * the others point to theirs; upsert chooses that link, and the work queues, the list and the
 * figures then keep to canonical rows. Empty columns serve as queue marks: a missing score,
 * enriched_at or contact_checked_at selects an offer for work, and the matching setter takes it
 * out. The search text is derived from five other columns, so a change to these is followed by
 * refresh_search_text.
 */
#include "veltora/store/offers.hpp"

#include "veltora/places.hpp"
#include "veltora/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <stdexcept>

namespace veltora::store::offers {

// --- Fetching, scoring, enrichment, letters, listing ----------------------------------

namespace {

// The parameter refers to the caller's string, which must live until the statement has run. That
// is why upsert keeps its computed texts in named locals; a temporary made inside the call's
// argument list lasts just long enough.
db::Param borrow(const std::string& v) { return db::Borrowed{v}; }
// An absent value is bound as NULL and not as an empty text, which the COALESCE of an update would
// treat as a value.
db::Param borrow(const std::optional<std::string>& v) { return v ? borrow(*v) : db::Param(nullptr); }

std::string_view view(const std::optional<std::string>& v) { return v ? std::string_view(*v) : std::string_view(); }

// The search text of the offer `id` made again when a change of its texts left it none
// (the store's trigger offers_search_text_stale).
void refresh_search_text(db::Db& db, long long id) {
  // The words are kept until the SELECT is over and written afterwards. When the stored search
  // text still stands, the SELECT gives no row and nothing is written.
  std::optional<std::string> words;
  db.each_row("SELECT title, company, location, contract_type, description FROM offers "
              "WHERE id = ? AND search_text IS NULL",
              {id}, [&](const db::Cursor& row) {
                words = text::folded_words({row.text(0), row.text(1), row.text(2), row.text(3), row.text(4)});
              });
  if (words) db.execute("UPDATE offers SET search_text = ? WHERE id = ?", {*words, id});
}

}  // namespace

// The same five texts in the same order as in the two statements above and below, so that an offer
// gets the same words whichever path makes them.
std::string search_text(const models::Offer& o) {
  return text::folded_words({o.title, view(o.company), view(o.location), view(o.contract_type), view(o.description)});
}

long long fill_search_texts(db::Db& db) {
  // A few hundred at a time, in the order of their ids: a large store's words are never all
  // held at once, and no row is written while the statement that reads it steps.
  long long count = 0, after = 0;
  // With 1200 offers to fill, the pages hold 500, 500 and 200 rows; the fourth is empty and ends
  // the loop with 1200.
  for (;;) {
    std::vector<std::pair<long long, std::string>> filled;
    db.each_row("SELECT id, title, company, location, contract_type, description FROM offers "
                "WHERE search_text IS NULL AND id > ? ORDER BY id LIMIT 500",
                {after}, [&](const db::Cursor& row) {
                  filled.emplace_back(row.integer(0), text::folded_words({row.text(1), row.text(2), row.text(3),
                                                                          row.text(4), row.text(5)}));
                });
    if (filled.empty()) return count;
    for (const auto& [id, words] : filled) db.execute("UPDATE offers SET search_text = ? WHERE id = ?", {words, id});
    count += static_cast<long long>(filled.size());
    // The next page starts after the last id read, so the loop moves forward whatever became of
    // the rows just written.
    after = filled.back().first;
  }
}

// The link to a duplicate is chosen at insertion only: completing a known row leaves its title,
// url, raw data, fingerprint and duplicate_of as they were.
bool upsert(db::Db& db, const models::Offer& o) {
  std::optional<std::string> published;
  if (o.published_at) published = o.published_at->isoformat();
  // The lookups read their one value off the statement, without making rows; the offer's
  // texts are bound where they are, without a copy.
  std::optional<long long> existing;
  db.each_row("SELECT id FROM offers WHERE source = ? AND source_id = ?", {borrow(o.source), borrow(o.source_id)},
              [&](const db::Cursor& row) { existing = row.integer(0); });
  // In each COALESCE the stored value comes first, so a stored salary wins over a new one; a
  // stored empty text counts as a value and stays. Numbered parameters let the description, ?6, be
  // bound once and used several times.
  if (existing) {
    // Only gaps are filled; a description replaces the stored one, but an empty one never
    // erases a stored text.
    db.execute(
        "UPDATE offers SET "
        "company = COALESCE(company, ?1), "
        "location = COALESCE(location, ?2), "
        "contract_type = COALESCE(contract_type, ?3), "
        "salary = COALESCE(salary, ?4), "
        "published_at = COALESCE(published_at, ?5), "
        "description = CASE WHEN ?6 IS NULL THEN description "
        "  WHEN ?6 = '' AND description IS NOT NULL AND description <> '' THEN description "
        "  ELSE ?6 END "
        "WHERE id = ?7",
        {borrow(o.company), borrow(o.location), borrow(o.contract_type), borrow(o.salary), borrow(published),
         borrow(o.description), *existing});
    // Comes after the UPDATE, since it acts on the search text that a changed description has
    // emptied.
    refresh_search_text(db, *existing);
    return false;
  }
  std::optional<long long> duplicate_of;
  const auto fp = o.fingerprint();
  // No place means either no location or one that gives no department; both take the first branch
  // below. An offer without a fingerprint takes neither branch and becomes canonical.
  const auto place = o.location ? places::offer_department(*o.location) : std::nullopt;
  if (fp && !place) {
    // A place that cannot be located goes with the first offer of its fingerprint.
    db.each_row("SELECT MIN(id) AS id FROM offers WHERE fingerprint = ? AND duplicate_of IS NULL", {borrow(*fp)},
                [&](const db::Cursor& row) {
                  // MIN over no rows still yields one row, holding NULL: duplicate_of must then
                  // stay none.
                  if (row.type(0) != db::Cursor::Type::null) duplicate_of = row.integer(0);
                });
  } else if (fp) {
    // The first offer of the fingerprint whose group stands in no other department.
    std::set<long long> canonicals, elsewhere;
    // Duplicates are read along with canonical rows, because a single located duplicate is enough
    // to place its whole group in another department.
    db.each_row("SELECT id, duplicate_of, location FROM offers WHERE fingerprint = ?", {borrow(*fp)},
                [&](const db::Cursor& row) {
                  // A group is named by its canonical id: the row's own id, or the one it points
                  // to.
                  const long long group =
                      row.type(1) == db::Cursor::Type::null ? row.integer(0) : row.integer(1);
                  // Noted before the test on the location, so that a canonical offer without one
                  // can still be joined.
                  if (row.type(1) == db::Cursor::Type::null) canonicals.insert(group);
                  if (row.type(2) == db::Cursor::Type::null) return;
                  const auto there = places::offer_department(row.text(2));
                  if (there && *there != *place) elsewhere.insert(group);
                });
    // The set gives the ids in ascending order, so the oldest id that fits wins. If canonical 3
    // stands in department A and 8 in B, a new offer in B skips 3 and joins 8, while one in C
    // finds both elsewhere and becomes canonical itself.
    for (const long long id : canonicals)
      if (!elsewhere.contains(id)) {
        duplicate_of = id;
        break;
      }
  }
  // Static, so that the reference below stays valid, and const like o.raw, so that the choice
  // between the two makes no copy. A null raw is thus stored as an empty object.
  static const json::Json no_raw = json::Json::object();
  const json::Json& raw = o.raw.is_null() ? no_raw : o.raw;  // read in place, not copied
  // A raw_text given with the offer is stored as it is, and the JSON is then not written out at
  // all.
  const std::string raw_text = o.raw_text ? std::string() : json::dump_spaced(raw);
  const std::string fetched_at = db::now();
  // Status, score and the other columns not named here start from the schema's defaults.
  db.execute(
      "INSERT INTO offers (source, source_id, via, title, company, location, description, url, contract_type, "
      "salary, published_at, fetched_at, fingerprint, duplicate_of, raw, search_text) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {borrow(o.source), borrow(o.source_id), borrow(o.via), borrow(o.title), borrow(o.company), borrow(o.location),
       borrow(o.description), borrow(o.url), borrow(o.contract_type), borrow(o.salary), borrow(published),
       borrow(fetched_at), borrow(fp), duplicate_of, borrow(o.raw_text ? *o.raw_text : raw_text),
       borrow(o.search_text ? *o.search_text : search_text(o))});
  return true;
}

std::optional<db::Row> find_by_source(db::Db& db, std::string_view source, std::string_view source_id) {
  return db.query_one("SELECT id, duplicate_of FROM offers WHERE source = ? AND source_id = ?", {source, source_id});
}

// The condition on the status leaves an offer that has moved on, say to 'applied', untouched. The
// score and verdict are kept, so a scored offer is not scored again.
void restore_dismissed(db::Db& db, long long offer_id) {
  db.execute("UPDATE offers SET status = 'new', status_updated_at = ? WHERE id = ? AND status = 'dismissed'",
             {db::now(), offer_id});
}

// The empty batch mark ties this to two setters: set_scoring_batch takes an offer out of the
// selection, and clear_scoring_batch lets it back in as long as it has no score.
const std::string_view TO_SCORE_SQL =
    "SELECT o.*, g.best_description, g.sources "
    "FROM offers o JOIN offer_groups g ON g.offer_id = o.id "
    "WHERE o.duplicate_of IS NULL AND o.status = 'new' AND o.score IS NULL "
    "AND (o.scoring_batch IS NULL OR o.scoring_batch = '') "
    "ORDER BY o.fetched_at DESC, o.id DESC LIMIT ?";

std::vector<db::Row> to_score(db::Db& db, long long limit) { return db.query(TO_SCORE_SQL, {limit}); }

// scoring_batch is left as it is: the offer stays in in_scoring_batch's answer until
// clear_scoring_batch runs.
void set_score(db::Db& db, long long offer_id, long long score, const std::string& verdict,
               const std::optional<std::string>& language, const std::string& details) {
  db.execute("UPDATE offers SET score = ?, verdict = ?, language = ?, score_details = ?, scored_at = ? WHERE id = ?",
             {score, verdict, language, details, db::now(), offer_id});
}

// A score of 0, unlike NULL, takes the offer out of to_score. With the verdict 'ecarter' it also
// counts as dismissed in the figures while its status is 'new'.
void set_prefiltered(db::Db& db, long long offer_id, const std::string& details) {
  db.execute("UPDATE offers SET score = 0, verdict = 'ecarter', score_details = ?, scored_at = ? WHERE id = ?",
             {details, db::now(), offer_id});
}

void set_scoring_batch(db::Db& db, long long offer_id, const std::string& batch_id) {
  db.execute("UPDATE offers SET scoring_batch = ? WHERE id = ?", {batch_id, offer_id});
}

void clear_scoring_batch(db::Db& db, long long offer_id) {
  db.execute("UPDATE offers SET scoring_batch = NULL WHERE id = ?", {offer_id});
}

std::vector<long long> in_scoring_batch(db::Db& db, const std::string& batch_id) {
  std::vector<long long> ids;
  for (const auto& row : db.query("SELECT id FROM offers WHERE scoring_batch = ?", {batch_id}))
    ids.push_back(*row.integer("id"));
  return ids;
}

std::optional<std::string> last_scored_at(db::Db& db) {
  // Read at every header request: stepped without a row copied.
  std::optional<std::string> t;
  // MAX gives one row even on an empty table, with NULL in it, which leaves t none.
  db.each_row("SELECT MAX(scored_at) AS t FROM offers", {}, [&](const db::Cursor& row) { t = row.text_or_none(0); });
  return t;
}

// trim is given the codes of space, tab, line feed, carriage return, form feed and vertical tab:
// SQLite's trim removes only spaces by default, and a description made of line breaks would pass
// for a real one.
const std::string_view TO_DESCRIBE_SQL =
    "SELECT o.id, o.url, COALESCE(NULLIF(o.via, ''), o.source) AS source FROM offers o "
    "JOIN offer_groups g ON g.offer_id = o.id "
    "WHERE o.duplicate_of IS NULL AND (o.enriched_at IS NULL OR o.enriched_at = '') "
    // An offer with its own description has one in its group: only the others read it.
    "AND (o.description IS NULL OR trim(o.description, char(32, 9, 10, 13, 12, 11)) = '') "
    "AND g.best_description IS NULL "
    "ORDER BY o.fetched_at DESC, o.id DESC";

std::vector<db::Row> to_describe(db::Db& db) { return db.query(TO_DESCRIBE_SQL); }

// Marks the attempt and not its success: an offer for which nothing was found leaves to_describe
// too, instead of being tried at each run.
void set_enriched(db::Db& db, long long offer_id) {
  db.execute("UPDATE offers SET enriched_at = ? WHERE id = ?", {db::now(), offer_id});
}

// Clearing the score is what queues the offer for to_score again. The condition on 'new' keeps the
// score of an offer already applied to or dismissed. enriched_at is not touched here; set_enriched
// stamps it.
void set_description(db::Db& db, long long offer_id, const std::string& description) {
  db.execute("UPDATE offers SET description = ? WHERE id = ?", {description, offer_id});
  refresh_search_text(db, offer_id);
  db.execute(
      "UPDATE offers SET score = NULL, verdict = NULL, language = NULL, score_details = NULL, scored_at = NULL "
      "WHERE id = ? AND status = 'new'",
      {offer_id});
}

const std::string_view FOR_LETTER_SQL = R"sql(
SELECT o.*, g.best_description, g.sources
FROM offers o JOIN offer_groups g ON g.offer_id = o.id WHERE o.id = ?1
)sql";

// The join is an inner one, so the row depends on offer_groups having an entry for this id.
std::optional<db::Row> for_letter(db::Db& db, long long offer_id) { return db.query_one(FOR_LETTER_SQL, {offer_id}); }

std::optional<db::Row> for_print(db::Db& db, long long offer_id) {
  return db.query_one(
      "SELECT title, company, location, letter_subject, letter, letter_generated_at FROM offers WHERE id = ?",
      {offer_id});
}

// Stamps the generation. A letter changed by hand goes through edit, which leaves
// letter_generated_at alone.
void set_letter(db::Db& db, long long offer_id, const std::string& subject, const std::string& body) {
  db.execute("UPDATE offers SET letter_subject = ?, letter = ?, letter_generated_at = ? WHERE id = ?",
             {subject, body, db::now(), offer_id});
}

void set_short_message(db::Db& db, long long offer_id, const std::string& message) {
  db.execute("UPDATE offers SET short_message = ?, short_message_generated_at = ? WHERE id = ?",
             {message, db::now(), offer_id});
}

namespace {

// The names a statement's SELECT gives its columns, in order: the alias after "AS", else
// the column itself without its table. Commas and "FROM" inside brackets (a sub-query) are
// not the statement's own.
template <std::size_t N>
constexpr bool selects(std::string_view sql, const std::array<std::string_view, N>& names) {
  // Written out because std::isspace is not constexpr, and this function runs inside
  // static_assert.
  const auto blank = [](char c) { return c == ' ' || c == '\n' || c == '\t'; };
  const auto trim = [&](std::string_view s) {
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
  };
  // "o.title" gives "title", and "(o.score IS NULL AND o.status = 'new') AS scoring" gives
  // "scoring".
  const auto name_of = [&](std::string_view expression) {
    expression = trim(expression);
    // The search runs from the end, so that an " AS " inside the expression does not hide the
    // alias that closes it.
    if (const std::size_t as = expression.rfind(" AS "); as != std::string_view::npos)
      return trim(expression.substr(as + 4));
    if (const std::size_t dot = expression.rfind('.'); dot != std::string_view::npos)
      return expression.substr(dot + 1);
    return expression;
  };
  const std::size_t select = sql.find("SELECT ");
  if (select == std::string_view::npos) return false;
  // `start` is where the current expression begins, just after the 7 characters of "SELECT " for
  // the first one; `count` is how many names have matched so far.
  std::size_t count = 0, start = select + 7, depth = 0;
  bool quoted = false;
  for (std::size_t i = start; i < sql.size(); ++i) {
    const char c = sql[i];
    // Commas and brackets within an SQL literal are skipped. A doubled quote inside a literal
    // flips the flag twice and so leaves it right.
    if (c == '\'') quoted = !quoted;
    if (quoted) continue;
    if (c == '(') ++depth;
    if (c == ')') --depth;
    // FROM ends the column list only as a whole word outside brackets: with the blank at i, the
    // word fills i + 1 to i + 4 and i + 5 must be blank or past the end.
    const bool from = depth == 0 && blank(c) && sql.substr(i + 1).starts_with("FROM") &&
                      (i + 5 >= sql.size() || blank(sql[i + 5]));
    if (depth == 0 && (c == ',' || from)) {
      // The test on count comes first: with more columns than names, names[count] would be read
      // past its end.
      if (count == N || name_of(sql.substr(start, i - start)) != names[count]) return false;
      ++count;
      start = i + 1;
      // FROM closes the last expression, already compared above; too few columns are caught here.
      if (from) return count == N;
    }
  }
  return false;
}

// Literals joined at compile time, so that the statements share their SELECT and it is
// checked once.
template <std::size_t... N>
constexpr auto joined(const char (&... parts)[N]) {
  // Each N counts its literal's closing zero. For "ab" and "c", N is 3 and 2: 5 - 2 gives the 3
  // characters, and 1 more makes room for a single zero, which the empty initialisation has
  // already set.
  std::array<char, (N + ...) - sizeof...(N) + 1> out{};
  std::size_t at = 0;
  for (const std::string_view part : {std::string_view(parts, N - 1)...})
    for (const char c : part) out[at++] = c;
  return out;
}

// Leaves out the closing zero that joined adds. The view points into the array, so the array must
// outlive it, as the constants of this namespace do.
template <std::size_t N>
constexpr std::string_view view_of(const std::array<char, N>& text) {
  return std::string_view(text.data(), N - 1);
}

// The list carries what the list shows. The search text stored with the offer stands for
// its group unless the group has other offers: then the group's description is read to make
// it (and when the offer has none stored).
constexpr char LIST_SELECT[] =
    "SELECT o.id, o.title, o.company, o.location, o.url, o.contract_type, o.salary, o.published_at, o.fetched_at,"
    "       o.score, o.verdict, o.language, o.scored_at, o.status, o.status_updated_at, o.applied_at,"
    "       (o.score IS NULL AND o.status = 'new') AS scoring,"
    "       CASE WHEN o.search_text IS NULL OR EXISTS (SELECT 1 FROM offers d WHERE d.duplicate_of = o.id)"
    "         THEN g.best_description END AS description, g.sources, o.search_text"
    R"sql(
FROM offers o
JOIN offer_groups g ON g.offer_id = o.id
)sql";
// Readers find a cursor's columns by their position in LIST_COLUMNS: a column added, removed or
// moved on one side only stops the build here instead of shifting the values.
static_assert(selects(LIST_SELECT, LIST_COLUMNS));

// Dismissed offers stay for a day after the decision, and new ones judged 'ecarter' for a day
// after scoring. The verdict is compared with IS because `=` on an unscored offer's NULL verdict
// would make the whole NOT condition NULL and drop the row. The window of days binds new and
// dismissed offers; an application stays however old. Unscored offers come last.
constexpr auto LIST_TEXT = joined(LIST_SELECT, R"sql(WHERE o.duplicate_of IS NULL
  AND (o.status <> 'dismissed' OR o.status_updated_at >= datetime('now', '-1 day'))
  AND NOT (o.status = 'new' AND o.verdict IS 'ecarter'
           AND (o.scored_at IS NULL OR o.scored_at < datetime('now', '-1 day')))
  AND (o.fetched_at >= datetime('now', ?1) OR o.status NOT IN ('new', 'dismissed'))
ORDER BY o.score IS NULL, o.score DESC, o.fetched_at DESC
)sql");

// Shares the list's SELECT, so that one reader serves both, but here ?1 is the offer's id and not
// the date modifier.
constexpr auto LIST_ITEM_TEXT = joined(LIST_SELECT, "WHERE o.id = ?1\n");

// One offer whole, as its detail shows it; ?1 is its id.
constexpr std::string_view DETAIL_SQL =
    R"sql(
SELECT o.id, o.title, o.company, o.location, o.url, o.contract_type, o.salary, o.published_at, o.fetched_at,
       o.score, o.verdict, o.language, o.scored_at, o.status, o.status_updated_at, o.applied_at, o.notes,
       (o.score IS NULL AND o.status = 'new') AS scoring,
       o.letter_subject, o.letter, o.letter_generated_at, o.short_message, o.short_message_generated_at,
       o.employer, o.intermediary, o.contact_checked_at,
       c.website AS company_website, c.careers_url AS company_careers_url, c.email AS company_email,
       c.email_source AS company_email_source, c.note AS company_note,
       (SELECT MAX(m.received_at) FROM mail_events m
         WHERE m.offer_id = o.id AND m.state IN ('auto', 'confirmed')) AS last_mail_at,
       g.best_description AS description, g.sources,
       o.score_details
FROM offers o
JOIN offer_groups g ON g.offer_id = o.id
LEFT JOIN companies c ON c.key = o.company_key
WHERE o.id = ?1
)sql";
// The sub-query for last_mail_at has its own FROM, which selects passes over because it is in
// brackets. Pending and ignored mails do not count in that date, and the LEFT JOIN keeps an offer
// that has no company.
static_assert(selects(DETAIL_SQL, DETAIL_COLUMNS));

}  // namespace

const std::string_view LIST_SQL = view_of(LIST_TEXT);

// `each` runs while the statement is still stepping, and reads the columns by their LIST_COLUMNS
// positions.
void each_listed(db::Db& db, long long days, const std::function<void(const db::Cursor&)>& each) {
  db.each_row(LIST_SQL, {fmt::format("-{} days", days)}, each);
}

void each_list_item(db::Db& db, long long offer_id, const std::function<void(const db::Cursor&)>& each) {
  db.each_row(view_of(LIST_ITEM_TEXT), {offer_id}, each);
}

void each_detail(db::Db& db, long long offer_id, const std::function<void(const db::Cursor&)>& each) {
  db.each_row(DETAIL_SQL, {offer_id}, each);
}

bool edit(db::Db& db, long long offer_id, const Edit& change) {
  // Checked in full before anything is written, so a bad column leaves the offer unchanged. The
  // names go into the SQL text itself further down, where the values are bound.
  for (const auto& [column, text] : change.texts)
    if (std::find(EDITABLE_TEXTS.begin(), EDITABLE_TEXTS.end(), column) == EDITABLE_TEXTS.end())
      throw std::invalid_argument(fmt::format("colonne non modifiable : {}", column));
  std::vector<std::string> sets;
  std::vector<db::Param> params;
  // One time stamp serves both columns, so the status change and a first application bear the same
  // time. `applied` has no effect without a status.
  if (change.status) {
    const std::string now = db::now();
    sets.emplace_back("status = ?");
    params.emplace_back(*change.status);
    sets.emplace_back("status_updated_at = ?");
    params.emplace_back(now);
    if (change.applied) {
      // An application date already there is kept: going from 'applied' to 'interview' does not
      // move it.
      sets.emplace_back("applied_at = COALESCE(applied_at, ?)");
      params.emplace_back(now);
    }
  }
  // Each assignment is pushed together with its value, which keeps the nth placeholder matched to
  // the nth parameter.
  for (const std::string_view column : EDITABLE_TEXTS) {
    const auto it = change.texts.find(column);
    if (it == change.texts.end()) continue;
    sets.push_back(fmt::format("{} = ?", column));
    params.emplace_back(it->second);
  }
  // The caller gives a status or at least one text, since SQL does not accept an empty SET list. A
  // status with notes gives "status = ?, status_updated_at = ?, notes = ?", and the id is bound
  // last.
  std::string sql = "UPDATE offers SET ";
  for (std::size_t i = 0; i < sets.size(); ++i) sql += (i ? ", " : "") + sets[i];
  sql += " WHERE id = ?";
  params.emplace_back(offer_id);
  // SQLite counts the rows matched, even when the new values equal the old ones, so zero means
  // that the id does not exist.
  return db.execute(sql, params) != 0;
}

long long each_recent(db::Db& db, long long days, std::optional<long long> min_score, bool all, long long limit,
                      const std::function<void(const db::Cursor&)>& each) {
  std::string sql =
      "SELECT id, source, via, title, company, location, url, score, verdict, score_details FROM offers "
      "WHERE duplicate_of IS NULL AND fetched_at >= datetime('now', ?)";
  std::vector<db::Param> params{fmt::format("-{} days", days)};
  // A minimum also leaves out unscored offers, since NULL >= ? is not true. Each optional
  // condition adds its parameter at once, so that the order follows the text.
  if (min_score) {
    sql += " AND score >= ?";
    params.emplace_back(*min_score);
  }
  // The NULL test keeps offers that have no verdict yet, which `<>` alone would drop.
  if (!all) sql += " AND (verdict IS NULL OR verdict <> 'ecarter')";
  sql += " ORDER BY score IS NULL, score DESC, COALESCE(published_at, fetched_at) DESC LIMIT ?";
  params.emplace_back(limit);
  return db.each_row(sql, params, each);
}

namespace {

constexpr std::string_view CANONICAL = "duplicate_of IS NULL";
// Two ways to be set aside: by a change of status, or by the scoring's verdict on an offer still
// new.
constexpr std::string_view DISMISSED = "(status = 'dismissed' OR (status = 'new' AND verdict = 'ecarter'))";
// Follows the two cases of DISMISSED: the first is dated by the status change, the second by the
// scoring. It has a meaning only for rows that meet that condition.
constexpr std::string_view DISMISSED_AT = "(CASE WHEN status = 'dismissed' THEN status_updated_at ELSE scored_at END)";
constexpr std::string_view APPLIED = "IFNULL(applied_at, '') <> ''";

// Counts of canonical offers grouped by `key` (an SQL date expression) among rows whose
// time stamp `column` is at or after `from`.
std::map<std::string, long long> grouped(db::Db& db, std::string_view key, std::string_view column,
                                         std::string_view condition, const std::string& from) {
  // The key, column and condition are pasted into the SQL, so they must be this file's own
  // constants; only `from` is bound. A period without rows has no entry in the map, not a zero.
  const std::string sql = fmt::format(
      "SELECT {key} AS k, COUNT(*) AS n FROM offers WHERE {canonical} AND {condition} AND {column} >= ? GROUP BY k",
      fmt::arg("key", key), fmt::arg("canonical", CANONICAL), fmt::arg("condition", condition),
      fmt::arg("column", column));
  std::map<std::string, long long> out;
  for (const auto& row : db.query(sql, {from})) out[row.str("k")] = row.integer("n").value_or(0);
  return out;
}

// The time stamp a tally is dated by, and the condition of its rows.
std::pair<std::string_view, std::string_view> tallied(Tally tally) {
  switch (tally) {
    // The condition "1" is true for each row, so that this tally fits the same WHERE as the
    // others.
    case Tally::received: return {"fetched_at", "1"};
    case Tally::sent: return {"applied_at", APPLIED};
    case Tally::dismissed: return {DISMISSED_AT, DISMISSED};
  }
  throw std::invalid_argument("décompte inconnu");
}

}  // namespace

// An aggregate without GROUP BY gives exactly one row, hence the direct dereference; on an empty
// table the counts made with SUM, and `since`, are NULL. The figures overlap: an offer at status
// 'offer' is in `interviews` as well as `offers`. `sent` asks for an application status besides
// the date, while the sent tally asks for the date alone.
db::Row totals(db::Db& db) {
  return *db.query_one(fmt::format(
      "SELECT COUNT(*) AS received,"
      " SUM(CASE WHEN {applied} AND status IN ('applied', 'interview', 'offer', 'rejected') THEN 1 ELSE 0 END) AS sent,"
      " SUM(CASE WHEN {dismissed} THEN 1 ELSE 0 END) AS dismissed,"
      " SUM(CASE WHEN status = 'applied' THEN 1 ELSE 0 END) AS waiting,"
      " SUM(CASE WHEN status IN ('interview', 'offer') THEN 1 ELSE 0 END) AS interviews,"
      " SUM(CASE WHEN status = 'offer' THEN 1 ELSE 0 END) AS offers,"
      " SUM(CASE WHEN status = 'rejected' THEN 1 ELSE 0 END) AS rejected,"
      " SUM(CASE WHEN status = 'new' AND IFNULL(verdict, '') <> 'ecarter' THEN 1 ELSE 0 END) AS to_sort,"
      " MIN(fetched_at) AS since"
      " FROM offers WHERE {canonical}",
      fmt::arg("applied", APPLIED), fmt::arg("dismissed", DISMISSED), fmt::arg("canonical", CANONICAL)));
}

std::map<std::string, long long> by_week(db::Db& db, Tally tally, const std::string& from) {
  const auto [column, condition] = tallied(tally);
  // 'weekday 0' goes forward to Sunday, or stays on it, and six days back is that week's Monday:
  // Wednesday the 15th goes to Sunday the 19th, then Monday the 13th. `from` filters the stamps
  // and not the weeks, so a midweek date makes the first week partial.
  return grouped(db, fmt::format("date({}, 'weekday 0', '-6 days')", column), column, condition, from);
}

std::map<std::string, long long> by_day(db::Db& db, Tally tally, const std::string& from) {
  const auto [column, condition] = tallied(tally);
  return grouped(db, fmt::format("date({})", column), column, condition, from);
}


// --- Contacts, replies and the user's decisions on them -------------------------------

const std::string CONTACT_OFFER_SQL =
    "SELECT o.*, g.best_description FROM offers o JOIN offer_groups g ON g.offer_id = o.id";

// Built when the program starts from the string above, which must stay defined first. Applications
// have no age limit, while new offers need a good score and a fetch within 14 days. `o.status =
// 'new'` is 0 for applications and so puts them first.
const std::string CONTACT_PENDING_SQL =
    CONTACT_OFFER_SQL +
    " WHERE o.duplicate_of IS NULL AND o.contact_checked_at IS NULL"
    " AND (o.status IN ('applied', 'interview', 'offer')"
    " OR (o.status = 'new' AND o.verdict IN ('postuler', 'spontanee') AND o.score >= ?"
    " AND o.fetched_at >= datetime('now', '-14 days')))"
    " ORDER BY o.status = 'new', o.score DESC, o.id LIMIT ?";

std::optional<db::Row> contact_offer(db::Db& db, long long offer_id) {
  return db.query_one(CONTACT_OFFER_SQL + " WHERE o.id = ?", {offer_id});
}

std::vector<db::Row> contact_pending(db::Db& db, long long min_score, long long limit) {
  return db.query(CONTACT_PENDING_SQL, {min_score, limit});
}

// Replaces the four columns together: a value left out erases the stored one. The stamp takes the
// offer out of contact_pending even when nothing was found.
void set_contact(db::Db& db, long long offer_id, const std::optional<std::string>& employer,
                 const std::optional<std::string>& intermediary, const std::optional<std::string>& company_key,
                 std::string_view checked_at) {
  db.execute("UPDATE offers SET employer = ?, intermediary = ?, company_key = ?, contact_checked_at = ? WHERE id = ?",
             {employer, intermediary, company_key, checked_at, offer_id});
}

// Unlike set_contact, leaves the intermediary as it was and sets the time itself.
void attach_company(db::Db& db, long long offer_id, const std::optional<std::string>& employer,
                    std::string_view company_key) {
  db.execute("UPDATE offers SET employer = ?, company_key = ?, contact_checked_at = ? WHERE id = ?",
             {employer, company_key, db::now(), offer_id});
}

std::optional<db::Row> company_of(db::Db& db, long long offer_id) {
  return db.query_one(
      "SELECT o.employer, o.intermediary, o.contact_checked_at, c.name, c.website, c.careers_url, c.email, "
      "c.email_source, c.note, c.is_intermediary FROM offers o LEFT JOIN companies c ON c.key = o.company_key "
      "WHERE o.id = ?",
      {offer_id});
}

void each_mail_candidate(db::Db& db, const std::function<void(const db::Cursor&)>& each) {
  db.each_row(
      "SELECT id, title, company, employer, status, applied_at FROM offers WHERE duplicate_of IS NULL AND "
      "(status IN ('applied', 'interview', 'offer', 'rejected') OR fetched_at >= datetime('now', '-60 days')) "
      "ORDER BY id DESC",
      {}, each);
}

std::optional<db::Row> move_state(db::Db& db, long long offer_id) {
  return db.query_one("SELECT status, notes, applied_at FROM offers WHERE id = ?", {offer_id});
}

// The application date and notes are written as given, without COALESCE: a caller that wants to
// keep them passes back what move_state read, and absent notes become NULL.
void move_by_mail(db::Db& db, long long offer_id, std::string_view status, std::string_view applied_at,
                  const std::optional<std::string>& notes) {
  db.execute("UPDATE offers SET status = ?, status_updated_at = ?, applied_at = ?, notes = ? WHERE id = ?",
             {status, db::now(), applied_at, notes, offer_id});
}

std::optional<std::string> current_status(db::Db& db, long long offer_id) {
  const auto row = db.query_one("SELECT status FROM offers WHERE id = ?", {offer_id});
  if (!row) return std::nullopt;
  return row->str("status");
}

// If offer 12 is a duplicate of 3, both 12 and 3 give 3. One step is enough, because upsert links
// to canonical rows.
std::optional<long long> canonical_id(db::Db& db, long long offer_id) {
  const auto row = db.query_one("SELECT COALESCE(duplicate_of, id) AS id FROM offers WHERE id = ?", {offer_id});
  return row ? row->integer("id") : std::nullopt;
}

// Such an offer bears the mail's own id as its source_id, so the pair identifies it.
std::optional<long long> mail_offer_id(db::Db& db, std::string_view gmail_id) {
  const auto row = db.query_one("SELECT id FROM offers WHERE source = 'mail' AND source_id = ?", {gmail_id});
  return row ? row->integer("id") : std::nullopt;
}

// Applies whatever the current status, and leaves applied_at in place.
void set_aside(db::Db& db, long long offer_id) {
  db.execute("UPDATE offers SET status = 'dismissed', status_updated_at = ? WHERE id = ?", {db::now(), offer_id});
}

// The status is bound twice, once to be stored and once for the CASE: going back to 'new' clears
// applied_at, and going back to 'interview' keeps it.
void restore_status(db::Db& db, long long offer_id, std::string_view status) {
  db.execute(
      "UPDATE offers SET status = ?, status_updated_at = ?, "
      "applied_at = CASE WHEN ? IN ('new', 'dismissed') THEN NULL ELSE applied_at END WHERE id = ?",
      {status, db::now(), status, offer_id});
}

}  // namespace veltora::store::offers
