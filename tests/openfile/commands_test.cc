// The open-file commands over a real AppState, registry and files, with the recording shell's save panel; the
// headless answers and the launch hand-over through the real q7-harness.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "app/default_app_commands.h"
#include "openfile/openfile_commands.h"
#include "platform/dirs.h"
#include "secrets/secret_paths.h"
#include "shell/fake_shell.h"
#include "support/harness_client.h"
#include "support/test_env.h"
#include "util/utf8.h"

namespace q7 {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Holds everything one in-process test needs: a temporary tree, the app state, the opened-files
// record, a fake shell and the command table. Members initialise in declaration order and later
// ones use earlier ones, so `base` must stay before `project`, and `app`, `files` and `shell`
// before `table`.
struct Fixture {
  test::TempDir dir;
  // Canonical, because the tests compare whole path strings with the answers; a temp directory
  // reached through a symlink would otherwise have two spellings.
  fs::path base = fs::canonical(dir.path());
  fs::path project = base / "p";
  AppState app;
  // The lambda captures `this` and reads `base` when it is called, so a Fixture must stay where it
  // was built; copying or moving it would leave the lambda pointing at the old object.
  std::shared_ptr<OpenFiles> files =
      std::make_shared<OpenFiles>([this] { return std::optional<fs::path>(base / "data/opened-files.json"); });
  FakeShell shell;
  CommandTable table = openfile_commands(app, files, shell);

  // Leaves one file inside the project and one outside it. The project is registered for the
  // window `main` alone, which is why calls made as `w2` see its files as outside.
  Fixture() {
    test::write_text(project / "a/b/x.txt", "in project");
    test::write_text(base / "out/x.txt", "outside");
    app.register_project_window(project, "main");
  }
  // Runs a command as window `window` would, playing the main thread meanwhile.
  CommandResult call(const std::string& name, json args, const std::string& window = "main") {
    // `command` may end up pointing into this local table, so the table has to outlive the call
    // below.
    auto defaults = default_app_commands();
    const Command* command = nullptr;
    // Neither loop stops at a match: the last one wins, and a name in the default-app table would
    // take precedence over the same name in `table`.
    for (const auto& c : table) command = c.name == name ? &c : command;
    for (const auto& c : defaults) command = c.name == name ? &c : command;
    if (command == nullptr) return std::unexpected("no command " + name);
    CallContext context{window, nullptr, nullptr};
    // The body runs on another thread so that this one is free to pump the shell; a command
    // waiting for work on the main thread would otherwise never finish. The captures by reference
    // hold because the function doesn't return until the future is ready.
    auto running = std::async(std::launch::async, [&] { return command->body(context, args); });
    while (running.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) shell.pump();
    // Also rethrows whatever the command body threw, so an exception shows up in the calling test.
    return running.get();
  }
  // Turns an answer into a parsed value, and a failure into a plain JSON string. A test expecting
  // an object then fails with the command's error message printed, rather than by reading a
  // missing value.
  static json ok(const CommandResult& result) {
    return result ? json::parse(answer_to_text(*result)) : json(result.error());
  }
};

// Follows one outside path through three states: refused by `openfile_resolve`, opened by
// `openfile_agent`, then accepted by the same `openfile_resolve`. The order of the calls is the
// point of the test.
TEST(OpenFileCommands, ProjectFilesResolveUnderTheirProjectAndOthersOnlyOnceOpened) {
  Fixture f;
  std::string outside = (f.base / "out/x.txt").string();
  EXPECT_EQ(Fixture::ok(f.call("openfile_resolve", {{"path", (f.project / "a/b/x.txt").string()}})),
            json({{"root", f.project.string()}, {"path", "a/b/x.txt"}, {"loose", false}}));
  EXPECT_EQ(f.call("openfile_resolve", {{"path", outside}}).error(), kNotOpenedByQ7);
  EXPECT_FALSE(f.app.require_project_or_grant((f.base / "out").string(), "x.txt")) << "a refusal grants nothing";

  // A loose file is answered with its own folder as root and its bare name as path: `out/x.txt`
  // gives root `out` and path `x.txt`.
  json loose = {{"root", (f.base / "out").string()}, {"path", "x.txt"}, {"loose", true}};
  EXPECT_EQ(Fixture::ok(f.call("openfile_agent", {{"path", outside}})), loose);
  // Compares the text, not parsed values: `json` objects sort their keys, so only this form pins
  // the order root, path, loose.
  EXPECT_EQ(answer_to_text(*f.call("openfile_resolve", {{"path", outside}})),
            R"({"root":")" + (f.base / "out").string() + R"(","path":"x.txt","loose":true})");
  // Opening has two effects, checked separately: a grant in the app state and an entry in the
  // opened-files record.
  EXPECT_TRUE(f.app.require_project_or_grant((f.base / "out").string(), "x.txt"));
  EXPECT_TRUE(f.files->contains(f.base / "out/x.txt"));

  // Another window's project counts as outside for this window.
  json other = Fixture::ok(f.call("openfile_agent", {{"path", (f.project / "a/b/x.txt").string()}}, "w2"));
  EXPECT_EQ(other["loose"], true);
  // The root is now the file's own folder `a/b`, where window `main` got the project folder and
  // the path `a/b/x.txt`.
  EXPECT_EQ(other["root"], (f.project / "a/b").string());

  // Folders are refused by both commands, but the wording differs: only the agent's message names
  // `project.open`.
  EXPECT_EQ(f.call("openfile_resolve", {{"path", f.project.string()}}).error(),
            "only files open in the viewer (open a folder as a project)");
  EXPECT_EQ(f.call("openfile_agent", {{"path", (f.base / "out").string()}}).error(),
            "only files open in the viewer (open a folder as a project with project.open)");
  auto missing = f.call("openfile_agent", {{"path", "/no/such.txt"}});
  EXPECT_TRUE(missing.error().starts_with("can't open /no/such.txt: No such file")) << missing.error();
  // Empty braces make a null `json`, not an empty object, so this covers a call with no arguments
  // at all; other tests write `json::object()` when they mean an empty object.
  EXPECT_EQ(f.call("openfile_resolve", {}).error(),
            "invalid args `path` for command `openfile_resolve`: command openfile_resolve missing required key path");
}

// Records window and event name for events sent to one window. Broadcasts and payloads are
// dropped, so an event sent to everyone would leave `heard` empty.
class IncomingSink final : public EventSink {
 public:
  void emit(std::string_view, const OrderedJson&) override {}
  void emit_to(std::string_view window, std::string_view event, const OrderedJson&) override {
    // The views are copied into strings because they need not outlive the call.
    heard.push_back(std::string(window) + " " + std::string(event));
  }
  std::vector<std::string> heard;
};

// Latin-1 names handed over (one in the project beside a real "caf\uFFFD.txt", one loose, relative to a folder
// whose name is not UTF-8 either) are taken and resolved by their bytes: each opens its own file.
TEST(OpenFileCommands, AHandedNameThatIsNotUtf8IsTakenAndResolvedByItsBytes) {
  Fixture f;
  // As text, this name and the next one are the same: the byte E9 is not valid UTF-8 and is shown
  // as U+FFFD. Looking the file up by its text would open the wrong one.
  test::write_text(f.project / "caf\xE9.txt", "latin one");
  test::write_text(f.project / "caf\uFFFD.txt", "replacement");
  test::write_text(f.base / "d\xE9/na\xEFve.txt", "latin two");
  IncomingSink sink;
  // The first argument is the program name and yields no entry. The second is absolute, and the
  // third is resolved against the working directory passed after the list.
  EXPECT_TRUE(hand_over_launch_paths(f.app, *f.files, sink,
                                     {"q7-desktop", (f.project / "caf\xE9.txt").string(), "na\xEFve.txt"},
                                     (f.base / "d\xE9").string(), "main"));
  // Two paths are handed over, but the window is told once; it fetches them with `openfile_take`.
  EXPECT_EQ(sink.heard, (std::vector<std::string>{"main openfile:incoming"}));
  // Bytes that are not UTF-8 become percent escapes, so E9 turns into `%E9` and the name can
  // travel through JSON unchanged.
  const std::string cafe = escape_raw_bytes((f.project / "caf\xE9.txt").string());
  const std::string naive = escape_raw_bytes((f.base / "d\xE9/na\xEFve.txt").string());
  EXPECT_EQ(
      Fixture::ok(f.call("openfile_take", json::object())),
      json::array({{{"path", (f.project / "caf\uFFFD.txt").string()}, {"rawPath", cafe}, {"dir", false}},
                   {{"path", (f.base / "d\uFFFD/na\uFFFDve.txt").string()}, {"rawPath", naive}, {"dir", false}}}));

  // The path may be an object with a `raw` key instead of a string. In the answer `path` is text
  // for display, while `rawPath` carries the bytes, both relative to the root.
  EXPECT_EQ(
      Fixture::ok(f.call("openfile_resolve", {{"path", {{"raw", cafe}}}})),
      json({{"root", f.project.string()}, {"path", "caf\uFFFD.txt"}, {"rawPath", "caf%E9.txt"}, {"loose", false}}));
  // No agent call is needed first: the hand-over already recorded this loose file.
  EXPECT_EQ(Fixture::ok(f.call("openfile_resolve", {{"path", {{"raw", naive}}}})),
            json({{"root", (f.base / "d\uFFFD").string()},
                  {"path", "na\uFFFDve.txt"},
                  {"rawPath", "na%EFve.txt"},
                  {"loose", true}}));
  // The grant holds the name's bytes, not its text.
  EXPECT_TRUE(f.app.require_project_or_grant((f.base / "d\xE9").string(), "na\xEFve.txt"));
  EXPECT_FALSE(f.app.require_project_or_grant((f.base / "d\xE9").string(), "na\uFFFDve.txt"));
  // `zz` are not hex digits, so the escape can't be decoded and the argument itself is rejected
  // before any file is looked up.
  EXPECT_EQ(f.call("openfile_resolve", {{"path", {{"raw", "%zz"}}}}).error(),
            "invalid args `path` for command `openfile_resolve`: invalid raw path: %zz");
  // An agent names a file outside the projects by its bytes too.
  test::write_text(f.base / "out/r\xE9sum\xE9.txt", "latin three");
  EXPECT_EQ(Fixture::ok(f.call("openfile_agent",
                               {{"path", {{"raw", escape_raw_bytes((f.base / "out/r\xE9sum\xE9.txt").string())}}}})),
            json({{"root", (f.base / "out").string()},
                  {"path", "r\uFFFDsum\uFFFD.txt"},
                  {"rawPath", "r%E9sum%E9.txt"},
                  {"loose", true}}));
}

TEST(OpenFileCommands, AgentsAreKeptFromSecretsHiddenFoldersAndSystemTrees) {
  Fixture f;
  fs::path home = f.base / "home";
  test::write_text(home / ".ssh/id_ed25519", "key");
  test::write_text(home / ".config/x/a.txt", "settings");
  test::write_text(home / "docs/a.txt", "plain");
  auto secret = f.call("openfile_agent", {{"path", (home / ".ssh/id_ed25519").string()}});
  // Must be an ASSERT: calling `error()` on a result that holds a value is undefined behaviour.
  ASSERT_FALSE(secret);
  EXPECT_TRUE(secret.error().ends_with(kSecretStoreTail)) << secret.error();
  // A refused open must leave no record, or a later `openfile_resolve` would accept the path.
  EXPECT_FALSE(f.files->contains(home / ".ssh/id_ed25519"));

  fs::path hidden = home / ".config/x/a.txt";
  // The home folder is a parameter, so the hidden-folder rule can be tried on a temporary tree
  // instead of the user's real home.
  EXPECT_EQ(agent_open_refusal(hidden, home),
            hidden.string() +
                " is in a hidden or system folder (keys, passwords and app data are not for agents); "
                "ask the user to open it themselves");
  // `nullopt` means no objection; any text is the reason for refusing.
  EXPECT_EQ(agent_open_refusal(home / "docs/a.txt", home), std::nullopt);
  EXPECT_TRUE(agent_open_refusal("/proc/self/status", home));
  EXPECT_TRUE(agent_open_refusal("/dev/null", home));
  // There may be no runtime directory, in which case this check is skipped.
  if (auto runtime = platform::runtime_dir()) {
    test::write_text(*runtime / "sock.txt", "x");
    EXPECT_TRUE(agent_open_refusal(fs::canonical(*runtime / "sock.txt"), home));
  }
  // q7's own folders in the XDG cache are not hidden from agents (stashed drops live there).
  auto cache = platform::cache_home();
  ASSERT_TRUE(cache);
  // The cache folder may not exist yet, and `canonical` throws on a missing path, hence
  // `weakly_canonical`. Once the file is written, the stricter form works.
  fs::path stashed = fs::weakly_canonical(*cache) / "com.vellumcore.q7/drops/1/a.txt";
  test::write_text(stashed, "dropped");
  // Passing the cache's parent as home puts the cache directly below it. With the usual `.cache`
  // the path has a hidden folder in it, so only the exception for q7's own folders lets it
  // through.
  EXPECT_EQ(agent_open_refusal(fs::canonical(stashed), fs::weakly_canonical(*cache).parent_path()), std::nullopt);
}

TEST(OpenFileCommands, SaveAsAnswersUnderTheProjectOrAsALooseFile) {
  Fixture f;
  f.shell.set_save_answer((f.base / "desk/note.md").string());
  fs::create_directories(f.base / "desk");
  // The CRLF is deliberate: the read below expects the same bytes, with no line-ending conversion.
  json saved = Fixture::ok(f.call("openfile_save_as", {{"name", "note.md"}, {"content", "# hi\r\n"}}));
  EXPECT_EQ(saved, json({{"root", (f.base / "desk").string()}, {"path", "note.md"}, {"loose", true}}));
  EXPECT_EQ(test::read_text(f.base / "desk/note.md"), "# hi\r\n");
  EXPECT_TRUE(f.files->contains(f.base / "desk/note.md"));
  // Saving also records a loose file, so resolving it afterwards gives the very answer the save
  // gave.
  EXPECT_EQ(Fixture::ok(f.call("openfile_resolve", {{"path", (f.base / "desk/note.md").string()}})), saved);
  auto calls = f.shell.calls();
  // The panel must be asked for by the calling window and offered the suggested name.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "ask_save_path main note.md"), calls.end());

  f.shell.set_save_answer((f.project / "a/new.txt").string());
  EXPECT_EQ(Fixture::ok(f.call("openfile_save_as", {{"name", "new.txt"}, {"content", ""}})),
            json({{"root", f.project.string()}, {"path", "a/new.txt"}, {"loose", false}}));
  // Files inside the project are reachable through it and get no entry in the opened-files record.
  EXPECT_FALSE(f.files->contains(f.project / "a/new.txt"));

  f.shell.set_save_answer(f.project.string());
  EXPECT_EQ(f.call("openfile_save_as", {{"name", "x"}, {"content", "x"}}).error(), f.project.string() + " is a folder");
  // No answer from the panel stands for Cancel. That is a success with a null value, not an error,
  // which `ok` would have turned into a string.
  f.shell.set_save_answer(std::nullopt);
  EXPECT_EQ(Fixture::ok(f.call("openfile_save_as", {{"name", "x"}, {"content", "x"}})), json());
}

TEST(OpenFileCommands, DefaultAppsAreListedAndNeverChanged) {
  Fixture f;
  json status = Fixture::ok(f.call("openfile_defaults", json::object()));
  EXPECT_EQ(status["supported"], false);
  // An ASSERT, so that the entry at index 2 is known to exist before it is compared.
  ASSERT_EQ(status["categories"].size(), 6u);
  EXPECT_EQ(status["categories"][2], json({{"id", "data"},
                                           {"label", "JSON, YAML, TOML"},
                                           {"examples", ".json, .yaml, .toml"},
                                           {"current", nullptr},
                                           {"isQ7", false}}));
  // The id is checked first: unknown ids, the empty one included, get their own error, and only a
  // known id such as `tables` reaches the answer that the feature is unavailable.
  EXPECT_EQ(f.call("openfile_set_default", {{"id", "Markdown"}}).error(), "unknown category Markdown");
  EXPECT_EQ(f.call("openfile_set_default", {{"id", ""}}).error(), "unknown category ");
  EXPECT_EQ(f.call("openfile_set_default", {{"id", "tables"}}).error(),
            "Making q7 the default app is not available in this version of q7.");
}

// Builds one request for the harness. `dump()` without an indent escapes newlines inside strings,
// so a request always stays on a single line; the id is what `answer_of` looks answers up by.
std::string line(int id, const std::string& cmd, const json& args) {
  return json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump();
}

TEST(OpenFileHarness, HeadlessRunsShowNoPanelAndChangeNoDefaults) {
  test::TempDir home;
  auto run = test::run_harness(
      {line(1, "openfile_save_as", {{"name", "a.txt"}, {"content", "x"}}),
       line(2, "openfile_set_default", {{"id", "tables"}}), line(3, "openfile_set_default", {{"id", "nope"}})},
      {{"Q7_HEADLESS", "1"}, {"Q7_HEADLESS_HOME", home.path().string()}});
  // Headless, the save panel counts as cancelled, giving the same null as a user's Cancel.
  EXPECT_EQ(test::answer_of(run, 1)->at("ok"), json());
  EXPECT_EQ(test::answer_of(run, 2)->at("err"),
            "q7 runs in background mode (Q7_HEADLESS): default apps are left alone");
  // The id check comes before the headless refusal too, so a bad id is still reported as such.
  EXPECT_EQ(test::answer_of(run, 3)->at("err"), "unknown category nope");
  EXPECT_NE(run.err.find("q7 headless: not doing a native save panel (answered Cancel)\n"), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("q7 headless: not doing changing the default app for files\n"), std::string::npos) << run.err;
  // Request 3 fails on its id, so it must not add a second notice straight after the one for
  // request 2.
  EXPECT_EQ(run.err.find("changing the default app for files\nq7 headless: not doing changing"), std::string::npos);
}

TEST(OpenFileHarness, ASecondLaunchHandsItsPathsToTheWindowOnce) {
  test::TempDir dir;
  fs::path base = fs::canonical(dir.path());
  test::write_text(base / "x.txt", "x");
  test::write_text(base / "with space.md", "y");
  fs::create_directory(base / "folder");
  // The desktop's launcher names files as file: URIs; one of another host is no file here.
  std::string uri = "file://" + base.string() + "/with%20space.md";
  std::string remote = "file://elsewhere.example" + base.string() + "/x.txt";
  // Requests depend on their order: the launch fills the list, the first take empties it, the
  // second finds nothing. Of the arguments, the program name, the flag, the missing file and the
  // URI of another host yield no entry.
  auto run = test::run_harness({
      json{{"id", 1},
           {"ctl", "second_launch"},
           {"args", {"q7-desktop", "x.txt", "--flag", "folder", "missing.txt", uri, remote}},
           {"cwd", base.string()}}
          .dump(),
      line(2, "openfile_take", json::object()),
      line(3, "openfile_take", json::object()),
      line(4, "openfile_resolve", {{"path", (base / "x.txt").string()}}),
  });
  // Three paths arrive but only one event is sent.
  ASSERT_EQ(test::events_named(run, "openfile:incoming").size(), 1u) << run.out;
  // Entries keep the order of the arguments. The relative names were joined to `cwd`, `%20` was
  // decoded to a space, and folders are passed on with `dir` set. There is no `rawPath`, since
  // these names are valid UTF-8.
  EXPECT_EQ(test::answer_of(run, 2)->at("ok"),
            json::array({{{"path", (base / "x.txt").string()}, {"dir", false}},
                         {{"path", (base / "folder").string()}, {"dir", true}},
                         {{"path", (base / "with space.md").string()}, {"dir", false}}}));
  EXPECT_EQ(test::answer_of(run, 3)->at("ok"), json::array());
  EXPECT_EQ(test::answer_of(run, 4)->at("ok")["loose"], true) << "a handed-over file is recorded";
}

TEST(OpenFileHarness, SchemeRequestsArePlayedThroughTheControlLine) {
  test::TempDir dir;
  fs::path project = fs::canonical(dir.path()) / "p";
  // 300 bytes is a multiple of three, which keeps the base64 below free of padding. The content is
  // no real image; the type in the answer comes out as `image/png` all the same.
  test::write_text(project / "a.png", std::string(300, 'p'));
  // The project is opened first, as the asset requests rely on it. Their URIs carry the absolute
  // path with its leading slash written as `%2F`: `/tmp/p` becomes `%2Ftmp/p%2Fa.png`.
  auto run = test::run_harness({
      line(1, "project_open", {{"path", project.string()}}),
      json{{"id", 2},
           {"ctl", "scheme"},
           {"scheme", "q7asset"},
           {"win", "main"},
           {"uri", "q7asset://localhost/" + std::string("%2F") + project.string().substr(1) + "%2Fa.png"},
           {"headers", {{"Range", "bytes=-500"}}}}
          .dump(),
      json{{"id", 3},
           {"ctl", "scheme"},
           {"scheme", "q7asset"},
           {"win", "w2"},
           {"uri", "q7asset://localhost/" + std::string("%2F") + project.string().substr(1) + "%2Fa.png"}}
          .dump(),
      json{{"id", 4},
           {"ctl", "scheme"},
           {"scheme", "q7proto"},
           {"method", "HEAD"},
           {"uri", "q7proto://localhost/shell/v1"}}
          .dump(),
      json{{"id", 5},
           {"ctl", "scheme"},
           {"scheme", "q7proto"},
           {"method", "POST"},
           {"uri", "q7proto://localhost/shell/v1"}}
          .dump(),
  });
  auto ranged = test::answer_of(run, 2)->at("ok");
  // `bytes=-500` asks for the last 500 bytes of a 300-byte file. The range is cut to the whole
  // file, 0 to 299, yet the answer is still 206 rather than 200.
  EXPECT_EQ(ranged["status"], 206);
  std::string base64;
  // Each three bytes give four characters, so 300 bytes make 100 groups.
  for (int i = 0; i < 100; ++i) base64 += "cHBw";  // "ppp"
  EXPECT_EQ(ranged["body"], base64);
  // Searched for in the raw output because parsed objects lose the order of the headers.
  EXPECT_NE(run.out.find(
                R"("headers":{"Content-Type":"image/png","Accept-Ranges":"bytes","Cache-Control":"no-store",)"
                R"("X-Content-Type-Options":"nosniff","Content-Security-Policy":"default-src 'none'; img-src data:; )"
                R"(style-src 'unsafe-inline'; sandbox","Content-Range":"bytes 0-299/300"})"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(test::answer_of(run, 3)->at("ok")["status"], 403) << "not w2's project";
  auto head = test::answer_of(run, 4)->at("ok");
  EXPECT_EQ(head["status"], 200);
  EXPECT_EQ(head["headers"].size(), 5u);
  // A HEAD request gets status and headers but an empty body.
  EXPECT_EQ(head["body"], "");
  EXPECT_EQ(test::answer_of(run, 5)->at("ok")["status"], 405);
}

TEST(OpenFileHarness, ALooseFileIsSniffedAndViewedUnderItsFolderAlone) {
  test::TempDir dir;
  fs::path base = fs::canonical(dir.path());
  test::write_text(base / "notes/todo.md", "# vim: set ft=markdown :\nbuy milk\n");
  test::write_text(base / "notes/other.md", "not granted");
  std::string folder = (base / "notes").string();
  // The same sniff is sent before and after the agent opens the file, so the change from error to
  // answer can only come from that open. No project is opened in this run.
  auto run = test::run_harness({
      line(1, "fs_sniff", {{"root", folder}, {"path", "todo.md"}}),
      line(2, "openfile_agent", {{"path", (base / "notes/todo.md").string()}}),
      line(3, "fs_sniff", {{"root", folder}, {"path", "todo.md"}}),
      line(4, "fs_read_text_view", {{"root", folder}, {"path", "./todo.md"}}),
      line(5, "fs_sniff", {{"root", folder}, {"path", "other.md"}}),
  });
  EXPECT_EQ(test::answer_of(run, 1)->at("err"), "project not open: " + folder);
  auto sniffed = test::answer_of(run, 3)->at("ok");
  EXPECT_EQ(sniffed["kind"], "text") << sniffed;
  EXPECT_EQ(sniffed["firstLine"], "# vim: set ft=markdown :") << sniffed;
  EXPECT_FALSE(sniffed["modeLine"].is_null()) << sniffed;
  auto view = test::answer_of(run, 4)->at("ok");
  EXPECT_NE(view.dump().find("buy milk"), std::string::npos) << view;
  // The sibling has the same root as the granted file and is still refused, with the error an
  // unopened folder gives.
  EXPECT_EQ(test::answer_of(run, 5)->at("err"), "project not open: " + folder) << "only the granted file";
}

}  // namespace
}  // namespace q7
