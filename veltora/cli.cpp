#include "veltora/cli.hpp"

#include "veltora/codec.hpp"
#include "veltora/config.hpp"
#include "veltora/contacts.hpp"
#include "veltora/db.hpp"
#include "veltora/disk.hpp"
#include "veltora/enrich.hpp"
#include "veltora/errors.hpp"
#include "veltora/faults.hpp"
#include "veltora/fetch.hpp"
#include "veltora/log.hpp"
#include "veltora/onboarding.hpp"
#include "veltora/refresh.hpp"
#include "veltora/refresh_lock.hpp"
#include "veltora/replies.hpp"
#include "veltora/scoring.hpp"
#include "veltora/settings_file.hpp"
#include "veltora/sources/gmail.hpp"
#include "veltora/sources/gmail_alerts.hpp"
#include "veltora/sources/outlook.hpp"
#include "veltora/store/offers.hpp"
#include "veltora/text.hpp"
#include "veltora/web/commands.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <typeinfo>

namespace veltora::cli {

namespace fs = std::filesystem;
using json::Json;

namespace {

// --- parser helpers ------------------------------------------------------------------

// Integers are decimal only (CLI11 on its own would read "010" as octal and "0x10" as hex).
const CLI::Validator kDecimal(
    [](std::string& value) -> std::string {
      try {
        config::to_int(Json(value));
        return {};
      } catch (const ValueError&) {
        return fmt::format("nombre entier attendu, pas '{}'", value);
      }
    },
    "", "decimal");

struct IntOption {
  std::string text;
  std::optional<long long> value() const {
    if (text.empty()) return std::nullopt;
    return config::to_int(Json(text));
  }
};

CLI::Option* add_int(CLI::App* app, const std::string& name, IntOption& target, const std::string& help = "",
                     std::optional<long long> fallback = std::nullopt) {
  if (fallback) target.text = std::to_string(*fallback);
  auto* opt = app->add_option(name, target.text, help)->check(kDecimal)->type_name("N");
  if (fallback) opt->default_str(std::to_string(*fallback));
  return opt;
}

// A port is refused by the parser outside 0..65535, with the value given.
const CLI::Validator kPort(
    [](std::string& value) -> std::string {
      long long port = 0;
      try {
        port = config::to_int(Json(value));
      } catch (const ValueError&) {
        return fmt::format("nombre entier attendu, pas '{}'", value);
      }
      return port >= 0 && port <= 65535 ? std::string() : fmt::format("port hors limites : {} (de 0 à 65535)", value);
    },
    "", "port");

int port_of(const IntOption& option) { return static_cast<int>(option.value().value_or(0)); }

// "veltora-server fetch" for the subcommand fetch: the names from the program's down to this one.
std::string full_name(const CLI::App* app) {
  std::string name;
  for (const CLI::App* a = app; a; a = a->get_parent()) name = a->get_name() + (name.empty() ? "" : " " + name);
  return name;
}

std::string usage_of(const CLI::App* app) {
  auto formatter = std::dynamic_pointer_cast<CLI::Formatter>(app->get_formatter());
  const std::string name = full_name(app);
  std::string usage = formatter ? formatter->make_usage(app, name) : name + "\n";
  while (!usage.empty() && (usage.back() == '\n' || usage.front() == '\n')) {
    if (usage.back() == '\n') usage.pop_back();
    else usage.erase(usage.begin());
  }
  return usage;
}

// "Options:" as French writes it, "Options :": a group's header is a line of its own that
// ends with the colon (the option lines below it are indented).
std::string spaced_headers(std::string text) {
  for (std::size_t at = 0; (at = text.find(":\n", at)) != std::string::npos; at += 3) {
    const std::size_t line = text.rfind('\n', at);
    const std::size_t begin = line == std::string::npos ? 0 : line + 1;
    if (at > begin && text[begin] != ' ' && text[at - 1] != ' ') text.insert(at, " ");
  }
  return text;
}

// The parser's own texts in French: its labels in the help, and its refusals.
class FrenchFormatter : public CLI::Formatter {
 public:
  std::string make_group(std::string group, bool is_positional, std::vector<const CLI::Option*> opts) const override {
    return spaced_headers(CLI::Formatter::make_group(std::move(group), is_positional, std::move(opts)));
  }
  std::string make_subcommands(const CLI::App* app, CLI::AppFormatMode mode) const override {
    return spaced_headers(CLI::Formatter::make_subcommands(app, mode));
  }
  std::string make_usage(const CLI::App* app, std::string name) const override {
    std::string usage = CLI::Formatter::make_usage(app, std::move(name));
    const std::string label = get_label("Usage") + ":";
    if (const std::size_t at = usage.find(label); at != std::string::npos) usage.insert(at + label.size() - 1, " ");
    return usage;
  }
};

void speak_french(CLI::App& app) {
  auto formatter = std::make_shared<FrenchFormatter>();
  for (const auto& [key, text] : std::initializer_list<std::pair<const char*, const char*>>{
           {"Usage", "Utilisation"},
           {"OPTIONS", "OPTIONS"},
           {"SUBCOMMAND", "SOUS-COMMANDE"},
           {"SUBCOMMANDS", "SOUS-COMMANDES"},
           {"Positionals", "Arguments"},
           {"REQUIRED", "OBLIGATOIRE"},
           {"Env", "Variable"},
           {"Needs", "Demande"},
           {"Excludes", "Exclut"},
           {"TEXT", "TEXTE"}})
    formatter->label(key, text);
  app.formatter(formatter);
  app.option_defaults()->group("Options");
  app.group("Sous-commandes");
  app.set_help_flag("-h,--help", "affiche cette aide et quitte");
}

// What follows the last ": " of a CLI11 message: the arguments it names.
std::string after_colon(const std::string& what) {
  const std::size_t at = what.rfind(": ");
  return at == std::string::npos ? std::string() : what.substr(at + 2);
}

std::string french_refusal(const CLI::ParseError& e, const CLI::App& app) {
  const std::string what = e.what();
  if (dynamic_cast<const CLI::ExtrasError*>(&e)) {
    const std::string args = after_colon(what);
    return (args.find(' ') == std::string::npos ? "argument inattendu : " : "arguments inattendus : ") + args;
  }
  if (dynamic_cast<const CLI::RequiredError*>(&e) && what.find("subcommand") != std::string::npos) {
    // An unknown option before any subcommand is what went wrong, not the missing one.
    if (const auto left = app.remaining(); !left.empty()) return "argument inattendu : " + left.front();
    std::string names;
    for (const CLI::App* sub : app.get_subcommands({})) names += (names.empty() ? "" : ", ") + sub->get_name();
    return "une sous-commande est requise (" + names + ")";
  }
  // "--days: 1 required N missing", "--port: Expected at most 1 argument" and the like.
  const std::size_t colon = what.find(": ");
  const std::string option = colon == std::string::npos ? std::string() : what.substr(0, colon);
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e)) {
    if (what.find("missing") != std::string::npos || what.find("requires") != std::string::npos)
      return option + " : valeur manquante";
    return option + " : une seule valeur attendue";
  }
  // The validators' own French texts, behind the option's name: "--days : …".
  if (dynamic_cast<const CLI::ValidationError*>(&e)) return colon == std::string::npos ? what : option + " : " + what.substr(colon + 2);
  if (dynamic_cast<const CLI::ConversionError*>(&e)) return "valeur refusée : " + after_colon(what);
  if (dynamic_cast<const CLI::OptionNotFound*>(&e)) return "option inconnue : " + after_colon(what);
  return "ligne de commande refusée";
}

// --- fetch ---------------------------------------------------------------------------

struct FetchArgs {
  std::vector<std::string> only;
  IntOption days;
};

int cmd_fetch(const FetchArgs& args, std::ostream& out) {
  config::Config cfg = config::load_config();
  if (auto days = args.days.value(); days && *days != 0) cfg.max_days_old = *days;
  bool failed = false;
  try {
    for (const fetch::RunResult& r : fetch::run(cfg, args.only)) {
      out << fetch_line(r) << "\n";
      failed = failed || r.error.has_value();
    }
  } catch (const fetch::StoreFailure& e) {
    // The passes done before the store failed are told all the same.
    for (const fetch::RunResult& r : e.results) out << fetch_line(r) << "\n";
    throw;
  }
  return failed ? 1 : 0;
}

// --- score and enrich ----------------------------------------------------------------

struct ScoreArgs {
  IntOption limit;
  bool batch = false;
};

int cmd_score(const ScoreArgs& args, std::ostream& out) {
  const config::Config cfg = config::load_config();
  const auto limit = args.limit.value();
  const scoring::ScoreSummary s = scoring::run(cfg, limit && *limit > 0 ? limit : std::nullopt, std::nullopt, args.batch);
  std::string verdicts;
  for (const auto& [verdict, n] : s.by_verdict) verdicts += fmt::format("{}{} : {}", verdicts.empty() ? "" : ", ", verdict, n);
  out << fmt::format("{} offre(s) classée(s) ({}) — coût ≈ {:.2f} $\n", s.scored, verdicts.empty() ? "aucune" : verdicts,
                     s.cost_usd);
  if (s.prefiltered) out << fmt::format("  {} écartée(s) d'office par tes critères, sans IA\n", s.prefiltered);
  if (s.submitted)
    out << fmt::format("  {} envoyée(s) par lot (moitié prix) : notes récupérées au prochain passage\n", s.submitted);
  for (const auto& e : s.errors) out << "  non classée : " << e << "\n";
  return s.errors.empty() ? 0 : 1;
}

int cmd_enrich(std::ostream& out) {
  const config::Config cfg = config::load_config();
  const enrich::EnrichSummary s = enrich::run(cfg);
  out << fmt::format("{}/{} description(s) récupérée(s) sur la page de l'offre\n", s.enriched, s.checked);
  std::map<std::string, long long> by_source;
  for (const auto& label : s.failed) ++by_source[label];
  for (const auto& [label, n] : by_source) out << fmt::format("  sans description : {} ({})\n", n, label);
  return 0;
}

// --- replies -------------------------------------------------------------------------

int cmd_replies(std::ostream& out) {
  const config::Config cfg = config::load_config();
  const replies::RepliesSummary s = replies::run(cfg);
  out << fmt::format(
      "{} mail(s) de réponse lu(s) : {} candidature(s) mise(s) à jour, {} à confirmer dans l'interface — coût ≈ {:.2f} $\n",
      s.checked, s.automatic, s.pending, s.cost_usd);
  for (const auto& e : s.errors) out << "  non classé : " << e << "\n";
  return s.errors.empty() ? 0 : 1;
}

// --- contacts ------------------------------------------------------------------------

int cmd_contacts(const IntOption& limit, std::ostream& out) {
  const config::Config cfg = config::load_config();
  const contacts::ContactsSummary s = contacts::run(cfg, nullptr, limit.value());
  out << fmt::format("{} offre(s) vérifiée(s), {} adresse(s) de contact trouvée(s) — coût ≈ {:.2f} $\n", s.checked,
                     s.found, s.cost_usd);
  for (const auto& e : s.errors) out << "  échec : " << e << "\n";
  return s.errors.empty() ? 0 : 1;
}

// --- run -----------------------------------------------------------------------------

// The daily chain, the refresh's steps: each step loads the settings itself and prints
// what its own command prints; a user failure (OperationError) ends the chain at that step.
// The status is the first that is not 0 (the enrichment's is not used).
int cmd_run(std::ostream& out) {
  // Beside a server on the same store, one of them refreshes at a time.
  const refresh::RefreshGuard guard(config::load_config());
  if (!guard) throw OperationError("mise à jour déjà en cours");
  int status = 0;
  for (const refresh::Step step : refresh::STEPS) {
    int step_status = 0;
    switch (step) {
      case refresh::Step::fetch: step_status = cmd_fetch(FetchArgs{}, out); break;
      case refresh::Step::enrich: cmd_enrich(out); break;
      case refresh::Step::score: step_status = cmd_score(ScoreArgs{}, out); break;
      case refresh::Step::replies: step_status = cmd_replies(out); break;
    }
    if (status == 0) status = step_status;
  }
  return status;
}

// --- list ----------------------------------------------------------------------------

struct ListArgs {
  IntOption days, limit, min_score;
  bool details = false;
  bool all = false;
};

std::string_view verdict_label(std::optional<std::string_view> verdict) {
  if (verdict == "postuler") return "POSTULER";
  if (verdict == "spontanee") return "SPONTANÉE";
  if (verdict == "ecarter") return "écarter";
  return "non classée";
}

std::string_view or_question_mark(std::optional<std::string_view> v) { return v && !v->empty() ? *v : "?"; }

std::string item_text(const Json& item) { return item.is_string() ? item.get<std::string>() : json::dump(item); }

int cmd_list(const ListArgs& args, std::ostream& out) {
  const config::Config cfg = config::load_config();
  // Only reads: a store that cannot be written is listed all the same.
  db::Db db = db::connect_for_reading(cfg.db_path);
  const long long days = args.days.value().value_or(1);
  const std::optional<long long> min_score = args.min_score.value();
  const long long limit = args.limit.value().value_or(100);

  // Each row is printed as the cursor steps, without being copied first.
  const std::string indent(20, ' ');
  const auto text_or = [](const db::Cursor& row, int column) -> std::optional<std::string_view> {
    if (row.type(column) == db::Cursor::Type::null) return std::nullopt;
    return row.text(column);
  };
  std::string line;
  const auto each = [&](const db::Cursor& row) {
    line.clear();
    fmt::format_to(std::back_inserter(line), "[{:>5}] ", row.integer(0));
    if (row.type(7) == db::Cursor::Type::null) line += "  -";
    else fmt::format_to(std::back_inserter(line), "{:>3}", row.integer(7));
    fmt::format_to(std::back_inserter(line), "  {} {} — {} ({})\n",
                   text::pad_right(verdict_label(text_or(row, 8)), 11),
                   row.text(3), or_question_mark(text_or(row, 4)), or_question_mark(text_or(row, 5)));
    if (args.details) {
      if (auto details = text_or(row, 9); details && !details->empty()) {
        const Json d = json::parse(*details);
        if (!d.is_object() || !d.contains("reasons") || !d.contains("concerns"))
          throw ValueError("score_details sans reasons ni concerns");
        for (const auto& r : d.at("reasons")) line += indent + "+ " + item_text(r) + "\n";
        for (const auto& c : d.at("concerns")) line += indent + "! " + item_text(c) + "\n";
      }
    }
    const auto via = text_or(row, 2);
    fmt::format_to(std::back_inserter(line), "{}{}  ({})\n", indent, row.text(6),
                   via && !via->empty() ? *via : row.text(1));
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
  };
  const long long count = store::offers::each_recent(db, days, min_score, args.all, limit, each);
  out << "\n"
      << count << " offre(s) (doublons" << (args.all ? "" : " et offres écartées") << " masqués)\n";
  return 0;
}

// --- migrate-home --------------------------------------------------------------------

struct MigrateArgs {
  std::string to;
  bool force = false;
};

// The CVs and the page's state too: left behind, the settings would name CVs in the old
// folder, which the closing sentence says is no longer used.
constexpr std::string_view HOME_ITEMS[] = {"config.toml", ".env",    "data/veltora.db",     "secrets",
                                           "modeles",     "cv",      "data/page_state.json"};

// The CV paths of the copied settings that point into the old folder point into the new one:
// the same files, copied along under cv/. Paths elsewhere stay as they are.
void move_cv_paths(const fs::path& settings, const fs::path& old_root, const fs::path& new_root) {
  const std::string text = disk::read_file(settings);
  const Json doc = config::parse_toml(text, settings.string());
  const auto profile = doc.find("profile");
  if (profile == doc.end() || !profile->is_object()) return;
  Json changes = Json::object();
  const fs::path from = fs::absolute(old_root).lexically_normal();
  for (const char* key : {"cv_fr", "cv_en"}) {
    const auto value = profile->find(key);
    if (value == profile->end() || !value->is_string()) continue;
    const fs::path path = fs::path(value->get<std::string>()).lexically_normal();
    const fs::path inside = path.lexically_relative(from);
    if (!path.is_absolute() || inside.empty() || *inside.begin() == "..") continue;
    changes[key] = (new_root / inside).string();
  }
  if (changes.empty()) return;
  Json table = *profile;
  for (const auto& [key, value] : changes.items()) table[key] = value;
  settings_file::Span block{};
  const std::string next = settings_file::with_section(text, "profile", table, &block);
  settings_file::write_checked(settings, text, next, Json{{"profile", table}}, block);
}

// A file copied with its owner's permission bits and its times: the data folder is the
// user's alone, whatever the checkout's files allowed others.
void copy_file_with_stat(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) throw fs::filesystem_error("stat", from, std::error_code(errno, std::generic_category()));
  fs::permissions(to, static_cast<fs::perms>(st.st_mode & 0700), fs::perm_options::replace);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0)
    throw fs::filesystem_error("utimensat", to, std::error_code(errno, std::generic_category()));
}

// Merges a folder tree into another: same-named files are replaced, other files stay.
void merge_tree(const fs::path& from, const fs::path& to) {
  disk::create_private_folders(to);
  for (const auto& entry : fs::directory_iterator(from)) {
    const fs::path target = to / entry.path().filename();
    if (entry.is_directory()) merge_tree(entry.path(), target);
    else copy_file_with_stat(entry.path(), target);
  }
  struct stat st {};
  if (::stat(from.c_str(), &st) == 0) {
    fs::permissions(to, static_cast<fs::perms>(st.st_mode & 0700), fs::perm_options::replace);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ::utimensat(AT_FDCWD, to.c_str(), times, 0);
  }
}

// The folders where earlier runs assembled their copy beside `target`, left by a run that
// was killed or ran out of space: what the next run clears first.
constexpr std::string_view STAGING_MARK = ".migration-";

fs::path staging_folder(const fs::path& target) {
  std::string name = "." + target.filename().string() + std::string(STAGING_MARK);
  std::string bytes;
  try {
    bytes = codec::random_bytes(6);
  } catch (const std::runtime_error&) {
    throw OperationError("tirage aléatoire impossible");
  }
  for (unsigned char b : bytes) name += fmt::format("{:02x}", b);
  return target.parent_path() / name;
}

void clear_old_staging(const fs::path& target) {
  const std::string prefix = "." + target.filename().string() + std::string(STAGING_MARK);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(target.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix) && entry.is_directory(ec) && !entry.is_symlink(ec)) fs::remove_all(entry.path(), ec);
  }
}

// Every file of the assembled copy on the disk before any of it is put in place.
void sync_tree(const fs::path& path) {
  const bool folder = fs::is_directory(fs::symlink_status(path));
  if (folder)
    for (const auto& entry : fs::directory_iterator(path)) sync_tree(entry.path());
  const int fd = ::open(path.c_str(), (folder ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw fs::filesystem_error("ouverture impossible", path, std::error_code(errno, std::generic_category()));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) throw fs::filesystem_error("écriture impossible", path, std::error_code(err, std::generic_category()));
}

void move_into_place(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    throw fs::filesystem_error("remplacement impossible", from, to, std::error_code(errno, std::generic_category()));
}

// A folder put in place whole: swapped with the one there, which goes with the staging.
void swap_folder_into_place(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(to, ec))) return move_into_place(from, to);
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) return;
  if (errno != EINVAL && errno != ENOSYS)
    throw fs::filesystem_error("remplacement impossible", from, to, std::error_code(errno, std::generic_category()));
  // A file system without the exchange: the old folder aside first, then the new one.
  const fs::path old = from.parent_path() / (from.filename().string() + ".ancien");
  move_into_place(to, old);
  move_into_place(from, to);
}

void sync_folder(const fs::path& dir) {
  if (int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// The copy is assembled apart, in a folder beside the target, and put in place item by
// item only once it is whole, config.toml last: a folder holding config.toml is what the
// engine takes for a data folder, so a run killed or out of space never leaves one beside
// a missing store, and the next run starts again from the beginning.
int cmd_migrate_home(const MigrateArgs& args, std::ostream& out) {
  fs::path target = fs::absolute(args.to.empty() ? config::app_home() : config::expand_user(args.to)).lexically_normal();
  if (target.filename().empty()) target = target.parent_path();  // written with a final "/"
  std::error_code ec;
  if (fs::exists(target / "config.toml", ec) && !args.force) {
    out << target.string() << " contient déjà des données ; relance avec --force pour les remplacer.\n";
    return 1;
  }
  // Settings that another account could have put there never become the user's.
  for (const char* settings : {"config.toml", ".env"}) config::require_own_file(config::root() / settings);
  disk::create_private_folders(target);
  clear_old_staging(target);
  const fs::path staging = staging_folder(target);
  disk::create_private_folders(staging);
  const fs::path& source_root = config::root();
  std::vector<std::string> lines;
  std::vector<std::string_view> staged;
  try {
    for (std::string_view item : HOME_ITEMS) {
      const fs::path from = source_root / item;
      const fs::path to = staging / item;
      if (!fs::exists(from, ec)) {
        lines.push_back("  absent, ignoré : " + std::string(item));
        continue;
      }
      if (to.has_parent_path()) disk::create_private_folders(to.parent_path());
      if (item.ends_with(".db")) {
        db::backup(from, to);
      } else if (fs::is_directory(from)) {
        // Merged with what the target already holds: its other files stay.
        if (fs::is_directory(target / item, ec)) merge_tree(target / item, to);
        merge_tree(from, to);
      } else {
        copy_file_with_stat(from, to);
      }
      staged.push_back(item);
      lines.push_back("  copié : " + std::string(item));
    }
    if (std::find(staged.begin(), staged.end(), "config.toml") != staged.end())
      move_cv_paths(staging / "config.toml", source_root, target);
    sync_tree(staging);
    for (bool settings : {false, true}) {
      for (std::string_view item : staged) {
        if ((item == "config.toml") != settings) continue;
        const fs::path from = staging / item;
        const fs::path to = target / item;
        if (to.has_parent_path()) disk::create_private_folders(to.parent_path());
        if (item.ends_with(".db")) {
          // A log left beside the old store belongs to it, not to the copy.
          for (const char* suffix : {"-wal", "-shm"}) fs::remove(to.native() + suffix, ec);
          move_into_place(from, to);
        } else if (fs::is_directory(from)) {
          swap_folder_into_place(from, to);
        } else {
          move_into_place(from, to);
        }
        sync_folder(to.parent_path());
      }
    }
  } catch (...) {
    fs::remove_all(staging, ec);
    throw;
  }
  fs::remove_all(staging, ec);
  for (const auto& line : lines) out << line << "\n";
  out << "Données copiées dans " << target.string() << ".\n"
      << "Désormais l'app et les commandes `build/veltora-server …` utilisent ce dossier ; les fichiers du "
         "projet ne servent plus (ils sont gardés en sauvegarde).\n";
  return 0;
}

// --- mailbox -------------------------------------------------------------------------

int cmd_gmail_auth(std::ostream& out) {
  const config::Config cfg = config::load_config();
  sources::gmail::get_service(cfg, true, std::nullopt);
  out << "Gmail autorisé (lecture seule).\n";
  return 0;
}

int cmd_outlook_auth(std::ostream& out) {
  config::LiveConfig live(config::load_config());
  sources::outlook::access_token(*live.get(), true, std::nullopt);
  onboarding::enable_mailbox(live, "outlook");
  out << "Outlook autorisé (lecture seule) : les alertes et les réponses seront lues dans Outlook.\n";
  return 0;
}

// Raw alert mails into data/samples, whose names keep them inside it.
int cmd_gmail_dump(const IntOption& limit, std::ostream& out) {
  const config::Config cfg = config::load_config();
  const long long count = limit.value().value_or(10);
  // Nothing to write: no mailbox is opened, so none needs to be authorised.
  if (count <= 0) return 0;
  const auto written = sources::alerts::dump(cfg, config::home() / "data" / "samples", count);
  for (const auto& file : written) out << file.string() << "\n";
  return 0;
}

}  // namespace

std::string fetch_line(const fetch::RunResult& r) {
  return fmt::format("{} {:>5} récupérées  {:>5} nouvelles  {}", text::pad_right(r.source, 15), r.fetched, r.inserted,
                     r.error ? "ERREUR — " + *r.error : std::string("ok"));
}

int main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  CLI::App app("Veltora : les offres d'emploi triées pour toi", PROGRAM);
  speak_french(app);
  app.set_version_flag("--version", std::string("veltora ") + VELTORA_VERSION, "affiche la version et quitte");
  app.require_subcommand(1);
  bool verbose = false;
  app.add_flag("-v,--verbose", verbose, "journal détaillé (INFO)");

  // Subcommands in the order of the help.
  FetchArgs fetch_args;
  auto* fetch_cmd = app.add_subcommand("fetch", "récupère les nouvelles offres");
  std::string source_names;
  for (std::string_view source : fetch::SOURCES) source_names += (source_names.empty() ? "" : ", ") + std::string(source);
  fetch_cmd
      ->add_option("--only", fetch_args.only, "ne récupère que ces sources (" + source_names + ")")
      ->check(CLI::Validator(
          [source_names](std::string& value) -> std::string {
            const bool known = std::find(fetch::SOURCES.begin(), fetch::SOURCES.end(), value) != fetch::SOURCES.end();
            return known ? std::string() : fmt::format("source inconnue '{}' (au choix : {})", value, source_names);
          },
          "", "source"))
      ->type_name("SOURCE");
  add_int(fetch_cmd, "--days", fetch_args.days, "remonte N jours au lieu de general.max_days_old");
  ScoreArgs score_args;
  auto* score = app.add_subcommand("score", "classe les nouvelles offres par rapport au CV");
  add_int(score, "--limit", score_args.limit, "nombre maximum d'offres à classer");
  score->add_flag("--batch", score_args.batch, "par lot : moitié prix, notes disponibles quelques minutes plus tard");

  auto* enrich_cmd = app.add_subcommand("enrich", "récupère la description des offres venues des alertes");

  auto* replies_cmd =
      app.add_subcommand("replies", "lit les réponses aux candidatures dans Gmail et met les statuts à jour");

  IntOption contacts_limit;
  auto* contacts_cmd = app.add_subcommand("contacts", "cherche l'employeur réel et son e-mail de contact");
  add_int(contacts_cmd, "--limit", contacts_limit, "nombre maximum d'offres à traiter");

  auto* run_cmd = app.add_subcommand("run", "fetch, enrich, score puis replies (exécution quotidienne)");

  ListArgs list_args;
  auto* list = app.add_subcommand("list", "affiche les offres, les meilleures d'abord");
  add_int(list, "--days", list_args.days, "offres récupérées depuis N jours", 1);
  add_int(list, "--limit", list_args.limit, "nombre maximum d'offres affichées", 100);
  add_int(list, "--min-score", list_args.min_score, "seulement les offres notées au moins N (masque les non notées)");
  list->add_flag("-d,--details", list_args.details, "affiche les raisons du score");
  list->add_flag("-a,--all", list_args.all, "inclut les offres écartées");

  IntOption ui_port;
  bool ui_no_open = false;
  auto* ui = app.add_subcommand("ui", "ouvre l'interface de tri et de suivi");
  add_int(ui, "--port", ui_port, "port d'écoute sur 127.0.0.1 (0 : un port libre)", 8765)->check(kPort);
  ui->add_flag("--no-open", ui_no_open, "n'ouvre pas le navigateur");

  IntOption serve_port;
  bool serve_watch_stdin = false;
  auto* serve = app.add_subcommand("serve", "serveur de l'app de bureau (port libre, sans navigateur)");
  add_int(serve, "--port", serve_port, "port d'écoute sur 127.0.0.1 (0 : un port libre)", 0)->check(kPort);
  serve->add_flag("--watch-stdin", serve_watch_stdin, "s'arrête quand l'entrée standard se ferme");

  MigrateArgs migrate_args;
  auto* migrate = app.add_subcommand("migrate-home", "copie les données du projet dans le dossier de l'app de bureau");
  migrate->add_option("--to", migrate_args.to, "dossier cible (par défaut celui de l'app)")->type_name("DOSSIER");
  migrate->add_flag("--force", migrate_args.force, "remplace des données déjà présentes");

  auto* gmail_auth = app.add_subcommand("gmail-auth", "autorise l'accès Gmail (une seule fois)");
  auto* outlook_auth =
      app.add_subcommand("outlook-auth", "autorise l'accès Outlook à la place de Gmail (une seule fois)");
  IntOption dump_limit;
  auto* gmail_dump = app.add_subcommand("gmail-dump", "sauvegarde des alertes brutes dans data/samples");
  add_int(gmail_dump, "--limit", dump_limit, "nombre maximum d'alertes sauvegardées", 10);

  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    // The first word that is not an option names the subcommand.
    for (const auto& a : args) {
      if (a.starts_with("-")) continue;
      bool known = false;
      std::string names;
      for (const CLI::App* sub : app.get_subcommands({})) {
        known = known || sub->get_name() == a;
        names += (names.empty() ? "" : ", ") + sub->get_name();
      }
      if (!known) throw CLI::ParseError(fmt::format("sous-commande inconnue '{}' (au choix : {})", a, names), 2);
      break;
    }
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    const CLI::App* target = &app;
    for (const CLI::App* sub : app.get_subcommands()) target = sub;
    // The help of a subcommand names the program too, as its usage line does.
    out << target->help(target->get_parent() ? full_name(target->get_parent()) : "");
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    out << app.help("", CLI::AppFormatMode::All);
    return 0;
  } catch (const CLI::CallForVersion& e) {
    out << e.what() << "\n";
    return 0;
  } catch (const CLI::ParseError& e) {
    const CLI::App* target = &app;
    for (const CLI::App* sub : app.get_subcommands()) target = sub;
    // Ours are French already; CLI11's are put in French.
    const bool own = typeid(e) == typeid(CLI::ParseError);
    err << usage_of(target) << "\n" << PROGRAM << " : erreur : " << (own ? std::string(e.what()) : french_refusal(e, *target))
        << "\n";
    return 2;
  }

  // VELTORA_VERBOSE=1 (real environment) does what -v does for an engine that the desktop
  // shell starts, whose command line is fixed.
  const bool verbose_env = config::real_env("VELTORA_VERBOSE") == std::optional<std::string>("1");
  log::set_level(verbose || verbose_env ? log::Level::info : log::Level::warning);
  config::warn_if_home_shared();
  try {
    if (fetch_cmd->parsed()) return cmd_fetch(fetch_args, out);
    if (score->parsed()) return cmd_score(score_args, out);
    if (enrich_cmd->parsed()) return cmd_enrich(out);
    if (replies_cmd->parsed()) return cmd_replies(out);
    if (contacts_cmd->parsed()) return cmd_contacts(contacts_limit, out);
    if (run_cmd->parsed()) return cmd_run(out);
    if (list->parsed()) return cmd_list(list_args, out);
    if (ui->parsed()) return web::ui_command(port_of(ui_port), ui_no_open, out);
    if (serve->parsed()) return web::serve_command(port_of(serve_port), serve_watch_stdin, out);
    if (migrate->parsed()) return cmd_migrate_home(migrate_args, out);
    if (gmail_auth->parsed()) return cmd_gmail_auth(out);
    if (outlook_auth->parsed()) return cmd_outlook_auth(out);
    if (gmail_dump->parsed()) return cmd_gmail_dump(dump_limit, out);
  } catch (const OperationError& e) {
    err << "Erreur : " << e.what() << "\n";
    return 2;
  } catch (const std::exception& e) {
    // A full or read-only disk, a damaged or held store, a folder where a file belongs: the
    // user is told what to do, as for any failure of theirs to mend.
    const auto fault = faults::describe(e);
    if (!fault) throw;
    out.flush();
    err << "Erreur : " << *fault << "\n";
    return 2;
  }
  return 2;
}

int run_process(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  try {
    config::home();  // fixed before any command runs
    return main(args, std::cout, std::cerr);
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "Erreur inattendue — " << log::trace(e) << "\n";
    return 3;
  }
}

}  // namespace veltora::cli
