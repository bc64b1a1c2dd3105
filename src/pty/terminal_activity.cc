// Whether a terminal runs a command, and which: read from the terminal's foreground process group when asked.
#include <charconv>
#include <filesystem>
#include <string_view>

#include "pty/pty_internal.h"
#include "util/files.h"
#include "util/utf8.h"

namespace q7::pty {
namespace {

// The kernel keeps a command name of at most this many bytes; a name this long may have been cut.
constexpr size_t kCommandNameLimit = 15;

std::optional<long long> read_number(std::string_view& text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  long long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc()) return std::nullopt;
  text.remove_prefix(static_cast<size_t>(end - text.data()));
  return value;
}

struct ProcessFacts {
  std::string name;
  pid_t group = 0;
  pid_t session = 0;
};

std::string base_name(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::optional<ProcessFacts> read_process_facts(pid_t pid) {
  const std::string folder = "/proc/" + std::to_string(pid);
  auto stat = read_file(folder + "/stat");
  if (!stat) return std::nullopt;
  // "<pid> (<name>) <state> <ppid> <pgrp> <session> …"; the name itself may hold spaces and parentheses.
  const std::string_view text(*stat);
  const size_t open = text.find('(');
  const size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  ProcessFacts facts;
  facts.name = std::string(text.substr(open + 1, close - open - 1));
  std::string_view rest = text.substr(close + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  rest.remove_prefix(1);  // state letter
  const auto parent = read_number(rest);
  const auto group = read_number(rest);
  const auto session = read_number(rest);
  if (!parent || !group || !session) return std::nullopt;
  facts.group = static_cast<pid_t>(*group);
  facts.session = static_cast<pid_t>(*session);

  if (facts.name.size() >= kCommandNameLimit) {
    if (auto command_line = read_file(folder + "/cmdline"); command_line && !command_line->empty()) {
      std::string full = base_name(std::string_view(command_line->c_str()));
      if (full.starts_with(facts.name)) facts.name = std::move(full);
    }
  }
  return facts;
}

/// The member of `group` in `session` with the lowest process id, for a group whose leader has gone (the first
/// command of a pipeline that ended before the others).
std::optional<ProcessFacts> first_group_member(pid_t group, pid_t session) {
  std::error_code ec;
  std::filesystem::directory_iterator entries("/proc", ec);
  if (ec) return std::nullopt;
  std::optional<std::pair<pid_t, ProcessFacts>> first;
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    pid_t pid = 0;
    auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error != std::errc() || end != name.data() + name.size()) continue;
    if (first && pid > first->first) continue;
    auto facts = read_process_facts(pid);
    if (facts && facts->group == group && facts->session == session) first.emplace(pid, std::move(*facts));
  }
  if (!first) return std::nullopt;
  return std::move(first->second);
}

}  // namespace

std::optional<std::string> process_group_program(pid_t group, pid_t session) {
  auto facts = read_process_facts(group);
  // The number may have been reused by a process outside this terminal since the group was read.
  if (!facts || facts->group != group || facts->session != session) facts = first_group_member(group, session);
  if (!facts || facts->name.empty()) return std::nullopt;
  return to_valid_utf8(facts->name);
}

CommandActivity read_command_activity(PtyProcess& process) {
  if (!process.pid || (process.group && process.group->leader_reaped)) return {};
  Result<pid_t> foreground = std::unexpected(Error{});
  {
    MutexLock lock(process.master_mutex);
    if (!process.master) return {};
    foreground = process.master->foreground_process_group();
  }
  if (!foreground) return {};
  const auto shell = static_cast<pid_t>(*process.pid);
  // The shell leads its own session and process group; at its prompt that group holds the terminal.
  if (*foreground == shell) return {CommandState::kIdle, std::nullopt};
  return {CommandState::kRunning, process_group_program(*foreground, shell)};
}

BusyState read_busy_state(PtyProcess& process) {
  BusyState state;
  state.alive = process.status && process.status->alive;
  if (!state.alive) return state;
  CommandActivity activity = read_command_activity(process);
  state.busy = activity.state != CommandState::kIdle;
  if (state.busy) state.program = std::move(activity.program);
  return state;
}

}  // namespace q7::pty
