// What the address field suggests from a profile's history: matching typed words, scoring, inline completion
// and the index that answers them while the user types.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>

#include "browser/address/address.h"
#include "browser/address/url.h"
#include "browser/data/history_internal.h"
#include "browser/data/profile_history.h"
#include "browser/data/record_io.h"
#include "util/files.h"
#include "util/text.h"
#include "util/unicode_case.h"

namespace q7::browser {
namespace {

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

std::string_view drop_all_www(std::string_view host) {
  while (host.starts_with("www.")) host.remove_prefix(4);
  return host;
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

// ---- Matching and suggestions ----

void lower_into(std::string_view text, std::string& out) {
  out.resize(text.size());
  bool ascii = true;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    ascii &= static_cast<unsigned char>(c) < 0x80;
    out[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  if (!ascii) out = unicode_lowercase(text);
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

std::vector<ScoredEntry> score_history_suggestions(const ProfileHistory& history, const std::vector<std::string>& words,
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
    bool matches = std::ranges::all_of(
        words, [&](const std::string& w) { return holds(e.url, lowered_url, w) || holds(e.title, lowered_title, w); });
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
  std::string_view trimmed = trim_unicode_space(input);
  if (trimmed.empty()) return {};
  std::string lowered = lower_unicode(trimmed);
  auto words = search_words(trimmed);
  auto scored = score_history_suggestions(history, words, lowered, now);
  auto keep = std::min(scored.size(), static_cast<size_t>(std::clamp<uint64_t>(limit, 1, 50)));
  std::ranges::partial_sort(scored, scored.begin() + static_cast<std::ptrdiff_t>(keep),
                            [](const ScoredEntry& a, const ScoredEntry& b) {
                              return a.score != b.score ? a.score > b.score : a.entry->url < b.entry->url;
                            });
  HistorySuggestions out;
  for (size_t i = 0; i < keep; ++i) out.items.push_back(*scored[i].entry);
  // Only one word can complete inline; the completion's rules read the index.
  if (words.size() == 1 && lowered.find("://") == std::string::npos) {
    out.inline_completion =
        suggest_history_indexed(history, build_history_index(history), input, 1, now).inline_completion;
  }
  return out;
}

std::string history_suggestions_json(const HistorySuggestions& suggestions) {
  OrderedJson out;
  if (suggestions.inline_completion) {
    out["inline"] =
        OrderedJson{{"text", suggestions.inline_completion->text}, {"url", suggestions.inline_completion->url}};
  } else {
    out["inline"] = nullptr;
  }
  OrderedJson items = OrderedJson::array();
  for (const auto& e : suggestions.items) {
    items.push_back(OrderedJson{{"url", e.url},
                                {"title", e.title},
                                {"visits", e.visits},
                                {"typed", e.typed},
                                {"last", e.last},
                                {"times", e.times}});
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

// No entry scores above this, whatever is typed and whenever: the best match quality times the highest
// recency weight times its use.
double score_bound(const HistoryIndex::Entry& e) { return 4.0 * 100.0 * e.use; }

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

// Entries whose text holds every word, in index order, each handed to `visit` until it answers false: the
// longest word is found across the whole text in one scan, the others in each entry it hits. A word holds no
// white space, so it never spans an address and its title.
template <class Visit>
void for_each_indexed_match(const HistoryIndex& index, const std::vector<std::string>& words, Visit visit) {
  const auto& entries = index.entries;
  if (words.empty()) {
    for (uint32_t i = 0; i < entries.size(); ++i) {
      if (!visit(i)) return;
    }
    return;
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
      if (!visit(i)) return;
    }
    from = end_of(i);
    ++i;
  }
}

// What an address completes as: the lowered address after its scheme, without the recorded "www." unless the
// typed text keeps it.
std::string_view path_key(const HistoryIndex& index, const HistoryIndex::Entry& e, bool keep_www) {
  std::string_view key = part(index.text, e.text, e.url_size).substr(e.rest);
  if (!keep_www && e.www) key.remove_prefix(4);
  return key;
}

std::vector<uint32_t> sorted_by_path_key(const HistoryIndex& index, bool keep_www) {
  std::vector<uint32_t> order(index.entries.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::stable_sort(order, [&](uint32_t a, uint32_t b) {
    return path_key(index, index.entries[a], keep_www) < path_key(index, index.entries[b], keep_www);
  });
  return order;
}

// The entries whose key starts with the typed text sit side by side in the key order.
std::optional<InlineCompletion> indexed_complete_path(const HistoryIndex& index, std::string_view lowered,
                                                      bool keep_www, uint64_t now) {
  const auto& order = keep_www ? index.by_path_full : index.by_path_bare;
  auto key_of = [&](uint32_t i) { return path_key(index, index.entries[i], keep_www); };
  auto it = std::ranges::lower_bound(order, lowered, {}, key_of);
  const HistoryIndex::Entry* best = nullptr;
  uint32_t best_at = 0;
  double best_score = 0;
  for (; it != order.end() && key_of(*it).starts_with(lowered); ++it) {
    if (key_of(*it) == lowered) return std::nullopt;
    const auto& e = index.entries[*it];
    double score = indexed_recency(index, e, now) * e.use;
    // Ties: the shorter address, then the one first in index order.
    if (!best || score > best_score ||
        (score == best_score && (e.raw_size < best->raw_size || (e.raw_size == best->raw_size && *it < best_at)))) {
      best = &e;
      best_at = *it;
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
        (total == win_total &&
         (g.key.size() < win->key.size() || (g.key.size() == win->key.size() && g.key < win->key)))) {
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
  // The most used entries first, so that a key's suggestions are settled without reading the rest.
  std::vector<std::pair<double, const HistoryEntry*>> order;
  order.reserve(history.size());
  for (const auto& [url, e] : history) order.emplace_back(use_factor(e), &e);
  std::ranges::sort(order, [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second->url < b.second->url;
  });
  std::string lowered;
  for (const auto& [use, entry_in_history] : order) {
    const HistoryEntry& e = *entry_in_history;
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
  index.by_path_full = sorted_by_path_key(index, true);
  index.by_path_bare = sorted_by_path_key(index, false);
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
  auto raw_of = [&](uint32_t i) { return part(index.raws, index.entries[i].raw, index.entries[i].raw_size); };
  auto better = [&](const Scored& a, const Scored& b) {
    return a.score != b.score ? a.score > b.score : raw_of(a.entry) < raw_of(b.entry);
  };
  // The best `keep` so far, the worst of them in front. Entries come by use, most used first, and no entry
  // scores above its bound: once the next one's bound is below the worst kept score, none after it can enter.
  auto keep = static_cast<size_t>(std::clamp<uint64_t>(limit, 1, 50));
  std::vector<Scored> best;
  best.reserve(keep);
  for_each_indexed_match(index, words, [&](uint32_t i) {
    const auto& e = index.entries[i];
    if (best.size() == keep && score_bound(e) < best.front().score) return false;
    Scored scored{i, indexed_quality(index, e, words, lowered) * indexed_recency(index, e, now) * e.use};
    if (best.size() < keep) {
      best.push_back(scored);
      std::ranges::push_heap(best, better);
    } else if (better(scored, best.front())) {
      std::ranges::pop_heap(best, better);
      best.back() = scored;
      std::ranges::push_heap(best, better);
    }
    return true;
  });
  std::ranges::sort_heap(best, better);
  HistorySuggestions out;
  for (const auto& scored : best) {
    if (auto it = history.find(std::string(raw_of(scored.entry))); it != history.end()) out.items.push_back(it->second);
  }
  if (words.size() == 1 && lowered.find("://") == std::string::npos) {
    bool keep_www = lowered.starts_with("www.");
    out.inline_completion = lowered.find('/') != std::string::npos
                                ? indexed_complete_path(index, lowered, keep_www, now)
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
