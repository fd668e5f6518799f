#pragma once
// The data folder, the environment (with the data folder's .env) and config.toml.
#include "veltora/errors.hpp"
#include "veltora/json.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltora::config {

using Json = json::Json;
namespace fs = std::filesystem;

inline constexpr std::string_view APP_ID = "fr.veltora.app";
extern const std::string_view STARTER_CONFIG;

// ROOT: the parent of the folder that holds the engine's executable (the checkout for a
// build in build/).
const fs::path& root();
void set_root(fs::path path);

// HOME: the data folder, resolved once at start (resolve_home) unless set.
const fs::path& home();
void set_home(fs::path path);

fs::path user_home();
// A leading "~" (alone or followed by "/") replaced by the user's home folder; "~user" stays.
fs::path expand_user(std::string_view path);
fs::path app_home();
fs::path resolve_home();
// At start: one WARNING, naming the fix, when HOME is the per-user folder and other
// accounts may read it or pass through it. A folder chosen by VELTORA_HOME is the user's
// own business.
void warn_if_home_shared();

// Settings, .env and OAuth client files are read only when no other account could have put
// them there: OperationError naming the file and the step at fault otherwise (see
// disk::untrusted). Nothing happens for a file that does not exist.
void require_own_file(const fs::path& file);

// The folder of the engine's program, where the files shipped with the engine lie.
const fs::path& program_dir();
void set_program_dir(fs::path path);
// Laid beside the programs by `make install` (and kept by the updates): a copy run from
// there is an installed one, whose data folder is the per-user one even before it exists.
inline constexpr std::string_view INSTALL_MARK = ".veltora-installed";
bool installed();

// --- environment ---------------------------------------------------------------------
// The real process environment only.
std::optional<std::string> real_env(const std::string& name);
// The real environment, else the data folder's .env as last loaded.
std::optional<std::string> getenv(const std::string& name);
// A required variable, trimmed; OperationError when absent or blank.
std::string env(const std::string& name);
// Reads a .env file into the overlay (a missing file leaves it empty). The real
// environment is never changed and always wins.
void load_dotenv(const fs::path& file);
void clear_dotenv();

// --- settings ------------------------------------------------------------------------
struct Search {
  std::string keywords;
  std::optional<std::string> location;
  std::optional<std::string> commune;
  std::optional<std::string> departement;
  std::optional<long long> distance_km;
};

struct Config {
  // Not loaded: the [general] fields hold the settings table's defaults (db_path stays empty).
  Config();

  fs::path db_path;
  long long max_days_old;
  std::vector<Search> searches;
  double auto_refresh_hours;
  bool show_costs;
  Json france_travail = Json::object();
  Json adzuna = Json::object();
  Json gmail = Json::object();
  Json profile = Json::object();
  Json preferences = Json::object();
  Json scoring = Json::object();
  Json letters = Json::object();
  Json replies = Json::object();
  Json contacts = Json::object();
  std::optional<fs::path> file;

  // A relative value is taken under HOME; an absolute one is returned unchanged.
  fs::path path(std::string_view value) const;
  // One of the nine section tables by name; ValueError for another name.
  const Json& section(std::string_view name) const;
  Json& section(std::string_view name);
};

inline constexpr std::string_view SECTIONS[] = {"france_travail", "adzuna", "gmail",   "profile", "preferences",
                                                "scoring",        "letters", "replies", "contacts"};

// A mistake of the file (bad TOML, a [general] value or a [[searches]] entry that does not
// fit) is an OperationError that names the file, the line and the column:
// "config.toml, ligne 1, colonne 9 : « ] » manquant à la fin de l'en-tête de section".
Config load_config(const std::optional<fs::path>& file = std::nullopt);

// Bad TOML: "ligne L, colonne C : " and the reason in French (toml++'s own words are logged
// at INFO level, shown with -v).
struct TomlError : InputError {
  TomlError(std::string reason, std::size_t line, std::size_t column);
  std::string reason;
  std::size_t line, column;
};

// Parses TOML text into a table whose keys keep the file's order. TomlError on bad TOML.
Json parse_toml(std::string_view text, std::string_view source_name = "config.toml");

// toml++'s reason for refusing a text, in French.
std::string french_toml_reason(std::string_view reason);

// Readers of one setting in a section table, with the conversions the engine applies.
// Integers: a TOML integer, a float cut toward zero, or a text of digits; ValueError else.
long long to_int(const Json& value);
// Floats: numbers and texts of numbers; NaN and infinities are refused like any non-number.
double to_float(const Json& value);
// Truth value: a boolean is itself; texts, arrays and tables are true when not empty;
// numbers when not zero.
bool truthy(const Json& value);
// The text of a key of a section table as the file has it, without any default: for the few
// readers whose default is not the table's.
std::optional<std::string> text_setting(const Json& table, std::string_view key);

// Every setting the engine reads, with the default its readers apply when the key (or the
// whole section) is absent. A null value: no default (the key is optional, or its default
// is a built-in list kept by the module that reads it). Where the default depends on the
// caller ([scoring] model for the CV analysis, [replies] model falling back to [scoring]
// model), the table holds the main value and such callers read the section table's text
// with their own fallback.
struct SettingDefault {
  std::string_view section, key;
  Json value;
};
const std::vector<SettingDefault>& setting_defaults();
// The default of one setting; none when it has none; ValueError for a key not in the table.
std::optional<Json> setting_default(std::string_view section, std::string_view key);

// The same readers with the table's default. `section` is one of SECTIONS or "general"
// (read from the fields of Config). ValueError for a key not in the table or for an absent
// key without default (except text_setting, which gives none); a value that does not
// convert is the user's mistake: OperationError naming the file, its place and the key.
long long int_setting(const Config& cfg, std::string_view section, std::string_view key);
double float_setting(const Config& cfg, std::string_view section, std::string_view key);
bool bool_setting(const Config& cfg, std::string_view section, std::string_view key);
std::optional<std::string> text_setting(const Config& cfg, std::string_view section, std::string_view key);
// The setting's text when it is there and not empty, else the table's default (empty when
// the table has none). ValueError for a key not in the table.
std::string text_or_default(const Config& cfg, std::string_view section, std::string_view key);

// The configuration shared by the server's threads: readers take an immutable snapshot for
// the length of one operation; writers publish a new snapshot.
class LiveConfig {
 public:
  explicit LiveConfig(Config initial);
  std::shared_ptr<const Config> get() const;
  void replace(Config next);
  void replace_section(std::string_view name, Json table);
  void replace_searches(std::vector<Search> searches);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const Config> current_;
};

// Held by every writer of config.toml or of the letter template over its whole
// read-modify-write, so that two saves at once never lose one of them.
std::mutex& settings_write_lock();

}  // namespace veltora::config
