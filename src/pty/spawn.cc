// Choosing a new terminal's folder, shell and environment.
#include <locale.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "core/app_dirs.h"
#include "pty/pty_internal.h"
#include "util/text.h"
#include "util/utf8.h"

// Decides where a new terminal starts, which shell it runs and what environment it inherits. The
// folder is resolved to its real path and must lie within the project root. The shell is the first
// usable one of several sources, and its choice feeds the command built from a copy of this
// process's environment, with terminal variables set and uninstalled locales replaced.
extern char** environ;

namespace q7::pty {
namespace {

namespace fs = std::filesystem;

// Compares whole path elements, so /work/app2 is not inside /work/app, while the root itself is.
// Both paths must already be canonical, as ".." and links are not resolved here.
bool inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // the empty last element of a root with a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

bool is_executable_file(const std::string& path) {
  std::error_code ec;
  // A bare name such as "bash" is refused because no PATH search is done; the error code makes a
  // missing file answer false instead of throwing.
  return !path.empty() && path.front() == '/' && fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// A locale that is named but not installed makes every program print warnings; C.UTF-8 always exists.
bool locale_installed(const std::string& name) {
  locale_t locale = ::newlocale(LC_ALL_MASK, name.c_str(), static_cast<locale_t>(nullptr));
  if (locale == static_cast<locale_t>(nullptr)) return false;
  ::freelocale(locale);
  return true;
}

}  // namespace

std::expected<fs::path, std::string> resolve_terminal_cwd(const std::string& root,
                                                          const std::optional<std::string>& cwd) {
  std::error_code ec;
  fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return std::unexpected("project root unavailable: " + system_message(ec.value()));
  const std::string wanted(trim_ascii_space(cwd.value_or("")));
  // Absent, blank and "." all mean the project root.
  if (wanted.empty() || wanted == ".") return canonical_root;
  fs::path candidate = fs::path(wanted).is_absolute() ? fs::path(wanted) : canonical_root / wanted;
  // Links and ".." are resolved before the containment check, so a link in the project that points
  // outside it is refused.
  fs::path resolved = fs::canonical(candidate, ec);
  if (ec) return std::unexpected("folder not found: " + wanted + " (" + system_message(ec.value()) + ")");
  if (!inside(resolved, canonical_root)) return std::unexpected("folder is outside the project: " + wanted);
  if (!fs::is_directory(resolved, ec) || ec) return std::unexpected("not a folder: " + wanted);
  return resolved;
}

ShellChoice choose_shell() {
  if (const char* shell = std::getenv("SHELL"); shell != nullptr && is_executable_file(shell)) {
    return {shell, {}};
  }
  // The found entry's strings point into this buffer, so it must live until the shell path is
  // copied. If it is too small the lookup fails and /bin/sh is used.
  std::vector<char> buffer(16'384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_shell != nullptr && is_executable_file(found->pw_shell)) {
    return {found->pw_shell, {}};
  }
  return {"/bin/sh", {}};
}

ShellCommand build_shell_command(const ShellChoice& shell, const fs::path& cwd) {
  ShellCommand command;
  command.program = shell.program;
  command.args = shell.args;
  command.cwd = cwd;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    size_t equals = text.find('=');
    // Entries without a name are skipped. The split is at the first '=', so "A=b=c" gives A the
    // value "b=c".
    if (equals == std::string_view::npos || equals == 0) continue;
    command.env.emplace_back(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  command.set_env("TERM", "xterm-256color");
  command.set_env("COLORTERM", "truecolor");
  command.set_env("TERM_PROGRAM", "q7");
  command.set_env("TERM_PROGRAM_VERSION", kAppVersion);
  const std::string* lang = command.env_value("LANG");
  // The default is set before the loop below so that it is checked too: without en_US.UTF-8
  // installed, LANG ends up as C.UTF-8.
  if (lang == nullptr || lang->empty()) command.set_env("LANG", "en_US.UTF-8");
  for (const char* name :
       {"LANG", "LC_ALL", "LC_CTYPE", "LC_MESSAGES", "LC_COLLATE", "LC_NUMERIC", "LC_TIME", "LC_MONETARY"}) {
    const std::string* value = command.env_value(name);
    if (value != nullptr && !value->empty() && !locale_installed(*value)) command.set_env(name, "C.UTF-8");
  }
  // Inherited values would describe the terminal this application was started from, not the new
  // one.
  for (const char* name : {"TERM_SESSION_ID", "ITERM_SESSION_ID", "VSCODE_INJECTION", "WT_SESSION"}) {
    command.unset_env(name);
  }
  return command;
}

}  // namespace q7::pty
