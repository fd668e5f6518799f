#pragma once
// Stand-ins for outside programs, put on the test's path or named by VELTORA_BROWSER.
//
// FakeSecurity: a `security` tool that keeps generic passwords in a file and logs every
// argument vector and every line read on its standard input. The keychain runs it through
// its test hook (only macOS has a keychain otherwise), or it only lies on PATH, to show
// that nothing finds it there.
// FakeBrowser: VELTORA_BROWSER names a script that records the address it is asked to open;
// a thread of the test then "visits" it with the HTTP client, following redirects (from the
// engine's loopback listener to a stub's consent page and from there back to the listener).
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace veltora::test {

namespace fs = std::filesystem;

class FakeSecurity {
 public:
  enum class Use { keychain, path_only };
  // Writes the tool to `dir`/bin and puts that folder at the front of PATH; with
  // Use::keychain the keychain runs it too (both undone by the destructor).
  explicit FakeSecurity(const fs::path& dir, Use use = Use::keychain);
  // Where the tool is.
  fs::path program() const { return dir_ / "bin" / "security"; }
  ~FakeSecurity();
  FakeSecurity(const FakeSecurity&) = delete;
  FakeSecurity& operator=(const FakeSecurity&) = delete;

  // "" (normal), "refuse" (every add fails), "mismatch" (add succeeds but stores something
  // else), "locked" (every read fails).
  void set_mode(const std::string& mode);
  // The raw stored value (base64 for what the engine wrote), or none.
  std::optional<std::string> raw(const std::string& account, const std::string& service = "Veltora") const;
  // Stores a raw value as another program would.
  void put_raw(const std::string& account, const std::string& value, const std::string& service = "Veltora");
  std::size_t item_count() const;
  // Every argument vector, one line each ("[a] [b] ..."), and every standard-input line.
  std::string argv_log() const;
  std::string stdin_log() const;
  std::size_t runs() const;

 private:
  fs::path dir_;
  std::string old_path_;
};

class FakeBrowser {
 public:
  // Sets VELTORA_BROWSER to a script in `dir` (unset by the destructor).
  explicit FakeBrowser(const fs::path& dir);
  ~FakeBrowser();
  FakeBrowser(const FakeBrowser&) = delete;
  FakeBrowser& operator=(const FakeBrowser&) = delete;

  struct Visit {
    std::string url;        // the address the engine opened
    std::string consent_url;  // where that address sent the browser (the consent page)
    int status = 0;         // of the last answer after redirects (0: no answer)
    std::string body;
    std::string final_url;  // where the redirects ended
    std::vector<int> stray_statuses;  // answers of the listener to the stray requests
  };

  // Starts a thread that waits (at most `wait`) for the next address, then visits it. The
  // stray paths are first asked of the redirect address's host (as a browser asks for its
  // icon), to check that the listener keeps waiting.
  void visit_next(std::chrono::milliseconds wait = std::chrono::seconds(10), std::vector<std::string> stray_paths = {});
  // Joins the thread; the visit, or none when no address came.
  std::optional<Visit> result();
  // Addresses opened so far.
  std::vector<std::string> opened() const;
  // Waits (at most `wait`) until `n` addresses were opened; the count then.
  std::size_t wait_opened(std::size_t n, std::chrono::milliseconds wait = std::chrono::seconds(10)) const;

 private:
  fs::path dir_;
  std::thread worker_;
  std::optional<Visit> visit_;
};

}  // namespace veltora::test
