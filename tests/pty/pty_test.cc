// Terminals on real pseudo-terminals, driven through the command table.
#include "pty/pty.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "pty/pty_internal.h"
#include "pty/screen_mirror.h"
#include "pty/transcript.h"
#include "pty_fixture.h"
#include "util/files.h"
#include "util/process.h"

extern char** environ;

namespace q7::test {
namespace {

using namespace std::chrono_literals;

/// Processes whose command line is exactly `words` (NUL-separated), zombies left out.
std::vector<pid_t> processes_running(const std::vector<std::string>& words) {
  std::string wanted;
  for (const auto& word : words) wanted += word + '\0';
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmdline = read_file(entry.path() / "cmdline");
    auto stat = read_file(entry.path() / "stat");
    if (!cmdline || !stat || *cmdline != wanted) continue;
    size_t close = stat->rfind(')');
    if (close != std::string::npos && stat->substr(close + 2, 1) == "Z") continue;
    found.push_back(std::stoi(name));
  }
  return found;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

/// The units the page has received once no more have come for 300 ms.
uint64_t settled_units(RecordingChannel& out) {
  uint64_t last = out.units();
  while (true) {
    std::this_thread::sleep_for(300ms);
    const uint64_t now = out.units();
    if (now == last) return now;
    last = now;
  }
}

class PtyTest : public PtyFixture {
 protected:
  /// Turns the echo of terminal `id` off and its prompt to nothing, and acknowledges all it has printed; `before`
  /// is the units the page had by then. Once the marker has come nothing more arrives until the next command
  /// prints, so one reading serves both the acknowledgement and the base, however late a busy machine shows it.
  void quiet_and_acknowledge(RecordingChannel& out, const std::string& id, uint64_t& before) {
    write(id, "stty -echo; PS1=; PS2=; echo QUIET-\"\"MARK\n");
    ASSERT_TRUE(out.wait_for_text("QUIET-MARK\r\n", std::chrono::seconds(60)));
    before = out.units();
    call("pty_ack", {{"id", id}, {"bytes", before}}).value();
  }
};

std::vector<std::string> member_names(const OrderedJson& record) {
  std::vector<std::string> names;
  for (const auto& item : record.items()) names.push_back(item.key());
  return names;
}

TEST_F(PtyTest, IdsAndWorkingFolderChecks) {
  write_text(project_->path() / "a.txt", "x");
  std::filesystem::create_directories(project_->path() / "sub");
  auto [out, chan] = channel();
  EXPECT_EQ(spawn(out, chan), "pty-1");
  auto second = call("pty_spawn", {{"root", root()}, {"cwd", " sub "}, {"cols", 80}, {"rows", 24}, {"onData", chan}});
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ((*second)["id"], "pty-2");
  EXPECT_EQ((*second)["cwd"], std::filesystem::canonical(project_->path() / "sub").string());
  EXPECT_EQ((*second)["shell"], "/bin/sh");
  EXPECT_TRUE((*second)["pid"].is_number());
  EXPECT_EQ(member_names(*second), (std::vector<std::string>{"id", "shell", "cwd", "pid"}));

  struct Failure {
    Json args;
    std::string error;
  };
  const Failure failures[] = {
      {{{"cwd", "a.txt"}}, "not a folder: a.txt"},
      {{{"cwd", "../"}}, "folder is outside the project: ../"},
      {{{"cwd", "/"}}, "folder is outside the project: /"},
      {{{"cwd", "missing"}}, "folder not found: missing ("},
      {{{"root", "/elsewhere"}}, "project not open: /elsewhere"},
      {{{"cols", 65536}}, "invalid args `cols` for command `pty_spawn`:"},
      {{{"rows", -1}}, "invalid args `rows` for command `pty_spawn`:"},
      {{{"onData", 5}}, "invalid args `onData` for command `pty_spawn`:"},
  };
  for (const auto& failure : failures) {
    Json args = {{"root", root()}, {"cols", 80}, {"rows", 24}, {"onData", chan}};
    for (auto& [key, value] : failure.args.items()) args[key] = value;
    auto answer = call("pty_spawn", args);
    ASSERT_FALSE(answer.has_value()) << args;
    EXPECT_TRUE(answer.error().starts_with(failure.error)) << answer.error();
  }
  EXPECT_EQ(spawn(out, chan), "pty-3");
}

TEST_F(PtyTest, EnvironmentInputAndExitCode) {
  ::setenv("WT_SESSION", "outer", 1);
  ::setenv("TERM", "vt100", 1);
  ::setenv("LANG", "xx_NOT.UTF-8", 1);
  auto [out, chan] = channel();
  std::string id = spawn(out, chan);
  write(id, "echo \"[$TERM|$COLORTERM|$TERM_PROGRAM|$TERM_PROGRAM_VERSION|${WT_SESSION-none}|$LANG]\"\n");
  EXPECT_TRUE(out->wait_for_text("[xterm-256color|truecolor|q7|1.1.3|none|C.UTF-8]")) << out->text();
  // Three writes in a row arrive in order.
  write(id, "echo one");
  write(id, "-two");
  write(id, "-three | tr a-z A-Z\n");
  EXPECT_TRUE(out->wait_for_text("ONE-TWO-THREE\r\n")) << out->text();
  EXPECT_EQ(call("pty_write", {{"id", id}, {"data", ""}}).value(), Json(nullptr));
  write(id, "exit 3\n");
  ASSERT_TRUE(out->wait_for_exit());
  EXPECT_EQ(out->exit_code(), Json(3));
  auto list = call("pty_list", Json::object()).value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(member_names(list[0]), (std::vector<std::string>{"id", "root", "cwd", "title", "alive", "windowLabel",
                                                             "workspace", "busy", "program"}));
  EXPECT_EQ(list[0]["alive"], false);
  EXPECT_EQ(list[0]["busy"], false);
  EXPECT_TRUE(count_busy_terminals(*state_) == 0);
}

TEST_F(PtyTest, InputLargerThanTheTerminalTakesAtOnceStaysInOrderWithLaterWrites) {
  auto [out, chan] = channel();
  std::string id = spawn(out, chan);
  write(id, "stty raw -echo; echo READ\"\"Y; head -c 300000 | tr -s ab; echo\n");
  ASSERT_TRUE(out->wait_for_text("READY")) << out->text();
  write(id, std::string(200'000, 'a'));  // more than the terminal's input queue holds
  write(id, std::string(99'980, 'b'));
  write(id, "0123456789");
  write(id, "ABCDEFGHIJ");
  EXPECT_TRUE(out->wait_for_text("ab0123456789ABCDEFGHIJ")) << out->text().substr(0, 400);
}

// Echoes are emitted as they are read when no output waits before them, bulk output is batched; across the
// change from one to the other and back nothing is lost or reordered, and the exit comes after all of it.
TEST_F(PtyTest, EchoesBeforeAndAfterBulkOutputArriveWholeAndInOrder) {
  auto [out, chan] = channel();
  std::string id = spawn(out, chan);
  const auto gate = [&](const char* name) { write_text(project_->path() / name, ""); };
  write(id,
        "stty raw echo; echo READ\"\"Y; until [ -e go ]; do sleep 0.01; done; seq 1 100000; echo SEQ-END; "
        "until [ -e end ]; do sleep 0.01; done; exit\n");
  ASSERT_TRUE(out->wait_for_text("READY\n")) << out->text();
  std::string expected;
  auto type = [&](int first, int count) {
    for (int i = first; i < first + count; ++i) {
      const std::string key = "<" + std::to_string(i) + ">";
      write(id, key);
      expected += key;
    }
  };
  type(0, 100);
  ASSERT_TRUE(out->wait_for_text("<99>")) << out->text().substr(0, 400);
  gate("go");
  for (int n = 1; n <= 100'000; ++n) expected += std::to_string(n) + "\n";
  expected += "SEQ-END\n";
  ASSERT_TRUE(out->wait_for_text("SEQ-END\n", std::chrono::seconds(30)));
  type(100, 100);  // at once after the bulk output, while it may still be taken for a stream
  ASSERT_TRUE(out->wait_for_text("<199>")) << out->text().substr(out->text().size() - 200);
  gate("end");
  ASSERT_TRUE(out->wait_for_exit());
  const std::string text = out->text();
  const size_t from = text.find("READY\n");
  ASSERT_NE(from, std::string::npos);
  EXPECT_TRUE(text.substr(from + 6) == expected) << text.size() - from - 6 << " bytes against " << expected.size();
}

TEST_F(PtyTest, SplitCharacterArrivesWholeAndTitlesFollowOsc0And2) {
  auto [out, chan] = channel();
  std::string id = spawn(out, chan);
  write(id, "printf '\\342\\202'; sleep .1; printf '\\254'; echo E\"\"ND\n");
  ASSERT_TRUE(out->wait_for_text("END\r\n")) << out->text();
  bool whole = false;
  for (const auto& message : out->messages()) {
    if (message["type"] == "data" && message["data"].get<std::string>().find("\xE2\x82\xAC") != std::string::npos) {
      whole = true;
    }
  }
  EXPECT_TRUE(whole);
  EXPECT_EQ(out->text().find("\xEF\xBF\xBD"), std::string::npos);

  auto title = [&] { return call("pty_list", Json::object()).value()[0]["title"]; };
  EXPECT_EQ(title(), Json(nullptr));
  write(id, "printf '\\033]0;build\\007'; echo T\"\"1\n");
  ASSERT_TRUE(out->wait_for_text("T1\r\n"));
  EXPECT_EQ(title(), "build");
  write(id, "printf '\\033]1;icon\\007'; echo T\"\"2\n");
  ASSERT_TRUE(out->wait_for_text("T2\r\n"));
  EXPECT_EQ(title(), "build");
  write(id, "printf '\\033]2;second\\033\\\\'; echo T\"\"3\n");
  ASSERT_TRUE(out->wait_for_text("T3\r\n"));
  EXPECT_EQ(title(), "second");
}

// The core parses every terminal's output for the screen it keeps: output no terminal means (here, escape sequences
// with more arguments than its parser keeps, which used to write past them) leaves the session and the core running.
TEST_F(PtyTest, SequencesWithTooManyArgumentsLeaveTheSessionRunning) {
  auto [out, chan] = channel();
  std::string id = spawn(out, chan);
  write(id, "printf '\\033[3%070d4m\\033[%040dm\\033[>%020dc' 0 0 0 | tr 0 :; echo A\"\"FTER\n");
  ASSERT_TRUE(out->wait_for_text("AFTER\r\n")) << out->text();
  write(id, "exit 4\n");
  ASSERT_TRUE(out->wait_for_exit());
  EXPECT_EQ(out->exit_code(), Json(4));
}

TEST_F(PtyTest, IncompleteCharacterAtTheEndBecomesReplacementBeforeExit) {
  auto [out, chan] = channel();
  std::string id = spawn(out, chan);
  write(id, "stty -echo; printf 'Q\\342\\202'; exit 0\n");
  ASSERT_TRUE(out->wait_for_exit());
  auto messages = out->messages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[messages.size() - 2], (Json{{"type", "data"}, {"data", "\xEF\xBF\xBD"}}));
  EXPECT_EQ(messages.back(), (Json{{"type", "exit"}, {"code", 0}}));
}

TEST_F(PtyTest, OutputPastHighWaterIsHeldBackThenCaughtUpWithTheScreenAndScrollback) {
  auto [out, chan] = channel();
  std::string id = spawn(out, chan);
  uint64_t before = 0;
  ASSERT_NO_FATAL_FAILURE(quiet_and_acknowledge(*out, id, before));
  write(id, "seq 1 400000; echo FLOOD-\"\"END; until [ -e end ]; do sleep 0.01; done; exit\n");

  // The program is not held up for the page: all of its output passes through the core (agents read it) while
  // the page, which acknowledges nothing yet, is sent what fits below the high-water mark and no more. Every
  // batch goes to agents and then to the page in one step, so once the end has reached agents the page has all
  // it gets until it acknowledges.
  // No batch that would pass the mark is sent (a batch is at most a flush threshold and a read).
  constexpr uint64_t kLargestBatch = 262'143 + 65'536 + 3;
  ASSERT_TRUE(eventually(
      [&] {
        const auto tail = call("pty_text", {{"id", id}, {"lines", 2}}).value()["text"].get<std::string>();
        return tail.find("FLOOD-END\n") != std::string::npos;
      },
      60s));
  const uint64_t held = out->units() - before;
  EXPECT_GT(held, 1'048'576u - kLargestBatch);
  EXPECT_LE(held, 1'048'576u);
  EXPECT_EQ(out->text().find("FLOOD-END"), std::string::npos);

  // Acknowledged down to one unit above the low-water mark: still held back.
  call("pty_ack", {{"id", id}, {"bytes", held - 262'145}}).value();
  EXPECT_EQ(settled_units(*out) - before, held);
  // One more unit: the page gets the screen as it now is, the program having gone on meanwhile.
  call("pty_ack", {{"id", id}, {"bytes", uint64_t{1}}}).value();
  EXPECT_TRUE(out->wait_for_units_above(before + held, 30s));

  auto ack_all = [&] { call("pty_ack", {{"id", id}, {"bytes", uint64_t{1} << 40}}); };
  std::atomic<bool> done{false};
  std::thread acker([&] {
    while (!done) {
      ack_all();
      std::this_thread::sleep_for(2ms);
    }
  });
  const bool ended = out->wait_for_text("FLOOD-END", 60s);
  write_text(project_->path() / "end", "");
  const bool exited = out->wait_for_exit(60s);
  done = true;
  acker.join();
  ASSERT_TRUE(ended && exited);
  EXPECT_EQ(out->exit_code(), Json(0));
  // The lines written while the page was behind, past what its scrollback keeps, never reached it: it got the
  // screen and the last lines in their place (far less than every byte), and what it shows ends as the program's
  // output does: the last lines the page's scrollback keeps, then the end mark.
  const std::string text = out->text();
  EXPECT_LT(text.size(), 2'000'000u);
  EXPECT_EQ(text.find("\n300000\r\n"), std::string::npos);
  pty::ScreenMirror page(24, 80, 1'000'000);
  page.feed(text);
  const auto lines = page.text_lines();
  const auto end_mark = std::find(lines.begin(), lines.end(), "FLOOD-END");
  ASSERT_NE(end_mark, lines.end());
  const size_t kept = pty::ScreenMirror::kDefaultScrollback;
  ASSERT_GE(static_cast<size_t>(end_mark - lines.begin()), kept);
  std::vector<std::string> expected;
  for (size_t n = 400'000 - kept + 1; n <= 400'000; ++n) expected.push_back(std::to_string(n));
  EXPECT_EQ(std::vector<std::string>(end_mark - kept, end_mark), expected);
}

// Agents read the text of every byte from the core, whatever a page that fell behind was sent of it: here the page
// never acknowledges, so it gets the first MiB and nothing after, while `pty_text` answers all of it in order.
TEST_F(PtyTest, AgentsTextHoldsEveryLineOfAFloodThePageFellBehind) {
  auto [out, chan] = channel();
  std::string id = spawn(out, chan);
  uint64_t before = 0;
  ASSERT_NO_FATAL_FAILURE(quiet_and_acknowledge(*out, id, before));
  const uint64_t cursor = call("pty_text", {{"id", id}}).value()["cursor"].get<uint64_t>();
  write(id, "seq 1 150000; echo MARK; seq 1 60000; echo FLOOD-\"\"END\n");
  std::string text;
  ASSERT_TRUE(eventually(
      [&] {
        text = call("pty_text", {{"id", id}, {"since", cursor}}).value()["text"].get<std::string>();
        return text.find("FLOOD-END\n") != std::string::npos;
      },
      60s))
      << text.size();
  std::string expected;
  for (int i = 1; i <= 150'000; ++i) expected += std::to_string(i) + "\n";
  expected += "MARK\n";
  for (int i = 1; i <= 60'000; ++i) expected += std::to_string(i) + "\n";
  expected += "FLOOD-END\n";
  const size_t end = text.find("FLOOD-END\n") + 10;
  ASSERT_GE(end, pty::Transcript::kKept);
  EXPECT_EQ(text.substr(end - pty::Transcript::kKept, pty::Transcript::kKept),
            expected.substr(expected.size() - pty::Transcript::kKept));
  EXPECT_EQ(out->text().find("FLOOD-END"), std::string::npos) << "the page fell behind";
  const auto tail = call("pty_text", {{"id", id}, {"lines", 3}}).value()["text"].get<std::string>();
  EXPECT_NE(tail.find("60000\nFLOOD-END\n"), std::string::npos) << tail;
}

// A letter under 200,000 combining marks reaches the page and the screen with four of them; agents still read
// every one.
TEST_F(PtyTest, ThePageGetsAHandfulOfCombiningMarksACharacter) {
  auto [out, chan] = channel();
  std::string id = spawn(out, chan);
  write(
      id,
      "python3 -c \"import os; os.write(1, ('x' + chr(0x301) * 200000 + chr(10) + 'E' + 'ND' + chr(10)).encode())\"\n");
  ASSERT_TRUE(out->wait_for_text("\r\nEND\r\n", 60s)) << out->text().size();
  const std::string acute = "\xCC\x81";
  std::string four;
  for (int i = 0; i < 4; ++i) four += acute;
  const std::string text = out->text();
  EXPECT_NE(text.find("x" + four + "\r\nEND"), std::string::npos);
  EXPECT_EQ(text.find(four + acute), std::string::npos);
  const auto agents = call("pty_text", {{"id", id}, {"lines", 3}}).value()["text"].get<std::string>();
  size_t marks = 0;
  for (size_t at = agents.find(acute); at != std::string::npos; at = agents.find(acute, at + 2)) ++marks;
  EXPECT_EQ(marks, 200'000u);
}

// The last output before a quiet spell can be the one that finds the page behind. The reading thread, which emits
// such output itself, then wakes the emitter: once the page acknowledges, it gets the screen with that output.
TEST_F(PtyTest, OutputThatFindsThePageBehindAfterAQuietSpellIsCaughtUp) {
  auto [out, chan] = channel();
  std::string id = spawn(out, chan);
  uint64_t before = 0;
  ASSERT_NO_FATAL_FAILURE(quiet_and_acknowledge(*out, id, before));
  // Six units short of the high-water mark, then, once the page has all of it, a line of eleven. The shell waits
  // for a line of input in between: a pause of its own could end before a busy machine has sent the flood.
  constexpr uint64_t kFlood = 1'048'570;
  write(id, "head -c " + std::to_string(kFlood) + " /dev/zero | tr '\\0' a; read _; echo LATE-\"\"MARK; sleep 30\n");
  ASSERT_TRUE(out->wait_for_units_above(before + kFlood - 1, 60s));
  EXPECT_EQ(settled_units(*out) - before, kFlood);
  write(id, "\n");
  // The line has reached the core (agents read it), and is held back from the page.
  ASSERT_TRUE(eventually(
      [&] {
        const auto tail = call("pty_text", {{"id", id}, {"lines", 2}}).value()["text"].get<std::string>();
        return tail.find("LATE-MARK") != std::string::npos;
      },
      60s));
  EXPECT_EQ(out->text().find("LATE-MARK"), std::string::npos);
  call("pty_ack", {{"id", id}, {"bytes", kFlood}}).value();
  EXPECT_TRUE(out->wait_for_text("LATE-MARK", 30s));
}

TEST_F(PtyTest, KillEndsTheWholeProcessTree) {
  auto [out, chan] = channel();
  std::string id = spawn(out, chan);
  const std::string tag = std::to_string(::getpid());
  const std::vector<std::string> first = {"sleep", "1000." + tag};
  const std::vector<std::string> second = {"sleep", "1001." + tag};
  // A daemon that escapes everything but its ancestry: a double fork out of the session, without our variables.
  const std::vector<std::string> escaped = {"sleep", "1002." + tag};
  write(id, "sleep 1000." + tag + " & setsid sleep 1001." + tag + " & setsid -f env -i sleep 1002." + tag +
                "; echo STA\"\"RTED\n");
  ASSERT_TRUE(out->wait_for_text("STARTED"));
  auto all_running = [&] {
    return !processes_running(first).empty() && !processes_running(second).empty() &&
           !processes_running(escaped).empty();
  };
  ASSERT_TRUE(eventually(all_running, 2s));

  EXPECT_EQ(call("pty_kill", {{"id", id}}, "other").error(), "no terminal session " + id);
  EXPECT_FALSE(processes_running(first).empty());
  auto answer = call("pty_kill", {{"id", id}});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, (Json{{"keptRunning", Json::array()}}));
  auto none_running = [&] {
    return processes_running(first).empty() && processes_running(second).empty() && processes_running(escaped).empty();
  };
  EXPECT_TRUE(eventually(none_running, 1s));
  ASSERT_TRUE(out->wait_for_exit());
  EXPECT_EQ(out->exit_code(), Json(1));
  EXPECT_EQ(call("pty_kill", {{"id", id}}).value(), (Json{{"keptRunning", Json::array()}}));
  EXPECT_EQ(call("pty_write", {{"id", id}, {"data", "x"}}).error(), "no terminal session " + id);
  EXPECT_EQ(call("pty_list", Json::object()).value(), Json::array());
  EXPECT_EQ(answer_to_text(call("pty_stop_kept", {{"id", "pty-99"}}).value()), R"({"stopped":[],"keptRunning":[]})");
}

TEST_F(PtyTest, OnlyTheOwnerWindowDrivesATerminal) {
  auto [out, chan] = channel();
  std::string id = spawn(out, chan);
  const std::string missing = "no terminal session " + id;
  EXPECT_EQ(call("pty_write", {{"id", id}, {"data", "x"}}, "w2").error(), missing);
  EXPECT_EQ(call("pty_resize", {{"id", id}, {"cols", 10}, {"rows", 5}}, "w2").error(), missing);
  EXPECT_EQ(call("pty_ack", {{"id", id}, {"bytes", uint64_t{1}}}, "w2").error(), missing);
  EXPECT_EQ(call("pty_handoff", {{"id", id}}, "w2").error(), missing);
  EXPECT_EQ(call("pty_write", {{"id", "pty-77"}, {"data", "x"}}).error(), "no terminal session pty-77");
  EXPECT_TRUE(call("pty_resize", {{"id", id}, {"cols", 70000}, {"rows", 5}})
                  .error()
                  .starts_with("invalid args `cols` for command `pty_resize`:"));
  auto [other, other_chan] = channel();
  EXPECT_EQ(call("pty_adopt", {{"id", id}, {"onData", other_chan}}, "w2").error(),
            "terminal session " + id + " was not handed over");
}

TEST_F(PtyTest, ResizeChangesTheTerminalSize) {
  auto [out, chan] = channel();
  std::string id = spawn(out, chan);
  EXPECT_EQ(call("pty_resize", {{"id", id}, {"cols", 0}, {"rows", 0}}).value(), Json(nullptr));
  write(id, "stty size\n");
  EXPECT_TRUE(out->wait_for_text("1 1\r\n")) << out->text();
  EXPECT_EQ(call("pty_resize", {{"id", id}, {"cols", 132}, {"rows", 43}}).value(), Json(nullptr));
  write(id, "stty size\n");
  EXPECT_TRUE(out->wait_for_text("43 132\r\n")) << out->text();
}

TEST_F(PtyTest, HandoffKeepsOutputAndAdoptionReplaysItThenLiveOutput) {
  auto [out, chan] = channel();
  std::string id = spawn(out, chan, "main", {{"workspace", "A"}});
  // Typed before the first prompt, the line's echo would come ahead of the prompt and é would follow it on its row.
  ASSERT_TRUE(out->wait_for_text("$ ")) << out->text();
  write(id, "echo \"\\303\\251\"\n");  // é
  ASSERT_TRUE(out->wait_for_text("\xC3\xA9\r\n"));
  std::this_thread::sleep_for(100ms);  // let the prompt arrive too
  const uint64_t delivered = out->units();
  EXPECT_EQ(call("pty_handoff", {{"id", id}}).value(), Json(delivered));

  write(id, "echo KE\"\"PT\n");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(out->text().find("KEPT"), std::string::npos);
  auto listed = call("pty_list", Json::object(), "w2").value();
  EXPECT_EQ(listed[0]["windowLabel"], "main");
  EXPECT_EQ(pty_session_window(*state_, id), (std::pair<std::string, bool>{"main", true}));

  // The releasing window's end leaves a handed-off terminal running.
  end_window_terminals(*state_, "main");
  auto [adopter, adopter_chan] = channel();
  auto record = call("pty_adopt", {{"id", id}, {"workspace", "B"}, {"onData", adopter_chan}}, "w2");
  ASSERT_TRUE(record.has_value()) << record.error();
  EXPECT_EQ((*record)["workspace"], "A");  // kept without retag
  EXPECT_EQ((*record)["alive"], true);
  EXPECT_EQ((*record)["root"], root());
  ASSERT_TRUE(adopter->wait_for_text("KEPT\r\n"));
  // A page that takes a terminal back starts blank: it gets the screen, what came before the hand-off too.
  EXPECT_NE(adopter->text().find("\r\n\xC3\xA9\r\n"), std::string::npos) << adopter->text();
  write(id, "echo LI\"\"VE\n", "w2");
  ASSERT_TRUE(adopter->wait_for_text("LIVE\r\n"));
  std::string text = adopter->text();
  EXPECT_LT(text.find("KEPT"), text.find("LIVE"));
  EXPECT_EQ(pty_session_window(*state_, id), (std::pair<std::string, bool>{"w2", false}));
  EXPECT_EQ(call("pty_write", {{"id", id}, {"data", "x"}}, "main").error(), "no terminal session " + id);

  // Retag moves the workspace; the old owner no longer drives the terminal.
  call("pty_handoff", {{"id", id}}, "w2").value();
  auto [third, third_chan] = channel();
  auto retagged = call("pty_adopt", {{"id", id}, {"workspace", "B"}, {"retag", true}, {"onData", third_chan}}, "main");
  ASSERT_TRUE(retagged.has_value());
  EXPECT_EQ((*retagged)["workspace"], "B");
}

TEST_F(PtyTest, AShellThatExitsWhileHandedOffReplaysItsExit) {
  auto [out, chan] = channel();
  std::string id = spawn(out, chan);
  call("pty_handoff", {{"id", id}}).value();
  write(id, "echo B\"\"YE; exit 4\n");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(out->exit_code(), Json("no exit"));
  auto [adopter, adopter_chan] = channel();
  auto record = call("pty_adopt", {{"id", id}, {"onData", adopter_chan}}, "w2");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ((*record)["alive"], false);
  EXPECT_EQ((*record)["workspace"], Json(nullptr));
  EXPECT_EQ((*record)["title"], Json(nullptr));
  EXPECT_NE(adopter->text().find("BYE"), std::string::npos);
  EXPECT_EQ(adopter->exit_code(), Json(4));
}

// The page parses the screen it is sent at the size the screen was made for, then fits it to its own pane.
TEST_F(PtyTest, ATerminalTakenBackSaysTheSizeOfTheScreenItSends) {
  auto [out, chan] = channel();
  std::string id = spawn(out, chan);
  call("pty_resize", {{"id", id}, {"cols", 101}, {"rows", 51}}).value();
  call("pty_handoff", {{"id", id}}).value();
  auto [adopter, adopter_chan] = channel();
  auto record = call("pty_adopt", {{"id", id}, {"onData", adopter_chan}}, "w2");
  ASSERT_TRUE(record.has_value()) << record.error();
  EXPECT_EQ((*record)["rows"], 51);
  EXPECT_EQ((*record)["cols"], 101);
}

// A page behind a flood that is made taller while the catch-ups are on their way, as a view behind another tab
// is when its tab is picked: it takes the new size at the empty data event the resize sends, so that it parses
// what came before at the size the mirror made it for. Parsed at the new size, the catch-up for 32 rows left the
// last 19 of its lines on the page's 51-row screen, where the mirror believed them in the page's scrollback, and
// the lines were lost or written over once the program left its alternate screen.
TEST_F(PtyTest, APageMadeTallerWhileACatchUpIsOnItsWayKeepsEveryLine) {
  auto [out, chan] = channel();
  std::string id = spawn(out, chan, "main", {{"cols", 120}, {"rows", 32}});
  uint64_t before = 0;
  ASSERT_NO_FATAL_FAILURE(quiet_and_acknowledge(*out, id, before));
  // The page, as the view parses what it is sent: its scrollback keeps every line.
  pty::ScreenMirror page(32, 120, 1'000'000);
  size_t parsed = 0;
  std::optional<std::pair<uint16_t, uint16_t>> asked;  // rows, cols
  auto parse = [&] {
    const auto messages = out->messages();
    for (; parsed < messages.size(); ++parsed) {
      if (messages[parsed]["type"] != "data") continue;
      const std::string data = messages[parsed]["data"].get<std::string>();
      if (data.empty() && asked) {
        page.resize(asked->first, asked->second);
        asked.reset();
      }
      page.feed(data);
    }
  };
  uint64_t acked = before;
  auto ack_all = [&] {
    const uint64_t units = out->units();
    call("pty_ack", {{"id", id}, {"bytes", units - acked}}).value();
    acked = units;
  };
  write(id,
        "seq 1 200000; printf '\\033[?1049h\\033[H\\033[2J%s-MARK\\n' alt; read x; printf '\\033[?1049l'; "
        "echo BACK-\"\"MARK\n");
  ASSERT_TRUE(eventually(
      [&] {
        const auto tail = call("pty_text", {{"id", id}, {"lines", 3}}).value()["text"].get<std::string>();
        return tail.find("alt-MARK") != std::string::npos;
      },
      60s));
  // The page has parsed what came while it kept up; it acknowledges the rest unparsed, and is sent the catch-ups.
  parse();
  while (out->text().find("alt-MARK") == std::string::npos || acked != out->units()) {
    ack_all();
    settled_units(*out);
  }
  // Its tab is picked: it asks for 51 rows, and parses what is on its way.
  asked = std::pair<uint16_t, uint16_t>{51, 120};
  call("pty_resize", {{"id", id}, {"cols", 120}, {"rows", 51}}).value();
  parse();
  EXPECT_FALSE(asked) << "no mark of the new size came";
  ack_all();
  write(id, "\n");
  ASSERT_TRUE(out->wait_for_text("BACK-MARK\r\n", 30s));
  settled_units(*out);
  parse();
  const auto lines = page.text_lines();
  const auto back = std::find(lines.begin(), lines.end(), "BACK-MARK");
  ASSERT_NE(back, lines.end());
  constexpr int kCompared = 5'000;
  ASSERT_GE(back - lines.begin(), kCompared);
  std::vector<std::string> expected;
  for (int n = 200'000 - kCompared + 1; n <= 200'000; ++n) expected.push_back(std::to_string(n));
  EXPECT_EQ(std::vector<std::string>(back - kCompared, back), expected);
}

// A resize asked for while the output is fed to the mirror under the sink's lock (a screen of repeats takes it a
// while) is left to that feed, which marks it once it has sent what it made for the old size: one mark comes, and
// the terminal has the new size. And a resize after the session has ended answers null and sends no mark after
// the exit event.
TEST_F(PtyTest, AResizeIsMarkedOnceAlsoDuringALongFeedAndNeverAfterTheExit) {
  auto [out, chan] = channel();
  std::string id = spawn(out, chan, "main", {{"cols", 120}, {"rows", 32}});
  uint64_t before = 0;
  ASSERT_NO_FATAL_FAILURE(quiet_and_acknowledge(*out, id, before));
  auto marks = [&] {
    const auto messages = out->messages();
    return std::count_if(messages.begin(), messages.end(),
                         [](const Json& m) { return m["type"] == "data" && m["data"] == ""; });
  };
  write(id, "printf 'y\\033[1919b%.0s' $(seq 6000); echo; stty size; echo RE\"\"PEATED\n");
  ASSERT_TRUE(eventually(
      [&] {
        const auto tail = call("pty_text", {{"id", id}, {"lines", 1}}).value()["text"].get<std::string>();
        return tail.find("yyyy") != std::string::npos;
      },
      30s));
  EXPECT_EQ(call("pty_resize", {{"id", id}, {"cols", 120}, {"rows", 51}}).value(), Json(nullptr));
  ASSERT_TRUE(eventually([&] { return marks() == 1; }, 60s)) << marks();
  call("pty_ack", {{"id", id}, {"bytes", uint64_t{1} << 40}}).value();
  write(id, "stty size; echo SI\"\"ZED\n");
  ASSERT_TRUE(out->wait_for_text("SIZED\r\n", 60s));
  EXPECT_NE(out->text().find("51 120\r\nSIZED"), std::string::npos);
  EXPECT_EQ(marks(), 1);

  write(id, "exit\n");
  ASSERT_TRUE(out->wait_for_exit(30s));
  EXPECT_EQ(call("pty_resize", {{"id", id}, {"cols", 100}, {"rows", 40}}).value(), Json(nullptr));
  EXPECT_EQ(out->messages().back()["type"], "exit");
}

TEST_F(PtyTest, AnUnadoptedHandoffEndsAfterTheExpiry) {
  make(PtyOptions{.handoff_expiry_delay = 400ms, .handoff_expiry_age = 300ms});
  auto [out, chan] = channel();
  std::string kept = spawn(out, chan);
  std::string adopted = spawn(out, chan);
  call("pty_handoff", {{"id", kept}}).value();
  call("pty_handoff", {{"id", adopted}}).value();
  auto [other, other_chan] = channel();
  call("pty_adopt", {{"id", adopted}, {"onData", other_chan}}, "w2").value();
  ASSERT_TRUE(eventually([&] { return call("pty_list", Json::object()).value().size() == 1; }, 2s));
  EXPECT_EQ(call("pty_list", Json::object()).value()[0]["id"], adopted);
  EXPECT_EQ(pty_session_window(*state_, kept), std::nullopt);
}

TEST_F(PtyTest, EndingAWindowEndsItsAttachedTerminalsOnly) {
  auto [out, chan] = channel();
  std::string mine = spawn(out, chan, "main");
  std::string handed = spawn(out, chan, "main");
  std::string theirs = spawn(out, chan, "w2");
  call("pty_handoff", {{"id", handed}}).value();
  end_window_terminals(*state_, "main");
  std::vector<std::string> ids;
  Json list = call("pty_list", Json::object()).value();
  for (const auto& info : list) ids.push_back(info["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{handed, theirs}));
  for (const auto& info : list) EXPECT_EQ(info["alive"], true) << info;

  // A start whose window went away meanwhile ends the new terminal.
  closed_windows_.insert("gone");
  auto [late, late_chan] = channel();
  auto answer = call("pty_spawn", {{"root", root()}, {"cols", 80}, {"rows", 24}, {"onData", late_chan}}, "gone");
  EXPECT_EQ(answer.error(), "the window was closed");
  EXPECT_EQ(call("pty_list", Json::object()).value().size(), 2u);
  EXPECT_EQ(spawn(out, chan), "pty-5");
}

TEST_F(PtyTest, ListIsOrderedByIdNumber) {
  auto [out, chan] = channel();
  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i) ids.push_back(spawn(out, chan, "main", {{"workspace", ""}}));
  auto list = call("pty_list", Json::object()).value();
  ASSERT_EQ(list.size(), 10u);
  EXPECT_EQ(list[1]["id"], "pty-2");
  EXPECT_EQ(list[9]["id"], "pty-10");
  EXPECT_EQ(list[0]["workspace"], Json(nullptr));
  EXPECT_EQ(list[0]["program"], Json(nullptr));
  EXPECT_EQ(list[0]["busy"], false);
}

TEST_F(PtyTest, AnEndedSessionRefusesInputAndIgnoresResize) {
  auto [out, chan] = channel();
  std::string id = spawn(out, chan);
  auto session = state_->registry()->sessions.at(id);
  pty::shutdown_session(*session->process);
  pty::shutdown_session(*session->process);  // a second end finds nothing left
  EXPECT_EQ(call("pty_write", {{"id", id}, {"data", "x"}}).error(), "terminal is closed");
  EXPECT_EQ(call("pty_resize", {{"id", id}, {"cols", 10}, {"rows", 10}}).value(), Json(nullptr));
  ASSERT_TRUE(out->wait_for_exit());
  EXPECT_EQ(out->exit_code(), Json(1));
}

TEST_F(PtyTest, BusyWhileACommandRunsNamedAfterItsProgram) {
  // A name longer than the kernel keeps for a command is still given whole.
  const std::string long_name = "a-rather-long-program-name";
  std::filesystem::copy_file(find_program("sleep", "/usr/bin:/bin").value(), project_->path() / long_name);
  auto [out, chan] = channel();
  std::string id = spawn(out, chan);
  ASSERT_TRUE(out->wait_for_text("$ ")) << out->text();
  auto entry = [&] {
    auto list = call("pty_list", Json::object()).value();
    return list.size() == 1 ? Json(list[0]) : Json(nullptr);
  };
  auto idle = [&] {
    Json info = entry();
    return info["busy"] == false && info["program"] == Json(nullptr) && list_busy_terminals(*state_).empty() &&
           count_busy_terminals(*state_) == 0;
  };
  EXPECT_TRUE(idle()) << entry();
  EXPECT_EQ(entry()["alive"], true);

  const std::pair<std::string, std::string> commands[] = {
      {"sleep 30", "sleep"},
      {"./" + long_name + " 30", long_name},
      {"true | sleep 30", "sleep"},  // the group's leader has gone
  };
  for (const auto& [command, program] : commands) {
    write(id, command + "\n");
    EXPECT_TRUE(eventually([&] { return entry()["busy"] == true && entry()["program"] == program; }, 5s))
        << command << " " << entry();
    EXPECT_EQ(list_busy_terminals(*state_), std::vector<std::string>{program});
    EXPECT_EQ(count_busy_terminals(*state_), 1u);
    write(id, "\x03");  // interrupt: the shell is back at its prompt
    EXPECT_TRUE(eventually(idle, 5s)) << command << " " << entry();
  }
}

// The windows follow each other from the first output: a window's count starts again at its end and once it has
// passed the limit, so a steady stream just under the limit never counts as too fast.
TEST(RateWindow, TellsOutputPastTheLimitWithinOneWindow) {
  struct Step {
    int at_ms;
    size_t bytes;
    bool over;
  };
  const Step steps[] = {
      {0, 600, false},    // a window starts
      {50, 400, false},   // 1000: at the limit, not past it
      {99, 1, true},      // past it; counting starts again
      {99, 1000, false},  // within the same window, from none
      {100, 1, false},    // a new window, even just after a count started again
      {150, 999, false},  // 1000 in this window
      {230, 5000, true},  // a single send past the limit
      {400, 999, false},  // a long quiet spell: a new window
  };
  pty::RateWindow window{std::chrono::milliseconds(100), 1000};
  const auto origin = pty::Clock::now();
  for (const auto& step : steps) {
    EXPECT_EQ(window.over_after(step.bytes, origin + std::chrono::milliseconds(step.at_ms)), step.over)
        << "at " << step.at_ms << " ms";
  }
}

TEST(TerminalActivity, AnUnreadableStateIsBusyWhileAliveAndGroupsOfOtherSessionsHaveNoName) {
  pty::PtyProcess process;  // no pseudo-terminal: the foreground group cannot be read
  process.pid = static_cast<uint32_t>(::getpid());
  process.status = std::make_shared<pty::TerminalStatus>();
  process.status->alive = true;
  pty::BusyState state = pty::read_busy_state(process);
  EXPECT_TRUE(state.alive && state.busy);
  EXPECT_EQ(state.program, std::nullopt);
  process.status->alive = false;
  EXPECT_FALSE(pty::read_busy_state(process).busy);

  // A group of its own in the test's session, looked up in that session and in another one.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t child = 0;
  char sleep_word[] = "sleep", seconds[] = "5";
  char* argv[] = {sleep_word, seconds, nullptr};
  const std::string sleep_path = find_program("sleep", "/usr/bin:/bin").value().string();
  ASSERT_EQ(::posix_spawn(&child, sleep_path.c_str(), nullptr, &attributes, argv, environ), 0);
  posix_spawnattr_destroy(&attributes);
  EXPECT_TRUE(eventually([&] { return pty::process_group_program(child, ::getsid(0)) == "sleep"; }, 2s));
  EXPECT_EQ(pty::process_group_program(child, ::getsid(0) + 1), std::nullopt);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST_F(PtyTest, CommandEndMarkSplitOverTwoReadsIsRecognised) {
  auto [out, chan] = channel();
  std::string id = spawn(out, chan);
  write(id, "printf '\\033]133;D;'; sleep 0.2; printf '7\\007'; echo do''ne\n");
  ASSERT_TRUE(out->wait_for_text("done\r\n")) << out->text();
  auto& status = *state_->registry()->sessions.at(id)->process->status;
  std::lock_guard lock(status.marks_mutex);
  EXPECT_EQ(status.commands_ended, 1u);
  EXPECT_EQ(status.last_command_status, 7);
}

}  // namespace
}  // namespace q7::test
