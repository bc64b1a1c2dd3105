// Downloads of browser tabs (downloads.h): the start, the end, the user's decisions, the list, and the
// files the browser writes into the download folder itself.
#include "browser/data/downloads.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "browser/data/download_files.h"
#include "core/clock.h"
#include "util/files.h"

namespace q7::browser {
namespace {

namespace fs = std::filesystem;

// A negative clock reading becomes 0, since the cast would turn -1 into 18446744073709551615.
uint64_t now_unix_ms() {
  auto ms = unix_millis_now();
  return ms < 0 ? 0 : uint64_t(ms);
}

std::optional<uint64_t> regular_file_size(const fs::path& path) {
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link gives no size even when it points to a
  // regular file.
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

// Writes `bytes` into a file claimed for them (empty and ours), opened again without following a link; a file
// left half written goes. Error "cannot write <path>: <why>".
std::expected<void, std::string> write_claimed(const fs::path& path, std::string_view bytes) {
  // Without O_CREAT the open fails when the claimed file has gone, rather than making a new one.
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  bool written = fd >= 0;
  // A single write may take fewer bytes than asked: of 10 bytes it may take 6, and the next round
  // sends the last 4 from offset 6. An interrupted call is repeated with `done` unchanged. Empty
  // input skips the loop and counts as written.
  for (size_t done = 0; written && done < bytes.size();) {
    auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += size_t(n);
  }
  // Saved at once because close and remove may overwrite errno. A close error replaces it only
  // when the writing had gone well, so the first failure is the one reported.
  int error = errno;
  if (fd >= 0 && ::close(fd) != 0 && written) {
    written = false;
    error = errno;
  }
  if (written) return {};
  std::error_code ec;
  fs::remove(path, ec);
  return std::unexpected("cannot write " + path.string() + ": " + std::strerror(error));
}

}  // namespace

// Takes the state's lock itself when no folder option is set, so call it without holding that
// lock.
fs::path Downloads::folder() {
  if (options_.folder) return options_.folder();
  auto guard = state_.lock();
  return state_.stores().data_dir / "downloads";
}

void Downloads::emit_record(const std::string& id) {
  std::optional<DownloadRecord> copy;
  {
    // The record is copied under the lock and sent after it is released. An id no longer listed
    // sends nothing.
    auto guard = state_.lock();
    if (auto* record = find_download(state_.stores().downloads, id)) copy = *record;
  }
  if (copy) events_->emit("browser:download-item", download_item(*copy));
}

// ---- The start ----

std::optional<DownloadTarget> Downloads::starting(std::string_view tab_view, std::string_view url_view,
                                                  std::string_view suggested, const std::optional<std::string>& again) {
  // A start runs in three steps: decide between direct, staged and refused under the lock, claim
  // the file without it, then enter the download under the lock again. The events follow at the
  // end, when the table already holds what they tell of.
  if (!state_.ensure_loaded()) return std::nullopt;
  std::string tab(tab_view), url(url_view);
  auto name = clean_download_name(suggested);
  if (again) return restart(*again, tab, name);

  auto now = now_unix_ms();
  auto id = new_download_id();
  bool direct = false;
  bool refused = false;
  std::optional<SessionSpec> session;
  fs::path data_dir;
  {
    auto guard = state_.lock();
    // For an unknown tab no grant is asked for or used up, so its download is handled as staged
    // and its record has no session.
    if (auto info = host_.download_tab(tab)) {
      session = info->session;
      direct = host_.take_direct_download(tab, now);
    }
    // Direct downloads pass whatever the count is. With a limit of 3, a fourth staged download is
    // refused while three are undecided, even if their files are already complete.
    refused = !direct && undecided_downloads(state_.stores().downloads, tab) >= kUndecidedDownloadsMax;
    data_dir = state_.stores().data_dir;
  }
  DownloadRecord record{.id = id, .tab = tab, .url = url, .name = name, .started_at = now, .session = session};
  if (refused) {
    // A refused download gets a record but no file and no entry in `ops` or `direct`, so there is
    // nothing to stop or delete later.
    record.state = "refused";
    {
      auto guard = state_.lock();
      push_download(state_.stores().downloads, record);
    }
    events_->emit("browser:download-item", download_item(record));
    events_->emit("browser:download", download_event(id, std::nullopt, std::nullopt, "refused", tab, url));
    return std::nullopt;
  }

  fs::path target;
  if (direct) {
    // The result of making the folder is dropped because a folder that is missing shows itself as
    // a failed claim just below.
    auto place = folder();
    (void)make_directories(place, 0755);
    auto claimed = claim_unique_download(place, name);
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
  // The claim may have settled on another free name than the one asked for, so the record takes
  // its name from the file.
  record.name = target.filename().string();
  {
    auto guard = state_.lock();
    auto& table = state_.stores().downloads;
    // The id goes into just one of the two maps, and ended() picks its path by which one holds it.
    // The entry and the record are added under one lock, so no other thread sees one without the
    // other.
    if (direct) {
      table.direct[id] = target;
    } else {
      table.ops[id] = DownloadOp{.tab = tab, .url = url, .path = target};
    }
    push_download(table, record);
  }
  host_.download_started(tab, id);
  events_->emit("browser:download-item", download_item(record));
  if (direct) {
    events_->emit("browser:download", download_event(id, std::nullopt, record.path, "started", tab, url));
  } else {
    // The path is null because the file is not yet in its final place; the name tells what is
    // being asked about.
    events_->emit("browser:download", download_event(id, name, std::nullopt, "confirm", tab, url));
  }
  return DownloadTarget{id, target};
}

// A failed download fetched again: a fresh file in the download folder under the same record.
std::optional<DownloadTarget> Downloads::restart(const std::string& id, std::string_view tab, std::string_view name) {
  std::optional<std::string> partial;
  {
    auto guard = state_.lock();
    auto* record = find_download(state_.stores().downloads, id);
    // Checked again here, since the record may have changed or been cleared between resume() and
    // the engine's report.
    if (record == nullptr || record->state != "failed") return std::nullopt;
    partial = record->path;
  }
  // The engine cannot go on from the partial file; it starts over, so the partial file makes room.
  if (partial) {
    std::error_code ec;
    // The link-aware check limits the removal to a regular file; anything else now at that path is
    // left alone.
    if (fs::is_regular_file(fs::symlink_status(*partial, ec))) fs::remove(*partial, ec);
  }
  auto place = folder();
  (void)make_directories(place, 0755);
  auto claimed = claim_unique_download(place, name);
  if (!claimed) return std::nullopt;
  {
    auto guard = state_.lock();
    auto& table = state_.stores().downloads;
    // Looked up anew, because the lock was free during the file work and the earlier pointer may
    // no longer be valid.
    auto* record = find_download(table, id);
    if (record == nullptr) return std::nullopt;
    record->tab = std::string(tab);
    record->state = "downloading";
    record->path = claimed->string();
    record->name = claimed->filename().string();
    // The transfer starts again from byte 0, so the old counts would mislead. `resumable` stays
    // false until end_direct() decides it for this new attempt.
    record->received = 0;
    record->total.reset();
    record->resumable = false;
    // Entered as direct, since the file is written in the download folder itself; the end then
    // goes through end_direct().
    table.direct[id] = *claimed;
  }
  emit_record(id);
  return DownloadTarget{id, *claimed};
}

// ---- Progress and the end ----

void Downloads::progress(std::string_view id, uint64_t received, std::optional<uint64_t> total) {
  constexpr auto kEvery = std::chrono::milliseconds(250);
  {
    auto guard = state_.lock();
    auto& table = state_.stores().downloads;
    std::string key(id);
    auto op = table.ops.find(key);
    // For a staged download its op tells whether it still runs; for a direct one, being in the map
    // is enough. Reports that come after the end or a withdrawal are dropped this way.
    bool running = op != table.ops.end() ? !op->second.finished && !op->second.canceled : table.direct.contains(key);
    auto* record = find_download(table, id);
    // "confirm" is accepted too, because a staged file is being written while the user has yet to
    // decide.
    if (!running || record == nullptr || (record->state != "downloading" && record->state != "confirm")) return;
    record->received = received;
    record->total = total;
  }
  auto now = steady_now();
  auto last = last_progress_.find(id);
  // After an event at 0 ms, reports at 100 and 240 ms change the record only, and one at 250 ms is
  // sent. The first report of a download has no earlier time and goes out at once.
  if (last != last_progress_.end() && now - last->second < kEvery) return;
  last_progress_.insert_or_assign(std::string(id), now);
  emit_record(std::string(id));
}

void Downloads::ended(const DownloadEnd& end) {
  // Forgetting the time keeps the map from growing, and lets a download fetched again under the
  // same id report its first progress at once.
  if (auto last = last_progress_.find(end.id); last != last_progress_.end()) last_progress_.erase(last);
  // The outcome is chosen under the lock and carried out after it, since the steps below do file
  // work, send events and take the lock themselves.
  enum class Outcome { kUnknown, kMove, kAwait, kDiscard, kKeptFailure, kDirect };
  Outcome outcome = Outcome::kUnknown;
  fs::path file;
  {
    auto guard = state_.lock();
    auto& table = state_.stores().downloads;
    if (auto op = table.ops.find(end.id); op != table.ops.end()) {
      // The path is copied out before any erase below destroys the op.
      file = op->second.path;
      if (end.ok && !op->second.canceled) {
        // An undecided op stays in the table marked finished, so that a later keep() gets it as
        // ready or discard() takes it out. A kept one leaves now and is moved into place.
        op->second.finished = true;
        outcome = op->second.keep ? Outcome::kMove : Outcome::kAwait;
        if (op->second.keep) table.ops.erase(op);
      } else {
        // A successful end arrives here only for a canceled op, and its file is unwanted. Kept
        // failure therefore means a transfer that failed while kept and not canceled; an undecided
        // one that failed is discarded.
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
    events_->emit("browser:download", download_event(end.id, std::nullopt, std::nullopt, "failed", end.tab, end.url));
  };
  switch (outcome) {
    case Outcome::kUnknown:
      // Neither map holds the id, so the event carries a null id and only the tab, the URL and the
      // result.
      events_->emit("browser:download", download_event(std::nullopt, std::nullopt, std::nullopt,
                                                       end.ok ? "done" : "failed", end.tab, end.url));
      return;
    case Outcome::kMove:
      move_into_place(end.id, end.tab, end.url, file);
      return;
    case Outcome::kAwait: {
      // The record keeps its "confirm" state; the size on disk replaces the last reported count
      // and total.
      auto size = regular_file_size(file);
      {
        auto guard = state_.lock();
        if (auto* record = find_download(state_.stores().downloads, end.id); record && size) {
          record->received = *size;
          record->total = size;
        }
      }
      emit_record(end.id);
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
            // A download withdrawn earlier stays "canceled" even though stopping it ends with ok
            // false. An undecided one whose transfer broke goes from "confirm" to "failed".
            record->state = end.ok || record->state == "canceled" ? "canceled" : "failed";
          }
          failed = record->state == "failed";
        } else {
          // The record may have been pushed off the list or cleared, so the end report decides
          // whether a failure is sent.
          failed = outcome == Outcome::kKeptFailure || !end.ok;
        }
      }
      emit_record(end.id);
      if (failed) failed_event();
      return;
    }
    case Outcome::kDirect:
      end_direct(end, file);
      return;
  }
}

// A download written straight into its place: a canceled one's file goes, the rest keep theirs.
void Downloads::end_direct(const DownloadEnd& end, const fs::path& file) {
  bool canceled = false;
  {
    auto guard = state_.lock();
    auto* record = find_download(state_.stores().downloads, end.id);
    // cancel() set this state and left the file to this step, since it was still being written. It
    // also sent the record, so no event follows here.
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
      // Only a transfer that broke off can be resumed. After a file error `resumable` is false,
      // and resume_refusal() turns the request down.
      record->state = end.ok ? "done" : "failed";
      // The partial file stays where it was written; fetching it again starts over in its place.
      record->resumable = !end.ok && end.broken_off;
      // A failed download keeps the counts of its last progress report.
      if (end.ok && size) {
        record->received = *size;
        record->total = size;
      }
    }
  }
  emit_record(end.id);
  events_->emit("browser:download",
                download_event(end.id, std::nullopt, file.string(), end.ok ? "done" : "failed", end.tab, end.url));
}

// The op must already be out of the table, as both callers see to, so that no other decision can
// touch the staged file during the move. Call it without the lock.
void Downloads::move_into_place(const std::string& id, const std::string& tab, const std::string& url,
                                const fs::path& staged) {
  auto place = folder();
  // Starts as an error, so a folder that cannot be made ends in the same failure branch as a move
  // that fails.
  std::expected<fs::path, std::string> moved = std::unexpected(std::string("no folder"));
  if (make_directories(place, 0755)) moved = move_download_into(staged, place, staged.filename().string());
  if (moved) {
    std::error_code ec;
    // Removes the id folder the move has emptied; a folder that still holds something is not
    // deleted by this call.
    fs::remove(staged.parent_path(), ec);
  }
  auto size = moved ? regular_file_size(*moved) : std::nullopt;
  {
    auto guard = state_.lock();
    if (auto* record = find_download(state_.stores().downloads, id)) {
      if (moved) {
        record->state = "done";
        // The place and name come from the result of the move, which may differ from the staged
        // name when that was taken.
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
  emit_record(id);
  std::optional<std::string> path;
  if (moved) path = moved->string();
  events_->emit("browser:download", download_event(id, std::nullopt, path, moved ? "done" : "failed", tab, url));
}

// ---- Decisions and the list ----

std::vector<DownloadRecord> Downloads::list() {
  auto guard = state_.lock();
  const auto& records = state_.stores().downloads.records;
  return {records.begin(), records.end()};
}

std::optional<DownloadRecord> Downloads::find(std::string_view id) {
  auto guard = state_.lock();
  if (auto* record = find_download(state_.stores().downloads, id)) return *record;
  return std::nullopt;
}

std::optional<Json> Downloads::tab_download_since(const std::string& tab, uint64_t mark) {
  std::optional<std::string> id;
  {
    auto guard = state_.lock();
    id = host_.download_ending_load(tab, mark);
  }
  // find() takes the lock itself, so the block above must have released it first. The record may
  // have left the list in between, and then the answer is none.
  auto record = id ? find(*id) : std::nullopt;
  if (!record) return std::nullopt;
  return Json{{"id", record->id}, {"name", record->name}, {"state", record->state}};
}

void Downloads::clear() {
  std::vector<fs::path> staged, partial;
  {
    auto guard = state_.lock();
    auto& table = state_.stores().downloads;
    // The paths are gathered before clear_finished() removes the records that hold them. The files
    // are deleted after the lock is released.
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
  events_->emit("browser:downloads-cleared", OrderedJson::object());
}

std::expected<void, std::string> Downloads::keep(const std::string& id) {
  DownloadOp ready;
  KeepOutcome outcome = KeepOutcome::kGone;
  {
    auto guard = state_.lock();
    auto& table = state_.stores().downloads;
    outcome = keep_job(table, id, &ready);
    if (outcome == KeepOutcome::kMarked) {
      // Changed under the same lock as the mark, so a cancel() that comes next sees a running
      // download and withdraws the mark.
      if (auto* record = find_download(table, id)) record->state = "downloading";
    }
  }
  switch (outcome) {
    case KeepOutcome::kGone:
      return std::unexpected("this download is gone");
    case KeepOutcome::kReady:
      // keep_job() has taken the op out, so this call is now the one owner of the staged file.
      move_into_place(id, ready.tab, ready.url, ready.path);
      return {};
    case KeepOutcome::kMarked:
      emit_record(id);
      return {};
  }
  return {};
}

void Downloads::discard(const std::string& id) {
  DownloadOp taken;
  CancelOutcome outcome = CancelOutcome::kNone;
  {
    auto guard = state_.lock();
    auto& table = state_.stores().downloads;
    outcome = cancel_download_entry(table, id, &taken);
    if (outcome != CancelOutcome::kNone) {
      // The state is set before the transfer is stopped, so that ended() finds "canceled" and does
      // not report a failure.
      if (auto* record = find_download(table, id)) record->state = "canceled";
    }
  }
  if (outcome == CancelOutcome::kNone) return;
  emit_record(id);
  if (outcome == CancelOutcome::kTaken) {
    delete_staged(taken.path);
  } else {
    // Still being written: stop the transfer; its end deletes the file.
    host_.stop_transfer(id);
  }
}

std::expected<void, std::string> Downloads::cancel(const std::string& id) {
  std::string state;
  {
    auto guard = state_.lock();
    auto& table = state_.stores().downloads;
    auto* record = find_download(table, id);
    if (record == nullptr) return std::unexpected("this download is gone");
    // States other than "downloading" and "confirm" fall through to success with nothing changed,
    // so canceling an ended download is harmless.
    state = record->state;
    if (state == "downloading") {
      record->state = "canceled";
      if (auto op = table.ops.find(id); op != table.ops.end()) {
        // Clearing `keep` and setting `canceled` sends the op to the discard path in ended(),
        // which deletes the staged file. A direct download has no op; end_direct() goes by the
        // record's state instead.
        op->second.keep = false;
        op->second.canceled = true;
      }
    }
  }
  if (state == "downloading") {
    emit_record(id);
    host_.stop_transfer(id);
  } else if (state == "confirm") {
    // discard() takes the lock itself and checks the op again, so a decision made in between is
    // respected.
    discard(id);
  }
  return {};
}

std::expected<void, std::string> Downloads::resume(const std::string& id) {
  std::optional<DownloadRecord> record;
  std::vector<TabSessionEntry> entries;
  bool staged = false;
  {
    auto guard = state_.lock();
    auto& table = state_.stores().downloads;
    // Record, op and tabs are read under one lock, so they fit together; the checks below work on
    // these copies.
    if (auto* found = find_download(table, id)) record = *found;
    staged = table.ops.contains(id);
    entries = host_.tab_sessions();
  }
  if (!record) return std::unexpected("this download is gone");
  if (auto refusal = resume_refusal(*record)) return std::unexpected(*refusal);
  if (!record->path && !staged) {
    return std::unexpected("download " + id + " kept no place to go on from — download it again");
  }
  auto tab = pick_resume_tab(entries, *record);
  if (!tab) return std::unexpected("open a tab in the session it was downloaded in, then resume it");
  // This waits for the main thread, which takes the state's lock in its own download reports, so
  // holding the lock here could block both for good. The record itself is changed by restart(),
  // not here.
  auto started = host_.fetch_again(*tab, record->url, id);
  if (!started) return started;
  events_->emit("browser:download",
                download_event(id, std::nullopt, record->path, "started", record->tab, record->url));
  return {};
}

void Downloads::drop_tab(const std::string& tab) {
  std::vector<std::string> marked;
  std::vector<fs::path> taken;
  std::vector<std::string> changed;
  {
    auto guard = state_.lock();
    auto& table = state_.stores().downloads;
    // The ids are collected first because cancel_download_entry() may erase from `ops`, which
    // would break the loop over it.
    std::vector<std::string> ids;
    for (const auto& [id, op] : table.ops) {
      if (op.tab == tab && !op.keep && !op.canceled) ids.push_back(id);
    }
    for (const auto& id : ids) {
      DownloadOp op;
      auto outcome = cancel_download_entry(table, id, &op);
      if (outcome == CancelOutcome::kMarked) marked.push_back(id);
      if (outcome == CancelOutcome::kTaken) taken.push_back(op.path);
      // The op is withdrawn even when its record has left the list; only listed ones are sent
      // below.
      if (auto* record = find_download(table, id)) {
        record->state = "canceled";
        changed.push_back(id);
      }
    }
  }
  // Finished files can be deleted right away. The marked ones are still being written, so their
  // transfer is stopped and ended() deletes the file.
  for (const auto& file : taken) delete_staged(file);
  for (const auto& id : marked) host_.stop_transfer(id);
  for (const auto& id : changed) emit_record(id);
}

// ---- Files the browser writes itself ----

std::expected<Downloads::SavedFile, std::string> Downloads::save(const std::string& tab, std::string_view name,
                                                                 std::string_view bytes) {
  auto place = folder();
  if (auto made = make_directories(place, 0755); !made) {
    return std::unexpected("cannot open " + place.string() + ": " + made.error().message);
  }
  auto path = claim_unique_download(place, name);
  if (!path) return std::unexpected(path.error());
  // A failed write removes the claimed file again and returns before anything is registered or
  // listed.
  if (auto written = write_claimed(*path, bytes); !written) return std::unexpected(written.error());
  if (options_.remember_saved_file) options_.remember_saved_file(*path);
  // The file is complete at this point, so the record starts as "done" with equal counts and needs
  // no entry in `ops` or `direct`.
  DownloadRecord record{.id = new_download_id(),
                        .tab = tab,
                        .name = path->filename().string(),
                        .path = path->string(),
                        .state = "done",
                        .received = bytes.size(),
                        .total = bytes.size(),
                        .started_at = now_unix_ms()};
  {
    auto guard = state_.lock();
    // If the tab is unknown, the file is still listed, with an empty URL and no session.
    if (auto info = host_.download_tab(tab)) {
      record.url = info->url;
      record.session = info->session;
    }
    push_download(state_.stores().downloads, record);
  }
  events_->emit("browser:download-item", download_item(record));
  return SavedFile{*path, record.id, bytes.size()};
}

}  // namespace q7::browser
