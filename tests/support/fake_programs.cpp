/*
 * Puts a shell script in place of an outside program and reads back the files it leaves in the
 * test's folder. The scripts report through those files alone (items, argv.log, stdin.log,
 * opened), so each query rereads its file. A browser visit runs on a worker thread, which
 * visit_next() must start before the engine opens its address; the worker polls the opened list,
 * follows the redirects and fills visit_. No lock guards visit_: the test's thread touches it
 * after a join, which is why result() joins first.
 */
#include "support/fake_programs.hpp"

#include "support/fixtures.hpp"
#include "veltora/http.hpp"
#include "veltora/keychain.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace veltora::test {
namespace {

// A file the script has not written yet reads as empty, so counts and logs start at zero without
// special cases.
std::string read_or_empty(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::ostringstream os;
  os << in.rdbuf();
  return os.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// Bash, bytes only (LC_ALL=C), no outside tool: the store is "service<TAB>account<TAB>value".
constexpr const char* SECURITY_SCRIPT = R"SH(#!/bin/bash
export LC_ALL=C
DIR="$(cd "$(dirname "$0")/.." && pwd)"
STORE="$DIR/items"
touch "$STORE"
{ printf 'argv'; for a in "$@"; do printf ' [%s]' "$a"; done; printf '\n'; } >> "$DIR/argv.log"
MODE="$(cat "$DIR/mode" 2>/dev/null)"

lookup() {
  while IFS=$'\t' read -r s a v; do
    if [[ "$s" == "$1" && "$a" == "$2" ]]; then printf '%s' "$v"; return 0; fi
  done < "$STORE"
  return 1
}
drop() {
  local found=1
  : > "$STORE.new"
  while IFS=$'\t' read -r s a v; do
    if [[ "$s" == "$1" && "$a" == "$2" ]]; then found=0; else printf '%s\t%s\t%s\n' "$s" "$a" "$v" >> "$STORE.new"; fi
  done < "$STORE"
  mv "$STORE.new" "$STORE"
  return $found
}
options() {
  SVC=""; ACC=""; PW=""
  while (( $# )); do
    case "$1" in
      -s) SVC="$2"; shift 2 ;;
      -a) ACC="$2"; shift 2 ;;
      -w) if (( $# >= 2 )); then PW="$2"; shift 2; else shift; fi ;;
      *) shift ;;
    esac
  done
}
words() {
  WORDS=(); local line="$1" cur="" inq=0 have=0 i=0 n=${#1} c
  while (( i < n )); do
    c="${line:i:1}"
    if (( inq )); then
      if [[ "$c" == '\' ]]; then i=$((i + 1)); cur+="${line:i:1}"
      elif [[ "$c" == '"' ]]; then inq=0
      else cur+="$c"; fi
    else
      if [[ "$c" == '"' ]]; then inq=1; have=1
      elif [[ "$c" == ' ' ]]; then
        if (( have )); then WORDS+=("$cur"); cur=""; have=0; fi
      else cur+="$c"; have=1; fi
    fi
    i=$((i + 1))
  done
  if (( have )); then WORDS+=("$cur"); fi
}

case "$1" in
  find-generic-password)
    shift; options "$@"
    [[ "$MODE" == locked ]] && exit 51
    v="$(lookup "$SVC" "$ACC")" || exit 44
    printf '%s\n' "$v"; exit 0 ;;
  delete-generic-password)
    shift; options "$@"
    drop "$SVC" "$ACC" || exit 44
    exit 0 ;;
  -i)
    status=0
    while IFS= read -r line || [[ -n "$line" ]]; do
      printf '%s\n' "$line" >> "$DIR/stdin.log"
      words "$line"
      [[ "${WORDS[0]}" == add-generic-password ]] || { status=1; continue; }
      [[ "$MODE" == refuse ]] && { status=1; continue; }
      options "${WORDS[@]:1}"
      [[ "$MODE" == mismatch ]] && PW="b3RoZXI="
      drop "$SVC" "$ACC"
      printf '%s\t%s\t%s\n' "$SVC" "$ACC" "$PW" >> "$STORE"
    done
    exit $status ;;
esac
exit 2
)SH";

}  // namespace

FakeSecurity::FakeSecurity(const fs::path& dir, Use use) : dir_(dir) {
  fs::create_directories(dir_ / "bin");
  const fs::path tool = program();
  veltora::testing::write_text(tool, SECURITY_SCRIPT);
  fs::permissions(tool, fs::perms::owner_all);
  const char* old = std::getenv("PATH");
  // An unset PATH is saved as this default, and the destructor then sets it.
  old_path_ = old ? old : "/usr/bin:/bin";
  veltora::testing::set_env("PATH", (dir_ / "bin").string() + ":" + old_path_);
  if (use == Use::keychain) keychain::use_tool_for_tests(tool.string());
}

FakeSecurity::~FakeSecurity() {
  keychain::use_tool_for_tests(std::nullopt);
  veltora::testing::set_env("PATH", old_path_);
}

// The script reads this file at the start of each run, so a new mode counts from the next run on.
void FakeSecurity::set_mode(const std::string& mode) { veltora::testing::write_text(dir_ / "mode", mode); }

std::optional<std::string> FakeSecurity::raw(const std::string& account, const std::string& service) const {
  for (const auto& line : lines_of(read_or_empty(dir_ / "items"))) {
    // With no tab, t1 is npos and t1 + 1 wraps to 0, so the second search starts at the front and
    // finds none either.
    auto t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
    if (t1 == std::string::npos || t2 == std::string::npos) continue;
    // For "Veltora", tab, "key", tab, "YQ==", t1 is 7 and t2 is 11: the account is the 3
    // characters from 8, the value whatever follows 11.
    if (line.substr(0, t1) == service && line.substr(t1 + 1, t2 - t1 - 1) == account) return line.substr(t2 + 1);
  }
  return std::nullopt;
}

void FakeSecurity::put_raw(const std::string& account, const std::string& value, const std::string& service) {
  // Appends without dropping an item of the same service and account; raw() and the script's
  // lookup both stop at the first match, so the older value still answers.
  std::ofstream out(dir_ / "items", std::ios::app | std::ios::binary);
  out << service << '\t' << account << '\t' << value << '\n';
}

std::size_t FakeSecurity::item_count() const { return lines_of(read_or_empty(dir_ / "items")).size(); }
std::string FakeSecurity::argv_log() const { return read_or_empty(dir_ / "argv.log"); }
std::string FakeSecurity::stdin_log() const { return read_or_empty(dir_ / "stdin.log"); }
// One line is logged per run, provided no argument holds a newline.
std::size_t FakeSecurity::runs() const { return lines_of(argv_log()).size(); }

FakeBrowser::FakeBrowser(const fs::path& dir) : dir_(dir) {
  fs::create_directories(dir_);
  const fs::path script = dir_ / "browser";
  veltora::testing::write_text(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$(dirname \"$0\")/opened\"\n");
  fs::permissions(script, fs::perms::owner_all);
  veltora::testing::set_env("VELTORA_BROWSER", script.string());
}

FakeBrowser::~FakeBrowser() {
  // Destroying a joinable thread would end the process; the join can last as long as a pending
  // visit does.
  if (worker_.joinable()) worker_.join();
  veltora::testing::unset_env("VELTORA_BROWSER");
}

std::vector<std::string> FakeBrowser::opened() const { return lines_of(read_or_empty(dir_ / "opened")); }

std::size_t FakeBrowser::wait_opened(std::size_t n, std::chrono::milliseconds wait) const {
  const auto until = std::chrono::steady_clock::now() + wait;
  std::size_t got;
  // The list is read before the clock, so a zero wait still counts once and got is set even on a
  // timeout.
  while ((got = opened().size()) < n && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return got;
}

void FakeBrowser::visit_next(std::chrono::milliseconds wait, std::vector<std::string> stray_paths) {
  if (worker_.joinable()) worker_.join();
  visit_.reset();
  // Counted before the thread starts: an address opened as soon as this call returns is new, an
  // earlier one is not. With 2 seen, the worker waits for a third and takes now[2].
  const std::size_t seen = opened().size();
  worker_ = std::thread([this, seen, wait, stray_paths] {
    const auto until = std::chrono::steady_clock::now() + wait;
    std::vector<std::string> now;
    while ((now = opened()).size() <= seen) {
      // visit_ stays empty, which result() hands on as no visit.
      if (std::chrono::steady_clock::now() > until) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Visit v;
    v.url = now[seen];
    try {
      const http::Response first = http::Client().get(v.url);
      if (auto location = first.header("Location"); first.status / 100 == 3 && location) v.consent_url = *location;
      for (const auto& path : stray_paths) {
        auto parts = http::parse_url(v.consent_url);
        std::optional<std::string> redirect;
        if (parts)
          for (auto& [k, val] : http::parse_query(parts->query))
            if (k == "redirect_uri") redirect = val;
        auto target = redirect ? http::parse_url(*redirect) : std::nullopt;
        // Without a redirect_uri in the consent address there is no host to ask; the visit itself
        // goes on.
        if (!target) break;
        std::string base = target->scheme + "://" + target->host + ":" + std::to_string(target->port);
        v.stray_statuses.push_back(http::Client().get(base + path).status);
      }
      http::Options o;
      o.follow_redirects = true;
      o.max_redirects = 5;
      o.timeout = 10;
      // Starts over from the opened address, so its server sees a second request, this time with
      // up to 5 redirects followed.
      http::Response r = http::Client(o).get(v.url);
      v.status = r.status;
      v.body = r.body;
      v.final_url = r.url;
    } catch (const std::exception& e) {
      v.body = e.what();
    }
    // Reached after a failed request too: status is then 0 and body holds the message.
    visit_ = std::move(v);
  });
}

std::optional<FakeBrowser::Visit> FakeBrowser::result() {
  if (worker_.joinable()) worker_.join();
  return visit_;
}

}  // namespace veltora::test
