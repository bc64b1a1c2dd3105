#include "core/headless.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <utility>

#include "platform/dirs.h"
#include "util/files.h"
#include "util/json.h"
#include "util/log.h"
#include "util/utf8.h"

namespace q7 {
namespace {

std::once_flag home_once;
std::optional<std::filesystem::path> stored_home;

// The temporary home has a predictable name in a shared folder: it must be a real folder owned by us and
// private, or somebody else could read our secrets and control token from it.
Result<void> check_private_folder(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_errno_error(dir.string()));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(last_errno_error(dir.string()));
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(
        Error{ErrorCode::kInvalidInput, "is not a folder (a link or a file is in the way)", dir.string()});
  }
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(Error{ErrorCode::kInvalidInput, "belongs to another user", dir.string()});
  }
  if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected(last_errno_error(dir.string()));
  }
  return {};
}

// The user's folders otherwise come from the password database, not from HOME: without this, a headless run
// would keep its settings, stores and secrets in the user's real home. A value the caller set (absolute, as
// the base-folder rules require) is theirs to keep.
void point_base_folders_at(const std::filesystem::path& home) {
  static constexpr std::pair<const char*, const char*> kFolders[] = {{"XDG_CONFIG_HOME", ".config"},
                                                                     {"XDG_DATA_HOME", ".local/share"},
                                                                     {"XDG_CACHE_HOME", ".cache"},
                                                                     {"XDG_STATE_HOME", ".local/state"}};
  for (const auto& [variable, folder] : kFolders) {
    const char* given = std::getenv(variable);
    if (given == nullptr || given[0] != '/') ::setenv(variable, (home / folder).c_str(), 1);
  }
}

}  // namespace

bool is_headless() {
  static const bool headless = [] {
    const char* value = std::getenv("Q7_HEADLESS");
    if (value == nullptr) return false;
    std::string_view text(value);
    return !text.empty() && text != "0" && is_valid_utf8(text);
  }();
  return headless;
}

Result<std::filesystem::path> prepare_headless_home() {
  std::filesystem::path home;
  if (const char* given = std::getenv("Q7_HEADLESS_HOME"); given != nullptr) {
    home = given;
    std::error_code ignored;
    std::filesystem::create_directories(home, ignored);
  } else {
    home = platform::temp_dir() / fmt::format("q7-headless-{}", ::getpid());
    if (auto checked = check_private_folder(home); !checked) {
      return std::unexpected(checked.error());
    }
  }
  std::error_code ec;
  if (auto canonical = std::filesystem::canonical(home, ec); !ec) home = canonical;

  const char* real_home = std::getenv("HOME");
  if (real_home != nullptr && std::getenv("Q7_REAL_HOME") == nullptr) ::setenv("Q7_REAL_HOME", real_home, 1);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("CFFIXED_USER_HOME", home.c_str(), 1);
  ::setenv("Q7_SECRETS_BACKEND", "file", 1);
  if (std::getenv("Q7_CONTROL_DIR") == nullptr) ::setenv("Q7_CONTROL_DIR", (home / "control").c_str(), 1);
  point_base_folders_at(home);

  std::call_once(home_once, [&] { stored_home = home; });
  log("q7 headless: home {}", stored_home->string());
  return *stored_home;
}

std::optional<std::filesystem::path> headless_home() { return stored_home; }

void write_headless_marker(const std::vector<std::string>& window_labels) {
  if (!is_headless() || !stored_home) return;
  OrderedJson marker;
  const char* control_dir = std::getenv("Q7_CONTROL_DIR");
  marker["controlDir"] = control_dir != nullptr ? OrderedJson(control_dir) : OrderedJson(nullptr);
  marker["home"] = stored_home->string();
  marker["pid"] = ::getpid();
  marker["windows"] = window_labels;
  (void)atomic_write_file(*stored_home / "headless.json", to_compact(marker),
                          {.new_file_mode = 0600, .force_mode = 0600});
}

void log_headless_skip(std::string_view what) { log("q7 headless: not doing {}", what); }

}  // namespace q7
