// q7's terminals linked to the control endpoint: the launcher and zsh hook files, the variables of a new
// terminal, its token's life, and a real terminal whose `q7 status` reaches the running endpoint.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "control/control.h"
#include "control/control_state.h"
#include "control/terminal_control.h"
#include "control/terminal_integration.h"
#include "fake_windows.h"
#include "pty/pty_fixture.h"
#include "support/test_env.h"

namespace q7::control {
namespace {

namespace fs = std::filesystem;

class TerminalLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = dir_ / "control";
    ControlOptions options;
    options.control_folder = folder_;
    options.version = "1.1.3";
    options.hooks.write_cli_launcher = [](const fs::path& folder) {
      return write_cli_launcher(folder, q7::test::desktop_binary().string());
    };
    state_ = load_control_settings(options);
    set_control_windows(*state_, std::make_shared<test::FakeWindows>());
  }
  void TearDown() override { stop_control_server(*state_); }

  void set_enabled(bool enabled) {
    MutexLock lock(state_->config_mutex);
    state_->config.enabled = enabled;
  }
  static std::optional<std::string> find(const EnvList& env, std::string_view name) {
    for (const auto& [key, value] : env) {
      if (key == name) return value;
    }
    return std::nullopt;
  }

  q7::test::TempDir dir_;
  fs::path folder_;
  std::shared_ptr<ControlState> state_;
};

TEST_F(TerminalLinkTest, TheServerStartWritesTheLauncherAndAnExactHook) {
  ASSERT_TRUE(start_control_server(state_));
  std::string launcher = q7::test::read_text(folder_ / "bin" / "q7");
  EXPECT_EQ(launcher, "#!/bin/sh\nexec \"" + q7::test::desktop_binary().string() + "\" ctl \"$@\"\n");
  EXPECT_EQ(write_cli_launcher(folder_, "/opt/my \"q7\"/$HOME`x`\\q7").value(), folder_ / "bin" / "q7");
  EXPECT_EQ(q7::test::read_text(folder_ / "bin" / "q7"),
            "#!/bin/sh\nexec \"/opt/my \\\"q7\\\"/\\$HOME\\`x\\`\\\\q7\" ctl \"$@\"\n");
  struct stat st {};
  ASSERT_EQ(::stat((folder_ / "bin" / "q7").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  fs::path hook = folder_ / "zsh" / ".zshenv";
  std::string text = q7::test::read_text(hook);
  EXPECT_EQ(text.size(), 1090u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 36);
  EXPECT_NE(text.find("    printf '\\e]133;D;%s\\a' \"$c\"\n"), std::string::npos);
  EXPECT_NE(text.find("  zshaddhistory_functions+=(_q7_history_line)\n"), std::string::npos);
  // An unchanged hook is left alone; a changed one is rewritten whole.
  ASSERT_EQ(::stat(hook.c_str(), &st), 0);
  ino_t inode = st.st_ino;
  ASSERT_TRUE(write_zsh_hook(folder_));
  ASSERT_EQ(::stat(hook.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, inode);
  text[0] = '%';
  q7::test::write_text(hook, text);
  EXPECT_EQ(write_zsh_hook(folder_).value(), folder_ / "zsh");
  EXPECT_EQ(q7::test::read_text(hook), kZshHookText);
}

TEST_F(TerminalLinkTest, VariablesOfANewTerminal) {
  EnvList env{{"PATH", "/usr/bin"}};
  // Before the server runs: no launcher, no endpoint, nothing.
  EXPECT_EQ(prepend_launcher_dir(*state_, "/usr/bin"), "/usr/bin");
  EXPECT_FALSE(attach_control_env(*state_, "main", env));
  ASSERT_TRUE(start_control_server(state_));
  fs::path bin = folder_ / "bin";
  EXPECT_EQ(prepend_launcher_dir(*state_, "/usr/bin:/bin"), bin.string() + ":/usr/bin:/bin");

  struct Shell {
    std::string program;
    std::optional<std::string> zdotdir;
    bool zsh;
  } shells[] = {
      {"/usr/bin/zsh", "/home/u/cfg", true},
      {"/usr/local/bin/zsh.exe", std::nullopt, true},
      {"/usr/bin/zsh5", std::nullopt, false},
      {"/bin/bash", "/home/u/cfg", false},
  };
  for (const auto& shell : shells) {
    EnvList e{{"Q7_USER_ZDOTDIR", "/stale"}};
    if (shell.zdotdir) e.emplace_back("ZDOTDIR", *shell.zdotdir);
    apply_zsh_hook_env(*state_, shell.program, e);
    if (shell.zsh) {
      EXPECT_EQ(find(e, "ZDOTDIR"), (folder_ / "zsh").string()) << shell.program;
      EXPECT_EQ(find(e, "Q7_USER_ZDOTDIR"), shell.zdotdir) << shell.program;
      EXPECT_EQ(find(e, "Q7_BIN_DIR"), bin.string());
    } else {
      EXPECT_EQ(find(e, "ZDOTDIR"), shell.zdotdir) << shell.program;
      EXPECT_FALSE(find(e, "Q7_BIN_DIR")) << shell.program;
    }
  }

  auto token = attach_control_env(*state_, "main", env);
  ASSERT_TRUE(token);
  std::string endpoint = state_->endpoint.value();
  EXPECT_EQ(find(env, "Q7_CONTROL_SOCKET"), endpoint);
  EXPECT_EQ(find(env, "Q7_CONTROL_TOKEN"), *token);
  EXPECT_EQ(find(env, "Q7_TERMINAL"), "1");
  EXPECT_EQ(find(env, "Q7_CLI"), (bin / "q7").string());

  // Two terminals, two tokens, each bound to its own terminal; adoption moves them to the new window.
  EnvList other;
  auto second = attach_control_env(*state_, "main", other);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *token);
  bind_token_terminal(*state_, *token, "pty-1");
  bind_token_terminal(*state_, *second, "pty-2");
  bind_token_terminal(*state_, "unknown", "pty-3");
  move_terminal_tokens(*state_, "pty-2", "w2");
  EXPECT_EQ(state_->tokens->find(*token), (ControlTokenEntry{"main", "pty-1", false}));
  EXPECT_EQ(state_->tokens->find(*second), (ControlTokenEntry{"w2", "pty-2", false}));
  control_window_closed(*state_, "main");
  EXPECT_TRUE(state_->tokens->find(*second));

  // Switched off: terminals get nothing, the hook variables included.
  set_enabled(false);
  EnvList off;
  EXPECT_FALSE(attach_control_env(*state_, "main", off));
  apply_zsh_hook_env(*state_, "/usr/bin/zsh", off);
  EXPECT_TRUE(off.empty());
  EXPECT_EQ(prepend_launcher_dir(*state_, "/usr/bin"), "/usr/bin");
}

class TerminalLinkPtyTest : public q7::test::PtyFixture {};

TEST_F(TerminalLinkPtyTest, ATerminalReachesTheEndpointThroughItsLauncher) {
  q7::test::TempDir control_dir;
  ControlOptions options;
  options.control_folder = control_dir.path() / "control";
  options.version = "1.1.3";
  options.hooks.write_cli_launcher = [](const fs::path& folder) {
    return write_cli_launcher(folder, q7::test::desktop_binary().string());
  };
  auto control = load_control_settings(options);
  set_control_windows(*control, std::make_shared<test::FakeWindows>());
  ASSERT_TRUE(start_control_server(control));

  commands_.clear();
  PtyHost host;
  auto link = std::make_shared<ControlTerminalLink>();
  link->connect(control);
  host.control = link;
  state_ = std::make_unique<PtyState>(std::move(host));
  commands_ = pty_commands(*state_);

  auto [recorder, channel_value] = channel();
  std::string id = spawn(recorder, channel_value);
  ASSERT_FALSE(id.empty());
  write(id, "echo \"T=$Q7_TERMINAL:${Q7_CONTROL_TOKEN:+set}\"; q7 status; exit\n");
  ASSERT_TRUE(recorder->wait_for_exit(std::chrono::seconds(10))) << recorder->text();
  std::string text = recorder->text();
  EXPECT_NE(text.find("T=1:set"), std::string::npos) << text;
  EXPECT_NE(text.find("is running (protocol 1). You are: terminal (terminal " + id + ")"), std::string::npos) << text;
  // The terminal's exit revoked its token.
  EXPECT_EQ(control->tokens->size(), 0u);
  stop_control_server(*control);
}

}  // namespace
}  // namespace q7::control
