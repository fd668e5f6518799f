/*
 * Changes one section of a TOML settings file without disturbing the text around it. An update
 * reads the file, merges the changes into the section's current table, renders that table as TOML
 * and splices it over the old block, found by scanning lines rather than by the parser. The result
 * is then parsed again and compared with both the intended values and the old text, and only a
 * text that passes reaches the disk. The live configuration is published last, so a failure at an
 * earlier step leaves it as it was. The settings write lock is held from the read to the
 * publication.
 */
#include "veltora/settings_file.hpp"

#include "veltora/disk.hpp"
#include "veltora/errors.hpp"
#include "veltora/log.hpp"
#include "veltora/text.hpp"
#include "veltora/toml.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <sstream>

namespace veltora::settings_file {

namespace fs = std::filesystem;

namespace {

// The rewrites log under the onboarding's name, the one they have always had.
const log::Logger logger("veltora.onboarding");

constexpr std::string_view UNCLEAN = "config.toml n'a pas pu être mis à jour proprement : modifie-le à la main";

// Gives a reference into `object`, or to one shared static null when the key is absent or `object`
// is no table, so callers can chain without checks. The reference must not outlive `object`.
const Json& member(const Json& object, std::string_view key) {
  static const Json null;
  if (!object.is_object()) return null;
  auto it = object.find(key);
  return it == object.end() ? null : *it;
}

// Tests ASCII ranges only, so an accented letter makes the key a quoted one. An empty key is not
// bare either and comes out as "".
bool bare_key(std::string_view key) {
  if (key.empty()) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

std::string toml_key(std::string_view key) { return bare_key(key) ? std::string(key) : toml_basic_string(key); }

// What a TOML multi-line literal string cannot carry: control characters but tab and line
// feed, three single quotes, and a line starting with "[" (it would end a section for the
// section rewriters).
bool fits_multiline_literal(std::string_view s) {
  // Three quotes would close the literal early, and a literal has no escapes to hide them.
  if (s.find("'''") != std::string_view::npos) return false;
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) return false;
  // The text starts on the line after the opening quotes, so its first character also begins a
  // line of the file.
  if (s.starts_with("[")) return false;
  return s.find("\n[") == std::string_view::npos;
}

}  // namespace

// Values of a table that the rewrite would turn into something else: TOML dates and times
// become texts once read, so they are refused rather than silently retyped.
void refuse_dates(std::string_view text, std::string_view section, const Json& changes) {
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error&) {
    // Returning quietly is right only if the caller parses the same text itself, as update_section
    // does just before this call.
    return;  // the caller's reader reports it
  }
  const toml::table* table = doc[section].as_table();
  if (!table) return;
  // Recurses through nested tables and arrays, so a date deep inside a kept value is found too.
  // The std::function is captured by reference because the lambda calls itself through it.
  std::function<void(const toml::node&)> walk = [&](const toml::node& node) {
    if (node.is_date() || node.is_time() || node.is_date_time()) {
      std::ostringstream os;
      node.visit([&](auto&& v) { os << v; });
      throw InputError("valeur non gérée : " + os.str());
    }
    if (const auto* t = node.as_table())
      for (auto&& [k, v] : *t) walk(v);
    if (const auto* a = node.as_array())
      for (auto&& v : *a) walk(v);
  };
  // A key present in `changes` is skipped whole: its old value is replaced or removed, so a date
  // in it is not carried over.
  for (auto&& [k, v] : *table)
    if (!changes.contains(std::string(k.str()))) walk(v);
}

fs::path existing_file(const config::Config& config) {
  // The error_code overload makes a failing existence check count as "not there" instead of
  // throwing a filesystem error.
  std::error_code ec;
  if (!config.file || !fs::exists(*config.file, ec)) throw InputError("config.toml introuvable");
  return *config.file;
}

// --- TOML texts ------------------------------------------------------------------------

std::string toml_string(std::string_view s) {
  // TOML drops a line break that directly follows the opening quotes, so the one added here does
  // not become part of the value.
  if (s.find('\n') != std::string_view::npos && fits_multiline_literal(s)) return "'''\n" + std::string(s) + "'''";
  return toml_basic_string(s);
}

std::string toml_basic_string(std::string_view s) {
  std::string out = "\"";
  // Bytes are read as unsigned: with a signed char, UTF-8 bytes from 0x80 up would be negative,
  // pass the `< 0x20` test and be escaped one by one.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{:04X}", c);
        else out.push_back(static_cast<char>(c));
    }
  }
  out += "\"";
  return out;
}

bool same_value(const Json& a, const Json& b) {
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    // With equal sizes, finding each key of `a` in `b` is enough; no reverse pass is needed.
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same_value(*it, *other)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_value(a[i], b[i])) return false;
    return true;
  }
  // Kinds are compared before values, so a boolean cannot match a number, nor a string a
  // non-string, whatever == makes of them.
  if (a.is_boolean() != b.is_boolean() || a.is_string() != b.is_string()) return false;
  return a == b;
}

// --- blocks ----------------------------------------------------------------------------

std::vector<Span> section_spans(std::string_view text, std::string_view header, bool first_only) {
  constexpr std::size_t none = std::string_view::npos;
  std::vector<Span> out;
  std::size_t open = none;  // where the block being read began
  std::size_t line = 0;
  while (line < text.size()) {
    const std::size_t nl = text.find('\n', line);
    const std::size_t end = nl == none ? text.size() : nl;
    const std::string_view l = text.substr(line, end - line);
    // The last line counts too, line break or not: a header there ends the block before it.
    if (open != none && l.starts_with("[")) {
      out.push_back({open, line});
      open = none;
      if (first_only) return out;
    }
    // Anything but spaces or tabs after the header, such as a trailing comment, keeps the line
    // from matching.
    if (open == none && l.starts_with(header) && l.find_first_not_of(" \t", header.size()) == none) open = line;
    if (nl == none) break;
    line = nl + 1;
  }
  if (open != none) out.push_back({open, text.size()});
  return out;
}

namespace {

// The rewritten span of the old text held its own section only: after its first line, no
// line begins with "[" (such a line opens another table, which the rewrite would lose).
bool only_its_section(std::string_view before, Span block) {
  std::string_view inside = before.substr(block.begin, block.end - block.begin);
  // The search starts at the first line break, so the block's own header is not tested.
  for (std::size_t nl = inside.find('\n'); nl != std::string_view::npos; nl = inside.find('\n', nl + 1))
    if (nl + 1 < inside.size() && inside[nl + 1] == '[') return false;
  return true;
}

}  // namespace

Json write_checked(const fs::path& file, std::string_view before, const std::string& next, const Json& expected,
                   std::optional<Span> block) {
  // Parsing comes first: a malformed text throws here, before anything is written.
  const Json parsed = config::parse_toml(next, file.string());
  for (auto it = expected.begin(); it != expected.end(); ++it) {
    const Json& got = member(parsed, it.key());
    // An absent entry counts as empty, since writing zero searches leaves no [[searches]] header
    // to read back.
    const Json actual = got.is_null() ? (it.key() == "searches" ? Json::array() : Json::object()) : got;
    if (!same_value(actual, *it)) throw InputError(std::string(UNCLEAN));
  }
  // Every other table reads back as it was (compared in written form: TOML's nan equals
  // nothing), and none appears or goes. An old text that does not read has nothing to keep.
  std::optional<Json> old_doc;
  try {
    old_doc = config::parse_toml(before, file.string());
  } catch (const InputError&) {
  }
  if (old_doc) {
    for (auto it = old_doc->begin(); it != old_doc->end(); ++it) {
      if (expected.contains(it.key())) continue;
      const Json& now = member(parsed, it.key());
      if (now.is_null() || json::dump(now) != json::dump(*it)) throw InputError(std::string(UNCLEAN));
    }
    for (auto it = parsed.begin(); it != parsed.end(); ++it)
      if (!expected.contains(it.key()) && !old_doc->contains(it.key())) throw InputError(std::string(UNCLEAN));
  }
  // And byte for byte outside the rewritten block.
  if (block) {
    const std::string_view head = before.substr(0, block->begin), tail = before.substr(block->end);
    // The size test stops head and tail from sharing bytes: with head "ab" and tail "bc", "abc"
    // starts and ends correctly but is 3 bytes long, not at least 4.
    if (!only_its_section(before, *block) || !std::string_view(next).starts_with(head) ||
        !std::string_view(next).ends_with(tail) || next.size() < head.size() + tail.size())
      throw InputError(std::string(UNCLEAN));
  }
  disk::write_file_atomic(file, next);
  return parsed;
}

std::string toml_value(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number_integer() || value.is_number_unsigned()) return json::dump(value);
  if (value.is_number_float()) {
    std::string s = fmt::format("{}", value.get<double>());
    // A whole float may print without a point: 3 becomes 3.0, otherwise it would read back as an
    // integer.
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";  // "n": inf and nan stand as they are
    return s;
  }
  if (value.is_string()) return toml_string(value.get_ref<const std::string&>());
  if (value.is_array()) {
    std::string out = "[";
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ", ";
      first = false;
      out += toml_value(item);
    }
    return out + "]";
  }
  throw InputError("valeur non gérée : " + json::dump(value));
}

std::string with_block(std::string_view text, std::string_view name, std::string_view block, Span* replaced) {
  auto spans = section_spans(text, "[" + std::string(name) + "]", true);
  if (!spans.empty()) {
    if (replaced) *replaced = spans[0];
    // Plain byte splicing: nothing in the new block is interpreted.
    return std::string(text.substr(0, spans[0].begin)) + std::string(block) + std::string(text.substr(spans[0].end));
  }
  std::string kept = text::trim_right(text);
  // For "a = 1" followed by two line breaks, `kept` is 5 bytes and the span is 5 to 7. The head is
  // then the trimmed text and the tail is empty, which is what write_checked compares.
  if (replaced) *replaced = Span{kept.size(), text.size()};
  return kept + "\n\n" + std::string(block);
}

std::string with_section(std::string_view text, std::string_view name, const Json& values, Span* replaced) {
  std::string block = "[" + std::string(name) + "]\n";
  for (auto it = values.begin(); it != values.end(); ++it) block += toml_key(it.key()) + " = " + toml_value(*it) + "\n";
  // The old span included the blank lines before the next header, so this one restores the
  // separation.
  block += "\n";
  return with_block(text, name, block, replaced);
}

std::string with_searches(std::string_view text, const Json& entries) {
  std::string rest;
  // `kept` is the offset just after the last removed entry; the text between entries is copied
  // from there, and the new entries are gathered at the end.
  std::size_t kept = 0;
  for (const Span& s : section_spans(text, "[[searches]]", false)) {
    rest.append(text.substr(kept, s.begin - kept));
    kept = s.end;
  }
  rest.append(text.substr(kept));
  if (entries.empty()) return rest;
  std::string out = text::trim_right(rest) + "\n\n";
  for (const auto& entry : entries) {
    out += "[[searches]]\n";
    for (auto it = entry.begin(); it != entry.end(); ++it) out += toml_key(it.key()) + " = " + toml_value(*it) + "\n";
    out += "\n";
  }
  return out;
}

Json update_section(config::LiveConfig& live, std::string_view section, const Json& changes) {
  if (std::find(std::begin(config::SECTIONS), std::end(config::SECTIONS), section) == std::end(config::SECTIONS))
    throw ValueError(fmt::format("section non modifiable : {}", section));
  if (!changes.is_object()) throw ValueError("les changements d'une section sont une table");

  // Taken before the file is read: two updates starting from the same text would otherwise each
  // write their own version and the later would lose the earlier's change.
  std::lock_guard lock(config::settings_write_lock());
  const auto cfg = live.get();
  const fs::path file = existing_file(*cfg);
  const std::string text = disk::read_file(file);
  const Json doc = config::parse_toml(text, file.string());
  refuse_dates(text, section, changes);

  // The merge starts from the file's table, not from the live configuration, so keys edited by
  // hand in the file survive.
  Json values = member(doc, section).is_object() ? member(doc, section) : Json::object();
  for (auto it = changes.begin(); it != changes.end(); ++it) values[it.key()] = *it;
  // Nulls are erased before rendering because toml_value throws on them. Changes {b: null, c: 3}
  // on {a: 1, b: 2} give {a: 1, c: 3}.
  for (auto it = changes.begin(); it != changes.end(); ++it)
    if (it->is_null()) values.erase(it.key());

  Span block{};
  const std::string next = with_section(text, section, values, &block);
  write_checked(file, text, next, Json{{std::string(section), values}}, block);
  // Reached only once the write has succeeded, since write_checked throws otherwise.
  live.replace_section(section, values);
  logger.info("config.toml : section [{}] mise à jour", section);
  return values;
}

}  // namespace veltora::settings_file
