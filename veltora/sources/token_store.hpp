#pragma once
// Where a mailbox keeps its token: the macOS keychain when it is usable, under the account
// "<provider>:" followed by the token file's absolute path (links resolved; the path names
// the item even though no file is written), else that file, owner-only.
#include "veltora/log.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace veltora::sources::token_store {

namespace fs = std::filesystem;

struct Place {
  std::string_view provider;  // "gmail", "outlook"
  fs::path file;
  // A token file written before the keychain was usable is moved into it at the first load
  // and deleted once the keychain holds a token; otherwise the keychain's provider leaves
  // such a file alone until the token is deleted.
  bool adopt_file = false;
  std::string_view adopted_line;  // logged at INFO on `log` when a file was moved in
  const log::Logger* log = nullptr;
};

std::string keychain_account(const Place& place);
// The stored token text, or none.
std::optional<std::string> load(const Place& place);
void save(const Place& place, const std::string& token);
// From the keychain (a failure ignored), then the file. OperationError when the file stays.
void remove(const Place& place);

}  // namespace veltora::sources::token_store
