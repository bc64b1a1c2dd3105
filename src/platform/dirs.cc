#include "platform/dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace q7::platform {
namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

Result<std::filesystem::path> xdg(const char* variable, const char* fallback) {
  if (auto set = absolute_env(variable)) return *set;
  auto home = user_home();
  if (!home) return home;
  return *home / fallback;
}

}  // namespace

Result<std::filesystem::path> user_home() {
  // $HOME first, as the XDG convention and GLib have it: a user who sets HOME moves q7's folders with it.
  if (auto home = absolute_env("HOME")) return *home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
  if (rc == 0 && found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::unexpected(Error{ErrorCode::kNotFound, "no home folder for this user"});
}

Result<std::filesystem::path> data_home() { return xdg("XDG_DATA_HOME", ".local/share"); }
Result<std::filesystem::path> config_home() { return xdg("XDG_CONFIG_HOME", ".config"); }
Result<std::filesystem::path> cache_home() { return xdg("XDG_CACHE_HOME", ".cache"); }
Result<std::filesystem::path> state_home() { return xdg("XDG_STATE_HOME", ".local/state"); }
std::optional<std::filesystem::path> runtime_dir() { return absolute_env("XDG_RUNTIME_DIR"); }
std::filesystem::path temp_dir() { return absolute_env("TMPDIR").value_or("/tmp"); }

}  // namespace q7::platform
