// The `serve` and `ui` commands as the desktop shell and a terminal run them: the real
// program, its standard streams on pipes.
#include "support/fake_programs.hpp"
#include "support/fixtures.hpp"
#include "support/http_stub.hpp"
#include "support/local_server.hpp"
#include "support/other_user.hpp"
#include "support/pdf.hpp"

#include "veltora/config.hpp"
#include "veltora/db.hpp"
#include "veltora/process.hpp"
#include "veltora/net.hpp"
#include "veltora/web/server.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

extern char** environ;

namespace veltora {
namespace {

using testing::write_text;
using json::Json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The engine started with three pipes.
class Engine {
 public:
  // `wrapper`: a program that starts the engine itself (its argument vector comes first).
  Engine(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {},
         bool stdin_from_null = false, const std::string& program = VELTORA_SERVER_EXE,
         const std::vector<std::string>& wrapper = {}) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (stdin_from_null) posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    else posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<std::string> argv = wrapper;
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> env;
    const auto overridden = [&](std::string_view entry) {
      const std::string_view name = entry.substr(0, entry.find('='));
      return std::any_of(extra_env.begin(), extra_env.end(),
                         [&](const std::string& e) { return std::string_view(e).substr(0, e.find('=')) == name; });
    };
    for (char** e = environ; *e; ++e)
      if (!overridden(*e)) env.emplace_back(*e);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    if (::posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), cenv.data()) != 0)
      throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~Engine() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_, err_})
      if (fd >= 0) ::close(fd);
  }

  // The next line of standard output, or none within `wait`.
  std::optional<std::string> line(std::chrono::milliseconds wait = 20s) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (auto nl = out_buf_.find('\n'); nl != std::string::npos) {
        std::string l = out_buf_.substr(0, nl);
        out_buf_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[4096];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      out_buf_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // The port of the readiness line or of "Interface sur".
  static int port_in(const std::string& line) {
    std::smatch m;
    if (!std::regex_search(line, m, std::regex("http://127\\.0\\.0\\.1:(\\d+)"))) return 0;
    return std::stoi(m[1]);
  }

  void close_stdin() {
    ::close(in_);
    in_ = -1;
  }
  void signal(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }

  // The exit status (128 + signal for a signal), or none when it did not end within `wait`.
  std::optional<int> wait(std::chrono::milliseconds wait = 20s) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (!status_) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
    return status_;
  }
  // Everything on standard error, once the process ended.
  std::string errors() {
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(err_, buf, sizeof buf)) > 0) all.append(buf, static_cast<std::size_t>(n));
    return all;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string out_buf_;
  std::optional<int> status_;
};

class ServeCommand : public testing::HomeTest {
 protected:
  void SetUp() override {
    HomeTest::SetUp();
    write_text(home_ / "config.toml", "[general]\nauto_refresh_hours = 0\n\n[gmail]\nenabled = false\n");
  }
  static test::RawAnswer meta(int port) {
    return test::raw_exchange(port, "GET /api/meta HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  }
};

TEST_F(ServeCommand, AnnouncesTheBoundPortAtOnceAndEndsWhenItsInputEnds) {
  Engine engine({"serve", "--port", "0", "--watch-stdin"});
  auto ready = engine.line();
  ASSERT_TRUE(ready);
  const int port = Engine::port_in(*ready);
  EXPECT_EQ(*ready, "VELTORA_READY http://127.0.0.1:" + std::to_string(port));
  ASSERT_GT(port, 0);
  EXPECT_EQ(meta(port).status, 200);
  // Nothing else on standard output.
  EXPECT_EQ(engine.line(200ms), std::nullopt);
  engine.close_stdin();
  EXPECT_EQ(engine.wait(), 0);
}

// The libraries opened at their first use are not mapped by the start, nor by the page's
// header data: no HTTP client, no cryptography, no PDF reader until something needs them;
// nor are the libraries linked into the engine.
TEST_F(ServeCommand, ItsStartMapsNeitherTheHttpClientNorCryptographyNorThePdfReader) {
  Engine engine({"serve", "--port", "0", "--watch-stdin"});
  auto ready = engine.line();
  ASSERT_TRUE(ready) << engine.errors();
  ASSERT_EQ(meta(Engine::port_in(*ready)).status, 200);
  const std::string maps = testing::read_text(fs::path("/proc") / std::to_string(engine.pid()) / "maps");
  ASSERT_NE(maps.find(fs::canonical(VELTORA_SERVER_EXE).string()), std::string::npos) << "the maps of the engine itself";
  for (const char* library : {"libcurl", "libcrypto", "libssl", "libpoppler", "veltora-pdf",
                              "libsqlite3", "libpcre2", "libutf8proc", "libgumbo", "libbrotli", "libfmt", "libtomlplusplus"})
    EXPECT_EQ(maps.find(library), std::string::npos) << library;
  engine.close_stdin();
  EXPECT_EQ(engine.wait(), 0);
}

// The engine's own C++ library and poppler's, once the PDF reader module is loaded into the
// running engine: a CV read, a damaged one refused as the engine's own error, and the
// engine still answering after both.
TEST_F(ServeCommand, ReadsCvsThroughItsPdfReaderModule) {
  Engine engine({"serve", "--port", "0", "--watch-stdin"});
  auto ready = engine.line();
  ASSERT_TRUE(ready) << engine.errors();
  const int port = Engine::port_in(*ready);
  const auto upload = [port](const std::string& pdf) {
    return test::raw_exchange(port, fmt::format("POST /api/onboarding/cv?lang=fr HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                                                "Content-Length: {}\r\nX-Filename: cv.pdf\r\n\r\n{}",
                                                port, pdf.size(), pdf));
  };
  std::string text;
  for (int i = 0; i < 6; ++i) text += (i ? "\n" : "") + fmt::format("Ligne {} du CV : comptable, paie, bilans annuels", i);
  const test::RawAnswer read = upload(testing::make_pdf({text}));
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(read.json()["chars"], text.size());
  const std::string maps = testing::read_text(fs::path("/proc") / std::to_string(engine.pid()) / "maps");
  EXPECT_NE(maps.find("libpoppler"), std::string::npos);

  const test::RawAnswer refused = upload("%PDF-1.4\n" + std::string(300, 'x'));
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(refused.json()["error"], "PDF illisible : réexporte-le depuis ton logiciel de CV");
  EXPECT_EQ(meta(port).status, 200);
  engine.close_stdin();
  EXPECT_EQ(engine.wait(), 0);
}

TEST_F(ServeCommand, InputEndWhileARequestIsBeingServedStillEndsWithZero) {
  Engine engine({"serve", "--watch-stdin"});
  auto ready = engine.line();
  ASSERT_TRUE(ready);
  const int port = Engine::port_in(*ready);
  // A request whose head never ends holds its connection thread.
  std::thread held([port] {
    test::raw_exchange(port, "GET /api/meta HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n", 20s);
  });
  EXPECT_EQ(meta(port).status, 200);
  engine.close_stdin();
  EXPECT_EQ(engine.wait(), 0);
  held.join();
}

TEST_F(ServeCommand, EmptyInputEndsTheProcessAtOnce) {
  Engine engine({"serve", "--watch-stdin"}, {}, true);
  EXPECT_EQ(engine.wait(), 0);
}

TEST_F(ServeCommand, InterruptEndsServeAndUiWithZero) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"serve"}, {"ui", "--port", "0", "--no-open"}}) {
    SCOPED_TRACE(args[0]);
    Engine engine(args);
    auto line = engine.line();
    ASSERT_TRUE(line);
    ASSERT_GT(Engine::port_in(*line), 0);
    engine.signal(SIGINT);
    EXPECT_EQ(engine.wait(), 0);
  }
}

// Every stop the engine has time for, and a kill once it has been idle a few seconds: the
// store's file copied alone then holds every edit the engine acknowledged.
TEST_F(ServeCommand, AfterEachStopTheStoreFileAloneHoldsEveryAcknowledgedEdit) {
  constexpr int EDITS = 40;
  const fs::path store = home_ / "data" / "veltora.db";
  const auto edits_in_copy = [&] {
    const fs::path copy = tmp_.path() / "copie" / "veltora.db";
    fs::remove_all(copy.parent_path());
    fs::create_directories(copy.parent_path());
    fs::copy_file(store, copy);
    db::Db db = db::Db::open(copy, true);
    return *db.query_one("SELECT COUNT(*) AS n FROM offers WHERE notes LIKE 'note %'")->integer("n");
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::function<void(Engine&)> stop;
    int status;
  } cases[] = {
      {"input closed", {"serve", "--port", "0", "--watch-stdin"}, [](Engine& e) { e.close_stdin(); }, 0},
      {"Ctrl+C", {"serve", "--port", "0"}, [](Engine& e) { e.signal(SIGINT); }, 0},
      {"SIGTERM", {"ui", "--port", "0", "--no-open"}, [](Engine& e) { e.signal(SIGTERM); }, 0},
      {"killed once idle", {"serve", "--port", "0", "--watch-stdin"},
       [&](Engine& e) {
         const auto until = std::chrono::steady_clock::now() + testing::scaled(30s);
         while (edits_in_copy() < EDITS && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(200ms);
         e.signal(SIGKILL);
       },
       128 + SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(store.parent_path());
    {
      db::Db db = db::connect(store);
      db.execute(
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
          "INSERT INTO offers (source, source_id, title, url, fetched_at) "
          "SELECT 'adzuna', i, 'Comptable ' || i, 'https://emploi.test/' || i, datetime('now') FROM n",
          {EDITS});
      db.commit();
    }
    Engine engine(c.args);
    auto line = engine.line();
    ASSERT_TRUE(line) << engine.errors();
    const int port = Engine::port_in(*line);
    for (int id = 1; id <= EDITS; ++id) {
      const std::string body = fmt::format(R"({{"notes": "note {}"}})", id);
      const test::RawAnswer a = test::raw_exchange(
          port, fmt::format("POST /api/offers/{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
                            "Content-Length: {}\r\n\r\n{}",
                            id, port, body.size(), body));
      ASSERT_EQ(a.status, 200) << a.body;
    }
    c.stop(engine);
    EXPECT_EQ(engine.wait(), c.status) << engine.errors();
    EXPECT_EQ(edits_in_copy(), EDITS);
  }
}

// Signs in with `account` through a window's engine, the only one told the account server
// (its session is "tok-fenetre"), and ends that engine.
void sign_in_through_the_window(test::HttpStub& account) {
  account.on("POST", "/auth/verify",
             test::StubResponse::json({{"token", "tok-fenetre"}, {"user", {{"email", "moi@example.fr"}}}}));
  Engine window_engine({"serve", "--port", "0", "--watch-stdin"}, {"VELTORA_API_URL=" + account.url()});
  auto line = window_engine.line();
  ASSERT_TRUE(line) << window_engine.errors();
  const int port = Engine::port_in(*line);
  const std::string body = R"({"email": "moi@example.fr", "code": "123456"})";
  const test::RawAnswer signed_in = test::raw_exchange(
      port, fmt::format("POST /api/auth/verify HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
                        "Content-Length: {}\r\n\r\n{}",
                        port, body.size(), body));
  ASSERT_EQ(signed_in.status, 200) << signed_in.body;
  window_engine.close_stdin();
  ASSERT_EQ(window_engine.wait(), 0);
}

// Signed in through the window, whose engine alone is told the account server: the command
// line on that folder, with no variable and no key of its own, fetches through the account.
TEST_F(ServeCommand, AFolderSignedInThroughTheWindowFetchesThroughItsAccountFromTheTerminal) {
  test::HttpStub account;
  Json results = Json::array();
  for (int i = 0; i < 2; ++i)
    results.push_back({{"id", "az-" + std::to_string(i)},
                       {"title", "Comptable " + std::to_string(i)},
                       {"redirect_url", "https://emploi.test/az-" + std::to_string(i)},
                       {"company", {{"display_name", "Cabinet Martin"}}},
                       {"location", {{"display_name", "Lyon, Rhône"}}},
                       {"description", "Tenue de la comptabilité"},
                       {"created", "2026-12-17T08:00:00Z"}});
  account.on("GET", "/adzuna/search/*", test::StubResponse::json({{"results", results}, {"count", 2}}));
  write_text(home_ / "config.toml",
             "[general]\nauto_refresh_hours = 0\n\n[[searches]]\nkeywords = \"comptable\"\nlocation = \"Lyon\"\n\n"
             "[adzuna]\nenabled = true\nmax_results = 2\n\n[france_travail]\nenabled = false\n\n[gmail]\nenabled = false\n");
  sign_in_through_the_window(account);
  if (HasFatalFailure()) return;
  Engine terminal({"fetch"}, {}, true);
  const auto out = terminal.line();
  EXPECT_EQ(terminal.wait(), 0) << terminal.errors();
  ASSERT_TRUE(out);
  EXPECT_THAT(*out, ::testing::MatchesRegex("adzuna +2 récupérées +2 nouvelles +ok"));
  const auto asked = account.requests("GET", "/adzuna/search/1");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].header("Authorization"), std::optional<std::string>("Bearer tok-fenetre"));
}

// The same folder's `score`: the model through the account's relay with no variable and no
// key of its own; VELTORA_API_URL set empty still means the user's own key.
TEST_F(ServeCommand, AFolderSignedInThroughTheWindowScoresThroughItsAccountFromTheTerminal) {
  test::HttpStub account, own;
  const Json verdict = {{"score", 74},         {"verdict", "postuler"},
                        {"language", "fr"},     {"seniority", "confirme"},
                        {"salary", "inconnu"},  {"reasons", {"Comptabilité générale"}},
                        {"concerns", Json::array()}};
  const test::StubResponse message = test::StubResponse::json(
      {{"id", "msg_1"},
       {"type", "message"},
       {"role", "assistant"},
       {"content", Json::array({{{"type", "text"}, {"text", json::dump(verdict)}}})},
       {"stop_reason", "end_turn"},
       {"usage", {{"input_tokens", 900}, {"output_tokens", 150}}}});
  account.on("POST", "/anthropic/v1/messages", message);
  own.on("POST", "/v1/messages", message);
  const fs::path cv = home_ / "cv" / "fr" / "cv.pdf";
  write_text(cv, testing::make_pdf({"Camille Martin, comptable, bilans et paie"}));
  write_text(home_ / "config.toml", "[general]\nauto_refresh_hours = 0\n\n[profile]\ncv_fr = \"" + cv.string() +
                                        "\"\n\n[gmail]\nenabled = false\n");
  sign_in_through_the_window(account);
  if (HasFatalFailure()) return;

  struct Case {
    std::string name;
    std::vector<std::string> env;
    test::HttpStub* asked;
    std::string path, header, credential;
  } cases[] = {
      {"no variable: the account's relay", {}, &account, "/anthropic/v1/messages", "Authorization",
       "Bearer tok-fenetre"},
      {"empty: the user's own key",
       {"VELTORA_API_URL=", "ANTHROPIC_API_KEY=sk-ant-own-0001", "ANTHROPIC_BASE_URL=" + own.url()},
       &own, "/v1/messages", "x-api-key", "sk-ant-own-0001"},
  };
  int offers = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      db::Db db = db::connect(home_ / "data" / "veltora.db");
      ++offers;
      db.execute("INSERT INTO offers (source, source_id, title, url, fetched_at) VALUES ('adzuna', ?, ?, ?, "
                 "datetime('now'))",
                 {std::to_string(offers), "Comptable " + std::to_string(offers),
                  "https://emploi.test/" + std::to_string(offers)});
      db.commit();
    }
    const std::size_t relayed = account.count("POST", "/anthropic/v1/messages"), direct = own.count("POST", "/v1/messages");
    Engine terminal({"score"}, c.env, true);
    const auto out = terminal.line();
    EXPECT_EQ(terminal.wait(), 0) << terminal.errors();
    ASSERT_TRUE(out);
    EXPECT_THAT(*out, ::testing::StartsWith("1 offre(s) classée(s) (postuler : 1)"));
    const auto asked = c.asked->requests("POST", c.path);
    ASSERT_EQ(asked.size(), (c.asked == &account ? relayed : direct) + 1);
    EXPECT_EQ(asked.back().header(c.header), std::optional<std::string>(c.credential));
    // The other way was not taken.
    EXPECT_EQ(account.count("POST", "/anthropic/v1/messages") + own.count("POST", "/v1/messages"),
              relayed + direct + 1);
  }
}

TEST_F(ServeCommand, UiPrintsItsTwoLinesAndOpensTheBoundPort) {
  write_text(home_ / "config.toml", "[general]\nauto_refresh_hours = 0.5\n\n[gmail]\nenabled = false\n");
  test::FakeBrowser browser(tmp_.path() / "browser");
  Engine engine({"ui", "--port", "0"});
  EXPECT_EQ(engine.line(), "Rafraîchissement automatique toutes les 0.5 h");
  auto second = engine.line();
  ASSERT_TRUE(second);
  const int port = Engine::port_in(*second);
  EXPECT_EQ(*second, "Interface sur http://127.0.0.1:" + std::to_string(port) + " (Ctrl+C pour arrêter)");
  ASSERT_EQ(browser.wait_opened(1), 1u);
  EXPECT_EQ(browser.opened()[0], "http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(meta(port).status, 200);
}

TEST_F(ServeCommand, UiWithoutAutomaticRefreshAndWithoutBrowser) {
  test::FakeBrowser browser(tmp_.path() / "browser");
  Engine engine({"ui", "--port", "0", "--no-open"});
  auto first = engine.line();
  ASSERT_TRUE(first);
  EXPECT_THAT(*first, ::testing::StartsWith("Interface sur http://127.0.0.1:"));
  const int port = Engine::port_in(*first);
  // Once the page answers, the command is past the point where it would have opened it.
  EXPECT_EQ(meta(port).status, 200);
  engine.signal(SIGINT);
  EXPECT_EQ(engine.wait(), 0);
  EXPECT_TRUE(browser.opened().empty());
}

TEST_F(ServeCommand, MissingSettingsAreAUserErrorOutsideTheDesktopApp) {
  fs::remove(home_ / "config.toml");
  {
    Engine engine({"serve"});
    EXPECT_EQ(engine.wait(), 2);
    EXPECT_THAT(engine.errors(), HasSubstr("Erreur : "));
  }
  EXPECT_FALSE(fs::exists(home_ / "config.toml"));
  Engine desktop({"serve", "--watch-stdin"}, {"VELTORA_DESKTOP=1"});
  auto ready = desktop.line();
  ASSERT_TRUE(ready);
  EXPECT_TRUE(fs::exists(home_ / "config.toml"));
  const auto m = meta(Engine::port_in(*ready)).json();
  EXPECT_EQ(m["desktop"], true);
  EXPECT_EQ(m["onboarding"], true);
  desktop.close_stdin();
  EXPECT_EQ(desktop.wait(), 0);
}

TEST_F(ServeCommand, RunningOutOfDescriptorsIsSaidOncePerEpisode) {
#if defined(VELTORA_ASAN)
  GTEST_SKIP() << "the sanitizers' runtime in the engine needs free descriptors of its own for its checks";
#endif
  const char* prlimit = "/usr/bin/prlimit";
  if (!fs::exists(prlimit)) GTEST_SKIP() << "no " << prlimit << " to start the engine with few descriptors";
  Engine engine({"serve", "--watch-stdin"}, {}, false, VELTORA_SERVER_EXE, {prlimit, "--nofile=48", "--"});
  auto ready = engine.line();
  ASSERT_TRUE(ready);
  const int port = Engine::port_in(*ready);
  const auto descriptors = [&engine] {
    std::error_code ec;
    return std::distance(fs::directory_iterator("/proc/" + std::to_string(engine.pid()) + "/fd", ec),
                         fs::directory_iterator());
  };
  for (int episode = 0; episode < 2; ++episode) {
    const auto idle = descriptors();
    // More silent connections than the engine has descriptors, held for a second (longer in
    // a slower build, whose engine takes most of a second to accept that many): without a
    // pause, a failing accept would be retried (and said) many times over.
    std::vector<int> held;
    for (int i = 0; i < 60; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port));
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      held.push_back(fd);
    }
    std::this_thread::sleep_for(1s + 200ms * testing::time_scale());
    for (int fd : held) ::close(fd);
    // Descriptors back (a loaded machine lets the engine see the closed connections late),
    // it serves again.
    for (int i = 0; i < 500 * testing::time_scale() && descriptors() > idle + 2; ++i)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(meta(port).status, 200);
    // Failures a few seconds apart are one episode: the next one comes after that (5 s after
    // the last failure, which a slower build says up to a second after the connections close).
    if (episode == 0) std::this_thread::sleep_for(5s + 500ms * testing::time_scale());
  }
  engine.close_stdin();
  EXPECT_EQ(engine.wait(), 0);
  const std::string err = engine.errors();
  std::size_t warnings = 0;
  for (std::size_t at = err.find("Connexions suspendues"); at != std::string::npos;
       at = err.find("Connexions suspendues", at + 1))
    ++warnings;
  EXPECT_EQ(warnings, 2u) << err;
  EXPECT_THAT(err, HasSubstr("WARNING veltora.web.server: Connexions suspendues : accept: Too many open files"));
  EXPECT_THAT(err, ::testing::Not(HasSubstr("ERROR")));
}

TEST_F(ServeCommand, OneEnginePerDataFolderAndABusyPortIsSaid) {
  // A longer address left by an engine of before is covered, not mixed into the new one.
  write_text(home_ / "engine.lock", "http://127.0.0.1:1234567890\n");
  Engine first({"serve", "--watch-stdin"});
  const auto ready = first.line();
  ASSERT_TRUE(ready);
  const std::string url = "http://127.0.0.1:" + std::to_string(Engine::port_in(*ready));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"ui", "--port", "0", "--no-open"}, {"serve", "--watch-stdin"}}) {
    SCOPED_TRACE(args[0]);
    Engine second(args);
    EXPECT_EQ(second.wait(), 2);
    EXPECT_EQ(second.errors(),
              "Erreur : Veltora est déjà ouverte sur " + url + " pour le dossier de données " + home_.string() + "\n");
  }
  EXPECT_EQ(meta(Engine::port_in(*ready)).status, 200) << "the first one still serves";
  first.close_stdin();
  ASSERT_EQ(first.wait(), 0);

  // Once it has ended the folder is free; a port that another program holds is said so.
  net::Listener taken(0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"ui", "--no-open", "--port"}, {"serve", "--port"}}) {
    SCOPED_TRACE(args[0]);
    auto with_port = args;
    with_port.push_back(std::to_string(taken.port()));
    Engine engine(with_port);
    EXPECT_EQ(engine.wait(), 2);
    EXPECT_EQ(engine.errors(), "Erreur : le port " + std::to_string(taken.port()) +
                                   " est déjà pris par un autre programme : choisis-en un autre avec --port "
                                   "(--port 0 : un port libre)\n");
  }
}

TEST_F(ServeCommand, PortOutOfRangeEndsWithAReport) {
  Engine outside({"serve", "--port", "70000"});
  const auto bad = outside.wait();
  ASSERT_TRUE(bad);
  // Refused by the parser, with the value given: a user error.
  EXPECT_EQ(*bad, 2);
  EXPECT_THAT(outside.errors(), HasSubstr(": erreur : --port : port hors limites : 70000 (de 0 à 65535)\n"));
}

// --- the interface inside the program ---------------------------------------------------

test::RawAnswer get_from(int port, const std::string& target) {
  return test::raw_exchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
}

// The engine copied alone into a folder of its own: the interface comes with it.
class CopiedEngine : public ServeCommand {
 protected:
  void SetUp() override {
    ServeCommand::SetUp();
    fs::create_directories(tmp_.path() / "ailleurs");
    fs::copy_file(VELTORA_SERVER_EXE, program_);
  }
  fs::path program_ = tmp_.path() / "ailleurs" / "veltora-server";
};

// The layout `make install` lays out, run from a terminal before the window was ever opened,
// then once it was: the data folder is the per-user one, never the program's folder.
TEST_F(CopiedEngine, AnInstalledCopyFindsItsDataFolderOrSaysHowToMakeIt) {
  const fs::path lib = tmp_.path() / "prefixe" / "lib" / "veltora";
  fs::create_directories(lib);
  fs::copy_file(VELTORA_SERVER_EXE, lib / "veltora-server");
  const fs::path app = user_home_ / ".local" / "share" / "fr.veltora.app";
  // As a terminal has it: no data folder named, the system's own data base.
  const std::vector<std::string> env{"VELTORA_HOME=", "XDG_DATA_HOME=", "HOME=" + user_home_.string()};
  const auto list = [&] {
    Engine engine({"list"}, env, true, (lib / "veltora-server").string());
    const auto status = engine.wait();
    return std::pair{status, engine.errors()};
  };
  // A copy without the installer's mark is a checkout's: its parent folder is the fallback.
  auto [status, errors] = list();
  EXPECT_EQ(status, 2);
  EXPECT_EQ(errors, "Erreur : " + (lib.parent_path() / "config.toml").string() +
                        " introuvable — copie config.example.toml en config.toml\n");

  write_text(lib / ".veltora-installed", "");
  std::tie(status, errors) = list();
  EXPECT_EQ(status, 2);
  EXPECT_EQ(errors, "Erreur : le dossier de données " + app.string() +
                        " n'existe pas encore : ouvre Veltora une fois (elle le crée), ou choisis un autre dossier "
                        "avec VELTORA_HOME\n");
  EXPECT_FALSE(fs::exists(app));

  fs::create_directories(app);
  fs::permissions(app, fs::perms::owner_all);  // as the window makes it
  std::tie(status, errors) = list();
  EXPECT_EQ(status, 2);
  EXPECT_EQ(errors, "Erreur : " + (app / "config.toml").string() +
                        " introuvable : ouvre Veltora une fois (elle l'écrit), ou choisis un autre dossier avec "
                        "VELTORA_HOME\n");

  // What the window writes at its first start: the terminal then uses that folder.
  write_text(app / "config.toml", config::STARTER_CONFIG);
  Engine engine({"list"}, env, true, (lib / "veltora-server").string());
  EXPECT_EQ(engine.line(), "");
  EXPECT_EQ(engine.line(), "0 offre(s) (doublons et offres écartées masqués)");
  EXPECT_EQ(engine.wait(), 0) << engine.errors();
  EXPECT_TRUE(fs::exists(app / "data" / "veltora.db"));
}

TEST_F(CopiedEngine, ServesThePageAndEveryInterfaceFile) {
  Engine engine({"serve", "--watch-stdin"}, {}, false, program_.string());
  auto ready = engine.line();
  ASSERT_TRUE(ready) << engine.errors();
  const int port = Engine::port_in(*ready);

  const fs::path expected = VELTORA_STATIC_SNAPSHOT;
  const std::map<std::string, std::string> types{
      {".html", "text/html"}, {".css", "text/css"}, {".js", "text/javascript"}, {".png", "image/png"}};
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(expected)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string relative = entry.path().lexically_relative(expected).generic_string();
    SCOPED_TRACE(relative);
    const test::RawAnswer a = get_from(port, "/static/" + relative);
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.body, testing::read_text(entry.path()));
    const auto known = types.find(entry.path().extension().string());
    EXPECT_EQ(a.header("Content-Type"),
              known != types.end() ? known->second : std::string(web::mime_type(entry.path())));
    EXPECT_EQ(a.header("Cache-Control"), "no-store");
    EXPECT_EQ(a.header("Content-Length"), std::to_string(a.body.size()));
  }
  EXPECT_GE(files, 7u) << "the page, its scripts, styles and icon";
  const test::RawAnswer page = get_from(port, "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, testing::read_text(expected / "index.html"));
  EXPECT_EQ(page.header("Content-Type"), "text/html");

  // Paths are resolved as in a folder; only "/" serves the page.
  struct Case {
    std::string target;
    int status;
  };
  const Case cases[] = {
      {"/static/./app.js", 200},          {"/static//app.js", 200},
      {"/static/app.js?v=2", 200},        {"/index.html", 404},
      {"/static/", 404},                  {"/static", 404},
      {"/static/.", 404},                 {"/static/app.js/", 404},
      {"/static/app.js/..", 404},         {"/static/absent/../app.js", 404},
      {"/static/../static/app.js", 404},  {"/static/%2e%2e/app.js", 404},
      {"/static/app.js%00", 404},         {"/static/APP.JS", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const test::RawAnswer a = get_from(port, c.target);
    EXPECT_EQ(a.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(a.body, testing::read_text(expected / "app.js"));
    } else {
      EXPECT_EQ(a.header("Content-Type"), "text/html; charset=utf-8");
    }
  }
  engine.close_stdin();
  EXPECT_EQ(engine.wait(), 0);
}

TEST_F(CopiedEngine, AFolderNamedInTheRealEnvironmentReplacesTheBuiltInFiles) {
  const fs::path work = tmp_.path() / "interface";
  write_text(work / "index.html", "<!DOCTYPE html><title>en travaux</title>");
  write_text(work / "app.js", "console.log('nouveau');");
  struct Case {
    const char* name;
    std::vector<std::string> env;
    bool from_folder;
  };
  const std::vector<Case> cases = {
      {"real environment", {"VELTORA_STATIC_DIR=" + work.string()}, true},
      {"empty", {"VELTORA_STATIC_DIR="}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine engine({"serve", "--watch-stdin"}, c.env, false, program_.string());
    auto ready = engine.line();
    ASSERT_TRUE(ready) << engine.errors();
    const int port = Engine::port_in(*ready);
    const test::RawAnswer page = get_from(port, "/");
    const test::RawAnswer script = get_from(port, "/static/app.js");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(script.status, 200);
    const fs::path from = c.from_folder ? work : fs::path(VELTORA_STATIC_SNAPSHOT);
    EXPECT_EQ(page.body, testing::read_text(from / "index.html"));
    EXPECT_EQ(script.body, testing::read_text(from / "app.js"));
    EXPECT_EQ(get_from(port, "/static/app.css").status, c.from_folder ? 404 : 200);
    engine.close_stdin();
    EXPECT_EQ(engine.wait(), 0);
  }
  // The data folder's .env does not choose where the interface comes from.
  write_text(home_ / ".env", "VELTORA_STATIC_DIR=" + work.string() + "\n");
  Engine engine({"serve", "--watch-stdin"}, {}, false, program_.string());
  auto ready = engine.line();
  ASSERT_TRUE(ready) << engine.errors();
  EXPECT_EQ(get_from(Engine::port_in(*ready), "/").body, testing::read_text(fs::path(VELTORA_STATIC_SNAPSHOT) / "index.html"));
}

// --- two engines on one store ------------------------------------------------------------

TEST_F(ServeCommand, TwoEnginesOnOneStoreRefreshOneAtATime) {
  // Adzuna answers its first search only when the test says so.
  test::HttpStub stub;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  stub.on("GET", "/v1/api/jobs/fr/search/*", [released](const test::StubRequest&) {
    released.wait_for(30s);
    return test::StubResponse::json({{"count", 0}, {"results", test::Json::array()}});
  });
  write_text(home_ / ".env", "VELTORA_ADZUNA_URL=" + stub.url() + "/\nADZUNA_APP_ID=id\nADZUNA_APP_KEY=key\n");
  write_text(home_ / "config.toml",
             "[general]\nauto_refresh_hours = 0\n\n[[searches]]\nkeywords = \"analyste\"\n\n"
             "[france_travail]\nenabled = false\n\n[adzuna]\nmax_results = 20\n\n[gmail]\nenabled = false\n\n"
             "[replies]\nenabled = false\n");
  const auto refresh_on = [](int port) {
    return test::raw_exchange(port,
                              "POST /api/refresh HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                  "\r\nContent-Length: 0\r\n\r\n",
                              60s);
  };
  // One engine per data folder: the second one has a folder of its own on the same store.
  const fs::path other = tmp_.path() / "autre-dossier";
  fs::create_directories(other);
  fs::copy_file(home_ / ".env", other / ".env");
  write_text(other / "config.toml",
             "[general]\nauto_refresh_hours = 0\ndb_path = \"" + (home_ / "data" / "veltora.db").string() +
                 "\"\n\n[[searches]]\nkeywords = \"analyste\"\n\n[france_travail]\nenabled = false\n\n"
                 "[adzuna]\nmax_results = 20\n\n[gmail]\nenabled = false\n\n[replies]\nenabled = false\n");
  Engine first({"serve", "--watch-stdin"});
  Engine second({"serve", "--watch-stdin"}, {"VELTORA_HOME=" + other.string()});
  auto first_ready = first.line(), second_ready = second.line();
  ASSERT_TRUE(first_ready && second_ready);
  const int first_port = Engine::port_in(*first_ready), second_port = Engine::port_in(*second_ready);

  auto running = std::async(std::launch::async, [&] { return refresh_on(first_port); });
  ASSERT_TRUE(stub.wait_for(1, 20s)) << "the first engine's refresh did not start";
  const std::size_t asked = stub.count();

  const test::RawAnswer busy = refresh_on(second_port);
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.json(), (test::Json{{"error", "mise à jour déjà en cours"}}));
  // The daily run beside them waits its turn too; what takes no lock keeps working.
  process::Options options;
  options.timeout = std::chrono::seconds(30);
  const auto run = process::run({VELTORA_SERVER_EXE, "run"}, options);
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.err, "Erreur : mise à jour déjà en cours\n");
  EXPECT_EQ(run.out, "");
  const auto list = process::run({VELTORA_SERVER_EXE, "list"}, options);
  EXPECT_EQ(list.exit_code, 0) << list.err;
  EXPECT_EQ(meta(second_port).status, 200);
  EXPECT_EQ(stub.count(), asked) << "only the first engine asks the service";

  release.set_value();
  const test::RawAnswer done = running.get();
  EXPECT_EQ(done.status, 200) << done.body;
  // Once it is over, the second engine refreshes.
  const std::size_t after_first = stub.count();
  EXPECT_EQ(refresh_on(second_port).status, 200);
  EXPECT_GT(stub.count(), after_first);
}

// A data folder that its owner made read-only (chmod -R a-w), its store whole: the page's
// list and the command line read its offers; only a write is refused, with the read-only
// store's sentence. Run as another account, as root cannot be refused a write.
TEST_F(ServeCommand, AReadOnlyDataFolderIsListedAndOnlyWritesRefused) {
  const char* setpriv = "/usr/bin/setpriv";
  if (::geteuid() != 0 || ::access(setpriv, X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
  {
    db::Db db = db::connect(home_ / "data" / "veltora.db");
    db.execute("INSERT INTO offers (source, source_id, title, url, fetched_at) VALUES ('adzuna', '1', 'Comptable', "
               "'https://ex.test/1', datetime('now'))");
    db.commit();
  }
  ASSERT_FALSE(fs::exists(home_ / "data" / "veltora.db-wal"));  // closed whole: no log beside it
  const std::string uid = std::to_string(test::OTHER_UID);
  fs::permissions(tmp_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  for (const auto& entry : fs::recursive_directory_iterator(home_)) ASSERT_EQ(::lchown(entry.path().c_str(), test::OTHER_UID, test::OTHER_UID), 0);
  ASSERT_EQ(::chown(home_.c_str(), test::OTHER_UID, test::OTHER_UID), 0);
  const auto read_only = [](const fs::path& p) {
    fs::permissions(p, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
  };
  for (const auto& entry : fs::recursive_directory_iterator(home_)) read_only(entry.path());
  read_only(home_);
  const std::vector<std::string> as_other = {setpriv, "--reuid=" + uid, "--regid=" + uid, "--clear-groups"};

  Engine listed({"list"}, {}, true, VELTORA_SERVER_EXE, as_other);
  ASSERT_EQ(listed.wait(), 0) << listed.errors();
  std::string out;
  while (auto l = listed.line(1s)) out += *l + "\n";
  EXPECT_THAT(out, HasSubstr("Comptable"));

  Engine engine({"serve", "--port", "0"}, {}, true, VELTORA_SERVER_EXE, as_other);
  const auto ready = engine.line();
  ASSERT_TRUE(ready) << engine.errors();
  const int port = Engine::port_in(*ready);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const char* path : {"/api/offers", "/api/meta", "/api/profile"}) {
    SCOPED_TRACE(path);
    test::OtherUserClient client(port, std::string("GET ") + path + " HTTP/1.1\r\n" + host + "\r\n");
    ASSERT_TRUE(client.started());
    const std::string answer = client.answer();
    EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.0 200"));
    if (std::string(path) == "/api/offers") EXPECT_THAT(answer, HasSubstr("\"title\":\"Comptable\""));
  }
  const std::string body = R"({"notes": "après"})";
  test::OtherUserClient edit(port, "POST /api/offers/1 HTTP/1.1\r\n" + host + "Origin: http://127.0.0.1:" +
                                       std::to_string(port) + "\r\nContent-Type: application/json\r\n" +
                                       "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_TRUE(edit.started());
  const std::string refused = edit.answer();
  EXPECT_THAT(refused, ::testing::StartsWith("HTTP/1.0 500"));
  EXPECT_THAT(refused, HasSubstr("Base en lecture seule"));
}

}  // namespace
}  // namespace veltora
