// The code-host rooms of the forge keep their direction: core/ includes nothing above it, a host folder includes
// only itself, core/ and the shared folders below it, pulls/ reaches the hosts only through the host table, and the
// table through each host's one header; clones/ stands on pulls/, never the other way; a function named for a host
// lives in that host's folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>

namespace {

namespace fs = std::filesystem;

const fs::path kForge = fs::path(Q7_SOURCE_DIR) / "src" / "forge";
const std::set<std::string> kHostFolders = {"github", "gitlab", "gitea", "bitbucket", "bitbucket_dc", "azure"};
// Code some hosts share: below them, above core.
const std::set<std::string> kSharedFolders = {"bitbucket_common"};
// The folders a function named with the prefix may live in.
const std::map<std::string, std::set<std::string>> kHomesOfPrefix = {{"github", {"github"}},
                                                                     {"gitlab", {"gitlab"}},
                                                                     {"gitea", {"gitea"}},
                                                                     {"bitbucket", {"bitbucket", "bitbucket_common"}},
                                                                     {"bbdc", {"bitbucket_dc", "bitbucket_common"}},
                                                                     {"azure", {"azure"}}};

using Arrow = std::pair<std::string, std::string>;  // file -> included file, both below src/forge

std::string folder_of(const std::string& path) {
  auto slash = path.find('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every header and source below src/forge, as paths relative to it.
std::vector<std::string> forge_files() {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(kForge)) {
    auto ext = entry.path().extension();
    if (entry.is_regular_file() && (ext == ".h" || ext == ".cc")) {
      out.push_back(entry.path().lexically_relative(kForge).generic_string());
    }
  }
  return out;
}

bool runs_back_up(const std::string& file, const std::string& included) {
  std::string from = folder_of(file);
  std::string to = folder_of(included);
  if (to == from || to == "." || to == "core") return false;
  if (kSharedFolders.contains(to)) return from == "core";
  if (from == "core" || kHostFolders.contains(from) || kSharedFolders.contains(from)) return true;
  if (from == "pulls" && to == "clones") return true;
  if (file == "pulls/host_ops.cc") return !(kHostFolders.contains(to) && included == to + "/" + to + ".h");
  return false;
}

// Below the host table, pulls/ reaches a host only through its row.
bool passes_the_table_by(const std::string& file, const std::string& included) {
  return folder_of(file) == "pulls" && file != "pulls/host_ops.cc" && kHostFolders.contains(folder_of(included));
}

TEST(ForgeLayers, HostsPullsAndCoreIncludeOnlyDownwards) {
  static const std::regex include(R"re(^#include "forge/([^"]+)")re");
  std::set<Arrow> up;
  std::set<Arrow> past_the_table;
  for (const auto& file : forge_files()) {
    std::istringstream lines(read_text(kForge / file));
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      if (!std::regex_search(line, m, include)) continue;
      if (runs_back_up(file, m[1])) up.insert({file, m[1]});
      if (passes_the_table_by(file, m[1])) past_the_table.insert({file, m[1]});
    }
  }
  for (const auto& [file, included] : up) ADD_FAILURE() << file << " includes " << included << ", above it";
  for (const auto& [file, included] : past_the_table) {
    ADD_FAILURE() << file << " includes " << included << " instead of asking the host table";
  }
}

// The rule above must see planted arrows back up, or it proves nothing.
TEST(ForgeLayers, APlantedIncludeBackUpIsFound) {
  EXPECT_TRUE(runs_back_up("pulls/review.cc", "clones/pr_diffs.h"));
  EXPECT_TRUE(runs_back_up("core/pulls.cc", "pulls/host_ops.h"));
  EXPECT_TRUE(runs_back_up("gitea/gitea.cc", "pulls/host_ops.h"));
  EXPECT_FALSE(runs_back_up("clones/pr_create.cc", "pulls/host_ops.h"));
  EXPECT_FALSE(runs_back_up("gitea/signin_oauth.cc", "core/signin_internal.h"));
}

TEST(ForgeLayers, HostNamedFunctionsLiveInTheirHostsFolder) {
  // A declaration or definition at file scope: a line that starts with a type, not a statement.
  static const std::regex named(
      R"re(^(?!return\b|if\b|case\b|else\b)[A-Za-z][^=;(]*?\b(?:[a-z]+_)?(github|gitlab|gitea|bitbucket|bbdc|azure)_[a-z0-9_]*\()re");
  std::map<std::string, int> found;
  for (const auto& file : forge_files()) {
    std::istringstream lines(read_text(kForge / file));
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      if (std::regex_search(line, m, named) && !kHomesOfPrefix.at(m[1]).contains(folder_of(file))) found[file] += 1;
    }
  }
  for (const auto& [file, count] : found) {
    ADD_FAILURE() << file << " declares " << count << " host-named functions outside their host's folder";
  }
}

}  // namespace
