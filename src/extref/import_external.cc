/*
 * Runs an import in a fixed order: resolve the source, check it, ask, resolve and check again,
 * then copy. `import_external` drives these steps, and `check_source` joins the refusal rules to
 * the size limits so that the passes before and after the question are alike. The first failing
 * step returns its error text and nothing after it runs. An empty optional in a successful result
 * means that the user declined, which callers must keep apart from an error.
 */
#include "extref/import_external.h"

#include <sys/stat.h>

#include "fs/copy.h"
#include "fs/drop_target.h"
#include "fs/external_paths.h"
#include "project/paths.h"
#include "secrets/secret_paths.h"
#include "util/utf8.h"

namespace q7 {
namespace {

// Follows symbolic links; a path that cannot be examined counts as no folder.
bool import_is_real_folder(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Text for the question only, never used as a path. A root named "app" with `dir` "src//" gives
// "app/src/", and an empty `dir` gives "app/".
std::string target_text(const fs::path& root, std::string_view dir) {
  std::string text = display_file_name(root) + "/";
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  if (!dir.empty()) text += to_valid_utf8(dir) + "/";
  return text;
}

std::string import_question(const fs::path& source, bool folder, const CopySize& size, const std::string& target) {
  const std::string name = display_file_name(source);
  const std::string bytes = format_byte_size(size.bytes);
  if (!folder) return "Copy \u201c" + name + "\u201d (" + bytes + ") into " + target + "?";
  const std::string count = size.files == 1 ? "1 file" : std::to_string(size.files) + " files";
  return "Copy folder \u201c" + name + "\u201d (" + count + ", " + bytes + ") into " + target + "?";
}

std::expected<CopySize, std::string> check_source(const fs::path& source, const fs::path& target,
                                                  const std::optional<fs::path>& home) {
  // The refusals come before the limits, so a source that is too broad is turned away without
  // being measured.
  if (auto refused = check_copy_source(source, target, home); !refused) return std::unexpected(refused.error());
  return check_copy_limits(source);
}

}  // namespace

std::expected<void, std::string> check_copy_source(const fs::path& source, const fs::path& target,
                                                   const std::optional<fs::path>& home) {
  const std::string name = display_file_name(source);
  // Being the application's own folder lifts only the two location rules; the secret search and
  // the copy-into-itself rule still apply.
  const bool own = is_own_app_folder(source, home);
  if (is_too_broad_folder(source, home) && !own) return std::unexpected(name + " is too broad to copy into a project");
  if (in_hidden_or_system_folder(source, home) && !own) {
    return std::unexpected(name + " is in a hidden or system folder");
  }
  if (auto secret = find_secret_stores(source, true, {})) return std::unexpected(*secret);
  // With source "/a" and target "/a/b" the copy would land inside the tree it is reading.
  if (path_inside(target, source)) return std::unexpected("cannot copy " + path_text(source) + " into itself");
  return {};
}

std::expected<CopySize, std::string> check_copy_limits(const fs::path& source) {
  CopyTally tally;
  if (auto measured = measure_copy(source, tally); !measured) {
    const std::string name = display_file_name(source);
    // The cause is recognised by words in the walk's error text. If that wording changes, the raw
    // error is returned without the name and the limit.
    if (measured.error().find("too many") != std::string::npos) {
      return std::unexpected(name + " has too many files to copy (more than " + std::to_string(kCopyMaxEntries) + ")");
    }
    if (measured.error().find("too large") != std::string::npos) {
      return std::unexpected(name + " is too large to copy (more than " + format_byte_size(kCopyMaxBytes) + ")");
    }
    return std::unexpected(measured.error());
  }
  return CopySize{count_files(source), tally.bytes};
}

std::expected<std::optional<std::string>, std::string> import_external(const ImportRequest& request,
                                                                       const AskUser& ask) {
  auto source = canonicalize_external_path(request.abs);
  if (!source) return std::unexpected(source.error());
  // `dir` names a folder of the project even with a leading "/".
  std::string_view dir = request.dir;
  while (dir.starts_with('/')) dir.remove_prefix(1);
  // The leading slashes had to go first: joining an absolute right-hand path would discard `root`,
  // turning "/src" into a folder of the file system's root.
  const fs::path target = request.root / fs::path(std::string(dir));
  auto size = check_source(*source, target, request.home);
  if (!size) return std::unexpected(size.error());
  const bool folder = import_is_real_folder(*source);

  // An agent skips only the question; both passes of checks still run.
  if (!request.agent) {
    const std::string message = import_question(*source, folder, *size, target_text(request.root, request.dir)) +
                                "\n\nFrom: " + path_text(*source);
    if (!ask("Copy into project", message, "Copy")) return std::nullopt;
  }
  // The answer may come much later: copy only what the user agreed to.
  auto again = canonicalize_external_path(request.abs);
  // A link may now lead elsewhere, or a file may have become a folder under the same path; either
  // way the question described something else.
  if (!again || !paths_equal(*again, *source) || import_is_real_folder(*again) != folder) {
    return std::unexpected(display_file_name(*source) + " changed while the dialog was open \u2014 nothing was done");
  }
  // The same path can have gained files or a secret store since the first pass, so its earlier
  // result is not reused.
  if (auto checked = check_source(*again, target, request.home); !checked) return std::unexpected(checked.error());
  auto copied = import_single_into_project(request.root, dir, *again);
  if (!copied) return std::unexpected(copied.error());
  return std::optional<std::string>(*copied);
}

}  // namespace q7
