#pragma once
// Every test runs with its own VELTORA_HOME, HOME and XDG_DATA_HOME under a fresh folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltora::testing {

namespace fs = std::filesystem;

// A fresh folder, removed with its content at the end of its scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void set_env(const std::string& name, const std::string& value);
void unset_env(const std::string& name);

void write_text(const fs::path& file, std::string_view content);
std::string read_text(const fs::path& file);

// Sets the three folders (data folder <tmp>/home, user home <tmp>/user, XDG base
// <tmp>/xdg), clears the variables that change the engine's behaviour and the .env overlay.
class HomeTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Variables through the data folder's .env overlay (no setenv once threads may run).
  void use_dotenv(const std::vector<std::pair<std::string, std::string>>& vars);

  TempDir tmp_;
  fs::path home_;
  fs::path user_home_;
  fs::path xdg_;
};

}  // namespace veltora::testing
