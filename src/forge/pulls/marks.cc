#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "core/clock.h"
#include "forge/core/pulls_internal.h"
#include "forge/core/text_internal.h"
#include "forge/pulls/marks_internal.h"
#include "forge/pulls/reviewed_internal.h"
#include "util/files.h"
#include "util/json.h"

namespace q7::forge {
namespace {

namespace fs = std::filesystem;

std::mutex& seen_lock() {
  static std::mutex lock;
  return lock;
}

std::mutex& viewed_lock() {
  static std::mutex lock;
  return lock;
}

fs::path seen_path(const fs::path& data) { return data / "pr-seen.json"; }
fs::path viewed_path(const fs::path& data) { return data / "pr-viewed.json"; }

// Kept for the user instead of being replaced by a store that no longer holds their marks. Answers whether the
// file is out of the way (moved now, or already gone).
bool set_marks_aside(const fs::path& target) {
  auto name = fmt::format("{}.unreadable-{}", target.filename().string(), std::max<int64_t>(unix_millis_now(), 0));
  auto moved = set_aside_unreadable(target, target.string() + " cannot be read", {.name = name});
  return moved || moved.error().code == ErrorCode::kNotFound;
}

std::optional<SeenStore> parse_seen(std::string_view text) {
  auto value = parse_json(text);
  if (!value || !value->is_object()) return std::nullopt;
  SeenStore doc;
  if (auto v = value->find("v"); v != value->end()) {
    auto version = json_member_as<uint32_t>(*v);
    if (!version) return std::nullopt;
    doc.v = *version;
  }
  if (auto seen = value->find("seen"); seen != value->end()) {
    if (!seen->is_object()) return std::nullopt;
    for (const auto& [key, item] : seen->items()) {
      if (!item.is_object()) return std::nullopt;
      RecordReader r(item);
      SeenMark mark{.u = r.required<std::string>("u"), .m = r.required<int64_t>("m")};
      if (!r.ok()) return std::nullopt;
      doc.seen.emplace(key, std::move(mark));
    }
  }
  if (auto baselines = value->find("baselinedAt"); baselines != value->end()) {
    if (!baselines->is_object()) return std::nullopt;
    for (const auto& [account, at] : baselines->items()) {
      auto ms = json_member_as<int64_t>(at);
      if (!ms) return std::nullopt;
      doc.baselinedAt.emplace(account, *ms);
    }
  }
  return doc;
}

// Callers hold the seen lock.
SeenStore load_seen_store(const fs::path& data) {
  auto bytes = read_file(seen_path(data));
  if (!bytes) return {};
  if (auto doc = parse_seen(*bytes)) return std::move(*doc);
  return SeenStore{.unreadable = !set_marks_aside(seen_path(data))};
}

bool valid_account_id(std::string_view id) {
  if (id.empty() || id.size() > 100) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    auto c = static_cast<unsigned char>(id[i]);
    if (c < 0x20 || c == 0x7f) return false;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xc2 && i + 1 < id.size() && static_cast<unsigned char>(id[i + 1]) <= 0x9f) return false;
  }
  return true;
}

int64_t mark_age(const SeenMark& mark, int64_t now) { return mark.m > now ? 0 : now - mark.m; }

struct PreparedEntry {
  std::string key;
  std::string text;
  uint64_t ms = 0;
};

ForgeResult<std::vector<PreparedEntry>> prepare_entries(const std::vector<SeenEntry>& entries,
                                                        const std::vector<std::string>& accounts) {
  if (entries.size() > kSeenMaxEntriesPerMark || accounts.size() > kSeenMaxAccountsPerMark) {
    return std::unexpected(ForgeError::bad("too many entries"));
  }
  std::vector<PreparedEntry> prepared;
  for (const auto& entry : entries) {
    auto key = parse_pr_key(entry.key);
    if (!key) return std::unexpected(ForgeError::bad("invalid pull request key"));
    auto ms = parse_timestamp_ms(entry.updatedAt);
    if (!ms) return std::unexpected(ForgeError::bad("invalid time"));
    prepared.push_back({key->canonical(), entry.updatedAt, *ms});
  }
  for (const auto& account : accounts) {
    if (!valid_account_id(account)) return std::unexpected(ForgeError::bad("invalid account id"));
  }
  return prepared;
}

void save_seen_doc(const fs::path& data, const SeenStore& doc) {
  std::error_code ec;
  fs::create_directories(data, ec);
  auto target = seen_path(data);
  if (doc.unreadable) (void)set_marks_aside(target);
  auto temporary = data / "pr-seen.json.tmp";
  if (!write_fresh_file(temporary, seen_store_json(doc))) return;
  fs::rename(temporary, target, ec);
}

std::optional<ViewedMarks> parse_viewed(std::string_view text) {
  // A name given twice keeps its later value.
  auto read = parse_json_noting_duplicate(text);
  if (!read || !read->value.is_object()) return std::nullopt;
  ViewedMarks marks;
  for (const auto& [key, files] : read->value.items()) {
    if (!files.is_object()) return std::nullopt;
    FileMarks& into = marks[key];
    for (const auto& [path, mark] : files.items()) {
      if (!mark.is_string()) return std::nullopt;
      into[path] = mark.get<std::string>();
    }
  }
  return marks;
}

struct LoadedViewed {
  ViewedMarks marks;
  bool unreadable = false;
};

LoadedViewed load_viewed(const fs::path& data) {
  auto bytes = read_file(viewed_path(data));
  if (!bytes) return {};
  if (auto marks = parse_viewed(*bytes)) return {std::move(*marks)};
  return {.unreadable = !set_marks_aside(viewed_path(data))};
}

}  // namespace

SeenStore read_seen_store(const fs::path& data) {
  std::lock_guard hold(seen_lock());
  auto doc = load_seen_store(data);
  doc.unreadable = false;
  return doc;
}

std::string seen_store_json(const SeenStore& doc) {
  OrderedJson out = OrderedJson::object();
  out["v"] = doc.v;
  out["seen"] = OrderedJson::object();
  for (const auto& [key, mark] : doc.seen) {
    OrderedJson item = OrderedJson::object();
    item["u"] = mark.u;
    item["m"] = mark.m;
    out["seen"][key] = std::move(item);
  }
  out["baselinedAt"] = OrderedJson::object();
  for (const auto& [account, at] : doc.baselinedAt) out["baselinedAt"][account] = at;
  return to_compact(out);
}

ForgeResult<bool> mark_prs_seen(const fs::path& data, const std::vector<SeenEntry>& entries,
                                const std::vector<std::string>& baseline_accounts, int64_t now) {
  auto prepared = prepare_entries(entries, baseline_accounts);
  if (!prepared) return std::unexpected(prepared.error());
  std::lock_guard hold(seen_lock());
  auto doc = load_seen_store(data);
  doc.v = 1;
  bool changed = false;
  for (const auto& entry : *prepared) {
    auto it = doc.seen.find(entry.key);
    if (it != doc.seen.end()) {
      auto stored = parse_timestamp_ms(it->second.u);
      if (stored && *stored >= entry.ms) {
        it->second.m = now;
        continue;
      }
    }
    doc.seen[entry.key] = SeenMark{entry.text, now};
    changed = true;
  }
  for (const auto& account : baseline_accounts) {
    if (doc.baselinedAt.try_emplace(account, now).second) changed = true;
  }
  std::erase_if(doc.seen, [&](const auto& item) { return mark_age(item.second, now) > kSeenMaxAgeMs; });
  while (doc.seen.size() > kSeenMaxStored) {
    // Least recently confirmed first; among equal times the first key in byte order (kept by min_element).
    doc.seen.erase(std::ranges::min_element(doc.seen, {}, [](const auto& item) { return item.second.m; }));
  }
  save_seen_doc(data, doc);
  return changed;
}

ViewedMarks load_viewed_marks(const fs::path& data) {
  std::lock_guard hold(viewed_lock());  // a damaged file is set aside by this read, never a newer one
  return load_viewed(data).marks;
}

std::expected<void, std::string> save_viewed_marks(
    const fs::path& data, const std::string& key,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& items) {
  std::lock_guard hold(viewed_lock());
  auto loaded = load_viewed(data);
  auto& marks = loaded.marks;
  FileMarks& files = marks[key];
  for (const auto& [path, value] : items) {
    if (value) {
      files[path] = *value;
    } else {
      files.erase(path);
    }
  }
  if (files.empty()) marks.erase(key);
  while (marks.size() > kViewedMaxPrs) marks.erase(marks.begin());
  Json doc = Json::object();
  for (const auto& [pr, paths] : marks) doc[pr] = Json(paths);
  auto target = viewed_path(data);
  if (loaded.unreadable) (void)set_marks_aside(target);
  if (auto written = atomic_write_file(target, to_compact(doc)); !written) {
    return std::unexpected("cannot save viewed marks: " + written.error().text());
  }
  return {};
}

}  // namespace q7::forge
