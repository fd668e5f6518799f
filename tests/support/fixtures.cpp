/*
 * Gives tests a private folder tree, a reset environment and waits that stretch with machine load.
 * HomeTest::SetUp() points the three folder variables into its TempDir, unsets the variables
 * listed, then resets the engine's own state: the .env overlay, the home and the retry sleep.
 * TearDown() undoes the sleep and the overlay; the environment stays as it is until the next
 * SetUp(). The time scale is fixed once per process, before main.
 */
#include "support/fixtures.hpp"

#include "veltora/config.hpp"
#include "veltora/disk.hpp"
#include "veltora/sources/sources.hpp"

#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace veltora::testing {

TempDir::TempDir() {
  // mkdtemp() writes the chosen name over the X's in place, so it needs a writable string, which
  // then is the path.
  std::string tmpl = (fs::temp_directory_path() / "veltora-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken rights off the folder, which would stop the removal. The error code
  // keeps both calls from throwing in a destructor.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

namespace {

// Runnable threads per processor this process may run on, 1 at least.
double oversubscription() {
  double load[1] = {0};
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (::getloadavg(load, 1) != 1 || ::sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 1;
  const int count = CPU_COUNT(&cpus);
  // A load of 12 on 8 processors gives 1.5; 2 on 8 gives 0.25, raised to 1.
  return count > 0 ? std::max(1.0, load[0] / count) : 1.0;
}

// Read before main, while no thread can change the environment.
const double TIME_SCALE = [] {
  const char* text = std::getenv("VELTORA_TEST_TIME_SCALE");
  char* end = nullptr;
  const double value = text ? std::strtod(text, &end) : 1;
  // The whole text must be a number of 1 or more: "2" counts as 2, while "2x" and "0.5" count as
  // 1. The load factor multiplies the result.
  return (text && end != text && *end == '\0' && value >= 1 ? value : 1.0) * oversubscription();
}();

}  // namespace

double time_scale() { return TIME_SCALE; }

std::chrono::milliseconds scaled(std::chrono::milliseconds wait) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(wait * TIME_SCALE);
}

void set_env(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }
void unset_env(const std::string& name) { ::unsetenv(name.c_str()); }

void write_text(const fs::path& file, std::string_view content) {
  if (file.has_parent_path()) fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("write " + file.string());
}

// The engine's own checked reader: a folder or a failed read is an error, never "".
std::string read_text(const fs::path& file) { return disk::read_file(file); }

void HomeTest::SetUp() {
  home_ = tmp_.path() / "home";
  user_home_ = tmp_.path() / "user";
  xdg_ = tmp_.path() / "xdg";
  fs::create_directories(home_);
  fs::create_directories(user_home_);
  fs::create_directories(xdg_);
  set_env("VELTORA_HOME", home_.string());
  set_env("HOME", user_home_.string());
  set_env("XDG_DATA_HOME", xdg_.string());
  for (const char* name : {"VELTORA_DESKTOP", "VELTORA_API_URL", "ANTHROPIC_API_KEY", "ANTHROPIC_BASE_URL",
                           "VELTORA_KEYCHAIN", "VELTORA_TRASH_DIR", "VELTORA_GOOGLE_REVOKE_URL", "APPDATA",
                           "ADZUNA_APP_ID", "ADZUNA_APP_KEY", "FRANCE_TRAVAIL_CLIENT_ID",
                           "FRANCE_TRAVAIL_CLIENT_SECRET", "VELTORA_ADZUNA_URL", "VELTORA_FT_LOGIN_URL",
                           "VELTORA_FT_API_URL", "http_proxy", "https_proxy",
                           "VELTORA_BROWSER", "VELTORA_GMAIL_CLIENT", "VELTORA_OUTLOOK_CLIENT_ID",
                           "VELTORA_GMAIL_API_URL", "VELTORA_MS_LOGIN_URL", "VELTORA_GRAPH_URL",
                           "VELTORA_GMAIL_WEB_URL", "VELTORA_OUTLOOK_WEB_URL", "VELTORA_ALLOW_LOCAL_FETCH",
                           "VELTORA_MODEL_DEADLINE"})
    unset_env(name);
  config::clear_dotenv();
  config::set_home(home_);
  sources::set_sleep([](double) {});
}

void HomeTest::TearDown() {
  sources::set_sleep(nullptr);
  config::clear_dotenv();
}

void HomeTest::use_dotenv(const std::vector<std::pair<std::string, std::string>>& vars) {
  std::string text;
  for (const auto& [k, v] : vars) text += k + "=" + v + "\n";
  write_text(home_ / ".env", text);
  // Cleared first, so that variables of an earlier call do not linger beside the new ones.
  config::clear_dotenv();
  config::load_dotenv(home_ / ".env");
}

std::string iso_utc(std::time_t t) {
  // The format gives 20 characters for a four-digit year, so 32 leave room for the ending null.
  char buf[32];
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace veltora::testing
