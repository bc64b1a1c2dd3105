// A tab's life in the real q7-desktop under xvfb-run: the tool catalogue, sleep and wake of WebKitGTK tabs
// with their web processes and history, the stay-awake refusals, the memory report against /proc, the
// hand-off, and an alert drawn by the engine itself.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "desktop_fixture.h"
#include "support/test_env.h"

namespace q7 {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Serves small pages from a free local port on its own thread. The constructor returns once the
// server is running, so a URL can be opened straight away.
class PageServer {
 public:
  PageServer() {
    // Any word works as a page name and becomes the title, and each page has a "Note" field. The
    // frame's inner.html comes from this same route, so it has that field too and shares the outer
    // page's origin, which lets a script reach into it.
    server_.Get(R"(/(\w+)\.html)", [](const httplib::Request& req, httplib::Response& res) {
      auto name = req.matches[1].str();
      std::string body = "<!doctype html><title>" + name + "</title><label>Note <input id=note></label>";
      if (name == "alert") body += "<button onclick=\"alert('Hello from the page')\">Alert</button>";
      if (name == "framed") body += "<iframe src=\"/inner.html\"></iframe>";
      res.set_content(body, "text/html");
    });
    // Binding happens before the thread starts, so port_ is set by the time url() can be called.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(2ms);
  }
  ~PageServer() {
    // stop() makes the listening call return, so the join can finish; destroying a thread that was
    // not joined would end the program.
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + name + ".html";
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Gives nullopt when the file cannot be opened, which is normal under /proc, where a process may
// end between being listed and being read. It reads to the end of the stream because /proc files
// report a size of zero.
std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The web processes among the descendants of `root`.
std::set<int> web_processes(int root) {
  std::map<int, int> parent;
  std::map<int, std::string> name;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    auto file = entry.path().filename().string();
    // Only the directories of /proc with all-digit names are processes.
    if (file.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = read_text(entry.path() / "stat");
    if (!stat) continue;
    // The process name stands in parentheses and may itself hold spaces or parentheses, so it runs
    // from the first "(" to the last ")". In "12 (a) b) S 1" the name is "a) b".
    auto open = stat->find('('), close = stat->rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    int pid = std::stoi(file);
    name[pid] = stat->substr(open + 1, close - open - 1);
    // Skips the closing parenthesis and the space; the next two fields are the state and the
    // parent's pid.
    std::istringstream rest(stat->substr(close + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    parent[pid] = ppid;
  }
  std::set<int> out;
  for (const auto& [pid, comm] : name) {
    // The kernel keeps 15 characters of a process name, so the 16 of WebKitWebProcess lose the
    // last "s".
    if (comm != "WebKitWebProces") continue;
    // Climbs from parent to parent, so a descendant at any depth counts. A pid missing from the
    // map reads as 0 and ends the climb. That lookup may insert into `parent`, which is why the
    // outer loop goes over `name`.
    for (int p = parent[pid]; p > 1; p = parent[p]) {
      if (p == root) {
        out.insert(pid);
        break;
      }
    }
  }
  return out;
}

std::optional<uint64_t> pss_of(int pid) {
  auto text = read_text("/proc/" + std::to_string(pid) + "/smaps_rollup");
  if (!text) return std::nullopt;
  // The leading newline keeps other fields that contain "Pss:", such as SwapPss, from matching.
  // The match is five characters long, and the number after it is in kB, hence the factor 1024.
  auto at = text->find("\nPss:");
  if (at == std::string::npos) return std::nullopt;
  return std::stoull(text->substr(at + 5)) * 1024;
}

class TabLifeE2E : public test::DesktopTest {
 protected:
  // Hides the fixture's own command() so that calls made here get a 120 s limit.
  json command(const std::string& cmd, json args) { return test::DesktopTest::command(cmd, std::move(args), 120s); }
  // The agent's action sits two levels down, as args.action within the command's own arguments;
  // its answer comes back under "ok" or "err".
  json agent(json action) { return command("browser_agent", {{"args", {{"action", std::move(action)}}}}); }
  std::string open(const std::string& url) {
    auto opened = agent({{"action", "open"}, {"url", url}});
    EXPECT_TRUE(opened.contains("ok")) << opened.dump() << app_->stderr_text();
    return opened.contains("ok") ? opened["ok"]["tab"].get<std::string>() : "";
  }

  PageServer server_;
};

TEST_F(TabLifeE2E, SchemaIsTheCatalogue) {
  auto golden = read_text(fs::path(Q7_TEST_DATA_DIR) / "agent_tools.json");
  ASSERT_TRUE(golden);
  auto schema = command("browser_agent_schema", json::object());
  ASSERT_TRUE(schema.contains("ok")) << schema.dump();
  EXPECT_EQ(schema["ok"], json::parse(*golden));
  // The comparison above would still pass if the catalogue and the golden file changed together;
  // the fixed count would not.
  EXPECT_EQ(schema["ok"].size(), 75u);
  EXPECT_EQ(schema["ok"].dump().find("macOS"), std::string::npos);
}

TEST_F(TabLifeE2E, SleepFreesTheWebProcessAndWakeRestoresTheHistory) {
  // The app's interface has web processes of its own. They are noted before the tab opens and
  // subtracted below, so `before` holds those that came with the tab.
  auto interface_processes = web_processes(app_->process_group());
  auto tab = open(server_.url("first"));
  // A second page gives the tab a history entry to go back to, which is checked after the wake.
  ASSERT_TRUE(agent({{"action", "navigate"}, {"tab", tab}, {"url", server_.url("second")}}).contains("ok"));
  std::set<int> before;
  for (int pid : web_processes(app_->process_group())) {
    if (!interface_processes.contains(pid)) before.insert(pid);
  }
  ASSERT_FALSE(before.empty());

  // The memory report measures the tab's own web process.
  auto memory = command("browser_memory", json::object());
  ASSERT_TRUE(memory.contains("ok")) << memory.dump();
  auto row = memory["ok"]["tabs"][0];
  ASSERT_TRUE(row["footprint"].is_number()) << memory.dump();
  ASSERT_TRUE(row["cpu"].is_number());
  uint64_t footprint = row["footprint"];
  bool near = false;
  for (int pid : web_processes(app_->process_group())) {
    auto pss = pss_of(pid);
    // The two measurements are taken at different moments, so a tenth of the process's PSS is
    // allowed either way: at 200 MB, a footprint from 180 to 220 MB matches.
    if (pss && std::abs(double(*pss) - double(footprint)) <= 0.1 * double(*pss)) near = true;
  }
  EXPECT_TRUE(near) << footprint;
  EXPECT_GT(memory["ok"]["ram"].get<uint64_t>(), 0u);
  EXPECT_GT(memory["ok"]["q7"].get<uint64_t>(), 0u);

  auto slept = command("browser_tab_sleep", {{"id", tab}});
  ASSERT_TRUE(slept.contains("ok")) << slept.dump();
  EXPECT_EQ(slept["ok"]["asleep"], tab);
  bool gone = false;
  // The process may outlive the answer to the sleep command for a while, so this polls for up to
  // 300 × 100 ms, 30 s. It looks for the old pids, so a new web process does not disturb it.
  for (int i = 0; i < 300 && !gone; ++i) {
    auto now = web_processes(app_->process_group());
    gone = std::ranges::none_of(before, [&](int pid) { return now.contains(pid); });
    if (!gone) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(gone);
  auto folder = test::sandbox_dir() / "data/com.vellumcore.q7/browser/tabstate";
  for (const char* ext : {".json", ".state"}) {
    struct stat st {};
    ASSERT_EQ(::stat((folder / (tab + ext)).c_str(), &st), 0) << ext;
    // The saved state may be read and written by its owner alone; the mask drops the file-type
    // bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << ext;
  }
  auto tabs = agent({{"action", "tabs"}});
  EXPECT_EQ(tabs["ok"]["tabs"][0]["asleep"], true) << tabs.dump();

  auto woke = command("browser_tab_wake", {{"id", tab}});
  ASSERT_TRUE(woke.contains("ok")) << woke.dump();
  auto state = agent({{"action", "state"}, {"tab", tab}});
  ASSERT_TRUE(state.contains("ok")) << state.dump();
  // The address alone could come from a fresh load; canGoBack shows that the first page is still
  // behind it in the history.
  EXPECT_EQ(state["ok"]["result"]["url"], server_.url("second"));
  EXPECT_EQ(state["ok"]["result"]["canGoBack"], true);
  auto snapshot = agent({{"action", "snapshot"}, {"tab", tab}});
  ASSERT_TRUE(snapshot.contains("ok")) << snapshot.dump();
  // The field's accessible name comes from the label around it, so finding it shows that the
  // page's content is back and not just the tab's record.
  EXPECT_NE(snapshot["ok"]["result"]["snapshot"].get<std::string>().find("textbox \"Note\""), std::string::npos);

  // The agent's sleep, then any action wakes the tab.
  auto agent_sleep = agent({{"action", "sleep"}, {"tab", tab}});
  ASSERT_TRUE(agent_sleep.contains("ok")) << agent_sleep.dump();
  EXPECT_EQ(agent_sleep["ok"]["result"]["asleep"], true);
  // No wake command comes before this: the read itself has to bring the page back.
  auto read = agent({{"action", "read"}, {"tab", tab}});
  EXPECT_TRUE(read.contains("ok")) << read.dump();
}

TEST_F(TabLifeE2E, TabsWithUnsentTextOrOnScreenStayAwake) {
  // The user's tab: opened from the interface, text typed into it with the shell's keys while it was shown.
  auto opened = command("browser_tab_open", {{"args", {{"url", server_.url("note")}}}});
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();
  std::string tab = opened["ok"]["id"];
  // The page must have finished loading before the script below can find the field.
  ASSERT_TRUE(app_->wait_event_if(
      "browser:tab", [&](const json& p) { return p["id"] == tab && p["loading"] == false; }, 60s));
  auto show = [&](bool visible) {
    return command(
        "browser_tab_show",
        {{"args",
          {{"id", tab}, {"visible", visible}, {"x", 0}, {"y", 0}, {"w", 400}, {"h", 300}, {"focus", visible}}}});
  };
  ASSERT_TRUE(show(true).contains("ok"));
  ASSERT_TRUE(command("browser_test_page_script",
                      {{"id", tab}, {"script", "document.getElementById('note').focus(); return 1;"}})
                  .contains("ok"));
  // The text goes in as key presses, not by setting the value from a script, so the page sees it
  // as a user's typing. The script above gave the field the focus, without which the keys would
  // miss it.
  for (const char* key : {"d", "r", "a", "f", "t"}) {
    ASSERT_TRUE(command("browser_test_key", {{"id", tab}, {"accelerator", key}}).contains("ok")) << key;
  }
  json typed;
  // Keys reach the page asynchronously, so the value is polled for up to 100 × 50 ms, 5 s.
  for (int i = 0; i < 100; ++i) {
    typed =
        command("browser_test_page_script", {{"id", tab}, {"script", "return document.getElementById('note').value;"}});
    if (typed["ok"] == "draft") break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(typed["ok"], "draft") << typed.dump();
  // The tab is on screen and has unsent text at once; being on screen is the reason that gets
  // reported. Hiding it next brings out the other one.
  EXPECT_EQ(command("browser_tab_sleep", {{"id", tab}})["err"], "this tab stays awake: on screen");

  ASSERT_TRUE(show(false).contains("ok"));
  json refused;
  for (int i = 0; i < 100; ++i) {
    refused = command("browser_tab_sleep", {{"id", tab}});
    if (refused.contains("err")) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(refused["err"], "this tab stays awake: unsent text") << refused.dump();

  // The text deleted again key by key: nothing unsent is left, and the tab may sleep.
  ASSERT_TRUE(show(true).contains("ok"));
  // Five presses, one for each letter of "draft".
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(command("browser_test_key", {{"id", tab}, {"accelerator", "BackSpace"}}).contains("ok"));
  for (int i = 0; i < 100; ++i) {
    typed =
        command("browser_test_page_script", {{"id", tab}, {"script", "return document.getElementById('note').value;"}});
    if (typed["ok"] == "") break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(typed["ok"], "") << typed.dump();
  ASSERT_TRUE(show(false).contains("ok"));
  json slept;
  // The refusal may linger briefly after the field is empty and the tab hidden, so the request is
  // repeated until it is accepted.
  for (int i = 0; i < 100; ++i) {
    slept = command("browser_tab_sleep", {{"id", tab}});
    if (slept.contains("ok")) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(slept.contains("ok")) << slept.dump();
}

TEST_F(TabLifeE2E, UnsentTextInAFrameKeepsTheTabAwakeUntilItIsGone) {
  auto opened = command("browser_tab_open", {{"args", {{"url", server_.url("framed")}}}});
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();
  std::string tab = opened["ok"]["id"];
  ASSERT_TRUE(app_->wait_event_if(
      "browser:tab", [&](const json& p) { return p["id"] == tab && p["loading"] == false; }, 60s));
  // The agent model's mark after it typed into the frame's field, as the frame's helper sees it.
  auto edit = [&](const char* value) {
    auto done = command("browser_test_page_script",
                        {{"id", tab},
                         {"script", std::string("const n = document.querySelector('iframe').contentDocument"
                                                ".getElementById('note'); n.value = '") +
                                        value + "'; n.dispatchEvent(new Event('q7agentedit')); return 1;"}});
    ASSERT_TRUE(done.contains("ok")) << done.dump();
  };
  edit("draft");
  json answer;
  for (int i = 0; i < 100; ++i) {
    answer = command("browser_tab_sleep", {{"id", tab}});
    if (answer.contains("err")) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(answer["err"], "this tab stays awake: unsent text") << answer.dump();
  // The same mark with an empty value withdraws the unsent text, and the retries below wait for
  // that to take effect.
  edit("");
  for (int i = 0; i < 100; ++i) {
    answer = command("browser_tab_sleep", {{"id", tab}});
    if (answer.contains("ok")) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(answer.contains("ok")) << answer.dump();
}

TEST_F(TabLifeE2E, HandoffWaitsAndTakeOverStopsTheAgent) {
  auto tab = open(server_.url("login"));
  // The hand-off waits for the user, so it goes to the driver as concurrent: the user's Done is the next line.
  auto pending = std::async(std::launch::async, [&] {
    json line = {{"win", "main"},
                 {"cmd", "browser_agent"},
                 {"concurrent", true},
                 {"args", {{"action", {{"action", "handoff"}, {"tab", tab}, {"message", "Sign in"}}}}}};
    return app_->request(std::move(line), 120s).value_or(json{{"err", "no answer"}});
  });
  // Seeing the message on the tab proves that the hand-off has begun; a Done sent earlier could
  // find nothing waiting.
  ASSERT_TRUE(app_->wait_event_if(
      "browser:tab",
      [&](const json& p) {
        return p["id"] == tab && p["agent"].contains("handoff") && p["agent"]["handoff"] == "Sign in";
      },
      20s));
  ASSERT_EQ(pending.wait_for(500ms), std::future_status::timeout) << "the hand-off waits for the user";
  ASSERT_TRUE(command("browser_agent_handoff", {{"id", tab}, {"done", true}}).contains("ok"));
  auto answered = pending.get();
  ASSERT_TRUE(answered.contains("ok")) << answered.dump();
  EXPECT_EQ(answered["ok"]["result"]["done"], true) << answered.dump();

  // Left unanswered, the hand-off ends at its (shortest) time-out.
  auto waited = agent({{"action", "handoff"}, {"tab", tab}, {"message", " Sign\n in "}, {"timeoutMs", 1000}});
  ASSERT_TRUE(waited.contains("ok")) << waited.dump();
  EXPECT_EQ(waited["ok"]["result"]["done"], false);
  EXPECT_EQ(waited["ok"]["result"]["reason"], "no answer within 1 s");
  EXPECT_TRUE(app_->wait_event_if(
      "browser:tab",
      [&](const json& p) {
        return p["id"] == tab && p["agent"].contains("handoff") && p["agent"]["handoff"] == "Sign in";
      },
      10s));
  // The time-out has already ended the hand-off, so a late Done is refused.
  EXPECT_EQ(command("browser_agent_handoff", {{"id", tab}, {"done", true}})["err"],
            "no hand-off is waiting on tab " + tab);
  ASSERT_TRUE(command("browser_agent_takeover", {{"id", tab}, {"paused", true}}).contains("ok"));
  EXPECT_EQ(agent({{"action", "click"}, {"tab", tab}, {"selector", "#note"}})["err"],
            "the user took over this tab — ask them to hand it back (“Let agent continue”), or open a new tab");
  // The take-over blocks the click, but asking which tab an action without a tab would go to still
  // names this one.
  auto target = command("browser_agent_target", {{"action", {{"action", "click"}}}});
  EXPECT_EQ(target["ok"]["tab"], tab) << target.dump();
  ASSERT_TRUE(command("browser_agent_takeover", {{"id", tab}, {"paused", false}}).contains("ok"));
  EXPECT_TRUE(agent({{"action", "click"}, {"tab", tab}, {"selector", "#note"}}).contains("ok"));
}

TEST_F(TabLifeE2E, AnAlertWaitsForItsAnswerAndTheTabLives) {
  auto tab = open(server_.url("alert"));
  ASSERT_TRUE(command("browser_tab_show",
                      {{"args", {{"id", tab}, {"visible", true}, {"x", 0}, {"y", 0}, {"w", 400}, {"h", 300}}}})
                  .contains("ok"));
  // The click answers at once with the alert it opened, which is held for an answer.
  auto started = std::chrono::steady_clock::now();
  // alert() holds up the page's script until it is answered, so a click that waited for the script
  // would hang. The 10 s bound is far below the 120 s command limit and tells the two apart.
  auto clicked = agent({{"action", "click"}, {"tab", tab}, {"text", "Alert"}});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  ASSERT_TRUE(clicked.contains("ok")) << clicked.dump();
  EXPECT_EQ(clicked["ok"]["result"]["dialog"]["kind"], "alert") << clicked.dump();
  EXPECT_EQ(clicked["ok"]["result"]["dialog"]["message"], "Hello from the page");
  auto answer = command("browser_dialog_answer", {{"tab", tab}, {"id", 1}, {"answer", {{"accept", true}}}});
  EXPECT_TRUE(answer.contains("ok")) << answer.dump();
  // Answered, the alert is gone.
  json again;
  // Repeats the answer until it is refused, for up to 5 s, since the dialog may take a moment to
  // go.
  for (int i = 0; i < 50; ++i) {
    again = command("browser_dialog_answer", {{"tab", tab}, {"id", 1}, {"answer", {{"accept", true}}}});
    if (again.contains("err")) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(again["err"], "no dialog is open in tab " + tab);
  auto tabs = agent({{"action", "tabs"}});
  ASSERT_TRUE(tabs.contains("ok")) << tabs.dump();
  // The two reports differ in form: the agent's list leaves `crashed` out for this healthy tab,
  // while browser_state spells it out as false.
  EXPECT_FALSE(tabs["ok"]["tabs"][0].contains("crashed"));
  auto info = command("browser_state", json::object());
  EXPECT_EQ(info["ok"]["tabs"][0]["crashed"], false) << info.dump();
}

}  // namespace
}  // namespace q7
