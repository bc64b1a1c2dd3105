/*
 * Adds, finds and removes q7's entry in a Codex configuration, working on text that the caller
 * passes in and gets back. Cutting is done by lines, so the user's comments and layout outside the
 * block survive; toml++ is used to read values and to check results. add_codex_block ties it
 * together: strip the old block, append the new one with the user's other members, then parse the
 * result and refuse it if anything reads back differently. The line scanner never parses, so it
 * can also find a block in a file that is not valid TOML.
 */
#include "agents/codex_config.h"

#include <toml++/toml.h>

#include <algorithm>
#include <sstream>
#include <vector>

#include "agents/mcp_entry.h"
#include "util/json.h"
#include "util/text.h"

namespace q7::agents {
namespace {

// find_codex_block compares a whole trimmed line with this text. If it changes, marker lines
// already in users' files are no longer recognised and stay behind when their block is cut.
constexpr std::string_view kMarker = "# Added by q7 (Settings > Connect agents)";
constexpr std::string_view kQ7Header = "mcp_servers.q7";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// The header name of a table header line, or none for any other line.
std::optional<std::string> header_name(std::string_view line) {
  std::string_view trimmed = trim_ascii_space(line);
  if (trimmed.empty() || trimmed.front() != '[') return std::nullopt;
  // For a "[[name]]" line this finds the first closing bracket and the result keeps a leading "[",
  // so it never equals q7's header but still counts as a header that ends a block.
  size_t close = trimmed.find(']', 1);
  if (close == std::string_view::npos) return std::nullopt;
  std::string name;
  // Dropping spaces and quotes makes spellings such as [ mcp_servers . "q7" ] compare equal to the
  // plain name.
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

// The ranges cover the text without gaps: "a\nb" gives 0 to 2 and 2 to 3. A final line feed adds
// no empty line, and a carriage return stays in the line. The views point into the given text,
// which must outlive them.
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

// What q7's block sets in the entry; every other member of a user's entry is the user's and stays.
constexpr std::string_view kSetByQ7[] = {"command", "args", "env_vars"};

// The q7 entry of the text as a table, or none (no entry, or a text that does not parse).
std::optional<toml::table> codex_entry(std::string_view text) {
  try {
    toml::table root = toml::parse(text);
    const toml::table* entry = root["mcp_servers"]["q7"].as_table();
    if (entry == nullptr) return std::nullopt;
    // Returns a copy, because the parsed document ends with this function.
    return *entry;
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

// The members of a user's entry that stay beside q7's block: all but those q7 sets, and of `env` the values
// (Codex takes only strings there) but for the variables q7 passes on itself (`passed`).
toml::table kept_members(toml::table entry, const std::vector<std::string>& passed, bool block_sets_env_vars) {
  for (std::string_view key : kSetByQ7) {
    // The user's env_vars list is dropped only when q7's block brings a list of its own; otherwise
    // it stays an ordinary kept member.
    if (key != "env_vars" || block_sets_env_vars) entry.erase(key);
  }
  if (const toml::table* env = entry["env"].as_table()) {
    toml::table values;
    for (const auto& [key, value] : *env) {
      if (value.is_table() || value.is_array_of_tables()) continue;
      if (std::ranges::find(passed, std::string(key.str())) != passed.end()) continue;
      values.insert(key, value);
    }
    // An env left without values is removed, so no empty table is written after the block.
    if (values.empty()) {
      entry.erase("env");
    } else {
      entry.insert_or_assign("env", std::move(values));
    }
  }
  return entry;
}

// The kept members as lines under q7's block: values first, then their tables as [mcp_servers.q7.<name>].
std::string kept_members_text(const toml::table& kept) {
  if (kept.empty()) return "";
  toml::table root;
  // Wrapping the members in their full path makes the formatter write complete headers such as
  // [mcp_servers.q7.env].
  root.insert("mcp_servers", toml::table{{"q7", kept}});
  std::ostringstream out;
  out << toml::toml_formatter(root, toml::toml_formatter::default_flags & ~toml::format_flags::indentation);
  std::string text;
  const std::string formatted = out.str();
  std::vector<Line> lines = split_lines(formatted);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i].text;
    auto name = header_name(line);
    // q7's block has already opened this table, and TOML forbids defining it twice. Without the
    // header, the plain values continue the block's own table, so the block must end with a line
    // feed and still be inside [mcp_servers.q7].
    if (name && (*name == kQ7Header || *name == "mcp_servers")) continue;
    // The formatter's blank line before a table header; a blank line inside a value is kept.
    if (line.empty() && i + 1 < lines.size() && header_name(lines[i + 1].text)) continue;
    if (line.empty() && text.empty()) continue;
    text.append(line);
    text += '\n';
  }
  return text;
}

// The user's entry q7 replaces, but for what q7 sets: the text to follow q7's block, and the block with the
// user's `env_vars` names joined to its own.
std::pair<std::string, std::string> block_with_kept_members(std::string_view text, std::string block) {
  auto entry = codex_entry(text);
  if (!entry) return {std::move(block), ""};
  // The names come from parsing the block itself, so the list is not repeated here and follows
  // whatever codex_block writes.
  auto passed = codex_entry_env_vars(block);
  bool sets_env_vars = passed.has_value();
  if (sets_env_vars) {
    if (const toml::array* theirs = (*entry)["env_vars"].as_array()) {
      toml::array joined;
      for (const std::string& name : *passed) joined.push_back(name);
      // With q7's A and B and the user's B and C, the result is A, B, C. An element may be a
      // string or a table with a name; a table is compared by that name and added whole.
      for (const toml::node& element : *theirs) {
        std::optional<std::string> name = element.value<std::string>();
        if (const toml::table* named = element.as_table()) name = (*named)["name"].value<std::string>();
        if (name && std::ranges::find(*passed, *name) != passed->end()) continue;
        joined.push_back(element);
      }
      if (joined.size() > passed->size()) {
        std::ostringstream line;
        line << toml::toml_formatter(joined);
        // The swap is done on the text, so the block has to hold its list on one line, spelled
        // exactly "env_vars = ", with a line feed after it.
        size_t at = block.find("env_vars = ");
        size_t end = block.find('\n', at);
        block.replace(at, end - at, "env_vars = " + line.str());
      }
    }
  }
  return {std::move(block), kept_members_text(kept_members(
                                std::move(*entry), passed.value_or(std::vector<std::string>{}), sets_env_vars))};
}

std::string trimmed_message(const toml::parse_error& error) {
  std::ostringstream out;
  out << error.description();
  const auto& where = error.source().begin;
  if (where.line != 0) out << " at line " << where.line << " column " << where.column;
  return std::string(trim_ascii_space(out.str()));
}

}  // namespace

// Gives the block as start and end offsets, the end not included. It starts at the header, or at
// the marker if that is the line directly above, and runs to the next header outside the entry or
// the end of the text. In "a = 1\n[mcp_servers.q7]\ncommand = \"x\"\n[b]\n" that is 6 to 37.
std::optional<std::pair<size_t, size_t>> find_codex_block(std::string_view text) {
  bool previous_marker = false;
  size_t previous_start = 0;
  std::optional<size_t> block_start;
  for (const Line& line : split_lines(text)) {
    auto name = header_name(line.text);
    if (block_start) {
      if (name) {
        // The final dot keeps a server named q7x from passing as a sub-table. A second
        // [mcp_servers.q7] header also ends the block and is found by the next search.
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

// Has three outcomes: an error for invalid TOML, none when there is no q7 entry, and otherwise the
// command. An entry without a string command gives an empty string, so callers can still tell that
// it exists.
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
    if (auto command = (*entry)["command"].value<std::string>()) return std::optional<std::string>(command);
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
  // No list and an empty list are different answers: callers take the first to mean that the block
  // does not set env_vars.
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
  // Repeats until no block is left, so duplicates go too. A text without a block passes through
  // unchanged.
  while (auto block = find_codex_block(current)) {
    std::string_view before = std::string_view(current).substr(0, block->first);
    std::string_view after = std::string_view(current).substr(block->second);
    while (!before.empty() && before.back() == '\n') before.remove_suffix(1);
    while (!after.empty() && after.front() == '\n') after.remove_prefix(1);
    // Both parts are views into the current text, so the new one is built completely before it
    // replaces the old. The parts end up separated by one blank line, however many stood around
    // the block.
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
  // An entry that survives the cut was written another way, for example as an inline table under
  // [mcp_servers], which the line scanner cannot remove.
  if (entry->has_value()) {
    return std::unexpected("q7 is set up in " + std::string(path) + " in a form q7 does not edit; " +
                           std::string(verb) + " the q7 entry by hand (see the snippet below)");
  }
  return current;
}

// Reads the command without parsing the document. None means no block; an empty string means a
// block without a command line.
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
    // A double-quoted value usually reads as a JSON string, escapes included. A single-quoted one
    // does not, so '/opt/q7' just loses its quotes below.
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
  const std::string own = codex_block(exe);
  // The original text is passed, not the stripped one, because the user's members were in the
  // entry that has just been cut out.
  auto [block, kept] = block_with_kept_members(text, own);
  next += block + kept;
  auto check = codex_entry_command(next);
  // Every member of the user's entry that q7 does not set reads back as it was.
  auto passed = codex_entry_env_vars(own);
  auto users = codex_entry(text);
  auto written = codex_entry(next);
  const std::vector<std::string> names = passed.value_or(std::vector<std::string>{});
  // Both sides go through the same filter, so the fields q7 sets, env_vars among them, do not
  // count as differences.
  const bool members_kept = !users || (written && kept_members(*written, names, passed.has_value()) ==
                                                      kept_members(*users, names, passed.has_value()));
  if (!check || !check->has_value() || **check != exe || !members_kept) {
    return std::unexpected("cannot add q7 to " + std::string(path) + " safely; add it by hand with the snippet below");
  }
  return next;
}

bool codex_entry_disabled(std::string_view text) {
  auto entry = codex_entry(text);
  // An optional equals false only when it holds false, so an entry with no enabled member is not
  // reported as disabled.
  return entry && (*entry)["enabled"].value<bool>() == false;
}

}  // namespace q7::agents
