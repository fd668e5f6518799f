#pragma once
// The engine's local server run inside a test, on a free port, with its own data folder,
// config.toml and static folder, and a raw-socket client that sends exactly the bytes given.
//
//   class MyRoutes : public veltora::test::LocalServerTest {};
//   TEST_F(MyRoutes, Something) {
//     start();                                   // every registered route
//     auto a = post("/api/offers/1", R"({"notes": "x"})");
//     EXPECT_EQ(a.status, 200);
//     EXPECT_EQ(a.json()["ok"], true);
//   }
#include "support/fixtures.hpp"

#include "veltora/config.hpp"
#include "veltora/db.hpp"
#include "veltora/json.hpp"
#include "veltora/web/server.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace veltora::test {

using Json = json::Json;
using Fields = std::vector<std::pair<std::string, std::string>>;

struct RawAnswer {
  bool answered = false;    // some bytes came back before the server closed
  std::string raw;          // everything received
  std::string status_line;  // "HTTP/1.0 200 OK"
  int status = 0;
  Fields headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
  Json json() const;  // throws on a body that is not JSON
};

// Connects to 127.0.0.1:port, sends `bytes` (in `pieces` when given: each piece sent after
// the previous one, with `pause` between them), reads until the server closes (at most
// `wait`), and parses the answer.
RawAnswer raw_exchange(int port, std::string_view bytes, std::chrono::milliseconds wait = std::chrono::seconds(20));
// The answer in bytes received some other way.
RawAnswer parse_answer(std::string raw);

class LocalServerTest : public testing::HomeTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // config.toml of the data folder (written by SetUp with auto_refresh_hours = 0 and every
  // source off), then loaded into live_.
  void write_config(std::string_view toml);
  // Starts the server (every registered route unless options.router is set) and its loop.
  void start(web::ServerOptions options = {});
  void stop();
  int port() const { return server_->port(); }
  std::string host() const;  // "127.0.0.1:<port>"

  // A request with the Host header of the server; `headers` come after it.
  RawAnswer request(std::string_view method, std::string_view target, std::string_view body = "",
                    const Fields& headers = {}, bool with_length = true);
  RawAnswer get(std::string_view target, const Fields& headers = {}) { return request("GET", target, "", headers); }
  RawAnswer post(std::string_view target, std::string_view body = "", const Fields& headers = {}) {
    return request("POST", target, body, headers);
  }
  RawAnswer raw(std::string_view bytes) { return raw_exchange(port(), bytes); }

  db::Db store();  // a connection to the configured store

  std::filesystem::path static_dir_;
  std::unique_ptr<config::LiveConfig> live_;
  std::unique_ptr<web::Server> server_;
  std::thread loop_;
};

}  // namespace veltora::test
