/*
 * Holds the rules by which download records and staged entries change, as plain functions over a
 * DownloadTable the caller passes in. A staged download is entered twice under one id: as a record
 * in `records` and as an op in `ops` that carries the pending decision. keep_job and
 * cancel_download_entry settle that op and hand a finished one back, so the caller can do the file
 * work after releasing the lock. Others query the table, choose a tab for a resume or build event
 * payloads.
 */
#include "browser/data/download_table.h"

#include <algorithm>

#include "browser/data/record_io.h"
#include "util/random.h"

namespace q7::browser {

std::string new_download_id() { return random_hex(16); }

void push_download(DownloadTable& table, DownloadRecord record) {
  table.records.push_front(std::move(record));
  while (table.records.size() > kDownloadListMax) table.records.pop_back();
}

DownloadRecord* find_download(DownloadTable& table, std::string_view id) {
  // The pointer leads into the list itself, so it must not outlive the lock or the removal of that
  // record.
  auto it = std::ranges::find(table.records, id, &DownloadRecord::id);
  return it == table.records.end() ? nullptr : &*it;
}

bool tab_is_downloading(const DownloadTable& table, std::string_view tab) {
  // Both places are searched because push_download can drop an old record while its op stays in
  // `ops`.
  for (const auto& record : table.records) {
    if (record.tab == tab && (record.state == "confirm" || record.state == "downloading")) return true;
  }
  return std::ranges::any_of(table.ops, [&](const auto& entry) {
    return entry.second.tab == tab && !entry.second.keep && !entry.second.canceled;
  });
}

size_t undecided_downloads(const DownloadTable& table, std::string_view tab) {
  return std::ranges::count_if(table.ops, [&](const auto& entry) {
    const auto& op = entry.second;
    return op.tab == tab && !op.keep && !op.canceled;
  });
}

// With t = 5000, now = 15000 still counts and 15001 does not. Testing t <= now first keeps the
// unsigned subtraction from wrapping.
bool recent_moment(uint64_t t, uint64_t now) { return t != 0 && t <= now && now - t <= kDirectDownloadMs; }

KeepOutcome keep_job(DownloadTable& table, std::string_view id, DownloadOp* ready) {
  auto it = table.ops.find(std::string(id));
  if (it == table.ops.end() || it->second.canceled) return KeepOutcome::kGone;
  it->second.keep = true;
  if (!it->second.finished) return KeepOutcome::kMarked;
  // Copied out before the erase, which destroys the op.
  if (ready != nullptr) *ready = it->second;
  table.ops.erase(it);
  return KeepOutcome::kReady;
}

CancelOutcome cancel_download_entry(DownloadTable& table, std::string_view id, DownloadOp* taken) {
  auto it = table.ops.find(std::string(id));
  if (it == table.ops.end() || it->second.keep) return CancelOutcome::kNone;
  // An unfinished op must stay in the table, so that the end of its transfer still finds the file
  // to delete.
  if (!it->second.finished) {
    it->second.canceled = true;
    return CancelOutcome::kMarked;
  }
  if (taken != nullptr) *taken = it->second;
  table.ops.erase(it);
  return CancelOutcome::kTaken;
}

std::optional<DownloadOp> take_kept_download(DownloadTable& table, std::string_view id) {
  auto it = table.ops.find(std::string(id));
  if (it == table.ops.end() || !it->second.keep || it->second.finished) return std::nullopt;
  auto op = std::move(it->second);
  table.ops.erase(it);
  return op;
}

std::vector<std::string> clear_finished(DownloadTable& table) {
  std::vector<std::string> failed;
  for (const auto& record : table.records) {
    // The ids are collected before the erase below removes their records.
    if (record.state == "failed") failed.push_back(record.id);
  }
  std::erase_if(table.records,
                [](const DownloadRecord& r) { return r.state != "confirm" && r.state != "downloading"; });
  return failed;
}

std::optional<std::string> resume_refusal(const DownloadRecord& record) {
  if (record.state != "failed") {
    return "download " + record.id + " is " + record.state + ": only a failed download can be resumed";
  }
  if (record.resumable) return std::nullopt;
  return "download " + record.id + " kept no place to go on from — download it again";
}

std::optional<std::string> pick_resume_tab(const std::vector<TabSessionEntry>& entries, const DownloadRecord& record) {
  for (const auto& entry : entries) {
    if (entry.tab == record.tab && !entry.asleep) return entry.tab;
  }
  // A record without a session, or with a clean one, can match no tab but its own.
  if (!record.session || record.session->kind == SessionSpec::Kind::kClean) return std::nullopt;
  for (const auto& entry : entries) {
    if (!entry.asleep && entry.session == *record.session) return entry.tab;
  }
  return std::nullopt;
}

OrderedJson download_event(const std::optional<std::string>& id, const std::optional<std::string>& name,
                           const std::optional<std::string>& path, std::string_view state, std::string_view tab,
                           std::string_view url) {
  OrderedJson out = OrderedJson::object();
  // A missing id is written as null, whereas a missing name leaves its key out.
  out["id"] = id ? OrderedJson(*id) : OrderedJson(nullptr);
  if (name) out["name"] = *name;
  put_fields(out, "path", path ? OrderedJson(*path) : OrderedJson(nullptr), "state", state, "tab", tab, "url", url);
  return out;
}

OrderedJson download_item(const DownloadRecord& record) {
  std::string text;
  write_download_json(record, text);
  return parse_ordered_json(text).value();
}

}  // namespace q7::browser
