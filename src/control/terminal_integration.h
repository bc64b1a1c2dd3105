// q7's terminals and the control endpoint: the `q7` launcher on their PATH, the zsh start-up hook, and the
// variables and token that let a program inside a terminal call q7 as "that terminal".
//
// The endpoint's start writes the launcher (<control folder>/bin/q7) and the hook (<control folder>/zsh/.zshenv);
// the terminal start calls, in order, `prepend_launcher_dir`, `apply_zsh_hook_env`, `attach_control_env`, and
// once the terminal has its id `bind_token_terminal` (or `revoke_terminal_token` when it failed to start).
//
// Threads: any. These functions read the settings and the server record one lock at a time and change the token
// map only under its own lock.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace q7::control {

struct ControlState;

/// The zsh start-up file: restores the user's ZDOTDIR and .zshenv, keeps the launcher folder first on the path,
/// and marks the end of every command with ESC ] 133 ; D ; <status> BEL.
extern const std::string_view kZshHookText;

/// The running program's path, or "q7" when the system cannot tell it.
std::string current_exe_text();

/// Writes <control folder>/bin/q7, a shell script that runs `exe` as the command-line client with the same
/// arguments, replacing an older one. Answers its path; error: the reason as text.
std::expected<std::filesystem::path, std::string> write_cli_launcher(const std::filesystem::path& control_folder,
                                                                     const std::string& exe);
/// `write_cli_launcher` for the running program; fails when its path is unknown.
std::expected<std::filesystem::path, std::string> write_cli_launcher(const std::filesystem::path& control_folder);

/// Writes <control folder>/zsh/.zshenv unless it already holds exactly `kZshHookText`. Answers the hook folder.
std::expected<std::filesystem::path, std::string> write_zsh_hook(const std::filesystem::path& control_folder);

using EnvList = std::vector<std::pair<std::string, std::string>>;

/// "<launcher folder>:<path>" while agent control is enabled and the launcher exists; else `path` unchanged.
std::string prepend_launcher_dir(ControlState& state, const std::string& path);
/// For a zsh shell (file name "zsh" without extension) while control is enabled, the launcher exists and the
/// hook file is a regular file: ZDOTDIR points at the hook folder, Q7_USER_ZDOTDIR keeps the user's ZDOTDIR (or
/// is removed when there was none), Q7_BIN_DIR names the launcher folder. Otherwise nothing changes.
void apply_zsh_hook_env(ControlState& state, std::string_view shell_program, EnvList& env);
/// While control is enabled and the endpoint runs: a new token registered for `window`, and Q7_CONTROL_SOCKET,
/// Q7_CONTROL_TOKEN, Q7_TERMINAL=1 and (with a launcher) Q7_CLI set in `env`. Answers the token; none otherwise.
std::optional<std::string> attach_control_env(ControlState& state, std::string_view window, EnvList& env);
/// The terminal got its id: calls with this token come from that terminal.
void bind_token_terminal(ControlState& state, const std::string& token, const std::string& terminal_id);
/// Another window adopted the terminal: its tokens now belong to `window`.
void move_terminal_tokens(ControlState& state, const std::string& terminal_id, const std::string& window);

}  // namespace q7::control
