#include "control/terminal_control.h"

#include "control/control_state.h"
#include "control/terminal_integration.h"
#include "pty/pty_device.h"

namespace q7::control {

void ControlTerminalLink::connect(const std::shared_ptr<ControlState>& state) {
  MutexLock lock(mutex_);
  state_ = state;
}

std::shared_ptr<ControlState> ControlTerminalLink::state() {
  MutexLock lock(mutex_);
  return state_.lock();
}

std::string ControlTerminalLink::prepend_cli_folder_to_path(const std::string& search_path) {
  auto s = state();
  return s ? prepend_launcher_dir(*s, search_path) : search_path;
}

void ControlTerminalLink::add_terminal_integration_env(const std::string& program, pty::ShellCommand& command) {
  if (auto s = state()) apply_zsh_hook_env(*s, program, command.env);
}

std::optional<std::string> ControlTerminalLink::add_control_env(const std::string& window, pty::ShellCommand& command) {
  auto s = state();
  return s ? attach_control_env(*s, window, command.env) : std::nullopt;
}

void ControlTerminalLink::bind_token_terminal(const std::string& token, const std::string& terminal_id) {
  if (auto s = state()) control::bind_token_terminal(*s, token, terminal_id);
}

void ControlTerminalLink::revoke_terminal_token(const std::string& token) {
  if (auto s = state()) s->tokens->revoke(token);
}

void ControlTerminalLink::retarget_terminal_tokens(const std::string& terminal_id, const std::string& window) {
  if (auto s = state()) move_terminal_tokens(*s, terminal_id, window);
}

}  // namespace q7::control
