/*
 * Takes a new user from an uploaded CV to a configured job search. A CV is stored under the home's
 * cv folder and named in the settings, the model can then read it to propose a name, titles and a
 * city, and finishing turns titles and places into the saved searches. The functions keep no state
 * between calls: what they share is the live configuration, the files on disk and one mutex over
 * the CV folders. A CV must be named in the settings before a suggestion or the finish is
 * accepted, and the state reported to the caller is recomputed from the configuration each time.
 */
#include "veltora/onboarding.hpp"

#include "veltora/account.hpp"
#include "veltora/db.hpp"
#include "veltora/disk.hpp"
#include "veltora/errors.hpp"
#include "veltora/llm.hpp"
#include "veltora/log.hpp"
#include "veltora/profile.hpp"
#include "veltora/settings_file.hpp"
#include "veltora/sources/mailbox.hpp"
#include "veltora/text.hpp"
#include "veltora/toml.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

namespace veltora::onboarding {

namespace fs = std::filesystem;

namespace {

const log::Logger logger("veltora.onboarding");

// Gives a JSON null for a missing key or a non-object, so callers test the type of the result and
// need no lookup of their own. The result is a reference into `object` (or to the shared null), so
// it must not outlive the object passed in.
const Json& member(const Json& object, std::string_view key) {
  static const Json null;
  if (!object.is_object()) return null;
  auto it = object.find(key);
  return it == object.end() ? null : *it;
}

// Letters, numbers of the three Unicode number categories and "_". Combining marks are outside
// these categories, so an accent stored as its own code point does not count.
bool is_word_char(char32_t cp) {
  if (cp == U'_') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO: return true;
    default: return false;
  }
}

// Expects entries shaped as searches_for() builds them: "keywords" is required and at() throws
// without it, while the other two keys may be absent and then leave the field at its default.
std::vector<config::Search> to_searches(const Json& entries) {
  std::vector<config::Search> out;
  for (const auto& e : entries) {
    config::Search s;
    s.keywords = e.at("keywords").get<std::string>();
    if (e.contains("location")) s.location = e["location"].get<std::string>();
    if (e.contains("distance_km")) s.distance_km = e["distance_km"].get<long long>();
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

// --- CV ------------------------------------------------------------------------------

std::string safe_name(std::string_view file_name) {
  // Trailing slashes are dropped below because the path "cv/" has an empty filename(); "cv/" is
  // thus read as "cv".
  std::string name(file_name.empty() ? std::string_view("cv.pdf") : file_name);
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  // Only the last path component counts, so folders in the sent name are ignored, and only the
  // last extension goes: "docs/CV.final.pdf" gives "CV.final".
  const std::string stem = fs::path(name).filename().stem().string();
  // Runs of characters other than letters, digits, "_", " ", ".", "(", ")" and "-" go.
  std::string kept;
  std::size_t i = 0;
  while (i < stem.size()) {
    std::size_t start = i;
    // Moves `i` past the code point, so start to `i` is its original bytes, copied unchanged when
    // the character is kept.
    char32_t cp = text::next_code_point(stem, i);
    const bool ok = is_word_char(cp) || cp == U' ' || cp == U'.' || cp == U'(' || cp == U')' || cp == U'-';
    // An invalid byte decodes as U+FFFD, which is not kept either.
    if (ok) kept.append(stem, start, i - start);
  }
  // Dots and spaces go from both ends, so the result is never a hidden file, "." or "..": the name
  // ".." ends up empty here and becomes "cv.pdf".
  std::size_t b = kept.find_first_not_of(" .");
  std::size_t e = kept.find_last_not_of(" .");
  std::string trimmed = b == std::string::npos ? std::string() : kept.substr(b, e - b + 1);
  if (trimmed.empty()) trimmed = "cv";
  // The extension is added after the cut, so a long name cannot lose it.
  return text::cut(trimmed, 80) + ".pdf";
}

namespace {

// Held for the whole of an import or a tidy-up, since both remove files the other may be using. It
// is not recursive: settle_cv_folder() relies on its caller's lock and must not take it again.
std::mutex& cv_lock() {
  static std::mutex m;
  return m;
}

// Takes a file or a whole folder; a missing path or a failed removal is ignored, so this also
// serves inside error handling without replacing the first exception.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// A rename is recorded in the folder, so the folder itself is flushed for the new name to survive
// a power cut. A folder that cannot be opened is skipped.
void sync_folder(const fs::path& dir) {
  if (int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// The CV [profile] names for a language, as an absolute path; none when it names none.
std::optional<fs::path> named_cv(const config::Config& config, const std::string& lang) {
  auto v = config::text_setting(config.profile, "cv_" + lang);
  if (!v || v->empty()) return std::nullopt;
  // Normalised by text alone, so that it can be compared with other paths built the same way, even
  // when the file does not exist.
  return fs::absolute(config.path(*v)).lexically_normal();
}

// Caller holds cv_lock(). An import stopped midway leaves either the new file beside the old
// one while the settings still name the old one, or the old one beside the new one they
// already name: the one they name stays, the others go. Imports of earlier versions moved
// the old folder aside first (".fr-old", ".fr-new"): the file named is taken back from there
// when it is missing.
void settle_cv_folder(const config::Config& config, const fs::path& dir, const std::string& lang) {
  // With an error code, a folder that cannot be opened gives an empty iteration below instead of
  // an exception.
  std::error_code ec;
  // The import's temporary file, and the one its own atomic write makes first.
  const std::string import = "." + lang + "-import.pdf";
  remove_quietly(dir / import);
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (entry.path().filename().string().starts_with("." + import + ".tmp-")) remove_quietly(entry.path());
  // For "fr", the file named must sit directly in cv/fr; everything after this test may delete, so
  // a CV the user keeps in another folder must stop here.
  const auto named = named_cv(config, lang);
  const fs::path folder = (dir / lang).lexically_normal();
  if (!named || named->parent_path() != folder) return;  // a CV kept elsewhere: not ours to tidy
  const std::vector<fs::path> aside{dir / ("." + lang + "-old"), dir / ("." + lang + "-new")};
  if (!fs::exists(*named, ec)) {
    // The "-old" folder is tried before "-new", and the first that holds a file of the expected
    // name supplies it; the other is not looked at.
    for (const fs::path& old : aside) {
      if (!fs::is_regular_file(old / named->filename(), ec)) continue;
      disk::create_private_folders(folder);
      // A failed rename throws before any removal, so the copies set aside are still there for the
      // next attempt.
      fs::rename(old / named->filename(), *named);
      sync_folder(folder);
      break;
    }
  }
  if (!fs::exists(*named, ec)) return;  // nothing to keep: nothing is removed
  for (const fs::path& old : aside) remove_quietly(old);
  // Anything else in the language's folder is deleted, subfolders included, so nothing but the
  // named CV can be stored there.
  for (const auto& entry : fs::directory_iterator(folder, ec))
    if (entry.path().filename() != named->filename()) remove_quietly(entry.path());
}

}  // namespace

void settle_cvs(const config::Config& config) {
  std::lock_guard lock(cv_lock());
  const fs::path dir = fs::absolute(config::home() / "cv").lexically_normal();
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return;
  for (const std::string lang : {"fr", "en"}) {
    // Caught per language: a failure on "fr" is logged and "en" is still put in order.
    try {
      settle_cv_folder(config, dir, lang);
    } catch (const std::exception& e) {
      logger.warning("Dossier des CV ({}) non remis en ordre : {}", lang, e.what());
    }
  }
}

// The upload is checked, written to a temporary file, read as a PDF, renamed into the language's
// folder and only then named in the settings. A PDF refused on the way leaves the CV in use and
// the settings as they were.
Json save_cv(config::LiveConfig& live, std::string_view lang, std::string_view bytes, std::string_view file_name) {
  if (lang != "fr" && lang != "en") throw InputError("langue du CV inconnue");
  if (bytes.empty()) throw InputError("fichier vide");
  if (bytes.size() > MAX_CV_BYTES) throw InputError("CV trop lourd (15 Mo au plus)");
  // Looks only at the first four bytes; whether the PDF can really be read is settled further down
  // by extracting its text.
  if (!bytes.starts_with("%PDF")) throw InputError("Ce fichier n'est pas un PDF. Exporte ton CV en PDF puis réessaie.");

  std::lock_guard lock(cv_lock());
  const std::string l(lang);
  const fs::path dir = fs::absolute(config::home() / "cv").lexically_normal();
  disk::create_private_folders(dir);
  // Puts an earlier interrupted import in order first, so its leftovers are not mixed up with this
  // one.
  settle_cv_folder(*live.get(), dir, l);
  // Kept outside the language's folder until accepted, but under the same cv folder, so the move
  // into place can be a single rename. The name is fixed per language, which works because
  // cv_lock() allows one import at a time.
  const fs::path tmp = dir / ("." + l + "-import.pdf");
  disk::write_file_atomic(tmp, bytes);

  std::string cv;
  try {
    // Read from the temporary file, so an unreadable PDF is dropped before it can replace
    // anything. The detail goes to the log and the user gets a plain message.
    cv = llm::pdf_text(tmp);
  } catch (const std::exception& e) {
    remove_quietly(tmp);
    logger.warning("CV illisible ({}) : {}", l, e.what());
    throw InputError("PDF illisible : réexporte-le depuis ton logiciel de CV");
  }
  const std::size_t chars = text::length(cv);
  if (chars < MIN_CV_CHARS) {
    remove_quietly(tmp);
    throw InputError(
        "Ce PDF ne contient pas de texte lisible (scan ou image). Exporte ton CV en PDF « texte » depuis Word, Pages, "
        "Canva…");
  }

  // The settings name a CV that exists at every moment: the new file goes in beside the old
  // one (over it, in one rename, when it has the same name), config.toml then names it, and
  // the old one goes last. A stop in between is put right at the next start (settle_cvs).
  const std::string name = safe_name(file_name);
  const fs::path target_dir = dir / l;
  const fs::path stored = target_dir / name;
  try {
    disk::create_private_folders(target_dir);
    fs::rename(tmp, stored);
    sync_folder(target_dir);
  } catch (...) {
    remove_quietly(tmp);
    throw;
  }
  try {
    // The stored path is absolute, because `dir` is.
    settings_file::update_section(live, "profile", Json{{"cv_" + l, stored.string()}});
  } catch (...) {
    // The settings still name the old file: the new one goes again (unless it took its
    // name), and a first import leaves no folder.
    if (named_cv(*live.get(), l) != stored.lexically_normal()) {
      std::error_code ec;
      fs::remove(stored, ec);
      fs::remove(target_dir, ec);  // only when empty
    }
    throw;
  }
  // live.get() is called again on purpose: the configuration now names the new file. A copy taken
  // before the update would name the old one, and the tidy-up would then delete the CV just
  // imported.
  settle_cv_folder(*live.get(), dir, l);
  logger.info("CV importé ({}) : {}", l, stored.string());
  return Json{{"lang", l}, {"name", name}, {"exists", true}, {"chars", chars}};
}

// --- suggestion ----------------------------------------------------------------------

const Json SUGGEST_SCHEMA = Json{
    {"type", "object"},
    {"properties",
     {{"name", {{"type", "string"}}}, {"titles", {{"type", "array"}, {"items", {{"type", "string"}}}}},
      {"city", {{"type", "string"}}}}},
    {"required", Json::array({"name", "titles", "city"})},
    {"additionalProperties", false},
};

// The number of titles asked for here is only a request to the model; suggest() enforces its own
// limit, MAX_TITLES, on what comes back.
const std::string_view SUGGEST_SYSTEM =
    "Tu lis un CV et tu prépares une recherche d'emploi sur des sites comme Indeed ou Adzuna.\n"
    "Renvoie :\n"
    "- name : prénom et nom du candidat tels qu'écrits en tête du CV (chaîne vide si absent) ;\n"
    "- titles : 1 à 4 intitulés de poste courts, comme on les tape dans la barre de recherche d'un site d'emploi\n"
    "  français (ex. « développeur full-stack », « chef de projet digital »), du plus probable au moins probable,\n"
    "  cohérents avec le niveau d'expérience ; des métiers distincts, pas des variantes d'un même intitulé\n"
    "  (une seule forme, au genre utilisé dans le CV) ;\n"
    "- city : la ville où vit le candidat si elle apparaît (chaîne vide sinon).";

Json suggest(const config::Config& config, const llm::Client* given) {
  // The key in the environment matters only when no client was passed in and no account is
  // enabled.
  if (!given && !account::enabled() && text::trim(config::getenv("ANTHROPIC_API_KEY").value_or("")).empty())
    throw OperationError("IA non configurée");
  std::optional<std::string> cv_value;
  // The French CV is preferred and the English one used only when the settings name no French one.
  // Only the CV chosen here is then checked for existence.
  for (const char* key : {"cv_fr", "cv_en"}) {
    auto v = config::text_setting(config.profile, key);
    if (v && !v->empty()) {
      cv_value = v;
      break;
    }
  }
  std::error_code ec;
  if (!cv_value || !fs::exists(config.path(*cv_value), ec)) throw InputError("importe d'abord ton CV");
  // The cut bounds what one call sends to the model, however long the CV is.
  const std::string cv = text::cut(llm::pdf_text(config.path(*cv_value)), 30000);

  auto configured = config::text_setting(config.scoring, "model");
  const std::string model = configured && !configured->empty() ? *configured : std::string(SUGGEST_MODEL);
  db::Db db = db::connect(config.db_path);
  llm::JsonAnswer a;
  try {
    // Filled only when the caller gave no client; declared outside the `if` so that the reference
    // below stays valid through the call.
    std::optional<llm::Client> owned;
    if (!given) owned.emplace(llm::client("cv_analysis"));
    const llm::Client& client = given ? *given : *owned;
    a = llm::ask_json(client, model, "low",
                      Json::array({Json{{"type", "text"}, {"text", std::string(SUGGEST_SYSTEM)}}}), cv, SUGGEST_SCHEMA,
                      1000);
  } catch (const llm::AuthenticationError&) {
    throw OperationError("Clé API Anthropic invalide ou absente");
  } catch (const InputError& e) {
    // An InputError raised in this block is turned into an LLMError, so that a bad model answer is
    // not reported as a mistake in the user's input.
    throw LLMError(std::string("réponse du modèle illisible (JSON attendu) : ") + e.what());
  }
  // Recorded before the answer's content is examined, so the usage counts even when no title can
  // be kept from it.
  llm::record_usage(db, "cv_analysis", std::nullopt, model, a.usage);
  db.commit();

  const Json& v = a.value;
  const Json& name = member(v, "name");
  const Json& city = member(v, "city");
  Json titles = Json::array();
  if (member(v, "titles").is_array()) {
    for (const auto& t : member(v, "titles")) {
      // Wrong types and blank titles are skipped and do not count towards MAX_TITLES, so a usable
      // title after them still gets in.
      if (!t.is_string()) continue;
      std::string s = profile::collapse_spaces(t.get<std::string>());
      if (s.empty()) continue;
      titles.push_back(std::move(s));
      if (titles.size() == MAX_TITLES) break;
    }
  }
  return Json{{"name", name.is_string() ? profile::collapse_spaces(name.get<std::string>()) : std::string()},
              {"titles", std::move(titles)},
              {"city", city.is_string() ? text::trim(city.get<std::string>()) : std::string()}};
}

// --- searches ------------------------------------------------------------------------

std::optional<std::string> search_location(std::string_view place) {
  std::string s(place);
  // A trailing "(69)" and the blanks before it.
  if (s.size() >= 3 && s.back() == ')') {
    const std::size_t open = s.rfind('(');
    // True only with something between the brackets. "Lyon (69)" has 9 bytes and its "(" at 5: 6 <
    // 8, the inner text is "69" and "Lyon" remains. "Lyon ()" gives 6 < 6 and is left as it is.
    if (open != std::string::npos && open + 1 < s.size() - 1) {
      std::string_view inner = std::string_view(s).substr(open + 1, s.size() - 1 - (open + 1));
      bool word = true;
      // A hyphen or space inside the brackets stops the loop with `word` false, so "Paris
      // (Île-de-France)" keeps its ending.
      for (std::size_t i = 0; i < inner.size() && word;) word = is_word_char(text::next_code_point(inner, i));
      if (word) s = text::trim_right(std::string_view(s).substr(0, open));
    }
  }
  s = text::trim(s);
  const std::string lower = text::lower(s);
  // No location means a search over the whole country. The test comes after the brackets are
  // removed, so "France (FR)" counts too.
  if (lower.empty() || lower == "france" || lower == "france entière" || lower == "france entiere") return std::nullopt;
  return s;
}

Json searches_for(const std::vector<std::string>& titles, const std::vector<std::string>& places,
                  std::optional<long long> radius_km) {
  std::vector<std::optional<std::string>> locations;
  for (const auto& p : places) {
    auto where = search_location(p);
    // Compared after clean-up, so "Lyon" and "Lyon (69)" give one location, as do "France" and an
    // empty place. Case still counts.
    if (std::find(locations.begin(), locations.end(), where) == locations.end()) locations.push_back(std::move(where));
  }
  // Without this entry the inner loop would never run and titles without places would give no
  // search at all.
  if (locations.empty()) locations.push_back(std::nullopt);
  Json out = Json::array();
  for (const auto& title : titles) {
    for (const auto& where : locations) {
      // Titles are the outer loop, so each title gets all its places before the next one starts,
      // and the limit drops the combinations of the last titles. Two titles and three places ask
      // for six searches.
      if (out.size() == MAX_SEARCHES) return out;
      Json entry = Json{{"keywords", title}};
      if (where) {
        entry["location"] = *where;
        // A distance is written only beside a location, having nothing to be measured from
        // otherwise; a radius of 0 is left out like an absent one.
        if (radius_km && *radius_km != 0) entry["distance_km"] = *radius_km;
      }
      out.push_back(std::move(entry));
    }
  }
  return out;
}

// --- state, finish, mailbox ----------------------------------------------------------

bool needed(const config::Config& config) {
  // The flag set by finish() settles it, even if the name, CV or searches are later removed.
  // Without the flag, a configuration that already has all three does not need onboarding either.
  if (config::bool_setting(config, "profile", "onboarded")) return false;
  const bool has_name = !config::text_or_default(config, "profile", "name").empty();
  const bool has_cv = !config::text_or_default(config, "profile", "cv_fr").empty() ||
                      !config::text_or_default(config, "profile", "cv_en").empty();
  return !(has_name && has_cv && !config.searches.empty());
}

Json status(const config::Config& config) {
  Json cvs = Json::array();
  for (auto [lang, key] : {std::pair{"fr", "cv_fr"}, std::pair{"en", "cv_en"}}) {
    auto v = config::text_setting(config.profile, key);
    if (!v || v->empty()) continue;
    const fs::path p = config.path(*v);
    std::error_code ec;
    // A CV whose file has gone is still listed, with "exists" false, so the caller can tell it
    // from one never imported.
    cvs.push_back(Json{{"lang", lang}, {"name", p.filename().string()}, {"exists", fs::exists(p, ec)}});
  }
  Json titles = Json::array();
  // The searches hold one entry per title and place, so a title searched in two cities would
  // otherwise appear twice.
  for (const auto& s : config.searches)
    if (std::find(titles.begin(), titles.end(), Json(s.keywords)) == titles.end()) titles.push_back(s.keywords);
  const Json available = sources::mailbox::available(config);
  Json out = Json::object();
  out["needed"] = needed(config);
  out["name"] = config::text_or_default(config, "profile", "name");
  out["cvs"] = std::move(cvs);
  out["titles"] = std::move(titles);
  out["preferences"] = profile::overview_preferences(config);
  out["gmail_enabled"] = config::bool_setting(config, "gmail", "enabled");
  out["gmail_available"] = config::truthy(member(available, "gmail"));
  out["mail_available"] = available;
  out["mail_provider"] = sources::mailbox::provider(config);
  return out;
}

// Everything in `data` is checked before the first write. The preferences are then saved, and
// after them the profile and the searches together; a failure in that second step leaves the
// preferences already saved.
Json finish(config::LiveConfig& live, const Json& data) {
  if (!data.is_object()) throw InputError("JSON invalide");
  const Json& name_in = member(data, "name");
  // A value that is not a string is taken as its JSON text, so the number 42 becomes the name
  // "42".
  std::string name = name_in.is_null() ? std::string() : name_in.is_string() ? name_in.get<std::string>()
                                                                              : json::dump(name_in);
  // Spaces are collapsed before the cut, so they do not use up the length, and a name made only of
  // spaces is refused as empty.
  name = text::cut(profile::collapse_spaces(name), 120);
  if (name.empty()) throw InputError("Indique ton prénom et ton nom");
  const Json& titles_in = member(data, "titles");
  const std::vector<std::string> titles =
      titles_in.is_null() ? std::vector<std::string>{} : profile::list_field(titles_in, "Postes", MAX_TITLES, 80);
  if (titles.empty()) throw InputError("Indique au moins un poste recherché");
  {
    // Checks that the settings name a CV, not that its file exists. The block lets go of this
    // configuration before the writes below replace it.
    const auto cfg = live.get();
    if (config::text_or_default(*cfg, "profile", "cv_fr").empty() && config::text_or_default(*cfg, "profile", "cv_en").empty())
      throw InputError("Importe ton CV");
  }
  const Json& prefs_in = member(data, "preferences");
  const Json prefs_data = prefs_in.is_null() ? Json::object() : prefs_in;
  // Cleaned here for the places and radius the searches need, and before any write, so preferences
  // that make it throw change nothing.
  const Json cleaned = profile::clean_preferences(prefs_data);
  std::vector<std::string> places;
  for (const auto& p : member(cleaned, "places")) places.push_back(p.get<std::string>());
  std::optional<long long> radius;
  // The type test also proves the key exists, which operator[] requires on a const object.
  if (member(cleaned, "radius_km").is_number()) radius = cleaned["radius_km"].get<long long>();
  const Json entries = searches_for(titles, places, radius);

  // Must come before the block below, which reads the file and `cfg->preferences` afresh and so
  // works from the new preferences.
  profile::write_preferences(live, prefs_data);

  {
    // Covers reading the file, building the new text, writing it and updating the live
    // configuration, so that no other holder of this lock can change the settings in between.
    std::lock_guard lock(config::settings_write_lock());
    const auto cfg = live.get();
    const fs::path file = settings_file::existing_file(*cfg);
    const std::string text = disk::read_file(file);
    const Json doc = config::parse_toml(text, file.string());
    const Json changes = Json{{"name", name}, {"onboarded", true}};
    settings_file::refuse_dates(text, "profile", changes);
    // Starts from the table in the file, so the profile's other keys, such as the CV paths, are
    // carried over.
    Json table = member(doc, "profile").is_object() ? member(doc, "profile") : Json::object();
    table["name"] = name;
    table["onboarded"] = true;
    // Both sections go into one text and one write, so the file does not say "onboarded" without
    // the searches that go with it.
    const std::string next =
        settings_file::with_searches(settings_file::with_section(text, "profile", table), entries);
    settings_file::write_checked(file, text, next,
                                 Json{{"profile", table}, {"searches", entries}, {"preferences", cfg->preferences}});
    // Updated only once the file is written: if the write throws, the running configuration still
    // matches what is on disk.
    live.replace_section("profile", table);
    live.replace_searches(to_searches(entries));
  }
  logger.info("Onboarding terminé : {} recherche(s)", entries.size());
  return status(*live.get());
}

// The "gmail" section holds the mailbox settings for any provider; Gmail itself is passed as null
// instead of by name. The sections are updated one after the other, so if the second update
// throws, the mailbox stays enabled without the replies.
void enable_mailbox(config::LiveConfig& live, std::string_view provider) {
  settings_file::update_section(live, "gmail",
                                Json{{"enabled", true}, {"provider", provider == "gmail" ? Json() : Json(std::string(provider))}});
  settings_file::update_section(live, "replies", Json{{"enabled", true}});
}

}  // namespace veltora::onboarding
