#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/clock.h"
#include "forge/pulls/reviewed_internal.h"
#include "util/files.h"
#include "util/json.h"
#include "util/unique_fd.h"

namespace q7::forge {
namespace {

namespace fs = std::filesystem;

fs::path ledger_path(const fs::path& data) { return data / "pr-reviewed.json"; }

bool valid_sha(std::string_view sha) {
  return sha.size() >= 7 && sha.size() <= 64 &&
         std::ranges::all_of(sha, [](unsigned char c) { return std::isxdigit(c) != 0; });
}

std::optional<Ledger> parse_ledger(std::string_view text) {
  auto value = parse_json(text);
  if (!value || !value->is_object()) return std::nullopt;
  auto v = value->find("v");
  auto heads = value->find("heads");
  if (v == value->end() || heads == value->end() || !heads->is_object()) return std::nullopt;
  auto version = json_member_as<uint32_t>(*v);
  if (!version) return std::nullopt;
  Ledger ledger{.v = *version};
  for (const auto& [key, item] : heads->items()) {
    if (!item.is_object()) return std::nullopt;
    RecordReader r(item);
    ReviewedEntry entry{.sha = r.required<std::string>("sha"),
                        .at = r.required<int64_t>("at"),
                        .account = r.required<std::string>("account")};
    if (!r.ok()) return std::nullopt;
    ledger.heads.emplace(key, std::move(entry));
  }
  return ledger;
}

int64_t age(const ReviewedEntry& entry, int64_t now) { return entry.at > now ? 0 : now - entry.at; }

}  // namespace

std::mutex& reviewed_ledger_lock() {
  static std::mutex lock;
  return lock;
}

std::string reviewed_entry_key(std::string_view account, std::string_view key) {
  std::string text(account);
  text += '\0';
  text += key;
  return text;
}

namespace {

// Kept for the user instead of being replaced by a ledger that no longer holds their heads. Answers whether the
// file is out of the way (moved now, or already gone).
bool set_ledger_aside(const fs::path& target) {
  auto name = fmt::format("{}.unreadable-{}", target.filename().string(), std::max<int64_t>(unix_millis_now(), 0));
  auto moved = set_aside_unreadable(target, target.string() + " cannot be read", {.name = name});
  return moved || moved.error().code == ErrorCode::kNotFound;
}

}  // namespace

Ledger load_ledger(const fs::path& data) {
  auto bytes = read_file(ledger_path(data));
  if (!bytes) return {};
  if (auto ledger = parse_ledger(*bytes)) return std::move(*ledger);
  return Ledger{.unreadable = !set_ledger_aside(ledger_path(data))};
}

void save_ledger(const fs::path& data, const Ledger& ledger) {
  std::error_code ec;
  fs::create_directories(data, ec);
  auto target = ledger_path(data);
  if (ledger.unreadable) (void)set_ledger_aside(target);
  OrderedJson heads = OrderedJson::object();
  for (const auto& [key, entry] : ledger.heads) {
    OrderedJson item = OrderedJson::object();
    item["sha"] = entry.sha;
    item["at"] = entry.at;
    item["account"] = entry.account;
    heads[key] = std::move(item);
  }
  OrderedJson doc = OrderedJson::object();
  doc["v"] = ledger.v;
  doc["heads"] = std::move(heads);
  auto temporary = data / "pr-reviewed.json.tmp";
  if (!write_fresh_file(temporary, to_compact(doc))) return;
  fs::rename(temporary, target, ec);
}

std::optional<ReviewedEntry> lookup_reviewed_head(const fs::path& data, std::string_view account, std::string_view key,
                                                  int64_t now) {
  std::lock_guard hold(reviewed_ledger_lock());
  auto ledger = load_ledger(data);
  auto it = ledger.heads.find(reviewed_entry_key(account, key));
  if (it == ledger.heads.end() || it->second.account != account || age(it->second, now) > kReviewedMaxAgeMs) {
    return std::nullopt;
  }
  return it->second;
}

void record_reviewed_head(const fs::path& data, std::string_view account, std::string_view key, std::string_view sha,
                          int64_t now) {
  if (!valid_sha(sha)) return;
  std::lock_guard hold(reviewed_ledger_lock());
  auto ledger = load_ledger(data);
  ledger.v = 1;
  ledger.heads[reviewed_entry_key(account, key)] = ReviewedEntry{std::string(sha), now, std::string(account)};
  std::erase_if(ledger.heads, [&](const auto& item) { return age(item.second, now) > kReviewedMaxAgeMs; });
  while (ledger.heads.size() > kReviewedMaxEntries) {
    // Oldest first; among equal times the first key in byte order (the map's order, kept by min_element).
    auto oldest = std::ranges::min_element(ledger.heads, {}, [](const auto& item) { return item.second.at; });
    ledger.heads.erase(oldest);
  }
  save_ledger(data, ledger);
}

void forget_reviewed_heads(const fs::path& data, std::string_view account) {
  std::lock_guard hold(reviewed_ledger_lock());
  auto ledger = load_ledger(data);
  if (std::erase_if(ledger.heads, [&](const auto& item) { return item.second.account == account; }) > 0) {
    save_ledger(data, ledger);
  }
}

Result<void> write_fresh_file(const fs::path& path, std::string_view bytes) {
  std::error_code ignored;
  fs::remove(path, ignored);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (fd.get() < 0) return std::unexpected(last_errno_error(path.string()));
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_errno_error(path.string()));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  // Flushed before the caller renames it over the store, so a crash never leaves an empty ledger.
  if (::fsync(fd.get()) != 0) return std::unexpected(last_errno_error(path.string()));
  return {};
}

}  // namespace q7::forge
