/*
 * Keeps tests inside a sandbox folder: temporary folders are made under it, and guards point
 * environment variables at them for a while. The sandbox path is process-wide state that has to be
 * set before the first TempDir, which builds its name from it. FreshStores joins the two, a folder
 * and four guards over it.
 */
#include "support/test_env.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace q7::test {

namespace {
// A function-local static is built on first use, so static initialisers elsewhere can call this
// safely; the path is empty until set.
std::filesystem::path& sandbox_storage() {
  static std::filesystem::path path;
  return path;
}
}  // namespace

const std::filesystem::path& sandbox_dir() { return sandbox_storage(); }

void set_sandbox_dir(const std::filesystem::path& path) { sandbox_storage() = path; }

std::filesystem::path real_user_home() {
  // Holds the strings that `entry` points to, so the result must be copied into a path before it
  // goes.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return {};
  }
  return found->pw_dir;
}

void expect_no_real_user_files(std::string_view text, std::string_view what) {
  const std::filesystem::path home = real_user_home();
  // With such a home the names searched for would be as short as "/.config" and would match
  // harmless paths too.
  if (home.empty() || home == "/") return;
  // The user's own q7 folders; the home itself may hold the sandbox (a TMPDIR under it).
  for (const char* folder : {".local/share", ".local/state", ".config", ".cache"}) {
    const std::string real = (home / folder).string();
    EXPECT_EQ(text.find(real), std::string_view::npos)
        << what << " reached the real user's folder " << real
        << " instead of the test's own (HOME and the XDG folders lie in " << sandbox_dir().string() << "): " << text;
  }
}

TempDir::TempDir() {
  // mkdtemp replaces the six X's in place, so `pattern` then holds the real name.
  std::string pattern = (sandbox_dir() / "tmp-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // A test may have taken away its own rights to the folder, which would block the removal; errors
  // are ignored because a destructor must not throw.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  // Copied before the change, as setenv may invalidate the pointer. A variable set to "" is kept
  // apart from an unset one.
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// Guards on the same name must go in reverse order, or an older value ends up on top.
ScopedEnv::~ScopedEnv() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

namespace {
std::string fresh_folder(const TempDir& root, const char* name) {
  std::filesystem::create_directories(root / name);
  return (root / name).string();
}
}  // namespace

// `root_` is declared first, so it exists before the folders are made and is removed after the
// variables are put back.
FreshStores::FreshStores()
    : config_("XDG_CONFIG_HOME", fresh_folder(root_, "config")),
      data_("XDG_DATA_HOME", fresh_folder(root_, "data")),
      state_("XDG_STATE_HOME", fresh_folder(root_, "state")),
      cache_("XDG_CACHE_HOME", fresh_folder(root_, "cache")) {}

void write_text(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::filesystem::path bin_dir() { return Q7_BIN_DIR; }
std::filesystem::path desktop_binary() { return bin_dir() / "q7-desktop"; }
std::filesystem::path client_binary() { return bin_dir() / "q7"; }

}  // namespace q7::test
