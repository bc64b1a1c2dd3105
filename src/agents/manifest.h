// The install manifest: everything agent setup created, replaced or ran, one record per agent program, so
// that removal can take back exactly that, later and from another process.
//
// The file is agents_dir/manifest.json, read and written whole; the last writer wins (nothing is locked).
// A damaged manifest is reported and left as it is. Threads: any.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agents/agents.h"

namespace q7::agents {

struct FileItem {
  std::string path;
  bool created = false;
  std::optional<std::string> backup;
  std::string sha;
  std::vector<std::string> dirs;
};

struct DirItem {
  std::string path;
  std::optional<std::string> backup;
  std::vector<std::string> dirs;
};

struct CommandItem {
  std::vector<std::string> run;
  std::vector<std::string> undo;
};

using Item = std::variant<FileItem, DirItem, CommandItem>;

struct InstallRecord {
  uint64_t at = 0;
  std::string exe;
  std::string via;
  std::vector<Item> items;
  std::string version;
  std::string bundle;
};

struct Manifest {
  uint32_t version = 1;
  /// Keyed by agent id, in ascending byte order.
  std::map<std::string, InstallRecord> agents;
};

/// agents_dir/manifest.json.
fs::path manifest_path(const AgentPaths& paths);

/// The manifest; a missing file is an empty one. Failures: "cannot read {path}: {error}",
/// "{path} is damaged ({why}); q7 cannot tell what it installed".
std::expected<Manifest, std::string> read_manifest(const AgentPaths& paths);
/// Replaces the file whole. Failure: "cannot write {path}: {error}".
std::expected<void, std::string> write_manifest(const Manifest& manifest, const fs::path& agents_dir);

/// The manifest's text: pretty JSON with members in their declared order and a final line feed.
std::string manifest_text(const Manifest& manifest);
/// Reads the text; the error is the reader's reason.
std::expected<Manifest, std::string> parse_manifest(std::string_view text);

/// The other agents whose records hold a "dir" item with exactly this path, in key order.
std::vector<std::string> dir_item_holders(const std::map<std::string, InstallRecord>& agents, std::string_view asking,
                                          std::string_view path);

/// Milliseconds since 1970 (0 before).
uint64_t now_millis();

}  // namespace q7::agents
