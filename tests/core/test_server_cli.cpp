// The `serve` and `ui` commands as the desktop shell and a terminal run them: the real
// program, its standard streams on pipes.
#include "support/fake_programs.hpp"
#include "support/fixtures.hpp"
#include "support/local_server.hpp"

#include "veltora/web/request.hpp"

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

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

extern char** environ;

namespace veltora {
namespace {

using testing::write_text;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The engine started with three pipes.
class Engine {
 public:
  // `wrapper`: a program that starts the engine itself (its argument vector comes first).
  Engine(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {},
         bool stdin_from_null = false, const std::vector<std::string>& wrapper = {}) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (stdin_from_null) posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    else posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<std::string> argv = wrapper;
    argv.emplace_back(VELTORA_SERVER_EXE);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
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
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' runtime in the engine needs free descriptors of its own for its checks";
#endif
  const char* prlimit = "/usr/bin/prlimit";
  if (!fs::exists(prlimit)) GTEST_SKIP() << "no " << prlimit << " to start the engine with few descriptors";
  Engine engine({"serve", "--watch-stdin"}, {}, false, {prlimit, "--nofile=48", "--"});
  auto ready = engine.line();
  ASSERT_TRUE(ready);
  const int port = Engine::port_in(*ready);
  for (int episode = 0; episode < 2; ++episode) {
    // More silent connections than the engine has descriptors, held for a second: without
    // a pause, a failing accept would be retried (and said) many times over.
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
    std::this_thread::sleep_for(1200ms);
    for (int fd : held) ::close(fd);
    // Descriptors back, it serves again.
    EXPECT_EQ(meta(port).status, 200);
    // Failures a few seconds apart are one episode: the next one comes after that.
    if (episode == 0) std::this_thread::sleep_for(5500ms);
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

TEST_F(ServeCommand, PortInUseEndsWithAReport) {
  web::Listener taken(0);
  Engine engine({"serve", "--port", std::to_string(taken.port())});
  const auto status = engine.wait();
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  EXPECT_NE(*status, 2);
  EXPECT_THAT(engine.errors(), HasSubstr("127.0.0.1"));
  Engine outside({"serve", "--port", "70000"});
  const auto bad = outside.wait();
  ASSERT_TRUE(bad);
  EXPECT_NE(*bad, 0);
}

}  // namespace
}  // namespace veltora
