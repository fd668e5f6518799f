// The child the fault tests kill with SIGKILL at random points. It runs one real engine
// operation and reports on standard output, only once the store's commit has returned, the
// id of every offer row that commit made durable ("offer <id>"), so that the parent knows
// exactly what must survive. Settings writes report each write that returned ("wrote
// <name>").
//
//   veltora_fault_child fetch <data folder>              the fetch run over the configured sources
//   veltora_fault_child settings <data folder> <rounds>  [profile] name rewritten, back and forth
//   veltora_fault_child refresh <data folder>            the local server, asked for a refresh
//   veltora_fault_child migrate <project> <target>       migrate-home from the project folder
//   veltora_fault_child cv <data folder> <pdf> <name> <n> a French CV import, killed at its
//                                                        n-th rename (0: never), as a kill
//                                                        landing on that call would
#include "veltora/cli.hpp"
#include "veltora/config.hpp"
#include "veltora/disk.hpp"
#include "veltora/fetch.hpp"
#include "veltora/http.hpp"
#include "veltora/log.hpp"
#include "veltora/onboarding.hpp"
#include "veltora/settings_file.hpp"
#include "veltora/sources/sources.hpp"
#include "veltora/web/server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

void say(const std::string& line) {
  const std::string out = line + "\n";
  const char* p = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Rows inserted into offers by each connection's open transaction.
std::mutex g_mutex;
std::map<sqlite3*, std::vector<sqlite3_int64>> g_pending;

void on_change(void* context, int op, const char*, const char* table, sqlite3_int64 rowid) {
  if (op != SQLITE_INSERT || std::strcmp(table, "offers") != 0) return;
  std::lock_guard lock(g_mutex);
  g_pending[static_cast<sqlite3*>(context)].push_back(rowid);
}

void on_rollback(void* context) {
  std::lock_guard lock(g_mutex);
  g_pending.erase(static_cast<sqlite3*>(context));
}

// Runs after each statement has finished: once the connection is back in autocommit mode,
// whatever it inserted is on disk.
int on_statement_end(unsigned, void* context, void*, void*) {
  auto* db = static_cast<sqlite3*>(context);
  if (!sqlite3_get_autocommit(db)) return 0;
  std::lock_guard lock(g_mutex);
  auto it = g_pending.find(db);
  if (it == g_pending.end()) return 0;
  for (sqlite3_int64 id : it->second) say("offer " + std::to_string(id));
  g_pending.erase(it);
  return 0;
}

// Every connection the engine opens gets the hooks above.
int watch_connection(sqlite3* db, char**, const sqlite3_api_routines*) {
  sqlite3_update_hook(db, on_change, db);
  sqlite3_rollback_hook(db, on_rollback, db);
  sqlite3_trace_v2(db, SQLITE_TRACE_PROFILE, on_statement_end, db);
  return SQLITE_OK;
}

constexpr const char* NAMES[] = {"Camille Durand", "Dominique Martin"};

std::atomic<int> g_kill_at_rename{0};
std::atomic<int> g_renames{0};

}  // namespace

// Every rename of this process, the library's own included, comes through here.
extern "C" int rename(const char* from, const char* to) noexcept {
  const int at = g_kill_at_rename.load();
  if (at > 0 && ++g_renames == at) ::kill(::getpid(), SIGKILL);
  return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 0));
}

namespace {

using Clock = std::chrono::steady_clock;

// "done" and the microseconds since "ready": where the parent's kills may land.
void say_done(Clock::time_point ready) {
  say("done " + std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - ready).count()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s fetch <data folder> | settings <data folder> <rounds>\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  veltora::log::set_sink([](std::string_view) {});
  try {
    veltora::config::set_home(argv[2]);
    if (mode == "fetch") {
      sqlite3_auto_extension(reinterpret_cast<void (*)()>(watch_connection));
      // The sources' pauses between pages are for the real services, not for the stub.
      veltora::sources::set_sleep([](double) {});
      const auto cfg = veltora::config::load_config();
      const auto ready = Clock::now();
      say("ready");
      const auto results = veltora::fetch::run(cfg);
      for (const auto& r : results)
        say("result " + r.source + " " + std::to_string(r.fetched) + " " + std::to_string(r.inserted) + " " +
            (r.error ? *r.error : std::string("-")));
      say_done(ready);
      return 0;
    }
    if (mode == "refresh") {
      // The interface's refresh button: the engine's own server runs the whole pipeline.
      sqlite3_auto_extension(reinterpret_cast<void (*)()>(watch_connection));
      veltora::sources::set_sleep([](double) {});
      veltora::config::LiveConfig live(veltora::config::load_config());
      veltora::web::ServerOptions options;
      options.static_dir = argv[2];
      veltora::web::Server server(live, 0, std::move(options));
      std::thread loop([&server] { server.serve_forever(); });
      const auto ready = Clock::now();
      say("ready");
      veltora::http::Options client_options;
      client_options.timeout = 0;
      const auto answer =
          veltora::http::Client(client_options).post_json(server.url() + "/api/refresh", veltora::json::Json::object());
      say("answer " + std::to_string(answer.status) + " " + answer.body);
      say_done(ready);
      server.stop();
      loop.join();
      return 0;
    }
    if (mode == "migrate" && argc == 4) {
      veltora::config::set_root(argv[2]);
      std::ostringstream out, err;
      const auto ready = Clock::now();
      say("ready");
      const int code = veltora::cli::main({"migrate-home", "--to", argv[3]}, out, err);
      say("exit " + std::to_string(code) + " " + err.str());
      say_done(ready);
      return 0;
    }
    if (mode == "cv" && argc == 6) {
      veltora::config::LiveConfig live(veltora::config::load_config());
      const std::string pdf = veltora::disk::read_file(argv[3]);
      const auto ready = Clock::now();
      say("ready");
      g_kill_at_rename = std::stoi(argv[5]);
      veltora::onboarding::save_cv(live, "fr", pdf, argv[4]);
      say("renames " + std::to_string(g_renames.load()));
      say_done(ready);
      return 0;
    }
    if (mode == "settings" && argc == 4) {
      // The interface's settings writer, flipping [profile] name between two values.
      veltora::config::LiveConfig live(veltora::config::load_config());
      const int rounds = std::stoi(argv[3]);
      const auto ready = Clock::now();
      say("ready");
      for (int i = 0; i < rounds; ++i) {
        const auto name = veltora::config::text_setting(live.get()->profile, "name");
        const std::string next = name == std::optional<std::string>(NAMES[0]) ? NAMES[1] : NAMES[0];
        veltora::settings_file::update_section(live, "profile", {{"name", next}});
        say("wrote " + next);
      }
      say_done(ready);
      return 0;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
