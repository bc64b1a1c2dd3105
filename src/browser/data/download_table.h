// The download list and the table of downloads still in progress: staged files waiting for the user's
// decision, kept ones still being written, and direct ones being written into the download folder.
//
// The table lives in `BrowserStores::downloads` and every function here expects the browser state's lock to
// be held; none touches the disk. `Downloads` (downloads.h) does the file work and sends the events
// outside the lock. Threads: any, under the lock.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/data/records.h"
#include "browser/data/store_records.h"
#include "util/json.h"

namespace q7::browser {

inline constexpr size_t kDownloadListMax = 100;
/// A download this soon after the tab's last gesture (or a grant) goes straight to the download folder.
inline constexpr uint64_t kDirectDownloadMs = 10000;
/// A tab with this many undecided staged downloads gets no more.
inline constexpr size_t kUndecidedDownloadsMax = 3;

/// One staged download: its file in `downloads-pending/<id>/` and the user's decision so far.
struct DownloadOp {
  std::string tab;
  std::string url;
  std::filesystem::path path;
  bool keep = false;
  bool finished = false;  // the engine has written the whole file
  bool canceled = false;  // discarded while the file was still being written
};

/// Where a starting download is written: the browser's id for it and the file, already created empty and
/// owned by the download (the web engine may write over that one file only).
struct DownloadTarget {
  std::string id;
  std::filesystem::path path;
};

/// How a download the browser gave a target ended.
struct DownloadEnd {
  std::string tab;
  std::string id;
  std::string url;
  bool ok = false;
  /// The transfer broke off (a network failure, not a cancel or a file error); it may be fetched again.
  bool broken_off = false;
};

struct DownloadTable {
  std::deque<DownloadRecord> records;  // newest first, at most `kDownloadListMax`
  std::map<std::string, DownloadOp> ops;
  /// Downloads written straight to their place (direct or fetched again): id → file.
  std::map<std::string, std::filesystem::path> direct;
};

/// 32 lowercase hexadecimal digits from the OS random source.
std::string new_download_id();
/// Puts `record` at the front and drops the oldest beyond the bound.
void push_download(DownloadTable& table, DownloadRecord record);
/// The first record with the id, or null.
DownloadRecord* find_download(DownloadTable& table, std::string_view id);
/// Whether a download of the tab still needs something: a record waiting for the user ("confirm") or still
/// running, or a staged file neither kept nor canceled. Keeps the tab awake.
bool tab_is_downloading(const DownloadTable& table, std::string_view tab);
/// Staged downloads of the tab neither kept nor canceled (finished or not).
size_t undecided_downloads(const DownloadTable& table, std::string_view tab);
/// `t` is not 0, not after `now`, and at most `kDirectDownloadMs` before it.
bool recent_moment(uint64_t t, uint64_t now);

enum class KeepOutcome { kGone, kMarked, kReady };
/// Marks the op kept; a finished op leaves the table into `ready`. Gone: no op, or it was canceled.
KeepOutcome keep_job(DownloadTable& table, std::string_view id, DownloadOp* ready);

enum class CancelOutcome { kNone, kMarked, kTaken };
/// Withdraws an undecided op: still being written → marked canceled (stays); finished → taken out into
/// `taken`. None for no op or a kept one.
CancelOutcome cancel_download_entry(DownloadTable& table, std::string_view id, DownloadOp* taken);

/// Takes out a kept op whose file is not finished; none otherwise.
std::optional<DownloadOp> take_kept_download(DownloadTable& table, std::string_view id);

/// Removes every record that is neither "confirm" nor "downloading"; answers the ids of the failed ones, in
/// list order.
std::vector<std::string> clear_finished(DownloadTable& table);

/// Why the record cannot be resumed, or none.
std::optional<std::string> resume_refusal(const DownloadRecord& record);

struct TabSessionEntry {
  SessionSpec session;
  std::string tab;
  bool asleep = false;
};
/// The download's own tab when open and awake, else an awake tab of the same (non-clean) session.
std::optional<std::string> pick_resume_tab(const std::vector<TabSessionEntry>& entries, const DownloadRecord& record);

/// The "browser:download" payload: keys in order id, [name], path, state, tab, url; null for a missing id or
/// path.
OrderedJson download_event(const std::optional<std::string>& id, const std::optional<std::string>& name,
                           const std::optional<std::string>& path, std::string_view state, std::string_view tab,
                           std::string_view url);
/// The record as "browser:download-item" carries it.
OrderedJson download_item(const DownloadRecord& record);

}  // namespace q7::browser
