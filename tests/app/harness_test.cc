// q7-harness end to end: the real tool, JSON lines in and out.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "fs/listing.h"
#include "support/harness_client.h"
#include "support/harness_process.h"
#include "support/test_env.h"
#include "util/process.h"

namespace q7 {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(Harness, AnswersEachLineInOrderWithEventsBetween) {
  auto run = test::run_harness({
      R"({"id":1,"cmd":"platform_caps"})",
      R"({"id":2,"cmd":"git_nope","args":{}})",
      R"(not json)",
      R"({"id":3,"ctl":"open_window","label":"w2"})",
      R"({"id":4,"ctl":"focus","win":"w2"})",
      R"({"id":5,"ctl":"second_launch","args":["q7-desktop","q7://settings/voice"]})",
      R"({"id":6,"ctl":"close_window","label":"w2"})",
      R"({"id":7,"ctl":"labels"})",
      R"({"id":8,"cmd":"platform_caps","origin":"https://example.com"})",
      R"({"id":9,"ctl":"wait","ms":20})",
      R"({"id":10,"ctl":"advance_clock","ms":1000})",
  });
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::vector<json> answers;
  for (const auto& line : run.lines) {
    if (line.contains("id")) answers.push_back(line);
  }
  ASSERT_EQ(answers.size(), 11u) << run.err;
  EXPECT_EQ(answers[0]["id"], 1);
  EXPECT_EQ(answers[0]["ok"]["os"], "linux");
  EXPECT_EQ(answers[1], (json{{"id", 2}, {"err", "Command git_nope not found"}}));
  EXPECT_TRUE(answers[2]["id"].is_null());
  EXPECT_TRUE(answers[2]["err"].get<std::string>().starts_with("bad input line"));
  for (int i = 3; i < 11; ++i) EXPECT_EQ(answers[i]["id"], i == 3 ? 3 : i) << answers[i].dump();
  auto menu = test::events_named(run, "menu");
  ASSERT_EQ(menu.size(), 1u);
  EXPECT_EQ(menu[0], (json{{"event", "menu"}, {"win", "w2"}, {"payload", "settings:voice"}}));
  EXPECT_EQ(test::answer_of(run, 7)->at("ok"), json::array({"main"}));
  EXPECT_TRUE(test::answer_of(run, 8)->contains("err"));
}

// A listing is an answer the area writes itself: its line carries those bytes as they were written.
TEST(Harness, AWrittenAnswerKeepsItsBytesOnTheLine) {
  test::TempDir project;
  test::write_text(project.path() / "b.md", "# b\n");
  test::write_text(project.path() / "src" / "a.cc", "int a;\n");
  std::string root = std::filesystem::canonical(project.path()).string();
  std::string root_json = json(root).dump();
  auto run = test::run_harness({R"({"id":1,"cmd":"project_open","args":{"path":)" + root_json + "}}",
                                R"({"id":2,"cmd":"project_list","args":{"root":)" + root_json + "}}"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::string expected = "{\"id\":2,\"ok\":" + list_project_tree_json(root) + "}\n";
  EXPECT_NE(run.out.find("\n" + expected), std::string::npos) << run.out;
  EXPECT_EQ(test::answer_of(run, 2)->at("ok")["entries"].size(), 3u);
}

// A line the strict reader refuses still gets its one answer, under its id whenever a repaired copy tells it: a
// client waiting for that id would otherwise wait for ever. A lone surrogate escape (a string cut inside an emoji)
// is no refusal: it is read as U+FFFD.
TEST(Harness, EveryLineGetsOneAnswerUnderItsIdEvenWhenItIsNoJson) {
  struct Case {
    int id;
    std::string line;
    bool refused;
  };
  const std::vector<Case> cases = {
      {1, R"({"id":1,"cmd":"kv_load","args":{"key":"x\ud800y"}})", false},
      {2, R"({"id":2,"cmd":"kv_load","args":{"key":"x\udc00y"}})", false},
      {3, R"({"id":3,"cmd":"kv_load","args":{"key":"\ud800\u0041"}})", false},
      {4, R"({"id":4,"cmd":"kv_load","args":{"k\ud800":"x"}})", false},
      {5, "{\"id\":5,\"cmd\":\"kv_load\",\"args\":{\"key\":\"x\xed\xa0\x80y\"}}", true},
      {6, "{\"id\":6,\"cmd\":\"kv_load\",\"args\":{\"key\":\"x\ty\"}}", true},
      {7, std::string(R"({"id":7,"cmd":"kv_load","args":{"key":"x)") + '\0' + R"(y"}})", true},
      {8, R"({"id":8,"cmd":"kv_load","args":{"key":"\ud83d\ude00"}})", false},
      {9, R"({"id":9,"cmd":"kv_load","args":{"key":"\\ud800"}})", false},  // a backslash, then letters
      {10, R"({"id":10,"ctl":"wait","ms":1,"x":"\ud800"})", false},
      // Refused for another fault, with a lone surrogate beside it: still answered under its id.
      {12, "{\"id\":12,\"cmd\":\"kv_load\",\"args\":{\"key\":\"\\ud800\tx\"}}", true},
  };
  std::vector<std::string> input;
  for (const auto& c : cases) input.push_back(c.line);
  input.push_back(R"({"id":11,"cmd":"kv_load","args":{"key":"after"}})");
  auto run = test::run_harness(input);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  size_t answers = 0;
  for (const auto& line : run.lines) answers += line.contains("id");
  EXPECT_EQ(answers, input.size()) << run.out;
  for (const auto& c : cases) {
    auto answer = test::answer_of(run, c.id);
    ASSERT_TRUE(answer) << c.line << "\n" << run.out;
    std::string error = answer->value("err", "");
    EXPECT_EQ(error.starts_with("bad input line: syntax error"), c.refused) << c.line << " -> " << answer->dump();
  }
  EXPECT_EQ(test::answer_of(run, 11)->at("ok"), nullptr);
}

// A path holding a NUL is refused: the system calls would see only the part before it, another file.
TEST(Harness, FileCommandsRefuseAPathHoldingANul) {
  test::TempDir dir;
  const auto project = std::filesystem::canonical(dir.path());
  test::write_text(project / "a" / "inside.txt", "kept");
  test::write_text(project / "b.txt", "b");
  test::write_text(project / "c.txt", "c");
  const std::string root = json(project.string()).dump();
  auto run = test::run_harness({
      R"({"id":1,"cmd":"project_open","args":{"path":)" + root + "}}",
      R"({"id":2,"cmd":"fs_trash","args":{"root":)" + root + R"(,"path":"a\u0000zzz"}})",
      R"({"id":3,"cmd":"fs_rename","args":{"root":)" + root + R"(,"from":"b.txt\u0000x","to":"d.txt"}})",
      R"({"id":4,"cmd":"fs_write_text","args":{"root":)" + root + R"(,"path":"c.txt\u0000.sh","content":"x"}})",
      R"({"id":5,"cmd":"fs_read_text","args":{"root":)" + root + R"(,"path":"c.txt\u0000zz"}})",
      R"({"id":6,"cmd":"fs_write_text","args":{"root":)" + root + R"(,"path":"e.txt","content":"x\u0000y"}})",
  });
  ASSERT_EQ(run.exit_code, 0) << run.err;
  for (int id = 2; id <= 5; ++id) {
    auto answer = test::answer_of(run, id);
    ASSERT_TRUE(answer) << run.out;
    EXPECT_NE(answer->value("err", "").find("holds a NUL character (U+0000)"), std::string::npos) << answer->dump();
  }
  EXPECT_EQ(test::read_text(project / "a" / "inside.txt"), "kept");
  EXPECT_EQ(test::read_text(project / "b.txt"), "b");
  EXPECT_EQ(test::read_text(project / "c.txt"), "c");
  EXPECT_FALSE(std::filesystem::exists(project / "d.txt"));
  EXPECT_EQ(test::read_text(project / "e.txt"), std::string("x\0y", 3));
}

TEST(Harness, WebLinksOfALaunchWaitForTheWindowsBrowser) {
  auto run = test::run_harness({
      R"({"id":1,"ctl":"second_launch","args":["q7-desktop","https://example.com/a?b=1","ftp://example.com/f",)"
      R"("notes.txt","http://127.0.0.1:8080/b"]})",
      R"({"id":2,"cmd":"browser_incoming_take","win":"main"})",
      R"({"id":3,"cmd":"browser_incoming_take","win":"main"})",
  });
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(test::events_named(run, "browser:incoming").size(), 1u) << run.out;
  EXPECT_EQ(test::answer_of(run, 2)->at("ok"),
            (json{{"links", {"https://example.com/a?b=1", "http://127.0.0.1:8080/b"}}, {"files", json::array()}}));
  EXPECT_EQ(test::answer_of(run, 3)->at("ok"), (json{{"links", json::array()}, {"files", json::array()}}));
}

TEST(Harness, KeysOfOrderedAnswersStayInOrder) {
  auto run = test::run_harness({R"({"id":1,"cmd":"app_perf"})"});
  ASSERT_EQ(run.exit_code, 0);
  ASSERT_EQ(run.lines.size(), 1u);
  auto perf = run.lines[0]["ok"];
  EXPECT_TRUE(perf["setupMs"].is_number());
  EXPECT_TRUE(perf["uptimeMs"].is_number());
}

TEST(Harness, HeadlessHarnessWritesTheMarker) {
  test::TempDir home;
  auto run = test::run_harness({R"({"id":1,"ctl":"open_window","label":"w2"})"},
                               {{"Q7_HEADLESS", "1"}, {"Q7_HEADLESS_HOME", home.path().string()}});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  auto marker = test::read_text(home / "headless.json");
  EXPECT_TRUE(marker.starts_with(R"({"controlDir":)")) << marker;
}

TEST(Harness, ClosingTheLastWindowOfAProjectClosesIt) {
  test::TempDir project;
  test::write_text(project / "a.txt", "hello");
  std::string root = project.path().string();
  auto read = [&](int id, const std::string& win) {
    return json{{"id", id}, {"win", win}, {"cmd", "fs_read_text"}, {"args", {{"root", root}, {"path", "a.txt"}}}}
        .dump();
  };
  auto run = test::run_harness({
      R"({"id":1,"ctl":"open_window","label":"w2"})",
      json{{"id", 2}, {"win", "w2"}, {"cmd", "project_open"}, {"args", {{"path", root}}}}.dump(),
      read(3, "w2"),
      R"({"id":4,"ctl":"close_window","label":"w2"})",
      read(5, "main"),
  });
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(test::answer_of(run, 2)->contains("ok")) << run.lines.size();
  EXPECT_TRUE(test::answer_of(run, 3)->contains("ok")) << test::answer_of(run, 3)->dump();
  EXPECT_EQ(test::answer_of(run, 5)->value("err", ""), "project not open: " + root);
}

TEST(HarnessQuit, WithoutReadyWindowsNoFlushAndTheEndpointFileGoes) {
  test::TempDir dir;
  auto control = dir / "control";
  std::filesystem::create_directories(control);
  std::filesystem::permissions(control, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  test::write_text(control / "config.json", R"({"enabled":true,"external":false,"confirm":"none"})");
  auto run = test::run_harness(
      {
          R"({"id":0,"ctl":"wait","ms":1000})",
          R"({"id":1,"cmd":"control_configure","args":{"patch":{}}})",
          R"({"id":2,"cmd":"app_menu_pick","args":{"id":"quit"}})",
          R"({"id":3,"ctl":"wait","ms":2000})",
          R"({"id":4,"cmd":"platform_caps"})",
      },
      {{"Q7_CONTROL_DIR", control.string()}});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(test::answer_of(run, 1)->at("ok").value("running", false), true) << test::answer_of(run, 1)->dump();
  EXPECT_EQ(test::answer_of(run, 2)->at("ok"), nullptr);
  EXPECT_TRUE(test::events_named(run, "app:flush").empty());
  EXPECT_FALSE(test::answer_of(run, 4)) << "the application ended before";
  EXPECT_FALSE(std::filesystem::exists(control / "endpoint.json"));
}

TEST(HarnessQuit, AQuitThatEndsWhileTheHarnessIsIdleEndsItWithoutFurtherInput) {
  // The quit round's last step reaches the main thread after the answer, while nothing more is written; standard
  // input stays open for three seconds (room on a loaded machine), then a late line comes that the ended harness
  // never answers.
  ProcessSpec spec;
  spec.argv = {"/bin/sh",
               "-c",
               R"({ printf '%s\n' "$1"; sleep 3; printf '%s\n' "$2"; } | "$0")",
               (q7::test::bin_dir() / "q7-harness").string(),
               R"({"id":1,"cmd":"app_menu_pick","args":{"id":"quit"}})",
               R"({"id":2,"cmd":"platform_caps"})"};
  spec.timeout = 20s;
  auto run = run_process(spec);
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->exit_code, 0) << run->err;
  EXPECT_NE(run->out.find(R"({"id":1,"ok":null})"), std::string::npos) << run->out;
  EXPECT_EQ(run->out.find(R"("id":2)"), std::string::npos) << "the harness ended before the late line";
}

TEST(HarnessQuit, ReadyWindowsFlushAndTheirAnswerEndsTheWait) {
  auto run = test::run_harness({
      R"({"id":1,"cmd":"window_quit_ready"})",
      R"({"id":2,"cmd":"app_menu_pick","args":{"id":"quit"}})",
      R"({"id":3,"ctl":"wait","ms":50})",
      R"({"id":4,"cmd":"window_flushed","args":{"round":1,"unsaved":[]}})",
      R"({"id":5,"ctl":"wait","ms":2500})",
      R"({"id":6,"cmd":"platform_caps"})",
  });
  EXPECT_EQ(run.exit_code, 0) << run.err;
  auto flush = test::events_named(run, "app:flush");
  ASSERT_EQ(flush.size(), 1u);
  EXPECT_EQ(flush[0], (json{{"event", "app:flush"}, {"win", "main"}, {"payload", 1}}));
  EXPECT_FALSE(test::answer_of(run, 6));
}

TEST(HarnessQuit, HeadlessWithABusyTerminalQuitsWithoutAsking) {
  test::TempDir home;
  test::TempDir project;
  std::string root = project.path().string();
  auto install = [](int id) {
    return json{{"id", id}, {"cmd", "updates_install"}, {"args", {{"force", false}, {"whenIdle", false}}}}.dump();
  };
  auto run = test::run_harness(
      {
          json{{"id", 1}, {"cmd", "project_open"}, {"args", {{"path", root}}}}.dump(),
          json{{"id", 2},
               {"cmd", "pty_spawn"},
               {"args", {{"root", root}, {"cols", 80}, {"rows", 24}, {"onData", {{"$chan", 1}}}}}}
              .dump(),
          R"({"id":3,"ctl":"wait","ms":300})",
          install(4),  // the shell at its prompt is not busy
          json{{"id", 5}, {"cmd", "pty_write"}, {"args", {{"id", "pty-1"}, {"data", "sleep 30\n"}}}}.dump(),
          R"({"id":6,"ctl":"wait","ms":700})",
          install(7),
          R"({"id":8,"cmd":"app_menu_pick","args":{"id":"quit"}})",
          R"({"id":9,"ctl":"wait","ms":2000})",
          R"({"id":10,"cmd":"platform_caps"})",
      },
      {{"Q7_HEADLESS", "1"}, {"Q7_HEADLESS_HOME", home.path().string()}});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  ASSERT_TRUE(test::answer_of(run, 2) && test::answer_of(run, 2)->contains("ok")) << run.err;
  EXPECT_EQ(test::answer_of(run, 4), (json{{"id", 4}, {"err", "no update is ready"}}));
  EXPECT_EQ(test::answer_of(run, 7),
            (json{{"id", 7}, {"ok", {{"busy", 1}, {"programs", {"sleep"}}, {"scheduled", false}}}}));
  EXPECT_NE(run.err.find("q7 headless: not doing the quit confirmation (quitting)\n"), std::string::npos) << run.err;
  EXPECT_FALSE(test::answer_of(run, 10));
}

// As in q7-desktop, the quit menu and SIGTERM, SIGINT and SIGHUP end every terminal with its process tree,
// programs that left the terminal's session included, before the harness ends; so does the end of its input.
TEST(HarnessQuit, EveryExitRoadEndsTerminalTrees) {
  constexpr int kEndOfInput = -1;
  const std::vector<std::pair<int, std::string>> roads = {
      {0, "menu quit"}, {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}, {kEndOfInput, "end of input"}};
  int round = 0;
  for (const auto& [signal, name] : roads) {
    SCOPED_TRACE(name);
    test::TempDir dir;
    test::TempDir project;
    test::HarnessProcess harness(dir / "control");
    std::string root = project.path().string();
    harness.send(json{{"id", 1}, {"cmd", "project_open"}, {"args", {{"path", root}}}});
    ASSERT_TRUE(harness.answer(1, 10s));
    harness.send(json{{"id", 2},
                      {"cmd", "pty_spawn"},
                      {"args", {{"root", root}, {"cols", 80}, {"rows", 24}, {"onData", {{"$chan", 1}}}}}});
    auto spawned = harness.answer(2, 10s);
    ASSERT_TRUE(spawned && spawned->contains("ok")) << (spawned ? spawned->dump() : "no answer");
    // Unusual sleep lengths name the programs of this test and round alone.
    std::string marker = std::to_string(100000 + ::getpid() % 50000) + std::to_string(++round);
    std::string data = "setsid sleep " + marker + "1 & nohup sleep " + marker + "2 >/dev/null 2>&1 & disown\n";
    harness.send(json{{"id", 3}, {"cmd", "pty_write"}, {"args", {{"id", (*spawned)["ok"]["id"]}, {"data", data}}}});
    ASSERT_TRUE(harness.answer(3, 10s));
    auto running = [&](const std::string& seconds) {
      return run_process({.argv = {"pgrep", "-f", "sleep " + seconds}}).value().exit_code == 0;
    };
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!(running(marker + "1") && running(marker + "2")) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(running(marker + "1") && running(marker + "2"));

    if (signal == 0) {
      harness.send(json{{"id", 4}, {"cmd", "app_menu_pick"}, {"args", {{"id", "quit"}}}});
    } else if (signal == kEndOfInput) {
      harness.close_input();
    } else {
      ASSERT_EQ(::kill(harness.pid(), signal), 0);
    }
    EXPECT_EQ(harness.wait_exit(30s), 0);
    deadline = std::chrono::steady_clock::now() + 5s;
    while ((running(marker + "1") || running(marker + "2")) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_FALSE(running(marker + "1"));
    EXPECT_FALSE(running(marker + "2"));
    (void)run_process({.argv = {"pkill", "-f", "sleep " + marker}});  // what a failed round left behind
  }
}

}  // namespace
}  // namespace q7
