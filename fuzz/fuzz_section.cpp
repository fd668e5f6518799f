// The section rewrite of config.toml with its read-back check. Input: one byte choosing the
// section, the changes as a JSON object, a NUL byte, then the file's text (without a NUL the
// whole rest is the file and the changes are a fixed pair of keys).
//
// What must hold: a refused rewrite leaves the file byte for byte as it was; an accepted one
// gives a file that reads back with the section as returned, every other section with the
// values it had, and every byte outside the rewritten block where it was.
#include "engine.hpp"
#include "veltora/config.hpp"
#include "veltora/errors.hpp"
#include "veltora/settings_file.hpp"

#include <algorithm>

namespace config = veltora::config;
namespace json = veltora::json;
using json::Json;

namespace {

struct Block {
  std::size_t begin, end;
};

// The first line that is exactly the header (blanks may follow), up to the next line that
// begins with "[" (the last one too, without its line break).
std::optional<Block> find_block(std::string_view text, std::string_view header) {
  std::optional<std::size_t> open;
  std::size_t line = 0;
  while (line < text.size()) {
    const std::size_t nl = text.find('\n', line);
    const std::string_view l = text.substr(line, nl == std::string_view::npos ? std::string_view::npos : nl - line);
    if (open && l.starts_with("[")) return Block{*open, line};
    if (!open && l.starts_with(header) && l.find_first_not_of(" \t", header.size()) == std::string_view::npos)
      open = line;
    if (nl == std::string_view::npos) break;
    line = nl + 1;
  }
  if (open) return Block{*open, text.size()};
  return std::nullopt;
}

// TOML has nan, which equals nothing: values are compared by their written form.
bool same(const Json& a, const Json& b) { return json::dump(a) == json::dump(b); }

std::string_view trim_right_ascii(std::string_view s) {
  while (!s.empty() && std::string_view(" \t\r\n\f\v").find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  veltora::fuzz::quiet_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view section = config::SECTIONS[data[0] % std::size(config::SECTIONS)];
  std::string_view rest = veltora::fuzz::as_text(data + 1, size - 1);
  Json changes = Json{{"fuzz", "valeur « neuve »"}, {"liste", Json::array({1, 2.5, true})}};
  if (const std::size_t nul = rest.find('\0'); nul != std::string_view::npos) {
    if (auto given = json::try_parse(rest.substr(0, nul)); given && given->is_object()) changes = *given;
    rest.remove_prefix(nul + 1);
  }
  const std::string before(rest);

  const auto file = veltora::fuzz::scratch() / "config.toml";
  veltora::fuzz::write_plain(file, before);
  config::Config cfg;
  cfg.file = file;
  config::LiveConfig live(cfg);

  std::optional<Json> old_doc;
  try {
    old_doc = config::parse_toml(before);
  } catch (const veltora::InputError&) {
  }

  Json values;
  try {
    values = veltora::settings_file::update_section(live, section, changes);
  } catch (const veltora::InputError&) {
    FUZZ_CHECK(veltora::fuzz::read_plain(file) == before);
    return 0;
  }
  FUZZ_CHECK(old_doc.has_value());
  const std::string after = veltora::fuzz::read_plain(file);
  const Json new_doc = config::parse_toml(after);

  // The section as asked: the old table, changed keys replaced, null ones removed.
  FUZZ_CHECK(new_doc.contains(section) ? same(new_doc.at(section), values) : values.empty());
  FUZZ_CHECK(same(live.get()->section(section), values));
  for (auto it = changes.begin(); it != changes.end(); ++it) {
    if (it->is_null()) FUZZ_CHECK(!values.contains(it.key()));
    else FUZZ_CHECK(same(values.at(it.key()), *it));
  }
  // Every other top-level entry reads back unchanged.
  for (auto it = old_doc->begin(); it != old_doc->end(); ++it) {
    if (it.key() == section) continue;
    FUZZ_CHECK(new_doc.contains(it.key()) && same(new_doc.at(it.key()), *it));
  }
  for (auto it = new_doc.begin(); it != new_doc.end(); ++it)
    if (it.key() != section) FUZZ_CHECK(old_doc->contains(it.key()));

  // And byte for byte outside the block.
  const std::string header = "[" + std::string(section) + "]";
  if (auto block = find_block(before, header)) {
    FUZZ_CHECK(after.starts_with(std::string_view(before).substr(0, block->begin)));
    FUZZ_CHECK(after.ends_with(std::string_view(before).substr(block->end)));
  } else {
    FUZZ_CHECK(after.starts_with(trim_right_ascii(before)));
  }
  return 0;
}
