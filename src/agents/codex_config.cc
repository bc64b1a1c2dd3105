#include "agents/codex_config.h"

#include <toml++/toml.h>

#include <sstream>
#include <vector>

#include "agents/mcp_entry.h"
#include "util/json.h"
#include "util/text.h"

namespace q7::agents {
namespace {

constexpr std::string_view kMarker = "# Added by q7 (Settings > Connect agents)";
constexpr std::string_view kQ7Header = "mcp_servers.q7";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// The header name of a table header line, or none for any other line.
std::optional<std::string> header_name(std::string_view line) {
  std::string_view trimmed = trim_ascii_space(line);
  if (trimmed.empty() || trimmed.front() != '[') return std::nullopt;
  size_t close = trimmed.find(']', 1);
  if (close == std::string_view::npos) return std::nullopt;
  std::string name;
  for (char c : trimmed.substr(1, close - 1)) {
    if (!is_space(c) && c != '\'' && c != '"') name += c;
  }
  return name;
}

struct Line {
  size_t start;
  size_t end;  // after the line feed (or the end of the text)
  std::string_view text;
};

std::vector<Line> split_lines(std::string_view text) {
  std::vector<Line> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back({start, end, text.substr(start, (nl == std::string_view::npos ? text.size() : nl) - start)});
    start = end;
  }
  return lines;
}

// The members of mcp_servers.q7.env that are values (Codex takes only strings there), or none.
std::optional<toml::table> codex_entry_env(std::string_view text) {
  try {
    toml::table root = toml::parse(text);
    const toml::table* env = root["mcp_servers"]["q7"]["env"].as_table();
    if (env == nullptr) return std::nullopt;
    toml::table values;
    for (const auto& [key, value] : *env) {
      if (!value.is_table() && !value.is_array_of_tables()) values.insert(key, value);
    }
    return values;
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

// The user's own variables of an entry q7 replaces, as a sub-table of q7's block: those q7 passes itself go.
std::string kept_env_table(std::string_view text, std::string_view block) {
  auto env = codex_entry_env(text);
  if (!env) return "";
  for (const std::string& name : codex_entry_env_vars(block).value_or(std::vector<std::string>{})) env->erase(name);
  if (env->empty()) return "";
  std::ostringstream out;
  out << toml::toml_formatter(*env);
  return "[mcp_servers.q7.env]\n" + out.str() + "\n";
}

std::string trimmed_message(const toml::parse_error& error) {
  std::ostringstream out;
  out << error.description();
  const auto& where = error.source().begin;
  if (where.line != 0) out << " at line " << where.line << " column " << where.column;
  return std::string(trim_ascii_space(out.str()));
}

}  // namespace

std::optional<std::pair<size_t, size_t>> find_codex_block(std::string_view text) {
  bool previous_marker = false;
  size_t previous_start = 0;
  std::optional<size_t> block_start;
  for (const Line& line : split_lines(text)) {
    auto name = header_name(line.text);
    if (block_start) {
      if (name) {
        bool sub_table = name->size() >= kQ7Header.size() + 1 && name->starts_with("mcp_servers.q7.");
        if (!sub_table) return std::make_pair(*block_start, line.start);
      }
    } else if (name && *name == kQ7Header) {
      block_start = previous_marker ? previous_start : line.start;
    }
    previous_marker = trim_ascii_space(line.text) == kMarker;
    previous_start = line.start;
  }
  if (block_start) return std::make_pair(*block_start, text.size());
  return std::nullopt;
}

std::expected<std::optional<std::string>, std::string> codex_entry_command(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& error) {
    return std::unexpected(trimmed_message(error));
  }
  const toml::table* servers = root["mcp_servers"].as_table();
  if (servers == nullptr) return std::nullopt;
  const toml::node* q7 = servers->get("q7");
  if (q7 == nullptr) return std::nullopt;
  if (const toml::table* entry = q7->as_table()) {
    if (auto command = (*entry)["command"].value<std::string>()) return std::optional<std::string>(*command);
  }
  return std::optional<std::string>(std::string());
}

std::optional<std::vector<std::string>> codex_entry_env_vars(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
  const toml::array* list = root["mcp_servers"]["q7"]["env_vars"].as_array();
  if (list == nullptr) return std::nullopt;
  std::vector<std::string> names;
  for (const toml::node& element : *list) {
    if (auto name = element.value<std::string>()) {
      names.push_back(*name);
    } else if (const toml::table* table = element.as_table()) {
      if (auto named = (*table)["name"].value<std::string>()) names.push_back(*named);
    }
  }
  return names;
}

std::expected<std::string, std::string> strip_codex_block(std::string_view text, std::string_view path,
                                                          std::string_view verb) {
  std::string current(text);
  while (auto block = find_codex_block(current)) {
    std::string_view before = std::string_view(current).substr(0, block->first);
    std::string_view after = std::string_view(current).substr(block->second);
    while (!before.empty() && before.back() == '\n') before.remove_suffix(1);
    while (!after.empty() && after.front() == '\n') after.remove_prefix(1);
    std::string joined;
    if (before.empty()) {
      joined = after;
    } else if (after.empty()) {
      joined = std::string(before) + "\n";
    } else {
      joined = std::string(before) + "\n\n" + std::string(after);
    }
    current = std::move(joined);
  }
  auto entry = codex_entry_command(current);
  if (!entry) {
    return std::unexpected(std::string(path) + " is not valid TOML (" + entry.error() + "); fix it, or " +
                           std::string(verb) + " q7 by hand");
  }
  if (entry->has_value()) {
    return std::unexpected("q7 is set up in " + std::string(path) + " in a form q7 does not edit; " +
                           std::string(verb) + " the q7 entry by hand (see the snippet below)");
  }
  return current;
}

std::optional<std::string> scan_codex_command(std::string_view text) {
  auto block = find_codex_block(text);
  if (!block) return std::nullopt;
  for (const Line& line : split_lines(text.substr(block->first, block->second - block->first))) {
    std::string_view trimmed = trim_ascii_space(line.text);
    if (!trimmed.starts_with("command")) continue;
    std::string_view rest = trimmed.substr(7);
    while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
    if (rest.empty() || rest.front() != '=') continue;
    std::string_view value = trim_ascii_space(rest.substr(1));
    if (auto parsed = parse_json(value); parsed && parsed->is_string()) return parsed->get<std::string>();
    while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
    return std::string(value);
  }
  return std::string();
}

std::expected<std::string, std::string> add_codex_block(std::string_view text, std::string_view path,
                                                        std::string_view exe) {
  auto stripped = strip_codex_block(text, path, "update");
  if (!stripped) return stripped;
  std::string next = std::move(*stripped);
  if (!next.empty()) {
    if (next.back() != '\n') next += '\n';
    next += '\n';
  }
  const std::string block = codex_block(exe);
  const std::string env = kept_env_table(text, block);
  next += block + env;
  auto check = codex_entry_command(next);
  const bool env_kept = env.empty() || codex_entry_env(env) == codex_entry_env(next);
  if (!check || !check->has_value() || **check != exe || !env_kept) {
    return std::unexpected("cannot add q7 to " + std::string(path) + " safely; add it by hand with the snippet below");
  }
  return next;
}

}  // namespace q7::agents
