// Downloads of browser tabs: the start (direct, staged or refused), progress, the end, keep, cancel, discard,
// resume, the list and its clearing, and files the browser writes into the download folder itself. Built by
// the engine and reached as `engine.downloads()`; it reaches the tabs only through `DownloadHost`.
//
// A download goes straight to the download folder only when the user acted in its tab a moment before;
// anything else a page starts waits in `downloads-pending/<id>/` for the user's decision. Every file is created
// here (cleaned name, O_EXCL, no links followed) before the web engine writes it, and moved without replacing
// anything.
//
// Threads: `starting`, `progress` and `ended` run on the main thread (the host's reports); the rest off it.
// The table lives in the browser state's stores, guarded by its mutex, which is held for table steps only,
// never across file work, a host call or an event.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/data/download_table.h"
#include "browser/data/state.h"
#include "core/command.h"

namespace q7::browser {

/// What downloads ask of the tabs; the engine implements it.
class DownloadHost {
 public:
  virtual ~DownloadHost() = default;
  /// The tab's record; none for an unknown tab. REQUIRES: the state's lock.
  virtual std::optional<TabInfo> download_tab(const std::string& tab) = 0;
  /// Whether a download the tab starts now goes straight to the folder: the user acted in it a moment ago, or
  /// sent it somewhere (that grant is used up here). REQUIRES: the state's lock.
  virtual bool take_direct_download(const std::string& tab, uint64_t now) = 0;
  /// Download `id` of the tab is listed: a load of the tab it ended ends, and the tab settles a moment later.
  /// The lock is not held.
  virtual void download_started(const std::string& tab, const std::string& id) = 0;
  /// Every open tab's session and sleep. REQUIRES: the state's lock.
  virtual std::vector<TabSessionEntry> tab_sessions() = 0;
  /// Stops the transfer of download `id` on the main thread; does not wait.
  virtual void stop_transfer(const std::string& id) = 0;
  /// Fetches `url` again through the tab's view as download `id`; waits for the main thread.
  virtual std::expected<void, std::string> fetch_again(const std::string& tab, const std::string& url,
                                                       const std::string& id) = 0;
  /// The download that ended the tab's latest load, when that load's number is past `mark`. REQUIRES: the lock.
  virtual std::optional<std::string> download_ending_load(const std::string& tab, uint64_t mark) = 0;
};

struct DownloadOptions {
  /// The folder downloads go to; empty: `downloads` in the browser data folder.
  std::function<std::filesystem::path()> folder;
  /// Records a file the browser saved in the open-files registry (blocking file work). Empty: nothing.
  std::function<void(const std::filesystem::path&)> remember_saved_file;
};

class Downloads {
 public:
  Downloads(BrowserState& state, std::shared_ptr<EventSink> events, DownloadHost& host, DownloadOptions options)
      : state_(state), events_(std::move(events)), host_(host), options_(std::move(options)) {}

  /// A tab's page starts a download (main thread); `again` names the failed download it fetches anew. None
  /// refuses it.
  std::optional<DownloadTarget> starting(std::string_view tab, std::string_view url, std::string_view suggested,
                                         const std::optional<std::string>& again);
  void ended(const DownloadEnd& end);
  /// Bytes received so far and the size the server announced (main thread): the record follows at once, and
  /// "browser:download-item" tells of it at most every 250 ms.
  void progress(std::string_view id, uint64_t received, std::optional<uint64_t> total);

  /// A copy of the list, newest first; the record of `id`, if listed.
  std::vector<DownloadRecord> list();
  std::optional<DownloadRecord> find(std::string_view id);
  /// {id, name, state} of the download that ended a load of the tab after its load number `mark`, or none.
  std::optional<Json> tab_download_since(const std::string& tab, uint64_t mark);
  /// Drops the records neither waiting nor running (and the partial files of failed ones), then sends
  /// "browser:downloads-cleared".
  void clear();
  /// Lets a staged download go ahead: moved into place now when complete, else when it ends.
  /// Error "this download is gone".
  std::expected<void, std::string> keep(const std::string& id);
  /// Stops a running download or withdraws a staged one; ended ones stay. Error "this download is gone".
  std::expected<void, std::string> cancel(const std::string& id);
  /// Withdraws an undecided staged download; anything else is left alone.
  void discard(const std::string& id);
  /// Fetches a failed download again through an awake tab of its session, under the same record.
  std::expected<void, std::string> resume(const std::string& id);
  /// A closing tab withdraws its undecided staged downloads.
  void drop_tab(const std::string& tab);

  struct SavedFile {
    std::filesystem::path path;
    std::string download;
    uint64_t bytes = 0;
  };
  /// Writes `bytes` under the first free form of `name` in the download folder (claimed, never replacing a file
  /// or following a link) and lists it. Errors: "cannot open <folder>: <why>", "cannot write <path>: <why>".
  std::expected<SavedFile, std::string> save(const std::string& tab, std::string_view name, std::string_view bytes);

 private:
  std::filesystem::path folder();
  std::optional<DownloadTarget> restart(const std::string& id, std::string_view tab, std::string_view name);
  void move_into_place(const std::string& id, const std::string& tab, const std::string& url,
                       const std::filesystem::path& staged);
  /// Sends the record of `id` as it stands, when it is still listed.
  void emit_record(const std::string& id);
  void end_direct(const DownloadEnd& end, const std::filesystem::path& file);

  BrowserState& state_;
  std::shared_ptr<EventSink> events_;
  DownloadHost& host_;
  DownloadOptions options_;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> last_progress_;  // main thread only
};

}  // namespace q7::browser
