// The installation as `make install` runs it (cmake --install of the build tree), the
// files it lays out, the desktop entry checked by desktop-file-validate, the installed
// engine serving its interface, and the uninstall script.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <regex>
#include <set>

#include "app_config.hpp"
#include "process_util.hpp"
#include "support/local_server.hpp"
#include "update_util.hpp"
#include "updater.hpp"

namespace veltora::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// The code stays at -1 when the program was killed by a signal or did not end in time, so a check
// for 0 also fails in those cases, and "out" then holds what had been printed so far.
struct Outcome {
  int code = -1;
  std::string out;
};

// Runs a program to its end with its two output streams in one file.
Outcome run(const std::string& program, const std::vector<std::string>& args,
            const std::map<std::string, std::optional<std::string>>& env, const fs::path& scratch) {
  // Successive calls with the same scratch folder use the same log path, so the text is copied
  // into the Outcome before the next run.
  const fs::path log = scratch / "run.txt";
  pid_t pid = testing::start_process({program, args, env, log.string(), log.string()});
  auto status = testing::wait_exit(pid, 180s);
  Outcome outcome;
  if (status && WIFEXITED(*status)) outcome.code = WEXITSTATUS(*status);
  outcome.out = testing::read_file(log);
  return outcome;
}

// CMake puts DESTDIR in front of the prefix when it copies files: prefix "/opt/veltora-essai" with
// DESTDIR "<tmp>/dest" lands in "<tmp>/dest/opt/veltora-essai". The prefix alone is what the
// installed launchers and desktop entry must mention. Without a destdir, the files go straight to
// the prefix.
Outcome install(const std::string& prefix, const std::optional<fs::path>& destdir, const fs::path& scratch,
                bool strip = false) {
  std::vector<std::string> args = {"--install", VELTORA_BUILD_DIR, "--component", "app", "--prefix", prefix};
  if (strip) args.push_back("--strip");
  return run(CMAKE_PROGRAM, args,
             {{"DESTDIR", destdir ? std::optional<std::string>(destdir->string()) : std::nullopt}}, scratch);
}

// Every folder below a folder, as relative paths.
std::set<std::string> folders_below(const fs::path& root) {
  // A folder that is not there counts as empty, because the directory iterator would throw on a
  // missing path.
  std::set<std::string> out;
  if (!fs::exists(root)) return out;
  // is_directory() follows links, so a link to a folder would pass for a folder without the second
  // test. Such links are listed by files_below() instead, which leaves each entry in exactly one
  // of the two sets.
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_directory() && !entry.is_symlink()) out.insert(entry.path().lexically_relative(root).string());
  return out;
}

// CMake takes -D definitions for a script only when they come before -P, so the order of these
// arguments matters. The prefix and destdir have to be those given to install(), or the script
// looks in another place.
Outcome uninstall(const std::string& prefix, const std::optional<fs::path>& destdir, const fs::path& scratch) {
  return run(CMAKE_PROGRAM, {"-DPREFIX=" + prefix, "-P", std::string(VELTORA_BUILD_DIR) + "/uninstall.cmake"},
             {{"DESTDIR", destdir ? std::optional<std::string>(destdir->string()) : std::nullopt}}, scratch);
}

// Every file and link below a folder, as relative paths.
std::set<std::string> files_below(const fs::path& root) {
  std::set<std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (!entry.is_directory() || entry.is_symlink()) out.insert(entry.path().lexically_relative(root).string());
  return out;
}

// The width and height a PNG file declares.
std::optional<std::pair<int, int>> png_size(const fs::path& file) {
  const std::string bytes = testing::read_file(file);
  // A PNG opens with an 8-byte signature, then the first chunk: its length at 8, its type at 12,
  // the width at 16 and the height at 20. The height ends at byte 23, hence the minimum of 24
  // bytes; a shorter file or another format gives no size.
  if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || bytes.compare(12, 4, "IHDR") != 0)
    return std::nullopt;
  // Big-endian, as PNG stores its numbers: bytes 00 00 01 00 give 256. The casts to unsigned char
  // keep a byte such as 0x80 from being extended with its sign and setting the higher bits.
  auto be32 = [&](size_t at) {
    return (static_cast<unsigned char>(bytes[at]) << 24) | (static_cast<unsigned char>(bytes[at + 1]) << 16) |
           (static_cast<unsigned char>(bytes[at + 2]) << 8) | static_cast<unsigned char>(bytes[at + 3]);
  };
  return std::make_pair(static_cast<int>(be32(16)), static_cast<int>(be32(20)));
}

// A file with its folders.
void put(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  testing::write_file(file, bytes);
}

// Asks for a regular file with the execute bit set for owner, group and others alike, so mode 0744
// is refused. stat() follows links, and a missing file gives false.
bool executable(const fs::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) == 0111;
}

// The key must directly follow a line end, so that "Name" does not match inside "GenericName".
// Callers therefore put "\n" before the file's text, or a key on its first line would be missed.
// The value must end with a newline too. A missing key and an empty value both give "". The key
// goes into the pattern unescaped, so it must hold no regex signs.
std::string entry_value(const std::string& entry, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(entry, m, std::regex("\n" + key + "=([^\n]*)\n"))) return "";
  return m[1];
}

// Each test gets its own temporary folder for prefix, logs and engine data. A skip in SetUp()
// keeps the test body from running, so machines without the validator report these tests as
// skipped and not as failed.
class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(DESKTOP_FILE_VALIDATE).empty()) GTEST_SKIP() << "desktop-file-validate is missing (make deps)";
    testing::become_subreaper();
  }
  TempDir tmp;
};

// Goes through one staged installation from start to end: the files laid out, their contents, the
// desktop entry, the engine at work, then the removal. The steps build on each other, since the
// uninstall at the end is judged by what the earlier steps left in the folder.
TEST_F(Install, LaysOutTheApplicationUnderDestdirAndTheUninstallRemovesExactlyThat) {
  const std::string prefix = "/opt/veltora-essai";
  const fs::path dest = tmp.path() / "dest";
  const fs::path root = dest / "opt" / "veltora-essai";
  Outcome installed = install(prefix, dest, tmp.path());
  ASSERT_EQ(installed.code, 0) << installed.out;

  std::set<std::string> expected = {
      "bin/veltora",
      "bin/veltora-server",
      "lib/veltora/veltora",
      "lib/veltora/" + std::string(ENGINE_PROGRAM),
      "lib/veltora/" + std::string(INSTALL_MARK),
      "lib/veltora/VERSION",
      "share/applications/fr.veltora.app.desktop",
      "share/icons/hicolor/scalable/apps/fr.veltora.app.svg",
  };
  // One PNG is expected for each size, in its own "NxN" folder; the same list later drives the
  // check that each image really has the size its folder announces.
  const std::vector<int> sizes = {16, 24, 32, 48, 64, 128, 256, 512};
  for (int size : sizes)
    expected.insert("share/icons/hicolor/" + std::to_string(size) + "x" + std::to_string(size) + "/apps/fr.veltora.app.png");
  // The listing starts at the staging folder and not at the prefix, so a file that escaped the
  // prefix would show up as an extra entry.
  EXPECT_EQ(files_below(dest), [&] {
    std::set<std::string> under;
    for (const auto& f : expected) under.insert("opt/veltora-essai/" + f);
    return under;
  }()) << "nothing outside the prefix, nothing else in it";

  // The shell and its engine side by side, as in the build.
  EXPECT_EQ(testing::read_file(root / "lib/veltora/veltora"), testing::read_file(VELTORA_EXE));
  EXPECT_TRUE(executable(root / "lib/veltora/veltora"));
  EXPECT_TRUE(executable(root / "lib/veltora" / ENGINE_PROGRAM));
  EXPECT_TRUE(is_installed_copy(root / "lib/veltora"));
  EXPECT_EQ(testing::read_file(root / "lib/veltora/VERSION"), std::string(VERSION) + "\n")
      << "an update checks the version it installs against this file's";
  EXPECT_TRUE(executable(root / "bin/veltora"));
  // The launcher names the final prefix without the staging folder, as the files are meant to be
  // moved there afterwards. "exec" puts the program in the shell's place, so signals and the exit
  // code are the program's own, and "$@" passes each argument on unchanged.
  EXPECT_EQ(testing::read_file(root / "bin/veltora"), "#!/bin/sh\nexec '/opt/veltora-essai/lib/veltora/veltora' \"$@\"\n");
  EXPECT_TRUE(executable(root / "bin/veltora-server"));
  EXPECT_EQ(testing::read_file(root / "bin/veltora-server"),
            "#!/bin/sh\nexec '/opt/veltora-essai/lib/veltora/" + std::string(ENGINE_PROGRAM) + "' \"$@\"\n");
  for (int size : sizes) {
    auto declared = png_size(root / ("share/icons/hicolor/" + std::to_string(size) + "x" + std::to_string(size) +
                                     "/apps/fr.veltora.app.png"));
    // An empty optional never equals a pair, so a missing or malformed image fails here as a wrong
    // size does.
    EXPECT_EQ(declared, std::make_pair(size, size)) << size;
  }
  const std::string svg = testing::read_file(root / "share/icons/hicolor/scalable/apps/fr.veltora.app.svg");
  EXPECT_NE(svg.find("<svg"), std::string::npos);
  for (const char* colour : {"#1a1a17", "#0a7a55"}) EXPECT_NE(svg.find(colour), std::string::npos) << colour;

  // The desktop entry: valid, French, named by the application identifier.
  const fs::path entry_file = root / "share/applications/fr.veltora.app.desktop";
  Outcome valid = run(DESKTOP_FILE_VALIDATE, {entry_file.string()}, {}, tmp.path());
  EXPECT_EQ(valid.code, 0) << valid.out;
  // The validator can print remarks and still exit with 0, so the output has to be empty as well.
  EXPECT_EQ(valid.out, "");
  const std::string entry = "\n" + testing::read_file(entry_file);
  EXPECT_EQ(entry_value(entry, "Type"), "Application");
  EXPECT_EQ(entry_value(entry, "Name"), "Veltora");
  EXPECT_NE(entry_value(entry, "Comment").find("recherche d'emploi"), std::string::npos);
  EXPECT_EQ(entry_value(entry, "Exec"), "\"/opt/veltora-essai/lib/veltora/veltora\"");
  EXPECT_EQ(entry_value(entry, "Icon"), std::string(IDENTIFIER));
  EXPECT_EQ(entry_value(entry, "Categories"), "Office;");
  EXPECT_EQ(entry_value(entry, "Terminal"), "false");

  // The installed engine serves the page from wherever it was put.
  const fs::path out = tmp.path() / "engine.txt";
  // Port 0 lets the system choose a free port, which the engine then announces on its output.
  // VELTORA_HOME keeps its data in the temporary folder, and no static folder is named, so the
  // page has to come from the engine's own means.
  pid_t engine = testing::start_process({(root / "lib/veltora" / ENGINE_PROGRAM).string(),
                                         {"serve", "--port", "0"},
                                         {{"VELTORA_HOME", (tmp.path() / "home").string()},
                                          {"VELTORA_DESKTOP", "1"},
                                          {"VELTORA_STATIC_DIR", std::nullopt},
                                          {"VELTORA_API_URL", "http://127.0.0.1:9"}},
                                         out.string(),
                                         (tmp.path() / "engine-err.txt").string()});
  // Waiting for the line end, and not just for some text, makes sure that the port number was
  // written in full before it is parsed.
  ASSERT_TRUE(testing::wait_for_file(out, [](const std::string& t) { return t.find('\n') != std::string::npos; }, 20s))
      << testing::read_file(tmp.path() / "engine-err.txt");
  const int port = std::stoi(testing::read_file(out).substr(std::string("VELTORA_READY http://127.0.0.1:").size()));
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  const test::RawAnswer page = test::raw_exchange(port, "GET / HTTP/1.1\r\n" + host);
  const test::RawAnswer script = test::raw_exchange(port, "GET /static/app.js HTTP/1.1\r\n" + host);
  // Both answers are already in memory, so the engine can go before they are checked. It is also
  // reaped here, so it no longer runs from the folder that the uninstall removes.
  kill(engine, SIGKILL);
  testing::wait_exit(engine, 10s);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, testing::read_file(fs::path(VELTORA_STATIC_SNAPSHOT) / "index.html"));
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.body, testing::read_file(fs::path(VELTORA_STATIC_SNAPSHOT) / "app.js"));

  // An update may have changed the folder's files; what others put beside stays.
  put(root / "lib/veltora/lib/donnees.txt", "d'une mise à jour");
  put(root / "share/applications/autre.desktop", "[Desktop Entry]\n");
  put(root / "bin/autre", "#!/bin/sh\n");
  Outcome removed = uninstall(prefix, dest, tmp.path());
  ASSERT_EQ(removed.code, 0) << removed.out;
  EXPECT_EQ(files_below(dest), (std::set<std::string>{"opt/veltora-essai/bin/autre",
                                                      "opt/veltora-essai/share/applications/autre.desktop"}));
  // The folders it emptied went with their files; those that hold others' files stay.
  EXPECT_EQ(folders_below(root), (std::set<std::string>{"bin", "share", "share/applications"}));
  // Twice is no error.
  EXPECT_EQ(uninstall(prefix, dest, tmp.path()).code, 0);
}

// The prefix passes through two kinds of quoting, the shell's in the launcher and the desktop
// entry's in Exec. Its single quotes would end a plain '...' string, its "$x" would be expanded
// inside double quotes, and its blanks would split an unquoted path.
TEST_F(Install, APrefixWithBlanksQuotesAndDollarsIsQuotedInTheLauncherAndTheEntry) {
  const fs::path prefix = tmp.path() / "pré fix 'q' $x";
  Outcome installed = install(prefix.string(), std::nullopt, tmp.path());
  ASSERT_EQ(installed.code, 0) << installed.out;
  // The installed program, replaced by one that tells how it was started.
  const fs::path program = prefix / "lib/veltora/veltora";
  // Prints the path it was started by, then each argument on a line of its own. An argument split
  // at a blank would give an extra line: "un deux" must come back as one.
  testing::write_file(program, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\"\n");
  fs::permissions(program, fs::perms(0755));
  Outcome launched = run((prefix / "bin/veltora").string(), {"un deux", "'trois'"}, {}, tmp.path());
  EXPECT_EQ(launched.code, 0) << launched.out;
  EXPECT_EQ(launched.out, program.string() + "\nun deux\n'trois'\n");

  const fs::path entry_file = prefix / "share/applications/fr.veltora.app.desktop";
  Outcome valid = run(DESKTOP_FILE_VALIDATE, {entry_file.string()}, {}, tmp.path());
  EXPECT_EQ(valid.code, 0) << valid.out;
  EXPECT_EQ(valid.out, "");
  // Inside the quotes "$" is escaped by a backslash, which the entry's strings double.
  EXPECT_EQ(entry_value("\n" + testing::read_file(entry_file), "Exec"),
            "\"" + tmp.path().string() + "/pré fix 'q' \\\\$x/lib/veltora/veltora\"");

  // The engine's commands, found on PATH under that prefix.
  Outcome version = run("/bin/sh", {"-c", "veltora-server --version"},
                        {{"PATH", (prefix / "bin").string() + ":/usr/bin:/bin"}}, tmp.path());
  EXPECT_EQ(version.code, 0) << version.out;
  EXPECT_EQ(version.out, "veltora " + std::string(VERSION) + "\n");

  ASSERT_EQ(uninstall(prefix.string(), std::nullopt, tmp.path()).code, 0);
  EXPECT_EQ(files_below(prefix), std::set<std::string>{});
  EXPECT_EQ(folders_below(prefix), std::set<std::string>{}) << "the folders it emptied are removed";
  EXPECT_TRUE(fs::is_directory(prefix)) << "the prefix itself stays";
}

// What `make install` lays out: stripped programs (--strip), that still run.
TEST_F(Install, AStrippedInstallCarriesNoSymbolTable) {
  const fs::path prefix = tmp.path() / "prefix";
  Outcome installed = install(prefix.string(), std::nullopt, tmp.path(), true);
  ASSERT_EQ(installed.code, 0) << installed.out;
  // Section names are stored as plain text in an ELF file, so searching the bytes is enough to
  // tell whether a symbol table or debug information is still there.
  for (const fs::path& program : {prefix / "lib/veltora/veltora", prefix / "lib/veltora" / ENGINE_PROGRAM}) {
    const std::string bytes = testing::read_file(program);
    EXPECT_EQ(bytes.find(".symtab"), std::string::npos) << program;
    EXPECT_EQ(bytes.find(".debug_info"), std::string::npos) << program;
  }
  for (const char* launcher : {"veltora", "veltora-server"}) {
    Outcome version = run((prefix / "bin" / launcher).string(), {"--version"}, {}, tmp.path());
    EXPECT_EQ(version.code, 0) << launcher << version.out;
    EXPECT_EQ(version.out, "veltora " + std::string(VERSION) + "\n") << launcher;
  }
  // The window's launcher answers --help and refuses anything else, without opening a window.
  Outcome help = run((prefix / "bin/veltora").string(), {"--help"}, {{"DISPLAY", std::nullopt}}, tmp.path());
  EXPECT_EQ(help.code, 0) << help.out;
  EXPECT_EQ(help.out.find("Utilisation : veltora [--help | --version]\n"), 0u) << help.out;
  Outcome refused = run((prefix / "bin/veltora").string(), {"--bogus"}, {{"DISPLAY", std::nullopt}}, tmp.path());
  EXPECT_EQ(refused.code, 2);
  // Both streams share one log, so the comparison covers the usage text and the error together, in
  // that order.
  EXPECT_EQ(refused.out, "Utilisation : veltora [--help | --version]\nveltora : argument inattendu : --bogus\n");
  ASSERT_EQ(uninstall(prefix.string(), std::nullopt, tmp.path()).code, 0);
}

// The path is resolved first, so the folder tested is the one that really holds the program, even
// if VELTORA_EXE goes through a link.
TEST(BuildFolder, TheBuiltShellsFolderIsNoInstalledCopy) {
  // An update from there would exchange the build's own folder.
  EXPECT_FALSE(is_installed_copy(fs::canonical(VELTORA_EXE).parent_path()));
}

TEST_F(Install, AFolderWithoutTheMarkIsNotRemoved) {
  const fs::path prefix = tmp.path() / "prefix";
  put(prefix / "lib/veltora/a-moi.txt", "pas une copie installée");
  Outcome removed = uninstall(prefix.string(), std::nullopt, tmp.path());
  // Leaving the folder alone is not a failure: the script exits with 0 and only says so in its
  // output.
  EXPECT_EQ(removed.code, 0) << removed.out;
  EXPECT_NE(removed.out.find("left in place"), std::string::npos) << removed.out;
  EXPECT_TRUE(fs::exists(prefix / "lib/veltora/a-moi.txt"));
}

}  // namespace
}  // namespace veltora::shell
