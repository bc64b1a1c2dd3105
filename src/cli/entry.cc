#include "cli/entry.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "cli/cli_main.h"
#include "cli/cli_output.h"
#include "control/ancestor_env.h"
#include "mcp/mcp.h"
#include "util/error.h"
#include "util/log.h"

namespace q7::cli {
namespace {

constexpr std::array<std::string_view, 18> kClientWords = {
    "run", "call",   "ls", "list",      "actions", "show",  "describe", "status",   "help",
    "-h",  "--help", "-V", "--version", "guide",   "setup", "agent",    "settings", "session-start"};

constexpr std::array<std::string_view, 40> kFileExtensions = {
    "js",  "mjs", "cjs",  "ts",  "tsx",  "jsx",   "json", "md",     "markdown", "html", "htm",  "css",  "txt", "csv",
    "png", "jpg", "jpeg", "gif", "svg",  "webp",  "pdf",  "canvas", "yaml",     "yml",  "toml", "rs",   "py",  "sh",
    "log", "xml", "go",   "rb",  "java", "swift", "c",    "h",      "cpp",      "zip",  "dxf",  "ipynb"};

constexpr std::array<std::string_view, 21> kAreaWords = {
    "ai",      "app",     "git",     "file",    "help",     "pref",     "view",
    "board",   "files",   "pulls",   "stage",   "state",    "canvas",   "window",
    "browser", "control", "project", "webapps", "settings", "terminal", "workspace"};

template <size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// The file name's stem: the part before its last "."; names like ".bashrc" and ".." keep their whole name.
std::optional<std::string_view> program_stem(std::string_view path) {
  auto slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "..") return std::nullopt;
  if (name == ".") return std::nullopt;
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

bool reads_as_action_id(std::string_view word, const std::function<bool(const std::string&)>& exists) {
  if (word.find('/') != std::string_view::npos || word.find('\\') != std::string_view::npos) return false;
  if (!word.empty() && word.front() == '-') return false;
  if (exists(std::string(word))) return false;
  if (word == "browser.pdf" || word == "git.log" || word == "webapps.pdf") return true;
  auto last_dot = word.rfind('.');
  std::string_view extension = last_dot == std::string_view::npos ? word : word.substr(last_dot + 1);
  if (is_known_file_extension(extension)) return false;
  auto first_dot = word.find('.');
  if (first_dot == std::string_view::npos) return false;
  std::string_view area = word.substr(0, first_dot);
  std::string_view rest = word.substr(first_dot + 1);
  if (!contains(kAreaWords, area) || rest.empty()) return false;
  return std::all_of(rest.begin(), rest.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.';
  });
}

bool entry_path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

constexpr std::string_view kClientProgram = "q7";
constexpr std::string_view kDesktopProgram = "q7-desktop";

// The executable file `name` in this program's own folder, unless it is this very program (a copy of the
// desktop named q7 would otherwise hand each run to itself).
std::optional<std::filesystem::path> sibling_program(std::string_view name) {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty()) return std::nullopt;
  auto sibling = self.parent_path() / name;
  struct stat own {};
  struct stat other {};
  if (::stat(self.c_str(), &own) != 0 || ::stat(sibling.c_str(), &other) != 0) return std::nullopt;
  if (!S_ISREG(other.st_mode) || ::access(sibling.c_str(), X_OK) != 0) return std::nullopt;
  if (own.st_dev == other.st_dev && own.st_ino == other.st_ino) return std::nullopt;
  return sibling;
}

// Replaces this process with `program` and the given arguments; answers the errno only when that failed.
int exec_program(const std::filesystem::path& program, const std::vector<std::string>& words) {
  std::vector<std::string> argv;
  argv.reserve(words.size() + 1);
  argv.push_back(program.string());
  argv.insert(argv.end(), words.begin(), words.end());
  std::vector<char*> pointers;
  pointers.reserve(argv.size() + 1);
  for (auto& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  std::cout.flush();
  std::fflush(nullptr);
  ::execv(pointers.front(), pointers.data());
  return errno;
}

// The client program's words for a decision: it sends all of them to the client, so an MCP run is its "mcp" word.
std::vector<std::string> client_program_words(const EntryDecision& decision) {
  if (decision.mode == EntryMode::kMcp) return {"mcp"};
  return decision.words;
}

int run_decision(const EntryDecision& decision) {
  // An agent that starts its MCP servers with a cleared environment still runs under the q7 terminal's
  // variables: they are read from the nearest process above that has them, before anything else runs.
  (void)control::adopt_ancestor_q7_env();
  if (decision.mode == EntryMode::kMcp) return mcp::run_mcp_server(render_area_help);
  CliStreams io{std::cout, std::cerr, std::cin, ::isatty(STDIN_FILENO) == 1};
  int code = cli_main(decision.words, io, [] { return control::connect_target_from_env(); });
  std::cout.flush();
  return code;
}

}  // namespace

bool is_known_file_extension(std::string_view extension) {
  std::string lowered(extension);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return contains(kFileExtensions, lowered);
}

EntryDecision decide_entry(std::span<const std::string> args, const std::function<bool(const std::string&)>& exists) {
  std::span<const std::string> words = args.empty() ? args : args.subspan(1);
  auto all_words = [&] { return std::vector<std::string>(words.begin(), words.end()); };
  if (!args.empty() && program_stem(args[0]) == std::optional<std::string_view>("q7")) {
    return {EntryMode::kClient, all_words()};
  }
  if (words.empty()) return {};
  const std::string& first = words.front();
  // Words after "mcp" are the client's to refuse.
  if (first == "mcp")
    return words.size() == 1 ? EntryDecision{EntryMode::kMcp, {}} : EntryDecision{EntryMode::kClient, all_words()};
  if (first == "ctl" || first == "cli")
    return {EntryMode::kClient, std::vector<std::string>(words.begin() + 1, words.end())};
  if (contains(kClientWords, first) || reads_as_action_id(first, exists)) return {EntryMode::kClient, all_words()};
  return {};
}

std::optional<int> desktop_cli_entry(std::span<const std::string> args) {
  EntryDecision decision = decide_entry(args, entry_path_exists);
  if (decision.mode == EntryMode::kDesktop) return std::nullopt;
  if (auto client = sibling_program(kClientProgram)) {
    int error = exec_program(*client, client_program_words(decision));
    log("q7: cannot start {}: {}; running the client in this process", client->string(), system_message(error));
  }
  return run_decision(decision);
}

int client_program_main(std::span<const std::string> args) {
  // A peer that goes away must show up as a write error, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  EntryDecision decision = decide_entry(args, entry_path_exists);
  if (decision.mode != EntryMode::kDesktop) return run_decision(decision);
  auto desktop = sibling_program(kDesktopProgram);
  if (!desktop) {
    log("q7: the desktop application ({}) was not found next to this program", kDesktopProgram);
    return 2;
  }
  std::vector<std::string> words(args.empty() ? args.begin() : args.begin() + 1, args.end());
  int error = exec_program(*desktop, words);
  log("q7: cannot start {}: {}", desktop->string(), system_message(error));
  return 2;
}

}  // namespace q7::cli
