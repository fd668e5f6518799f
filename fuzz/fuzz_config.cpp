// Loading config.toml: any text gives a Config or one of the engine's errors (InputError
// for TOML syntax, ValueError for a value of the wrong kind), and what loads is usable: the
// sections are tables that can be written out as JSON, the store's path is absolute. Text
// nested too deeply for the reader's recursion is refused before it is parsed.
#include "engine.hpp"
#include "veltora/config.hpp"
#include "veltora/errors.hpp"
#include "veltora/toml.hpp"


namespace config = veltora::config;
namespace json = veltora::json;

namespace {

// Nesting of the parsed tree, counted like the JSON reader counts it (every table and
// array is one level).
std::size_t tree_depth(const toml::node& node) {
  std::size_t deepest = 0;
  if (const auto* t = node.as_table())
    for (auto&& [k, v] : *t) deepest = std::max(deepest, tree_depth(v));
  else if (const auto* a = node.as_array())
    for (auto&& v : *a) deepest = std::max(deepest, tree_depth(v));
  else
    return 0;
  return deepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  veltora::fuzz::quiet_log();
  const auto home = veltora::fuzz::scratch() / "home";
  std::filesystem::create_directories(home);
  config::set_home(home);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = veltora::fuzz::as_text(data, size);
  veltora::fuzz::write_plain(config::home() / "config.toml", text);
  bool parsed = false, too_deep = false;
  try {
    (void)config::parse_toml(text);
    parsed = true;
  } catch (const config::TomlError& e) {
    too_deep = e.reason.starts_with("TOML refusé");
  }
  // The nesting bound refuses nothing the TOML reader takes at a modest depth. (Only
  // small texts go to the reader directly: a larger one could exhaust its stack.)
  if (too_deep && size <= 8192) {
    try {
      FUZZ_CHECK(tree_depth(toml::parse(text)) > veltora::json::MAX_DEPTH / 2);
    } catch (const toml::parse_error&) {
    }
  }
  try {
    const config::Config cfg = config::load_config();
    FUZZ_CHECK(parsed);
    FUZZ_CHECK(cfg.db_path.is_absolute());
    for (std::string_view name : config::SECTIONS) {
      FUZZ_CHECK(cfg.section(name).is_object());
      (void)json::dump(cfg.section(name));
    }
    for (const auto& search : cfg.searches) (void)search.keywords.size();
  } catch (const veltora::OperationError& e) {
    // A mistake of syntax or of a value: said with the file's name, never escaping as
    // another kind of error.
    FUZZ_CHECK(std::string_view(e.what()).starts_with("config.toml"));
  }
  return 0;
}
