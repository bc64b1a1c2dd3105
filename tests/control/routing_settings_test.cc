// Agent settings through the real server: the settings file, saving it, and the hidden actions of headless mode.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "agent_fixture.h"
#include "control/actions_internal.h"
#include "control/headless_ops_internal.h"
#include "control/lifecycle_internal.h"

namespace q7::control {
namespace {

using namespace std::chrono_literals;

// A settings file counts as a whole: one bad value discards the good ones beside it. In the fifth
// case "sometimes" is no known mode, so `external` stays false although the file sets it to true.
// A repeated key is bad even when both values agree, and null is not the same as leaving the key
// out. Unknown keys do no harm.
TEST_F(AgentTest, SettingsFileKeysDefaultAndBadValuesSpoilTheWholeFile) {
  // The fixture's server uses the folder that the loop deletes and rebuilds, so it has to stop
  // first.
  stop_control_server(*state_);
  struct Case {
    const char* text;
    // The fields are enabled, external and confirm, in that order; the defaults are true, false
    // and kNone.
    Config config;
    bool notice;
  } cases[] = {
      {R"({"confirm": "changes"})", Config{true, false, ConfirmMode::kChanges}, false},
      {R"({"external": true, "other": [1]})", Config{true, true, ConfirmMode::kNone}, false},
      {R"({"enabled": "yes"})", Config{}, true},
      {R"({"enabled": false, "enabled": false})", Config{}, true},
      {R"({"confirm": "sometimes", "external": true})", Config{}, true},
      {R"({"external": null})", Config{}, true},
      {"[true]", Config{}, true},
  };
  for (const auto& c : cases) {
    // Clears whatever the case before left behind, since loading a bad file changes the folder.
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    q7::test::write_text(folder_ / "config.json", c.text);
    ControlOptions options;
    options.control_folder = folder_;
    auto state = load_control_settings(options);
    EXPECT_EQ(state->config, c.config) << c.text;
    EXPECT_EQ(state->config_notice.has_value(), c.notice) << c.text;
    // After a bad file is loaded, nothing stands under config.json any more; a good file stays in
    // place.
    EXPECT_EQ(std::filesystem::exists(folder_ / "config.json"), !c.notice) << c.text;
  }
}

TEST_F(AgentTest, SavingSettingsRestrictsTheFolderFirstAndClearsTheNotice) {
  // An empty patch after a damaged file: saved again, notice gone, endpoint untouched.
  q7::test::write_text(folder_ / "config.json", R"({"enabled":"yes"})");
  // The damaged file is read only when the settings load again, which the restart brings about.
  restart();
  ASSERT_TRUE(control_status(*state_)["configNotice"].is_string());
  std::string endpoint = control_status(*state_)["endpoint"];
  // An empty patch changes no setting but still goes through the whole save.
  auto saved = command("control_configure", Json{{"patch", Json::object()}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ((*saved)["configNotice"], nullptr);
  EXPECT_EQ((*saved)["endpoint"], endpoint);
  std::vector<std::string> keys;
  // Checked on the ordered record, because the plain Json type sorts its keys and would hide the
  // order. It is kept in a variable since `items()` only refers to it and must not outlive a
  // temporary.
  const OrderedJson record = control_status_record(*state_);
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"config", "running", "endpoint", "error", "configNotice", "cliPath",
                                            "exePath", "controlDir", "version", "protocolVersion", "windows",
                                            "terminalTokens", "paused"}));
  // The defaults are written out in full, with two spaces of indent and no line end after the
  // brace.
  EXPECT_EQ(q7::test::read_text(folder_ / "config.json"),
            "{\n  \"enabled\": true,\n  \"external\": false,\n  \"confirm\": \"none\"\n}");

  // A control folder that turned into a link elsewhere is refused before anything is written there.
  auto elsewhere = dir_ / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  // The real folder has to move away first, so that its name is free for the link.
  std::filesystem::rename(folder_, dir_ / "moved");
  std::filesystem::create_directory_symlink(elsewhere, folder_);
  // The command fails because the save is refused, yet the patch has been applied to the running
  // settings by then.
  auto refused = command("control_configure", Json{{"patch", Json{{"confirm", "changes"}}}});
  ASSERT_FALSE(refused);
  EXPECT_FALSE(std::filesystem::exists(elsewhere / "config.json"));
  EXPECT_EQ(control_status(*state_)["config"]["confirm"], "changes");  // kept in memory all the same
}

TEST_F(AgentTest, HeadlessActionsAnswerFirstAndLeaveNoTrace) {
  // State the hooks below report from and record into, so the test can steer the answers and count
  // what was triggered.
  struct Fakes {
    size_t busy = 2;
    bool ready = false;
    int installs = 0;
    int checks = 0;
    std::vector<int> levels;
    std::string pressure = "warning";
  };
  // Shared ownership: each hook holds a copy, so the state lives as long as the hooks do.
  auto fakes = std::make_shared<Fakes>();
  ControlHooks hooks;
  hooks.updates_status = [fakes]() -> std::optional<Json> {
    return Json{{"phase", "idle"}, {"checks", fakes->checks}};
  };
  // Counts before it reports completion, and completes from another thread. The answer to op
  // "check" must therefore already show `checks` as 1.
  hooks.check_for_update = [fakes](std::function<void()> done) {
    ++fakes->checks;
    std::thread(std::move(done)).detach();
  };
  hooks.count_busy_terminals = [fakes] { return fakes->busy; };
  hooks.update_ready = [fakes] { return fakes->ready; };
  hooks.install_update_soon = [fakes] { ++fakes->installs; };
  hooks.browser_ensure_loaded = []() -> std::expected<void, std::string> { return {}; };
  // Reports "warning" until the first relief has been recorded, then "normal", with the number of
  // reliefs as `freed`.
  hooks.collect_memory_report = [fakes](std::function<void(MemoryReport)> done) {
    MemoryReport report;
    report.pressure = fakes->levels.empty() ? fakes->pressure : "normal";
    report.freed = fakes->levels.size();
    done(report);
  };
  hooks.relieve_memory_pressure = [fakes](const MemoryReport&, int level, std::function<void()> done) {
    fakes->levels.push_back(level);
    done();
  };
  restart(hooks, /*headless=*/true);
  // Paused for the whole table, so every answer below also shows that the pause does not hold back
  // headless actions.
  ASSERT_TRUE(command("control_pause", Json{{"paused", true}}));
  // Taken after the pause, so that an entry written for the pause itself is not counted.
  const size_t entries_before = newest_entries_json(*state_, 2000).size();
  LineClient c = terminal("w3");
  auto png = (dir_ / "shot.png").string();
  // The rows run in order on shared state: both status rows expect 0 checks and must precede
  // "check". The path is judged before the window, and its extension exactly, so ".PNG" fails. A
  // window or op that is not text counts as not given. With two busy terminals a plain install
  // only reports them; `force` as the text "true" gets past that and stops at the update not being
  // ready.
  struct Case {
    const char* action;
    Json args;
    std::string answer;  // the result or the error, compact
  } cases[] = {
      {"headless.screenshot", Json{{"path", (dir_ / "shot.PNG").string()}},
       R"({"code":-32000,"message":"path: an absolute .png path is required"})"},
      {"headless.screenshot", Json{{"path", "shot.png"}, {"window", "nope"}},
       R"({"code":-32000,"message":"path: an absolute .png path is required"})"},
      {"headless.screenshot", Json{{"path", png}, {"window", "nope"}}, R"({"code":-32000,"message":"no window nope"})"},
      {"headless.screenshot", Json{{"path", png}, {"window", 7}},
       R"({"code":-32000,"message":"q7 UI screenshots are not available in this version of q7"})"},
      {"headless.updates", Json::object(), R"({"checks":0,"phase":"idle"})"},
      {"headless.updates", Json{{"op", 5}}, R"({"checks":0,"phase":"idle"})"},
      {"headless.updates", Json{{"op", "check"}}, R"({"checks":1,"phase":"idle"})"},
      {"headless.updates", Json{{"op", "Status"}}, R"({"code":-32000,"message":"unknown op Status"})"},
      {"headless.updates", Json{{"op", "install"}}, R"({"busy":2})"},
      {"headless.updates", Json{{"op", "install"}, {"force", "true"}},
       R"({"code":-32000,"message":"no update is ready"})"},
      {"headless.memory", Json{{"op", "nap"}},
       R"j({"code":-32000,"message":"unknown op nap (status | tick | pressure)"})j"},
      {"headless.memory", Json{{"op", "pressure"}},
       R"({"code":-32000,"message":"a fake memory pressure exists only in debug builds"})"},
      {"headless.memory", Json{{"op", "tick"}, {"__proto__", 1}}, ""},  // no argument guard either
  };
  for (const auto& k : cases) {
    Json answer = call(c, 1, k.action, k.args);
    Json got = answer.contains("result") ? answer["result"] : answer["error"];
    // An empty expectation skips the comparison; the tick row is judged by the recorded levels
    // after the loop.
    if (!k.answer.empty()) {
      EXPECT_EQ(to_compact(got), k.answer) << k.action << " " << k.args;
    }
  }
  // The one tick saw pressure "warning", which is level 1, and asked for one relief.
  EXPECT_EQ(fakes->levels, std::vector<int>{1});
  // Neither the busy answer nor the one without a ready update may start an install.
  EXPECT_EQ(fakes->installs, 0);
  fakes->ready = true;
  EXPECT_EQ(call(c, 2, "headless.updates", Json{{"op", "install"}, {"force", true}})["result"],
            Json::parse(R"({"installing":true})"));
  EXPECT_EQ(fakes->installs, 1);
  // Paused all along, and nothing was recorded.
  EXPECT_EQ(newest_entries_json(*state_, 2000).size(), entries_before);

  // Outside headless mode the same ids are ordinary actions: gated, recorded.
  restart(hooks, /*headless=*/false);
  // Paused again for the restarted server, so the refusal below comes from the pause.
  ASSERT_TRUE(command("control_pause", Json{{"paused", true}}));
  LineClient d = terminal("w3");
  EXPECT_EQ(call(d, 1, "headless.memory")["error"]["code"], -32009);
  // The refused call is recorded as well, and the newest entry comes first.
  EXPECT_EQ(newest_entries_json(*state_, 1)[0]["action"], "headless.memory");
}

// The actions the core answers itself refuse a text holding a NUL, as the window's commands do: a screenshot's
// path cut there was written as another file.
TEST_F(AgentTest, TheCoresOwnActionsRefuseATextHoldingANul) {
  // With a window that exists and a snapshot that succeeds, a screenshot could go through, so only
  // the check for NUL stands between the call and a written file.
  ControlHooks hooks;
  hooks.window_exists = [](std::string_view) { return true; };
  hooks.ui_snapshot = [](std::string_view) -> std::expected<std::string, std::string> { return std::string("png"); };
  restart(hooks, /*headless=*/true);
  LineClient c = terminal("w3");
  // The length is given because a string built from the bare literal would end at its first NUL
  // and be empty.
  const std::string nul("\0", 1);
  // The path that would be left if "shot", NUL, ".png" were cut at the NUL.
  const auto cut = dir_ / "shot";
  std::vector<std::string> ids;
  for (const auto& record : native_action_catalogue()) ids.push_back(record["id"]);
  // The headless ids are added by hand to those of the catalogue.
  for (const char* id : {"headless.screenshot", "headless.updates", "headless.memory"}) ids.push_back(id);
  // The NUL sits once in the path, once in another value and once in a key, since keys are checked
  // too.
  const Json shapes[] = {Json{{"path", cut.string() + nul + ".png"}}, Json{{"actor", "claude" + nul}},
                         Json{{"window", "main"}, {"op" + nul, "status"}}};
  int n = 0;
  for (const auto& id : ids) {
    for (const auto& args : shapes) {
      Json answer = call(c, ++n, id, args);
      EXPECT_EQ(answer["error"]["code"], -32602) << id << " " << answer;
      EXPECT_NE(answer["error"].value("message", "").find("holds a NUL character (U+0000)"), std::string::npos)
          << id << " " << answer;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(cut));
  EXPECT_EQ(call(c, ++n, "headless.screenshot", shapes[0])["error"]["message"],
            "args.path holds a NUL character (U+0000), which no path, file name, program argument or address may "
            "hold; nothing was done");
}

}  // namespace
}  // namespace q7::control
