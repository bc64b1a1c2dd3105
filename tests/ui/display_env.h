// Where a real-desktop test's q7-desktop shows its windows (the DISPLAY and XAUTHORITY it runs with), and the
// steps the window cases share on it: xdotool on that display, the page's answers, and waits for them.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "desktop_process.h"
#include "support/click_watch.h"
#include "support/test_env.h"
#include "util/process.h"

namespace q7::test {

using DisplayEnv = std::vector<std::pair<std::string, std::string>>;

// The environment values DISPLAY and XAUTHORITY of the q7-desktop process in a process group.
inline DisplayEnv display_of(int group) {
  DisplayEnv found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = ::readdir(proc)) {
    std::string pid = entry->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (read_text(std::filesystem::path("/proc") / pid / "comm") != "q7-desktop\n") continue;
    auto stat = read_text(std::filesystem::path("/proc") / pid / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    long parent = 0, pgrp = 0;
    fields >> state >> parent >> pgrp;
    if (pgrp != group) continue;
    std::istringstream environ(read_text(std::filesystem::path("/proc") / pid / "environ"));
    std::string item;
    while (std::getline(environ, item, '\0')) {
      for (const char* name : {"DISPLAY", "XAUTHORITY"}) {
        if (item.rfind(std::string(name) + "=", 0) == 0) found.emplace_back(name, item.substr(std::strlen(name) + 1));
      }
    }
    break;
  }
  ::closedir(proc);
  return found;
}

/// Runs xdotool on `display` (30 s at most); its output, or "" when it failed, which fails the test when
/// `expect_success`.
inline std::string xdotool_on(const DisplayEnv& display, const std::vector<std::string>& args,
                              bool expect_success = true) {
  ProcessSpec spec;
  spec.argv = {"xdotool"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env_set = display;
  spec.timeout = std::chrono::seconds(30);
  auto ran = run_process(spec);
  if (expect_success) {
    EXPECT_TRUE(ran && ran->success()) << "xdotool " << args.front() << ": " << (ran ? ran->err : ran.error().message);
  }
  return ran && ran->success() ? ran->out : "";
}

/// The first visible window on `display` whose title matches, waiting up to `limit` for it to show; "" when none did.
inline std::string window_titled(const DisplayEnv& display, const std::string& title,
                                 std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::string id;
    std::getline(std::istringstream(xdotool_on(display, {"search", "--onlyvisible", "--name", title}, false)), id);
    if (!id.empty()) return id;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return {};
}

/// The "ok" value of an async function body run in the main window's page; null when it gave none.
inline nlohmann::json page_value(DesktopProcess& app, const std::string& body) {
  auto answer = app.eval(body);
  return answer ? answer->value("ok", nlohmann::json(nullptr)) : nlohmann::json(nullptr);
}

/// Asks `check` every 100 ms until it holds; false when `limit` passed first.
template <typename Check>
bool poll_until(Check&& check, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

/// Waits until the page's expression is true.
inline bool page_until(DesktopProcess& app, const std::string& expression, std::chrono::milliseconds limit) {
  return poll_until([&] { return page_value(app, "return Boolean(" + expression + ");") == nlohmann::json(true); },
                    limit);
}

/// Waits up to `limit` for the page function body `find` to answer a point [x, y] of the window, then focuses the
/// window and clicks `button` there with the pointer; false when no point came. A left click on `watched` (the
/// selector of the element clicked) is made again until the page has seen it (support/click_watch.h).
inline bool click_found(DesktopProcess& app, const DisplayEnv& display, const std::string& window,
                        const std::string& find, std::chrono::milliseconds limit, const std::string& button = "1",
                        const std::string& watched = "") {
  nlohmann::json spot;
  poll_until([&] { return (spot = page_value(app, find)).is_array(); }, limit);
  if (!spot.is_array()) return false;
  const std::string x = std::to_string(spot[0].get<int>()), y = std::to_string(spot[1].get<int>());
  const bool checked = button == "1" && !watched.empty() && page_value(app, arm_click_watch(watched)) == true;
  for (int attempt = 0; attempt < 3; ++attempt) {
    xdotool_on(display, {"windowfocus", "--sync", window});
    xdotool_on(display, {"mousemove", "--window", window, x, y, "click", button});
    if (!checked || poll_until([&] { return page_value(app, kClickWasSeen) == true; }, std::chrono::seconds(5))) break;
  }
  return true;
}

}  // namespace q7::test
