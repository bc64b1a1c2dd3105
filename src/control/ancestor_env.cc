/*
 * Lets a process started without q7's link variables take them over from an ancestor.
 * adopt_ancestor_q7_env first looks at its own variables, then find_ancestor_q7_env climbs from
 * the parent through /proc, and the nearest ancestor holding q7 variables supplies them. An
 * ancestor of another user, or with other home or data folders, ends the search with nothing. What
 * is found goes into this process's environment, so adoption must come before the code that reads
 * those variables.
 */
#include "control/ancestor_env.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "util/process.h"
#include "util/unique_fd.h"

namespace q7::control {
namespace {

// Beside the link names, the names an agent's entry used to pass through: an ancestor holding one of them is
// where the walk stops, too.
constexpr std::string_view kSettingNames[] = {"Q7_ROLE", "Q7_MCP_TOOLS"};

// A /proc file read to its end (its size is reported as 0); none when it cannot be read.
std::optional<std::string> read_proc_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    // Only end of file returns the text, so an error midway gives none rather than a part.
    if (n == 0) return text;
    text.append(buffer, static_cast<size_t>(n));
  }
}

EnvPairs parse_environ(std::string_view bytes) {
  EnvPairs env;
  while (!bytes.empty()) {
    size_t end = bytes.find('\0');
    std::string_view entry = bytes.substr(0, end);
    // Entries are NAME=value, separated by zero bytes. The first '=' splits, so "A=b=c" gives "A"
    // and "b=c"; an entry with no '=' or no name is dropped.
    if (size_t eq = entry.find('='); eq != std::string_view::npos && eq > 0) {
      env.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    if (end == std::string_view::npos) break;
    bytes.remove_prefix(end + 1);
  }
  return env;
}

std::optional<std::string> env_of(const EnvPairs& env, std::string_view name) {
  for (const auto& [key, value] : env) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// The numbers after "<field>:" in /proc/<pid>/status.
std::vector<long> status_numbers(std::string_view status, std::string_view field) {
  std::vector<long> numbers;
  while (!status.empty()) {
    size_t end = status.find('\n');
    std::string_view line = status.substr(0, end);
    // The colon test keeps a field from matching a longer name that starts the same way; the size
    // test before it keeps the index in range.
    if (line.size() > field.size() && line.starts_with(field) && line[field.size()] == ':') {
      std::istringstream in{std::string(line.substr(field.size() + 1))};
      for (long value; in >> value;) numbers.push_back(value);
      return numbers;
    }
    if (end == std::string_view::npos) break;
    status.remove_prefix(end + 1);
  }
  return numbers;
}

bool is_link_name(std::string_view name) { return name == "Q7_TERMINAL" || name.starts_with("Q7_CONTROL_"); }

bool is_setting_name(std::string_view name) {
  for (std::string_view setting : kSettingNames) {
    if (name == setting) return true;
  }
  return false;
}

bool holds_q7_variables(const EnvPairs& env) {
  for (const auto& [name, value] : env) {
    if ((is_link_name(name) || is_setting_name(name)) && !value.empty()) return true;
  }
  return false;
}

// Q7_CLI is carried along but does not stop the walk by itself: holds_q7_variables does not look
// at it.
bool is_carried_name(std::string_view name) { return is_link_name(name) || is_setting_name(name) || name == "Q7_CLI"; }

// Same user and the same folders q7's own files are found from.
bool same_world(const EnvPairs& env, const AncestorSearch& search) {
  // A variable this process lacks is not compared. One it has must be equal in the ancestor, where
  // a missing variable counts as different.
  if (search.home && env_of(env, "HOME") != search.home) return false;
  if (search.data_home && env_of(env, "XDG_DATA_HOME") != search.data_home) return false;
  return true;
}

}  // namespace

bool has_q7_link_variables(const EnvPairs& env) {
  for (const auto& [name, value] : env) {
    if (is_link_name(name) && !value.empty()) return true;
  }
  return false;
}

AncestorSearch ancestor_search_for_this_process() {
  AncestorSearch search;
  search.from = ::getppid();
  search.uid = ::getuid();
  search.home = env_value("HOME");
  search.data_home = env_value("XDG_DATA_HOME");
  return search;
}

std::optional<AncestorQ7Env> find_ancestor_q7_env(const AncestorSearch& search) {
  pid_t pid = search.from;
  // A chain of parents ends at process 1; the bound only guards against a /proc that changes under the walk.
  for (int hops = 0; pid > 1 && hops < 64; ++hops) {
    const std::filesystem::path dir = search.proc / std::to_string(pid);
    auto status = read_proc_file(dir / "status");
    if (!status) return std::nullopt;
    std::vector<long> uids = status_numbers(*status, "Uid");
    // The line lists the real, effective, saved and file system user ids; the first two must
    // match. A process of another user ends the walk, so nothing above it is considered.
    if (uids.size() < 2 || uids[0] != static_cast<long>(search.uid) || uids[1] != static_cast<long>(search.uid)) {
      return std::nullopt;
    }
    std::vector<long> parent = status_numbers(*status, "PPid");
    // An unreadable or empty environ does not end the walk: it goes on to the parent, without a
    // folder check for this process.
    if (auto bytes = read_proc_file(dir / "environ"); bytes && !bytes->empty()) {
      EnvPairs env = parse_environ(*bytes);
      if (!same_world(env, search)) return std::nullopt;
      if (holds_q7_variables(env)) {
        AncestorQ7Env found;
        found.pid = pid;
        std::string comm = read_proc_file(dir / "comm").value_or("");
        // The kernel ends comm with a newline. When comm cannot be read, the program name stays
        // empty.
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        found.program = comm;
        for (auto& [name, value] : env) {
          if (is_carried_name(name)) found.variables.emplace_back(name, value);
        }
        return found;
      }
    }
    if (parent.empty()) return std::nullopt;
    pid = static_cast<pid_t>(parent[0]);
  }
  return std::nullopt;
}

// /proc/self/environ shows the environment from program start, so variables set later with setenv,
// also by adopt_ancestor_q7_env, do not appear.
EnvPairs starting_environment() { return parse_environ(read_proc_file("/proc/self/environ").value_or("")); }

std::optional<AncestorQ7Env> adopt_ancestor_q7_env() {
  EnvPairs own;
  for (const char* name : {"Q7_TERMINAL", "Q7_CONTROL_SOCKET", "Q7_CONTROL_TOKEN", "Q7_CONTROL_DIR"}) {
    if (auto value = env_value(name)) own.emplace_back(name, *value);
  }
  // One non-empty link variable is enough to stop here, so a partial link is not completed from an
  // ancestor. Q7_ROLE and Q7_MCP_TOOLS do not count: a process with only those still searches.
  if (has_q7_link_variables(own)) return std::nullopt;
  auto found = find_ancestor_q7_env(ancestor_search_for_this_process());
  if (!found) return std::nullopt;
  for (const auto& [name, value] : found->variables) {
    // A name this process was given stays as given.
    if (!env_value(name.c_str())) ::setenv(name.c_str(), value.c_str(), 1);
  }
  return found;
}

}  // namespace q7::control
