#include "veltora/db.hpp"

#include "veltora/disk.hpp"
#include "veltora/places.hpp"
#include "veltora/sources/gmail_alerts.hpp"
#include "veltora/store/offers.hpp"
#include "veltora/utc_time.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

namespace veltora::db {

const std::string_view SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS offers (
  id INTEGER PRIMARY KEY,
  source TEXT NOT NULL,
  source_id TEXT NOT NULL,
  via TEXT,
  title TEXT NOT NULL,
  company TEXT,
  location TEXT,
  description TEXT,
  url TEXT NOT NULL,
  contract_type TEXT,
  salary TEXT,
  published_at TEXT,
  fetched_at TEXT NOT NULL,
  fingerprint TEXT,
  duplicate_of INTEGER REFERENCES offers(id),
  status TEXT NOT NULL DEFAULT 'new',
  raw TEXT,
  UNIQUE (source, source_id)
);
CREATE INDEX IF NOT EXISTS offers_fingerprint ON offers(fingerprint);
CREATE INDEX IF NOT EXISTS offers_fetched_at ON offers(fetched_at);
CREATE TABLE IF NOT EXISTS fetch_runs (
  id INTEGER PRIMARY KEY,
  source TEXT NOT NULL,
  started_at TEXT NOT NULL,
  finished_at TEXT,
  fetched INTEGER DEFAULT 0,
  inserted INTEGER DEFAULT 0,
  error TEXT
);
)sql";

const std::array<std::string_view, 15> MIGRATIONS = {
    // 1
    R"sql(
ALTER TABLE offers ADD COLUMN score INTEGER;
ALTER TABLE offers ADD COLUMN verdict TEXT;
ALTER TABLE offers ADD COLUMN language TEXT;
ALTER TABLE offers ADD COLUMN score_details TEXT;
ALTER TABLE offers ADD COLUMN scored_at TEXT;
CREATE INDEX offers_score ON offers(score);
CREATE TABLE llm_usage (
  id INTEGER PRIMARY KEY,
  task TEXT NOT NULL,
  offer_id INTEGER REFERENCES offers(id),
  model TEXT NOT NULL,
  input_tokens INTEGER NOT NULL,
  output_tokens INTEGER NOT NULL,
  cache_read INTEGER NOT NULL DEFAULT 0,
  cache_write INTEGER NOT NULL DEFAULT 0,
  cost_usd REAL NOT NULL,
  created_at TEXT NOT NULL
);
)sql",
    // 2
    R"sql(
ALTER TABLE offers ADD COLUMN status_updated_at TEXT;
ALTER TABLE offers ADD COLUMN notes TEXT;
CREATE INDEX offers_status ON offers(status);
)sql",
    // 3
    R"sql(
ALTER TABLE offers ADD COLUMN applied_at TEXT;
UPDATE offers SET applied_at = status_updated_at
  WHERE status IN ('applied', 'interview', 'offer', 'rejected');
)sql",
    // 4
    R"sql(
ALTER TABLE offers ADD COLUMN letter_subject TEXT;
ALTER TABLE offers ADD COLUMN letter TEXT;
ALTER TABLE offers ADD COLUMN letter_generated_at TEXT;
)sql",
    // 5
    R"sql(
ALTER TABLE offers ADD COLUMN enriched_at TEXT;
)sql",
    // 6
    R"sql(
CREATE TABLE chat_messages (
  id INTEGER PRIMARY KEY,
  offer_id INTEGER NOT NULL REFERENCES offers(id),
  role TEXT NOT NULL,
  content TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX chat_messages_offer ON chat_messages(offer_id);
)sql",
    // 7
    R"sql(
ALTER TABLE offers ADD COLUMN short_message TEXT;
ALTER TABLE offers ADD COLUMN short_message_generated_at TEXT;
)sql",
    // 8
    R"sql(
CREATE TABLE mail_events (
  id INTEGER PRIMARY KEY,
  gmail_id TEXT NOT NULL UNIQUE,
  received_at TEXT NOT NULL,
  sender TEXT,
  subject TEXT,
  excerpt TEXT,
  kind TEXT NOT NULL,
  offer_id INTEGER REFERENCES offers(id),
  confidence TEXT,
  summary TEXT,
  interview_at TEXT,
  state TEXT NOT NULL,
  previous_status TEXT,
  created_at TEXT NOT NULL
);
CREATE INDEX mail_events_offer ON mail_events(offer_id);
CREATE INDEX mail_events_state ON mail_events(state);
CREATE TABLE companies (
  key TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  website TEXT,
  careers_url TEXT,
  email TEXT,
  email_source TEXT,
  is_intermediary INTEGER NOT NULL DEFAULT 0,
  note TEXT,
  checked_at TEXT NOT NULL
);
ALTER TABLE offers ADD COLUMN employer TEXT;
ALTER TABLE offers ADD COLUMN intermediary TEXT;
ALTER TABLE offers ADD COLUMN company_key TEXT REFERENCES companies(key);
ALTER TABLE offers ADD COLUMN contact_checked_at TEXT;
)sql",
    // 9
    R"sql(
CREATE TABLE llm_batches (
  id TEXT PRIMARY KEY,
  task TEXT NOT NULL,
  model TEXT NOT NULL,
  size INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  ended_at TEXT
);
ALTER TABLE offers ADD COLUMN scoring_batch TEXT;
)sql",
    // 10
    R"sql(
ALTER TABLE mail_events ADD COLUMN link TEXT;
)sql",
    // 11: the page's header data (GET /api/meta, asked at every page load) without reading
    // whole tables. EXPLAIN QUERY PLAN before -> after:
    //   SELECT MAX(scored_at) FROM offers
    //     SEARCH offers (no index holds the column: every row is read)
    //     -> SEARCH offers USING COVERING INDEX offers_scored_at (one entry read)
    //   SELECT MAX(finished_at) FROM fetch_runs WHERE error IS NULL (also the automatic refresh's)
    //     SEARCH fetch_runs (every row read)
    //     -> SEARCH fetch_runs USING COVERING INDEX fetch_runs_error_finished (error=?)
    //   SELECT error FROM fetch_runs WHERE source = 'gmail' ORDER BY id DESC LIMIT 1
    //     SCAN fetch_runs (back from the last row to the last mailbox run)
    //     -> SEARCH fetch_runs USING INDEX fetch_runs_source (source=?)
    //   SELECT SUM(cost_usd) FROM llm_usage (a row per model answer)
    //     SCAN llm_usage -> one row of llm_usage_total, kept by triggers, the costs added in
    //     the order SUM() reads them.
    // The offer list needs none: its only scan is of the offers it lists, and its lookups
    // (duplicates, company, mails) already SEARCH the primary keys, offers_fingerprint,
    // the companies key and mail_events_offer.
    R"sql(
CREATE INDEX offers_scored_at ON offers(scored_at);
CREATE INDEX fetch_runs_error_finished ON fetch_runs(error, finished_at);
CREATE INDEX fetch_runs_source ON fetch_runs(source);
CREATE TABLE llm_usage_total (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  cost_usd REAL NOT NULL
);
INSERT INTO llm_usage_total (id, cost_usd) VALUES (1, COALESCE((SELECT SUM(cost_usd) FROM llm_usage), 0));
CREATE TRIGGER llm_usage_total_insert AFTER INSERT ON llm_usage BEGIN
  UPDATE llm_usage_total SET cost_usd = cost_usd + NEW.cost_usd WHERE id = 1;
END;
CREATE TRIGGER llm_usage_total_update AFTER UPDATE OF cost_usd ON llm_usage BEGIN
  UPDATE llm_usage_total SET cost_usd = cost_usd - OLD.cost_usd + NEW.cost_usd WHERE id = 1;
END;
CREATE TRIGGER llm_usage_total_delete AFTER DELETE ON llm_usage BEGIN
  UPDATE llm_usage_total SET cost_usd = cost_usd - OLD.cost_usd WHERE id = 1;
END;
)sql",
    // 12: the duplicate group, defined once and found through an index instead of a scan of
    // the table per offer; the links made by the fingerprint alone are then re-examined by
    // place (split_by_department, run with this script). A refresh with nothing new then
    // reads no whole table: enrichment's and scoring's selections walk the few offers
    // without a description or a score, newest first, through the two partial indexes.
    // Most offers have no duplicate: one probe of the index tells, and they read their own
    // row only.
    R"sql(
CREATE INDEX offers_duplicate_of ON offers(duplicate_of);
CREATE INDEX offers_undescribed ON offers(duplicate_of, fetched_at)
  WHERE description IS NULL OR trim(description, char(32, 9, 10, 13, 12, 11)) = '';
CREATE INDEX offers_unscored ON offers(duplicate_of, fetched_at) WHERE status = 'new' AND score IS NULL;
CREATE VIEW offer_groups AS
SELECT g.id AS offer_id,
  CASE WHEN NOT EXISTS (SELECT 1 FROM offers d WHERE d.duplicate_of = g.id)
    THEN CASE WHEN trim(g.description, char(32, 9, 10, 13, 12, 11)) <> '' THEN g.description END
    ELSE (SELECT d.description FROM offers d
            WHERE (d.id = g.id OR d.duplicate_of = g.id)
              AND trim(d.description, char(32, 9, 10, 13, 12, 11)) <> ''
            ORDER BY length(d.description) DESC, d.id LIMIT 1) END AS best_description,
  CASE WHEN NOT EXISTS (SELECT 1 FROM offers d WHERE d.duplicate_of = g.id)
    THEN COALESCE(NULLIF(g.via, ''), g.source)
    ELSE (SELECT group_concat(s.source, ',') FROM
            (SELECT COALESCE(NULLIF(d.via, ''), d.source) AS source FROM offers d
               WHERE d.id = g.id OR d.duplicate_of = g.id
               GROUP BY 1 ORDER BY MIN(d.id)) s) END AS sources
FROM offers g;
)sql",
    // 13: an offer whose page was already read for a description stays undescribed, and
    // enrichment's selection looked each of them up to skip it, at every refresh: the index
    // now holds only the offers still to be read.
    R"sql(
DROP INDEX offers_undescribed;
CREATE INDEX offers_undescribed ON offers(duplicate_of, fetched_at)
  WHERE (description IS NULL OR trim(description, char(32, 9, 10, 13, 12, 11)) = '')
    AND (enriched_at IS NULL OR enriched_at = '');
)sql",
    // 14: the words the list's search looks through, folded once when an offer's texts are
    // written instead of at every list; the existing offers get theirs with this script
    // (store::offers::fill_search_texts). A text changed without them (by any statement)
    // leaves none, which the list then makes from the row, so they never stand stale.
    R"sql(
ALTER TABLE offers ADD COLUMN search_text TEXT;
CREATE TRIGGER offers_search_text_stale AFTER UPDATE OF title, company, location, contract_type, description
  ON offers
  WHEN NEW.search_text IS NOT NULL AND NEW.search_text IS OLD.search_text
    AND (NEW.title IS NOT OLD.title OR NEW.company IS NOT OLD.company OR NEW.location IS NOT OLD.location
         OR NEW.contract_type IS NOT OLD.contract_type OR NEW.description IS NOT OLD.description)
BEGIN
  UPDATE offers SET search_text = NULL WHERE id = NEW.id;
END;
)sql",
    // 15: HelloWork's click links carry the recipient's address; the stored ones become the
    // offer page they open, where they decode to one (hellowork_click_pages, run with this
    // script). Their source_id stays: the rows are not doubled.
    R"sql(
SELECT 1;
)sql",
};

bool DbError::busy() const {
  const int primary = code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// --- Row -----------------------------------------------------------------------------

Row::Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values)
    : columns_(std::move(columns)), values_(std::move(values)) {}

bool Row::has(std::string_view column) const {
  for (const auto& c : *columns_)
    if (c == column) return true;
  return false;
}

const Value& Row::operator[](std::string_view column) const {
  for (std::size_t i = 0; i < columns_->size(); ++i)
    if ((*columns_)[i] == column) return values_[i];
  throw DbError(fmt::format("no such column: {}", column), SQLITE_ERROR);
}

bool Row::is_null(std::string_view column) const { return std::holds_alternative<std::nullptr_t>((*this)[column]); }

std::optional<std::string> Row::text(std::string_view column) const {
  const Value& v = (*this)[column];
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<long long>(&v)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v)) return fmt::format("{}", *d);
  return std::nullopt;
}

std::string Row::str(std::string_view column, std::string_view fallback) const {
  auto t = text(column);
  return t ? *t : std::string(fallback);
}

std::optional<long long> Row::integer(std::string_view column) const { return integer_of((*this)[column]); }

std::optional<long long> integer_of(const Value& v) {
  if (const auto* i = std::get_if<long long>(&v)) return *i;
  if (const auto* d = std::get_if<double>(&v)) {
    // A REAL outside the integer range has no integer value (converting it is undefined).
    const double t = std::trunc(*d);
    if (!(t >= -0x1p63 && t < 0x1p63)) return std::nullopt;
    return static_cast<long long>(t);
  }
  if (const auto* s = std::get_if<std::string>(&v)) {
    try {
      std::size_t used = 0;
      long long n = std::stoll(*s, &used, 10);
      if (used == s->size()) return n;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

std::optional<double> Row::real(std::string_view column) const {
  const Value& v = (*this)[column];
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* i = std::get_if<long long>(&v)) return static_cast<double>(*i);
  return std::nullopt;
}

// --- Db ------------------------------------------------------------------------------

namespace {

std::mutex observer_mutex;
std::function<void()> write_wait_observer;

void observe_write_wait() {
  std::function<void()> observer;
  {
    std::lock_guard lock(observer_mutex);
    observer = write_wait_observer;
  }
  if (observer) observer();
}

}  // namespace

void set_write_wait_observer(std::function<void()> observer) {
  std::lock_guard lock(observer_mutex);
  write_wait_observer = std::move(observer);
}

// A ticket queue per store file. A waiter that gives up leaves its ticket behind, skipped
// when its turn comes.
struct WriteGate {
  std::mutex m;
  std::condition_variable cv;
  unsigned long long next = 0, serving = 0;
  std::set<unsigned long long> abandoned;

  bool enter(std::chrono::milliseconds patience) {
    std::unique_lock lock(m);
    const unsigned long long mine = next++;
    if (serving == mine) return true;
    lock.unlock();
    observe_write_wait();
    lock.lock();
    if (cv.wait_for(lock, patience, [&] { return serving == mine; })) return true;
    abandoned.insert(mine);
    return false;
  }
  void leave() {
    std::lock_guard lock(m);
    ++serving;
    while (abandoned.erase(serving)) ++serving;
    cv.notify_all();
  }
};

namespace {

constexpr std::chrono::milliseconds BUSY_WAIT{5000};

std::shared_ptr<WriteGate> gate_for(sqlite3* h) {
  static std::mutex m;
  static std::map<std::string, std::weak_ptr<WriteGate>> gates;
  const char* file = sqlite3_db_filename(h, "main");
  const std::string key = file && *file ? file : "";
  if (key.empty()) return nullptr;  // a private in-memory or temporary store
  std::lock_guard lock(m);
  auto& slot = gates[key];
  std::shared_ptr<WriteGate> gate = slot.lock();
  if (!gate) slot = gate = std::make_shared<WriteGate>();
  return gate;
}

bool opens_with_begin(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
  if (sql.size() - i < 5) return false;
  for (std::size_t k = 0; k < 5; ++k)
    if (std::toupper(static_cast<unsigned char>(sql[i + k])) != "BEGIN"[k]) return false;
  return sql.size() - i == 5 || !std::isalnum(static_cast<unsigned char>(sql[i + 5]));
}

}  // namespace

void Db::enter_gate() {
  if (in_gate_ || !gate_) return;
  if (!gate_->enter(BUSY_WAIT)) throw DbError("database is locked", SQLITE_BUSY);
  in_gate_ = true;
}

// Leaves the turn once the connection is out of its transaction (a commit, a rollback, or
// one SQLite ended by itself after an error).
void Db::settle_gate() {
  if (in_gate_ && (!handle_ || sqlite3_get_autocommit(handle_))) {
    in_gate_ = false;
    gate_->leave();
  }
}

Db Db::open(const fs::path& path, bool read_only) {
  sqlite3* h = nullptr;
  int flags = read_only ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  flags |= SQLITE_OPEN_NOMUTEX;  // one connection per thread
  // SQLite would make a new store 0644 less the umask; its journals take the store's mode.
  if (!read_only) disk::create_private_file(path);
  int rc = sqlite3_open_v2(path.c_str(), &h, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = h ? sqlite3_errmsg(h) : sqlite3_errstr(rc);
    sqlite3_close_v2(h);
    throw DbError(fmt::format("{} ({})", msg, path.string()), rc, path);
  }
  sqlite3_extended_result_codes(h, 1);
  sqlite3_busy_timeout(h, 5000);
  Db db(h);
  if (!read_only) db.gate_ = gate_for(h);
  db.script("PRAGMA foreign_keys = ON");
  return db;
}

Db Db::open_unchanging(const fs::path& path) {
  // As a URI, with the characters that URIs reserve escaped.
  std::string uri = "file:";
  for (unsigned char c : path.string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') uri += static_cast<char>(c);
    else uri += fmt::format("%{:02X}", c);
  }
  uri += "?immutable=1";
  sqlite3* h = nullptr;
  int rc = sqlite3_open_v2(uri.c_str(), &h, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = h ? sqlite3_errmsg(h) : sqlite3_errstr(rc);
    sqlite3_close_v2(h);
    throw DbError(fmt::format("{} ({})", msg, path.string()), rc, path);
  }
  sqlite3_extended_result_codes(h, 1);
  return Db(h);
}

Db::Db(Db&& other) noexcept
    : handle_(other.handle_),
      owner_(other.owner_),
      lru_(std::move(other.lru_)),
      statements_(std::move(other.statements_)),
      gate_(std::move(other.gate_)),
      in_gate_(std::exchange(other.in_gate_, false)),
      shelf_(std::exchange(other.shelf_, std::nullopt)) {
  other.handle_ = nullptr;
  other.lru_.clear();
  other.statements_.clear();
}

Db& Db::operator=(Db&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    owner_ = other.owner_;
    lru_ = std::move(other.lru_);
    statements_ = std::move(other.statements_);
    gate_ = std::move(other.gate_);
    in_gate_ = std::exchange(other.in_gate_, false);
    shelf_ = std::exchange(other.shelf_, std::nullopt);
    other.handle_ = nullptr;
    other.lru_.clear();
    other.statements_.clear();
  }
  return *this;
}

Db::~Db() {
  if (!shelve()) close();
}

namespace {

// The idle read-only connections, most recently used first. Never destroyed: a thread still
// reading at exit must not find it gone.
struct IdleReaders {
  static constexpr std::size_t MAX = 4;
  std::mutex mutex;
  std::list<Db> idle;
};

IdleReaders& idle_readers() {
  static IdleReaders* readers = new IdleReaders;
  return *readers;
}

}  // namespace

// Moves the idle connections to files other than `kept` (all of them without it) to `to`,
// to be closed outside the lock.
void Db::set_aside(std::list<Db>& idle, std::list<Db>& to, const Shelf* kept) {
  for (auto it = idle.begin(); it != idle.end();) {
    const auto next = std::next(it);
    if (!kept || *it->shelf_ != *kept) {
      it->shelf_.reset();
      to.splice(to.end(), idle, it);
    }
    it = next;
  }
}

// Only a connection with no transaction and no statement under way goes back: an idle one
// must hold no snapshot of the log, or the log could not be written back into the file.
// The idle ones are of the file read last only: one replaced, or left for a store in
// another folder, is not held open.
bool Db::shelve() {
  if (!shelf_ || !handle_ || in_gate_ || !sqlite3_get_autocommit(handle_)) return false;
  for (sqlite3_stmt* s = sqlite3_next_stmt(handle_, nullptr); s; s = sqlite3_next_stmt(handle_, s))
    if (sqlite3_stmt_busy(s)) return false;
  std::list<Db> gone;
  IdleReaders& readers = idle_readers();
  std::lock_guard lock(readers.mutex);
  set_aside(readers.idle, gone, &*shelf_);
  readers.idle.push_front(std::move(*this));
  if (readers.idle.size() > IdleReaders::MAX) {
    readers.idle.back().shelf_.reset();
    gone.splice(gone.end(), readers.idle, std::prev(readers.idle.end()));
  }
  return true;
}

std::optional<Db> Db::take_idle(const Shelf& shelf) {
  std::list<Db> gone;
  std::optional<Db> found;
  IdleReaders& readers = idle_readers();
  {
    std::lock_guard lock(readers.mutex);
    set_aside(readers.idle, gone, &shelf);
    if (!readers.idle.empty()) {
      found.emplace(std::move(readers.idle.front()));
      readers.idle.pop_front();
    }
  }
  if (found) found->owner_ = std::this_thread::get_id();
  return found;
}

void Db::drop_idle() {
  std::list<Db> gone;
  IdleReaders& readers = idle_readers();
  std::lock_guard lock(readers.mutex);
  set_aside(readers.idle, gone, nullptr);
}

void Db::close() {
  shelf_.reset();
  if (!handle_) return;
  statements_.clear();
  for (auto& [sql, stmt] : lru_) sqlite3_finalize(stmt);
  lru_.clear();
  // Uncommitted writes are discarded.
  if (!sqlite3_get_autocommit(handle_)) sqlite3_exec(handle_, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close_v2(handle_);
  handle_ = nullptr;
  settle_gate();
}

void Db::check_thread() const {
  // The connection is opened without SQLite's own mutex: a second thread would corrupt it.
  if (handle_ && owner_ != std::this_thread::get_id())
    throw DbError("connection used on a thread other than the one that opened it", SQLITE_MISUSE);
}

namespace {

fs::path file_of(sqlite3* h) {
  const char* file = h ? sqlite3_db_filename(h, "main") : nullptr;
  return file ? fs::path(file) : fs::path();
}

}  // namespace

void Db::fail() const {
  int code = handle_ ? sqlite3_extended_errcode(handle_) : SQLITE_MISUSE;
  throw DbError(handle_ ? sqlite3_errmsg(handle_) : "connection closed", code, file_of(handle_));
}

void Db::script(std::string_view sql) {
  if (!handle_) fail();
  check_thread();
  std::string text(sql);
  if (sqlite3_get_autocommit(handle_) && opens_with_begin(text)) enter_gate();
  char* err = nullptr;
  int rc = sqlite3_exec(handle_, text.c_str(), nullptr, nullptr, &err);
  settle_gate();
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw DbError(msg, sqlite3_extended_errcode(handle_), file_of(handle_));
  }
}

sqlite3_stmt* Db::prepare(std::string_view sql) {
  if (!handle_) fail();
  check_thread();
  if (auto it = statements_.find(sql); it != statements_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second);
    sqlite3_stmt* stmt = it->second->second;
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return stmt;
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(handle_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
  if (rc != SQLITE_OK) fail();
  if (!stmt) throw DbError("empty statement", SQLITE_MISUSE);
  if (lru_.size() >= statement_cache_size) {
    // No statement is in use between two calls, so the oldest can go.
    statements_.erase(lru_.back().first);
    sqlite3_finalize(lru_.back().second);
    lru_.pop_back();
  }
  lru_.emplace_front(std::string(sql), stmt);
  statements_.emplace(lru_.front().first, lru_.begin());
  return stmt;
}

void Db::bind(sqlite3_stmt* stmt, const Param* params, std::size_t count) {
  int expected = sqlite3_bind_parameter_count(stmt);
  if (static_cast<int>(count) != expected)
    throw DbError(fmt::format("expected {} parameters, got {}", expected, count), SQLITE_RANGE);
  for (std::size_t i = 0; i < count; ++i) {
    const int idx = static_cast<int>(i) + 1;
    const Value& v = params[i].value();
    int rc = SQLITE_OK;
    if (const auto& b = params[i].borrowed())
      rc = sqlite3_bind_text(stmt, idx, b->data(), static_cast<int>(b->size()), SQLITE_STATIC);
    else if (std::holds_alternative<std::nullptr_t>(v)) rc = sqlite3_bind_null(stmt, idx);
    else if (const auto* n = std::get_if<long long>(&v)) rc = sqlite3_bind_int64(stmt, idx, *n);
    else if (const auto* d = std::get_if<double>(&v)) rc = sqlite3_bind_double(stmt, idx, *d);
    else {
      const auto& s = std::get<std::string>(v);
      rc = sqlite3_bind_text(stmt, idx, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) fail();
  }
}

namespace {

// Past the blanks and SQL comments that may lead a statement.
std::size_t first_word(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
    } else if (sql.substr(i, 2) == "--") {
      const std::size_t nl = sql.find('\n', i);
      i = nl == std::string_view::npos ? sql.size() : nl + 1;
    } else if (sql.substr(i, 2) == "/*") {
      const std::size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else {
      break;
    }
  }
  return i;
}

// The statements that open the implicit transaction, as the store's callers expect.
bool opens_transaction(sqlite3_stmt* stmt, std::string_view sql) {
  if (sqlite3_stmt_readonly(stmt)) return false;
  std::size_t i = first_word(sql);
  std::string word;
  while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i])))
    word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i++]))));
  return word == "INSERT" || word == "UPDATE" || word == "DELETE" || word == "REPLACE" || word == "WITH";
}

Value column_value(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER: return sqlite3_column_int64(stmt, i);
    case SQLITE_FLOAT: return sqlite3_column_double(stmt, i);
    case SQLITE_NULL: return nullptr;
    default: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
    }
  }
}

// Resets the statement whatever happens, so a cached one never holds a lock.
struct ResetGuard {
  sqlite3_stmt* stmt;
  ~ResetGuard() { sqlite3_reset(stmt); }
};

}  // namespace

int Cursor::size() const { return sqlite3_column_count(stmt_); }

std::string_view Cursor::name(int column) const { return sqlite3_column_name(stmt_, column); }

Cursor::Type Cursor::type(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER: return Type::integer;
    case SQLITE_FLOAT: return Type::real;
    case SQLITE_NULL: return Type::null;
    default: return Type::text;
  }
}

long long Cursor::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

double Cursor::real(int column) const { return sqlite3_column_double(stmt_, column); }

std::string_view Cursor::text(int column) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  return {p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

std::optional<std::string> Cursor::text_or_none(int column) const {
  switch (type(column)) {
    case Type::null: return std::nullopt;
    case Type::integer: return std::to_string(integer(column));
    case Type::real: return fmt::format("{}", real(column));
    case Type::text: break;
  }
  return std::string(text(column));
}

Value Cursor::value(int column) const { return column_value(stmt_, column); }

long long Db::run(std::string_view sql, const Param* params, std::size_t count) {
  SettleOnExit settle{*this};
  sqlite3_stmt* stmt = prepare(sql);
  ResetGuard guard{stmt};
  bind(stmt, params, count);
  if (opens_transaction(stmt, sql) && sqlite3_get_autocommit(handle_)) begin();
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) fail();
  return sqlite3_changes64(handle_);
}

std::vector<Row> Db::fetch(std::string_view sql, const Param* params, std::size_t count, bool first_only) {
  SettleOnExit settle{*this};
  sqlite3_stmt* stmt = prepare(sql);
  ResetGuard guard{stmt};
  bind(stmt, params, count);
  if (opens_transaction(stmt, sql) && sqlite3_get_autocommit(handle_)) begin();
  const int n = sqlite3_column_count(stmt);
  auto names = std::make_shared<std::vector<std::string>>();
  for (int i = 0; i < n; ++i) names->emplace_back(sqlite3_column_name(stmt, i));
  std::shared_ptr<const std::vector<std::string>> shared = names;
  std::vector<Row> rows;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    std::vector<Value> values;
    values.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) values.push_back(column_value(stmt, i));
    rows.emplace_back(shared, std::move(values));
    if (first_only) return rows;
  }
  if (rc != SQLITE_DONE) fail();
  return rows;
}

long long Db::each_row(std::string_view sql, std::initializer_list<Param> params,
                      const std::function<void(const Cursor&)>& each) {
  return step_rows(sql, params.begin(), params.size(), each);
}
long long Db::each_row(std::string_view sql, const std::vector<Param>& params,
                      const std::function<void(const Cursor&)>& each) {
  return step_rows(sql, params.data(), params.size(), each);
}

long long Db::step_rows(std::string_view sql, const Param* params, std::size_t count,
                        const std::function<void(const Cursor&)>& each) {
  sqlite3_stmt* stmt = prepare(sql);
  ResetGuard guard{stmt};
  if (!sqlite3_stmt_readonly(stmt)) throw DbError("each_row: read-only statements only", SQLITE_MISUSE);
  bind(stmt, params, count);
  const Cursor cursor(stmt);
  long long rows = 0;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    ++rows;
    each(cursor);
  }
  if (rc != SQLITE_DONE) fail();
  return rows;
}

long long Db::execute(std::string_view sql, std::initializer_list<Param> params) {
  return run(sql, params.begin(), params.size());
}
long long Db::execute(std::string_view sql, const std::vector<Param>& params) {
  return run(sql, params.data(), params.size());
}
std::vector<Row> Db::query(std::string_view sql, std::initializer_list<Param> params) {
  return fetch(sql, params.begin(), params.size(), false);
}
std::vector<Row> Db::query(std::string_view sql, const std::vector<Param>& params) {
  return fetch(sql, params.data(), params.size(), false);
}
std::optional<Row> Db::query_one(std::string_view sql, std::initializer_list<Param> params) {
  auto rows = fetch(sql, params.begin(), params.size(), true);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}
std::optional<Row> Db::query_one(std::string_view sql, const std::vector<Param>& params) {
  auto rows = fetch(sql, params.data(), params.size(), true);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

long long Db::last_insert_rowid() const {
  check_thread();
  return handle_ ? sqlite3_last_insert_rowid(handle_) : 0;
}

bool Db::in_transaction() const {
  check_thread();
  return handle_ && !sqlite3_get_autocommit(handle_);
}

// BEGIN and COMMIT from the statement cache: a short read's transaction (the header data's)
// would otherwise spend as long parsing them as running its queries.
void Db::transaction_step(std::string_view sql) {
  if (!handle_) fail();
  check_thread();
  if (sqlite3_get_autocommit(handle_) && opens_with_begin(sql)) enter_gate();
  SettleOnExit settle{*this};
  sqlite3_stmt* stmt = prepare(sql);
  ResetGuard guard{stmt};
  if (sqlite3_step(stmt) != SQLITE_DONE) fail();
}

void Db::begin() { transaction_step("BEGIN"); }

void Db::require_writable() const {
  if (handle_ && sqlite3_db_readonly(handle_, "main") == 1) {
    const char* file = sqlite3_db_filename(handle_, "main");
    throw DbError("attempt to write a readonly database", SQLITE_READONLY, file ? fs::path(file) : fs::path());
  }
}

void Db::commit() {
  if (in_transaction()) transaction_step("COMMIT");
}

void Db::rollback() {
  if (in_transaction()) script("ROLLBACK");
}

// --- store ---------------------------------------------------------------------------

NewerStore::NewerStore(const fs::path& file)
    : OperationError(fmt::format("Base créée par une version plus récente de Veltora ({}) : ses offres restent "
                                 "lisibles, mais rien n'y est enregistré. Mets Veltora à jour pour la modifier.",
                                 file.string())),
      file(file) {}

std::string now() { return format_utc(now_utc()); }

namespace {

// The write-ahead log: readers never wait for the writer nor it for them, and a commit
// writes the log without waiting for the disk (a commit survives a killed process; a power
// cut may lose the last few, which the next fetch brings back). The mode stays in the file;
// a store another process holds is switched at a later opening.
void use_write_ahead_log(Db& db) {
  try {
    db.script("PRAGMA journal_mode = WAL");
  } catch (const DbError& e) {
    if (!e.busy()) throw;
  }
  db.script("PRAGMA synchronous = NORMAL");
}

// Offers of one fingerprint are one offer only within one department; a place that cannot
// be located goes with any. A group thus holds at most one department.
bool joins(const std::optional<std::string>& group, const std::optional<std::string>& place) {
  return !group || !place || *group == *place;
}

// The links the fingerprint alone made, re-examined: every row of a fingerprint, in the
// order stored, stays with its offer when their places agree, else joins the first offer
// of that fingerprint whose group agrees, else becomes an offer of its own. Only
// `duplicate_of` changes: statuses, notes, letters, chats and mails stay on their rows.
void split_by_department(Db& db) {
  struct Group {
    long long id;
    std::optional<std::string> department;
  };
  std::string fingerprint;
  std::vector<Group> groups;
  std::vector<std::pair<long long, std::optional<long long>>> moves;  // row, its new canonical
  // A duplicate whose canonical has another fingerprint was linked otherwise: left as it is.
  db.each_row(
      "SELECT o.id, o.duplicate_of, o.location, o.fingerprint FROM offers o "
      "WHERE o.fingerprint IS NOT NULL AND (o.duplicate_of IS NULL OR o.fingerprint = "
      "(SELECT c.fingerprint FROM offers c WHERE c.id = o.duplicate_of)) "
      "ORDER BY o.fingerprint, o.id",
      {}, [&](const Cursor& row) {
        if (row.text(3) != fingerprint) {
          fingerprint = std::string(row.text(3));
          groups.clear();
        }
        const long long id = row.integer(0);
        const auto place = row.type(2) == Cursor::Type::null ? std::nullopt
                                                             : places::offer_department(row.text(2));
        if (row.type(1) == Cursor::Type::null) {
          groups.push_back({id, place});
          return;
        }
        const long long linked = row.integer(1);
        Group* chosen = nullptr;
        for (auto& g : groups)
          if (g.id == linked && joins(g.department, place)) chosen = &g;
        for (auto& g : groups)
          if (!chosen && joins(g.department, place)) chosen = &g;
        if (!chosen) {
          groups.push_back({id, place});
          moves.emplace_back(id, std::nullopt);
          return;
        }
        if (!chosen->department) chosen->department = place;
        if (chosen->id != linked) moves.emplace_back(id, chosen->id);
      });
  for (const auto& [id, canonical] : moves)
    db.execute("UPDATE offers SET duplicate_of = ? WHERE id = ?", {canonical, id});
}

// The offers stored with a HelloWork click link as their address get the page it opens;
// a link that does not decode to an offer page stays.
void hellowork_click_pages(Db& db) {
  std::vector<std::pair<long long, std::string>> pages;
  db.each_row("SELECT id, url FROM offers WHERE source = 'hellowork' AND instr(url, '/clic/') > 0", {},
              [&](const Cursor& row) {
                if (auto page = sources::alerts::hellowork_page(row.text(1))) pages.emplace_back(row.integer(0), *page);
              });
  for (const auto& [id, page] : pages) db.execute("UPDATE offers SET url = ? WHERE id = ?", {page, id});
}

}  // namespace

Db connect(const fs::path& path) {
  if (path.has_parent_path()) disk::create_private_folders(path.parent_path());
  Db db = Db::open(path);
  const auto version = [&db] {
    return std::max<long long>(db.query_one("PRAGMA user_version")->integer("user_version").value_or(0), 0);
  };
  const auto latest = static_cast<long long>(MIGRATIONS.size());
  // A later engine may have changed what its tables mean: this one reads them
  // (connect_for_reading) but writes nothing, not even the journal mode.
  if (version() > latest) throw NewerStore(path);
  use_write_ahead_log(db);
  constexpr long long split_by_place = 12;
  constexpr long long search_texts = 14;
  constexpr long long hellowork_pages = 15;
  // A store at the latest version already has every table and index: the schema is run
  // only on the way up (it costs more than the request that opens the store).
  if (version() >= latest) return db;
  // Several openers may race on a new or older store: each step takes the write lock, reads
  // the version under it and applies the next migration with its version change, so that
  // every migration runs once and lands whole or not at all.
  for (;;) {
    db.script("BEGIN IMMEDIATE");
    try {
      db.script(SCHEMA);
      const long long v = version();
      if (v > latest) throw NewerStore(path);
      if (v >= latest) {
        db.commit();
        return db;
      }
      db.script(MIGRATIONS[static_cast<std::size_t>(v)]);
      if (v + 1 == split_by_place) split_by_department(db);
      if (v + 1 == search_texts) store::offers::fill_search_texts(db);
      if (v + 1 == hellowork_pages) hellowork_click_pages(db);
      db.script(fmt::format("PRAGMA user_version = {}", v + 1));
      db.commit();
    } catch (...) {
      db.rollback();
      throw;
    }
  }
}

namespace {
// A write-ahead log beside the store with frames in it.
bool holds_log(const fs::path& path) {
  struct stat st {};
  return ::stat((path.string() + "-wal").c_str(), &st) == 0 && st.st_size > 0;
}
}  // namespace

Db connect_for_reading(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    Db::drop_idle();
    return connect(path);
  }
  Db::Shelf shelf{path.string(), static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)};
  if (auto idle = Db::take_idle(shelf)) return std::move(*idle);
  const auto up_to_date = [](Db& db) {
    return db.query_one("PRAGMA user_version")->integer("user_version").value_or(0) >=
           static_cast<long long>(MIGRATIONS.size());
  };
  try {
    Db db = Db::open(path, true);
    if (up_to_date(db)) {
      db.shelf_ = std::move(shelf);
      return db;
    }
  } catch (const DbError& e) {
    // The busy wait is spent: a writer's connection would only wait for the same lock again.
    if (e.busy()) throw;
    const int primary = e.code & 0xff;
    // Its shared-memory file cannot be made beside it: a folder nobody writes to. Read as
    // it stands when no log holds anything more (an immutable read would skip the log).
    if ((primary == SQLITE_CANTOPEN || primary == SQLITE_READONLY) && ::access(path.parent_path().c_str(), W_OK) != 0 &&
        !holds_log(path)) {
      Db db = Db::open_unchanging(path);
      if (up_to_date(db)) return db;
    } else if (primary != SQLITE_READONLY) {
      throw;
    }
  }
  return connect(path);
}

namespace {

std::optional<std::pair<unsigned long long, unsigned long long>> file_id(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::pair<unsigned long long, unsigned long long>(st.st_dev, st.st_ino);
}

}  // namespace

StoreKeeper::~StoreKeeper() {
  std::lock_guard lock(mutex_);
  release();
}

bool StoreKeeper::keeping() const {
  std::lock_guard lock(mutex_);
  return handle_ != nullptr;
}

void StoreKeeper::keep(const fs::path& path) {
  const auto id = file_id(path);
  std::lock_guard lock(mutex_);
  if (handle_ && id && path == path_ && id->first == device_ && id->second == inode_) return;
  release();
  if (!id) return;
  sqlite3* h = nullptr;
  // One read opens the log and maps its index; the idle connection then holds both.
  if (sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK ||
      sqlite3_exec(h, "SELECT 1 FROM sqlite_master LIMIT 1", nullptr, nullptr, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(h);
    return;
  }
  handle_ = h;
  path_ = path;
  device_ = id->first;
  inode_ = id->second;
}

// Closing the last connection to a file that moved away removes nothing under its old name
// (SQLite sees the move and leaves the log alone).
void StoreKeeper::release() {
  if (!handle_) return;
  sqlite3_close_v2(handle_);
  handle_ = nullptr;
}

bool checkpoint(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return true;
  Db db = Db::open(path);
  try {
    const auto row = db.query_one("PRAGMA wal_checkpoint(TRUNCATE)");
    return row && row->integer("busy").value_or(0) == 0;
  } catch (const DbError& e) {
    if (e.busy()) return false;
    throw;
  }
}

namespace {

// The frames of the log all in the file: nothing left that only the log holds.
bool whole_after(Db& db, std::string_view pragma) {
  const auto row = db.query_one(pragma);
  if (!row) return false;
  const long long log = row->integer("log").value_or(-1), done = row->integer("checkpointed").value_or(-1);
  return row->integer("busy").value_or(1) == 0 || log < 0 || log == done;
}

bool store_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool fold_log(const fs::path& path) {
  if (!store_exists(path)) return true;
  Db db = Db::open(path);
  // No busy wait: what readers or a writer hold now is left for the next try, and nobody is
  // kept waiting for this one.
  sqlite3_busy_timeout(db.handle(), 0);
  try {
    return whole_after(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  } catch (const DbError& e) {
    if (e.busy()) return false;
    throw;
  }
}

bool close_for_exit(const fs::path& path, std::chrono::milliseconds patience) {
  if (!store_exists(path)) return true;
  Db db = Db::open(path);
  // The turn is taken and never given back: a writer after it would put in the log what
  // the file no longer gets. Kept here, as the gate goes with its last connection.
  static std::vector<std::shared_ptr<WriteGate>> held;
  static std::mutex held_mutex;
  if (db.gate_) {
    if (!db.gate_->enter(patience)) return false;
    std::lock_guard lock(held_mutex);
    held.push_back(db.gate_);
  }
  sqlite3_busy_timeout(db.handle(), static_cast<int>(patience.count()));
  try {
    return whole_after(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  } catch (const DbError& e) {
    if (e.busy()) return false;
    throw;
  }
}

void backup(const fs::path& source, const fs::path& destination) {
  // Opened for writing although nothing is written: only such a connection takes the
  // write-ahead log along when it closes (a read-only one leaves -wal and -shm behind).
  Db src = Db::open(source);
  try {
    src.script("PRAGMA wal_checkpoint(PASSIVE)");
  } catch (const DbError&) {
    // A source this user cannot write: it is read as it stands.
  }
  Db dst = Db::open(destination);
  sqlite3_backup* b = sqlite3_backup_init(dst.handle(), "main", src.handle(), "main");
  if (!b) throw DbError(sqlite3_errmsg(dst.handle()), sqlite3_extended_errcode(dst.handle()));
  // A source busy with a writer is waited for, as long as a connection would wait.
  int rc;
  int waits = 0;
  do {
    rc = sqlite3_backup_step(b, -1);
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) sqlite3_sleep(50);
  } while (rc == SQLITE_OK || ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && ++waits < 100));
  sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) throw DbError(sqlite3_errstr(rc), rc);
}

}  // namespace veltora::db
