// The terminals' link to agent control: the TerminalControl that the application hands to the terminal host.
#pragma once

#include <memory>
#include <mutex>

#include "pty/pty.h"
#include "util/mutex.h"

namespace q7::control {

struct ControlState;

/// Every terminal q7 starts gets the launcher on its PATH, the zsh hook and, while the endpoint runs, a token
/// of its own (see control/terminal_integration.h). The terminals exist before the control state, so the link
/// is made first and connected afterwards; until then, and after the state is gone, terminals get nothing. It
/// holds the state weakly, so the state may in turn refer to the terminals. Any thread.
class ControlTerminalLink final : public TerminalControl {
 public:
  void connect(const std::shared_ptr<ControlState>& state);

  std::string prepend_cli_folder_to_path(const std::string& search_path) override;
  void add_terminal_integration_env(const std::string& program, pty::ShellCommand& command) override;
  std::optional<std::string> add_control_env(const std::string& window, pty::ShellCommand& command) override;
  void bind_token_terminal(const std::string& token, const std::string& terminal_id) override;
  void revoke_terminal_token(const std::string& token) override;
  void retarget_terminal_tokens(const std::string& terminal_id, const std::string& window) override;

 private:
  std::shared_ptr<ControlState> state();
  Mutex mutex_;
  std::weak_ptr<ControlState> state_ Q7_GUARDED_BY(mutex_);
};

}  // namespace q7::control
