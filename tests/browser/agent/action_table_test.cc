// The table of browser agent actions: its rows against each other and against the interface's golden flags,
// and the rest of the source tree against the table — no other file lists the actions or picks one by name.
#include "browser/agent/action_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "browser/agent/agent.h"
#include "browser/agent/agent_tools.h"

namespace q7::browser {
namespace {

namespace fs = std::filesystem;

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool takes_tab(const ActionRow& row) {
  return std::ranges::any_of(row.fields, [](const ActionField& f) { return std::string_view(f.key) == "tab"; });
}

TEST(ActionTable, EveryRowHasOneBodyAndItsOwnIndex) {
  const auto& rows = action_rows();
  ASSERT_EQ(rows.size(), 75u);
  std::set<uint32_t> indices;
  std::set<std::string_view> names;
  for (const auto& row : rows) {
    EXPECT_TRUE(indices.insert(row.index).second) << row.name << " shares its index";
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    EXPECT_NE(row.run == nullptr, row.on_tab == nullptr) << row.name << ": one body, on the tab or not";
    // The tab guards resolve the record's `tab`: a body behind them needs the field.
    if (row.on_tab) {
      EXPECT_TRUE(takes_tab(row)) << row.name;
    }
    EXPECT_FALSE(row.step_text && row.step) << row.name << ": a fixed step text or one from the arguments";
    EXPECT_FALSE(row.description.empty()) << row.name;
    EXPECT_EQ(&action_row_at(row.index), &row);
    EXPECT_EQ(find_action_row(row.name), &row);
  }
  EXPECT_EQ(*indices.rbegin(), rows.size() - 1) << "the indices run from 0 without a gap";
  EXPECT_EQ(find_action_row("clik"), nullptr);
}

// The interface's registry takes each action's read-only and typed-tool flags from the catalogue; the golden
// file is what it must get (the Node tests read the same file).
TEST(ActionTable, TheInterfaceGetsTheGoldenFlags) {
  auto golden = Json::parse(file_text(Q7_TEST_DATA_DIR "/agent_tool_flags.json"));
  auto flagged = agent_tool_catalogue_with_flags();
  auto plain = agent_tool_catalogue();
  ASSERT_EQ(flagged.size(), golden.size());
  for (size_t i = 0; i < golden.size(); ++i) {
    EXPECT_EQ(flagged[i]["action"], golden[i]["action"]);
    EXPECT_EQ(flagged[i]["readOnly"], golden[i]["readOnly"]) << golden[i]["action"];
    EXPECT_EQ(flagged[i]["effect"], golden[i]["effect"]) << golden[i]["action"];
    EXPECT_EQ(flagged[i]["destructive"], golden[i]["destructive"]) << golden[i]["action"];
    EXPECT_EQ(flagged[i]["tool"], golden[i]["tool"]) << golden[i]["action"];
    EXPECT_EQ(flagged[i]["start"], golden[i]["start"]) << golden[i]["action"];
    EXPECT_EQ(flagged[i].value("effectByArguments", false), golden[i].value("effectByArguments", false))
        << golden[i]["action"];
    EXPECT_EQ(flagged[i].value("names", Json::object()), golden[i].value("names", Json::object()))
        << golden[i]["action"];
    // A typed tool describes its answer, which MCP clients check the structured answer against.
    if (golden[i]["tool"] == true) {
      EXPECT_TRUE(flagged[i]["output"].is_object()) << golden[i]["action"];
    }
    Json entry = flagged[i];
    for (const char* flag :
         {"readOnly", "effect", "destructive", "effectByArguments", "tool", "start", "output", "names"})
      entry.erase(flag);
    EXPECT_EQ(entry, plain[i]) << "the flags and the answer's schema are all the entry gains";
  }
}

// An argument whose key says it names something says what, and only arguments the entry has are declared: the
// window's gate of what agents' calls may touch reads these, and does not offer an action that leaves one out.
TEST(ActionTable, EveryArgumentThatNamesSomethingSaysWhat) {
  const std::set<std::string> kinds = {"session", "profile", "local", "none"};
  for (const auto& entry : agent_tool_catalogue_with_flags()) {
    const std::string action = entry["action"];
    const Json names = entry.value("names", Json::object());
    const Json properties = entry["inputSchema"].value("properties", Json::object());
    for (const auto& [key, kind] : names.items()) {
      EXPECT_TRUE(properties.contains(key)) << action << " declares `" << key << "`, which it does not take";
      EXPECT_TRUE(kinds.contains(kind.get<std::string>())) << action << "." << key;
    }
    for (const auto& [key, schema] : properties.items()) {
      if (std::ranges::find(kNamingWords, std::string_view(key)) == std::end(kNamingWords)) continue;
      EXPECT_TRUE(names.contains(key)) << action << ": `" << key << "` does not say what it names";
    }
  }
}

// The page asks the schema command for the flags; everyone else gets the catalogue as it was.
TEST(ActionTable, TheSchemaCommandAddsTheFlagsOnlyWhenAsked) {
  auto table = browser_agent_commands(BrowserArea{});
  auto schema = std::ranges::find(table, std::string("browser_agent_schema"), &Command::name);
  ASSERT_NE(schema, table.end());
  EXPECT_EQ(schema->body(CallContext{}, Json::object()).value(), agent_tool_catalogue());
  EXPECT_EQ(schema->body(CallContext{}, Json{{"flags", false}}).value(), agent_tool_catalogue());
  EXPECT_EQ(schema->body(CallContext{}, Json{{"flags", true}}).value(), agent_tool_catalogue_with_flags());
}

// The question and the activity log read a call's declaration for its arguments: a get reads, a set changes the
// site, a removal of what the site kept or of a kept log cannot be undone, and calls that leave the page alone
// but save a file, open a tab or keep one awake change something without destroying anything.
TEST(ActionTable, TheEffectCommandJudgesEachCallByItsArguments) {
  auto table = browser_agent_commands(BrowserArea{});
  auto effect = std::ranges::find(table, std::string("browser_agent_effect"), &Command::name);
  ASSERT_NE(effect, table.end());
  struct Case {
    Json call;
    std::string effect;
    bool destructive;
  };
  const std::vector<Case> cases = {
      {{{"action", "storage"}}, "read", false},
      {{{"action", "storage"}, {"op", "get"}, {"key", "k"}}, "read", false},
      {{{"action", "storage"}, {"op", "set"}, {"key", "k"}, {"value", "v"}}, "change", true},
      {{{"action", "storage"}, {"op", "remove"}, {"key", "k"}}, "irreversible", true},
      {{{"action", "storage"}, {"op", "clear"}}, "irreversible", true},
      {{{"action", "cookies"}, {"op", "list"}}, "read", false},
      {{{"action", "cookies"}, {"op", "set"}, {"name", "n"}, {"value", "v"}, {"httpOnly", true}}, "change", true},
      {{{"action", "cookies"}, {"op", "delete"}, {"name", "n"}}, "irreversible", true},
      {{{"action", "cookies"}, {"op", "clear"}}, "irreversible", true},
      {{{"action", "console"}}, "read", false},
      {{{"action", "console"}, {"clear", true}}, "irreversible", true},
      {{{"action", "network"}, {"clear", false}}, "read", false},
      {{{"action", "network"}, {"clear", true}}, "irreversible", true},
      {{{"action", "eval"}, {"expression", "1"}}, "irreversible", true},
      {{{"action", "clearData"}, {"session", {{"kind", "profile"}, {"id", "p"}}}}, "irreversible", true},
      {{{"action", "profileRemove"}, {"id", "p"}}, "irreversible", true},
      {{{"action", "historyDelete"}, {"all", true}}, "irreversible", true},
      {{{"action", "historyDelete"}, {"url", "https://a.test/"}}, "irreversible", true},
      {{{"action", "emulate"}}, "read", false},
      {{{"action", "emulate"}, {"offline", true}}, "change", true},
      {{{"action", "viewport"}}, "read", false},
      {{{"action", "viewport"}, {"zoomPercent", 150}}, "change", false},
      {{{"action", "perf"}, {"reload", true}}, "change", false},
      {{{"action", "pdf"}, {"data", true}}, "read", false},
      {{{"action", "pdf"}}, "change", false},
      {{{"action", "savePage"}}, "change", false},
      {{{"action", "duplicate"}}, "change", false},
      {{{"action", "keepAwake"}, {"on", true}}, "change", false},
      {{{"action", "find"}, {"query", "Go"}}, "read", false},
      {{{"action", "find"}, {"backwards", true}}, "change", false},
      {{{"action", "downloadWait"}, {"id", "d1"}}, "read", false},
      {{{"action", "sitePermissions"}, {"session", {{"kind", "clean"}}}}, "read", false},
      {{{"action", "blocking"}}, "read", false},
      {{{"action", "snapshot"}}, "read", false},
      {{{"action", "click"}, {"text", "Go"}}, "change", true},
  };
  for (const auto& c : cases) {
    auto answer = effect->body(CallContext{}, Json{{"action", c.call}});
    ASSERT_TRUE(answer) << c.call.dump() << ": " << answer.error();
    EXPECT_EQ((*answer)["effect"].get<std::string>(), c.effect) << c.call.dump();
    EXPECT_EQ((*answer)["destructive"].get<bool>(), c.destructive) << c.call.dump();
    // The listing says the most a call of the action does: never read-only when a call changes something, never
    // less than irreversible when a call is, destructive when a call is.
    const ActionRow& row = *find_action_row(c.call["action"].get<std::string>());
    const CallDeclaration listed = declare_action(row);
    if (c.effect != "read") {
      EXPECT_FALSE(action_reads_only(row)) << c.call.dump();
    }
    if (c.effect == "irreversible") {
      EXPECT_EQ(listed.effect, "irreversible") << c.call.dump();
    }
    if (c.destructive) {
      EXPECT_TRUE(listed.destructive) << c.call.dump();
    }
  }
  EXPECT_FALSE(effect->body(CallContext{}, Json{{"action", {{"action", "nope"}}}})) << "an unknown action";
}

// The MCP guide names the typed tools agents get; the browser's are the table's.
TEST(ActionTable, TheGuidesBrowserToolsAreTheTablesTools) {
  auto texts = file_text(Q7_SOURCE_DIR "/src/mcp/texts.cc");
  std::smatch line;
  ASSERT_TRUE(std::regex_search(texts, line, std::regex("Typed tools cover common work: (.*?)\\. Typed tool =")));
  std::vector<std::string> guide, table;
  std::string list = line[1];
  static const std::regex browser_tool("browser_(\\w+)");
  for (std::sregex_iterator it(list.begin(), list.end(), browser_tool), end; it != end; ++it) guide.push_back((*it)[1]);
  for (const auto& row : action_rows()) {
    if (row.tool) table.emplace_back(row.name);
  }
  std::ranges::sort(guide);
  std::ranges::sort(table);
  EXPECT_EQ(guide, table);
}

// Where a file may name the actions anyway (any use, or the one written), and why.
struct Allowed {
  const char* path;
  const char* use;
  const char* why;
};
constexpr Allowed kAllowed[] = {
    {"src/browser/agent/action_table.cc", "", "the table"},
    {"src/webapps/", "", "the web-app agent's own actions (webapps.click …), which it maps onto the browser's"},
    {"src/shell/gtk/window_ops.cc", R"(name != "open")", "a file dialog's operation"},
    {"src/forge/core/signin_callback.cc", R"(name == "state")", "an OAuth parameter"},
};

bool allowed(const std::string& path, const std::string& use) {
  return std::ranges::any_of(kAllowed, [&](const Allowed& a) {
    return path.starts_with(a.path) && (std::string_view(a.use).empty() || use.starts_with(a.use));
  });
}

// A name compared with a variable holding an action's name, and a bracketed list of two or more literals that
// are all action names (bare or as browser.<name>): the shapes of a second dispatch chain or name list.
std::vector<std::string> name_uses(const std::string& text, const std::set<std::string>& names) {
  auto is_name = [&](const std::string& t) {
    return names.contains(t) || (t.starts_with("browser.") && names.contains(t.substr(8)));
  };
  const std::string literal = R"re("((?:[^"\\\n]|\\.)*)")re";
  static const std::regex compared(R"re((?:\b(?:name|n|action)|\.name)\s*[!=]==?\s*)re" + literal + "|" + literal +
                                   R"re(\s*[!=]==?\s*(?:\w+\.)*(?:name|n|action)\b)re");
  static const std::regex listed(R"re([\[{]\s*()re" + literal + R"re((?:\s*,\s*)re" + literal +
                                 R"re()+)\s*,?\s*[\]}])re");
  static const std::regex one(literal);
  std::vector<std::string> uses;
  // Line by line for comparisons; lists only where a bracket opens on a literal (regex over a whole file is slow).
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find('=') == std::string::npos) continue;
    for (std::sregex_iterator it(line.begin(), line.end(), compared), end; it != end; ++it) {
      std::string word = (*it)[1].matched ? (*it)[1].str() : (*it)[2].str();
      if (names.contains(word)) uses.push_back(it->str());
    }
  }
  for (size_t at = text.find_first_of("[{"); at != std::string::npos; at = text.find_first_of("[{", at + 1)) {
    size_t first = text.find_first_not_of(" \t\n", at + 1);
    if (first == std::string::npos || text[first] != '"') continue;
    size_t close = text.find(text[at] == '[' ? ']' : '}', first);
    if (close == std::string::npos) continue;
    std::string span = text.substr(at, close - at + 1);
    std::smatch list;
    if (!std::regex_match(span, list, listed)) continue;
    std::string items = list[1];
    std::vector<std::string> words;
    for (std::sregex_iterator w(items.begin(), items.end(), one), end; w != end; ++w) words.push_back((*w)[1]);
    if (words.size() >= 2 && std::ranges::all_of(words, is_name)) uses.push_back(span.substr(0, 80));
  }
  return uses;
}

TEST(ActionTable, NoOtherFileListsOrPicksTheActions) {
  std::set<std::string> names;
  for (const auto& row : action_rows()) names.emplace(row.name);
  // The scan sees the shapes it looks for.
  EXPECT_EQ(name_uses(R"(if (name == "click") return; in(a.name, {"close", "snapshot"});)", names).size(), 2u);
  EXPECT_EQ(name_uses(R"(const READS = new Set(["tabs", "memory"]); if (action === "open") x();)", names).size(), 2u);
  EXPECT_TRUE(
      name_uses(R"(page_op(engine, target, "click", args); {"type", "object"}; kind == "select")", names).empty());

  const fs::path root = Q7_SOURCE_DIR;
  size_t scanned = 0;
  for (const char* top : {"src", "ui"}) {
    for (auto it = fs::recursive_directory_iterator(root / top); it != fs::recursive_directory_iterator(); ++it) {
      auto name = it->path().filename().string();
      if (it->is_directory() && (name == "node_modules" || name == "vendor" || name == "bundle")) {
        it.disable_recursion_pending();
        continue;
      }
      auto ext = it->path().extension();
      if (!it->is_regular_file() || (ext != ".cc" && ext != ".h" && ext != ".js" && ext != ".mjs")) continue;
      auto relative = fs::relative(it->path(), root).generic_string();
      ++scanned;
      for (const auto& use : name_uses(file_text(it->path()), names)) {
        if (!allowed(relative, use)) ADD_FAILURE() << relative << ": " << use;
      }
    }
  }
  EXPECT_GT(scanned, 500u) << "the scan found the source tree";
}

}  // namespace
}  // namespace q7::browser
