#include "veltora/keychain.hpp"

#include "veltora/codec.hpp"
#include "veltora/config.hpp"
#include "veltora/log.hpp"
#include "veltora/process.hpp"
#include "veltora/text.hpp"

#include <unistd.h>

#include <filesystem>
#include <vector>

namespace veltora::keychain {
namespace {

constexpr log::Logger LOG("veltora.keychain");
constexpr const char* TOOL = "security";

// A control character in a name would end the interactive command line early and let the
// rest run as a second command.
bool safe_name(std::string_view name) {
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

std::optional<process::Result> run_tool(const std::vector<std::string>& argv, std::string input = {}) {
  process::Options options;
  options.input = std::move(input);
  try {
    return process::run(argv, options);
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

bool available() {
  if (auto v = config::getenv("VELTORA_KEYCHAIN"); v && text::ascii_lower(*v) == "off") return false;
  const std::string path = config::real_env("PATH").value_or("");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    const std::filesystem::path candidate = std::filesystem::path(dir) / TOOL;
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

std::optional<std::string> get(std::string_view account) {
  if (!safe_name(account)) return std::nullopt;
  auto r = run_tool({TOOL, "find-generic-password", "-s", std::string(SERVICE), "-a", std::string(account), "-w"});
  if (!r || r->exit_code != 0) return std::nullopt;
  auto bytes = codec::base64_decode(text::trim_ascii(r->out));
  if (!bytes || !text::valid(*bytes)) return std::nullopt;
  return bytes;
}

bool set(std::string_view account, std::string_view secret) {
  if (!safe_name(account)) return false;
  std::string command = "add-generic-password -U -s " + quote(SERVICE) + " -a " + quote(account) + " -w " +
                        codec::base64_encode(secret) + "\n";
  auto r = run_tool({TOOL, "-i"}, std::move(command));
  if (!r || r->exit_code != 0) return false;
  auto back = get(account);
  return back && *back == secret;
}

bool remove(std::string_view account) {
  if (!safe_name(account)) return false;
  auto r = run_tool({TOOL, "delete-generic-password", "-s", std::string(SERVICE), "-a", std::string(account)});
  return r && r->exit_code == 0;
}

}  // namespace veltora::keychain
