#pragma once
// Reads and writes of whole files, with their modes.
// What the engine creates in the data folder is the user's alone, whatever the umask:
// folders 0700, files 0600. What already exists keeps its mode.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltora::disk {

namespace fs = std::filesystem;

// Writes through a temporary file created with the final mode, synced, then renamed over
// the target; a reader sees the old file or the new one, never a part. A symbolic link is
// written through: its target is replaced, in the target's folder, and the link stays. An
// existing file keeps its mode; `mode` is that of a new file.
void write_file_atomic(const fs::path& path, std::string_view content, fs::perms mode = fs::perms(0600));
// Same, mode 0600 always; missing folders are created 0700, existing ones are left as they
// are.
void write_secret_file(const fs::path& path, std::string_view content);
// Creates the missing folders of `dir`, each 0700; folders already there keep their mode.
void create_private_folders(const fs::path& dir);
// Creates `path` empty with mode 0600 when nothing is there, for a file that a library then
// opens and fills (the store: SQLite gives its journals the main file's mode). Anything
// already there is left alone; a file that cannot be made is left to the library to report.
void create_private_file(const fs::path& path);
// The whole file; any error of the file system (missing file, a folder, a failed read)
// throws std::filesystem::filesystem_error.
std::string read_file(const fs::path& path);
// Same, but none for a file that does not exist.
std::optional<std::string> read_file_if_exists(const fs::path& path);

// Why a file must not be trusted: another account owns it (or a folder or link on its way,
// root aside), or it or a folder on its way is writable by the group or others, a folder
// with the sticky bit aside (there only an entry's owner may replace it). Checked on the
// path as given and on its real path, links resolved. None when every step is the user's,
// or when the file does not exist.
struct Untrusted {
  fs::path where;  // the file, or the folder or link that others may change
  bool owner;      // true: owned by another account; false: writable by others
};
std::optional<Untrusted> untrusted(const fs::path& file);

// True when `file` certainly has no entry in its folder, known from one look at the folder:
// a folder that is not there holds nothing, and one that is the same (device, inode, change
// and modification times to the nanosecond) as at a look that found no such entry still has
// none, as any entry made, renamed or linked in changes them. A folder changed less than
// 2 s before it is looked at is not taken as the same: a second change within the file
// system's clock step could leave its times as they were. False when unsure (the file is
// there, is a link, cannot be looked at): the caller looks at the file itself. `file` is a
// path's native text: callers look before they make an fs::path, whose parse costs more
// than the look.
bool known_absent(std::string_view file);
// `name` (relative) under `folder`, as native text: the file `folder / name` names.
std::string joined(const fs::path& folder, std::string_view name);

// While one lives on a thread, each folder is looked at once there: the files of one answer
// are looked at as they stood at one moment, a folder costing one system call.
class LookScope {
 public:
  LookScope();
  ~LookScope();
  LookScope(const LookScope&) = delete;
  LookScope& operator=(const LookScope&) = delete;

  struct Folder;

 private:
  friend bool known_absent(std::string_view file);
  std::vector<Folder> folders_;
  LookScope* outer_;
};

}  // namespace veltora::disk
