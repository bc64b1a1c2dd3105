// The PATH given to the command-line tools the core starts (git, gh, agent programs).
//
// Built once per process: the per-user tool folders (~/.local/bin, ~/.npm-global/bin, ~/.bun/bin,
// ~/.volta/bin under the passwd home), then the PATH of the user's login shell, then the process's own PATH,
// without duplicates, joined with ":". A desktop session often starts programs with a shorter PATH than the
// user's terminal has, hence the login shell. Threads: any; the first caller builds, the others wait.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace q7 {

/// The tool search PATH, built on first use.
const std::string& tool_search_path();

/// Why the login shell's PATH could not be read, once that was tried; none otherwise.
std::optional<std::string> login_shell_path_problem();

/// Builds the value now (the work of the "q7-path-warm-up" thread).
void warm_tool_search_path();

/// Tests only: `tool_search_path` answers `value` while this lives (its own folders for stub programs), then
/// what it answered before. The texts handed out stay valid for the life of the process.
class TEST_ToolSearchPathOverride {
 public:
  explicit TEST_ToolSearchPathOverride(std::string value);
  ~TEST_ToolSearchPathOverride();
  TEST_ToolSearchPathOverride(const TEST_ToolSearchPathOverride&) = delete;
  TEST_ToolSearchPathOverride& operator=(const TEST_ToolSearchPathOverride&) = delete;

 private:
  const std::string* previous_;
};

/// The advice added to the problem in messages.
inline constexpr std::string_view kLoginShellAdvice =
    "Check that your shell's startup files (e.g. ~/.zshrc) do not wait for input.";

/// The pure joining step: per-user folders first (when `profile` is known), then the login shell's PATH,
/// then the environment PATH; pieces trimmed, empty ones and repeats dropped.
std::string join_tool_search_path(const std::optional<std::string>& profile,
                                  const std::optional<std::string>& login_shell_path,
                                  const std::optional<std::string>& env_path);

}  // namespace q7
