#include "control/terminal_integration.h"

#include <sys/stat.h>

#include "control/control_dir.h"
#include "control/control_state.h"
#include "util/files.h"

namespace q7::control {
namespace {

namespace fs = std::filesystem;

const std::string* find_env(const EnvList& env, std::string_view name) {
  for (const auto& [key, value] : env) {
    if (key == name) return &value;
  }
  return nullptr;
}

void set_env(EnvList& env, std::string_view name, std::string_view value) {
  for (auto& [key, current] : env) {
    if (key == name) {
      current = value;
      return;
    }
  }
  env.emplace_back(name, value);
}

void unset_env(EnvList& env, std::string_view name) {
  std::erase_if(env, [&](const auto& entry) { return entry.first == name; });
}

bool control_enabled(ControlState& state) {
  MutexLock lock(state.config_mutex);
  return state.config.enabled;
}

// The launcher folder, while control is enabled and a launcher was written.
std::optional<fs::path> launcher_dir(ControlState& state) {
  if (!control_enabled(state)) return std::nullopt;
  MutexLock lock(state.status_mutex);
  if (!state.launcher || !state.launcher->has_parent_path()) return std::nullopt;
  return state.launcher->parent_path();
}

// `text` between double quotes for sh: the four characters special there are escaped.
std::string sh_double_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

const std::string_view kZshHookText =
    "# Written by q7 for its terminals (MCP-060); restores your ZDOTDIR first. Do not edit.\n"
    "if [[ -n ${Q7_USER_ZDOTDIR+x} ]]; then\n"
    "  ZDOTDIR=$Q7_USER_ZDOTDIR\n"
    "else\n"
    "  unset ZDOTDIR\n"
    "fi\n"
    "unset Q7_USER_ZDOTDIR\n"
    "if [[ -f ${ZDOTDIR:-$HOME}/.zshenv ]]; then\n"
    "  source \"${ZDOTDIR:-$HOME}/.zshenv\"\n"
    "fi\n"
    "if [[ -n $Q7_BIN_DIR ]]; then\n"
    "  _q7_path_first() {\n"
    "    path=(\"$Q7_BIN_DIR\" ${path:#$Q7_BIN_DIR})\n"
    "    precmd_functions=(${precmd_functions:#_q7_path_first})\n"
    "    unfunction _q7_path_first\n"
    "  }\n"
    "  typeset -ga precmd_functions\n"
    "  precmd_functions+=(_q7_path_first)\n"
    "fi\n"
    "if [[ -o interactive ]]; then\n"
    "  _q7_ran=\n"
    "  _q7_cmd_start() { _q7_ran=1 }\n"
    "  _q7_cmd_end() {\n"
    "    local c=$?\n"
    "    [[ -n $_q7_ran ]] || return 0\n"
    "    _q7_ran=\n"
    "    printf '\\e]133;D;%s\\a' \"$c\"\n"
    "  }\n"
    "  typeset -ga precmd_functions preexec_functions\n"
    "  preexec_functions+=(_q7_cmd_start)\n"
    "  precmd_functions+=(_q7_cmd_end)\n"
    "  # q7's own lines (terminal.run's, which hold its run marks) stay out of the history file.\n"
    "  _q7_history_line() { [[ $1 != *'\\033]777;q7-run;'* ]] }\n"
    "  typeset -ga zshaddhistory_functions\n"
    "  zshaddhistory_functions+=(_q7_history_line)\n"
    "fi\n";

std::string current_exe_text() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return "q7";
  return exe.string();
}

std::expected<fs::path, std::string> write_cli_launcher(const fs::path& control_folder, const std::string& exe) {
  auto bin = control_folder / "bin";
  if (auto made = create_owner_only_dir(bin); !made)
    return std::unexpected("cannot create " + bin.string() + ": " + made.error());
  AtomicWriteOptions options;
  options.force_mode = 0700;
  auto path = bin / "q7";
  if (auto written = atomic_write_file(path, "#!/bin/sh\nexec " + sh_double_quoted(exe) + " ctl \"$@\"\n", options);
      !written) {
    return std::unexpected("cannot write " + path.string() + ": " + written.error().message);
  }
  return path;
}

std::expected<fs::path, std::string> write_cli_launcher(const fs::path& control_folder) {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("cannot find the running program: " + ec.message());
  return write_cli_launcher(control_folder, exe.string());
}

std::expected<fs::path, std::string> write_zsh_hook(const fs::path& control_folder) {
  auto folder = control_folder / "zsh";
  if (auto made = create_owner_only_dir(folder); !made) {
    return std::unexpected("cannot create " + folder.string() + ": " + made.error());
  }
  auto path = folder / ".zshenv";
  if (auto current = read_file(path); current && *current == kZshHookText) return folder;
  AtomicWriteOptions options;
  options.force_mode = 0600;
  if (auto written = atomic_write_file(path, kZshHookText, options); !written) {
    return std::unexpected("cannot write " + path.string() + ": " + written.error().message);
  }
  return folder;
}

std::string prepend_launcher_dir(ControlState& state, const std::string& path) {
  auto dir = launcher_dir(state);
  if (!dir) return path;
  return path.empty() ? dir->string() : dir->string() + ":" + path;
}

void apply_zsh_hook_env(ControlState& state, std::string_view shell_program, EnvList& env) {
  if (fs::path(shell_program).stem() != "zsh") return;
  auto dir = launcher_dir(state);
  if (!dir) return;
  auto hook_folder = state.folder / "zsh";
  struct stat st {};
  if (::lstat((hook_folder / ".zshenv").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (const std::string* user = find_env(env, "ZDOTDIR")) {
    set_env(env, "Q7_USER_ZDOTDIR", *user);
  } else {
    unset_env(env, "Q7_USER_ZDOTDIR");
  }
  set_env(env, "ZDOTDIR", hook_folder.string());
  set_env(env, "Q7_BIN_DIR", dir->string());
}

std::optional<std::string> attach_control_env(ControlState& state, std::string_view window, EnvList& env) {
  if (!control_enabled(state)) return std::nullopt;
  std::optional<std::string> endpoint;
  std::optional<fs::path> launcher;
  {
    MutexLock lock(state.status_mutex);
    endpoint = state.endpoint;
    launcher = state.launcher;
  }
  if (!endpoint) return std::nullopt;
  auto token = new_control_token();
  if (!token) return std::nullopt;  // fail closed: no token rather than a weak one
  state.tokens->register_token(*token, ControlTokenEntry{std::string(window), std::nullopt, false});
  set_env(env, "Q7_CONTROL_SOCKET", *endpoint);
  set_env(env, "Q7_CONTROL_TOKEN", *token);
  set_env(env, "Q7_TERMINAL", "1");
  if (launcher) set_env(env, "Q7_CLI", launcher->string());
  return *token;
}

void bind_token_terminal(ControlState& state, const std::string& token, const std::string& terminal_id) {
  state.tokens->bind_terminal(token, terminal_id);
}

void move_terminal_tokens(ControlState& state, const std::string& terminal_id, const std::string& window) {
  state.tokens->move_terminal(terminal_id, window);
}

}  // namespace q7::control
