// The window calls the core's commands by name (`q7.invoke("git_status", {...})` in ui/lib/services/ and the
// page's other scripts): every name it sends is one the router's tables (or the window plugin's grants) take,
// read from the scripts' sources against the tables of the real application.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/desktop_app.h"
#include "config/config.h"
#include "shell/fake_shell.h"

namespace q7 {
namespace {

namespace fs = std::filesystem;

std::string script_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

/// The command names one script sends: the literal first argument of each `invoke(`, and the names of a table
/// the script picks one from (`invoke(NAMES[action], ...)` with `const NAMES = { a: "x_y", ... }` in the same
/// script). A call whose name is neither is answered as "?<its first argument>", which no table holds.
std::vector<std::string> names_sent(const std::string& text) {
  static const std::regex call(R"(\binvoke\(\s*([^,)]*))");
  static const std::regex literal(R"re(^"([^"]*)"\s*$)re");
  static const std::regex picked(R"(^([A-Za-z_$][\w$]*)\s*\[)");
  static const std::regex value(R"re(:\s*"([^"]*)")re");
  std::vector<std::string> names;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), call); it != std::sregex_iterator(); ++it) {
    const std::string first = (*it)[1];
    std::smatch part;
    if (std::regex_match(first, part, literal)) {
      names.push_back(part[1]);
      continue;
    }
    if (std::regex_search(first, part, picked)) {
      const std::regex table("const\\s+" + part[1].str() + "\\s*=\\s*\\{([^}]*)\\}");
      std::smatch body;
      if (std::regex_search(text, body, table)) {
        const std::string members = body[1];
        for (auto v = std::sregex_iterator(members.begin(), members.end(), value); v != std::sregex_iterator(); ++v) {
          names.push_back((*v)[1]);
        }
        continue;
      }
    }
    names.push_back("?" + first);
  }
  return names;
}

/// The names in `sent` that no table of `routed` holds.
std::vector<std::string> unrouted(const std::vector<std::string>& sent, const std::set<std::string>& routed) {
  std::vector<std::string> out;
  for (const auto& name : sent) {
    if (!routed.contains(name)) out.push_back(name);
  }
  return out;
}

TEST(ServiceCalls, EveryCommandTheWindowCallsIsRouted) {
  FakeShell shell;
  DesktopApp app(shell, build_app_config());
  ASSERT_TRUE(app.setup());
  // The router's commands, and the window plugin's operations ("plugin:window|close"), which the desktop
  // answers by the grants of its configuration.
  const auto names = app.router().names();
  std::set<std::string> routed(names.begin(), names.end());
  for (const auto& [operation, grants] : app.config().capability.allowed) routed.insert(operation);

  const fs::path ui = fs::path(Q7_PROJECT_DIR) / "ui";
  std::set<std::string> called;
  for (auto it = fs::recursive_directory_iterator(ui); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_directory() && it->path().filename() == "node_modules") {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || it->path().extension() != ".js") continue;
    const auto sent = names_sent(script_text(it->path()));
    for (const auto& name : unrouted(sent, routed)) {
      ADD_FAILURE() << fs::relative(it->path(), ui).string() << " calls `" << name << "`, which no table takes";
    }
    called.insert(sent.begin(), sent.end());
  }
  EXPECT_GT(called.size(), 180u) << "the calls are no longer found: the pattern is out of date";

  // A planted misspelt name is found, whether written at the call or picked from a table.
  EXPECT_EQ(unrouted(names_sent(R"(  status(root) { return this.q7.invoke("git_statu", { root }); })"), routed),
            std::vector<std::string>{"git_statu"});
  EXPECT_EQ(unrouted(names_sent("const DO = { keep: \"browser_download_keep\", drop: \"browser_download_dropp\" };\n"
                                "  run(a, id) { return this.q7.invoke(DO[a], { id }); }"),
                     routed),
            std::vector<std::string>{"browser_download_dropp"});
  // A name made at the call is no name the test can hold against the tables.
  EXPECT_EQ(unrouted(names_sent("this.q7.invoke(`git_${what}`, {})"), routed),
            std::vector<std::string>{"?`git_${what}`"});
}

}  // namespace
}  // namespace q7
