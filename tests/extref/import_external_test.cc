#include "extref/import_external.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>

#include "extref/extref_commands.h"
#include "project/paths.h"
#include "shell/fake_shell.h"
#include "support/test_env.h"
#include "util/utf8.h"

namespace q7 {
namespace {

using test::read_text;
using test::write_text;
using namespace std::chrono_literals;

class NullSink final : public EventSink {
 public:
  void emit(std::string_view, const OrderedJson&) override {}
  void emit_to(std::string_view, std::string_view, const OrderedJson&) override {}
};

TEST(CopySource, Refusals) {
  test::TempDir dir;
  const fs::path home = *canonical_form(dir.path()) / "me";
  const fs::path project = home / "code/app";
  for (const char* sub : {"Documents", "Library/Caches/com.vellumcore.q7", ".ssh", "code/app/src", "notes"}) {
    fs::create_directories(home / sub);
  }
  const fs::path target = project / "src";
  struct Case {
    fs::path source;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {home, "me is too broad to copy into a project"},
      {home / "Documents", "Documents is too broad to copy into a project"},
      {"/", "/ is too broad to copy into a project"},
      {home / "Library/Caches/com.vellumcore.q7", ""},
      {home / ".ssh", ".ssh is in a hidden or system folder"},
      {project, "cannot copy " + project.string() + " into itself"},
      {home / "code", "cannot copy " + (home / "code").string() + " into itself"},
      {home / "notes", ""},
  };
  for (const auto& c : cases) {
    auto checked = check_copy_source(c.source, target, home);
    EXPECT_EQ(checked ? "" : checked.error(), c.error) << c.source;
  }
  // A secret store outside the hidden folders is refused by its own rule.
  write_text(home / "notes/.git-credentials", "https://me:token@example.com\n");
  auto secret = check_copy_source(home / "notes", target, home);
  ASSERT_FALSE(secret);
  EXPECT_TRUE(secret.error().ends_with("ask the user to handle it themselves")) << secret.error();
}

TEST(CopySource, StashedDropsInTheXdgCacheAreNotHidden) {
  test::TempDir dir;
  const fs::path home = *canonical_form(dir.path()) / "me";
  ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);  // this test's own process
  const fs::path stash = home / ".cache/com.vellumcore.q7/drops/1f/a.txt";
  write_text(stash, "dropped");
  write_text(home / ".cache/other-app/a.txt", "not ours");
  fs::create_directories(home / "code/app");
  EXPECT_TRUE(check_copy_source(stash, home / "code/app", home));
  auto other = check_copy_source(home / ".cache/other-app/a.txt", home / "code/app", home);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "a.txt is in a hidden or system folder");
}

TEST(CopySource, Limits) {
  test::TempDir dir;
  const fs::path many = dir / "many";
  fs::create_directories(many);
  for (int i = 0; i < 20000; ++i) std::ofstream(many / std::to_string(i));
  EXPECT_EQ(check_copy_limits(many).error(), "many has too many files to copy (more than 20000)");
  fs::remove(many / "0");
  auto size = check_copy_limits(many);
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(size->files, 19999u);

  write_text(dir / "one/a.txt", "hello");
  fs::create_symlink("/etc/passwd", dir / "one/link");
  size = check_copy_limits(dir / "one");
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(size->files, 1u);
  EXPECT_EQ(size->bytes, 5u);
}

Json must(const CommandResult& r) {
  EXPECT_TRUE(r) << r.error();
  return r ? Json(*r) : Json("<failed>");
}

class ImportExternal : public ::testing::Test {
 protected:
  void SetUp() override {
    base = *canonical_form(dir.path());
    root = base / "my proj";
    fs::create_directories(root);
    state.register_project_window(root, "main");
    write_text(base / "outside/report.pdf", "%PDF-1.4");
    write_text(base / "outside/src/main.c", "int x;");
    for (auto& c : extref_commands(state, shell)) table.push_back(std::move(c));
    shell.set_confirm_answer([this](std::string_view message) {
      asked.emplace_back(message);
      if (during_dialog) during_dialog();
      return answer;
    });
  }
  CommandResult call(Json args, const std::string& window = "main") {
    if (!args.contains("root")) args["root"] = root.string();
    if (!args.contains("dir")) args["dir"] = "";
    CallContext ctx{window, std::make_shared<NullSink>(), {}};
    auto body = std::ranges::find(table, std::string("fs_import_external"), &Command::name)->body;
    auto running = std::async(std::launch::async, [&] { return body(ctx, args); });
    while (running.wait_for(5ms) != std::future_status::ready) shell.pump(5ms);
    return running.get();
  }
  std::string error_of(Json args) {
    auto r = call(std::move(args));
    return r ? "<ok: " + to_compact(*r) + ">" : r.error();
  }

  test::TempDir dir;
  fs::path base, root;
  AppState state;
  FakeShell shell;
  CommandTable table;
  std::vector<std::string> asked;
  bool answer = false;
  std::function<void()> during_dialog;
};

TEST_F(ImportExternal, AsksThenCopiesUnderFreeNames) {
  const std::string report = (base / "outside/report.pdf").string();
  auto declined = call({{"abs", report}});
  ASSERT_TRUE(declined) << declined.error();
  EXPECT_EQ(*declined, Json(nullptr));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], "Copy \u201creport.pdf\u201d (8 bytes) into my proj/?\n\nFrom: " + report);
  EXPECT_FALSE(fs::exists(root / "report.pdf"));

  answer = true;
  EXPECT_EQ(must(call({{"abs", report}, {"dir", "docs/"}})), Json("docs/report.pdf"));
  EXPECT_EQ(asked.back(), "Copy \u201creport.pdf\u201d (8 bytes) into my proj/docs/?\n\nFrom: " + report);
  // An agent copies without the dialog, never over the first copy.
  EXPECT_EQ(must(call({{"abs", report}, {"dir", "/docs"}, {"agent", true}})), Json("docs/report 2.pdf"));
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_EQ(read_text(root / "docs/report 2.pdf"), "%PDF-1.4");

  EXPECT_EQ(must(call({{"abs", (base / "outside/src").string()}, {"dir", "lib"}})), Json("lib/src"));
  EXPECT_EQ(asked.back(), "Copy folder \u201csrc\u201d (1 file, 6 bytes) into my proj/lib/?\n\nFrom: " +
                              (base / "outside/src").string());
  EXPECT_EQ(read_text(root / "lib/src/main.c"), "int x;");
  EXPECT_EQ(std::ranges::count(shell.calls(), std::string("confirm main Copy into project [Copy]")), 3);
}

TEST_F(ImportExternal, Refusals) {
  answer = true;
  EXPECT_EQ(error_of({{"abs", "report.pdf"}}), "report.pdf is not an absolute path");
  EXPECT_EQ(error_of({{"abs", (base / "outside/nope.pdf").string()}}), "nope.pdf was not found");
  EXPECT_EQ(error_of({{"abs", root.string()}, {"dir", "sub"}}), "cannot copy " + root.string() + " into itself");
  auto other_window = call({{"abs", (base / "outside/report.pdf").string()}}, "w2");
  EXPECT_EQ(other_window.error(), "project not open: " + root.string());
  EXPECT_TRUE(asked.empty());

  // The source changed kind while the dialog was open.
  during_dialog = [&] {
    fs::remove(base / "outside/report.pdf");
    fs::create_directory(base / "outside/report.pdf");
  };
  EXPECT_EQ(error_of({{"abs", (base / "outside/report.pdf").string()}}),
            "report.pdf changed while the dialog was open \u2014 nothing was done");
  // Replaced by another file of the same kind: accepted, and the new content is what gets copied.
  during_dialog = [&] { write_text(base / "outside/src/main.c", "int y;"); };
  EXPECT_EQ(must(call({{"abs", (base / "outside/src/main.c").string()}})), Json("main.c"));
  EXPECT_EQ(read_text(root / "main.c"), "int y;");
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

// A Latin-1 "caf\xE9.txt" beside a real "caf\uFFFD.txt", copied into a folder whose name is not UTF-8 either:
// named by their bytes, the copy lands under its own name and is answered with it.
TEST_F(ImportExternal, NamesThatAreNotUtf8AreCopiedAndAnsweredByTheirBytes) {
  answer = true;
  write_text(base / "outside/caf\xE9.txt", "latin one");
  write_text(base / "outside/caf\uFFFD.txt", "replacement");
  fs::create_directories(root / "d\xE9");
  const Json abs = {{"raw", escape_raw_bytes((base / "outside/caf\xE9.txt").string())}};
  EXPECT_EQ(must(call({{"abs", abs}, {"dir", {{"raw", "d%E9/"}}}})),
            Json({{"path", "d\uFFFD/caf\uFFFD.txt"}, {"rawPath", "d%E9/caf%E9.txt"}}));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked.back(), "Copy \u201ccaf\uFFFD.txt\u201d (9 bytes) into my proj/d\uFFFD/?\n\nFrom: " +
                              (base / "outside/caf\uFFFD.txt").string());
  EXPECT_EQ(names_in(root), (std::vector<std::string>{"d\xE9"}));
  EXPECT_EQ(names_in(root / "d\xE9"), (std::vector<std::string>{"caf\xE9.txt"}));
  EXPECT_EQ(read_text(root / "d\xE9/caf\xE9.txt"), "latin one");
  EXPECT_EQ(error_of({{"abs", {{"raw", "%zz"}}}}),
            "invalid args `abs` for command `fs_import_external`: invalid raw path: %zz");
}

}  // namespace
}  // namespace q7
