#pragma once
// The local SQLite store: one connection per command, request or task, used on the thread
// that opened it. A transaction opens at the first INSERT, UPDATE, DELETE or REPLACE and
// lasts until commit(); closing without commit rolls back.
#include "veltora/errors.hpp"
#include "veltora/models.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <list>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace veltora::db {

namespace fs = std::filesystem;

// Errors of the store itself (SQLite's message and result code, and the store's file when
// known, so that the user can be told which file is at fault).
struct DbError : std::runtime_error {
  DbError(const std::string& message, int code, fs::path file = {})
      : std::runtime_error(message), code(code), file(std::move(file)) {}
  int code;
  fs::path file;
  // The store was held by another writer past the busy wait.
  bool busy() const;
};

// A store whose user_version is above the engine's migrations: written by a later engine,
// it is read but never written.
struct NewerStore : OperationError {
  explicit NewerStore(const fs::path& file);
  fs::path file;
};

using Value = std::variant<std::nullptr_t, long long, double, std::string>;

// A text bound without a copy: the caller keeps it alive until the statement has run.
struct Borrowed {
  std::string_view text;
};

// A bound parameter: NULL, integer, real, text or borrowed text; std::optional maps empty to
// NULL.
class Param {
 public:
  Param(std::nullptr_t) : v_(nullptr) {}
  Param(int v) : v_(static_cast<long long>(v)) {}
  Param(long v) : v_(static_cast<long long>(v)) {}
  Param(long long v) : v_(v) {}
  Param(unsigned v) : v_(static_cast<long long>(v)) {}
  Param(bool v) : v_(static_cast<long long>(v ? 1 : 0)) {}
  Param(double v) : v_(v) {}
  Param(const char* v) : v_(std::string(v)) {}
  Param(std::string v) : v_(std::move(v)) {}
  Param(std::string_view v) : v_(std::string(v)) {}
  Param(Borrowed v) : v_(nullptr), borrowed_(v.text) {}
  template <typename T>
  Param(const std::optional<T>& v) : v_(nullptr) {
    if (v) v_ = Param(*v).v_;
  }
  const Value& value() const { return v_; }
  const std::optional<std::string_view>& borrowed() const { return borrowed_; }

 private:
  Value v_;
  std::optional<std::string_view> borrowed_;
};

// A value's integer reading, as Row::integer gives it: numbers truncated, texts of digits
// read whole; none for anything else.
std::optional<long long> integer_of(const Value& value);

class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values);
  const std::vector<std::string>& columns() const { return *columns_; }
  std::size_t size() const { return values_.size(); }
  bool has(std::string_view column) const;
  const Value& at(std::size_t i) const { return values_.at(i); }
  // By column name; DbError when the row has no such column.
  const Value& operator[](std::string_view column) const;
  bool is_null(std::string_view column) const;
  // NULL gives none; numbers are given in their text form.
  std::optional<std::string> text(std::string_view column) const;
  std::string str(std::string_view column, std::string_view fallback = "") const;
  std::optional<long long> integer(std::string_view column) const;
  std::optional<double> real(std::string_view column) const;

 private:
  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<Value> values_;
};

// The row a statement stands on while it is stepped: its texts are valid until the next row.
class Cursor {
 public:
  explicit Cursor(sqlite3_stmt* stmt) : stmt_(stmt) {}
  enum class Type { null, integer, real, text };
  int size() const;
  std::string_view name(int column) const;
  // Blobs read as text, as Row has them.
  Type type(int column) const;
  long long integer(int column) const;
  double real(int column) const;
  std::string_view text(int column) const;
  // NULL gives none; numbers in their text form, as Row::text gives them.
  std::optional<std::string> text_or_none(int column) const;
  // The column copied, as Row holds it.
  Value value(int column) const;

 private:
  sqlite3_stmt* stmt_;
};

struct WriteGate;

// A connection belongs to the thread that opened it: any use from another thread fails with
// DbError (closing or destroying it from elsewhere is allowed).
class Db {
 public:
  // Prepared statements kept for reuse; the least recently used one goes past this, so that
  // statements built on the fly (variable IN lists) do not pile up.
  static constexpr std::size_t statement_cache_size = 64;

  // A plain connection: 5 s busy wait, foreign keys on, no schema work.
  static Db open(const fs::path& path, bool read_only = false);
  // Read-only, for a store in a folder that nobody can write (a read-only disk): read as it
  // stands, without the shared-memory file that its write-ahead log would need there.
  static Db open_unchanging(const fs::path& path);
  Db() = default;
  Db(Db&& other) noexcept;
  Db& operator=(Db&& other) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  // Several statements, run as they are (no implicit transaction).
  void script(std::string_view sql);
  // One statement; gives the number of rows changed.
  long long execute(std::string_view sql, std::initializer_list<Param> params = {});
  long long execute(std::string_view sql, const std::vector<Param>& params);
  std::vector<Row> query(std::string_view sql, std::initializer_list<Param> params = {});
  std::vector<Row> query(std::string_view sql, const std::vector<Param>& params);
  std::optional<Row> query_one(std::string_view sql, std::initializer_list<Param> params = {});
  std::optional<Row> query_one(std::string_view sql, const std::vector<Param>& params);
  // Steps a read-only statement and gives each row to `each` as it comes, without copying
  // it; the number of rows.
  long long each_row(std::string_view sql, std::initializer_list<Param> params,
                     const std::function<void(const Cursor&)>& each);
  long long each_row(std::string_view sql, const std::vector<Param>& params,
                     const std::function<void(const Cursor&)>& each);

  long long last_insert_rowid() const;
  bool in_transaction() const;
  void begin();
  void commit();
  void rollback();
  void close();
  // DbError SQLITE_READONLY when this connection cannot write its store (a file or a disk
  // that is read-only): checked before work whose result only the store would keep.
  void require_writable() const;
  bool is_open() const { return handle_ != nullptr; }
  sqlite3* handle() const { return handle_; }

 private:
  explicit Db(sqlite3* handle) : handle_(handle), owner_(std::this_thread::get_id()) {}
  void check_thread() const;
  sqlite3_stmt* prepare(std::string_view sql);
  void bind(sqlite3_stmt* stmt, const Param* params, std::size_t count);
  long long run(std::string_view sql, const Param* params, std::size_t count);
  std::vector<Row> fetch(std::string_view sql, const Param* params, std::size_t count, bool first_only);
  long long step_rows(std::string_view sql, const Param* params, std::size_t count,
                      const std::function<void(const Cursor&)>& each);
  [[noreturn]] void fail() const;
  void transaction_step(std::string_view sql);
  void enter_gate();
  void settle_gate();
  // Leaves the turn when a statement's step is done, however it ends.
  struct SettleOnExit {
    Db& db;
    ~SettleOnExit() { db.settle_gate(); }
  };

  // A read-only connection to the store at `path` (that file, by device and inode), which
  // goes back to the idle ones when its owner is done with it instead of closing.
  struct Shelf {
    std::string path;
    unsigned long long device = 0, inode = 0;
    bool operator==(const Shelf&) const = default;
  };
  friend Db connect_for_reading(const fs::path& path);
  friend bool close_for_exit(const fs::path& path, std::chrono::milliseconds patience);
  static std::optional<Db> take_idle(const Shelf& shelf);
  static void drop_idle();
  static void set_aside(std::list<Db>& idle, std::list<Db>& to, const Shelf* kept);
  bool shelve();

  using Cached = std::pair<std::string, sqlite3_stmt*>;

  sqlite3* handle_ = nullptr;
  std::thread::id owner_;
  std::list<Cached> lru_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Cached>::iterator> statements_;
  // The writers of one store in this process take turns, first come first served, instead of
  // polling SQLite's lock: the busy wait's growing sleeps let a writer that commits often
  // starve the others past their 5 s.
  std::shared_ptr<WriteGate> gate_;
  bool in_gate_ = false;
  std::optional<Shelf> shelf_;
};

// Tests: called on a writer's thread when it starts waiting for another writer of its store
// in this process (nullptr: nothing).
void set_write_wait_observer(std::function<void()> observer);

extern const std::string_view SCHEMA;
extern const std::array<std::string_view, 15> MIGRATIONS;

// MIGRATIONS[11] makes the view of each offer's duplicate group: the offer and the offers that repeat it.
// `offer_groups` (offer_id, best_description, sources): the longest description of the group
// (a blank one counts as none; the lowest id first among equals) and the group's sources
// ("via" else "source", each once, in the order they were stored, joined by ","). Joined on
// offer_id, it reads the offer's row and its duplicates through offers_duplicate_of.

// The current UTC time, "YYYY-MM-DD HH:MM:SS".
std::string now();

// Opens the store (creating its folder), applies SCHEMA and the pending migrations, each
// with its user_version change in one transaction that holds the write lock from the
// reading of the version on, so that openers racing on a new or older store apply each
// migration once. NewerStore for a store of a later engine.
Db connect(const fs::path& path);

// For a command that only reads: a store already up to date is opened read-only, so that
// one on a read-only disk, or whose file cannot be written, can still be read; a missing or
// older store goes through connect(). Such a connection is kept idle once its owner is done
// with it (a few at most, for as long as the file at `path` is the same) and lent to the
// next reader of that file: a new connection reads and parses the whole schema again, which
// costs more than most requests that read.
Db connect_for_reading(const fs::path& path);

// SQLite's online backup of one database file into another (the source's write-ahead log
// is written into it first when it can be; neither keeps a -wal or -shm file behind once
// nobody else has it open).
void backup(const fs::path& source, const fs::path& destination);

// Keeps one idle connection to a store, so that the connections that requests open one
// after another find its write-ahead log and its shared index ready instead of making and
// removing them each time. It follows the path to a new file (a store replaced after an
// account deletion). Safe to use from any thread.
class StoreKeeper {
 public:
  StoreKeeper() = default;
  StoreKeeper(const StoreKeeper&) = delete;
  StoreKeeper& operator=(const StoreKeeper&) = delete;
  ~StoreKeeper();
  // Holds the store at `path` when it exists (nothing otherwise, and no file is created).
  void keep(const fs::path& path);
  bool keeping() const;

 private:
  void release();
  mutable std::mutex mutex_;
  sqlite3* handle_ = nullptr;
  fs::path path_;
  unsigned long long device_ = 0, inode_ = 0;
};

// Writes the store's write-ahead log into its file and empties it, before the file is moved
// or copied; with no other connection open its -wal and -shm files are gone afterwards.
// False when another connection kept part of the log (its files then must move along).
bool checkpoint(const fs::path& path);

// Writes what the log holds into the store's file without waiting for any reader or writer;
// true when the file then holds every commit (the store copied alone is whole). For an idle
// engine, so that even a kill leaves the file whole. Nothing happens to a missing store.
bool fold_log(const fs::path& path);

// For a stop that ends the process right after: waits at most `patience` for this process's
// writer of the store to end its transaction, shuts out every later one for the rest of the
// process's life, and writes the log into the file (waiting at most `patience` for readers).
// False when a writer or a reader outlasted the wait (the log then still holds the rest).
bool close_for_exit(const fs::path& path, std::chrono::milliseconds patience);

}  // namespace veltora::db
