// Records of the browser's own stores and lists: bookmark nodes and the bookmarks file, downloads, route rules,
// the memory report, installed extensions and the content blocker's list metadata.
//
// Same forms and reader rules as records.h. Threads: pure, any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "browser/data/records.h"

namespace q7::browser {

// ---- Bookmarks ----

/// A link (`url`, no `children`) or a folder (`children`, possibly empty).
struct BookmarkNode {
  std::string id;
  std::string title;
  std::optional<std::string> url;
  std::optional<std::vector<BookmarkNode>> children;
  uint64_t added = 0;
  bool operator==(const BookmarkNode&) const = default;
};

/// The list as a compact array.
void write_bookmark_nodes_json(const std::vector<BookmarkNode>& nodes, std::string& out);
Result<BookmarkNode> bookmark_node_from_value(const Json& value);
Result<std::vector<BookmarkNode>> bookmark_nodes_from_value(const Json& value);

// ---- Downloads and route rules ----

struct DownloadRecord {
  std::string id;
  std::string tab;
  std::string url;
  std::string name;
  std::optional<std::string> path;
  std::string state;  // "downloading", "confirm", "done", "failed", "canceled"
  uint64_t received = 0;
  std::optional<uint64_t> total;
  uint64_t started_at = 0;
  bool resumable = false;
  std::optional<SessionSpec> session;  // never written
};
void write_download_json(const DownloadRecord& record, std::string& out);

struct RouteRule {
  uint32_t id = 0;
  std::string url;
  std::string action;  // "fulfill" or "block"
  std::optional<std::string> method;
  std::optional<uint16_t> status;
  std::optional<Json> headers;
  std::optional<std::string> body;
  std::optional<uint32_t> times;
};
Json route_rule_to_value(const RouteRule& rule);

// ---- Memory report ----

enum class TabMemoryState { kActive, kBackground, kAsleep };

struct TabMemory {
  std::string id;
  std::string window;
  std::optional<std::string> app;
  TabMemoryState state = TabMemoryState::kActive;
  std::optional<uint64_t> footprint;
  float cpu = 0;
  bool shared = false;
  std::optional<std::string> why;
  std::optional<std::string> tier;
  std::optional<uint64_t> freed;
};

struct MemoryReport {
  std::vector<TabMemory> tabs;
  uint64_t browser = 0, apps = 0, q7 = 0, asleep = 0, freed = 0;
  std::string pressure = "normal";
  uint64_t budget = 0, ram = 0, at = 0;
};
void write_memory_report_json(const MemoryReport& report, std::string& out);

// ---- Extensions and filter lists ----

struct InstalledExtension {
  std::string id;
  std::string path;
  std::string name;
  std::string version;
  bool enabled = false;
  std::vector<std::string> sites;
  std::vector<std::string> limits;
  bool operator==(const InstalledExtension&) const = default;
};
Result<std::vector<InstalledExtension>> installed_extensions_from_value(const Json& value);
/// `extensions.json`: an object whose `items` is the list (missing: none), or an array whose first element is.
Result<std::vector<InstalledExtension>> parse_extensions_file(std::string_view text);

struct ListMeta {
  std::string identifier;
  uint64_t rules = 0;
  uint64_t skipped = 0;
  uint64_t fetched_at = 0;
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  bool operator==(const ListMeta&) const = default;
};
/// The `lists` object of the blocker's `meta.json` as text: a list id given twice keeps its later record;
/// inside a record a key given twice refuses it.
Result<std::map<std::string, ListMeta>> read_blocking_list_meta_json(std::string_view text);

}  // namespace q7::browser
