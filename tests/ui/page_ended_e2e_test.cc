// A window whose page process ends (killed here, as a crash would end it), in the real desktop: the window loads
// its page again with its unsaved editor text, still unsaved, and says so; a page that ends again at once leaves
// the window open with its text held, and closing or quitting asks about that text.
#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "shown_desktop.h"
#include "support/test_env.h"
#include "window_case.h"
#include "x_display.h"

namespace q7 {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kNote = "This window stopped and was reloaded \u2014 your unsaved changes are kept.";

class PageEndedE2E : public test::WindowCase {
 protected:
  void prepare() override {
    project_ = fs::canonical(dir_.path()) / "repo";
    test::write_text(project_ / "notes.txt", "from the disk\n");
    test::start_shown_desktop(test::private_desktop_env(), app_, display_, x_env_, window_);
  }

  json in(const std::string& label, const std::string& body) {
    auto answer = app_->eval(body, label);
    return answer ? answer->value("ok", json(nullptr)) : json(nullptr);
  }
  bool until_in(const std::string& label, const std::string& expression, std::chrono::milliseconds limit = 60s) {
    return test::poll_until([&] { return in(label, "return Boolean(" + expression + ");") == json(true); }, limit);
  }

  // Clicks what `selector` finds in the page of window `label` (X window `xid`) with the pointer.
  bool click_in(const std::string& label, const std::string& xid, const std::string& selector) {
    json spot;
    test::poll_until([&] { return (spot = in(label, spot_of(selector))).is_array(); }, 30s);
    if (!spot.is_array()) return false;
    xdotool({"windowfocus", "--sync", xid});
    xdotool({"mousemove", "--window", xid, std::to_string(spot[0].get<int>()), std::to_string(spot[1].get<int>()),
             "click", "1"});
    return true;
  }

  // notes.txt in the Editor of window `label` with a line typed at its end, and the core holding that text.
  void edit_notes(const std::string& label, const std::string& xid) {
    ASSERT_TRUE(click_in(label, xid, "#tree button.file[title='notes.txt']"));
    ASSERT_TRUE(until_in(label, shows("from the disk")));
    ASSERT_TRUE(click_in(label, xid, ".q7-editor .cm-content"));
    ASSERT_TRUE(until_in(label, "document.activeElement?.closest('.q7-editor .cm-content')"));
    xdotool({"key", "ctrl+End"});
    type("typed here");
    ASSERT_TRUE(until_in(label, shows("typed here") + " && !!document.querySelector('.q7-editor .ed-dirty')"));
    // The window's list reaches the core a moment after the last key: a search of its own list sees it then.
    ASSERT_TRUE(test::poll_until([&] { return in(label, core_holds("typed here")) == json(true); }, 30s));
  }

  static std::string shows(const std::string& text) {
    return "!!document.querySelector('.q7-editor .cm-content')?.textContent.includes(" + json(text).dump() + ")";
  }
  std::string core_holds(const std::string& text) {
    return "const found = []; const channel = new window.__q7.Channel((m) => { if (m?.type === 'files') "
           "found.push(...m.files); });"
           "try { await window.__q7.invoke('fs_search', {root: " +
           json(project_.string()).dump() + ", query: " + json(text).dump() +
           ", onResult: channel}); } finally { channel.close(); }"
           "return found.some((f) => f.path === 'notes.txt' && f.unsaved);";
  }

  // Kills the web process of window `label`'s page (the newest one named for it) and answers its pid.
  int kill_page(const std::string& label) {
    auto line = app_->wait_event_if(
        "q7:page-process",
        [&](const json& p) {
          return p.value("window", "") == label && !killed_.contains(p.value("pid", 0)) && p.value("pid", 0) > 0;
        },
        60s);
    if (!line) return 0;
    int pid = (*line)["payload"]["pid"].get<int>();
    killed_.insert(pid);
    ::kill(pid, SIGKILL);
    return pid;
  }

  std::string window_text(const std::string& label = "main") {
    auto text = in(label,
                   "const all = (s) => [...document.querySelectorAll(s)].map((n) => n.textContent).join(' | ');"
                   "return `tabs: ${all('.q7-editor .ed-tab-name')}; toasts: ${all('#toasts > *')}`;");
    return text.is_string() ? text.get<std::string>() : text.dump();
  }

  // An untitled tab is open with changes not saved.
  const std::string untitled_unsaved =
      "[...document.querySelectorAll('.q7-editor .ed-tab-name')].some((t) => t.textContent.startsWith('Untitled-1')"
      " && !!t.querySelector('.ed-dirty'))";
  std::optional<test::XDisplay> display_;
  std::set<int> killed_;
};

TEST_F(PageEndedE2E, TheWindowComesBackWithItsUnsavedTextAndClosingAsksAboutIt) {
  open_project_until("document.querySelector('#projects')?.textContent.includes('repo')");
  const std::string rows = "(document.querySelector('.terminal:not([hidden]) .xterm-rows')?.textContent ?? '')";
  ASSERT_TRUE(click_with(".new-terminal", {}));
  ASSERT_TRUE(click_with(".terminal:not([hidden]) .xterm-screen", {}));
  type("echo before-the-end");
  key("Return");
  ASSERT_TRUE(until(rows + ".includes('before-the-end')"));
  // An untitled text, in no file: the window's list that holds the notes' text below holds it too.
  ASSERT_TRUE(click_with("#project-path", {}));
  key("ctrl+n");
  ASSERT_TRUE(until("document.activeElement?.closest('.q7-editor .cm-content')")) << window_text();
  type("a draft of mine");
  ASSERT_TRUE(until(shows("a draft of mine") + " && " + untitled_unsaved));
  edit_notes("main", window_);
  ASSERT_NE(kill_page("main"), 0) << "no web process was named for the window";

  // The page comes back with the text, unsaved, and says what happened.
  ASSERT_TRUE(until_in(
      "main", "document.querySelector('#page-stopped-note')?.textContent.includes(" + json(kNote).dump() + ")", 90s))
      << window_text();
  EXPECT_TRUE(until_in("main", shows("typed here") + " && !!document.querySelector('.q7-editor .ed-dirty')"))
      << window_text();
  EXPECT_EQ(test::read_text(project_ / "notes.txt"), "from the disk\n");
  EXPECT_TRUE(until_in("main", untitled_unsaved)) << window_text();
  ASSERT_TRUE(click_in("main", window_, ".q7-editor .ed-tab-name[title='Untitled-1']"));
  EXPECT_TRUE(until_in("main", shows("a draft of mine"))) << window_text();
  EXPECT_NE(app_->stderr_text().find("the page of window main ended"), std::string::npos);
  // Its terminal is back as a restart brings it, with what it showed.
  ASSERT_TRUE(click_with(".view-tabs li[data-app='terminal'] button.link", {}));
  EXPECT_TRUE(until(rows + ".includes('before-the-end')")) << page("return " + rows + ";");
  // Its own list again: the core still has the text for find in files.
  EXPECT_TRUE(test::poll_until([&] { return in("main", core_holds("typed here")) == json(true); }, 30s));

  // The window's close button asks about it; Cancel keeps it.
  display_->request_close(std::stoul(window_));
  ASSERT_TRUE(until_in("main", "!!document.querySelector('#unsaved-question:not([hidden])')"))
      << "the window closed or asked nothing: " << window_text();
  EXPECT_TRUE(until_in("main", "document.querySelector('#unsaved-question')?.textContent.includes('Untitled-1')"))
      << in("main", "return document.querySelector('#unsaved-question')?.textContent;");
  key("Escape");
  ASSERT_TRUE(until_in("main", "!document.querySelector('#unsaved-question:not([hidden])')"));
  EXPECT_TRUE(until_in("main", shows("a draft of mine") + " && " + untitled_unsaved));
  EXPECT_TRUE(until_in("main", "!!document.querySelector('.q7-editor .ed-tab-name[title^=\"notes.txt\"] .ed-dirty')"))
      << window_text();
  EXPECT_FALSE(app_->wait_exit(300ms).has_value()) << "q7 quit although the question was cancelled";
}

// The other window's page ends: Ctrl+Q in the first names its text; when it ends again at once it is not loaded
// a third time, the window stays with its text held, and quitting and its close button still ask.
TEST_F(PageEndedE2E, WithTwoWindowsQuitAndCloseAskAboutTheTextOfTheOneWhosePageEnded) {
  open_project_until("document.querySelector('#projects')?.textContent.includes('repo')");
  auto label = page("return await window.__q7.invoke('window_new', {});");
  ASSERT_TRUE(label.is_string()) << label;
  const std::string other = label.get<std::string>();
  ASSERT_TRUE(until_in(other,
                       "document.documentElement.dataset.ready === '1' && "
                       "!!document.querySelector('#tree button.file[title=\"notes.txt\"]')"));
  std::string other_window;
  ASSERT_TRUE(test::poll_until(
      [&] {
        std::istringstream ids(xdotool({"search", "--onlyvisible", "--name", "^q7$"}, false));
        for (std::string id; std::getline(ids, id);) {
          if (id != window_) other_window = id;
        }
        return !other_window.empty();
      },
      30s));
  edit_notes(other, other_window);

  ASSERT_NE(kill_page(other), 0);
  ASSERT_TRUE(until_in(other,
                       "!!document.querySelector('#page-stopped-note') && " + shows("typed here") +
                           " && !!document.querySelector('.q7-editor .ed-dirty')",
                       90s))
      << window_text(other);
  // Ctrl+Q in the first window, which holds nothing unsaved itself, asks about the other window's text.
  ASSERT_TRUE(click_with("#project-path", {}));
  key("ctrl+q");
  ASSERT_FALSE(focused_window("^Quit q7\\?$").empty()) << "q7 quit without asking: " << app_->stderr_text();
  key("Escape");
  ASSERT_TRUE(until("document.documentElement.dataset.ready === '1'"));

  // It ends again at once: the window stays, with no page to answer, and the core keeps the text.
  ASSERT_NE(kill_page(other), 0);
  ASSERT_NE(kill_page(other), 0) << "the page was not loaded again after it ended";
  ASSERT_TRUE(click_with("#project-path", {}));
  key("ctrl+q");
  ASSERT_FALSE(focused_window("^Quit q7\\?$").empty()) << "q7 quit without asking about the held text";
  key("Escape");
  ASSERT_TRUE(until("document.documentElement.dataset.ready === '1'"));
  EXPECT_FALSE(app_->wait_exit(300ms).has_value()) << "q7 quit although the question was cancelled";

  display_->request_close(std::stoul(other_window));
  ASSERT_FALSE(focused_window("^Close this window\\?$").empty()) << "the window closed without asking";
  key("Escape");
  EXPECT_TRUE(test::poll_until(
      [&] { return page("return (await window.__q7.invoke('window_list', {})).length;") == json(2); }, 30s));
  EXPECT_EQ(test::read_text(project_ / "notes.txt"), "from the disk\n");
}

}  // namespace
}  // namespace q7
