// Browsing history per profile: one entry per visited http(s) address with its counts and recent visit times.
//
// The operations here work on one profile's history (`ProfileHistory`) or on the cache of all of them
// (`HistoryCache`); the caller holds the browser state's lock around them. File I/O is limited to
// `load_history_file` and `write_history_files`, which take no lock and may run on any thread.
// Text matching lower-cases by the full Unicode rules; white space and letters/digits follow Unicode too.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "browser/data/records.h"
#include "util/error.h"
#include "util/json.h"

namespace q7::browser {

inline constexpr size_t kHistoryEntryLimit = 10000;
inline constexpr size_t kHistoryTimesKept = 10;
inline constexpr size_t kHistoryUrlMax = 4096;
inline constexpr uint64_t kHistoryMaxAgeMs = 7'776'000'000;  // 90 days
inline constexpr uint64_t kHistorySaveDelayMs = 4000;

using ProfileHistory = std::unordered_map<std::string, HistoryEntry>;

// ---- Suggestion index ----------------------------------------------------------------------------------------

/// A flat copy of one profile's history for suggestions: every address and title lowered once, side by side in
/// one text, with what ranking and inline completion read, so that a key press scans one buffer for a plain
/// substring instead of walking and lowering the records. The most used entries come first, so that the scan
/// stops once no later entry can rank; addresses are also kept in key order for the inline completion. Built
/// from the history as it is; the cache keeps one per profile and builds it again after each change. It holds
/// no pointer into the history.
struct HistoryIndex {
  struct Entry {
    uint32_t text = 0;  // the lowered address at `text`, then "\n", the lowered title, "\n"
    uint32_t url_size = 0;
    uint32_t title_size = 0;
    uint32_t rest = 0;  // where the lowered address goes on after "://" (its start when it has none)
    uint32_t raw = 0;   // the address as recorded, in `raws`
    uint32_t raw_size = 0;
    uint32_t rule_host = 0;  // the host without any "www.", in `hosts`; none when `rule_host_size` is npos
    uint32_t rule_host_size = 0;
    uint32_t times = 0;  // the visit times, in `times`
    uint32_t times_count = 0;
    uint32_t origin = 0;  // "scheme://host:port/", in `hosts`, when the address has a host
    uint32_t origin_size = 0;
    uint64_t last = 0;
    double use = 1;
    bool www = false;  // the recorded address goes on with "www." after its scheme
  };
  struct Group {
    std::string key;                // host and port, as the inline completion shows it
    std::string lowered;            // what the typed text is compared with
    std::vector<uint32_t> members;  // entries, in index order
  };
  std::string text;
  std::string raws;
  std::string hosts;
  std::vector<uint64_t> times;
  std::vector<Entry> entries;
  std::vector<Group> groups_full;      // by host and port
  std::vector<Group> groups_bare;      // the same without one leading "www."
  std::vector<uint32_t> by_path_full;  // entries by their lowered address after the scheme
  std::vector<uint32_t> by_path_bare;  // the same without a recorded leading "www."
};

/// A visit of `url` (`visit`), or else a page's new title for the entry of `url`.
struct HistoryChange {
  std::string url;
  std::string title;
  bool visit = false;
  bool typed = false;
  uint64_t at = 0;
};

struct HistoryCache {
  std::map<std::string, ProfileHistory> histories;
  std::set<std::string> dirty;
  bool save_pending = false;
  std::map<std::string, HistoryIndex> indexes;  // built on use, dropped at each change of the profile's history
  std::set<std::string> reading;                // profiles whose file is being read in the background
  /// Changes that came while the profile's file was read, in order; applied to it once it is in.
  std::map<std::string, std::vector<HistoryChange>> changes_while_reading;
};

/// An http(s) address of at most 4096 bytes: the only kind history keeps.
bool is_history_url(std::string_view url);
/// `<dir>/<profile>.json` for an id of 1..64 ASCII letters, digits, "-" and "_"; none otherwise.
std::optional<std::filesystem::path> history_file_path(const std::filesystem::path& dir, std::string_view profile);

/// The file form: {"entries":[...]} compact, newest `last` first, ties by url.
std::string history_file_bytes(const ProfileHistory& history);
/// Reads the file form (or a bare entries array) and prunes it as `prune_old_history` does at `now` (0: by count
/// alone); none when the text does not parse as a whole. `pruned` tells whether pruning removed entries.
std::optional<ProfileHistory> read_history_text(std::string_view text, uint64_t now, bool* pruned = nullptr);
/// Reads and prunes a profile's file; a missing file, or an id without a file, is empty; a file that cannot be
/// read is moved aside (so a later save cannot write over it) and counts as empty.
/// `pruned` tells whether pruning removed entries.
ProfileHistory load_history_file(const std::filesystem::path& dir, std::string_view profile, uint64_t now,
                                 bool* pruned = nullptr);

/// Drops the oldest entries (by `last`, then url) past 10000; true when any went.
bool prune_history_to_limit(ProfileHistory& history);

/// The cached history of a profile, loaded from its file on first use (pruned loads are marked dirty); the
/// changes kept while the file was read are applied to it.
ProfileHistory& get_profile_history(HistoryCache& cache, const std::filesystem::path& dir, const std::string& profile,
                                    uint64_t now);

/// A profile's history read from its file, with its suggestion index, away from the cache and its lock.
struct ReadHistory {
  ProfileHistory history;
  HistoryIndex index;
  bool pruned = false;
};
ReadHistory read_profile_history(const std::filesystem::path& dir, std::string_view profile, uint64_t now);
/// Takes a history read in the background into the cache, with the changes kept while it was read, unless the
/// cache got the profile's history meanwhile (it is newer then, and has them); true when taken.
bool adopt_read_history(HistoryCache& cache, const std::string& profile, ReadHistory read);

struct HistoryFileWrite {
  std::filesystem::path path;
  std::string bytes;
};
/// Empties `dirty` and serialises each of its profiles that has a file name and a history in memory; a profile
/// whose file is still being read stays dirty (its changes wait for the read).
std::vector<HistoryFileWrite> take_dirty_history_files(HistoryCache& cache, const std::filesystem::path& dir);
/// Writes each file atomically (owner-only), creating folders; failures are ignored.
void write_history_files(const std::vector<HistoryFileWrite>& files);
/// Drops a profile from the cache and deletes its file (failure ignored).
void forget_profile_history(HistoryCache& cache, const std::filesystem::path& dir, const std::string& profile);

/// Adds one visit of `url` at `now` (counts saturate, ten newest times kept, title trimmed and cut to 300
/// characters when not empty) and applies the limit. REQUIRES: `is_history_url(url)`.
void add_history_visit(ProfileHistory& history, std::string_view url, std::string_view title, bool typed, uint64_t now);
/// A page's new title for the entry of `url`; true when it changed the entry.
bool apply_history_title(ProfileHistory& history, std::string_view url, std::string_view title);
/// A visit as `add_history_visit` adds it, a title as `apply_history_title` sets it; true when it changed the history.
bool apply_history_change(ProfileHistory& history, const HistoryChange& change);
/// Applies a change to the profile's history and marks its index stale. While the profile's file is being read
/// the change is kept for the read instead, so that nothing waits for it. A visit reads the history from its
/// file on first use; a title goes only to a history in memory or being read. True when the history changed
/// or will change. REQUIRES: a visit's address passes `is_history_url`.
bool change_profile_history(HistoryCache& cache, const std::filesystem::path& dir, const std::string& profile,
                            HistoryChange change);
/// What the profile's history holds before its file is read: the changes kept while it is read.
ProfileHistory history_read_so_far(const HistoryCache& cache, const std::string& profile);

// ---- Queries, deletion, restore ----------------------------------------------------------------------------

struct HistoryQuery {
  std::optional<std::string> text;
  std::optional<uint64_t> from;
  std::optional<uint64_t> to;
  std::optional<uint64_t> limit;
};
struct HistoryRemoval {
  std::vector<std::string> urls;
  std::optional<std::string> site;
  std::optional<uint64_t> from;
  std::optional<uint64_t> to;
  bool all = false;
};
Result<HistoryQuery> history_query_from_value(const Json& value);
Result<HistoryRemoval> history_removal_from_value(const Json& value);
/// Reads one entry; for restore lists.
Result<std::vector<HistoryEntry>> history_entry_list_from_value(const Json& value);

/// {"more","profile","visits":[{"at","title","typed","url","visits"}]}, one row per visit time, newest first.
Json query_profile_history(const ProfileHistory& history, const std::string& profile, const HistoryQuery& query);
/// The removed records (partial ones for visits cut out by a range). Error: nothing named to remove.
std::expected<std::vector<HistoryEntry>, std::string> remove_history_entries(ProfileHistory& history,
                                                                             const HistoryRemoval& removal);
/// Merges entries back: new addresses go in as they are, present ones add counts and times.
void restore_history_entries(ProfileHistory& history, const std::vector<HistoryEntry>& entries);

// ---- Matching and suggestions ------------------------------------------------------------------------------

/// Full Unicode lower case; `lower_into` reuses the buffer.
void lower_into(std::string_view text, std::string& out);
std::string lower_unicode(std::string_view text);
/// The text split at Unicode white space, each word lower-cased.
std::vector<std::string> search_words(std::string_view text);
bool history_matches_words(const HistoryEntry& entry, const std::vector<std::string>& words);
/// The host of an address in ASCII lower case; none when it does not parse or has none.
std::optional<std::string> host_of_url(std::string_view url);
std::vector<std::string> urls_for_site(const ProfileHistory& history, std::string_view site);

struct InlineCompletion {
  std::string text;
  std::string url;
  bool operator==(const InlineCompletion&) const = default;
};
struct HistorySuggestions {
  std::optional<InlineCompletion> inline_completion;
  std::vector<HistoryEntry> items;
};
struct ScoredEntry {
  const HistoryEntry* entry;
  double score;
};
/// Every entry matching all words, with match quality × recency × use.
std::vector<ScoredEntry> score_history_suggestions(const ProfileHistory& history, const std::vector<std::string>& words,
                                                   std::string_view lowered_input, uint64_t now);
/// Items (best first, limit clamped to 1..50) and the inline completion for what the user typed, for a history
/// small enough to score entry by entry (the visits made while a profile's file is read); the inline completion
/// of one word comes from an index built for the call. A cached history has an index of its own:
/// `suggest_history_indexed` with `profile_history_index`.
HistorySuggestions suggest_history(const ProfileHistory& history, std::string_view input, uint64_t limit, uint64_t now);
/// {"inline": {"text","url"} or null, "items": [...]} in that key order.
std::string history_suggestions_json(const HistorySuggestions& suggestions);
HistoryIndex build_history_index(const ProfileHistory& history);
/// What `suggest_history` answers, read from the index; items are copied from the history (an address the
/// history no longer holds is left out).
HistorySuggestions suggest_history_indexed(const ProfileHistory& history, const HistoryIndex& index,
                                           std::string_view input, uint64_t limit, uint64_t now);
/// The index of a profile's cached history, built when the cache has none. REQUIRES: the history is cached.
const HistoryIndex& profile_history_index(HistoryCache& cache, const std::string& profile);
/// The profile's history changed: its index is built again on next use.
void history_index_stale(HistoryCache& cache, const std::string& profile);

}  // namespace q7::browser
