/*
 * Turns each profile's history file into an in-memory map of entries, applies visits, titles,
 * queries, removals and restores to it, and serialises it back. A history reaches the cache in one
 * of two ways: read on demand by `get_profile_history`, or read away from the cache by
 * `read_profile_history` and handed over through `adopt_read_history`. Changes that arrive during
 * such a background read wait in a queue in the cache, and whichever path brings the history in
 * replays them once. Saving is split the same way: `take_dirty_history_files` makes the bytes from
 * the cache, then `write_history_files` works from those bytes alone.
 */
#include "browser/data/profile_history.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>
#include <unordered_set>

#include "browser/address/address.h"
#include "browser/address/url.h"
#include "browser/data/history_internal.h"
#include "browser/data/history_reader.h"
#include "browser/data/record_io.h"
#include "util/files.h"
#include "util/text.h"

namespace q7::browser {
namespace {

constexpr uint32_t kCountMax = std::numeric_limits<uint32_t>::max();
constexpr size_t kTitleMax = 300;

// The sum is made in 64 bits so that it can pass the 32-bit maximum before it is capped:
// 4294967295 + 1 stays 4294967295 instead of wrapping to 0.
uint32_t add_saturating(uint32_t a, uint64_t b) {
  return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{a} + b, kCountMax));
}

// The limit counts code points, while `end` is a byte offset, so the cut falls between characters.
// For 301 two-byte letters `end` becomes 600; with 300 code points or fewer it stays at the full
// size.
std::string cut_title(std::string_view title) {
  size_t count = 0, end = title.size();
  for_each_code_point(title, [&](UChar32, size_t at, size_t) {
    if (count == kTitleMax && end == title.size()) end = at;
    ++count;
  });
  return std::string(title.substr(0, end));
}

// The entry's visit times; an entry without any counts its `last`.
std::vector<uint64_t> visit_times(const HistoryEntry& e) {
  return e.times.empty() ? std::vector<uint64_t>{e.last} : e.times;
}

// Addresses are unique within a history, so the tie-break makes this a total order: which entries
// get pruned does not depend on the hash map's iteration order.
bool older_first(const HistoryEntry* a, const HistoryEntry* b) {
  return a->last != b->last ? a->last < b->last : a->url < b->url;
}

// The pointers lead into the map's own entries and hold only until those entries are erased or the
// map is cleared.
std::vector<const HistoryEntry*> newest_first(const ProfileHistory& history) {
  std::vector<const HistoryEntry*> out;
  out.reserve(history.size());
  for (const auto& [url, e] : history) out.push_back(&e);
  std::sort(out.begin(), out.end(),
            [](auto* a, auto* b) { return a->last != b->last ? a->last > b->last : a->url < b->url; });
  return out;
}

// Dots and slashes are refused, so an id such as "../x" gets no path and a file name built from an
// accepted id stays directly inside the folder.
bool valid_profile_file_name(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

}  // namespace

// ---- Recording and files ----

bool is_history_url(std::string_view url) {
  // The scheme is compared as written, so an address with an upper-case scheme is refused. The
  // limit is in bytes, not characters.
  return (url.starts_with("https://") || url.starts_with("http://")) && url.size() <= kHistoryUrlMax;
}

std::optional<std::filesystem::path> history_file_path(const std::filesystem::path& dir, std::string_view profile) {
  if (!valid_profile_file_name(profile)) return std::nullopt;
  return dir / (std::string(profile) + ".json");
}

// Sorting first gives equal histories equal bytes; the unordered map has no order of its own to
// rely on.
std::string history_file_bytes(const ProfileHistory& history) {
  Json entries = Json::array();
  for (const HistoryEntry* e : newest_first(history)) entries.push_back(history_entry_to_value(*e));
  return to_compact(Json{{"entries", std::move(entries)}});
}

namespace {

// Any form the record reader takes: the file form with other members beside "entries", a bare array of
// entries, or that array inside another.
std::optional<std::vector<HistoryEntry>> read_history_entries_from_tree(std::string_view text) {
  auto doc = parse_json(text);  // a repeated "entries" is refused by the reader
  if (!doc) return std::nullopt;
  const Json* list = nullptr;
  if (doc->is_object()) {
    auto it = doc->find("entries");
    // An object without "entries" is a failed read, not an empty history, so `load_history_file`
    // sets such a file aside.
    if (it == doc->end()) return std::nullopt;
    list = &*it;
  } else if (doc->is_array() && doc->size() == 1 && (*doc)[0].is_array()) {
    // The nested form must be tested before the bare one, since both are arrays: [[{...}]] is
    // unwrapped here, while [{...}] has an object as its single element and goes to the next
    // branch.
    list = &(*doc)[0];
  } else if (doc->is_array()) {
    list = &*doc;  // a bare array of entries
  } else {
    return std::nullopt;
  }
  auto entries = history_entries_from_value(*list);
  if (!entries) return std::nullopt;
  return std::move(*entries);
}

std::optional<std::vector<HistoryEntry>> read_history_entries(std::string_view text) {
  if (auto plain = read_plain_history_entries(text)) return plain;
  return read_history_entries_from_tree(text);
}

// What `prune_old_history` keeps of the history of the entries read, without that history of all of them first: a file
// may hold many more entries than the history keeps, and each one in the history costs.
ProfileHistory kept_history(std::vector<HistoryEntry> entries, uint64_t now, bool& pruned) {
  // The last entry of an address wins, as when each goes into the history in turn.
  std::unordered_set<std::string_view> seen;
  // The views point into the urls of `entries`. They must not be used once the last loop starts
  // moving entries out.
  seen.reserve(entries.size());
  std::vector<HistoryEntry*> latest;
  // Walking backwards makes the first successful insert the last entry of its address.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (is_history_url(it->url) && seen.insert(it->url).second) latest.push_back(&*it);
  }
  // Counted after duplicates and unsuitable addresses are gone, so dropping only those does not
  // report the history as pruned.
  size_t unique = latest.size();
  // The guard keeps the unsigned subtraction from wrapping, and with `now` at 0 nothing is too
  // old. With `now` at 7776000500 the cutoff is 500: an entry last visited at 499 goes, one at 500
  // stays.
  uint64_t cutoff = now > kHistoryMaxAgeMs ? now - kHistoryMaxAgeMs : 0;
  std::erase_if(latest, [&](const HistoryEntry* e) { return e->last < cutoff; });
  if (latest.size() > kHistoryEntryLimit) {
    auto keep = latest.begin() + static_cast<std::ptrdiff_t>(kHistoryEntryLimit);
    // The swapped arguments put the newest entries in front. Only membership matters, so a
    // partition is enough and no full sort is needed. The order is that of
    // `prune_history_to_limit`, so both choose the same entries to drop.
    std::nth_element(latest.begin(), keep, latest.end(), [](auto* a, auto* b) { return older_first(b, a); });
    latest.erase(keep, latest.end());
  }
  pruned = latest.size() != unique;
  ProfileHistory history;
  history.reserve(latest.size());
  for (HistoryEntry* e : latest) {
    // An entry that stays can still hold visit times before the cutoff. Removing them leaves its
    // `visits` count alone and does not set `pruned`; if none remain, `visit_times` falls back to
    // `last`.
    std::erase_if(e->times, [&](uint64_t t) { return t < cutoff; });
    std::string key = e->url;
    history.emplace(std::move(key), std::move(*e));
  }
  return history;
}

}  // namespace

std::optional<ProfileHistory> read_history_text(std::string_view text, uint64_t now, bool* pruned) {
  auto entries = read_history_entries(text);
  if (!entries) return std::nullopt;
  bool removed = false;
  ProfileHistory history = kept_history(std::move(*entries), now, removed);
  // Written only on success; after a failed read the caller's flag keeps the value it had.
  if (pruned) *pruned = removed;
  return history;
}

ProfileHistory load_history_file(const std::filesystem::path& dir, std::string_view profile, uint64_t now,
                                 bool* pruned) {
  ProfileHistory history;
  bool removed = false;
  if (auto path = history_file_path(dir, profile)) {
    auto text = read_file(*path);
    if (text) {
      if (auto read = read_history_text(*text, now, &removed)) {
        history = std::move(*read);
      } else {
        // The next save would write the empty history over it: keep the unreadable file beside it instead.
        (void)set_aside_unreadable(*path, "history file " + path->string() + " cannot be read",
                                   {.log_prefix = "q7 browser: "});
      }
    }
  }
  if (pruned) *pruned = removed;
  return history;
}

bool prune_history_to_limit(ProfileHistory& history) {
  if (history.size() <= kHistoryEntryLimit) return false;
  std::vector<const HistoryEntry*> order;
  order.reserve(history.size());
  for (const auto& [url, e] : history) order.push_back(&e);
  size_t excess = history.size() - kHistoryEntryLimit;
  // The early return ensures `excess` is at least 1, so the index cannot wrap. With 10003 entries
  // `excess` is 3, and partitioning at index 2 leaves the three oldest at 0 to 2.
  std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(excess - 1), order.end(), older_first);
  // The addresses are copied because each pointer dies with its entry, and `erase` would otherwise
  // be given a key living inside the entry it destroys.
  std::vector<std::string> doomed;
  for (size_t i = 0; i < excess; ++i) doomed.push_back(order[i]->url);
  for (const auto& url : doomed) history.erase(url);
  return true;
}

namespace {

// The changes kept while the profile's file was read go into the history read; true when there were any.
bool apply_changes_while_reading(HistoryCache& cache, const std::string& profile, ProfileHistory& history) {
  // Extracting takes the queue out of the cache, so its changes cannot be applied a second time.
  auto node = cache.changes_while_reading.extract(profile);
  if (!node) return false;
  for (const auto& change : node.mapped()) apply_history_change(history, change);
  return true;
}

}  // namespace

ProfileHistory& get_profile_history(HistoryCache& cache, const std::filesystem::path& dir, const std::string& profile,
                                    uint64_t now) {
  if (auto it = cache.histories.find(profile); it != cache.histories.end()) return it->second;
  bool pruned = false;
  ProfileHistory loaded = load_history_file(dir, profile, now, &pruned);
  // The file still holds the entries that pruning removed; the mark gets the shorter history
  // written.
  if (pruned) cache.dirty.insert(profile);
  if (apply_changes_while_reading(cache, profile, loaded)) cache.indexes.erase(profile);
  // The returned reference stays valid while other profiles are added, since a `std::map` does not
  // move its elements, but ends when this profile is erased.
  return cache.histories.emplace(profile, std::move(loaded)).first->second;
}

ReadHistory read_profile_history(const std::filesystem::path& dir, std::string_view profile, uint64_t now) {
  ReadHistory read;
  read.history = load_history_file(dir, profile, now, &read.pruned);
  read.index = build_history_index(read.history);
  return read;
}

bool adopt_read_history(HistoryCache& cache, const std::string& profile, ReadHistory read) {
  if (cache.histories.contains(profile)) return false;
  if (read.pruned) cache.dirty.insert(profile);
  auto& history = cache.histories.emplace(profile, std::move(read.history)).first->second;
  // The index that came with the read was built before the waiting changes were applied. If there
  // were any, it no longer fits and is dropped to be rebuilt on next use.
  if (apply_changes_while_reading(cache, profile, history)) {
    cache.indexes.erase(profile);
  } else {
    cache.indexes.insert_or_assign(profile, std::move(read.index));
  }
  return true;
}

std::vector<HistoryFileWrite> take_dirty_history_files(HistoryCache& cache, const std::filesystem::path& dir) {
  std::vector<HistoryFileWrite> out;
  // The set is swapped out before the loop, so putting a profile back into `cache.dirty` below
  // does not disturb the iteration.
  for (const auto& profile : std::exchange(cache.dirty, {})) {
    auto path = history_file_path(dir, profile);
    auto it = cache.histories.find(profile);
    // Only a profile whose read is under way is marked again; one with neither a history nor a
    // read loses its mark without a write.
    if (it == cache.histories.end() && cache.reading.contains(profile)) cache.dirty.insert(profile);
    if (!path || it == cache.histories.end()) continue;
    out.push_back({std::move(*path), history_file_bytes(it->second)});
  }
  return out;
}

void write_history_files(const std::vector<HistoryFileWrite>& files) {
  for (const auto& file : files) {
    std::error_code ec;
    std::filesystem::create_directories(file.path.parent_path(), ec);
    if (ec) continue;
    (void)atomic_write_file(file.path, file.bytes, {.force_mode = 0600});
  }
}

void forget_profile_history(HistoryCache& cache, const std::filesystem::path& dir, const std::string& profile) {
  cache.histories.erase(profile);
  cache.dirty.erase(profile);
  cache.indexes.erase(profile);
  cache.changes_while_reading.erase(profile);
  if (auto path = history_file_path(dir, profile)) {
    std::error_code ec;
    std::filesystem::remove(*path, ec);
  }
}

void add_history_visit(ProfileHistory& history, std::string_view url, std::string_view title, bool typed,
                       uint64_t now) {
  auto [it, added] = history.try_emplace(std::string(url));
  HistoryEntry& e = it->second;
  if (added) e.url = std::string(url);
  e.visits = add_saturating(e.visits, 1);
  if (typed) e.typed = add_saturating(e.typed, 1);
  // A visit carrying an earlier time than one already recorded does not move `last` back.
  e.last = std::max(e.last, now);
  e.times.push_back(now);
  if (e.times.size() > kHistoryTimesKept) {
    // Drops from the front, so the times appended last remain: an eleventh visit removes the first
    // one.
    e.times.erase(e.times.begin(), e.times.end() - static_cast<std::ptrdiff_t>(kHistoryTimesKept));
  }
  apply_history_title(history, url, title);
  // Pruning can remove the very entry just added when its `last` is among the oldest, so `e` and
  // `it` must not be used after this.
  prune_history_to_limit(history);
}

// The comparison is made after trimming and cutting, so a 400-character title whose first 300
// match the stored one is no change. A blank title leaves the stored one in place.
bool apply_history_title(ProfileHistory& history, std::string_view url, std::string_view title) {
  auto it = history.find(std::string(url));
  if (it == history.end()) return false;
  std::string_view trimmed = trim_unicode_space(title);
  if (trimmed.empty()) return false;
  std::string cut = cut_title(trimmed);
  if (cut == it->second.title) return false;
  it->second.title = std::move(cut);
  return true;
}

bool apply_history_change(ProfileHistory& history, const HistoryChange& change) {
  if (!change.visit) return apply_history_title(history, change.url, change.title);
  add_history_visit(history, change.url, change.title, change.typed, change.at);
  return true;
}

bool change_profile_history(HistoryCache& cache, const std::filesystem::path& dir, const std::string& profile,
                            HistoryChange change) {
  // The cache is checked first because `adopt_read_history` ignores the queue once the history is
  // cached; a change queued then would be left waiting.
  if (!cache.histories.contains(profile) && cache.reading.contains(profile)) {
    cache.changes_while_reading[profile].push_back(std::move(change));
    // A title counts as accepted here before it is known whether the file has an entry for its
    // address.
    return true;
  }
  if (!change.visit && !cache.histories.contains(profile)) return false;
  // The time of the visit also serves as the current time for age pruning if the history has to be
  // loaded.
  if (!apply_history_change(get_profile_history(cache, dir, profile, change.at), change)) return false;
  history_index_stale(cache, profile);
  return true;
}

// Replays the queue into an empty history and leaves it in place for the real read. A title shows
// only if a visit to its address was queued before it.
ProfileHistory history_read_so_far(const HistoryCache& cache, const std::string& profile) {
  ProfileHistory history;
  if (auto it = cache.changes_while_reading.find(profile); it != cache.changes_while_reading.end()) {
    for (const auto& change : it->second) apply_history_change(history, change);
  }
  return history;
}

// ---- Readers ----

Result<HistoryQuery> history_query_from_value(const Json& value) {
  auto members = record_members(value, {"text", "from", "to", "limit"});
  if (!members) return std::unexpected(members.error());
  MemberReader r(*members);
  // Positional initialisation must follow the order of the struct's fields; the last three share
  // one type, so a swap would compile unnoticed.
  HistoryQuery q{r.optional<std::string>("text"), r.optional<uint64_t>("from"), r.optional<uint64_t>("to"),
                 r.optional<uint64_t>("limit")};
  if (!r.ok()) return std::unexpected(r.error());
  return q;
}

Result<HistoryRemoval> history_removal_from_value(const Json& value) {
  auto members = record_members(value, {"urls", "site", "from", "to", "all"});
  if (!members) return std::unexpected(members.error());
  MemberReader r(*members);
  HistoryRemoval m{.urls = r.optional<std::vector<std::string>>("urls").value_or(std::vector<std::string>{}),
                   .site = r.optional<std::string>("site"),
                   .from = r.optional<uint64_t>("from"),
                   .to = r.optional<uint64_t>("to"),
                   .all = r.defaulted<bool>("all", false)};
  if (!r.ok()) return std::unexpected(r.error());
  return m;
}

Result<std::vector<HistoryEntry>> history_entry_list_from_value(const Json& value) {
  return history_entries_from_value(value);
}

// ---- Queries, deletion, restore ----

Json query_profile_history(const ProfileHistory& history, const std::string& profile, const HistoryQuery& query) {
  auto words = search_words(query.text.value_or(""));
  // Without a limit 100 rows are returned; 0 becomes 1 and 5000 becomes 1000.
  uint64_t limit = std::clamp<uint64_t>(query.limit.value_or(100), 1, 1000);
  struct Row {
    uint64_t at;
    const HistoryEntry* entry;
  };
  std::vector<Row> rows;
  for (const auto& [url, e] : history) {
    if (!history_matches_words(e, words)) continue;
    for (uint64_t t : visit_times(e)) {
      // The range includes `from` and excludes `to`: 100 to 200 takes a visit at 100 but not one
      // at 200, so adjoining ranges share no visit.
      if ((query.from && t < *query.from) || (query.to && t >= *query.to)) continue;
      rows.push_back({t, &e});
    }
  }
  // Taken before the cut, so 101 rows with a limit of 100 report that more exist.
  bool more = rows.size() > limit;
  auto keep = std::min<size_t>(rows.size(), limit);
  auto newer = [](const Row& a, const Row& b) { return a.at != b.at ? a.at > b.at : a.entry->url < b.entry->url; };
  std::partial_sort(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(keep), rows.end(), newer);
  Json visits = Json::array();
  for (size_t i = 0; i < keep; ++i) {
    const auto& e = *rows[i].entry;
    // `typed` and `visits` are totals of the whole entry and repeat on each of its rows.
    visits.push_back(
        {{"at", rows[i].at}, {"title", e.title}, {"typed", e.typed}, {"url", e.url}, {"visits", e.visits}});
  }
  return {{"more", more}, {"profile", profile}, {"visits", std::move(visits)}};
}

namespace {

std::string prepare_site(std::string_view site) {
  std::string_view s = trim_unicode_space(site);
  while (s.starts_with("https://")) s.remove_prefix(8);
  while (s.starts_with("http://")) s.remove_prefix(7);
  while (s.ends_with("/")) s.remove_suffix(1);
  return std::string(s);
}

void remove_range(ProfileHistory& history, const HistoryRemoval& removal, std::vector<HistoryEntry>& removed) {
  auto in_range = [&](uint64_t t) { return (!removal.from || t >= *removal.from) && (!removal.to || t < *removal.to); };
  // Erasing inside the loop would invalidate its iterator, so entries that go completely are only
  // noted here and removed afterwards.
  std::vector<std::string> whole;
  for (auto& [url, e] : history) {
    auto times = visit_times(e);
    std::vector<uint64_t> cut, kept;
    for (uint64_t t : times) (in_range(t) ? cut : kept).push_back(t);
    if (cut.empty()) continue;
    // Only the stored times can be tested. An entry with 25 visits and ten stored times goes
    // entirely when all ten are in range, older visits included.
    if (kept.empty()) {
      whole.push_back(url);
      continue;
    }
    uint32_t cut_count = static_cast<uint32_t>(cut.size());
    // The removed part carries no typed count because the kept entry retains all of it; restoring
    // the part then adds nothing twice.
    removed.push_back({.url = e.url,
                       .title = e.title,
                       .visits = std::min(cut_count, e.visits),
                       .typed = 0,
                       .last = *std::ranges::max_element(cut),
                       .times = cut});
    uint32_t left = e.visits > cut_count ? e.visits - cut_count : 0;
    // With 25 visits and ten stored times, cutting four leaves 21. The maximum keeps the count
    // from falling below the number of times still stored: 3 visits with five times, two of them
    // cut, gives 3 rather than 1.
    e.visits = std::max(left, static_cast<uint32_t>(kept.size()));
    e.last = *std::ranges::max_element(kept);
    e.times = std::move(kept);
  }
  for (const auto& url : whole) {
    removed.push_back(std::move(history.at(url)));
    history.erase(url);
  }
}

}  // namespace

std::expected<std::vector<HistoryEntry>, std::string> remove_history_entries(ProfileHistory& history,
                                                                             const HistoryRemoval& removal) {
  // A site of white space alone counts as not given, so it cannot satisfy the check below by
  // itself.
  bool site_given = removal.site && !trim_unicode_space(*removal.site).empty();
  if (!removal.all && removal.urls.empty() && !site_given && !removal.from && !removal.to) {
    return std::unexpected("say what to delete: urls, site, from / to, or all: true");
  }
  std::vector<HistoryEntry> removed;
  // `all` overrides the other members. The entries are copied out before `clear` destroys what the
  // pointers refer to.
  if (removal.all) {
    for (const HistoryEntry* e : newest_first(history)) removed.push_back(*e);
    history.clear();
    return removed;
  }
  // An address named twice, or both listed and part of the site, is recorded once: the second
  // extraction finds nothing.
  auto take = [&](const std::string& url) {
    if (auto node = history.extract(url)) removed.push_back(std::move(node.mapped()));
  };
  for (const auto& url : removal.urls) take(url);
  if (site_given) {
    std::string site = prepare_site(*removal.site);
    for (const auto& url : urls_for_site(history, site)) take(url);
  }
  // The criteria add up rather than narrow each other: a site given with `from` removes that
  // site's entries whatever their age, and then the visits of every other address from that time
  // on.
  if (removal.from || removal.to) remove_range(history, removal, removed);
  return removed;
}

void restore_history_entries(ProfileHistory& history, const std::vector<HistoryEntry>& entries) {
  for (const auto& entry : entries) {
    if (!is_history_url(entry.url)) continue;
    auto [it, added] = history.try_emplace(entry.url, entry);
    if (added) continue;
    HistoryEntry& e = it->second;
    // Undoes a partial removal: an entry cut from 25 visits to 21 gets its 4 back.
    e.visits = add_saturating(e.visits, entry.visits);
    e.typed = add_saturating(e.typed, entry.typed);
    e.last = std::max(e.last, entry.last);
    e.times.insert(e.times.end(), entry.times.begin(), entry.times.end());
    // Sorting is needed by both steps that follow: `std::unique` only drops equal neighbours, and
    // the trim takes the front to be the oldest. Times 5, 9 merged with 9, 12 become 5, 9, 12.
    std::ranges::sort(e.times);
    e.times.erase(std::unique(e.times.begin(), e.times.end()), e.times.end());
    if (e.times.size() > kHistoryTimesKept) {
      e.times.erase(e.times.begin(), e.times.end() - static_cast<std::ptrdiff_t>(kHistoryTimesKept));
    }
    // A title present in the history wins over the restored one, as it may have been set since the
    // removal.
    if (e.title.empty()) e.title = entry.title;
  }
}

}  // namespace q7::browser
