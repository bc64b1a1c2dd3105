// The project listing: the whole tree at once (an ignore-aware parallel walk down to 12 levels) or the
// children of one folder, both sorted in tree order (folders first at every level) and capped in size.
//
// Threads: any; both listings block on the file system and belong on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace q7 {

class IgnoreRules;

// Names are the file system's bytes; the JSON forms write them as text (U+FFFD for what is not UTF-8).
struct ListingEntry {
  std::string path;  // root-relative, "/"-separated
  std::string name;
  bool is_dir = false;
  std::string kind;  // "dir", "code", "image", "markdown", "html", "canvas", "other"
  uint64_t size = 0;
  bool ignored = false;
  bool lazy = false;
};

struct DirListing {
  std::vector<ListingEntry> entries;
  bool truncated = false;
};

inline constexpr int kListingMaxDepth = 12;
inline constexpr uint64_t kListingWalkCap = 200000;
inline constexpr size_t kListingResultCap = 50000;
inline constexpr size_t kListingFolderCap = 5000;

/// The kind of a file by its name ("dir" for folders).
std::string listing_kind(std::string_view name, bool is_dir);

/// Sorts in tree order: by components, folders before files at each level, then Unicode lower case, then
/// exact bytes; a folder comes right before its contents. Stable.
void sort_listing_entries(std::vector<ListingEntry>& entries);

struct ListingLimits {
  int max_depth = kListingMaxDepth;       // entries at this depth are listed, not descended into
  uint64_t walk_cap = kListingWalkCap;    // entries visited before the walk stops
  size_t result_cap = kListingResultCap;  // entries answered after sorting
  unsigned threads = 0;                   // 0: a default from the processor count
};

/// The whole project's listing as `write_dir_listing_json` writes it, written straight from the walk. Never fails;
/// unreadable entries are left out.
std::string list_project_tree_json(const std::filesystem::path& root, const ListingLimits& limits = {});

/// One folder's children, marked with the rules' answers. Errors: "path outside project",
/// "cannot list <path>: <error>", "<path> is not a directory".
std::expected<DirListing, std::string> list_project_folder(const std::filesystem::path& root, std::string_view path,
                                                           IgnoreRules& rules);

/// Compact JSON text with the members in their declared order, false flags left out: a folder's answer.
std::string write_dir_listing_json(const DirListing& listing);

}  // namespace q7
