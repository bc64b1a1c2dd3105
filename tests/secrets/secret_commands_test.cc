#include "secrets/secret_commands.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/app_dirs.h"
#include "platform/dirs.h"
#include "secrets/agent_reach.h"
#include "secrets/fake_keychain.h"
#include "support/test_env.h"
#include "util/utf8.h"

namespace q7 {
namespace {

namespace fs = std::filesystem;

struct RecordingSink final : EventSink {
  std::vector<std::pair<std::string, Json>> events;
  void emit(std::string_view event, const OrderedJson& payload) override { events.emplace_back(event, payload); }
  void emit_to(std::string_view, std::string_view event, const OrderedJson& payload) override {
    events.emplace_back(event, payload);
  }
};

class SecretCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("Q7_SECRETS_BACKEND", "file", 1);
    call_.window = "main";
    call_.events = sink_;
  }

  CommandResult run(const std::string& name, const Json& args) {
    for (const auto& command : table_) {
      if (command.name == name) {
        EXPECT_EQ(command.mode, CommandMode::kSpawned);
        return command.body(call_, args);
      }
    }
    return std::unexpected("no such command " + name);
  }

  std::shared_ptr<test::FakeKeychain> keychain_ = std::make_shared<test::FakeKeychain>();
  SecretStore store_{keychain_};
  CommandTable table_ = secret_commands(store_);
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  CallContext call_;
};

TEST_F(SecretCommandsTest, SetListAndRemoveProviderSecrets) {
  auto set = run("secret_set", {{"provider", "voice.openai"}, {"value", "sk-abc"}});
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(*set, nullptr);
  ASSERT_EQ(sink_->events.size(), 1u);
  EXPECT_EQ(sink_->events[0].first, "secrets:changed");
  EXPECT_EQ(sink_->events[0].second, nullptr);

  ASSERT_TRUE(store_.put(*app_config_dir(), "oauth.github", "token"));
  ASSERT_TRUE(store_.put(*app_config_dir(), "forge.gitlab", "token"));
  auto listed = run("secret_list", Json::object());
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, Json::array({"voice.openai"}));

  auto removed = run("secret_set", {{"provider", "voice.openai"}, {"value", nullptr}});
  ASSERT_TRUE(removed);
  EXPECT_EQ(*run("secret_list", Json::object()), Json::array());
  ASSERT_TRUE(run("secret_set", {{"provider", "deepgram"}}));
  EXPECT_EQ(sink_->events.size(), 3u);
}

TEST_F(SecretCommandsTest, RefusedIdsAndArgumentsEmitNothing) {
  ASSERT_TRUE(run("secret_set", {{"provider", std::string(64, 'p')}, {"value", "v"}}));
  sink_->events.clear();
  for (const std::string& id : {std::string(65, 'p'), std::string(), std::string("a b"), std::string("a/b"),
                                std::string("oauth.github"), std::string("forge.x")}) {
    auto set = run("secret_set", {{"provider", id}, {"value", "v"}});
    ASSERT_FALSE(set) << id;
    EXPECT_EQ(set.error(), "invalid provider id: " + id);
  }
  auto missing = run("secret_set", {{"value", "v"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "invalid args `provider` for command `secret_set`: command secret_set missing required key provider");
  auto mistyped = run("secret_set", {{"provider", "p"}, {"value", 5}});
  ASSERT_FALSE(mistyped);
  EXPECT_TRUE(mistyped.error().starts_with("invalid args `value` for command `secret_set`")) << mistyped.error();
  EXPECT_TRUE(sink_->events.empty());
}

TEST_F(SecretCommandsTest, LockedKeychainIsToldInTheAnswer) {
  ::unsetenv("Q7_SECRETS_BACKEND");
  keychain_->locked = true;
  auto set = run("secret_set", {{"provider", "openai"}, {"value", "sk-hidden-value"}});
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(*set, std::string(kStoredInFileNotice));
  EXPECT_EQ(set->dump().find("sk-hidden-value"), std::string::npos);
  ASSERT_EQ(sink_->events.size(), 1u);
  EXPECT_EQ(sink_->events[0].second, nullptr);
}

TEST_F(SecretCommandsTest, HolderSaysWhichStoreKeepsACodeHostTokenAndWhatThatMeans) {
  ::unsetenv("Q7_SECRETS_BACKEND");
  const auto folder = *app_config_dir();
  auto holder = [&] { return *run("secret_holder", {{"key", "forge.acct1"}}); };
  EXPECT_EQ(holder()["store"], nullptr);

  ASSERT_TRUE(store_.put(folder, "forge.acct1", "ghp-in-keychain"));
  EXPECT_EQ(holder()["store"], "keychain");

  keychain_->locked = true;
  ASSERT_EQ(*store_.put(folder, "forge.acct1", "ghp-hidden-value"), PutOutcome::kStoredInFile);
  const Json answer = holder();
  EXPECT_EQ(answer["store"], "file");
  const std::string note = answer["note"].get<std::string>();
  EXPECT_NE(note.find((folder / "secrets.json").string()), std::string::npos) << note;
  EXPECT_NE(note.find((folder / "secrets.key").string()), std::string::npos) << note;
  EXPECT_NE(note.find("anyone who can read your files"), std::string::npos) << note;
  EXPECT_EQ(answer.dump().find("ghp-hidden-value"), std::string::npos);

  EXPECT_FALSE(run("secret_holder", Json::object()));
}

// The one rule of what agents may name, over a project root and a path as agents' calls give them: q7's own
// folders and the places that let programs in are refused through any root, link or "..", the project's own
// files pass.
TEST_F(SecretCommandsTest, AgentReachRefusesQ7sFoldersKeysAndAutostartThroughAnyRoad) {
  const fs::path home = platform::user_home().value();
  const fs::path config = app_config_dir().value();
  const fs::path data = app_data_dir().value();
  const fs::path cache = app_cache_dir().value();
  test::write_text(config / "settings.json", "{}");
  test::write_text(data / "control/config.json", "{}");
  test::write_text(cache / "x", "");
  test::write_text(home / ".ssh/id_ed25519", "k");
  test::write_text(home / "proj/notes.txt", "n");
  const fs::path config_home = platform::config_home().value();
  fs::create_directories(config_home / "autostart");
  // A link inside a root that leads to q7's control folder (one that leads out of the root is the guard's).
  fs::create_symlink(data / "control", data.parent_path() / "ctl");
  const std::string proj = (home / "proj").string();
  const std::string dot_config = config.parent_path().string();
  const std::string data_home = data.parent_path().string();
  struct Case {
    Json item;
    const char* refusal;  // a part of the refusal; null: allowed
  };
  const std::vector<Case> cases = {
      {{{"root", dot_config}, {"path", "com.vellumcore.q7/settings.json"}}, "q7's settings folder"},
      {{{"root", config.string()}, {"path", "settings.json"}}, "q7's settings folder"},
      {{{"root", data_home}, {"path", "ctl/config.json"}}, "q7's"},
      {{{"root", data_home}, {"path", "ctl"}}, "q7's"},
      {{{"root", proj}, {"path", "../.local/share/com.vellumcore.q7/x"}}, "path outside project"},
      {{{"path", (home / "proj/../.local/share/com.vellumcore.q7/control/endpoint.json").string()}}, "control token"},
      {{{"path", (data / "workspaces").string()}}, "q7's data folder"},
      {{{"path", (cache / "x").string()}}, "q7's cache folder"},
      {{{"root", home.string()}, {"path", ".ssh/id_ed25519"}}, "an SSH private key"},
      {{{"root", home.string()}, {"path", ".ssh/authorized_keys"}}, "allowed to log in"},
      {{{"root", config_home.string()}, {"path", "autostart/evil.desktop"}}, "autostart folder"},
      {{{"root", proj}, {"path", "notes.txt"}}, nullptr},
      {{{"root", proj}, {"path", ""}}, nullptr},
      {{{"root", dot_config}, {"path", ""}}, nullptr},  // a folder that holds q7's is not itself refused
      {{{"root", home.string()}, {"path", ".ssh/known_hosts"}}, nullptr},
  };
  Json items = Json::array();
  for (const auto& c : cases) items.push_back(c.item);
  auto answer = run("fs_agent_reach", {{"paths", items}});
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_EQ(answer->size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Json& verdict = (*answer)[i];
    if (cases[i].refusal == nullptr) {
      EXPECT_TRUE(verdict.is_null()) << cases[i].item.dump() << ": " << verdict.dump();
    } else {
      EXPECT_NE(verdict.dump().find(cases[i].refusal), std::string::npos) << cases[i].item.dump() << ": " << verdict;
    }
  }
  auto bad = run("fs_agent_reach", {{"paths", Json::array({"not an object"})}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("invalid args `paths[0]` for command `fs_agent_reach`")) << bad.error();
}

// The places whose contents the user's own programs run later: read as any file, never changed by an agent,
// through any root or link; and a path that leaves its root is refused as the call's body refuses it.
TEST_F(SecretCommandsTest, AgentReachKeepsThePlacesThatStartProgramsFromChangesAndPathsInsideTheirRoot) {
  const fs::path home = platform::user_home().value();
  const fs::path config_home = platform::config_home().value();
  for (const char* file : {".bashrc", ".ssh/config", ".aws/config", "proj/notes.txt", "outside/x"}) {
    test::write_text(home / file, "x");
  }
  test::write_text(config_home / "git/config", "[core]\n");
  fs::create_directories(config_home / "systemd/user");
  fs::create_directories(home / ".local/bin");
  fs::create_symlink(home / "outside", home / "proj/out");
  fs::create_symlink(config_home / "git", home / "proj/gitconf");
  const std::string proj = (home / "proj").string();
  struct Case {
    Json item;
    bool change;
    const char* refusal;  // a part of the refusal; null: allowed
  };
  const std::vector<Case> cases = {
      {{{"root", config_home.string()}, {"path", "git/config"}}, true, "git's configuration folder"},
      {{{"root", config_home.string()}, {"path", "git/config"}}, false, nullptr},
      {{{"root", config_home.string()}, {"path", "systemd/user/evil.service"}}, true, "the user's services"},
      {{{"root", config_home.string()}, {"path", "environment.d/path.conf"}}, true, "log-in environment"},
      {{{"root", config_home.string()}, {"path", "fish/config.fish"}}, true, "shell start-up file"},
      {{{"root", config_home.string()}, {"path", "fish/conf.d/x.fish"}}, true, "fish's start-up folder"},
      {{{"root", config_home.string()}, {"path", ""}}, true, nullptr},
      {{{"root", config_home.string()}, {"path", "other/settings.ini"}}, true, nullptr},
      {{{"path", (home / ".bashrc").string()}}, true, "shell start-up file"},
      {{{"path", (home / ".bashrc").string()}}, false, nullptr},
      {{{"path", (home / ".ssh/config").string()}}, true, "SSH's configuration"},
      {{{"path", (home / ".aws/config").string()}}, true, "AWS configuration"},
      {{{"path", (home / ".gitconfig").string()}}, true, "git's configuration"},
      {{{"path", (home / ".local/bin/ls").string()}}, true, "on the user's PATH"},
      {{{"path", (home / "bin").string()}}, true, "on the user's PATH"},
      {{{"root", proj}, {"path", "gitconf/config"}}, true, "git's configuration folder"},  // a link out leads there
      {{{"root", proj}, {"path", "out/x"}}, true, "path outside project"},
      {{{"root", proj}, {"path", "out/x"}}, false, "path outside project"},
      {{{"root", proj}, {"path", "../outside/x"}}, false, "path outside project"},
      {{{"root", proj}, {"path", "sub/../notes.txt"}}, true, nullptr},
      {{{"root", proj}, {"path", "new/file.txt"}}, true, nullptr},
      {{{"root", (home / "gone").string()}, {"path", "../x"}}, true, nullptr},  // no such root: the body says why
  };
  for (const auto& c : cases) {
    auto answer = run("fs_agent_reach", {{"paths", Json::array({c.item})}, {"change", c.change}});
    ASSERT_TRUE(answer) << answer.error();
    const Json& verdict = (*answer)[0];
    const std::string what = c.item.dump() + (c.change ? " (change)" : " (read)");
    if (c.refusal == nullptr) {
      EXPECT_TRUE(verdict.is_null()) << what << ": " << verdict.dump();
    } else {
      EXPECT_NE(verdict.dump().find(c.refusal), std::string::npos) << what << ": " << verdict;
    }
  }
  // Calls that do not say they only read are judged as changes.
  auto unsaid = run("fs_agent_reach", {{"paths", Json::array({{{"path", (home / ".bashrc").string()}}})}});
  ASSERT_TRUE(unsaid) << unsaid.error();
  EXPECT_TRUE((*unsaid)[0].is_string()) << unsaid->dump();
}

// One more place planted through the declaration is held as the listed ones are, for changes only.
TEST(AgentReach, APlaceAddedToTheDeclarationIsRefusedForChanges) {
  const fs::path config_home = platform::config_home().value();
  const ProgramStartPlace planted[] = {{ProgramStartPlace::Base::kConfigHome, "hooks", "a planted hooks folder", true}};
  const auto places = off_limits_places(planted);
  auto refusal = agent_reach_refusal(config_home / "hooks/pre-run", places, true);
  ASSERT_TRUE(refusal);
  EXPECT_NE(refusal->find("a planted hooks folder"), std::string::npos) << *refusal;
  EXPECT_NE(refusal->find("agents may read it but not change it"), std::string::npos) << *refusal;
  EXPECT_FALSE(agent_reach_refusal(config_home / "hooks/pre-run", places, false));
  EXPECT_FALSE(agent_reach_refusal(config_home / "hooks/pre-run", off_limits_places(), true));
  // The listed places are one table, each below the home or the configuration home.
  EXPECT_GE(program_start_places().size(), 20u);
}

TEST_F(SecretCommandsTest, ProtectedPathsAnswerOneEntryPerPath) {
  test::TempDir dir;
  test::write_text(dir / ".ssh/id_ed25519", "k");
  test::write_text(dir / "proj/.git-credentials", "x");
  auto answer = run("fs_secret_stores", {{"paths", {(dir / ".ssh/id_ed25519").string(), (dir / "readme").string()}},
                                         {"deep", {(dir / "proj").string()}}});
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_TRUE(answer->is_array());
  ASSERT_EQ(answer->size(), 3u);
  EXPECT_TRUE((*answer)[0].get<std::string>().find(": an SSH private key — secret stores are a hard limit") !=
              std::string::npos);
  EXPECT_TRUE((*answer)[1].is_null());
  EXPECT_TRUE((*answer)[2].get<std::string>().find(" holds ") != std::string::npos);

  // A path that is not UTF-8 is looked at by its bytes.
  test::write_text(dir / "caf\xE9/.ssh/id_ed25519", "k");
  auto exact =
      run("fs_secret_stores",
          {{"paths", Json::array({Json{{"raw", escape_raw_bytes((dir / "caf\xE9/.ssh/id_ed25519").string())}}})},
           {"deep", Json::array()}});
  ASSERT_TRUE(exact) << exact.error();
  ASSERT_EQ(exact->size(), 1u);
  EXPECT_TRUE((*exact)[0].is_string());

  auto both_empty = run("fs_secret_stores", {{"paths", Json::array()}, {"deep", Json::array()}});
  ASSERT_TRUE(both_empty);
  EXPECT_EQ(*both_empty, Json::array());
  auto missing = run("fs_secret_stores", {{"paths", Json::array()}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("invalid args `deep` for command `fs_secret_stores`"));
}

}  // namespace
}  // namespace q7
