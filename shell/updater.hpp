// The update service of the Linux shell: the manifest at the endpoint, the
// archive of the application folder signed with minisign, unpacked beside
// the installed folder and exchanged with it in one rename.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform.hpp"

namespace veltora::shell {

// A semantic version (semver.org 2.0.0).
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers
  std::string build;             // build metadata, not part of the precedence
};
std::optional<Version> parse_version(std::string_view text);
// Precedence: negative, zero or positive.
int compare_versions(const Version& a, const Version& b);

// The file of the application folder that names its version; an update is installed only
// when the one in its archive says the manifest's version.
inline constexpr std::string_view VERSION_FILE = "VERSION";

// The manifest's platform key for this build: "linux-x86_64" or "linux-aarch64".
std::string_view update_target();

struct UpdateSettings {
  std::string endpoint;         // the manifest's address
  std::string pubkey;           // Base64 of a minisign public-key file
  std::string current_version;  // the running version
  std::string target;           // platform key in the manifest
  // The application folder (holding the shell and the engine); none when it
  // cannot be found.
  std::optional<std::filesystem::path> install_dir;
  // Whether that folder is an installed copy: only then is anything checked or replaced.
  bool installed = false;
  std::vector<std::string> required_files;  // programs a new folder must hold
  std::size_t max_manifest = 1u << 20;
  std::uint64_t max_archive = 512ull << 20;
  long connect_timeout_s = 30;
  long manifest_timeout_s = 60;
  long archive_timeout_s = 3600;
  int max_redirects = 5;
};

// The application configuration's settings, with VELTORA_UPDATE_ENDPOINT
// from the shell's environment in place of the endpoint when set.
UpdateSettings application_update_settings(const App& app);

// Whether the folder is an installed copy: it holds the installation's mark
// (INSTALL_MARK, a regular file).
bool is_installed_copy(const std::filesystem::path& folder);

// Whether the service may fetch this address: https, or http to a loopback
// host. The refusal's reason otherwise.
std::optional<std::string> refuse_address(std::string_view url);
// The same for what the manifest leads to (the archive, and every redirect): plain http to
// a loopback host only when the endpoint itself is such an address (a local server, or a
// test's); from an https endpoint, https only.
std::optional<std::string> refuse_address(std::string_view url, std::string_view endpoint);

// What the manifest offers above the current version; throws UpdateError.
std::optional<Update> read_manifest(std::string_view body, const UpdateSettings& settings);

// Unpacks the .tar.gz open on fd into the folder `into` (which exists and is
// empty). Refuses absolute paths, "..", links leading outside, special
// files and set-id bits; modes are cut to 0755 for folders and programs and
// to 0644 for other files. Throws UpdateError.
void unpack_archive(int fd, const std::filesystem::path& into);

// Puts `fresh` in the place of `installed` in one rename; the old folder is
// then at `fresh`'s path. Throws UpdateError.
void exchange_folders(const std::filesystem::path& fresh, const std::filesystem::path& installed);

class LinuxUpdateService : public UpdateService {
 public:
  // With fixed settings, or the application's when none are given.
  explicit LinuxUpdateService(std::optional<UpdateSettings> settings = std::nullopt);
  std::unique_ptr<Updater> updater(const App& app) override;

 private:
  std::optional<UpdateSettings> settings_;
};

}  // namespace veltora::shell
