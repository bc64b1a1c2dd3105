// Moving project entries to the freedesktop trash through GIO, so that the file manager can restore them.
#include <gio/gio.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "fs/file_ops.h"
#include "fs/fs_internal.h"
#include "project/paths.h"

namespace q7 {

using namespace fs_detail;

std::expected<void, std::string> trash_project_path(const fs::path& root, std::string_view path) {
  auto resolved = resolve_project_path(root, path);
  if (!resolved) return std::unexpected(resolved.error());
  if (paths_equal(*resolved, root)) return std::unexpected("operation not allowed on the project root");
  struct stat st;
  if (::lstat(resolved->c_str(), &st) != 0) return std::unexpected(fs_errno_text("cannot trash", path, errno));

  std::unique_ptr<GFile, decltype(&g_object_unref)> file(g_file_new_for_path(resolved->c_str()), g_object_unref);
  GError* raw_error = nullptr;
  if (!g_file_trash(file.get(), nullptr, &raw_error)) {
    std::string message = raw_error ? raw_error->message : "unknown error";
    if (raw_error) g_error_free(raw_error);
    return std::unexpected("cannot trash " + std::string(path) + ": " + message);
  }
  return {};
}

}  // namespace q7
