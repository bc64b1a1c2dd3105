// A header shows an area's interface at a glance, so what it declares must be used: every function a header of
// src/ declares at namespace scope has a caller in src/, tools/, bench/ or fuzz/ (a test alone keeps nothing alive). A
// function that only tests call is dead code that the tests pin in place; delete both.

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
    for (std::string line; std::getline(lines, line);) {
      const std::string own = declared_name(line);
      if (!own.empty() && source.path.extension() == ".h") {
        declared.emplace(own, fs::relative(source.path, root).string());
      }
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

}  // namespace
}  // namespace q7
