#pragma once
// Every test runs with its own VELTORA_HOME, HOME and XDG_DATA_HOME under a fresh folder,
// and the pauses between retries (sources::sleep) do not wait.
#include "veltora/errors.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltora::testing {

namespace fs = std::filesystem;

// What one run of the command line gave.
struct CliRun {
  int code;
  std::string out, err;
};

// A fresh folder, removed with its content at the end of its scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The starter config.toml as documented for users, written out here so that tests compare
// the engine's text with it rather than with itself.
inline constexpr std::string_view STARTER_TEXT =
    "[general]\n"
    "db_path = \"data/veltora.db\"\n"
    "max_days_old = 3\n"
    "auto_refresh_hours = 4\n"
    "\n"
    "[profile]\n"
    "\n"
    "[preferences]\n"
    "contract = \"CDI\"\n"
    "\n"
    "[scoring]\n"
    "model = \"claude-haiku-5-5\"\n"
    "effort = \"low\"\n"
    "max_per_run = 500  # le premier relevé ramène souvent plus de 150 offres : toutes notées d'un coup\n"
    "concurrency = 4\n"
    "\n"
    "[letters]\n"
    "template = \"modeles/lettre.md\"\n"
    "model = \"claude-sonnet-5-5\"\n"
    "effort = \"low\"\n"
    "\n"
    "[replies]\n"
    "enabled = false\n"
    "days = 30\n"
    "max_per_run = 150\n"
    "\n"
    "[contacts]\n"
    "enabled = true\n"
    "min_score = 55\n"
    "max_per_run = 20\n"
    "max_searches = 4\n"
    "max_fetches = 3\n"
    "\n"
    "[france_travail]\n"
    "enabled = false\n"
    "\n"
    "[adzuna]\n"
    "enabled = true\n"
    "max_results = 200\n"
    "\n"
    "[gmail]\n"
    "enabled = false\n";

// How many times slower than a plain build on an idle machine this run goes:
// VELTORA_TEST_TIME_SCALE of the real environment (the ThreadSanitizer build sets it), times
// how oversubscribed the processors this process may use were when it started (the last
// minute's load over their count), 1 at least. Tests that load the machine stretch their
// waits and the deadlines they do not test by it.
double time_scale();
// A wait stretched by time_scale().
std::chrono::milliseconds scaled(std::chrono::milliseconds wait);

void set_env(const std::string& name, const std::string& value);
void unset_env(const std::string& name);

void write_text(const fs::path& file, std::string_view content);
std::string read_text(const fs::path& file);

// Sets the three folders (data folder <tmp>/home, user home <tmp>/user, XDG base
// <tmp>/xdg), clears the variables that change the engine's behaviour and the .env overlay.
class HomeTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Variables through the data folder's .env overlay (no setenv once threads may run).
  void use_dotenv(const std::vector<std::pair<std::string, std::string>>& vars);

  TempDir tmp_;
  fs::path home_;
  fs::path user_home_;
  fs::path xdg_;
};

// Runs f and expects an E carrying exactly that message.
template <typename E, typename F>
void expect_error(F&& f, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "no error, expected " << message;
  } catch (const E& e) {
    EXPECT_EQ(e.what(), message);
  }
}

// The message of the OperationError f throws; "<no OperationError>" when it throws none.
template <typename F>
std::string operation_error(F&& f) {
  try {
    f();
  } catch (const OperationError& e) {
    return e.what();
  }
  return "<no OperationError>";
}

// "2026-03-07T18:05:09Z": a time as the mail services write it.
std::string iso_utc(std::time_t t);

}  // namespace veltora::testing
