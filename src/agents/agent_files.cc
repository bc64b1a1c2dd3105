#include "agents/agent_files.h"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "agents/codex_config.h"
#include "agents/json_splice.h"
#include "agents/mcp_entry.h"
#include "util/files.h"
#include "util/process.h"
#include "util/text.h"
#include "util/utf8.h"

namespace q7::agents {
namespace {

constexpr std::chrono::seconds kAgentCommandLimit{60};

bool is_blank(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

// How a JSON file is laid out, so that a rewrite changes only the lines of q7's entry.
struct JsonLayout {
  char indent_char = ' ';
  int indent = 2;
  bool final_newline = true;
};

// The indentation of the first indented line, and whether a multi-line file ended with a line feed.
JsonLayout layout_of(std::string_view text) {
  JsonLayout layout;
  size_t newline = text.find('\n');
  if (newline == std::string_view::npos) return layout;  // new, blank or one line: q7's own layout
  layout.final_newline = text.ends_with('\n');
  for (; newline != std::string_view::npos; newline = text.find('\n', newline + 1)) {
    size_t start = newline + 1;
    size_t end = text.find_first_not_of(" \t", start);
    if (end == std::string_view::npos || end == start || text[end] == '\n' || text[end] == '\r') continue;
    layout.indent_char = text[start];
    layout.indent = static_cast<int>(std::min<size_t>(end - start, 16));
    break;
  }
  return layout;
}

std::string write_in_layout(const OrderedJson& value, const JsonLayout& layout) {
  std::string text = value.dump(layout.indent, layout.indent_char, false, nlohmann::detail::error_handler_t::replace);
  if (layout.final_newline) text += '\n';
  return text;
}

// A configuration file read with its members in the file's order, and its layout; none when it does not exist.
struct OrderedConfig {
  OrderedJson value;
  JsonLayout layout;
  std::string text;  // as read; empty for a blank file
};
std::expected<std::optional<OrderedConfig>, std::string> read_ordered_config(const fs::path& path) {
  auto bytes = read_file(path);
  if (!bytes) {
    if (bytes.error().code == ErrorCode::kNotFound) return std::optional<OrderedConfig>();
    return std::unexpected("cannot read " + display(path) + ": " + error_words(bytes.error()));
  }
  if (is_blank(*bytes)) return OrderedConfig{OrderedJson::object(), JsonLayout{}};
  auto parsed = parse_ordered_json(*bytes);
  if (!parsed) {
    return std::unexpected(display(path) + " is not plain JSON (" + parsed.error().message +
                           "); add q7 by hand with the snippet below");
  }
  return OrderedConfig{std::move(*parsed), layout_of(*bytes), std::move(*bytes)};
}

}  // namespace

bool path_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool lexists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string error_words(const Error& error) {
  return error.sys_errno != 0 ? system_message(error.sys_errno) : error.message;
}

fs::path write_destination(const fs::path& path) {
  fs::path current = path;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(current, ec))) return current;
    fs::path target = fs::read_symlink(current, ec);
    if (ec) return current;
    current = target.is_absolute() ? target : current.parent_path() / target;
  }
  return current;
}

std::optional<unsigned> file_mode(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<unsigned>(st.st_mode & 07777);
}

std::expected<void, std::string> write_file_through(const fs::path& path, std::string_view bytes,
                                                    std::optional<unsigned> force_mode) {
  AtomicWriteOptions options;
  if (force_mode) options.force_mode = static_cast<mode_t>(*force_mode);
  auto written = atomic_write_file(write_destination(path), bytes, options);
  if (!written) return std::unexpected(error_words(written.error()));
  return {};
}

std::optional<std::string> json_parse_problem(std::string_view text) {
  auto parsed = parse_json(text);
  if (parsed) return std::nullopt;
  return parsed.error().message;
}

std::expected<std::optional<Json>, std::string> read_json_config(const fs::path& path) {
  auto bytes = read_file(path);
  if (!bytes) {
    if (bytes.error().code == ErrorCode::kNotFound) return std::optional<Json>();
    return std::unexpected("cannot read " + display(path) + ": " + error_words(bytes.error()));
  }
  if (is_blank(*bytes)) return std::optional<Json>(Json::object());
  auto parsed = parse_json(*bytes);
  if (!parsed) {
    return std::unexpected(display(path) + " is not plain JSON (" + parsed.error().message +
                           "); add q7 by hand with the snippet below");
  }
  return std::optional<Json>(std::move(*parsed));
}

std::expected<void, std::string> write_config_file(const fs::path& path, std::string_view bytes, bool keep_backup) {
  fs::path side_copy = side_copy_path(path);
  if (keep_backup && path_exists(path) && !lexists(side_copy)) {
    auto old = read_file(path);
    if (!old) return std::unexpected("cannot back up " + display(path) + ": " + error_words(old.error()));
    // The copy may hold the same secrets as the file: it keeps the file's permission bits.
    auto copied = write_file_through(side_copy, *old, file_mode(path).value_or(0600) & 0777);
    if (!copied) return std::unexpected("cannot back up " + display(path) + ": " + copied.error());
  }
  auto written = write_file_through(path, bytes);
  if (!written) return std::unexpected("cannot write " + display(path) + ": " + written.error());
  return {};
}

std::expected<std::string, std::string> json_config_with_entry(const fs::path& path, std::string_view table_key,
                                                               const Json& entry, bool may_create) {
  auto read = read_ordered_config(path);
  if (!read) return std::unexpected(read.error());
  OrderedConfig config;
  if (!read->has_value()) {
    if (!may_create) return std::unexpected(display(path) + " does not exist");
    config.value = OrderedJson::object();
  } else {
    config = std::move(**read);
  }
  OrderedJson& root = config.value;
  if (!root.is_object()) return std::unexpected(display(path) + " is not a JSON object");
  std::string key(table_key);
  if (root.contains(key) && !root[key].is_object()) {
    return std::unexpected("`" + key + "` in " + display(path) + " is not an object");
  }
  const std::string entry_text = entry.dump();
  if (!config.text.empty()) {
    // Only q7's own member changes: the user's values keep their layout.
    JsonIndent indent{config.layout.indent_char, config.layout.indent};
    if (auto spliced = splice_json_member(config.text, key, "q7", entry_text, indent)) {
      // A file without any line feed gets the final one q7's own files have.
      if (config.text.find('\n') == std::string::npos) *spliced += '\n';
      return *spliced;
    }
  }
  if (!root.contains(key)) root[key] = OrderedJson::object();
  root[key]["q7"] = OrderedJson::parse(entry_text);
  return write_in_layout(root, config.layout);
}

std::expected<void, std::string> set_json_config_entry(const fs::path& path, std::string_view table_key, Json entry,
                                                       bool may_create, bool keep_backup) {
  auto bytes = json_config_with_entry(path, table_key, entry, may_create);
  if (!bytes) return std::unexpected(bytes.error());
  return write_config_file(path, *bytes, keep_backup);
}

std::expected<std::string, std::string> run_agent_command(const AgentPaths& paths,
                                                          const std::vector<std::string>& command) {
  if (command.empty()) return std::unexpected("cannot run an empty command");
  const std::string& name = command.front();
  auto program = find_agent_program(paths, name);
  if (!program) return std::unexpected("`" + name + "` was not found on the PATH");
  ProcessSpec spec;
  spec.argv = command;
  spec.argv[0] = program->string();
  spec.env_set = {{"PATH", paths.search_path}};
  spec.timeout = kAgentCommandLimit;
  spec.output_limit = 1 << 20;
  auto ran = run_process(spec);
  if (!ran) return std::unexpected("cannot run " + name + ": " + ran.error().message);
  if (ran->timed_out) {
    return std::unexpected("`" + join_texts(command, " ") + "` did not finish within " +
                           std::to_string(kAgentCommandLimit.count()) + " s");
  }
  std::string output(trim_ascii_space(to_valid_utf8(ran->out) + "\n" + to_valid_utf8(ran->err)));
  if (ran->exit_code == 0) return output;
  std::string detail = output;
  if (detail.empty()) {
    detail = ran->exit_code >= 0 ? "exit " + std::to_string(ran->exit_code)
                                 : "exit signal " + std::to_string(ran->term_signal);
  }
  return std::unexpected("`" + join_texts(command, " ") + "` failed: " + detail);
}

namespace {

std::expected<std::string, std::string> write_claude_code_entry(const AgentPaths& paths, std::string_view exe) {
  if (find_agent_program(paths, "claude")) {
    // Clears an earlier entry; a failure here means there was none.
    (void)run_agent_command(paths, {"claude", "mcp", "remove", "--scope", "user", "q7"});
    auto added =
        run_agent_command(paths, {"claude", "mcp", "add", "--scope", "user", "q7", "--", std::string(exe), "mcp"});
    if (!added) {
      if (added.error().starts_with("cannot run")) return std::unexpected(added.error());
      return std::unexpected("claude mcp add failed: " + added.error());
    }
    return "Connected: Claude Code can use q7 in every project (new sessions).";
  }
  if (!path_exists(paths.claude_code_config)) {
    return std::unexpected("Claude Code was not found on this computer. Install it, or copy the setup command.");
  }
  auto set = set_json_config_entry(paths.claude_code_config, "mcpServers", json_entry_for(AgentKind::kClaudeCode, exe),
                                   false, paths.keep_backup);
  if (!set) return std::unexpected(set.error());
  return "Connected: Claude Code can use q7 (new sessions).";
}

std::expected<std::string, std::string> codex_config_with_entry(const AgentPaths& paths, std::string_view exe) {
  std::string text;
  if (auto bytes = read_file(paths.codex_config)) {
    text = std::move(*bytes);
  } else if (bytes.error().code != ErrorCode::kNotFound) {
    return std::unexpected("cannot read " + display(paths.codex_config) + ": " + error_words(bytes.error()));
  }
  return add_codex_block(text, display(paths.codex_config), exe);
}

std::expected<std::string, std::string> write_codex_entry(const AgentPaths& paths, std::string_view exe) {
  auto next = codex_config_with_entry(paths, exe);
  if (!next) return std::unexpected(next.error());
  auto written = write_config_file(paths.codex_config, *next, paths.keep_backup);
  if (!written) return std::unexpected(written.error());
  return "Connected: the Codex CLI and the Codex app can use q7 (restart the Codex app).";
}

std::optional<std::string> opencode_jsonc_refusal(const AgentPaths& paths) {
  fs::path jsonc = paths.opencode_config;
  jsonc.replace_extension("jsonc");
  if (!path_exists(jsonc)) return std::nullopt;
  return display(jsonc) + " uses comments (JSONC); add q7 by hand with the snippet below";
}

std::expected<std::string, std::string> write_opencode_entry(const AgentPaths& paths, std::string_view exe) {
  if (auto refusal = opencode_jsonc_refusal(paths)) return std::unexpected(*refusal);
  bool existed = path_exists(paths.opencode_config);
  auto set = set_json_config_entry(paths.opencode_config, "mcp", json_entry_for(AgentKind::kOpenCode, exe), true,
                                   paths.keep_backup);
  if (!set) return std::unexpected(set.error());
  if (!existed) {
    // A file q7 creates starts with the schema, as OpenCode's own files do.
    auto reread = read_ordered_config(paths.opencode_config);
    if (reread && reread->has_value() && (*reread)->value.is_object()) {
      OrderedJson config = OrderedJson::object();
      config["$schema"] = std::string(kOpenCodeSchema);
      for (auto& [name, value] : (*reread)->value.items()) config[name] = value;
      (void)write_file_through(paths.opencode_config, write_in_layout(config, JsonLayout{}));
    }
  }
  return "Connected: OpenCode can use q7 (new sessions).";
}

}  // namespace

std::expected<std::string, std::string> write_mcp_entry(AgentKind agent, const AgentPaths& paths,
                                                        std::string_view exe) {
  auto set_entry = [&](std::string message) -> std::expected<std::string, std::string> {
    auto set = set_json_config_entry(paths.config_for(agent), json_server_table(agent), json_entry_for(agent, exe),
                                     true, paths.keep_backup);
    if (!set) return std::unexpected(set.error());
    return message;
  };
  switch (agent) {
    case AgentKind::kClaudeCode:
      return write_claude_code_entry(paths, exe);
    case AgentKind::kCodex:
      return write_codex_entry(paths, exe);
    case AgentKind::kOpenCode:
      return write_opencode_entry(paths, exe);
    case AgentKind::kGemini:
      return set_entry("Connected: Gemini CLI can use q7 (new sessions).");
    case AgentKind::kCursor:
      return set_entry("Connected: Cursor can use q7 (it may ask you to enable the server).");
    case AgentKind::kVsCode:
      return set_entry("Connected: VS Code can use q7 (agent mode; start the server from its MCP list).");
    case AgentKind::kClaudeDesktop:
      return set_entry("Connected: restart the Claude app to load q7.");
  }
  return std::unexpected("unknown agent program");
}

std::optional<std::string> mcp_entry_refusal(AgentKind agent, const AgentPaths& paths, std::string_view exe) {
  auto problem = [](const std::expected<std::string, std::string>& bytes) -> std::optional<std::string> {
    if (bytes) return std::nullopt;
    return bytes.error();
  };
  const fs::path& config = paths.config_for(agent);
  switch (agent) {
    case AgentKind::kClaudeCode:
      if (find_agent_program(paths, "claude")) return std::nullopt;  // its own command line edits the file
      return problem(json_config_with_entry(config, "mcpServers", json_entry_for(agent, exe), false));
    case AgentKind::kCodex:
      return problem(codex_config_with_entry(paths, exe));
    case AgentKind::kOpenCode:
      if (auto refusal = opencode_jsonc_refusal(paths)) return refusal;
      break;
    default:
      break;
  }
  return problem(json_config_with_entry(config, json_server_table(agent), json_entry_for(agent, exe), true));
}

std::expected<bool, std::string> remove_json_entry(const fs::path& path, std::string_view table, bool keep_backup) {
  auto read = read_ordered_config(path);
  if (!read) return std::unexpected(read.error());
  if (!read->has_value()) return false;
  OrderedConfig config = std::move(**read);
  OrderedJson& root = config.value;
  std::string key(table);
  if (!root.is_object() || !root.contains(key) || !root[key].is_object() || !root[key].contains("q7")) return false;
  std::optional<std::string> cut = cut_json_member(config.text, key, "q7");
  if (!cut) {
    root[key].erase("q7");
    if (root[key].empty()) root.erase(key);
    cut = write_in_layout(root, config.layout);
  }
  auto written = write_config_file(path, *cut, keep_backup);
  if (!written) return std::unexpected(written.error());
  return true;
}

std::expected<std::string, std::string> remove_mcp_entry(AgentKind agent, const AgentPaths& paths) {
  static const std::string kDisconnected = "Disconnected.";
  static const std::string kNotConnected = "q7 was not connected.";
  if (agent == AgentKind::kClaudeCode) {
    if (auto claude = find_agent_program(paths, "claude")) {
      ProcessSpec spec;
      spec.argv = {claude->string(), "mcp", "remove", "--scope", "user", "q7"};
      spec.env_set = {{"PATH", paths.search_path}};
      spec.timeout = kAgentCommandLimit;
      auto ran = run_process(spec);
      if (!ran) return std::unexpected("cannot run claude: " + ran.error().message);
      if (ran->success()) return kDisconnected;
      std::string text = to_valid_utf8(ran->err) + "\n" + to_valid_utf8(ran->out);
      std::string lowered = ascii_lower(text);
      if (lowered.find("no mcp server") != std::string::npos || lowered.find("not found") != std::string::npos) {
        return kNotConnected;
      }
      return std::unexpected("claude mcp remove failed: " + std::string(trim_ascii_space(text)));
    }
  }
  if (agent == AgentKind::kCodex) {
    auto text = read_file(paths.codex_config);
    if (!text) return kNotConnected;
    auto stripped = strip_codex_block(*text, display(paths.codex_config), "remove");
    if (!stripped) return std::unexpected(stripped.error());
    if (*stripped == *text) return kNotConnected;
    auto written = write_config_file(paths.codex_config, *stripped, paths.keep_backup);
    if (!written) return std::unexpected(written.error());
    return kDisconnected;
  }
  auto removed = remove_json_entry(paths.config_for(agent), json_server_table(agent), paths.keep_backup);
  if (!removed) return std::unexpected(removed.error());
  return *removed ? kDisconnected : kNotConnected;
}

AgentStatus probe_agent(AgentKind agent, const AgentPaths& paths, std::string_view exe) {
  AgentStatus status;
  status.id = agent_id(agent);
  status.name = agent_name(agent);
  const fs::path& config = paths.config_for(agent);
  std::optional<std::string> command;
  if (agent == AgentKind::kCodex) {
    if (auto text = read_file(config)) {
      auto entry = codex_entry_command(*text);
      command = entry ? *entry : scan_codex_command(*text);
    }
  } else if (auto read = read_json_config(config); read && read->has_value()) {
    command = json_entry_command(**read, json_server_table(agent));
  }
  status.connected = command.has_value();
  status.current = command && *command == exe;
  status.via = status.connected ? "mcp" : "";
  status.installed = agent_installed(agent, paths);
  status.config_path = display(config);
  SetupInstructions instructions = setup_instructions(agent, exe);
  status.snippet = std::move(instructions.snippet);
  status.snippet_hint = std::move(instructions.note);
  if (auto program = agent_program_name(agent)) status.program = std::string(*program);
  return status;
}

}  // namespace q7::agents
