// The two small stores of what the user has looked at, both compact JSON in the data folder.
//
// `pr-seen.json`: per pull request the update time the user last saw and when that was confirmed, and per
// account the moment its pull requests were first followed: {"v":1,"seen":{"<key>":{"u","m"}},
// "baselinedAt":{"<account>":ms}}, at most 3000 marks none older than 120 days. `pr-viewed.json`: per pull
// request the files ticked as viewed with the content id they had then: {"<key>":{"<path>":"<blob sha>"}}, at
// most 2000 pull requests.
//
// Each store reads and writes its whole file under its own lock. An unreadable file counts as empty and is set
// aside (".unreadable-<ms>", a line on standard error) by the read that meets it, so the user's marks are never
// lost blind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "forge/core/host_records.h"
#include "forge/core/pulls_internal.h"
#include "forge/forge.h"

namespace q7::forge {

// The file names its format number "v", like the reviewed-heads ledger beside it.
struct SeenMark {
  std::string u;
  int64_t m = 0;
  bool operator==(const SeenMark&) const = default;
};

struct SeenStore {
  uint32_t v = 0;
  std::map<std::string, SeenMark> seen;
  std::map<std::string, int64_t> baselinedAt;
  /// The file was there, could not be read and could not be set aside; the next save tries again.
  bool unreadable = false;
};

struct SeenEntry {
  std::string key;
  std::string updatedAt;
};

inline constexpr size_t kSeenMaxEntriesPerMark = 500;
inline constexpr size_t kSeenMaxAccountsPerMark = 50;
inline constexpr int64_t kSeenMaxAgeMs = 10'368'000'000;
inline constexpr size_t kSeenMaxStored = 3000;

/// Never fails: a missing or unreadable file gives an empty document with `v` 0.
SeenStore read_seen_store(const std::filesystem::path& data);
/// The document as the file holds it, compact with sorted members.
std::string seen_store_json(const SeenStore& doc);
/// Checks everything before the store is touched; answers whether anything new was recorded. Write failures
/// are not reported.
ForgeResult<bool> mark_prs_seen(const std::filesystem::path& data, const std::vector<SeenEntry>& entries,
                                const std::vector<std::string>& baseline_accounts, int64_t now);

inline constexpr size_t kViewedMaxPrs = 2000;

/// Never fails: a missing or unreadable store reads as empty.
ViewedMarks load_viewed_marks(const std::filesystem::path& data);
/// Applies the items in order (a value sets the path, none removes it) and writes the whole store.
/// Failure: "cannot save viewed marks: <reason>".
std::expected<void, std::string> save_viewed_marks(
    const std::filesystem::path& data, const std::string& key,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& items);

// Viewed marks on the host, where it keeps them, sent in batches of up to 50 files.
struct ViewedSetAnswer {
  std::vector<std::string> refused;
  std::optional<std::string> error;
};
/// The body of `pr_viewed_set_many`; failures come as the command's error text.
std::expected<ViewedSetAnswer, std::string> set_file_viewed_state(ForgeState& state, std::string_view key,
                                                                  const Json& files, bool viewed);

/// True when `window` holds the notification claim after the call.
bool claim_notifications(ForgeState& state, const std::string& window);

void add_marks_commands(ForgeState& state, CommandTable& table);

}  // namespace q7::forge
