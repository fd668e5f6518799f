// The local server: the engine's start up to its readiness line beside a program that only
// binds a loopback socket and says so; the offer list over HTTP beside the same listing
// made in-process and dumped; many clients served while a refresh writes the store; and
// one normal request beside many slow clients.
#include "bench/ratio.hpp"
#include "support/http_stub.hpp"
#include "veltora/config.hpp"
#include "veltora/db.hpp"
#include "veltora/json.hpp"
#include "veltora/models.hpp"
#include "veltora/refresh.hpp"
#include "veltora/sources/sources.hpp"
#include "veltora/web/server.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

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

fs::path temp_folder(const char* name) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  return tmpl;
}

// --- start-up ----------------------------------------------------------------------------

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
  std::vector<std::string> a = argv, e = env;
  std::vector<char*> c_argv, c_env;
  for (auto& s : a) c_argv.push_back(s.data());
  for (auto& s : e) c_env.push_back(s.data());
  c_argv.push_back(nullptr);
  c_env.push_back(nullptr);
  const auto started = Clock::now();
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, c_argv[0], &actions, nullptr, c_argv.data(), c_env.data());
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
const bool kStartRatio = add_ratio("BM_ServeStartToReady/manual_time", "BM_LoopbackProgramStartToReady/manual_time");

// --- a server in this process ------------------------------------------------------------

// One plain HTTP/1.0 exchange; the status, 0 when the server closed without an answer.
struct Answer {
  int status = 0;
  std::string body;
};

Answer exchange(int port, const std::string& method, const std::string& target) {
  Answer answer;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return answer;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return answer;
  }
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

models::Offer bench_offer(long long n) {
  models::Offer o;
  o.source = n % 3 ? "adzuna" : "france_travail";
  o.source_id = fmt::format("id-{}", n);
  o.title = fmt::format("Développeur logiciel {} H/F", n);
  o.url = fmt::format("https://offres.example/{}", n);
  o.company = fmt::format("Entreprise {}", n % 7000);
  o.location = "Lyon (69)";
  o.description = std::string(600, 'd') + " : missions, profil recherché, avantages.";
  o.contract_type = "CDI";
  o.raw = {{"id", o.source_id}};
  return o;
}

constexpr long long kStored = 50000, kListed = 5000;

// A data folder whose store holds 50 000 offers, 5 000 of them fetched within the list's
// 30 days and scored, the others fetched long ago.
const fs::path& offers_home() {
  static const fs::path home = [] {
    const fs::path dir = temp_folder("veltora-bench-offers");
    std::ofstream(dir / "config.toml") << "[general]\nauto_refresh_hours = 0\n\n[profile]\nonboarded = true\n"
                                           "\n[france_travail]\nenabled = false\n\n[adzuna]\nenabled = false\n"
                                           "\n[gmail]\nenabled = false\n";
    db::Db db = db::connect(dir / "data" / "veltora.db");
    db.script("PRAGMA synchronous = OFF");
    for (long long n = 0; n < kStored; ++n) db::upsert_offer(db, bench_offer(n));
    db.execute("UPDATE offers SET fetched_at = datetime('now', '-90 days') WHERE id > ?", {kListed});
    db.execute(
        "UPDATE offers SET score = id % 101, verdict = 'postuler', scored_at = datetime('now'), "
        "score_details = '{\"reasons\": [\"Compétences alignées\"], \"concerns\": [], \"seniority\": \"confirme\"}' "
        "WHERE id <= ?",
        {kListed});
    db.commit();
    return dir;
  }();
  return home;
}

void BM_ApiOffers5000Of50000(benchmark::State& state) {
  InProcessServer server(offers_home());
  std::size_t bytes = 0;
  for (auto _ : state) {
    const Answer a = exchange(server.port(), "GET", "/api/offers?days=30");
    if (a.status != 200) {
      state.SkipWithError("GET /api/offers failed");
      break;
    }
    bytes += a.body.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ApiOffers5000Of50000)->Unit(benchmark::kMillisecond);

// The same listing and header data on one connection, dumped, without HTTP.
void BM_ListOffersAndDump5000Of50000(benchmark::State& state) {
  config::set_home(offers_home());
  const config::Config cfg = config::load_config();
  std::size_t bytes = 0;
  for (auto _ : state) {
    db::Db conn = db::connect(cfg.db_path);
    Json body = Json::object();
    body["offers"] = web::list_offers(conn, 30);
    body["meta"] = web::meta(conn, cfg);
    if (body["offers"].size() != static_cast<std::size_t>(kListed)) {
      state.SkipWithError("unexpected listing size");
      break;
    }
    bytes += json::dump(body).size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ListOffersAndDump5000Of50000)->Unit(benchmark::kMillisecond);
const bool kListRatio = add_ratio("BM_ApiOffers5000Of50000", "BM_ListOffersAndDump5000Of50000");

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
