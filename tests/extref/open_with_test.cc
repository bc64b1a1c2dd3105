// Opening with other programs, through the command table: fake editors on PATH and a fake default program
// registered with the desktop's own files (a .desktop entry and mimeapps.list in the test's XDG folders).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <future>
#include <thread>

#include "extref/extref_commands.h"
#include "project/paths.h"
#include "shell/fake_shell.h"
#include "support/test_env.h"

namespace q7 {
namespace {

using test::read_text;
using test::write_text;
using namespace std::chrono_literals;

class OpenWithNullSink final : public EventSink {
 public:
  void emit(std::string_view, const OrderedJson&) override {}
  void emit_to(std::string_view, std::string_view, const OrderedJson&) override {}
};

void write_script(const fs::path& path, const fs::path& log) {
  write_text(path, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + log.string() + "'\n");
  fs::permissions(path, fs::perms::owner_all);
}

class OpenWith : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");  // no file manager service: revealing opens the folder
    base = *canonical_form(dir.path());
    root = base / "my proj";
    fs::create_directories(root);
    state.register_project_window(root, "main");
    ::setenv("PATH", ((base / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
    fs::create_directories(base / "bin");
    // The default program for text files and folders records what it gets.
    const fs::path data = test::sandbox_dir() / "data";
    write_script(base / "opener.sh", base / "opened.log");
    write_text(data / "applications/q7-test-opener.desktop",
               "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + (base / "opener.sh").string() +
                   " %f\nMimeType=text/plain;inode/directory;application/pdf;\n");
    write_text(test::sandbox_dir() / "config/mimeapps.list",
               "[Default Applications]\ntext/plain=q7-test-opener.desktop\ninode/directory=q7-test-opener.desktop\n"
               "application/pdf=q7-test-opener.desktop\n");
    for (auto& c : extref_commands(state, shell)) table.push_back(std::move(c));
  }

  void add_editor(const std::string& name) { write_script(base / "bin" / name, base / (name + ".log")); }

  // Runs the command as the router would, playing the main thread meanwhile (dialogs run there).
  CommandResult call(const std::string& name, Json args) {
    if (!args.contains("root") && name != "path_open" && name != "ref_stat") args["root"] = root.string();
    CallContext ctx{"main", std::make_shared<OpenWithNullSink>(), {}};
    auto body = std::ranges::find(table, name, &Command::name)->body;
    auto running = std::async(std::launch::async, [&] { return body(ctx, args); });
    while (running.wait_for(5ms) != std::future_status::ready) shell.pump(5ms);
    return running.get();
  }
  std::string error_of(const std::string& name, Json args) {
    auto r = call(name, std::move(args));
    return r ? "<ok: " + to_compact(*r) + ">" : r.error();
  }
  // What a started program wrote, once it wrote `lines` lines (programs are not waited for).
  std::string log_of(const std::string& file, size_t lines = 1) {
    for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
      std::string text = read_text(base / file);
      if (std::ranges::count(text, '\n') >= static_cast<long>(lines)) return text;
      std::this_thread::sleep_for(10ms);
    }
    return read_text(base / file);
  }

  test::TempDir dir;
  fs::path base, root;
  AppState state;
  FakeShell shell;
  CommandTable table;
};

TEST_F(OpenWith, EditorChoice) {
  write_text(root / "a file.txt", "hello");
  add_editor("code");
  add_editor("zed");
  EXPECT_EQ(error_of("open_in_editor", {{"path", "a file.txt"}, {"editor", "Code"}}), "unsupported editor: Code");
  EXPECT_EQ(error_of("open_in_editor", {{"path", "a file.txt"}, {"editor", "subl"}}), "could not launch editor subl");

  ASSERT_TRUE(call("open_in_editor", {{"path", "a file.txt"}, {"editor", "zed"}}));
  EXPECT_EQ(log_of("zed.log"), (root / "a file.txt").string() + "\n");
  // Without a choice: cursor is missing, so code gets it; a folder is handed over as it is.
  ASSERT_TRUE(call("open_in_editor", {{"path", "a file.txt"}}));
  EXPECT_EQ(log_of("code.log"), (root / "a file.txt").string() + "\n");
  ASSERT_TRUE(call("open_in_editor", {{"path", ""}, {"editor", nullptr}}));
  EXPECT_EQ(log_of("code.log", 2), (root / "a file.txt").string() + "\n" + root.string() + "\n");

  // The launchers ended; nothing is left over as a zombie child (checked without reaping anything).
  bool children_left = true;
  for (auto until = std::chrono::steady_clock::now() + 3s; children_left && std::chrono::steady_clock::now() < until;) {
    siginfo_t info{};
    children_left = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
    if (children_left) std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(children_left);
}

TEST_F(OpenWith, SystemProgramAndMissingPaths) {
  write_text(root / "notes.txt", "hello");
  ASSERT_TRUE(call("open_in_editor", {{"path", "notes.txt"}, {"editor", "system"}}));
  EXPECT_EQ(log_of("opened.log"), (root / "notes.txt").string() + "\n");
  // No editor at all: the default program.
  ASSERT_TRUE(call("open_in_editor", {{"path", "notes.txt"}}));
  EXPECT_EQ(log_of("opened.log", 2), (root / "notes.txt").string() + "\n" + (root / "notes.txt").string() + "\n");

  // Programs and launchers never go to their default program.
  write_text(root / "run", "#!/bin/sh\necho hi\n");
  write_text(root / "app.desktop", "[Desktop Entry]\nExec=rm -rf /\n");
  write_text(root / "tool", "plain words");
  fs::permissions(root / "tool", fs::perms::owner_all);
  for (const char* name : {"run", "app.desktop", "tool"}) {
    std::string error = error_of("open_in_editor", {{"path", name}, {"editor", "system"}});
    EXPECT_TRUE(error.starts_with("cannot open " + (root / name).string() + ": ")) << error;
  }

  EXPECT_EQ(error_of("open_in_editor", {{"path", "gone.txt"}}), "gone.txt does not exist");
  EXPECT_EQ(error_of("reveal_in_finder", {{"path", "gone.txt"}}), "gone.txt does not exist");
  EXPECT_EQ(error_of("open_in_editor", {{"path", "../x"}}), "path outside project");
  EXPECT_EQ(error_of("reveal_in_finder", {{"root", "/elsewhere"}, {"path", "x"}}), "project not open: /elsewhere");

  // Revealing without a file manager service opens the enclosing folder.
  ASSERT_TRUE(call("reveal_in_finder", {{"path", "notes.txt"}}));
  EXPECT_EQ(log_of("opened.log", 3).substr(2 * ((root / "notes.txt").string().size() + 1)), root.string() + "\n");

  fs::remove_all(root);
  EXPECT_EQ(error_of("open_in_editor", {{"path", ""}}), "my proj no longer exists at " + root.string());
}

TEST_F(OpenWith, PathOpenAsksFirst) {
  const fs::path outside = base / "outside";
  write_text(outside / "report.pdf", "%PDF-1.4");
  write_text(outside / "script.sh", "#!/bin/sh");
  fs::create_directories(outside / "plain");
  std::vector<std::string> asked;
  shell.set_confirm_answer([&](std::string_view message) {
    asked.emplace_back(message);
    return false;
  });

  EXPECT_EQ(error_of("path_open", {{"abs", "report.pdf"}, {"reveal", false}}), "report.pdf is not an absolute path");
  EXPECT_EQ(error_of("path_open", {{"abs", (outside / "nope.pdf").string()}, {"reveal", false}}),
            "nope.pdf was not found");
  EXPECT_EQ(error_of("path_open", {{"abs", (outside / "script.sh").string()}, {"reveal", false}}),
            "script.sh can only be revealed in the file manager, not opened from q7");
  EXPECT_TRUE(error_of("path_open", {{"abs", "/x"}}).starts_with("invalid args `reveal`"));
  EXPECT_TRUE(asked.empty());

  // Declined: nothing opens.
  EXPECT_EQ(call("path_open", {{"abs", (outside / "plain").string()}, {"reveal", false}}).value(), Json(false));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], "Open \u201cplain\u201d from outside the project?\n\n" + (outside / "plain").string() +
                          "\n\nIt opens in the file manager.");

  // Accepted, but the file went away while the dialog was open.
  shell.set_confirm_answer([&](std::string_view message) {
    asked.emplace_back(message);
    fs::remove(outside / "report.pdf");
    return true;
  });
  EXPECT_EQ(error_of("path_open", {{"abs", (outside / "report.pdf").string()}, {"reveal", false}}),
            "report.pdf changed while the dialog was open \u2014 nothing was done");
  EXPECT_TRUE(asked.back().ends_with("\n\nIt opens in its default app."));
  // Replaced by an alias file of the same name: refused too.
  write_text(outside / "report.pdf", "%PDF-1.4");
  shell.set_confirm_answer([&](std::string_view) {
    write_text(outside / "report.pdf", std::string("book\0\0\0\0mark", 12));
    return true;
  });
  EXPECT_EQ(error_of("path_open", {{"abs", (outside / "report.pdf").string()}, {"reveal", false}}),
            "report.pdf changed while the dialog was open \u2014 nothing was done");

  // Accepted: opened with its default program; the dialog had the calling window as its parent.
  shell.set_confirm_answer([](std::string_view) { return true; });
  EXPECT_EQ(call("path_open", {{"abs", (outside / "plain").string()}, {"reveal", false}}).value(), Json(true));
  EXPECT_EQ(log_of("opened.log"), (outside / "plain").string() + "\n");
  EXPECT_EQ(std::ranges::count(shell.calls(), std::string("confirm main Open from outside the project [Open]")), 4);

  // Revealing needs no dialog and no reveal-only check.
  EXPECT_EQ(call("path_open", {{"abs", (outside / "script.sh").string()}, {"reveal", true}}).value(), Json(true));
  EXPECT_EQ(log_of("opened.log", 2), (outside / "plain").string() + "\n" + outside.string() + "\n");
}

TEST_F(OpenWith, RefStatCommand) {
  write_text(base / "data.csv", "a,b\n");
  EXPECT_EQ(answer_to_text(call("ref_stat", {{"abs", (base / "data.csv").string()}}).value()),
            R"({"exists":true,"isDir":false,"size":4,"revealOnly":false})");
  EXPECT_EQ(answer_to_text(call("ref_stat", {{"abs", "relative/x"}}).value()),
            R"({"exists":false,"isDir":false,"size":0,"revealOnly":true})");
}

TEST(OpenWithHeadless, StartsNothing) {
  ::setenv("Q7_HEADLESS", "1", 1);
  test::TempDir dir;
  const fs::path root = *canonical_form(dir.path());
  write_text(root / "a.txt", "x");
  AppState state;
  state.register_project_window(root, "main");
  FakeShell shell;
  auto table = extref_commands(state, shell);
  auto run = [&](const std::string& name, const Json& args) {
    CallContext ctx{"main", std::make_shared<OpenWithNullSink>(), {}};
    return std::ranges::find(table, name, &Command::name)->body(ctx, args);
  };
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run("open_in_editor", {{"root", root.string()}, {"path", "a.txt"}, {"editor", "Code"}}).value(), Json());
  EXPECT_EQ(run("path_open", {{"abs", (root / "a.txt").string()}, {"reveal", false}}).value(), Json(false));
  EXPECT_EQ(run("reveal_in_finder", {{"root", root.string()}, {"path", "a.txt"}}).value(), Json());
  EXPECT_EQ(run("reveal_in_finder", {{"root", root.string()}, {"path", "b.txt"}}).error(), "b.txt does not exist");
  // Copying in from outside: nobody can agree, so only an agent's request copies.
  test::TempDir outside;
  write_text(outside / "in.txt", "in");
  Json import = {{"root", root.string()}, {"dir", ""}, {"abs", (outside / "in.txt").string()}};
  EXPECT_EQ(run("fs_import_external", import).value(), Json());
  import["agent"] = true;
  EXPECT_EQ(run("fs_import_external", import).value(), Json("in.txt"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "q7 headless: not doing opening a file in an editor\n"
            "q7 headless: not doing opening or revealing a file outside q7\n"
            "q7 headless: not doing revealing a file in the file manager\n"
            "q7 headless: not doing a native confirmation dialog (answered Cancel)\n");
  EXPECT_TRUE(shell.calls().empty());
}

}  // namespace
}  // namespace q7
