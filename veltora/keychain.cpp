/*
 * Runs an external command-line program for each keychain operation and turns its exit code and
 * output into optionals and booleans, so a tool that cannot start, a non-zero exit or an
 * undecodable value reaches the caller as an empty or false result. Account names are checked
 * before a command is built. Writing uses the program's interactive mode and is then confirmed by
 * a read; reading a token adds a JSON check to the plain read. The replaceable program path is
 * shared between threads and guarded by its own mutex.
 */
#include "veltora/keychain.hpp"

#include "veltora/codec.hpp"
#include "veltora/config.hpp"
#include "veltora/json.hpp"
#include "veltora/log.hpp"
#include "veltora/process.hpp"
#include "veltora/text.hpp"

#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <vector>

namespace veltora::keychain {
namespace {

constexpr log::Logger LOG("veltora.keychain");

struct ToolSlot {
  std::mutex mutex;
  std::optional<std::string> replacement;
};
// The static is built on first use, so the mutex exists before any caller can lock it.
ToolSlot& tool_slot() {
  static ToolSlot slot;
  return slot;
}

// The program to run, or none where there is no keychain.
std::optional<std::string> tool() {
  {
    auto& slot = tool_slot();
    std::lock_guard lock(slot.mutex);
    // Returned as a copy made under the lock, so a later replacement cannot change the string a
    // caller is using.
    if (slot.replacement) return slot.replacement;
  }
#if defined(__APPLE__)
  return std::string(TOOL);
#else
  return std::nullopt;
#endif
}

// A control character in a name would end the interactive command line early and let the
// rest run as a second command.
bool safe_name(std::string_view name) {
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

// `args` follow the tool's own path.
std::optional<process::Result> run_tool(std::vector<std::string> args, std::string input = {}) {
  auto program = tool();
  if (!program) return std::nullopt;
  args.insert(args.begin(), *program);
  process::Options options;
  options.input = std::move(input);
  try {
    return process::run(args, options);
  } catch (const std::exception& e) {
    LOG.warning("Trousseau inaccessible : {}", e.what());
    return std::nullopt;
  }
}

}  // namespace

std::string quote(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else out += c;
  }
  out += '"';
  return out;
}

void use_tool_for_tests(std::optional<std::string> program) {
  auto& slot = tool_slot();
  std::lock_guard lock(slot.mutex);
  slot.replacement = std::move(program);
}

bool available() {
  if (auto v = config::getenv("VELTORA_KEYCHAIN"); v && text::ascii_lower(*v) == "off") return false;
  auto program = tool();
  if (!program) return false;
  std::error_code ec;
  // The error_code overload turns a failed lookup into false instead of an exception.
  return std::filesystem::is_regular_file(*program, ec) && ::access(program->c_str(), X_OK) == 0;
}

std::optional<std::string> get(std::string_view account) {
  if (!safe_name(account)) return std::nullopt;
  auto r = run_tool({"find-generic-password", "-s", std::string(SERVICE), "-a", std::string(account), "-w"});
  if (!r || r->exit_code != 0) return std::nullopt;
  // Trimmed first because the line break that ends the tool's output is not base64.
  auto bytes = codec::base64_decode(text::trim_ascii(r->out));
  if (!bytes || !text::valid(*bytes)) return std::nullopt;
  return bytes;
}

std::optional<std::string> get_token(std::string_view account) {
  auto value = get(account);
  if (!value) return std::nullopt;
  auto parsed = json::try_parse(*value);
  if (!parsed || !parsed->is_object()) {
    LOG.warning("Trousseau : l'élément {} ne contient pas de jeton, ignoré", std::string(account));
    return std::nullopt;
  }
  return value;
}

bool set(std::string_view account, std::string_view secret) {
  if (!safe_name(account)) return false;
  // -U updates an item that already exists, and the final line feed ends the interactive command.
  std::string command = "add-generic-password -U -s " + quote(SERVICE) + " -a " + quote(account) + " -w " +
                        codec::base64_encode(secret) + "\n";
  auto r = run_tool({"-i"}, std::move(command));
  if (!r || r->exit_code != 0) return false;
  // The exit code is not taken as proof: the value is read back and compared. As get() rejects
  // bytes that are not UTF-8, such a secret gives false even if the tool stored it.
  auto back = get(account);
  return back && *back == secret;
}

bool remove(std::string_view account) {
  if (!safe_name(account)) return false;
  auto r = run_tool({"delete-generic-password", "-s", std::string(SERVICE), "-a", std::string(account)});
  return r && r->exit_code == 0;
}

}  // namespace veltora::keychain
