#pragma once
// The rewrite of config.toml that every settings change goes through: one section's block
// replaced, the rest of the file kept byte for byte, the new text read back and checked
// before it is written atomically, under the settings write lock. A block runs from its
// header line to the next line that begins with "["; comments inside it are lost.
#include "veltora/config.hpp"
#include "veltora/json.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltora::settings_file {

using Json = json::Json;

// Rewrites section `section` (one of config::SECTIONS) of config.toml with `changes` applied
// (an object; a null value removes its key), under the settings write lock, checked by
// reading the whole new file back, written atomically; then publishes the section in the
// live configuration. Gives the section's new table. InputError "config.toml introuvable",
// the TOML reader's message, "config.toml n'a pas pu être mis à jour proprement : ...",
// "valeur non gérée : ...".
Json update_section(config::LiveConfig& live, std::string_view section, const Json& changes);

// The settings file of `config`; InputError "config.toml introuvable" when there is none.
std::filesystem::path existing_file(const config::Config& config);
// InputError "valeur non gérée : ..." when section `section` of `text` holds a TOML date or
// time that `changes` does not replace: read back by a rewrite, it would become a text.
void refuse_dates(std::string_view text, std::string_view section, const Json& changes);

// --- TOML texts ------------------------------------------------------------------------

// One TOML value; InputError "valeur non gérée : ..." for tables and nulls.
std::string toml_value(const Json& value);
// A TOML string literal: a multi-line literal for a text with line breaks that one can
// hold, else a fully escaped basic string.
std::string toml_string(std::string_view text);
// Always the double-quoted form: quotes, backslashes and every control character (DEL
// included) escaped, other characters as they are.
std::string toml_basic_string(std::string_view text);
// Equal as values: the order of table keys does not count, the order of lists does.
bool same_value(const Json& a, const Json& b);

// --- blocks ----------------------------------------------------------------------------

// Byte offsets of a block of config.toml's text, end excluded.
struct Span {
  std::size_t begin;
  std::size_t end;
};
// The one section rule of every settings rewrite: a block starts at a line that is exactly
// `header` (spaces or tabs may follow) and runs up to the next line that begins with "["
// (the last line included, with or without its line break), or to the end of the text.
// Every block in order, or the first one alone.
std::vector<Span> section_spans(std::string_view text, std::string_view header, bool first_only = true);
// The text with the first block of section `name` replaced by `block` (its header line
// included), or `block` appended after one blank line; `replaced`, when given, receives the
// span of `text` that made way for it (for an append: the trailing white space that was cut).
std::string with_block(std::string_view text, std::string_view name, std::string_view block, Span* replaced = nullptr);
// with_block with a block of `values`.
std::string with_section(std::string_view text, std::string_view name, const Json& values, Span* replaced = nullptr);
// The text without its [[searches]] entries, followed by one block per entry.
std::string with_searches(std::string_view text, const Json& entries);
// The read-back check, then the atomic write, of config.toml rewritten from `before` to
// `next`: the new text parses, holds each top-level value of `expected` as given, holds
// every other top-level entry of `before` unchanged (none gained, none lost) and, when
// `block` names the span of `before` that was rewritten, every byte outside it. Else
// InputError (the TOML reader's message, or "config.toml n'a pas pu être mis à jour
// proprement : ...") and nothing is written. Gives the parsed new text.
Json write_checked(const std::filesystem::path& file, std::string_view before, const std::string& next,
                   const Json& expected, std::optional<Span> block = std::nullopt);

}  // namespace veltora::settings_file
