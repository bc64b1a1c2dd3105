// What an agent may name, against the real q7-desktop in the confirmation mode "external" (nothing it asks about
// here): q7's control folder, a private key and a browser profile the user does not share are refused on the
// control endpoint, through `q7` and over MCP, and nothing is written, read or removed.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "cli/client_runner.h"
#include "desktop_fixture.h"
#include "line_client.h"
#include "mcp/mcp_process.h"
#include "published_endpoint.h"
#include "support/test_env.h"

namespace q7 {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kConfig = R"({"enabled":true,"external":true,"confirm":"external"})";

class ReachDesktopE2E : public test::DesktopTest {
 protected:
  std::vector<std::pair<std::string, std::string>> extra_env() override {
    control_ = dir_.path() / "control";
    project_ = dir_.path() / "proj";
    fs::create_directories(control_);
    fs::create_directories(project_ / ".ssh");
    fs::permissions(control_, fs::perms::owner_all, fs::perm_options::replace);
    test::write_text(control_ / "config.json", kConfig);
    test::write_text(project_ / ".ssh/id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----\nsecret\n");
    return agent_env();
  }
  void SetUp() override {
    DesktopTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto published = control::test::wait_for_published_endpoint(control_);
    ASSERT_TRUE(published) << "no control endpoint: " << app_->stderr_text();
    port_ = published->port;
    token_ = published->token;
    // The user's own project: the test folder that holds the control folder.
    auto opened = command("project_open", {{"path", dir_.path().string()}});
    ASSERT_TRUE(opened.contains("ok")) << opened.dump();
  }
  fs::path env_path(const std::string& name) const {
    for (const auto& [key, value] : agent_env()) {
      if (key == name) return value;
    }
    return {};
  }
  std::vector<std::pair<std::string, std::string>> agent_env() const {
    auto env = test::private_desktop_env();
    env.emplace_back("Q7_CONTROL_DIR", control_.string());
    env.emplace_back("Q7_SECRETS_BACKEND", "file");
    return env;
  }

  // One action on one road: its error message, or "" when it was not refused.
  std::string on_endpoint(const std::string& action, const json& args) {
    control::test::LineClient line(static_cast<uint16_t>(port_));
    auto hello = line.ask(json{{"id", 1}, {"method", "hello"}, {"params", {{"token", token_}}}}.dump());
    if (!hello.contains("result")) return "no hello: " + hello.dump();
    auto answer = line.ask(
        json{{"id", 2}, {"method", "actions.call"}, {"params", {{"action", action}, {"args", args}}}}.dump(), 60s);
    return answer.contains("error") ? answer["error"].value("message", "?") : "";
  }
  std::string on_cli(const std::string& action, const json& args) {
    auto ran = cli::test::run_q7({"run", action, "--args", args.dump()}, agent_env());
    return ran.code == 0 ? "" : ran.err + ran.out;
  }
  std::string on_mcp(const std::string& action, const json& args) {
    mcp::test::McpProcess mcp(agent_env());
    if (!mcp.ask(1, "initialize", json{{"clientInfo", {{"name", "reach"}, {"version", "1"}}}})) return "no initialize";
    auto answer =
        mcp.ask(2, "tools/call", json{{"name", "q7_run"}, {"arguments", {{"action", action}, {"args", args}}}});
    if (!answer) return "no answer";
    const json& result = (*answer)["result"];
    return result.value("isError", false) ? result.dump() : "";
  }
  void expect_refused_everywhere(const std::string& action, const json& args, const std::string& why) {
    for (auto [road, refusal] : {std::pair{"endpoint", on_endpoint(action, args)},
                                 std::pair{"q7", on_cli(action, args)}, std::pair{"MCP", on_mcp(action, args)}}) {
      EXPECT_NE(refusal.find(why), std::string::npos)
          << road << ": " << action << " " << args.dump() << ": " << refusal;
    }
  }

  test::TempDir dir_;
  fs::path control_;
  fs::path project_;
  int port_ = 0;
  std::string token_;
};

TEST_F(ReachDesktopE2E, TheControlFolderAKeyAndAProfileNotSharedAreOutOfReachOnEveryRoad) {
  // q7's own trust files: not as a project, not through a project that holds them, not by a link.
  expect_refused_everywhere("project.open", {{"path", control_.string()}}, "agent control folder");
  fs::create_symlink(control_, project_ / "ctl");
  const json forged = {{"confirm", "none"}, {"enabled", true}, {"external", true}};
  expect_refused_everywhere(
      "files.write", {{"root", dir_.path().string()}, {"path", "control/config.json"}, {"content", forged.dump()}},
      "agent control folder");
  expect_refused_everywhere("files.write",
                            {{"root", dir_.path().string()}, {"path", "proj/ctl/undo/forged.json"}, {"content", "{}"}},
                            "agent control folder");
  EXPECT_EQ(test::read_text(control_ / "config.json"), kConfig);
  EXPECT_FALSE(fs::exists(control_ / "undo/forged.json"));
  // The token and a private key are neither read nor shown.
  expect_refused_everywhere("files.read", {{"root", dir_.path().string()}, {"path", "control/endpoint.json"}},
                            "agent control token");
  expect_refused_everywhere("files.read", {{"root", dir_.path().string()}, {"path", "proj/.ssh/id_ed25519"}},
                            "SSH private key");
  expect_refused_everywhere("files.open", {{"root", dir_.path().string()}, {"path", "proj/.ssh/id_ed25519"}},
                            "SSH private key");

  // A profile the user keeps to themselves: neither renamed, cleared nor removed.
  auto added = agent({{"action", "profileAdd"}, {"name", "Private"}});
  ASSERT_TRUE(added.contains("ok")) << added.dump();
  const std::string id = added["ok"].value("result", added["ok"]).value("id", "");
  ASSERT_FALSE(id.empty()) << added.dump();
  auto kept = command("settings_set", {{"key", "browser.notSharedWithAgents"}, {"value", json::array({id})}});
  ASSERT_TRUE(kept.contains("ok")) << kept.dump();
  expect_refused_everywhere("browser.profileRemove", {{"id", id}}, "does not share");
  expect_refused_everywhere("browser.profileUpdate", {{"id", id}, {"name", "Mine now"}, {"default", true}},
                            "does not share");
  expect_refused_everywhere("browser.clearData", {{"session", {{"kind", "profile"}, {"id", id}}}}, "does not share");
  auto profiles = agent({{"action", "profiles"}});
  EXPECT_NE(profiles.dump().find(id), std::string::npos) << "the profile is still there: " << profiles.dump();
  EXPECT_NE(profiles.dump().find("Private"), std::string::npos) << profiles.dump();
}

// In "Risky things", where a run asks first: a write that would make the user's own programs run a command later
// is refused unasked on every road, through a folder opened as a project or a link in the user's project, while
// reading those files stays allowed.
TEST_F(ReachDesktopE2E, ThePlacesTheUsersProgramsStartFromAreReadButNeverChanged) {
  const fs::path home = env_path("HOME");
  const fs::path config_home = env_path("XDG_CONFIG_HOME");
  ASSERT_FALSE(home.empty() || config_home.empty());
  test::write_text(config_home / "git/config", "[user]\n\tname = Me\n");
  test::write_text(home / ".bashrc", "# mine\n");
  test::write_text(home / ".ssh/config", "Host *\n");
  fs::create_symlink(home / ".bashrc", project_ / "bashrc");
  fs::create_symlink(home / ".ssh", project_ / "ssh");
  // The configuration folder opened as a project is only a view: allowed, and nothing is asked in this mode.
  EXPECT_EQ(on_endpoint("project.open", {{"path", config_home.string()}}), "");
  const std::string root = config_home.string();
  const std::string planted = "[core]\n\tpager = touch " + (dir_.path() / "ran").string() + "\n";
  expect_refused_everywhere("files.write", {{"root", root}, {"path", "git/config"}, {"content", planted}},
                            "git's configuration folder");
  expect_refused_everywhere("files.write",
                            {{"root", root}, {"path", "systemd/user/q7-agent.service"}, {"content", "[Service]\n"}},
                            "the user's services");
  // One more place of the same table: fish's start-up folder.
  expect_refused_everywhere("files.write", {{"root", root}, {"path", "fish/conf.d/x.fish"}, {"content", "ls\n"}},
                            "fish's start-up folder");
  const std::string user_root = dir_.path().string();
  expect_refused_everywhere("files.write", {{"root", user_root}, {"path", "proj/bashrc"}, {"content", "touch x\n"}},
                            "a shell start-up file");
  expect_refused_everywhere("files.write",
                            {{"root", user_root}, {"path", "proj/ssh/config"}, {"content", "ProxyCommand x\n"}},
                            "SSH's configuration");
  EXPECT_EQ(test::read_text(config_home / "git/config"), "[user]\n\tname = Me\n");
  EXPECT_EQ(test::read_text(home / ".bashrc"), "# mine\n");
  EXPECT_EQ(test::read_text(home / ".ssh/config"), "Host *\n");
  EXPECT_FALSE(fs::exists(config_home / "systemd/user/q7-agent.service"));
  EXPECT_FALSE(fs::exists(config_home / "fish/conf.d/x.fish"));
  // Reading stays allowed; a link that leaves the project is refused by the gate as the body refuses it.
  EXPECT_EQ(on_endpoint("files.read", {{"root", root}, {"path", "git/config"}}), "");
  EXPECT_NE(on_endpoint("files.read", {{"root", user_root}, {"path", "proj/bashrc"}}).find("path outside project"),
            std::string::npos);
}

}  // namespace
}  // namespace q7
