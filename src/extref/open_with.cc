/*
 * Hands paths to other programs and puts yes-or-no questions to the user. Opening runs from
 * `open_path_with_system` through `open_folder_in_shell`, where `would_run_as_program` may refuse,
 * to GIO's default program. Revealing tries the file manager's D-Bus service and falls back to
 * opening the containing folder. Editors skip the refusal because they receive the path as an
 * argument. `native_confirm` posts its dialog to the main loop and blocks the calling thread until
 * an answer or a dropped task ends the wait.
 */
#include "extref/open_with.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <future>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "core/headless.h"
#include "fs/external_paths.h"
#include "project/paths.h"
#include "util/owned.h"
#include "util/process.h"
#include "util/unique_fd.h"

namespace q7 {
namespace {

constexpr std::array<std::string_view, 5> kEditors = {"zed", "cursor", "code", "subl", "windsurf"};
// Limits the wait for the file manager's reply to 10 seconds; after that the reveal falls back to
// opening the folder.
constexpr int kFileManagerTimeoutMs = 10000;

using GErrorPtr = Owned<GError, g_error_free>;
template <class T>
using GObjectPtr = Owned<T, g_object_unref>;
using GCharPtr = Owned<char, g_free>;

std::string file_uri(const fs::path& path) {
  GObjectPtr<GFile> file(g_file_new_for_path(path.c_str()));
  GCharPtr uri(g_file_get_uri(file.get()));
  return uri ? uri.get() : "";
}

std::expected<void, std::string> launch_default_for(const fs::path& path) {
  std::string uri = file_uri(path);
  GError* raw = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw)) {
    // On failure GIO hands over the error object, which must be freed here; its message is copied
    // out first.
    GErrorPtr error(raw);
    return std::unexpected(error ? std::string(error->message) : std::string("no program answered"));
  }
  return {};
}

// Whether the file's first bytes start a program: an ELF image or a "#!" script.
bool starts_like_program(const fs::path& path) {
  // O_NONBLOCK keeps the open from hanging if the path has become a pipe since the caller's stat,
  // and O_NOCTTY keeps a terminal from becoming ours.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return false;
  char head[4];
  ssize_t n;
  do {
    n = ::read(fd.get(), head, sizeof head);
  } while (n < 0 && errno == EINTR);
  std::string_view bytes(head, n > 0 ? static_cast<size_t>(n) : 0);
  // A two-byte file "#!" already matches, while ELF needs all four bytes. The literal is split
  // because "E" is a hex digit and would otherwise be read as part of the "\x7f" escape.
  return bytes.starts_with("#!") || bytes ==
                                        "\x7f"
                                        "ELF";
}

// The org.freedesktop.FileManager1 service, when the session has one: shows the item selected.
bool show_items_over_dbus(const fs::path& path) {
  if (!env_value("DBUS_SESSION_BUS_ADDRESS")) return false;  // never start a bus of our own
  GError* raw = nullptr;
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  if (!bus) {
    GErrorPtr ignored(raw);
    return false;
  }
  std::string uri = file_uri(path);
  const char* uris[] = {uri.c_str(), nullptr};
  // "^as" takes the null-terminated array and "s" the empty string after it. The call consumes the
  // floating arguments, so only the reply needs releasing.
  GVariant* reply =
      g_dbus_connection_call_sync(bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                  "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""),
                                  nullptr, G_DBUS_CALL_FLAGS_NONE, kFileManagerTimeoutMs, nullptr, &raw);
  if (reply == nullptr) {
    GErrorPtr ignored(raw);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

}  // namespace

bool launch_editor(std::string_view name, const fs::path& path) {
  // The name must match the list exactly before PATH is searched, so no other program can be
  // started through this function.
  if (std::ranges::find(kEditors, name) == kEditors.end()) return false;
  auto program = find_program(name, env_value("PATH").value_or("/usr/local/bin:/usr/bin:/bin"));
  if (!program) return false;
  return spawn_detached({program->string(), path.string()}).has_value();
}

std::optional<std::string> would_run_as_program(const fs::path& path) {
  struct stat st {};
  // Folders leave here with no objection: their execute bits mean permission to search, not to
  // run. A path that cannot be examined is not refused either.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto extension = lowercase_extension(path);
  // This exemption comes before the execute-bit test, so a file with an openable extension passes
  // even with mode 0755.
  if (extension && is_openable_file_extension(*extension)) return std::nullopt;
  if (extension == "desktop") return "it is a desktop launcher, which q7 does not run";
  // The file is opened and read only when no execute bit is set.
  if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0 || starts_like_program(path)) {
    return "it would run as a program, which q7 does not do";
  }
  return std::nullopt;
}

std::expected<void, std::string> open_path_with_system(const fs::path& path) {
  auto opened = open_folder_in_shell(path);
  if (!opened) return std::unexpected("cannot open " + path_text(path) + ": " + opened.error());
  return {};
}

std::expected<void, std::string> open_folder_in_shell(const fs::path& path) {
  if (auto refusal = would_run_as_program(path)) return std::unexpected(*refusal);
  return launch_default_for(path);
}

std::expected<void, std::string> reveal_in_file_manager(const fs::path& path) {
  if (show_items_over_dbus(path)) return {};
  // The fallback opens the folder without selecting the item. A bare relative name has no parent,
  // so the path itself is launched.
  return launch_default_for(path.has_parent_path() ? path.parent_path() : path);
}

std::string missing_path_message(const fs::path& root, std::string_view relative) {
  if (!relative.empty()) return std::string(relative) + " does not exist";
  return display_file_name(root) + " no longer exists at " + path_text(root);
}

bool native_confirm(Shell& shell, std::string_view window, std::string_view title, std::string_view message,
                    std::string_view confirm_label) {
  if (is_headless()) {
    log_headless_skip("a native confirmation dialog (answered Cancel)");
    return false;
  }
  // A promise cannot be copied; holding it through a shared pointer keeps the lambda below
  // copyable.
  auto answer = std::make_shared<std::promise<bool>>();
  auto result = answer->get_future();
  // Only the task holds the promise: a task that the loop drops unrun (shutting down) reads as Cancel.
  shell.run_on_main([&shell, answer = std::move(answer), window = std::string(window), title = std::string(title),
                     message = std::string(message), confirm_label = std::string(confirm_label)] {
    bool confirmed = false;
    // An exception must not skip `set_value` below, which gives the waiting thread its answer;
    // `confirmed` simply stays false.
    try {
      confirmed = shell.confirm(window, title, message, confirm_label);
    } catch (...) {  // NOLINT(bugprone-empty-catch): a dialog that fails reads as Cancel
    }
    answer->set_value(confirmed);
  });
  try {
    return result.get();
  } catch (const std::future_error&) {
    return false;
  }
}

}  // namespace q7
