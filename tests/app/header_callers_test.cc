// A header shows an area's interface at a glance, so what it declares must be used: every function a header of
// src/ declares, at namespace scope or as a member of a class, has a caller in src/, tools/, bench/ or fuzz/ (a
// test alone keeps nothing alive). A function that only tests call is dead code that the tests pin in place; delete
// both. Calls are found by name, so a member shares the uses of every function of its name.

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace q7 {
namespace {

namespace fs = std::filesystem;

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A declaration or definition of a free function at namespace scope, as this code writes them: at the start of
// a line, a return type, then the function's snake_case name and its opening parenthesis.
const std::regex kFunctionHead(
    R"(^(?:(?:inline|constexpr|static|extern|\[\[nodiscard\]\])\s+)*(?:template\s*<[^>]*>\s*)?)"
    R"((?:const\s+)?[A-Za-z_][\w:]*(?:<[^;{}()]*>)?(?:\s*[*&]+)?\s+[*&]*([a-z][a-z0-9_]*)\()");

// Kept though only tests call them, each for its reason: the recording shell is the tests' stand-in for the
// desktop, and two states no behaviour shows otherwise (the quit round's tests wait for it to end; the mirror's
// tests compare its screen with a reference terminal's).
const std::string kTestShell = "src/shell/fake_shell.h";
const std::set<std::string> kKeptForTests = {"running_round", "alternate_screen"};

const std::set<std::string> kNotFunctions = {"if", "for", "while", "switch", "return", "sizeof", "decltype"};
const std::set<std::string> kStatements = {"return", "co_return", "else", "case",     "throw",    "using", "typedef",
                                           "delete", "new",       "goto", "co_await", "co_yield", "friend"};

struct Source {
  fs::path path;
  std::string text;
};

std::vector<Source> sources_under(const std::vector<fs::path>& roots) {
  std::vector<Source> sources;
  for (const auto& root : roots) {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      const auto ext = entry.path().extension();
      if (entry.is_regular_file() && (ext == ".h" || ext == ".cc")) {
        sources.push_back({entry.path(), read_whole(entry.path())});
      }
    }
  }
  return sources;
}

// A member function declared in a class body, as this code writes them: indented, a return type, then the
// snake_case name and its opening parenthesis. Overrides are called through their base, so they are not members of
// their own here.
const std::regex kMemberHead(
    R"(^\s+(?:(?:virtual|static|inline|constexpr|explicit|\[\[nodiscard\]\])\s+)*(?:template\s*<[^>]*>\s*)?)"
    R"((?:const\s+)?[A-Za-z_][\w:]*(?:<[^;{}()]*>)?(?:\s*[*&]+)?\s+[*&]*([a-z][a-z0-9_]*)\()");
// The definition of a member outside its class: "bool IdleSignal::try_take() {" at the start of a line.
const std::regex kMemberDefinition(R"(^[A-Za-z_][^ (]*(?:<[^;{}()]*>)?[*&]*\s+[*&]*[A-Za-z_]\w*::([a-z][a-z0-9_]*)\()");

// The function names a line declares or defines at namespace scope, if any.
std::string declared_name(const std::string& line) {
  std::smatch match;
  if (line.empty() || line[0] == ' ' || line[0] == '/' || line[0] == '#' || line[0] == '}') return {};
  if (line.find('(') == std::string::npos) return {};
  const std::string first = line.substr(0, line.find_first_of(" (<"));
  if (kStatements.contains(first)) return {};
  if (!std::regex_search(line, match, kFunctionHead) || kNotFunctions.contains(match[1].str())) return {};
  return match[1].str();
}

// The member function name an indented line of a header declares, if any.
std::string declared_member(const std::string& line) {
  std::smatch match;
  if (line.empty() || line[0] != ' ' || line.find('(') == std::string::npos) return {};
  if (line.find(" override") != std::string::npos || line.find("= delete") != std::string::npos ||
      line.find("= default") != std::string::npos) {
    return {};
  }
  const auto start = line.find_first_not_of(' ');
  const std::string first = line.substr(start, line.find_first_of(" (<", start) - start);
  if (kStatements.contains(first)) return {};
  if (!std::regex_search(line, match, kMemberHead) || kNotFunctions.contains(match[1].str())) return {};
  return match[1].str();
}

// The member name a line defines outside its class, if any.
std::string defined_member(const std::string& line) {
  std::smatch match;
  if (line.empty() || line[0] == ' ' || line[0] == '/' || line[0] == '#') return {};
  const std::string first = line.substr(0, line.find_first_of(" (<"));
  if (kStatements.contains(first)) return {};
  return std::regex_search(line, match, kMemberDefinition) ? match[1].str() : std::string();
}

std::vector<std::string> identifiers_of(const std::string& code) {
  std::vector<std::string> words;
  auto is_word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (size_t at = 0; at < code.size();) {
    if (!is_word(code[at])) {
      ++at;
      continue;
    }
    size_t end = at;
    while (end < code.size() && is_word(code[end])) ++end;
    if (!std::isdigit(static_cast<unsigned char>(code[at]))) words.push_back(code.substr(at, end - at));
    at = end;
  }
  return words;
}

TEST(HeaderCallers, EveryHeaderFunctionHasACallerOutsideTests) {
  const fs::path root(Q7_PROJECT_DIR);
  const auto sources = sources_under({root / "src", root / "tools"});
  // Benchmarks and fuzz targets are callers too (CI builds them), though what they declare is not checked.
  const auto other_callers = sources_under({root / "bench", root / "fuzz"});

  std::map<std::string, std::string> declared;  // name -> header that declares it
  std::map<std::string, int> uses;              // name -> occurrences other than its declarations
  for (const auto& source : sources) {
    std::istringstream lines(source.text);
    const bool header = source.path.extension() == ".h";
    for (std::string line; std::getline(lines, line);) {
      std::string own = declared_name(line);
      if (own.empty() && header) own = declared_member(line);
      if (own.empty()) own = defined_member(line);
      const std::string shown = fs::relative(source.path, root).string();
      if (!own.empty() && header && shown != kTestShell && !kKeptForTests.contains(own)) declared.emplace(own, shown);
      const std::string code = line.substr(0, line.find("//"));
      bool skipped_own = false;
      for (const std::string& word : identifiers_of(code)) {
        if (word == own && !skipped_own) {
          skipped_own = true;  // the name being declared or defined is no use of it
          continue;
        }
        ++uses[word];
      }
    }
  }
  for (const auto& source : other_callers) {
    std::istringstream lines(source.text);
    for (std::string line; std::getline(lines, line);) {
      for (const std::string& word : identifiers_of(line.substr(0, line.find("//")))) ++uses[word];
    }
  }
  std::vector<std::string> unused;
  for (const auto& [name, header] : declared) {
    if (uses[name] == 0) unused.push_back(header + ": " + name);
  }
  EXPECT_TRUE(unused.empty()) << "functions no code outside the tests calls:\n"
                              << [&] {
                                   std::string all;
                                   for (const auto& line : unused) all += "  " + line + "\n";
                                   return all;
                                 }();
}

// The check above must see a planted dead function, or it proves nothing.
TEST(HeaderCallers, AFunctionOnlyDeclaredAndDefinedIsFound) {
  EXPECT_EQ(declared_name("std::string planted_dead_function(int x);"), "planted_dead_function");
  EXPECT_EQ(declared_name("Result<void> atomic_write_at(int dir_fd, const std::string& name,"), "atomic_write_at");
  EXPECT_EQ(declared_name("const std::vector<Row>& host_rows();"), "host_rows");
  EXPECT_EQ(declared_name("inline bool is_ready(const State& s) { return s.ready; }"), "is_ready");
  EXPECT_EQ(declared_name("  int member_function(int x);"), "");
  EXPECT_EQ(declared_name("return value(1);"), "");
  EXPECT_EQ(declared_name("if (ready(x)) {"), "");
}

// …and a planted member that only a test calls: its declaration and its definition are no uses of it.
TEST(HeaderCallers, AMemberOnlyDeclaredAndDefinedIsFound) {
  EXPECT_EQ(declared_member("  size_t resampled_size() const;"), "resampled_size");
  EXPECT_EQ(declared_member("  [[nodiscard]] static std::optional<Tab> focused_tab(const State& s);"), "focused_tab");
  EXPECT_EQ(declared_member("  bool try_take() { return std::exchange(set_, false); }"), "try_take");
  EXPECT_EQ(declared_member("  void emit(std::string_view event) override;"), "");
  EXPECT_EQ(declared_member("  Recorder(const Recorder&) = delete;"), "");
  EXPECT_EQ(declared_member("    return value(1);"), "");
  EXPECT_EQ(defined_member("size_t Recorder::resampled_size() const {"), "resampled_size");
  EXPECT_EQ(defined_member("std::optional<TabInfo> BrowserEngine::focused_tab() const {"), "focused_tab");
  EXPECT_EQ(defined_member("  return Recorder::resampled_size();"), "");
}

}  // namespace
}  // namespace q7
