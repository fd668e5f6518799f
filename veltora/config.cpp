/*
 * Finds the program and data folders, layers .env variables under the process environment, and
 * turns a TOML file into a Config backed by one table of defaults. load_config ties this together:
 * data folder, .env, target file, depth check, toml++ parse, then a Json copy for the values while
 * the parsed tree supplies positions for error messages. Named sections stay raw Json and are
 * converted at use, so a bad number there surfaces at the read; [general] and the searches are
 * checked at load. Paths and .env variables are process-wide, each group behind its own mutex.
 * LiveConfig shares the result as immutable snapshots.
 */
#include "veltora/config.hpp"

#include "veltora/disk.hpp"
#include "veltora/errors.hpp"
#include "veltora/llm.hpp"
#include "veltora/log.hpp"
#include "veltora/text.hpp"
#include "veltora/toml.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

namespace veltora::config {

// These values win over setting_defaults() once the file is written, and some differ on purpose of
// the file: scoring max_per_run is 500 here and 150 there, and replies, france_travail and gmail
// are off here but on by default. load_config reads this text back through the normal parser, so
// it must stay valid TOML.
const std::string_view STARTER_CONFIG =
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

// --- folders -------------------------------------------------------------------------

namespace {

// Guards the three cached paths below. It is not recursive, so code holding it must not call
// program_dir(), root() or home(), which lock it themselves.
std::mutex g_paths_mutex;
std::optional<fs::path> g_root;
std::optional<fs::path> g_home;
std::optional<fs::path> g_program_dir;

fs::path executable_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // The trailing separator matters to executable_root(): the parent of "/work/" is "/work", so
  // when the link cannot be read the root becomes the current folder itself and not the folder
  // above it.
  if (ec || exe.empty()) return fs::current_path() / "";
  return exe.parent_path();
}

// The program sits one level below the root: an executable at /opt/app/bin/server has /opt/app/bin
// as its folder and /opt/app as its root.
fs::path executable_root() { return executable_dir().parent_path(); }

}  // namespace

const fs::path& program_dir() {
  std::lock_guard lock(g_paths_mutex);
  // Computed at the first call unless set_program_dir() came earlier. The returned reference
  // points at the stored path, so a later set_program_dir() changes what an earlier caller sees
  // through it; set it before other threads start reading.
  if (!g_program_dir) g_program_dir = executable_dir();
  return *g_program_dir;
}

void set_program_dir(fs::path path) {
  std::lock_guard lock(g_paths_mutex);
  g_program_dir = std::move(path);
}


const fs::path& root() {
  std::lock_guard lock(g_paths_mutex);
  // Worked out from the executable itself and not from program_dir(), so overriding the program
  // folder leaves the root unchanged; set_root() is the way to move it.
  if (!g_root) g_root = executable_root();
  return *g_root;
}

void set_root(fs::path path) {
  std::lock_guard lock(g_paths_mutex);
  g_root = std::move(path);
}

const fs::path& home() {
  {
    std::lock_guard lock(g_paths_mutex);
    if (g_home) return *g_home;
  }
  // Resolved with the lock released, because resolve_home() can reach installed() and root(),
  // which take the same mutex and would deadlock.
  fs::path resolved = resolve_home();
  std::lock_guard lock(g_paths_mutex);
  // Another thread may have resolved or set the folder while the lock was free. The first stored
  // value is kept, so the callers agree on one folder.
  if (!g_home) g_home = std::move(resolved);
  return *g_home;
}

void set_home(fs::path path) {
  std::lock_guard lock(g_paths_mutex);
  g_home = std::move(path);
}

fs::path user_home() {
  // HOME is read from the process environment alone, because the .env file lives in the data
  // folder whose place is being worked out here. An empty HOME counts as unset and the account
  // database answers next.
  if (auto h = real_env("HOME"); h && !h->empty()) return fs::path(*h);
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return fs::path(pw->pw_dir);
  return fs::path("/");
}

fs::path expand_user(std::string_view path) {
  // Only "~" and "~/...": the desktop shell expands the same way, so both find one folder.
  if (path == "~") return user_home();
  // Forms such as "~bob/x" are not expanded: they come back unchanged, as a relative path.
  if (!path.starts_with("~/")) return fs::path(path);
  // Drops the "~", then the loop drops the slashes after it. Joining a path that starts with "/"
  // would replace the home folder altogether, so "~//docs" must become "docs" before the join.
  std::string_view rest = path.substr(1);
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return rest.empty() ? user_home() : user_home() / rest;
}

fs::path app_home() {
#if defined(__APPLE__)
  return user_home() / "Library" / "Application Support" / std::string(APP_ID);
#elif defined(_WIN32)
  auto appdata = real_env("APPDATA");
  fs::path base = appdata && !appdata->empty() ? fs::path(*appdata) : user_home() / "AppData" / "Roaming";
  return base / std::string(APP_ID);
#else
  auto xdg = real_env("XDG_DATA_HOME");
  // A relative base is invalid by the XDG rules and is ignored.
  fs::path base = xdg && !xdg->empty() && fs::path(*xdg).is_absolute() ? fs::path(*xdg) : user_home() / ".local" / "share";
  // With XDG_DATA_HOME unset, empty or relative the base is ~/.local/share; the application's id
  // is then added as the last folder. The folder is named here, not created.
  return base / std::string(APP_ID);
#endif
}

fs::path resolve_home() {
  // An explicit VELTORA_HOME wins without a check that the folder exists. After it come the
  // application folder if it already holds a config.toml, the same folder for an installed copy
  // even when still empty, and last the program's root.
  if (auto h = real_env("VELTORA_HOME"); h && !h->empty()) return expand_user(*h);
  fs::path app = app_home();
  std::error_code ec;
  // The error_code form makes a failed lookup count as "no file" here, so the search goes on to
  // the next rule instead of throwing.
  if (fs::exists(app / "config.toml", ec)) return app;
  // The program's own folder is a checkout's, never an installed copy's.
  if (installed()) return app;
  return root();
}

bool installed() {
  // lstat does not follow links, so a symbolic link bearing the mark's name does not count as an
  // installation; the mark must be a regular file.
  struct stat st {};
  return ::lstat((program_dir() / std::string(INSTALL_MARK)).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace {
const log::Logger kFolderLog("veltora.config");

// A path as one word of a shell command line.
std::string shell_word(const std::string& s) {
  // The empty string fails the first test on purpose: it has to come out as '' to remain a word.
  // Plain paths pass through without quotes.
  if (!s.empty() && s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+") ==
                        std::string::npos)
    return s;
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the text, adds an escaped quote
  // and opens it again: a'b becomes 'a'\''b'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}
}  // namespace

void warn_if_home_shared() {
  const fs::path& data = home();
  std::error_code ec;
  // The warning concerns the default application folder; a folder chosen elsewhere returns here.
  // equivalent() reports an error when a folder does not exist, and that ends the check too.
  if (!fs::equivalent(data, app_home(), ec) || ec) return;
  struct stat st {};
  // 077 selects the permission bits of the group and of other accounts. Mode 0755 leaves 055 and
  // warns, mode 0700 leaves 0 and stays quiet.
  if (::stat(data.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return;
  kFolderLog.warning("Le dossier de données {} est accessible aux autres comptes de la machine : chmod 700 {}",
                     data.string(), shell_word(data.string()));
}

// Throws when disk::untrusted() reports an obstacle, and returns silently otherwise. The path
// reported may differ from the file itself, which is why both messages name the file and the
// place. A foreign owner gets no chmod advice, since changing the mode would not change the owner.
void require_own_file(const fs::path& file) {
  const auto bad = disk::untrusted(file);
  if (!bad) return;
  const std::string where = bad->where.string();
  if (bad->owner)
    throw OperationError(fmt::format("{} n'est pas lu : {} appartient à un autre compte de la machine", file.string(),
                                     where));
  throw OperationError(fmt::format("{} n'est pas lu : d'autres comptes de la machine peuvent modifier {} (chmod go-w {})",
                                   file.string(), where, shell_word(where)));
}

// --- environment ---------------------------------------------------------------------

namespace {

// Guards g_dotenv, where .env variables are kept apart from the process environment: setenv is not
// called, so child processes do not inherit them and real_env() does not see them.
std::mutex g_env_mutex;
std::map<std::string, std::string, std::less<>> g_dotenv;

const log::Logger kLog("veltora.config");

// Index of the closing quote of a quoted .env value, npos when the line has none.
std::size_t closing_quote(std::string_view body, char quote) {
  for (std::size_t i = 0; i < body.size(); ++i) {
    // In double quotes a backslash takes the next character with it, so an escaped quote does not
    // close the value. For the body a\"b" the result is index 4, the last quote. Single quotes
    // have no escapes.
    if (quote == '"' && body[i] == '\\') {
      ++i;
      continue;
    }
    if (body[i] == quote) return i;
  }
  return std::string_view::npos;
}

// One value of a .env line: quotes, escapes in double quotes, inline comments after a
// blank. One variable per line: a quote left open ends at the end of its own line, so that
// the lines after it keep their variables.
std::string dotenv_value(std::string_view raw, const fs::path& file, std::size_t line_no, std::string_view key) {
  // The copy owns the text that body views below, so v must not change while body is in use.
  std::string v = text::trim_ascii(raw);
  if (!v.empty() && (v[0] == '"' || v[0] == '\'')) {
    const char quote = v[0];
    std::string_view body = std::string_view(v).substr(1);
    // Text after the closing quote is dropped, a comment included. With no closing quote, body
    // keeps the rest of the line and the warning names the key but not its value, which may be a
    // secret.
    const std::size_t close = closing_quote(body, quote);
    if (close == std::string_view::npos)
      kLog.warning("{}, ligne {} : guillemet non fermé pour {}, valeur arrêtée en fin de ligne", file.string(),
                   line_no, key);
    else
      body = body.substr(0, close);
    if (quote == '\'') return std::string(body);
    std::string out;
    for (std::size_t i = 0; i < body.size(); ++i) {
      // A backslash with nothing after it is copied as it stands; this test also keeps the ++i in
      // the switch within the body.
      if (body[i] != '\\' || i + 1 == body.size()) {
        out += body[i];
        continue;
      }
      switch (char n = body[++i]) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        // An unknown escape keeps its backslash, so "C:\dir" survives as written, whereas the \n
        // in "C:\new" becomes a line break.
        default: out += '\\'; out += n;
      }
    }
    return out;
  }
  // Starts at 1 because a '#' needs a blank before it to open a comment: "#fff" and "a#b" are kept
  // whole, and "a #b" becomes "a".
  for (std::size_t i = 1; i < v.size(); ++i) {
    if (v[i] == '#' && (v[i - 1] == ' ' || v[i - 1] == '\t')) {
      v.resize(i);
      break;
    }
  }
  return text::trim_ascii(v);
}

}  // namespace

std::optional<std::string> real_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> getenv(const std::string& name) {
  // The process environment comes first, even when its variable is empty: an exported empty value
  // hides the one from .env.
  if (auto v = real_env(name)) return v;
  std::lock_guard lock(g_env_mutex);
  auto it = g_dotenv.find(name);
  if (it == g_dotenv.end()) return std::nullopt;
  return it->second;
}

std::string env(const std::string& name) {
  auto v = getenv(name);
  // A value made of blanks is as good as missing, so the caller gets either trimmed, non-empty
  // text or an OperationError that names the variable.
  std::string value = v ? text::trim(*v) : std::string();
  if (value.empty()) throw OperationError(fmt::format("Variable d'environnement manquante : {} (voir .env.example)", name));
  return value;
}

void load_dotenv(const fs::path& file) {
  require_own_file(file);
  const auto content = disk::read_file_if_exists(file);
  if (!content) return;
  // Lines are collected here first and merged at the end, so the lock is not held while the file
  // is read and parsed, and other threads do not see a half-loaded file.
  std::map<std::string, std::string, std::less<>> found;
  std::string_view rest = *content;
  std::size_t line_no = 0;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    // With no line break left, nl is npos and substr takes the whole remainder, so a last line
    // without a newline is still read.
    std::string_view l = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    ++line_no;
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    std::string t = text::trim_ascii(l);
    if (t.empty() || t[0] == '#') continue;
    // The prefix is 7 characters long, its blank included, which lets a file written for a shell's
    // "source" be read as well.
    if (t.starts_with("export ")) t = text::trim_ascii(std::string_view(t).substr(7));
    std::string_view s = t;
    // The first '=' splits the line, so A=b=c gives A the value "b=c". Lines with no '=' or no
    // name are skipped without a message.
    auto eq = s.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = text::trim_ascii(s.substr(0, eq));
    if (key.empty()) continue;
    // A name given twice keeps its last value.
    found[key] = dotenv_value(s.substr(eq + 1), file, line_no, key);
  }
  std::lock_guard lock(g_env_mutex);
  // Loading adds and overwrites but does not remove: a variable deleted from the file stays known
  // until clear_dotenv() runs.
  for (auto& [k, v] : found) g_dotenv[k] = std::move(v);
}

void clear_dotenv() {
  std::lock_guard lock(g_env_mutex);
  g_dotenv.clear();
}

// --- TOML ----------------------------------------------------------------------------

namespace {

// Declared ahead because toml_table() and toml_to_json() call each other. Their recursion is
// bounded by the depth check that parse_table() makes before a tree exists.
Json toml_to_json(const toml::node& node);

Json toml_table(const toml::table& table) {
  // toml++ keeps keys sorted; the file's order comes back from their source positions.
  std::vector<std::pair<const toml::key*, const toml::node*>> items;
  for (auto&& [k, v] : table) items.emplace_back(&k, &v);
  // Lines are compared first, then columns, which orders the keys of an inline table written on
  // one line. Keys at equal positions keep the sorted order toml++ gave them.
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });
  Json out = Json::object();
  for (auto& [k, v] : items) out[std::string(k->str())] = toml_to_json(*v);
  return out;
}

template <typename T>
std::string stream_text(const T& value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

Json toml_to_json(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table: return toml_table(*node.as_table());
    case toml::node_type::array: {
      Json arr = Json::array();
      for (auto&& item : *node.as_array()) arr.push_back(toml_to_json(item));
      return arr;
    }
    case toml::node_type::string: return Json(node.as_string()->get());
    case toml::node_type::integer: return Json(node.as_integer()->get());
    case toml::node_type::floating_point: return Json(node.as_floating_point()->get());
    case toml::node_type::boolean: return Json(node.as_boolean()->get());
    // JSON has no date or time type, so these three kinds become text in the form toml++ prints,
    // such as 2024-05-01 for a date.
    case toml::node_type::date: return Json(stream_text(node.as_date()->get()));
    case toml::node_type::time: return Json(stream_text(node.as_time()->get()));
    case toml::node_type::date_time: return Json(stream_text(node.as_date_time()->get()));
    default: return Json();
  }
}

// toml++ builds, walks and frees nested tables recursively, and every part of a dotted key
// or table header nests one more table: a few kilobytes of "a.a.a..." exhaust the stack.
// The nesting a text asks for is measured before it is parsed: key parts of headers and
// keys, inline tables and arrays, outside strings and comments. The position of the first
// place deeper than `limit`, none when there is none. Invalid TOML may be measured loosely:
// the parser refuses it anyway.
struct TextPosition {
  std::size_t line = 1, column = 1;
};
// A single pass with no recursion of its own, so the measuring cannot exhaust the stack it
// protects. Under [a.b] the header depth is 2; the value of c.d = {e = 1} is at 2 + 1 dot + 1 = 4,
// and the value of e at 4 + 0 + 1 = 5.
std::optional<TextPosition> too_deep_at(std::string_view text, std::size_t limit) {
  struct Frame {
    char kind;          // '{' inline table, '[' array
    std::size_t depth;  // of the table or array itself
  };
  std::vector<Frame> frames;
  std::size_t header_depth = 0;  // of the table the current section opens
  std::size_t key_dots = 0;      // in the key being read
  std::size_t value_depth = 0;   // of the value being read
  bool key_mode = true, in_header = false, line_start = true;
  std::size_t line = 1, line_begin = 0;
  // The depth the next key is counted from: the innermost open table or array, or the section when
  // nothing is open.
  const auto base = [&] { return frames.empty() ? header_depth : frames.back().depth; };
  const auto at = [&](std::size_t i) { return TextPosition{line, i - line_begin + 1}; };

  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      // A string (a key part or a value) is skipped whole; only its line breaks count.
      const bool multi = text.substr(i, 3) == std::string(3, c);
      std::size_t j = i + (multi ? 3 : 1);
      for (; j < text.size(); ++j) {
        if (text[j] == '\n') {
          if (!multi) break;
          ++line;
          line_begin = j + 1;
        }
        // Backslashes escape in double-quoted strings alone. Skipping the character after one
        // keeps \" from ending the string, which would expose its brackets and dots to the count.
        if (c == '"' && text[j] == '\\') {
          if (j + 1 < text.size() && text[j + 1] == '\n') continue;  // the break is counted next turn
          ++j;
          continue;
        }
        if (text[j] == c && (!multi || text.substr(j, 3) == std::string(3, c))) {
          if (multi) {
            // Moves to the last of the three closing quotes.
            j += 2;
            while (j + 1 < text.size() && text[j + 1] == c) ++j;  // quotes just before the closing ones
          }
          break;
        }
      }
      // A one-line string left open stops at the line break. Stepping back one lets the main loop
      // meet that break and reset its state; otherwise the line count would be one short from
      // there on.
      i = j < text.size() && text[j] == '\n' ? j - 1 : j;
      line_start = false;
      continue;
    }
    if (c == '#') {
      while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
      // The loop stopped just before the line break, so the break is still handled by the branch
      // below.
      continue;
    }
    if (c == '\n') {
      ++line;
      line_begin = i + 1;
      // A break ends a key, a header or a value only outside brackets. Inside an array spread over
      // several lines the state must last into the next line.
      if (frames.empty()) {
        key_mode = true;
        in_header = false;
        key_dots = 0;
        line_start = true;
      }
      continue;
    }
    // Blanks leave line_start untouched, so an indented header is still recognised as one.
    if (c == ' ' || c == '\t' || c == '\r') continue;
    // Remembers whether c is the first visible character of its line. That is what tells the '['
    // of a section header from other brackets met while reading keys.
    const bool started = line_start;
    line_start = false;
    if (in_header) {
      if (c == '.') ++key_dots;
      if (c == ']') {
        // Parts are one more than dots: [a.b.c] has 2 dots and depth 3. The second ']' of an
        // array-of-tables header then arrives in key mode, where it has no effect.
        header_depth = key_dots + 1;
        if (header_depth > limit) return at(i);
        in_header = false;
        key_mode = true;
        key_dots = 0;
      }
      continue;
    }
    if (key_mode) {
      if (c == '[' && started && frames.empty()) {
        in_header = true;
        key_dots = 0;
        if (i + 1 < text.size() && text[i + 1] == '[') ++i;
      } else if (c == '.') {
        // Checked at each dot as well as at '=', so a long dotted key is refused even if no '='
        // follows.
        if (++key_dots > limit) return at(i);
      } else if (c == '=') {
        value_depth = base() + key_dots + 1;
        if (value_depth > limit) return at(i);
        // From here dots no longer count, which keeps 1.5 or a time with fractions from being
        // measured as nested keys.
        key_mode = false;
        key_dots = 0;
      } else if (c == '}' && !frames.empty()) {
        frames.pop_back();  // an empty inline table: its value ends
        key_mode = false;
        // Back in an array, the next element is one level below that array; without this the depth
        // of the closed table would carry over.
        if (!frames.empty() && frames.back().kind == '[') value_depth = frames.back().depth + 1;
      }
      continue;
    }
    if (c == '{' || c == '[') {
      // The frame records the depth of the container, and its contents start one deeper. With a
      // limit of 2, x = [[[1]]] opens brackets at depths 1, 2 and 3 and is refused at the third.
      frames.push_back({c, value_depth});
      if (value_depth > limit) return at(i);
      key_mode = c == '{';
      key_dots = 0;
      value_depth = value_depth + 1;
    } else if ((c == '}' || c == ']') && !frames.empty()) {
      frames.pop_back();
      if (!frames.empty() && frames.back().kind == '[') value_depth = frames.back().depth + 1;
    } else if (c == ',' && !frames.empty()) {
      // A comma leads to a new key in an inline table but to a new value in an array, so the mode
      // depends on the innermost frame.
      if (frames.back().kind == '{') {
        key_mode = true;
        key_dots = 0;
      } else {
        value_depth = frames.back().depth + 1;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

// What toml++ found wrong, in French: its reasons are few, and their families fewer. The
// text it saw ("saw '\n'") is named when it says something.
std::string french_toml_reason(std::string_view reason) {
  // "Error while parsing table header: expected ']', saw '\n'": the reason alone.
  std::string_view scope;  // "table header", "string", ...
  if (reason.starts_with("Error while parsing ")) {
    if (const auto colon = reason.find(": "); colon != std::string_view::npos) {
      // 20 is the length of "Error while parsing ", and the 2 added below covers the colon and its
      // blank. The tests further down look at how the reason begins, so this lead-in has to go
      // first.
      scope = reason.substr(20, colon - 20);
      reason.remove_prefix(colon + 2);
    }
  }
  const auto has = [&](std::string_view part) { return reason.find(part) != std::string_view::npos; };
  std::string seen;
  // The last match is used, and 7 is the length of the searched text, opening quote included. What
  // was seen is kept apart and added to those French sentences where it helps.
  if (const auto saw = reason.rfind(", saw '"); saw != std::string_view::npos) {
    std::string_view what = reason.substr(saw + 7);
    if (what.ends_with('\'')) what.remove_suffix(1);
    // What it saw may run to the end of the line, the break included: up to the break.
    if (const auto brk = what.find_first_of("\r\n"); brk != std::string_view::npos && brk > 0) what = what.substr(0, brk);
    // These compare against two characters, a backslash and a letter: a break that the message
    // shows in escaped form, not a real line break.
    if (what == "\\n" || what == "\\r") seen = " (fin de ligne trouvée)";
    else if (what == "\\t" || what == " ") seen = " (espace trouvé)";
    else if (!what.empty()) seen = fmt::format(" (« {} » trouvé)", what);
  } else if (has(", saw EOF") || has(", saw comma")) {
    seen = has("EOF") ? " (fin du fichier trouvée)" : " (virgule trouvée)";
  }
  const auto quoted = [&](std::string_view after) {
    // The name between the quotes that follow `after`: "cannot redefine existing table 'a.b'".
    const auto at = reason.find(after);
    // A missing anchor or quote gives an empty name, not an exception. For "cannot redefine
    // existing table 'a.b'" the result is a.b.
    if (at == std::string_view::npos) return std::string();
    const auto begin = reason.find('\'', at + after.size());
    const auto end = begin == std::string_view::npos ? begin : reason.find('\'', begin + 1);
    return end == std::string_view::npos ? std::string() : std::string(reason.substr(begin + 1, end - begin - 1));
  };
  // The order of these tests is part of the logic: the first match wins, and full openings are
  // tried before loose words that may occur in many messages.
  if (has("utf-8")) return "le fichier n'est pas un texte UTF-8 valide : enregistre-le en UTF-8";
  if (reason.starts_with("cannot redefine existing table") || reason.starts_with("cannot redefine existing array"))
    return fmt::format("la table [{}] est déjà définie plus haut", quoted("existing"));
  // Must follow the table and array case, whose openings also begin with these words.
  if (reason.starts_with("cannot redefine existing"))
    return fmt::format("« {} » est déjà défini plus haut", quoted("existing"));
  if (reason.starts_with("cannot insert"))
    return fmt::format("« {} » ne peut pas être ajouté à une table écrite en ligne ({{ … }})", quoted("insert"));
  if (reason.starts_with("expected ']'")) return "« ] » manquant à la fin de l'en-tête de section" + seen;
  if (reason.starts_with("expected '='")) return "« = » attendu après le nom de la clé" + seen;
  if (reason.starts_with("expected value-terminator") || reason.starts_with("expected a comment or whitespace"))
    return "fin de ligne ou commentaire attendu après la valeur" + seen;
  // Must come before the "expected key" test, because "expected keys, tables" begins with that
  // text as well and would be reported as a badly closed inline table.
  if (reason.starts_with("expected keys, tables") || reason.starts_with("expected bare key"))
    return "nom de clé ou en-tête de section attendu" + seen;
  if (reason.starts_with("expected comma or closing ']'") || reason.starts_with("expected value or closing ']'"))
    return "liste mal fermée : « , » ou « ] » attendu" + seen;
  if (reason.starts_with("expected comma or closing '}'") || reason.starts_with("expected key") ||
      reason.starts_with("expected key-value pair"))
    return "table en ligne mal fermée : « , » ou « } » attendu" + seen;
  if (scope.ends_with("string") && has("control character"))
    return "texte sans guillemet de fin sur sa ligne (ou caractère de contrôle dans un texte)";
  if (reason.starts_with("expected 'true'") || reason.starts_with("expected 'false'") ||
      reason.starts_with("expected 'inf'") || reason.starts_with("expected 'nan'"))
    return "valeur illisible : un texte s'écrit entre guillemets" + seen;
  // Broader than the earlier "expected value-terminator" and "expected value or closing ']'",
  // which it would swallow if moved above them.
  if (reason.starts_with("expected value") || has("could not determine value type") ||
      has("could not be interpreted") || has("an unspecified error"))
    return "valeur illisible : un texte entre guillemets, un nombre, true, false, une date ou une liste [ … ] est "
           "attendu" + seen;
  if (has("end-of-file") || has("saw EOF")) return "le fichier s'arrête au milieu d'une valeur (guillemet ou crochet non fermé ?)";
  if (has("escape sequence")) return "séquence d'échappement inconnue dans un texte (écris \\\\ pour une barre oblique inverse)";
  if (has("control character")) return "caractère de contrôle interdit dans le fichier";
  if (has("surrogates") || has("U+10FFFF") || has("unicode scalar")) return "caractère Unicode invalide";
  if (has("representable in 64 bits") || has("exceeds length limit") || has("too long") || has("exceeeds"))
    return "nombre trop grand";
  if (has("leading zeroes")) return "un nombre ne commence pas par 0";
  if (has("underscores")) return "tiret bas mal placé dans un nombre";
  // Date words are tried before the number words below, so a reason that mentions both a year and
  // a digit is told as a date mistake.
  if (has("year") || has("month") || has("day") || has("hour") || has("minute") || has("second") ||
      has("fractional") || has("'T'") || has("'-'") || has("':'"))
    return "date ou heure invalide" + seen;
  if (has("digit") || has("exponent") || has("floating-point") || has("'x' or 'X'") || has("expected '0'"))
    return "nombre invalide" + seen;
  if (has("blank bare keys")) return "nom de table vide";
  if (has("brackets must be contiguous")) return "« [[ » et « ]] » s'écrivent sans espace";
  if (has("multi-line strings")) return "texte sur plusieurs lignes interdit ici";
  if (has("nested value depth")) return "trop de niveaux d'imbrication";
  // A reason that matches nothing still gets a sentence; parse_table() logs the original words, so
  // the detail is not lost.
  return "syntaxe TOML invalide" + seen;
}

namespace {

const log::Logger kTomlLog("veltora.config");

// The shared entry to toml++ for loading, for parse_toml() and for the lookup behind a setting's
// error. Both kinds of failure leave as TomlError with a line and column.
toml::table parse_table(std::string_view text, std::string_view source_name) {
  if (const auto deep = too_deep_at(text, json::MAX_DEPTH))
    throw TomlError(fmt::format("TOML refusé : plus de {} niveaux d'imbrication", json::MAX_DEPTH), deep->line,
                    deep->column);
  try {
    return toml::parse(text, source_name);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    // The library's own words, for whoever runs with -v.
    kTomlLog.info("{} : {} (ligne {}, colonne {})", source_name, e.description(), at.line, at.column);
    throw TomlError(french_toml_reason(e.description()), at.line, at.column);
  }
}

}  // namespace

TomlError::TomlError(std::string reason_text, std::size_t line_no, std::size_t column_no)
    : InputError(fmt::format("ligne {}, colonne {} : {}", line_no, column_no, reason_text)),
      reason(std::move(reason_text)),
      line(line_no),
      column(column_no) {}

Json parse_toml(std::string_view text, std::string_view source_name) {
  return toml_table(parse_table(text, source_name));
}

// --- setting readers -----------------------------------------------------------------

namespace {

// Text comes back bare and other kinds as JSON writes them: 35 gives "35", true gives "true". A
// null would give "null", so callers sort that out beforehand.
std::string json_text(const Json& v) { return v.is_string() ? v.get<std::string>() : json::dump(v); }

}  // namespace

// Accepts booleans as 0 and 1, numbers with their fraction cut (2.7 gives 2, -2.7 gives -2) and
// text of digits. Null, lists, tables and results outside the long long range throw ValueError.
long long to_int(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  // Tested before the general integer case: 9223372036854775808 fits an unsigned value but not a
  // long long, and a plain conversion would turn it negative.
  if (value.is_number_unsigned()) {
    const auto u = value.get<unsigned long long>();
    if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
      throw ValueError(fmt::format("entier invalide : {}", json::dump(value)));
    return static_cast<long long>(u);
  }
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    // Only values that fit: converting anything else is undefined behaviour.
    const double d = std::trunc(value.get<double>());
    // The upper bound is exclusive because 2^63 is itself one past the largest long long. Written
    // as a negation so that NaN, which fails both comparisons, is refused too.
    if (!(d >= -0x1p63 && d < 0x1p63)) throw ValueError(fmt::format("entier invalide : {}", json::dump(value)));
    return static_cast<long long>(d);
  }
  if (value.is_string()) {
    std::string s = text::trim(value.get<std::string>());
    std::string digits;
    bool ok = !s.empty();
    std::size_t i = 0;
    if (ok && (s[0] == '+' || s[0] == '-')) digits.push_back(s[i++]);
    bool last_digit = false;
    for (; ok && i < s.size(); ++i) {
      char c = s[i];
      if (c >= '0' && c <= '9') {
        digits.push_back(c);
        // An underscore is accepted just between two digits: "1_000" gives 1000, while "_1", "1_"
        // and "1__0" are refused. A sign alone leaves this false and is refused as well.
        last_digit = true;
      } else if (c == '_' && last_digit && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9') {
        last_digit = false;
      } else {
        ok = false;
      }
    }
    long long out = 0;
    if (ok && last_digit) {
      // from_chars reads a leading '-' but not a '+', so the plus is stepped over.
      const char* b = digits.data() + (digits[0] == '+' ? 1 : 0);
      auto [p, ec] = std::from_chars(b, digits.data() + digits.size(), out, 10);
      // Text of digits too large for a long long sets an error code here and falls through to the
      // throw.
      if (ec == std::errc() && p == digits.data() + digits.size()) return out;
    }
  }
  throw ValueError(fmt::format("entier invalide : {}", json::dump(value)));
}

double to_float(const Json& value) {
  const auto fail = [&] { return ValueError(fmt::format("nombre invalide : {}", json::dump(value))); };
  double out = 0;
  if (value.is_boolean()) {
    out = value.get<bool>() ? 1.0 : 0.0;
  } else if (value.is_number()) {
    out = value.get<double>();
  } else if (value.is_string()) {
    std::string s;
    // Underscores are dropped wherever they stand, a looser rule than to_int() applies.
    for (char c : text::trim(value.get<std::string>()))
      if (c != '_') s.push_back(c);
    if (s.empty()) throw fail();
    const char* b = s.data() + (s[0] == '+' ? 1 : 0);
    // Only decimal forms: from_chars would also take "inf", "nan" and hexadecimal.
    for (const char* p = b; p != s.data() + s.size(); ++p)
      if (!(std::isdigit(static_cast<unsigned char>(*p)) || *p == '.' || *p == 'e' || *p == 'E' || *p == '+' || *p == '-'))
        throw fail();
    auto [p, ec] = std::from_chars(b, s.data() + s.size(), out, std::chars_format::general);
    // The whole text must be used: "1.5e3" gives 1500, but "1.5e" stops before the 'e' and is
    // refused.
    if (ec != std::errc() || p != s.data() + s.size()) throw fail();
  } else {
    throw fail();
  }
  // A delay or a period made of NaN or infinity would convert to nonsense downstream.
  if (!std::isfinite(out)) throw fail();
  return out;
}

// Follows emptiness and zero, not meaning: null, 0, "" and empty lists or tables are false, and
// non-empty text is true, the text "false" included. A setting meant as off needs the TOML
// boolean.
bool truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<long long>() != 0;
  if (v.is_number_unsigned()) return v.get<unsigned long long>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.empty();
}

namespace {
// The pointer leads into the table given, so it holds just as long as that table lives unchanged.
// A value that is not an object is treated as having no keys.
const Json* find(const Json& table, std::string_view key) {
  if (!table.is_object()) return nullptr;
  auto it = table.find(key);
  return it == table.end() ? nullptr : &*it;
}
}  // namespace

std::optional<std::string> text_setting(const Json& table, std::string_view key) {
  const Json* v = find(table, key);
  if (!v || v->is_null()) return std::nullopt;
  return json_text(*v);
}

// --- the settings table --------------------------------------------------------------

const std::vector<SettingDefault>& setting_defaults() {
  // Built once and returned by reference, so pointers and references to its entries stay good for
  // the whole run. A nullptr value declares a known setting with no default, which readers see as
  // "none" and not as an unknown name.
  static const std::vector<SettingDefault> table = {
      {"general", "db_path", "data/veltora.db"},
      {"general", "max_days_old", 3},
      {"general", "auto_refresh_hours", 4},
      {"general", "show_costs", false},

      {"profile", "name", ""},
      {"profile", "cv_fr", nullptr},
      {"profile", "cv_en", nullptr},
      {"profile", "onboarded", false},

      {"preferences", "contract", nullptr},
      {"preferences", "location", nullptr},
      {"preferences", "places", Json::array()},
      {"preferences", "radius_km", nullptr},
      {"preferences", "remote", nullptr},
      {"preferences", "salary_min", nullptr},
      {"preferences", "salary_target", nullptr},
      {"preferences", "rules", nullptr},
      {"preferences", "notes", nullptr},

      {"scoring", "model", llm::DEFAULT_MODEL},
      {"scoring", "effort", "low"},
      {"scoring", "max_per_run", 150},
      {"scoring", "concurrency", 4},

      {"letters", "template", "modeles/lettre.md"},
      {"letters", "model", llm::DEFAULT_MODEL},
      {"letters", "effort", "low"},

      {"replies", "enabled", true},
      {"replies", "days", 30},
      {"replies", "max_per_run", 150},
      {"replies", "concurrency", 4},
      {"replies", "model", llm::DEFAULT_MODEL},
      {"replies", "effort", "low"},
      {"replies", "queries", nullptr},
      {"replies", "query", nullptr},

      {"contacts", "enabled", true},
      {"contacts", "model", llm::DEFAULT_MODEL},
      {"contacts", "effort", "low"},
      {"contacts", "min_score", 55},
      {"contacts", "max_per_run", 20},
      {"contacts", "concurrency", 3},
      {"contacts", "max_searches", 4},
      {"contacts", "max_fetches", 3},

      {"france_travail", "enabled", true},
      {"france_travail", "max_results", 300},
      {"france_travail", "contract_types", nullptr},

      {"adzuna", "enabled", true},
      {"adzuna", "max_results", 200},

      {"gmail", "enabled", true},
      {"gmail", "provider", "gmail"},
      {"gmail", "query", nullptr},
      {"gmail", "senders", nullptr},
      {"gmail", "credentials_path", "secrets/gmail_credentials.json"},
      {"gmail", "token_path", "secrets/gmail_token.json"},
      {"gmail", "outlook_token_path", "secrets/outlook_token.json"},
      {"gmail", "outlook_client_id", nullptr},
  };
  return table;
}

namespace {

const SettingDefault& default_entry(std::string_view section, std::string_view key) {
  // A linear search over a short table. A setting absent from it throws even if the user's file
  // contains it, so a new setting has to be added to the table before it can be read.
  for (const auto& d : setting_defaults())
    if (d.section == section && d.key == key) return d;
  throw ValueError(fmt::format("réglage inconnu : [{}] {}", section, key));
}

// The value of a setting of a section table, else its default; none when neither exists.
std::optional<Json> setting_value(const Config& cfg, std::string_view section, std::string_view key) {
  const SettingDefault& d = default_entry(section, key);
  // Config has no section named "general", so a new [general] key needs its own line here; without
  // one it would reach cfg.section() and throw "section inconnue".
  if (section == "general") {
    // Read into fields at load time, with the same table's defaults.
    if (key == "db_path") return Json(cfg.db_path.string());
    if (key == "max_days_old") return Json(cfg.max_days_old);
    if (key == "auto_refresh_hours") return Json(cfg.auto_refresh_hours);
    if (key == "show_costs") return Json(cfg.show_costs);
  }
  // A null in the section counts as absent, so the default shows through.
  if (const Json* v = find(cfg.section(section), key); v && !v->is_null()) return *v;
  if (d.value.is_null()) return std::nullopt;
  return d.value;
}

Json required_value(const Config& cfg, std::string_view section, std::string_view key) {
  auto v = setting_value(cfg, section, key);
  // Reached when neither the file nor the table has a value, as for radius_km in [preferences]
  // when left out. Such settings should be read with text_setting(), which returns none.
  if (!v) throw ValueError(fmt::format("[{}] {} n'a pas de valeur par défaut", section, key));
  return *v;
}

// Readers of the [general] table, before it becomes fields of Config.
const Json& general_default(std::string_view key) { return default_entry("general", key).value; }

}  // namespace

std::optional<Json> setting_default(std::string_view section, std::string_view key) {
  const SettingDefault& d = default_entry(section, key);
  if (d.value.is_null()) return std::nullopt;
  return d.value;
}

namespace {
OperationError setting_mistake(const Config& cfg, std::string_view section, std::string_view key, const Json& value,
                               bool integer);
}  // namespace

long long int_setting(const Config& cfg, std::string_view section, std::string_view key) {
  // Outside the try on purpose: an unknown setting or one with no value stays a ValueError, a
  // mistake of the calling code. A value that will not convert becomes an OperationError pointing
  // at the user's file.
  const Json value = required_value(cfg, section, key);
  try {
    return to_int(value);
  } catch (const ValueError&) {
    throw setting_mistake(cfg, section, key, value, true);
  }
}

double float_setting(const Config& cfg, std::string_view section, std::string_view key) {
  const Json value = required_value(cfg, section, key);
  try {
    return to_float(value);
  } catch (const ValueError&) {
    throw setting_mistake(cfg, section, key, value, false);
  }
}

bool bool_setting(const Config& cfg, std::string_view section, std::string_view key) {
  // No translation of errors is needed, since truthy() gives an answer for whatever kind of value
  // it gets.
  return truthy(required_value(cfg, section, key));
}

std::optional<std::string> text_setting(const Config& cfg, std::string_view section, std::string_view key) {
  auto v = setting_value(cfg, section, key);
  if (!v) return std::nullopt;
  return json_text(*v);
}

std::string text_or_default(const Config& cfg, std::string_view section, std::string_view key) {
  const SettingDefault& d = default_entry(section, key);
  // Empty text falls back to the default here, whereas text_setting() returns it as it is: model =
  // "" in [scoring] means the default model. A setting with no default gives an empty string.
  if (auto v = text_setting(cfg, section, key); v && !v->empty()) return *v;
  return d.value.is_null() ? std::string() : json_text(d.value);
}

// --- Config --------------------------------------------------------------------------

Config::Config()
    : max_days_old(to_int(general_default("max_days_old"))),
      auto_refresh_hours(to_float(general_default("auto_refresh_hours"))),
      show_costs(truthy(general_default("show_costs"))) {}

fs::path Config::path(std::string_view value) const {
  fs::path p(value);
  if (p.is_absolute()) return p;
  // Relative paths hang from the data folder and not from the current one, so "data/veltora.db"
  // means the same file wherever the program is started.
  return home() / p;
}

// The cast is sound because the other overload just picks a member and modifies nothing; the
// constness returns with the result type.
const Json& Config::section(std::string_view name) const { return const_cast<Config*>(this)->section(name); }

// Maps a table's name to its member. load_config() calls this for the names in SECTIONS, so a name
// added there needs a line here, or loading a file that uses it throws.
Json& Config::section(std::string_view name) {
  if (name == "france_travail") return france_travail;
  if (name == "adzuna") return adzuna;
  if (name == "gmail") return gmail;
  if (name == "profile") return profile;
  if (name == "preferences") return preferences;
  if (name == "scoring") return scoring;
  if (name == "letters") return letters;
  if (name == "replies") return replies;
  if (name == "contacts") return contacts;
  throw ValueError(fmt::format("section inconnue : {}", name));
}

namespace {

// A text field of a search: the file's scalar in its text form (departement = 69 is "69").
std::optional<std::string> search_text(const Json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_primitive()) return json::dump(*it);
  // Lists and tables have no text form a search could use. The message gives the key;
  // load_config() adds the place of the search in the file.
  throw ValueError(fmt::format("[[searches]] : {} doit être un texte", key));
}

Search make_search(const Json& entry) {
  if (!entry.is_object()) throw ValueError("[[searches]] : chaque recherche est une table");
  static constexpr std::string_view fields[] = {"keywords", "location", "commune", "departement", "distance_km"};
  for (auto it = entry.begin(); it != entry.end(); ++it) {
    // Unknown keys are refused so that a misspelt one, such as "keyword", is reported instead of
    // silently widening the search.
    if (std::find(std::begin(fields), std::end(fields), it.key()) == std::end(fields))
      throw ValueError(fmt::format("[[searches]] : clé inconnue « {} »", it.key()));
  }
  Search s;
  auto keywords = search_text(entry, "keywords");
  if (!keywords) throw ValueError("[[searches]] : keywords manquant");
  s.keywords = *keywords;
  s.location = search_text(entry, "location");
  s.commune = search_text(entry, "commune");
  s.departement = search_text(entry, "departement");
  if (auto it = entry.find("distance_km"); it != entry.end() && !it->is_null()) {
    // A whole number of kilometres: 20.0 is 20, a fraction is cut like every integer
    // setting, a text of digits counts.
    std::optional<long long> km;
    // Booleans are shut out here because to_int() would accept true as 1 kilometre. Refused kinds
    // and failed conversions both leave km empty and share the one message below.
    if (!it->is_boolean() && !it->is_structured()) {
      try {
        km = to_int(*it);
      } catch (const ValueError&) {
      }
    }
    if (!km) throw ValueError(fmt::format("[[searches]] : distance_km invalide : {}", json::dump(*it)));
    s.distance_km = km;
  }
  return s;
}

// Whether a file is there: a missing one is no error, any other failure of the file system
// is (a folder that cannot be searched must not pass for "no settings").
bool file_exists(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) return true;
  // stat follows links, so a link whose target is gone counts as a missing file.
  if (errno == ENOENT) return false;
  throw fs::filesystem_error("accès impossible", p, std::error_code(errno, std::generic_category()));
}

// The settings file as its mistakes name it: config.toml of the data folder by its name,
// any other by its path.
std::string shown_name(const fs::path& file) {
  return file.filename() == "config.toml" ? std::string("config.toml") : file.string();
}

// "config.toml, ligne 3, colonne 22": where a node of the file stands.
std::string place_of(const fs::path& file, const toml::node* node) {
  // The position of a node that did not come from parsed text tests as false, and the message then
  // names the file alone.
  if (!node || !node->source().begin) return shown_name(file);
  const auto& at = node->source().begin;
  return fmt::format("{}, ligne {}, colonne {}", shown_name(file), at.line, at.column);
}

// A value as the file writes it (nan stays nan), else as JSON writes it.
std::string shown_value(const toml::node* node, const Json& value) {
  // Text and tables take the JSON form, which puts quotes around text; other values are printed by
  // toml++. Both are cut so that a long list cannot fill the error line.
  if (node && !node->is_string() && !node->is_table())
    return text::cut(node->visit([](auto&& n) { return stream_text(n); }), 80);
  return text::cut(json::dump(value), 80);
}

// "[adzuna] max_results : nombre entier attendu, pas \"beaucoup\"".
std::string type_mistake(std::string_view section, std::string_view key, const std::string& shown, bool integer) {
  return fmt::format("[{}] {} : {} attendu, pas {}", section, key, integer ? "nombre entier" : "nombre", shown);
}

// A setting read at its use that does not convert: told with its place in the file as the
// file is now (the file's name alone when the setting is not found there).
OperationError setting_mistake(const Config& cfg, std::string_view section, std::string_view key, const Json& value,
                               bool integer) {
  std::string where = cfg.file ? shown_name(*cfg.file) : std::string("config.toml");
  std::string shown = shown_value(nullptr, value);
  if (cfg.file) {
    // Reading or parsing may fail here, and that failure is swallowed: the mistake being reported
    // is the setting's, and it must not be replaced by an unrelated file error.
    try {
      const toml::table tree = parse_table(disk::read_file(*cfg.file), cfg.file->string());
      // get_as gives null when the section is missing or is not a table, and where and shown then
      // keep their first values. When the key is found, the value shown is the one now in the
      // file.
      if (const toml::table* table = tree.get_as<toml::table>(section); table && table->get(key)) {
        where = place_of(*cfg.file, table->get(key));
        shown = shown_value(table->get(key), value);
      }
    } catch (const std::exception&) {
      // The file changed since: its name is all that can be said.
    }
  }
  return OperationError(fmt::format("{} : {}", where, type_mistake(section, key, shown, integer)));
}

}  // namespace

Config load_config(const std::optional<fs::path>& file) {
  const fs::path& data = home();
  // Loaded before the target is chosen, because VELTORA_DESKTOP below is read with getenv() and
  // may come from this .env file.
  load_dotenv(data / ".env");
  const fs::path target = file ? *file : data / "config.toml";
  // The starter file is written for the default path alone. A file named by the caller is left
  // missing and reported further down.
  if (!file_exists(target) && !file && getenv("VELTORA_DESKTOP") == std::optional<std::string>("1")) {
    disk::create_private_folders(data);
    disk::write_file_atomic(target, STARTER_CONFIG);
  }
  // Tested again and not assumed: the desktop branch may have just created the file, in which case
  // loading goes on normally.
  if (!file_exists(target) && !file && installed()) {
    // No example file lies beside an installed copy: the window writes the starter file.
    std::error_code ec;
    if (!fs::exists(data, ec))
      throw OperationError(fmt::format("le dossier de données {} n'existe pas encore : ouvre Veltora une fois (elle "
                                       "le crée), ou choisis un autre dossier avec VELTORA_HOME",
                                       data.string()));
    throw OperationError(fmt::format("{} introuvable : ouvre Veltora une fois (elle l'écrit), ou choisis un autre "
                                     "dossier avec VELTORA_HOME",
                                     target.string()));
  }
  if (!file_exists(target))
    throw OperationError(fmt::format("{} introuvable — copie config.example.toml en config.toml", target.string()));

  // Ownership is checked before the content is read, so a refused file has no influence on the
  // settings.
  require_own_file(target);
  toml::table tree;
  try {
    tree = parse_table(disk::read_file(target), target.string());
  } catch (const TomlError& e) {
    // Parse errors alone are reworded here; a failure to read the file passes through as it is.
    throw OperationError(fmt::format("{}, {}", shown_name(target), e.what()));
  }
  // Two views of one file are kept: doc holds the values, tree the positions. The tree must live
  // to the end of the function, since mistake() is handed nodes from it.
  const Json doc = toml_table(tree);
  // A mistake of the file, told where it stands: the node's place, else the file alone.
  const auto mistake = [&](const toml::node* node, const std::string& what) {
    return OperationError(fmt::format("{} : {}", place_of(target, node), what));
  };
  Config cfg;
  const Json* general = find(doc, "general");
  // Stands in for a missing [general], so the code below needs no special case. It must outlive
  // the pointer that may be set to it.
  Json empty = Json::object();
  if (!general) general = &empty;
  if (!general->is_object()) throw mistake(tree.get("general"), "[general] doit être une table");
  const toml::table* general_tree = tree.get_as<toml::table>("general");
  // Null for a key the file leaves out, which place_of() accepts.
  const auto general_node = [&](std::string_view key) { return general_tree ? general_tree->get(key) : nullptr; };

  std::string db_path = general_default("db_path").get<std::string>();
  if (const Json* v = find(*general, "db_path")) {
    // Stricter than the numeric settings, with no conversion: db_path = 5 is an error and not a
    // file named "5".
    if (!v->is_string()) throw mistake(general_node("db_path"), "[general] db_path : un texte est attendu");
    db_path = v->get<std::string>();
  }
  // Returns a reference into doc or into the static defaults table; both outlast the uses below.
  const auto general_value = [&](std::string_view key) -> const Json& {
    const Json* v = find(*general, key);
    return v ? *v : general_default(key);
  };
  try {
    cfg.max_days_old = to_int(general_value("max_days_old"));
  } catch (const ValueError&) {
    throw mistake(general_node("max_days_old"),
                  type_mistake("general", "max_days_old",
                               shown_value(general_node("max_days_old"), general_value("max_days_old")), true));
  }
  try {
    cfg.auto_refresh_hours = to_float(general_value("auto_refresh_hours"));
  } catch (const ValueError&) {
    throw mistake(general_node("auto_refresh_hours"),
                  type_mistake("general", "auto_refresh_hours",
                               shown_value(general_node("auto_refresh_hours"), general_value("auto_refresh_hours")),
                               false));
  }
  cfg.show_costs = truthy(general_value("show_costs"));

  if (const Json* list = find(doc, "searches")) {
    if (!list->is_array()) throw mistake(tree.get("searches"), "[[searches]] doit être une liste de tables");
    const toml::array* entries = tree.get_as<toml::array>("searches");
    // The index serves both lists, because toml_to_json() pushes the elements in order and skips
    // none. A bad third search is therefore located at the third table of the file.
    for (std::size_t i = 0; i < list->size(); ++i) {
      try {
        cfg.searches.push_back(make_search((*list)[i]));
      } catch (const ValueError& e) {
        throw mistake(entries ? entries->get(i) : nullptr, e.what());
      }
    }
  }
  // Tables are looked up by the names in SECTIONS, so a top-level table with another name is
  // ignored, unlike an unknown key inside a search.
  for (std::string_view name : SECTIONS) {
    if (const Json* table = find(doc, name)) {
      if (!table->is_object()) throw mistake(tree.get(name), fmt::format("[{}] doit être une table", name));
      cfg.section(name) = *table;
    }
  }
  // Kept so that setting_mistake() can reopen this file later and point at the line.
  cfg.file = target;
  cfg.db_path = cfg.path(db_path);
  return cfg;
}

// --- LiveConfig ----------------------------------------------------------------------

LiveConfig::LiveConfig(Config initial) : current_(std::make_shared<const Config>(std::move(initial))) {}

std::shared_ptr<const Config> LiveConfig::get() const {
  // The lock covers the copy of the pointer and not the use of the settings. A reader keeps its
  // snapshot alive and unchanged even if the configuration is replaced meanwhile, and sees the new
  // one at its next get().
  std::lock_guard lock(mutex_);
  return current_;
}

void LiveConfig::replace(Config next) {
  // The costly allocation happens before the lock, leaving a pointer move inside it.
  auto snapshot = std::make_shared<const Config>(std::move(next));
  std::lock_guard lock(mutex_);
  current_ = std::move(snapshot);
}

void LiveConfig::replace_section(std::string_view name, Json table) {
  std::lock_guard lock(mutex_);
  // Copying and publishing happen under one lock. If two threads replaced different sections from
  // the same starting copy, the later one would undo the earlier.
  auto next = std::make_shared<Config>(*current_);
  // An unknown name throws here, before current_ is touched, so readers keep the previous
  // configuration. The change is in memory; the settings file is not written.
  next->section(name) = std::move(table);
  current_ = std::move(next);
}

void LiveConfig::replace_searches(std::vector<Search> searches) {
  std::lock_guard lock(mutex_);
  // Copied under the lock for the same reason as in replace_section(), so a section changed by
  // another thread is carried over.
  auto next = std::make_shared<Config>(*current_);
  next->searches = std::move(searches);
  current_ = std::move(next);
}

std::mutex& settings_write_lock() {
  // One mutex for the whole process, created at the first call. It is separate from the one inside
  // LiveConfig, whose methods do not take it, so calling them while holding this lock does not
  // deadlock.
  static std::mutex lock;
  return lock;
}

}  // namespace veltora::config
