// The window calls the core's commands by name (`q7.invoke("git_status", {...})` in ui/lib/services/ and the
// page's other scripts): every name it sends is one the router's tables (or the window plugin's grants) take,
// read from the scripts' sources against the tables of the real application, and every argument key it writes
// there is a word of the command's own sources.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop_app.h"
#include "config/config.h"
#include "shell/fake_shell.h"
#include "support/test_env.h"

namespace q7 {
namespace {

namespace fs = std::filesystem;

bool is_quote(char c) { return c == '"' || c == '\'' || c == '`'; }

/// The index of the last character of the quoted text or bracketed group that starts at `at`, inner quotes and
/// brackets skipped; npos when it does not end.
size_t end_of_group(std::string_view text, size_t at) {
  std::string closers;
  for (size_t i = at; i < text.size(); ++i) {
    const char c = text[i];
    if (is_quote(c)) {
      for (++i; i < text.size() && text[i] != c; ++i) {
        if (text[i] == '\\') ++i;
      }
      if (i >= text.size()) return std::string_view::npos;
    } else if (c == '{' || c == '(' || c == '[') {
      closers.push_back(c == '{' ? '}' : c == '(' ? ')' : ']');
    } else if (!closers.empty() && c == closers.back()) {
      closers.pop_back();
    }
    if (closers.empty()) return i;
  }
  return std::string_view::npos;
}

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1));
}

/// An object literal's members (`{ a, b: f(x, y) }` → "a", "b: f(x, y)"): split at its top-level commas.
std::vector<std::string> members_of(std::string_view object) {
  const auto body = object.substr(1, object.size() - 2);
  std::vector<std::string> members;
  size_t start = 0;
  for (size_t at = 0; at <= body.size(); ++at) {
    if (at < body.size() && (is_quote(body[at]) || std::string_view("{([").contains(body[at]))) {
      at = end_of_group(body, at);
      if (at == std::string_view::npos) break;
      continue;
    }
    if (at < body.size() && body[at] != ',') continue;
    if (auto member = trimmed(body.substr(start, at - start)); !member.empty()) members.push_back(std::move(member));
    start = at + 1;
  }
  return members;
}

/// The keys an object literal writes (`{ root, repo: r, "spec": { kind } }` → root, repo, spec, spec.kind). A
/// spread adds none; a member that is no plain key is answered as "?<its text>", which no source reads.
std::vector<std::string> keys_written(std::string_view object) {
  static const std::regex member(R"re(^(?:"([^"]+)"|([A-Za-z_$][\w$]*))\s*(?::\s*([\s\S]*))?$)re");
  std::vector<std::string> keys;
  for (const auto& text : members_of(object)) {
    if (text.starts_with("...")) continue;
    std::smatch part;
    if (!std::regex_match(text, part, member)) {
      keys.push_back("?" + text);
      continue;
    }
    const std::string key = part[1].matched ? part[1].str() : part[2].str();
    keys.push_back(key);
    const std::string value = part[3];
    if (value.starts_with('{') && end_of_group(value, 0) + 1 == value.size()) {
      for (const auto& inner : keys_written(value)) keys.push_back(key + "." + inner);
    }
  }
  return keys;
}

/// One `invoke(` of a script: the command names it may send, and the keys of its arguments when they are
/// written at the call as an object literal (none when they are passed in a variable).
struct Call {
  std::vector<std::string> names;
  std::vector<std::string> keys;
};

/// The names a call whose first argument reads `first` sends: the literal, or the names of a table of the same
/// script that it picks one from (`invoke(NAMES[action], ...)` with `const NAMES = { a: "x_y", ... }`). A name
/// that is neither is answered as "?<its first argument>", which no table holds.
std::vector<std::string> names_of(const std::string& first, const std::string& text) {
  static const std::regex literal(R"re(^"([^"]*)"\s*$)re");
  static const std::regex picked(R"(^([A-Za-z_$][\w$]*)\s*\[)");
  static const std::regex value(R"re(:\s*"([^"]*)")re");
  std::smatch part;
  if (std::regex_match(first, part, literal)) return {part[1]};
  if (std::regex_search(first, part, picked)) {
    const std::regex table("const\\s+" + part[1].str() + "\\s*=\\s*\\{([^}]*)\\}");
    std::smatch body;
    if (std::regex_search(text, body, table)) {
      std::vector<std::string> names;
      const std::string members = body[1];
      for (auto v = std::sregex_iterator(members.begin(), members.end(), value); v != std::sregex_iterator(); ++v) {
        names.push_back((*v)[1]);
      }
      return names;
    }
  }
  return {"?" + first};
}

std::vector<Call> calls_made(const std::string& text) {
  static const std::regex call(R"(\binvoke\(\s*([^,)]*)(,\s*)?)");
  std::vector<Call> calls;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), call); it != std::sregex_iterator(); ++it) {
    Call made{.names = names_of((*it)[1], text), .keys = {}};
    const size_t after = static_cast<size_t>(it->position() + it->length());
    if ((*it)[2].matched && after < text.size() && text[after] == '{') {
      const size_t last = end_of_group(text, after);
      if (last != std::string::npos) made.keys = keys_written(std::string_view(text).substr(after, last + 1 - after));
    }
    calls.push_back(std::move(made));
  }
  return calls;
}

std::vector<std::string> names_sent(const std::string& text) {
  std::vector<std::string> names;
  for (const auto& call : calls_made(text)) names.insert(names.end(), call.names.begin(), call.names.end());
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

/// The quoted words of the core's sources (`"root"`, `"git_status"`), file by file. A command's body and the
/// helpers that read its arguments sit in the folder of a file that names the command, or below it; a key that
/// is no word there is read by nobody.
class SourceWords {
 public:
  explicit SourceWords(const fs::path& src) {
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
      const auto ext = entry.path().extension();
      if (entry.is_regular_file() && (ext == ".cc" || ext == ".h")) {
        files_.emplace_back(entry.path(), words_of(test::read_text(entry.path())));
      }
    }
  }

  /// The words of the folders (and those below) of every file that names `command`; a window plugin's operation
  /// ("plugin:window|set_icon") also by the name the shell's code may take it by ("set_icon").
  const std::set<std::string>& near(const std::string& command) {
    auto [at, fresh] = near_.try_emplace(command);
    if (!fresh) return at->second;
    const std::string named = command.substr(command.find('|') + 1);
    std::set<std::string> folders;
    for (const auto& [path, words] : files_) {
      if (words.contains(command) || words.contains(named)) folders.insert(path.parent_path().string() + "/");
    }
    for (const auto& [path, words] : files_) {
      const auto inside = [&](const std::string& folder) { return path.string().starts_with(folder); };
      if (std::ranges::any_of(folders, inside)) at->second.insert(words.begin(), words.end());
    }
    return at->second;
  }

  /// The keys of `call` (their last part, for a nested one) that are no word near any of its names.
  std::vector<std::string> unread_keys(const Call& call) {
    std::vector<std::string> out;
    for (const auto& key : call.keys) {
      const std::string last = key.substr(key.rfind('.') + 1);
      if (!std::ranges::any_of(call.names, [&](const std::string& name) { return near(name).contains(last); })) {
        out.push_back(key);
      }
    }
    return out;
  }

 private:
  static std::set<std::string> words_of(const std::string& text) {
    std::set<std::string> words;
    for (size_t open = text.find('"'); open != std::string::npos; open = text.find('"', open + 1)) {
      const size_t close =
          text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_$:|", open + 1);
      if (close == std::string::npos) break;
      if (close > open + 1 && text[close] == '"') {
        words.insert(text.substr(open + 1, close - open - 1));
        open = close;
      }
    }
    return words;
  }

  std::vector<std::pair<fs::path, std::set<std::string>>> files_;
  std::map<std::string, std::set<std::string>> near_;
};

std::set<std::string> routed_names(const DesktopApp& app) {
  const auto names = app.router().names();
  std::set<std::string> routed(names.begin(), names.end());
  // The window plugin's operations ("plugin:window|close"), which the desktop answers by its configuration's grants.
  for (const auto& [operation, grants] : app.config().capability.allowed) routed.insert(operation);
  return routed;
}

class ServiceCalls : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(app_.setup()); }

  FakeShell shell_;
  DesktopApp app_{shell_, build_app_config()};
};

TEST_F(ServiceCalls, EveryCommandTheWindowCallsIsRoutedWithKeysItsSourcesRead) {
  const auto routed = routed_names(app_);
  SourceWords sources(fs::path(Q7_PROJECT_DIR) / "src");
  const fs::path ui = fs::path(Q7_PROJECT_DIR) / "ui";
  std::set<std::string> called;
  size_t keys = 0;
  for (auto it = fs::recursive_directory_iterator(ui); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_directory() && it->path().filename() == "node_modules") {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || it->path().extension() != ".js") continue;
    const auto where = fs::relative(it->path(), ui).string();
    for (const auto& call : calls_made(test::read_text(it->path()))) {
      for (const auto& name : unrouted(call.names, routed)) {
        ADD_FAILURE() << where << " calls `" << name << "`, which no table takes";
      }
      if (!unrouted(call.names, routed).empty()) continue;
      for (const auto& key : sources.unread_keys(call)) {
        ADD_FAILURE() << where << " sends `" << key << "` to `" << call.names.front()
                      << "`, a key its sources never name";
      }
      called.insert(call.names.begin(), call.names.end());
      keys += call.keys.size();
    }
  }
  EXPECT_GT(called.size(), 180u) << "the calls are no longer found: the pattern is out of date";
  EXPECT_GT(keys, 200u) << "the argument keys are no longer found: the pattern is out of date";
}

TEST_F(ServiceCalls, APlantedMisspeltNameOrKeyIsFound) {
  const auto routed = routed_names(app_);
  // A misspelt name, whether written at the call or picked from a table.
  EXPECT_EQ(unrouted(names_sent(R"(  status(root) { return this.q7.invoke("git_statu", { root }); })"), routed),
            std::vector<std::string>{"git_statu"});
  EXPECT_EQ(unrouted(names_sent("const DO = { keep: \"browser_download_keep\", drop: \"browser_download_dropp\" };\n"
                                "  run(a, id) { return this.q7.invoke(DO[a], { id }); }"),
                     routed),
            std::vector<std::string>{"browser_download_dropp"});
  // A name made at the call is no name the test can hold against the tables.
  EXPECT_EQ(unrouted(names_sent("this.q7.invoke(`git_${what}`, {})"), routed),
            std::vector<std::string>{"?`git_${what}`"});

  SourceWords sources(fs::path(Q7_PROJECT_DIR) / "src");
  struct Case {
    std::string script;
    std::vector<std::string> unread;
  };
  const std::vector<Case> cases = {
      {R"(status(root, repo) { return this.q7.invoke("git_status", { root, repo }); })", {}},
      {R"(status(root, repo) { return this.q7.invoke("git_status", { roots: root, repo }); })", {"roots"}},
      {R"(x() { return this.q7.invoke("git_diff", { root, repo, "spec": { kind: "index", pathh: p } }); })",
       {"spec.pathh"}},
      {R"(x() { return this.q7.invoke("git_log", { root, repo: f("a, b"), ...options, limitt: [1, 2] }); })",
       {"limitt"}},
      {R"(x() { return this.q7.invoke("git_log", args); })", {}},
      {R"(x() { return this.q7.invoke("git_log", { [name]: 1 }); })", {"?[name]: 1"}},
  };
  for (const auto& [script, unread] : cases) {
    const auto calls = calls_made(script);
    ASSERT_EQ(calls.size(), 1u) << script;
    EXPECT_EQ(sources.unread_keys(calls.front()), unread) << script;
  }
}

}  // namespace
}  // namespace q7
