#pragma once
// Deleting the user's account: at the account server first, then the Gmail access at
// Google, then the user's data moved into a dated folder of the Trash (where it can still
// be taken back), then the stored mailbox tokens.
#include "veltora/config.hpp"
#include "veltora/http.hpp"
#include "veltora/json.hpp"

#include <array>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace veltora::account {

namespace fs = std::filesystem;

// What is moved, relative to the data folder, in this order.
inline constexpr std::array<std::string_view, 7> USER_DATA{
    "config.toml", "data", "cv", "modeles", "secrets/gmail_token.json", "secrets/outlook_token.json",
    "secrets/session.json"};
inline constexpr std::string_view TRASH_PREFIX = "Veltora - données supprimées ";

struct DeleteResult {
  bool deleted = true;
  std::optional<fs::path> trash;  // the folder the data went to; none when nothing was moved
  bool gmail_revoked = false;     // Google confirmed the revocation of the Gmail token
  bool outlook = false;           // the mailbox was Outlook, whose access cannot be revoked

  // {"deleted", "trash", "gmail_revoked", "outlook"}
  json::Json to_json() const;
};

struct DeleteOptions {
  // Replaces VELTORA_TRASH_DIR and the user's Trash.
  std::optional<fs::path> trash_dir;
  const http::Client* server = nullptr;  // the account server's client
  const http::Client* google = nullptr;  // Google's revocation client
  // The moment of the deletion (local time names the folder); none: now.
  std::optional<std::time_t> when;
  // How one item is renamed; a test seam for moves across file systems and failures.
  std::function<void(const fs::path& from, const fs::path& to, std::error_code& ec)> rename;
};

// Where the Trash is: VELTORA_TRASH_DIR of the real environment (never .env) when set and
// not empty; else on macOS ~/.Trash, and elsewhere the freedesktop.org Trash
// ($XDG_DATA_HOME/Trash, default ~/.local/share/Trash).
struct TrashPlace {
  fs::path folder;       // where the dated folder goes
  std::optional<fs::path> info;  // freedesktop.org: where its .trashinfo goes
};
TrashPlace trash_place(const std::optional<fs::path>& override_dir = std::nullopt);

// InputError when the data folder is the project folder, AuthError without a session or
// when the server refuses: nothing is touched on this machine then. OperationError when the
// data cannot be moved: every item is then back in place and the tokens are kept.
DeleteResult delete_everything(const config::Config& config, const DeleteOptions& options = {});

}  // namespace veltora::account
