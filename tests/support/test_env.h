// Test fixtures shared by every area: a private environment per test process and temporary folders.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace q7::test {

/// The folder this test process got for itself; HOME, XDG_*_HOME, XDG_RUNTIME_DIR and TMPDIR lie inside it.
const std::filesystem::path& sandbox_dir();

/// A fresh folder inside the sandbox, removed with its contents when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

/// Sets an environment variable (none: removes it) until the guard goes, then puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

/// Fresh configuration, data, state and cache folders for one test (accounts, secrets, drafts and the other
/// stores start empty), the process's own again when it goes.
class FreshStores {
 public:
  FreshStores();

 private:
  TempDir root_;
  ScopedEnv config_;
  ScopedEnv data_;
  ScopedEnv state_;
  ScopedEnv cache_;
};

/// The real user's home folder from the password database, which no test may read from or write to.
std::filesystem::path real_user_home();
/// Fails the test, loudly, when `text` (what a program under test said or wrote) names one of the real user's
/// folders: the program found the user's own files instead of this test's sandbox.
void expect_no_real_user_files(std::string_view text, std::string_view what);

/// Writes a file (creating folders) for fixtures.
void write_text(const std::filesystem::path& path, const std::string& content);
/// Reads a whole file, or "" when it cannot be read.
std::string read_text(const std::filesystem::path& path);

/// The folder of the built programs, and the paths of `q7-desktop` and the `q7` link beside it.
std::filesystem::path bin_dir();
std::filesystem::path desktop_binary();
std::filesystem::path client_binary();

}  // namespace q7::test
