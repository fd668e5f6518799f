#pragma once
// JSON reading and writing. JSON is UTF-8 with non-ASCII characters written as they are.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltora::json {

using Json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects the reader accepts: far more than any answer the
// engine expects, far less than what would exhaust a thread's stack while dumping or
// copying the value.
inline constexpr int MAX_DEPTH = 512;

// Compact form; invalid UTF-8 in strings is replaced, never thrown.
std::string dump(const Json& value);
// Items separated by ", " and keys followed by ": ", on one line.
std::string dump_spaced(const Json& value);
// Pieces of the compact form, for answers written while they are made: the same bytes as
// dump() gives for a string (invalid UTF-8 replaced) or a number.
void append_string(std::string& out, std::string_view text);
void append_integer(std::string& out, long long value);
void append_real(std::string& out, double value);

// Compact form with every non-ASCII character escaped.
std::string dump_ascii(const Json& value);
// Indented form for files meant to be read by people.
std::string dump_pretty(const Json& value, int indent = 2);

// Parse errors, and nesting deeper than MAX_DEPTH, become InputError carrying the reader's
// message.
Json parse(std::string_view text);
std::optional<Json> try_parse(std::string_view text);
// parse(), and the bytes of each object or array among the items of the array `member` of
// the text's object ({"results": [{...}, ...]}), in order, pointing into `text`.
Json parse_keeping_spans(std::string_view text, std::string_view member, std::vector<std::string_view>& spans);
// The bytes of one well-formed JSON value (a span of parse_keeping_spans) written as
// dump_spaced() writes the value they hold, without building it: blanks between tokens
// dropped, ", " and ": " as separators, escapes undone where dump_spaced writes the
// character itself; a number other than a plain integer goes through the reader.
std::string respaced(std::string_view json_text);

// A text member of an object; "" when the value is not an object or the member is absent or
// not a text.
std::string text_member(const Json& object, const char* key);

// True when no array or object lies deeper than `max_depth` levels (a scalar is depth 0).
// Reading and destroying any depth is safe, but copying or dumping recurses: outside values
// are checked before either.
bool within_depth(const Json& value, std::size_t max_depth);

}  // namespace veltora::json
