// The fetch run at 50 000 realistic offers from a stubbed Adzuna (50 a page, served by a
// process of its own) into an empty store, beside SQLite's C API loading the same rows into
// the same schema in one transaction.
#include "bench/ratio.hpp"
#include "bench/realistic.hpp"
#include "veltora/config.hpp"
#include "veltora/db.hpp"
#include "veltora/fetch.hpp"
#include "veltora/json.hpp"
#include "veltora/sources/adzuna.hpp"
#include "veltora/sources/sources.hpp"
#include "veltora/store/offers.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace veltora::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using json::Json;

constexpr int kPages = 1000;
constexpr int kPerPage = sources::adzuna::PAGE_SIZE;

// The answers of the 1 000 pages, made once.
const std::vector<std::string>& pages() {
  static const std::vector<std::string> out = [] {
    std::vector<std::string> p;
    for (int page = 0; page < kPages; ++page) {
      Json results = Json::array();
      for (int i = 0; i < kPerPage; ++i) results.push_back(realistic_adzuna_item(page * kPerPage + i));
      p.push_back(json::dump(Json{{"count", kPages * kPerPage}, {"results", results}}));
    }
    return p;
  }();
  return out;
}

void remove_store(const fs::path& file) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(file.string() + suffix);
}

// The service in a process of its own, as the real one is, and lean: each answer is written
// straight from its page, head and body in one gather, so that the service's copies and
// frees neither stall the fetch's threads (unmapping memory stops every thread of the
// process that maps it) nor take the machine's processors from it. One connection at a
// time, kept alive, as the fetch asks for one page at a time; served until this ends.
class ServiceProcess {
 public:
  ServiceProcess() {
    int port_pipe[2], stop_pipe[2];
    if (::pipe2(port_pipe, O_CLOEXEC) != 0 || ::pipe2(stop_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pages();  // made once, before the fork, for both sides
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::close(port_pipe[0]);
      ::close(stop_pipe[1]);
      ::_exit(serve(port_pipe[1], stop_pipe[0]));
    }
    ::close(port_pipe[1]);
    ::close(stop_pipe[0]);
    stop_ = stop_pipe[1];
    int port = 0;
    const bool told = ::read(port_pipe[0], &port, sizeof port) == sizeof port;
    ::close(port_pipe[0]);
    if (!told) throw std::runtime_error("the service did not start");
    url_ = fmt::format("http://127.0.0.1:{}", port);
  }
  ~ServiceProcess() {
    ::close(stop_);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;
  const std::string& url() const { return url_; }

 private:
  static int serve(int port_out, int stop_in) {
    ::signal(SIGPIPE, SIG_IGN);  // a client that leaves early ends its connection only
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 16) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return 1;
    const int port = ntohs(addr.sin_port);
    if (::write(port_out, &port, sizeof port) != sizeof port) return 1;
    static const std::string none = json::dump(Json{{"count", 0}, {"results", Json::array()}});
    for (;;) {
      pollfd fds[2] = {{listener, POLLIN, 0}, {stop_in, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return 1;
      }
      if (fds[1].revents) return 0;  // the benchmark is done
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // The end of each answer leaves at once, as from a service's server: without it the
      // last piece of a page would wait for the client's delayed acknowledgement.
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      // Requests one after another on the connection, as a service that keeps it alive.
      std::string request;
      char buf[4096];
      for (bool open = true; open;) {
        std::size_t end;
        while ((end = request.find("\r\n\r\n")) == std::string::npos) {
          const ssize_t n = ::read(fd, buf, sizeof buf);
          if (n <= 0) {
            open = false;
            break;
          }
          request.append(buf, static_cast<std::size_t>(n));
        }
        if (!open) break;
        // "GET /v1/api/jobs/fr/search/{page}?... HTTP/1.1"
        const std::size_t query = request.find_first_of("? ", request.find(' ') + 1);
        const std::size_t slash = request.rfind('/', query);
        const int page = slash == std::string::npos ? 0 : std::atoi(request.c_str() + slash + 1);
        request.erase(0, end + 4);
        const std::string& body = page >= 1 && page <= kPages ? pages()[static_cast<std::size_t>(page - 1)] : none;
        const std::string head = fmt::format(
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n", body.size());
        iovec parts[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(body.data()), body.size()}};
        std::size_t sent = 0;
        const std::size_t total = head.size() + body.size();
        while (sent < total) {
          const ssize_t n = ::writev(fd, parts, 2);
          if (n <= 0) {
            open = false;
            break;
          }
          sent += static_cast<std::size_t>(n);
          std::size_t left = static_cast<std::size_t>(n);
          for (iovec& part : parts) {
            const std::size_t used = std::min(part.iov_len, left);
            part.iov_base = static_cast<char*>(part.iov_base) + used;
            part.iov_len -= used;
            left -= used;
          }
        }
      }
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
    }
  }

  pid_t pid_ = -1;
  int stop_ = -1;
  std::string url_;
};

void BM_Fetch50k(benchmark::State& state) {
  const ServiceProcess adzuna;
  const fs::path home = temp_folder("veltora-bench-fetch");
  std::ofstream(home / ".env") << "VELTORA_ADZUNA_URL=" << adzuna.url() << "\nADZUNA_APP_ID=id\nADZUNA_APP_KEY=key\n";
  std::ofstream(home / "config.toml") << "[general]\nauto_refresh_hours = 0\nmax_days_old = 30\n\n"
                                         "[[searches]]\nkeywords = \"developpeur\"\n\n[profile]\nonboarded = true\n\n"
                                         "[france_travail]\nenabled = false\n\n[adzuna]\nmax_results = "
                                      << kPages * kPerPage << "\n\n[gmail]\nenabled = false\n";
  config::set_home(home);
  const config::Config cfg = config::load_config();
  sources::set_sleep([](double) {});
  pages();  // made before the clock runs
  for (auto _ : state) {
    remove_store(cfg.db_path);
    { db::Db schema = db::connect(cfg.db_path); }  // an empty store, as the bulk load gets it
    const auto started = Clock::now();
    const auto results = fetch::run(cfg, {"adzuna"});
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    if (results.size() != 1 || results[0].inserted != kPages * kPerPage || results[0].error) {
      state.SkipWithError(results.empty() ? "no result" : results[0].error.value_or("offers missing").c_str());
      break;
    }
  }
  sources::set_sleep(nullptr);
  state.SetItemsProcessed(state.iterations() * kPages * kPerPage);
  fs::remove_all(home);
}
BENCHMARK(BM_Fetch50k)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same rows, as the fetch stores them, loaded in one transaction.
struct Row {
  models::Offer offer;
  std::optional<std::string> published, fingerprint;
  std::string raw, search_text;
};

void BM_BulkLoad50k(benchmark::State& state) {
  std::vector<Row> rows;
  for (const std::string& page : pages()) {
    const Json answer = json::parse(page);
    for (const Json& item : answer["results"]) {
      Row r{sources::adzuna::parse_offer(item), std::nullopt, std::nullopt, "", ""};
      if (r.offer.published_at) r.published = r.offer.published_at->isoformat();
      r.fingerprint = r.offer.fingerprint();
      r.raw = json::dump_spaced(r.offer.raw);
      r.search_text = store::offers::search_text(r.offer);
      rows.push_back(std::move(r));
    }
  }
  if (rows.size() != static_cast<std::size_t>(kPages * kPerPage)) {
    state.SkipWithError("the pages do not hold every offer");
    return;
  }
  const fs::path home = temp_folder("veltora-bench-load");
  const fs::path file = home / "veltora.db";
  for (auto _ : state) {
    remove_store(file);
    { db::Db schema = db::connect(file); }
    const auto started = Clock::now();
    // The store's own connection settings (foreign keys, log syncing), as the fetch has them.
    db::Db conn = db::connect(file);
    sqlite3* db = conn.handle();
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO offers (source, source_id, via, title, company, location, description, url, "
                       "contract_type, salary, published_at, fetched_at, fingerprint, duplicate_of, raw, search_text) "
                       "VALUES (?, ?, NULL, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NULL, ?, ?)",
                       -1, &insert, nullptr);
    // Bound without a copy: each value outlives its step.
    const auto str = [&](int i, const std::string& v) {
      sqlite3_bind_text(insert, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    };
    const auto text = [&](int i, const std::optional<std::string>& v) {
      if (v) str(i, *v);
      else sqlite3_bind_null(insert, i);
    };
    const std::string fetched_at = db::now();
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (const Row& r : rows) {
      str(1, r.offer.source);
      str(2, r.offer.source_id);
      str(3, r.offer.title);
      text(4, r.offer.company);
      text(5, r.offer.location);
      text(6, r.offer.description);
      str(7, r.offer.url);
      text(8, r.offer.contract_type);
      text(9, r.offer.salary);
      text(10, r.published);
      str(11, fetched_at);
      text(12, r.fingerprint);
      str(13, r.raw);
      str(14, r.search_text);
      if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db));
      sqlite3_reset(insert);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_finalize(insert);
    conn.close();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(rows.size()));
  fs::remove_all(home);
}
BENCHMARK(BM_BulkLoad50k)->UseManualTime()->Unit(benchmark::kMillisecond);
const bool kFetchRatio = add_ratio("BM_Fetch50k/manual_time", "BM_BulkLoad50k/manual_time", 1.5);

}  // namespace
}  // namespace veltora::bench
