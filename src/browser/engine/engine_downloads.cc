// Downloads of browser tabs: the start (direct, staged or refused), the end, keep, cancel, discard, resume,
// the list and its clearing.
//
// A download goes straight to the download folder only when the user acted in its tab a moment before;
// anything else a page starts waits in `downloads-pending/<id>/` for the user's decision. Every file is
// created by us (cleaned name, O_EXCL, no links followed) before the web engine writes it, and moved without
// replacing anything. The lock is taken for table steps only, never across file work or events.
#include <cstdio>
#include <system_error>

#include "browser/data/download_files.h"
#include "browser/engine/engine.h"
#include "browser/engine/engine_internal.h"
#include "core/clock.h"
#include "util/files.h"
#include "util/runtime.h"

namespace q7::browser {
namespace {

namespace fs = std::filesystem;

std::optional<uint64_t> regular_file_size(const fs::path& path) {
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  if (ec || !fs::is_regular_file(status)) return std::nullopt;
  auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return size;
}

// Deletes a staged file and then its id folder when that is empty; failures are left for the next start,
// which deletes the whole staging folder.
void delete_staged(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
  fs::remove(file.parent_path(), ec);
}

}  // namespace

fs::path BrowserEngine::download_folder() {
  if (options_.download_dir) return options_.download_dir();
  auto guard = state_.lock();
  return state_.stores().data_dir / "downloads";
}

void BrowserEngine::emit_download_record(const std::string& id) {
  std::optional<DownloadRecord> copy;
  {
    auto guard = state_.lock();
    if (auto* record = find_download(state_.stores().downloads, id)) copy = *record;
  }
  if (copy) options_.events->emit("browser:download-item", download_item(*copy));
}

void BrowserEngine::cancel_on_host(const std::string& id) {
  options_.post_main([this, id] { host_.cancel_download(id); });
}

// ---- The start ----

std::optional<DownloadTarget> BrowserEngine::download_starting(std::string_view tab_view, std::string_view url_view,
                                                               std::string_view suggested,
                                                               const std::optional<std::string>& again) {
  if (!state_.ensure_loaded()) return std::nullopt;
  std::string tab(tab_view), url(url_view);
  auto name = clean_download_name(suggested);
  if (again) return restart_download(*again, tab, name);

  auto now = now_ms();
  auto id = new_page_nonce();
  DownloadTabFacts facts;
  bool refused = false;
  fs::path data_dir;
  {
    auto guard = state_.lock();
    facts = download_tab_facts(tab, now);
    refused = !facts.direct && undecided_downloads(state_.stores().downloads, tab) >= kUndecidedDownloadsMax;
    data_dir = state_.stores().data_dir;
  }
  DownloadRecord record{.id = id, .tab = tab, .url = url, .name = name, .started_at = now, .session = facts.session};
  if (refused) {
    record.state = "refused";
    {
      auto guard = state_.lock();
      push_download(state_.stores().downloads, record);
    }
    options_.events->emit("browser:download-item", download_item(record));
    options_.events->emit("browser:download", download_event(id, std::nullopt, std::nullopt, "refused", tab, url));
    return std::nullopt;
  }

  fs::path target;
  if (facts.direct) {
    auto folder = download_folder();
    (void)make_directories(folder, 0755);
    auto claimed = claim_unique_download(folder, name);
    if (!claimed) {
      std::fprintf(stderr, "q7 browser: download of %s cancelled: %s\n", url.c_str(), claimed.error().c_str());
      return std::nullopt;
    }
    target = *claimed;
    record.state = "downloading";
    record.path = target.string();
  } else {
    auto folder = make_pending_folder(data_dir, id);
    if (!folder) return std::nullopt;
    target = *folder / name;
    if (!claim_download_file(target)) return std::nullopt;
    record.state = "confirm";
  }
  record.name = target.filename().string();
  bool ended_load = false;
  {
    auto guard = state_.lock();
    auto& table = state_.stores().downloads;
    if (facts.direct) {
      table.direct[id] = target;
    } else {
      table.ops[id] = DownloadOp{.tab = tab, .url = url, .path = target};
    }
    push_download(table, record);
    ended_load = end_load_with_download(tab, id);
  }
  if (ended_load) release_load_waiters(tab);
  options_.events->emit("browser:download-item", download_item(record));
  if (facts.direct) {
    options_.events->emit("browser:download", download_event(id, std::nullopt, record.path, "started", tab, url));
  } else {
    options_.events->emit("browser:download", download_event(id, name, std::nullopt, "confirm", tab, url));
  }
  spawn_after(std::chrono::milliseconds(400), [self = weak_from_this(), tab] {
    if (auto engine = self.lock()) engine->after_download_started(tab);
  });
  return DownloadTarget{id, target};
}

// A tab that a page or a link opened only to fetch a file stays blank: it goes once its download runs. One whose
// download waits for the user's decision stays, and so does every other tab, whose load simply ends.
void BrowserEngine::after_download_started(const std::string& tab) {
  auto address = std::make_shared<std::string>();
  auto read = on_main([this, tab, address]() -> std::expected<void, std::string> {
    if (!host_.has_view(tab)) return std::unexpected("no tab " + tab);
    *address = host_.current_address(tab);
    return {};
  });
  if (!read) return;
  bool close = false;
  {
    auto guard = state_.lock();
    auto it = tables_->tabs.find(tab);
    if (it == tables_->tabs.end()) return;
    const auto& info = it->second.info;
    close = (info.opened_by == "page" || info.opened_by == "link") && info.session.kind != SessionSpec::Kind::kApp &&
            undecided_downloads(state_.stores().downloads, tab) == 0 && (address->empty() || *address == "about:blank");
  }
  if (close) {
    (void)close_tab(tab, Closing{});
    return;
  }
  std::optional<TabInfo> copy;
  {
    auto guard = state_.lock();
    if (auto it = tables_->tabs.find(tab); it != tables_->tabs.end()) {
      auto& info = it->second.info;
      info.loading = false;
      if (!address->empty()) info.url = shown_url(*address);
      copy = info;
    }
  }
  if (copy) emit_tab(*copy);
  release_load_waiters(tab);
}

// A failed download fetched again: a fresh file in the download folder under the same record.
std::optional<DownloadTarget> BrowserEngine::restart_download(const std::string& id, std::string_view tab,
                                                              std::string_view name) {
  std::optional<std::string> partial;
  {
    auto guard = state_.lock();
    auto* record = find_download(state_.stores().downloads, id);
    if (record == nullptr || record->state != "failed") return std::nullopt;
    partial = record->path;
  }
  // The engine cannot go on from the partial file; it starts over, so the partial file makes room.
  if (partial) {
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(*partial, ec))) fs::remove(*partial, ec);
  }
  auto folder = download_folder();
  (void)make_directories(folder, 0755);
  auto claimed = claim_unique_download(folder, name);
  if (!claimed) return std::nullopt;
  {
    auto guard = state_.lock();
    auto& table = state_.stores().downloads;
    auto* record = find_download(table, id);
    if (record == nullptr) return std::nullopt;
    record->tab = std::string(tab);
    record->state = "downloading";
    record->path = claimed->string();
    record->name = claimed->filename().string();
    record->received = 0;
    record->total.reset();
    record->resumable = false;
    table.direct[id] = *claimed;
  }
  emit_download_record(id);
  return DownloadTarget{id, *claimed};
}

// ---- The end ----

void BrowserEngine::download_ended(const DownloadEnd& end) {
  enum class Outcome { kUnknown, kMove, kAwait, kDiscard, kKeptFailure, kDirect };
  Outcome outcome = Outcome::kUnknown;
  fs::path file;
  {
    auto guard = state_.lock();
    auto& table = state_.stores().downloads;
    if (auto op = table.ops.find(end.id); op != table.ops.end()) {
      file = op->second.path;
      if (end.ok && !op->second.canceled) {
        op->second.finished = true;
        outcome = op->second.keep ? Outcome::kMove : Outcome::kAwait;
        if (op->second.keep) table.ops.erase(op);
      } else {
        outcome = end.ok || !op->second.keep || op->second.canceled ? Outcome::kDiscard : Outcome::kKeptFailure;
        table.ops.erase(op);
      }
    } else if (auto direct = table.direct.find(end.id); direct != table.direct.end()) {
      file = direct->second;
      table.direct.erase(direct);
      outcome = Outcome::kDirect;
    }
  }
  auto failed_event = [&] {
    options_.events->emit("browser:download",
                          download_event(end.id, std::nullopt, std::nullopt, "failed", end.tab, end.url));
  };
  switch (outcome) {
    case Outcome::kUnknown:
      options_.events->emit("browser:download", download_event(std::nullopt, std::nullopt, std::nullopt,
                                                               end.ok ? "done" : "failed", end.tab, end.url));
      return;
    case Outcome::kMove:
      move_download_into_place(end.id, end.tab, end.url, file);
      return;
    case Outcome::kAwait: {
      auto size = regular_file_size(file);
      {
        auto guard = state_.lock();
        if (auto* record = find_download(state_.stores().downloads, end.id); record && size) {
          record->received = *size;
          record->total = size;
        }
      }
      emit_download_record(end.id);
      return;
    }
    case Outcome::kDiscard:
    case Outcome::kKeptFailure: {
      delete_staged(file);
      bool failed = false;
      {
        auto guard = state_.lock();
        if (auto* record = find_download(state_.stores().downloads, end.id)) {
          if (outcome == Outcome::kKeptFailure) {
            record->state = "failed";
            record->resumable = false;
          } else {
            record->state = end.ok || record->state == "canceled" ? "canceled" : "failed";
          }
          failed = record->state == "failed";
        } else {
          failed = outcome == Outcome::kKeptFailure || !end.ok;
        }
      }
      emit_download_record(end.id);
      if (failed) failed_event();
      return;
    }
    case Outcome::kDirect:
      break;
  }
  bool canceled = false;
  {
    auto guard = state_.lock();
    auto* record = find_download(state_.stores().downloads, end.id);
    canceled = record != nullptr && record->state == "canceled";
  }
  if (canceled) {
    std::error_code ec;
    fs::remove(file, ec);
    return;
  }
  auto size = regular_file_size(file);
  {
    auto guard = state_.lock();
    if (auto* record = find_download(state_.stores().downloads, end.id)) {
      record->state = end.ok ? "done" : "failed";
      // The partial file stays where it was written; fetching it again starts over in its place.
      record->resumable = !end.ok && end.broken_off;
      if (end.ok && size) {
        record->received = *size;
        record->total = size;
      }
    }
  }
  emit_download_record(end.id);
  options_.events->emit("browser:download", download_event(end.id, std::nullopt, file.string(),
                                                           end.ok ? "done" : "failed", end.tab, end.url));
}

void BrowserEngine::move_download_into_place(const std::string& id, const std::string& tab, const std::string& url,
                                             const fs::path& staged) {
  auto folder = download_folder();
  std::expected<fs::path, std::string> moved = std::unexpected(std::string("no folder"));
  if (make_directories(folder, 0755)) moved = move_download_into(staged, folder, staged.filename().string());
  if (moved) {
    std::error_code ec;
    fs::remove(staged.parent_path(), ec);
  }
  auto size = moved ? regular_file_size(*moved) : std::nullopt;
  {
    auto guard = state_.lock();
    if (auto* record = find_download(state_.stores().downloads, id)) {
      if (moved) {
        record->state = "done";
        record->path = moved->string();
        record->name = moved->filename().string();
        if (size) {
          record->received = *size;
          record->total = size;
        }
      } else {
        record->state = "failed";
      }
    }
  }
  emit_download_record(id);
  std::optional<std::string> path;
  if (moved) path = moved->string();
  options_.events->emit("browser:download",
                        download_event(id, std::nullopt, path, moved ? "done" : "failed", tab, url));
}

// ---- Decisions and the list ----

// A load that turns into a download ends there: whoever waits for the load learns of it by the load number.
bool BrowserEngine::end_load_with_download(const std::string& tab, const std::string& id) {
  auto it = tables_->tabs.find(tab);
  if (it == tables_->tabs.end() || !it->second.info.loading) return false;
  ++it->second.load_seq;
  it->second.info.load_error.reset();
  it->second.last_download_id = id;
  return true;
}

std::optional<Json> BrowserEngine::tab_download_since(const std::string& tab, uint64_t mark) {
  std::optional<DownloadRecord> record;
  {
    auto guard = state_.lock();
    auto it = tables_->tabs.find(tab);
    if (it == tables_->tabs.end() || it->second.load_seq <= mark || !it->second.last_download_id) return std::nullopt;
    auto* found = find_download(state_.stores().downloads, *it->second.last_download_id);
    if (found == nullptr) return std::nullopt;
    record = *found;
  }
  return Json{{"id", record->id}, {"name", record->name}, {"state", record->state}};
}

std::vector<DownloadRecord> BrowserEngine::downloads() {
  auto guard = state_.lock();
  const auto& records = state_.stores().downloads.records;
  return {records.begin(), records.end()};
}

void BrowserEngine::clear_downloads() {
  std::vector<fs::path> staged, partial;
  {
    auto guard = state_.lock();
    auto& table = state_.stores().downloads;
    for (const auto& record : table.records) {
      if (record.state == "failed" && record.resumable && record.path) partial.emplace_back(*record.path);
    }
    for (const auto& id : clear_finished(table)) {
      if (auto op = take_kept_download(table, id)) staged.push_back(op->path);
    }
  }
  for (const auto& file : staged) delete_staged(file);
  for (const auto& file : partial) {
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(file, ec))) fs::remove(file, ec);
  }
  options_.events->emit("browser:downloads-cleared", OrderedJson::object());
}

std::expected<void, std::string> BrowserEngine::keep_download(const std::string& id) {
  DownloadOp ready;
  KeepOutcome outcome = KeepOutcome::kGone;
  {
    auto guard = state_.lock();
    auto& table = state_.stores().downloads;
    outcome = keep_job(table, id, &ready);
    if (outcome == KeepOutcome::kMarked) {
      if (auto* record = find_download(table, id)) record->state = "downloading";
    }
  }
  switch (outcome) {
    case KeepOutcome::kGone:
      return std::unexpected("this download is gone");
    case KeepOutcome::kReady:
      move_download_into_place(id, ready.tab, ready.url, ready.path);
      return {};
    case KeepOutcome::kMarked:
      emit_download_record(id);
      return {};
  }
  return {};
}

void BrowserEngine::discard_download(const std::string& id) {
  DownloadOp taken;
  CancelOutcome outcome = CancelOutcome::kNone;
  {
    auto guard = state_.lock();
    auto& table = state_.stores().downloads;
    outcome = cancel_download_entry(table, id, &taken);
    if (outcome != CancelOutcome::kNone) {
      if (auto* record = find_download(table, id)) record->state = "canceled";
    }
  }
  if (outcome == CancelOutcome::kNone) return;
  emit_download_record(id);
  if (outcome == CancelOutcome::kTaken) {
    delete_staged(taken.path);
  } else {
    // Still being written: stop the transfer; its end deletes the file.
    cancel_on_host(id);
  }
}

std::expected<void, std::string> BrowserEngine::cancel_download(const std::string& id) {
  std::string state;
  {
    auto guard = state_.lock();
    auto& table = state_.stores().downloads;
    auto* record = find_download(table, id);
    if (record == nullptr) return std::unexpected("this download is gone");
    state = record->state;
    if (state == "downloading") {
      record->state = "canceled";
      if (auto op = table.ops.find(id); op != table.ops.end()) {
        op->second.keep = false;
        op->second.canceled = true;
      }
    }
  }
  if (state == "downloading") {
    emit_download_record(id);
    cancel_on_host(id);
  } else if (state == "confirm") {
    discard_download(id);
  }
  return {};
}

std::expected<void, std::string> BrowserEngine::resume_download(const std::string& id) {
  std::optional<DownloadRecord> record;
  std::vector<TabSessionEntry> entries;
  bool staged = false;
  {
    auto guard = state_.lock();
    auto& table = state_.stores().downloads;
    if (auto* found = find_download(table, id)) record = *found;
    staged = table.ops.contains(id);
    entries = tab_sessions();
  }
  if (!record) return std::unexpected("this download is gone");
  if (auto refusal = resume_refusal(*record)) return std::unexpected(*refusal);
  if (!record->path && !staged) {
    return std::unexpected("download " + id + " kept no place to go on from — download it again");
  }
  auto tab = pick_resume_tab(entries, *record);
  if (!tab) return std::unexpected("open a tab in the session it was downloaded in, then resume it");
  auto started = on_main([this, tab = *tab, url = record->url, id] { return host_.download_again(tab, url, id); });
  if (!started) return started;
  options_.events->emit("browser:download",
                        download_event(id, std::nullopt, record->path, "started", record->tab, record->url));
  return {};
}

void BrowserEngine::drop_tab_downloads(const std::string& tab) {
  std::vector<std::string> marked;
  std::vector<fs::path> taken;
  std::vector<std::string> changed;
  {
    auto guard = state_.lock();
    auto& table = state_.stores().downloads;
    std::vector<std::string> ids;
    for (const auto& [id, op] : table.ops) {
      if (op.tab == tab && !op.keep && !op.canceled) ids.push_back(id);
    }
    for (const auto& id : ids) {
      DownloadOp op;
      auto outcome = cancel_download_entry(table, id, &op);
      if (outcome == CancelOutcome::kMarked) marked.push_back(id);
      if (outcome == CancelOutcome::kTaken) taken.push_back(op.path);
      if (auto* record = find_download(table, id)) {
        record->state = "canceled";
        changed.push_back(id);
      }
    }
  }
  for (const auto& file : taken) delete_staged(file);
  for (const auto& id : marked) cancel_on_host(id);
  for (const auto& id : changed) emit_download_record(id);
}

}  // namespace q7::browser
