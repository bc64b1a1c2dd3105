#include "browser/data/history.h"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>

#include "browser/address/address.h"
#include "browser/data/record_io.h"
#include "browser/address/url.h"
#include "util/files.h"
#include "util/text.h"

namespace q7::browser {
namespace {

constexpr uint32_t kCountMax = std::numeric_limits<uint32_t>::max();
constexpr size_t kTitleMax = 300;

uint32_t add_saturating(uint32_t a, uint64_t b) {
  return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{a} + b, kCountMax));
}

std::string_view drop_scheme(std::string_view url) {
  auto at = url.find("://");
  return at == std::string_view::npos ? url : url.substr(at + 3);
}

// The host of an http(s) address whose authority is a plain DNS name (ASCII letters, digits, "-" and dots, no
// user, port, IDNA label or numeric last label), which the full parser would give back lower-cased as it is.
// None for every other address: those go through the parser. Saves the parse on the suggestion path.
std::optional<std::string_view> plain_host_view(std::string_view url) {
  // The scheme is compared by hand: this runs for every entry on every key press.
  size_t start;
  bool http = url.size() > 7 && url[0] == 'h' && url[1] == 't' && url[2] == 't' && url[3] == 'p';
  if (http && url[4] == 's' && url[5] == ':' && url[6] == '/' && url[7] == '/') {
    start = 8;
  } else if (http && url[4] == ':' && url[5] == '/' && url[6] == '/') {
    start = 7;
  } else {
    return std::nullopt;
  }
  // One pass: labels of [A-Za-z0-9-], none empty, none an IDNA label, the last not starting with a digit.
  size_t end = start, label = start;
  for (; end < url.size(); ++end) {
    char c = url[end];
    if (c == '/' || c == '?' || c == '#' || c == '\\') break;
    if (c == '.') {
      if (end == label) return std::nullopt;
      label = end + 1;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return std::nullopt;
    if (end == label && end + 3 < url.size() && (c | 0x20) == 'x' && (url[end + 1] | 0x20) == 'n' &&
        url[end + 2] == '-' && url[end + 3] == '-') {
      return std::nullopt;
    }
  }
  if (end == label || (url[label] >= '0' && url[label] <= '9')) return std::nullopt;
  return url.substr(start, end - start);
}

std::optional<std::string> plain_host(std::string_view url) {
  auto view = plain_host_view(url);
  if (!view) return std::nullopt;
  std::string out(*view);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// `text` begins with the lower-case `prefix`, letters of `text` compared in ASCII lower case.
bool starts_with_folded(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (ascii_lower(text[i]) != prefix[i]) return false;
  }
  return true;
}

std::string_view drop_all_www(std::string_view host) {
  while (host.starts_with("www.")) host.remove_prefix(4);
  return host;
}

// Code points of UTF-8 text; ill-formed bytes come out as negative values and are kept as they are.
template <class F>
void for_each_code_point(std::string_view text, F&& f) {
  int32_t i = 0;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    f(c, static_cast<size_t>(start), static_cast<size_t>(i - start));
  }
}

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

bool older_first(const HistoryEntry* a, const HistoryEntry* b) {
  return a->last != b->last ? a->last < b->last : a->url < b->url;
}

std::vector<const HistoryEntry*> newest_first(const ProfileHistory& history) {
  std::vector<const HistoryEntry*> out;
  out.reserve(history.size());
  for (const auto& [url, e] : history) out.push_back(&e);
  std::sort(out.begin(), out.end(), [](auto* a, auto* b) {
    return a->last != b->last ? a->last > b->last : a->url < b->url;
  });
  return out;
}

bool valid_profile_file_name(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// A visit's weight by its age.
double recency_weight(uint64_t now, uint64_t t) {
  uint64_t age = now > t ? now - t : 0;
  if (age < 345'600'000) return 100;
  if (age < 1'209'600'000) return 70;
  if (age < 2'678'400'000) return 50;
  if (age < kHistoryMaxAgeMs) return 30;
  return 10;
}

double recency(const HistoryEntry& e, uint64_t now) {
  if (e.times.empty()) return recency_weight(now, e.last);
  double sum = 0;
  for (uint64_t t : e.times) sum += recency_weight(now, t);
  return sum / static_cast<double>(e.times.size());
}

double use_factor(const HistoryEntry& e) {
  double typed = 1 + 0.5 * std::min<uint32_t>(e.typed, 4);
  double visits = e.visits == 0 ? 1 : std::min<uint32_t>(e.visits, 1000);
  return typed * visits;
}

double frecency(const HistoryEntry& e, uint64_t now) { return recency(e, now) * use_factor(e); }

// ASCII titles: tokens are runs of ASCII letters and digits, read without a token list.
bool words_begin_ascii_title_tokens(std::string_view lowered_title, const std::vector<std::string>& words) {
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  return std::ranges::all_of(words, [&](const std::string& w) {
    for (size_t i = 0; i < lowered_title.size(); ++i) {
      if (!alnum(lowered_title[i]) || (i > 0 && alnum(lowered_title[i - 1]))) continue;
      size_t end = i;
      while (end < lowered_title.size() && alnum(lowered_title[end])) ++end;
      if (lowered_title.substr(i, end - i).starts_with(w)) return true;
    }
    return false;
  });
}

bool words_begin_title_tokens(std::string_view lowered_title, const std::vector<std::string>& words) {
  if (std::ranges::all_of(lowered_title, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return words_begin_ascii_title_tokens(lowered_title, words);
  }
  std::vector<std::string_view> tokens;
  size_t token_start = std::string_view::npos;
  for_each_code_point(lowered_title, [&](UChar32 c, size_t at, size_t) {
    bool alnum = c >= 0 && u_isalnum(c);
    if (alnum && token_start == std::string_view::npos) token_start = at;
    if (!alnum && token_start != std::string_view::npos) {
      tokens.push_back(lowered_title.substr(token_start, at - token_start));
      token_start = std::string_view::npos;
    }
  });
  if (token_start != std::string_view::npos) tokens.push_back(lowered_title.substr(token_start));
  return std::ranges::all_of(words, [&](const std::string& w) {
    return std::ranges::any_of(tokens, [&](std::string_view t) { return t.starts_with(w); });
  });
}

double match_quality(const HistoryEntry& e, std::string_view lowered_url, std::string_view lowered_title,
                     const std::vector<std::string>& words, std::string_view input) {
  std::string_view rest = drop_scheme(lowered_url);
  if (rest.starts_with("www.") && rest.size() - 4 > 3) rest.remove_prefix(4);
  if (rest.starts_with(input) || lowered_url.starts_with(input)) return 4;
  if (!words.empty()) {
    // A plain host sits at the same place in the lowered address; others go through the parser.
    if (auto plain = plain_host_view(e.url); plain && lowered_url.size() == e.url.size()) {
      auto host = lowered_url.substr(static_cast<size_t>(plain->data() - e.url.data()), plain->size());
      if (drop_all_www(host).starts_with(words.front())) return 2;
    } else if (auto host = host_of_url(e.url); host && drop_all_www(*host).starts_with(words.front())) {
      return 2;
    }
  }
  if (words_begin_title_tokens(lowered_title, words)) return 1.5;
  return 1;
}

}  // namespace

// ---- Recording and files ----

bool is_history_url(std::string_view url) {
  return (url.starts_with("https://") || url.starts_with("http://")) && url.size() <= kHistoryUrlMax;
}

std::optional<std::filesystem::path> history_file_path(const std::filesystem::path& dir, std::string_view profile) {
  if (!valid_profile_file_name(profile)) return std::nullopt;
  return dir / (std::string(profile) + ".json");
}

std::string history_file_bytes(const ProfileHistory& history) {
  Json entries = Json::array();
  for (const HistoryEntry* e : newest_first(history)) entries.push_back(history_entry_to_value(*e));
  return to_compact(Json{{"entries", std::move(entries)}});
}

std::optional<ProfileHistory> read_history_text(std::string_view text) {
  auto doc = parse_json(text);  // a repeated "entries" is refused by the reader
  if (!doc) return std::nullopt;
  const Json* list = nullptr;
  if (doc->is_object()) {
    auto it = doc->find("entries");
    if (it == doc->end()) return std::nullopt;
    list = &*it;
  } else if (doc->is_array() && doc->size() == 1 && (*doc)[0].is_array()) {
    list = &(*doc)[0];
  } else if (doc->is_array()) {
    list = &*doc;  // a bare array of entries
  } else {
    return std::nullopt;
  }
  auto entries = history_entries_from_value(*list);
  if (!entries) return std::nullopt;
  ProfileHistory history;
  for (auto& e : *entries) {
    if (!is_history_url(e.url)) continue;
    std::string key = e.url;
    history.insert_or_assign(std::move(key), std::move(e));
  }
  return history;
}

ProfileHistory parse_history_file(std::string_view text) { return read_history_text(text).value_or(ProfileHistory{}); }

ProfileHistory load_history_file(const std::filesystem::path& dir, std::string_view profile, uint64_t now,
                                 bool* pruned) {
  ProfileHistory history;
  if (auto path = history_file_path(dir, profile)) {
    auto text = read_file(*path);
    if (text && text->find_first_not_of(" \t\r\n") != std::string::npos) {
      if (auto read = read_history_text(*text)) {
        history = std::move(*read);
      } else {
        // The next save would write the empty history over it: keep the unreadable file beside it instead.
        auto aside = move_aside(*path);
        std::fprintf(stderr, "q7 browser: history file %s cannot be read; %s\n", path->c_str(),
                     aside ? ("kept as " + aside->filename().string()).c_str() : "left in place");
      }
    }
  }
  bool removed = prune_old_history(history, now);
  if (pruned) *pruned = removed;
  return history;
}

bool prune_history_to_limit(ProfileHistory& history) {
  if (history.size() <= kHistoryEntryLimit) return false;
  std::vector<const HistoryEntry*> order;
  order.reserve(history.size());
  for (const auto& [url, e] : history) order.push_back(&e);
  size_t excess = history.size() - kHistoryEntryLimit;
  std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(excess - 1), order.end(),
                   older_first);
  std::vector<std::string> doomed;
  for (size_t i = 0; i < excess; ++i) doomed.push_back(order[i]->url);
  for (const auto& url : doomed) history.erase(url);
  return true;
}

bool prune_old_history(ProfileHistory& history, uint64_t now) {
  uint64_t cutoff = now > kHistoryMaxAgeMs ? now - kHistoryMaxAgeMs : 0;
  size_t before = history.size();
  std::erase_if(history, [&](const auto& item) { return item.second.last < cutoff; });
  for (auto& [url, e] : history) std::erase_if(e.times, [&](uint64_t t) { return t < cutoff; });
  bool removed = history.size() != before;
  return prune_history_to_limit(history) || removed;
}

ProfileHistory& get_profile_history(HistoryCache& cache, const std::filesystem::path& dir,
                                    const std::string& profile, uint64_t now) {
  if (auto it = cache.histories.find(profile); it != cache.histories.end()) return it->second;
  bool pruned = false;
  ProfileHistory loaded = load_history_file(dir, profile, now, &pruned);
  if (pruned) cache.dirty.insert(profile);
  return cache.histories.emplace(profile, std::move(loaded)).first->second;
}

std::vector<HistoryFileWrite> take_dirty_history_files(HistoryCache& cache, const std::filesystem::path& dir) {
  std::vector<HistoryFileWrite> out;
  for (const auto& profile : std::exchange(cache.dirty, {})) {
    auto path = history_file_path(dir, profile);
    auto it = cache.histories.find(profile);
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
  e.last = std::max(e.last, now);
  e.times.push_back(now);
  if (e.times.size() > kHistoryTimesKept) {
    e.times.erase(e.times.begin(), e.times.end() - static_cast<std::ptrdiff_t>(kHistoryTimesKept));
  }
  apply_history_title(history, url, title);
  prune_history_to_limit(history);
}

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

// ---- Readers ----

Result<HistoryQuery> history_query_from_value(const Json& value) {
  auto members = record_members(value, {"text", "from", "to", "limit"});
  if (!members) return std::unexpected(members.error());
  MemberReader r(*members);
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
  uint64_t limit = std::clamp<uint64_t>(query.limit.value_or(100), 1, 1000);
  struct Row {
    uint64_t at;
    const HistoryEntry* entry;
  };
  std::vector<Row> rows;
  for (const auto& [url, e] : history) {
    if (!history_matches_words(e, words)) continue;
    for (uint64_t t : visit_times(e)) {
      if ((query.from && t < *query.from) || (query.to && t >= *query.to)) continue;
      rows.push_back({t, &e});
    }
  }
  bool more = rows.size() > limit;
  auto keep = std::min<size_t>(rows.size(), limit);
  auto newer = [](const Row& a, const Row& b) { return a.at != b.at ? a.at > b.at : a.entry->url < b.entry->url; };
  std::partial_sort(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(keep), rows.end(), newer);
  Json visits = Json::array();
  for (size_t i = 0; i < keep; ++i) {
    const auto& e = *rows[i].entry;
    visits.push_back({{"at", rows[i].at}, {"title", e.title}, {"typed", e.typed}, {"url", e.url},
                      {"visits", e.visits}});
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
  std::vector<std::string> whole;
  for (auto& [url, e] : history) {
    auto times = visit_times(e);
    std::vector<uint64_t> cut, kept;
    for (uint64_t t : times) (in_range(t) ? cut : kept).push_back(t);
    if (cut.empty()) continue;
    if (kept.empty()) {
      whole.push_back(url);
      continue;
    }
    uint32_t cut_count = static_cast<uint32_t>(cut.size());
    removed.push_back({.url = e.url,
                       .title = e.title,
                       .visits = std::min(cut_count, e.visits),
                       .typed = 0,
                       .last = *std::ranges::max_element(cut),
                       .times = cut});
    uint32_t left = e.visits > cut_count ? e.visits - cut_count : 0;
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
  bool site_given = removal.site && !trim_unicode_space(*removal.site).empty();
  if (!removal.all && removal.urls.empty() && !site_given && !removal.from && !removal.to) {
    return std::unexpected("say what to delete: urls, site, from / to, or all: true");
  }
  std::vector<HistoryEntry> removed;
  if (removal.all) {
    for (const HistoryEntry* e : newest_first(history)) removed.push_back(*e);
    history.clear();
    return removed;
  }
  auto take = [&](const std::string& url) {
    if (auto node = history.extract(url)) removed.push_back(std::move(node.mapped()));
  };
  for (const auto& url : removal.urls) take(url);
  if (site_given) {
    std::string site = prepare_site(*removal.site);
    for (const auto& url : urls_for_site(history, site)) take(url);
  }
  if (removal.from || removal.to) remove_range(history, removal, removed);
  return removed;
}

void restore_history_entries(ProfileHistory& history, const std::vector<HistoryEntry>& entries) {
  for (const auto& entry : entries) {
    if (!is_history_url(entry.url)) continue;
    auto [it, added] = history.try_emplace(entry.url, entry);
    if (added) continue;
    HistoryEntry& e = it->second;
    e.visits = add_saturating(e.visits, entry.visits);
    e.typed = add_saturating(e.typed, entry.typed);
    e.last = std::max(e.last, entry.last);
    e.times.insert(e.times.end(), entry.times.begin(), entry.times.end());
    std::ranges::sort(e.times);
    e.times.erase(std::unique(e.times.begin(), e.times.end()), e.times.end());
    if (e.times.size() > kHistoryTimesKept) {
      e.times.erase(e.times.begin(), e.times.end() - static_cast<std::ptrdiff_t>(kHistoryTimesKept));
    }
    if (e.title.empty()) e.title = entry.title;
  }
}

// ---- Matching and suggestions ----

void lower_into(std::string_view text, std::string& out) {
  out.resize(text.size());
  bool ascii = true;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    ascii &= static_cast<unsigned char>(c) < 0x80;
    out[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  if (ascii) return;
  out.clear();
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
}

std::string lower_unicode(std::string_view text) {
  std::string out;
  lower_into(text, out);
  return out;
}

std::vector<std::string> search_words(std::string_view text) {
  std::vector<std::string> words;
  size_t start = std::string_view::npos;
  for_each_code_point(text, [&](UChar32 c, size_t at, size_t) {
    bool space = c >= 0 && u_isUWhiteSpace(c);
    if (!space && start == std::string_view::npos) start = at;
    if (space && start != std::string_view::npos) {
      words.push_back(lower_unicode(text.substr(start, at - start)));
      start = std::string_view::npos;
    }
  });
  if (start != std::string_view::npos) words.push_back(lower_unicode(text.substr(start)));
  return words;
}

bool history_matches_words(const HistoryEntry& entry, const std::vector<std::string>& words) {
  if (words.empty()) return true;
  std::string url = lower_unicode(entry.url), title = lower_unicode(entry.title);
  return std::ranges::all_of(words, [&](const std::string& w) {
    return url.find(w) != std::string::npos || title.find(w) != std::string::npos;
  });
}

std::optional<std::string> host_of_url(std::string_view url) {
  if (auto host = plain_host(url)) return host;
  auto parsed = parse_url(url);
  if (!parsed || !parsed->host || parsed->host->empty()) return std::nullopt;
  std::string host = *parsed->host;
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return host;
}

std::vector<std::string> urls_for_site(const ProfileHistory& history, std::string_view site) {
  std::string prepared(drop_all_www(trim_unicode_space(site)));
  for (char& c : prepared) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::vector<std::string> out;
  if (prepared.empty()) return out;
  std::string dotted = "." + prepared;
  for (const auto& [url, e] : history) {
    auto host = host_of_url(url);
    if (!host) continue;
    std::string_view h = drop_all_www(*host);
    if (h == prepared || h.ends_with(dotted)) out.push_back(url);
  }
  return out;
}

namespace {

bool is_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Whether `text` lowered holds `word` (lowered, ASCII), in one pass without a lowered copy. A hit in the text's
// ASCII part is a hit in its lowered form too; with no hit and a non-ASCII byte seen, only the real lowering
// tells (a few letters lower into ASCII ones), so the answer is none.
std::optional<bool> contains_folded_ascii(std::string_view text, std::string_view word) {
  if (word.empty()) return true;
  if (text.size() >= word.size()) {
    // Candidates are found with memchr for the first letter in either case, the rest compared folded.
    char lower = word[0];
    char upper = lower >= 'a' && lower <= 'z' ? static_cast<char>(lower - 'a' + 'A') : lower;
    const char* begin = text.data();
    const char* last = begin + (text.size() - word.size());  // the last place a match can start
    auto next = [&](char c, const char* from) -> const char* {
      if (from > last) return nullptr;
      return static_cast<const char*>(std::memchr(from, c, static_cast<size_t>(last - from) + 1));
    };
    const char* at_lower = next(lower, begin);
    const char* at_upper = upper == lower ? nullptr : next(upper, begin);
    while (at_lower != nullptr || at_upper != nullptr) {
      bool take_lower = at_upper == nullptr || (at_lower != nullptr && at_lower < at_upper);
      const char* at = take_lower ? at_lower : at_upper;
      size_t j = 1;
      while (j < word.size() && ascii_lower(at[j]) == word[j]) ++j;
      if (j == word.size()) return true;
      if (take_lower) {
        at_lower = next(lower, at + 1);
      } else {
        at_upper = next(upper, at + 1);
      }
    }
  }
  unsigned char seen = 0;  // no early exit: the loop vectorizes
  for (char c : text) seen |= static_cast<unsigned char>(c);
  if (seen >= 0x80) return std::nullopt;
  return false;
}

}  // namespace

std::vector<ScoredEntry> score_history_suggestions(const ProfileHistory& history,
                                                   const std::vector<std::string>& words,
                                                   std::string_view lowered_input, uint64_t now) {
  std::vector<ScoredEntry> out;
  std::string lowered_url, lowered_title;  // reused: few allocations for the whole scan
  bool ascii_words = std::ranges::all_of(words, [](const std::string& w) { return is_ascii(w); });
  auto holds = [&](std::string_view text, std::string& lowered, const std::string& word) {
    if (ascii_words) {
      if (auto quick = contains_folded_ascii(text, word)) return *quick;
    }
    lower_into(text, lowered);
    return lowered.find(word) != std::string::npos;
  };
  for (const auto& [url, e] : history) {
    // Most entries do not match: they are decided without lowered copies.
    bool matches = std::ranges::all_of(words, [&](const std::string& w) {
      return holds(e.url, lowered_url, w) || holds(e.title, lowered_title, w);
    });
    if (!matches) continue;
    lower_into(e.url, lowered_url);
    lower_into(e.title, lowered_title);
    double quality = match_quality(e, lowered_url, lowered_title, words, lowered_input);
    out.push_back({&e, quality * recency(e, now) * use_factor(e)});
  }
  return out;
}

HistorySuggestions suggest_history(const ProfileHistory& history, std::string_view input, uint64_t limit,
                                   uint64_t now) {
  return suggest_history_indexed(history, build_history_index(history), input, limit, now);
}

std::string history_suggestions_json(const HistorySuggestions& suggestions) {
  OrderedJson out;
  if (suggestions.inline_completion) {
    out["inline"] = OrderedJson{{"text", suggestions.inline_completion->text},
                                {"url", suggestions.inline_completion->url}};
  } else {
    out["inline"] = nullptr;
  }
  OrderedJson items = OrderedJson::array();
  for (const auto& e : suggestions.items) {
    items.push_back(OrderedJson{{"url", e.url}, {"title", e.title}, {"visits", e.visits},
                                {"typed", e.typed}, {"last", e.last}, {"times", e.times}});
  }
  out["items"] = std::move(items);
  return to_compact(out);
}

// ---- Suggestion index ----

namespace {

constexpr uint32_t kNoHost = std::numeric_limits<uint32_t>::max();

uint32_t append_to(std::string& buffer, std::string_view part) {
  auto at = static_cast<uint32_t>(buffer.size());
  buffer.append(part);
  return at;
}

// Groups entries by a key in first-seen order, as the completion's map would hold them.
struct GroupBuilder {
  std::vector<HistoryIndex::Group>& groups;
  std::unordered_map<std::string, uint32_t> ids;
  void add(std::string key, uint32_t entry) {
    auto [it, fresh] = ids.try_emplace(key, static_cast<uint32_t>(groups.size()));
    if (fresh) groups.push_back({key, lower_unicode(key), {}});
    groups[it->second].members.push_back(entry);
  }
};

void index_host(HistoryIndex& index, HistoryIndex::Entry& entry, const std::string& url, GroupBuilder& full,
                GroupBuilder& bare, uint32_t number) {
  std::string host, scheme, port;
  if (auto plain = plain_host_view(url)) {
    host = *plain;
    for (char& c : host) c = ascii_lower(c);
    scheme = url.starts_with("https://") ? "https" : "http";
  } else {
    auto parsed = parse_url(url);
    if (parsed && parsed->host && !parsed->host->empty()) {
      host = *parsed->host;
      scheme = parsed->scheme;
      if (parsed->port) port = ":" + std::to_string(*parsed->port);
    }
  }
  if (auto rule = host_of_url(url)) {
    std::string_view dropped = drop_all_www(*rule);
    entry.rule_host = append_to(index.hosts, dropped);
    entry.rule_host_size = static_cast<uint32_t>(dropped.size());
  } else {
    entry.rule_host_size = kNoHost;
  }
  if (host.empty()) return;
  std::string origin = scheme + "://" + host + port + "/";
  entry.origin = append_to(index.hosts, origin);
  entry.origin_size = static_cast<uint32_t>(origin.size());
  std::string key = host + port;
  full.add(key, number);
  if (key.starts_with("www.")) key.erase(0, 4);
  bare.add(std::move(key), number);
}

std::string_view part(const std::string& buffer, uint32_t at, uint32_t size) {
  return std::string_view(buffer).substr(at, size);
}

double indexed_recency(const HistoryIndex& index, const HistoryIndex::Entry& e, uint64_t now) {
  if (e.times_count == 0) return recency_weight(now, e.last);
  double sum = 0;
  for (uint32_t i = 0; i < e.times_count; ++i) sum += recency_weight(now, index.times[e.times + i]);
  return sum / static_cast<double>(e.times_count);
}

double indexed_quality(const HistoryIndex& index, const HistoryIndex::Entry& e, const std::vector<std::string>& words,
                       std::string_view input) {
  std::string_view url = part(index.text, e.text, e.url_size);
  std::string_view rest = url.substr(e.rest);
  if (rest.starts_with("www.") && rest.size() - 4 > 3) rest.remove_prefix(4);
  if (rest.starts_with(input) || url.starts_with(input)) return 4;
  if (!words.empty() && e.rule_host_size != kNoHost &&
      part(index.hosts, e.rule_host, e.rule_host_size).starts_with(words.front())) {
    return 2;
  }
  if (words_begin_title_tokens(part(index.text, e.text + e.url_size + 1, e.title_size), words)) return 1.5;
  return 1;
}

// Entries whose text holds every word: the longest word is found across the whole text in one scan, the others
// in each entry it hits. A word holds no white space, so it never spans an address and its title.
std::vector<uint32_t> indexed_matches(const HistoryIndex& index, const std::vector<std::string>& words) {
  std::vector<uint32_t> out;
  const auto& entries = index.entries;
  if (words.empty()) {
    out.resize(entries.size());
    for (uint32_t i = 0; i < out.size(); ++i) out[i] = i;
    return out;
  }
  const std::string& first = *std::ranges::max_element(words, {}, &std::string::size);
  std::string_view text = index.text;
  auto end_of = [&](uint32_t i) { return entries[i].text + entries[i].url_size + entries[i].title_size + 2; };
  size_t from = 0;
  uint32_t i = 0;
  while (i < entries.size()) {
    const void* hit = first.empty() ? text.data() + from
                                    : ::memmem(text.data() + from, text.size() - from, first.data(), first.size());
    if (hit == nullptr) break;
    auto at = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
    while (i < entries.size() && end_of(i) <= at) ++i;
    if (i == entries.size()) break;
    std::string_view own = text.substr(entries[i].text, end_of(i) - entries[i].text);
    if (std::ranges::all_of(words, [&](const std::string& w) { return own.find(w) != std::string_view::npos; })) {
      out.push_back(i);
    }
    from = end_of(i);
    ++i;
  }
  return out;
}

std::optional<InlineCompletion> indexed_complete_path(const HistoryIndex& index, std::string_view lowered,
                                                      bool keep_www, uint64_t now) {
  const HistoryIndex::Entry* best = nullptr;
  double best_score = 0;
  for (const auto& e : index.entries) {
    std::string_view key = part(index.text, e.text, e.url_size).substr(e.rest);
    if (!keep_www && e.www) key.remove_prefix(4);
    if (!key.starts_with(lowered)) continue;
    if (key == lowered) return std::nullopt;
    double score = indexed_recency(index, e, now) * e.use;
    if (!best || score > best_score || (score == best_score && e.raw_size < best->raw_size)) {
      best = &e;
      best_score = score;
    }
  }
  if (!best) return std::nullopt;
  std::string_view raw = part(index.raws, best->raw, best->raw_size);
  std::string_view display = drop_scheme(raw);
  if (!keep_www && display.starts_with("www.")) display.remove_prefix(4);
  return InlineCompletion{std::string(display), std::string(raw)};
}

std::optional<InlineCompletion> indexed_complete_host(const HistoryIndex& index, std::string_view lowered,
                                                      bool keep_www, uint64_t now) {
  const auto& groups = keep_www ? index.groups_full : index.groups_bare;
  const HistoryIndex::Group* win = nullptr;
  double win_total = 0;
  std::string_view win_origin;
  for (const auto& g : groups) {
    if (!g.lowered.starts_with(lowered)) continue;
    double total = 0, best = -1;
    std::string_view origin;
    for (uint32_t m : g.members) {
      const auto& e = index.entries[m];
      double score = indexed_recency(index, e, now) * e.use;
      std::string_view o = part(index.hosts, e.origin, e.origin_size);
      total += score;
      if (score > best || (score == best && o < origin)) {
        best = score;
        origin = o;
      }
    }
    // Ties: the shorter key, then the key that sorts first.
    if (!win || total > win_total ||
        (total == win_total && (g.key.size() < win->key.size() || (g.key.size() == win->key.size() && g.key < win->key)))) {
      win = &g;
      win_total = total;
      win_origin = origin;
    }
  }
  if (!win) return std::nullopt;
  return InlineCompletion{win->key + "/", std::string(win_origin)};
}

}  // namespace

HistoryIndex build_history_index(const ProfileHistory& history) {
  HistoryIndex index;
  index.entries.reserve(history.size());
  GroupBuilder full{index.groups_full, {}}, bare{index.groups_bare, {}};
  std::string lowered;
  for (const auto& [url, e] : history) {
    auto number = static_cast<uint32_t>(index.entries.size());
    HistoryIndex::Entry entry;
    lower_into(e.url, lowered);
    entry.text = append_to(index.text, lowered);
    entry.url_size = static_cast<uint32_t>(lowered.size());
    auto scheme_end = lowered.find("://");
    entry.rest = scheme_end == std::string::npos ? 0 : static_cast<uint32_t>(scheme_end + 3);
    index.text.push_back('\n');
    lower_into(e.title, lowered);
    index.text.append(lowered);
    entry.title_size = static_cast<uint32_t>(lowered.size());
    index.text.push_back('\n');
    entry.raw = append_to(index.raws, e.url);
    entry.raw_size = static_cast<uint32_t>(e.url.size());
    entry.www = drop_scheme(e.url).starts_with("www.");
    entry.times = static_cast<uint32_t>(index.times.size());
    entry.times_count = static_cast<uint32_t>(e.times.size());
    index.times.insert(index.times.end(), e.times.begin(), e.times.end());
    entry.last = e.last;
    entry.use = use_factor(e);
    index_host(index, entry, e.url, full, bare, number);
    index.entries.push_back(entry);
  }
  return index;
}

HistorySuggestions suggest_history_indexed(const ProfileHistory& history, const HistoryIndex& index,
                                           std::string_view input, uint64_t limit, uint64_t now) {
  std::string_view trimmed = trim_unicode_space(input);
  if (trimmed.empty()) return {};
  std::string lowered = lower_unicode(trimmed);
  auto words = search_words(trimmed);
  struct Scored {
    uint32_t entry;
    double score;
  };
  std::vector<Scored> scored;
  for (uint32_t i : indexed_matches(index, words)) {
    const auto& e = index.entries[i];
    scored.push_back({i, indexed_quality(index, e, words, lowered) * indexed_recency(index, e, now) * e.use});
  }
  auto raw_of = [&](uint32_t i) { return part(index.raws, index.entries[i].raw, index.entries[i].raw_size); };
  auto better = [&](const Scored& a, const Scored& b) {
    return a.score != b.score ? a.score > b.score : raw_of(a.entry) < raw_of(b.entry);
  };
  auto keep = std::min<size_t>(scored.size(), std::clamp<uint64_t>(limit, 1, 50));
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(keep), scored.end(), better);
  HistorySuggestions out;
  for (size_t i = 0; i < keep; ++i) {
    if (auto it = history.find(std::string(raw_of(scored[i].entry))); it != history.end()) out.items.push_back(it->second);
  }
  if (words.size() == 1 && lowered.find("://") == std::string::npos) {
    bool keep_www = lowered.starts_with("www.");
    out.inline_completion = lowered.find('/') != std::string::npos ? indexed_complete_path(index, lowered, keep_www, now)
                                                                   : indexed_complete_host(index, lowered, keep_www, now);
  }
  return out;
}

const HistoryIndex& profile_history_index(HistoryCache& cache, const std::string& profile) {
  auto it = cache.indexes.find(profile);
  if (it == cache.indexes.end()) {
    it = cache.indexes.emplace(profile, build_history_index(cache.histories.at(profile))).first;
  }
  return it->second;
}

void history_index_stale(HistoryCache& cache, const std::string& profile) { cache.indexes.erase(profile); }

}  // namespace q7::browser
