// The local server: the engine's start up to its readiness line beside a program that only
// binds a loopback socket and says so; the list of 50 000 offers over HTTP beside the sqlite3
// program writing the same rows as JSON (the floor) and beside the same list made in-process
// (the HTTP layer alone), the engine's memory while it serves it against the answer's size,
// the header data one request after another beside an unknown route's answer; many clients
// served while a refresh writes the store; and one normal request beside many slow clients.
#include "bench/ratio.hpp"
#include "bench/realistic.hpp"
#include "support/http_stub.hpp"
#include "veltora/config.hpp"
#include "veltora/db.hpp"
#include "veltora/json.hpp"
#include "veltora/models.hpp"
#include "veltora/refresh.hpp"
#include "veltora/sources/sources.hpp"
#include "veltora/store/offers.hpp"
#include "veltora/web/routes.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

extern char** environ;

namespace veltora::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using json::Json;

// --- start-up ----------------------------------------------------------------------------

// Starts argv with exactly env and the given descriptor actions; posix_spawn's result.
int spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          const posix_spawn_file_actions_t& actions, pid_t& pid) {
  std::vector<std::string> a = argv, e = env;
  std::vector<char*> c_argv, c_env;
  for (auto& x : a) c_argv.push_back(x.data());
  for (auto& x : e) c_env.push_back(x.data());
  c_argv.push_back(nullptr);
  c_env.push_back(nullptr);
  return ::posix_spawn(&pid, c_argv[0], &actions, nullptr, c_argv.data(), c_env.data());
}

// Starts `argv` with `env` and three pipes, and gives the seconds until its first output
// line begins with `prefix`; then closes its input (the stop order) and reaps it. A
// negative time when the line never came.
double seconds_to_line(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       std::string_view prefix) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto started = Clock::now();
  pid_t pid = -1;
  const int rc = spawn(argv, env, actions, pid);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  double seconds = -1;
  if (rc == 0) {
    std::string text;
    char buf[512];
    for (;;) {
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      if (text.find('\n') != std::string::npos) {
        if (text.starts_with(prefix)) seconds = std::chrono::duration<double>(Clock::now() - started).count();
        break;
      }
    }
  }
  ::close(in[1]);
  ::close(out[0]);
  if (rc == 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  return seconds;
}

void run_start_up(benchmark::State& state, const std::vector<std::string>& argv, std::string_view prefix) {
  const fs::path home = temp_folder("veltora-bench-serve");
  // The desktop start: a starter config.toml on the first run, then the same folder each time.
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin",        "HOME=" + home.string(),
                                        "VELTORA_HOME=" + home.string(), "VELTORA_DESKTOP=1",
                                        "VELTORA_KEYCHAIN=off",      "LANG=C.UTF-8"};
  if (seconds_to_line(argv, env, prefix) < 0) {
    state.SkipWithError("the program gave no readiness line");
    fs::remove_all(home);
    return;
  }
  for (auto _ : state) {
    const double s = seconds_to_line(argv, env, prefix);
    if (s < 0) {
      state.SkipWithError("the program gave no readiness line");
      break;
    }
    state.SetIterationTime(s);
  }
  fs::remove_all(home);
}

void BM_ServeStartToReady(benchmark::State& state) {
  run_start_up(state, {VELTORA_SERVER_EXE, "serve", "--port", "0", "--watch-stdin"}, "VELTORA_READY http://127.0.0.1:");
}
BENCHMARK(BM_ServeStartToReady)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_LoopbackProgramStartToReady(benchmark::State& state) {
  run_start_up(state, {VELTORA_READY_EXE}, "READY http://127.0.0.1:");
}
BENCHMARK(BM_LoopbackProgramStartToReady)->UseManualTime()->Unit(benchmark::kMillisecond);
const bool kStartRatio = add_ratio("BM_ServeStartToReady/manual_time", "BM_LoopbackProgramStartToReady/manual_time", 4.0);

// --- a server in this process ------------------------------------------------------------

// One plain HTTP/1.0 exchange; the status, 0 when the server closed without an answer.
struct Answer {
  int status = 0;
  std::string body;
};

// A blocking connection to 127.0.0.1:port; -1 when there is none.
int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

Answer exchange(int port, const std::string& method, const std::string& target) {
  Answer answer;
  const int fd = connect_loopback(port);
  if (fd < 0) return answer;
  const std::string request =
      fmt::format("{} {} HTTP/1.0\r\nHost: 127.0.0.1:{}\r\nContent-Length: 0\r\n\r\n", method, target, port);
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const std::size_t head = text.find("\r\n\r\n");
  if (!text.starts_with("HTTP/1.0 ") || head == std::string::npos || text.size() < 12) return answer;
  answer.status = std::atoi(text.c_str() + 9);
  answer.body = text.substr(head + 4);
  return answer;
}

// The engine's server on a free port of this process, over the data folder `home`.
class InProcessServer {
 public:
  explicit InProcessServer(const fs::path& home) {
    config::set_home(home);
    live_ = std::make_unique<config::LiveConfig>(config::load_config());
    server_ = std::make_unique<web::Server>(*live_, 0);
    loop_ = std::thread([this] { server_->serve_forever(); });
  }
  ~InProcessServer() {
    server_->stop();
    loop_.join();
  }
  int port() const { return server_->port(); }

 private:
  std::unique_ptr<config::LiveConfig> live_;
  std::unique_ptr<web::Server> server_;
  std::thread loop_;
};

constexpr long long kStoredOffers = 50000;

// A quoted SQL text.
std::string sql_text(std::string_view s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// A data folder whose store holds 50 000 offers, all fetched within the list's 30 days, as a
// year of alerts and searches leaves them: long descriptions, the service's item, nine in ten scored with the
// model's reasons, one in three seen again by a job-alert mail, a usage row per scoring.
const fs::path& offers_home() {
  static const fs::path home = [] {
    const fs::path dir = temp_folder("veltora-bench-offers");
    std::ofstream(dir / "config.toml") << "[general]\nauto_refresh_hours = 0\n\n[profile]\nonboarded = true\n"
                                           "name = \"Camille Durand\"\n\n[france_travail]\nenabled = false\n\n"
                                           "[adzuna]\nenabled = false\n\n[gmail]\nenabled = false\n";
    db::Db db = db::connect(dir / "data" / "veltora.db");
    db.script(fmt::format(R"sql(
PRAGMA synchronous = OFF;
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0})
INSERT INTO offers (source, source_id, via, title, company, location, description, url, contract_type, salary,
  published_at, fetched_at, fingerprint, raw, score, verdict, language, score_details, scored_at, status)
SELECT CASE i % 3 WHEN 0 THEN 'france_travail' WHEN 1 THEN 'adzuna' ELSE 'gmail' END, 'id-' || i,
  CASE i % 3 WHEN 2 THEN 'gmail:indeed' END, 'Développeur logiciel ' || i || ' H/F', 'Entreprise ' || (i % 7000),
  'Lyon (69)', 'Référence ' || i || ' – ' || {1},
  'https://offres.example/' || i, 'CDI', '42 000 – 50 000 €/an', '2026-01-0' || (1 + i % 9) || 'T10:00:00+00:00',
  datetime('now', '-' || (i % 20) || ' days'), 'developpeur logiciel ' || i || '|entreprise ' || (i % 7000),
  {2},
  CASE WHEN i % 10 THEN i % 101 END, CASE WHEN i % 10 THEN 'postuler' END, CASE WHEN i % 10 THEN 'fr' END,
  CASE WHEN i % 10 THEN '{{"score": ' || (i % 101) || ', "verdict": "postuler", "language": "fr", '
    || '"seniority": "confirme", "salary": "dans la fourchette", "reasons": ["Profil proche du poste", '
    || '"Expérience en développement de services", "Localisation compatible avec Lyon"], '
    || '"concerns": ["Anglais courant demandé", "Déplacements fréquents"]}}' END,
  CASE WHEN i % 10 THEN datetime('now', '-' || (i % 20) || ' days') END,
  CASE WHEN i % 50 = 0 THEN 'applied' ELSE 'new' END
FROM n;
INSERT INTO llm_usage (task, offer_id, model, input_tokens, output_tokens, cost_usd, created_at)
  SELECT 'score', id, 'claude-haiku-4-5', 1800, 250, 0.0031, datetime('now') FROM offers WHERE score IS NOT NULL;
INSERT INTO fetch_runs (source, started_at, finished_at, fetched, inserted)
  SELECT 'adzuna', datetime('now', '-1 hour'), datetime('now', '-1 hour'), 50, 50 FROM offers WHERE id % 25 = 0;
COMMIT;
)sql",
                          kStoredOffers, sql_text(realistic_description(1).substr(realistic_description(1).find("– ") + 4)),
                          sql_text(json::dump_spaced(realistic_adzuna_item(1)))));
    // The search words the store writes with each offer, which the rows above lack.
    store::offers::fill_search_texts(db);
    db.commit();
    return dir;
  }();
  return home;
}

// One GET whose body is counted and dropped, as `curl -o /dev/null` does.
struct Counted {
  int status = 0;
  std::size_t bytes = 0;
};

Counted fetch_counted(int port, const std::string& target) {
  Counted out;
  const int fd = connect_loopback(port);
  if (fd < 0) return out;
  const std::string request = fmt::format("GET {} HTTP/1.0\r\nHost: 127.0.0.1:{}\r\n\r\n", target, port);
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return out;
  }
  std::string head;
  static thread_local std::vector<char> buf(1 << 20);
  std::size_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    if (head.size() < 16) head.append(buf.data(), std::min<std::size_t>(static_cast<std::size_t>(n), 16));
    total += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (head.starts_with("HTTP/1.0 ") && head.size() >= 12) out.status = std::atoi(head.c_str() + 9);
  out.bytes = total;
  return out;
}

// The list over HTTP: the engine's server in this process, its answer read and dropped.
void BM_ApiOffers50k(benchmark::State& state) {
  InProcessServer server(offers_home());
  std::size_t bytes = 0;
  for (auto _ : state) {
    const Counted a = fetch_counted(server.port(), "/api/offers?days=30");
    if (a.status != 200) {
      state.SkipWithError("GET /api/offers failed");
      break;
    }
    bytes += a.bytes;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ApiOffers50k)->Unit(benchmark::kMillisecond);

// The same answer made in this process without HTTP: the engine's list and header data.
class Dropped : public web::BodyWriter {
 public:
  std::size_t bytes() { return sent_ + text().size(); }

 protected:
  void send(std::string_view piece) override { sent_ += piece.size(); }

 private:
  std::size_t sent_ = 0;
};

void BM_ListOffersInProcess50k(benchmark::State& state) {
  config::set_home(offers_home());
  const config::Config cfg = config::load_config();
  std::size_t bytes = 0;
  for (auto _ : state) {
    db::Db conn = db::connect(cfg.db_path);
    Dropped out;
    out.text() += "{\"offers\":";
    web::list_offers(conn, 30, out);
    out.text() += ",\"meta\":";
    web::write_meta(out.text(), conn, cfg);
    out.text() += "}";
    bytes += out.bytes();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ListOffersInProcess50k)->Unit(benchmark::kMillisecond);

// The floor without the program: SQLite's C API stepping the list's own query and writing
// each row as a JSON object of its columns, strings escaped, as `sqlite3 -json` does.
void append_sqlite_json_string(std::string& out, const unsigned char* s, int n) {
  out.push_back('"');
  for (int i = 0; i < n; ++i) {
    const unsigned char c = s[i];
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

void BM_SqliteJsonOfTheSameRows50k(benchmark::State& state) {
  const fs::path file = offers_home() / "data" / "veltora.db";
  std::size_t bytes = 0;
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, store::offers::LIST_SQL.data(), static_cast<int>(store::offers::LIST_SQL.size()), &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, "-30 days", -1, SQLITE_STATIC);
    const int columns = sqlite3_column_count(stmt);
    std::string out;
    out.reserve(net::STREAM_PIECE * 2);
    out.push_back('[');
    bool first = true;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      out += first ? "{" : ",\n{";
      first = false;
      for (int i = 0; i < columns; ++i) {
        if (i) out.push_back(',');
        append_sqlite_json_string(out, reinterpret_cast<const unsigned char*>(sqlite3_column_name(stmt, i)),
                                  static_cast<int>(std::strlen(sqlite3_column_name(stmt, i))));
        out.push_back(':');
        switch (sqlite3_column_type(stmt, i)) {
          case SQLITE_NULL: out += "null"; break;
          case SQLITE_INTEGER: fmt::format_to(std::back_inserter(out), "{}", sqlite3_column_int64(stmt, i)); break;
          case SQLITE_FLOAT: fmt::format_to(std::back_inserter(out), "{:.17g}", sqlite3_column_double(stmt, i)); break;
          default: append_sqlite_json_string(out, sqlite3_column_text(stmt, i), sqlite3_column_bytes(stmt, i));
        }
      }
      out.push_back('}');
      if (out.size() >= net::STREAM_PIECE) {
        bytes += out.size();
        benchmark::DoNotOptimize(out.data());
        out.clear();
      }
    }
    out += "]\n";
    bytes += out.size();
    sqlite3_finalize(stmt);
    sqlite3_close(db);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_SqliteJsonOfTheSameRows50k)->Unit(benchmark::kMillisecond);
const bool kApiOffersCApiRatio = add_ratio("BM_ApiOffers50k", "BM_SqliteJsonOfTheSameRows50k", 1.0);
const bool kHttpRatio = add_ratio("BM_ApiOffers50k", "BM_ListOffersInProcess50k", 1.5);

// --- the engine's own memory, read from /proc ---------------------------------------------

// The real program serving the 50 000 offers: its peak resident size after one list, then
// after four at once, each over the answer's size, and its resident size once idle again.
struct Child {
  pid_t pid = -1;
  int in = -1, out = -1;
  int port = 0;
};

Child start_server(const fs::path& home) {
  Child c;
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return c;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> a = {VELTORA_SERVER_EXE, "serve", "--port", "0", "--watch-stdin"};
  std::vector<std::string> e = {"PATH=/usr/bin:/bin", "HOME=" + home.string(), "VELTORA_HOME=" + home.string(),
                                "VELTORA_KEYCHAIN=off", "LANG=C.UTF-8"};
  std::vector<char*> c_argv, c_env;
  for (auto& s : a) c_argv.push_back(s.data());
  for (auto& s : e) c_env.push_back(s.data());
  c_argv.push_back(nullptr);
  c_env.push_back(nullptr);
  const int rc = ::posix_spawn(&c.pid, c_argv[0], &actions, nullptr, c_argv.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  c.in = in[1];
  c.out = out[0];
  if (rc != 0) {
    c.pid = -1;
    return c;
  }
  std::string line;
  char ch;
  while (::read(c.out, &ch, 1) == 1 && ch != '\n') line += ch;
  if (const auto colon = line.rfind(':'); line.starts_with("VELTORA_READY ") && colon != std::string::npos)
    c.port = std::atoi(line.c_str() + colon + 1);
  return c;
}

void stop_server(Child& c) {
  if (c.in >= 0) ::close(c.in);
  if (c.out >= 0) ::close(c.out);
  if (c.pid > 0) {
    int status = 0;
    while (::waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

// "VmHWM" or "VmRSS" of a process, in bytes.
double proc_memory(pid_t pid, std::string_view field) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::atof(line.c_str() + field.size() + 1) * 1024;
  return 0;
}

void BM_ServeOffersMemory50k(benchmark::State& state) {
  const fs::path& home = offers_home();
  double peak_one = 0, peak_four = 0, idle = 0, answer = 0;
  for (auto _ : state) {
    Child server = start_server(home);
    if (server.port == 0) {
      stop_server(server);
      state.SkipWithError("the server did not start");
      break;
    }
    const auto started = Clock::now();
    const Counted one = fetch_counted(server.port, "/api/offers");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    peak_one = proc_memory(server.pid, "VmHWM");
    std::vector<std::future<Counted>> four;
    for (int i = 0; i < 4; ++i)
      four.push_back(std::async(std::launch::async, [&] { return fetch_counted(server.port, "/api/offers"); }));
    bool all = one.status == 200;
    for (auto& f : four) all = f.get().status == 200 && all;
    peak_four = proc_memory(server.pid, "VmHWM");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    idle = proc_memory(server.pid, "VmRSS");
    answer = static_cast<double>(one.bytes);
    stop_server(server);
    if (!all) {
      state.SkipWithError("GET /api/offers failed");
      break;
    }
  }
  state.counters["answer_MB"] = answer / 1e6;
  state.counters["peak_x_answer"] = answer > 0 ? peak_one / answer : 0;
  state.counters["peak4_x_answer"] = answer > 0 ? peak_four / answer : 0;
  state.counters["idle_MB"] = idle / 1e6;
}
BENCHMARK(BM_ServeOffersMemory50k)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
// The engine's peak after one list, over the answer's size: the list is written as it is
// read, never held whole.
const bool kMemoryRatio =
    add_counter_ratio("BM_ServeOffersMemory50k/iterations:1/manual_time", "peak_x_answer", "answer_MB", 0.5);

// --- the header data ----------------------------------------------------------------------

// GET /api/meta one request after another on the 50 000 offers: requests per second.
void BM_ApiMetaOneAfterAnother50k(benchmark::State& state) {
  InProcessServer server(offers_home());
  for (auto _ : state) {
    const Counted a = fetch_counted(server.port(), "/api/meta");
    if (a.status != 200) {
      state.SkipWithError("GET /api/meta failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ApiMetaOneAfterAnother50k)->Unit(benchmark::kMicrosecond);

// The floor: the same server answering a route it does not have, one request after
// another: the loopback connection, the HTTP exchange and the peer's check, which the header
// data's own work comes on top of.
void BM_UnknownRouteOneAfterAnother50k(benchmark::State& state) {
  InProcessServer server(offers_home());
  for (auto _ : state) {
    const Counted a = fetch_counted(server.port(), "/api/no-such-route");
    if (a.status != 404) {
      state.SkipWithError("GET of an unknown route did not answer 404");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnknownRouteOneAfterAnother50k)->Unit(benchmark::kMicrosecond);
const bool kMetaRatio = add_ratio("BM_ApiMetaOneAfterAnother50k", "BM_UnknownRouteOneAfterAnother50k", 1.2);

// --- the list command ---------------------------------------------------------------------

// Runs `argv` with `env` to its end, its output read and dropped; the seconds it took, or a
// negative time when it failed.
double seconds_to_end(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto started = Clock::now();
  pid_t pid = -1;
  const int rc = spawn(argv, env, actions, pid);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return -1;
  }
  static std::vector<char> buf(1 << 16);
  while (::read(out[0], buf.data(), buf.size()) > 0) {
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

void run_to_end(benchmark::State& state, const std::vector<std::string>& argv) {
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + offers_home().string(),
                                        "VELTORA_HOME=" + offers_home().string(), "VELTORA_KEYCHAIN=off",
                                        "LANG=C.UTF-8"};
  for (auto _ : state) {
    const double s = seconds_to_end(argv, env);
    if (s < 0) {
      state.SkipWithError("the command failed");
      break;
    }
    state.SetIterationTime(s);
  }
}

// The whole command, from its start to its last line, on the 50 000 offers.
void BM_ListCommand10000(benchmark::State& state) {
  run_to_end(state, {VELTORA_SERVER_EXE, "list", "-a", "--days", "30", "--limit", "10000"});
}
BENCHMARK(BM_ListCommand10000)->UseManualTime()->Unit(benchmark::kMillisecond);

// The floor: the sqlite3 program running the list's query on the same store.
void BM_Sqlite3Command10000(benchmark::State& state) {
  run_to_end(state, {"/usr/bin/sqlite3", (offers_home() / "data" / "veltora.db").string(),
                     "SELECT id, source, via, title, company, location, url, score, verdict, score_details FROM offers "
                     "WHERE duplicate_of IS NULL AND fetched_at >= datetime('now', '-30 days') "
                     "ORDER BY score IS NULL, score DESC, COALESCE(published_at, fetched_at) DESC LIMIT 10000"});
}
BENCHMARK(BM_Sqlite3Command10000)->UseManualTime()->Unit(benchmark::kMillisecond);
const bool kListCommandRatio = add_ratio("BM_ListCommand10000/manual_time", "BM_Sqlite3Command10000/manual_time", 1.5);

// The floor of GET /api/offers: the sqlite3 program writing the list's own rows (its
// columns, the search words included) as JSON, read whole through a pipe as the list is
// through its socket.
void BM_Sqlite3JsonOfTheList50k(benchmark::State& state) {
  std::string sql(store::offers::LIST_SQL);
  for (std::size_t at; (at = sql.find("?1")) != std::string::npos;) sql.replace(at, 2, "'-30 days'");
  run_to_end(state, {"/usr/bin/sqlite3", "-readonly", "-json", (offers_home() / "data" / "veltora.db").string(), sql});
}
BENCHMARK(BM_Sqlite3JsonOfTheList50k)->UseManualTime()->Unit(benchmark::kMillisecond);
const bool kApiOffersRatio = add_ratio("BM_ApiOffers50k", "BM_Sqlite3JsonOfTheList50k/manual_time", 1.0);

// --- clients during a refresh ------------------------------------------------------------

// 50 clients at once, each reading the list, while a real refresh stores offers from a
// stubbed Adzuna. Failures (a client left without its 200) are counted and must be 0.
void BM_FiftyClientsDuringRefresh(benchmark::State& state) {
  constexpr int kClients = 50;
  const fs::path home = temp_folder("veltora-bench-refresh");
  test::HttpStub adzuna;
  std::atomic<long long> served{0};
  adzuna.on("GET", "/v1/api/jobs/fr/search/*", [&](const test::StubRequest&) {
    const long long page = ++served;
    Json results = Json::array();
    for (int i = 0; i < 50; ++i)
      results.push_back({{"id", fmt::format("p{}-{}", page, i)},
                         {"title", fmt::format("Développeur {} {}", page, i)},
                         {"company", {{"display_name", fmt::format("Entreprise {}", i)}}},
                         {"location", {{"display_name", "Lyon"}}},
                         {"description", "Poste en CDI, équipe produit."},
                         {"redirect_url", fmt::format("https://www.adzuna.fr/land/ad/p{}-{}", page, i)}});
    return test::StubResponse::json({{"count", 150}, {"results", results}}).after(std::chrono::milliseconds(20));
  });
  std::ofstream(home / ".env") << "VELTORA_ADZUNA_URL=" << adzuna.url() << "\nADZUNA_APP_ID=id\nADZUNA_APP_KEY=key\n"
                               << "ANTHROPIC_BASE_URL=http://127.0.0.1:9\n";
  std::ofstream(home / "config.toml") << "[general]\nauto_refresh_hours = 0\nmax_days_old = 3\n\n"
                                         "[[searches]]\nkeywords = \"developpeur\"\n\n[profile]\nonboarded = true\n\n"
                                         "[france_travail]\nenabled = false\n\n[adzuna]\nmax_results = 150\n\n"
                                         "[gmail]\nenabled = false\n\n[replies]\nenabled = false\n";
  sources::set_sleep([](double) {});
  long long failures = 0, answered = 0;
  {
    InProcessServer server(home);
    for (auto _ : state) {
      const std::size_t before = adzuna.count();
      auto refreshing = std::async(std::launch::async, [&] { return exchange(server.port(), "POST", "/api/refresh"); });
      adzuna.wait_for(before + 1);  // the refresh is fetching
      std::vector<std::future<Answer>> clients;
      for (int i = 0; i < kClients; ++i)
        clients.push_back(std::async(std::launch::async, [&] { return exchange(server.port(), "GET", "/api/offers"); }));
      for (auto& c : clients) {
        const Answer a = c.get();
        if (a.status == 200 && !a.body.empty()) ++answered;
        else ++failures;
      }
      if (refreshing.get().status != 200) ++failures;
    }
  }
  sources::set_sleep(nullptr);
  state.counters["failures"] = static_cast<double>(failures);
  state.counters["answered"] = static_cast<double>(answered);
  if (failures > 0) state.SkipWithError(fmt::format("{} client(s) failed", failures).c_str());
  fs::remove_all(home);
}
BENCHMARK(BM_FiftyClientsDuringRefresh)->Unit(benchmark::kMillisecond)->Iterations(5);

// --- slow clients --------------------------------------------------------------------------

// 200 sockets that each send the start of a request and then one byte a second (those the
// server drops connect again), while one normal client asks for the page's header data:
// the time of that request.
void BM_MetaBeside200DripSockets(benchmark::State& state) {
  constexpr int kDrips = 200;
  const fs::path home = temp_folder("veltora-bench-drips");
  std::ofstream(home / "config.toml") << "[general]\nauto_refresh_hours = 0\n\n[profile]\nonboarded = true\n"
                                         "\n[france_travail]\nenabled = false\n\n[adzuna]\nenabled = false\n"
                                         "\n[gmail]\nenabled = false\n";
  long long failures = 0, reconnects = 0;
  {
    InProcessServer server(home);
    const int port = server.port();
    const std::string start = fmt::format("GET /api/meta HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Slow: ", port);
    auto open_drip = [&] {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);  // completes in the background
      return fd;
    };
    std::vector<int> drips(kDrips);
    std::vector<bool> started(kDrips, false);
    for (int& fd : drips) fd = open_drip();
    std::atomic<bool> stop{false};
    std::thread dripper([&] {
      auto next = Clock::now();
      while (!stop.load()) {
        for (int i = 0; i < kDrips; ++i) {
          const std::string_view bytes = started[i] ? std::string_view("x") : std::string_view(start);
          const ssize_t n = ::send(drips[i], bytes.data(), bytes.size(), MSG_NOSIGNAL);
          char c;
          const bool gone = (n < 0 && errno != EAGAIN && errno != ENOTCONN && errno != EINPROGRESS) ||
                            ::recv(drips[i], &c, 1, MSG_DONTWAIT) == 0;
          if (gone) {
            ::close(drips[i]);
            drips[i] = open_drip();
            started[i] = false;
            ++reconnects;
          } else if (n > 0) {
            started[i] = true;
          }
        }
        next += std::chrono::seconds(1);
        while (!stop.load() && Clock::now() < next) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the drips are in place
    for (auto _ : state) {
      const auto t0 = Clock::now();
      const Answer a = exchange(port, "GET", "/api/meta");
      state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
      if (a.status != 200) ++failures;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    stop = true;
    dripper.join();
    for (int fd : drips) ::close(fd);
  }
  state.counters["failures"] = static_cast<double>(failures);
  state.counters["reconnects"] = static_cast<double>(reconnects);
  if (failures > 0) state.SkipWithError(fmt::format("{} request(s) failed", failures).c_str());
  fs::remove_all(home);
}
BENCHMARK(BM_MetaBeside200DripSockets)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace veltora::bench
