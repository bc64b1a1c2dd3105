// The engine's side of sleep and wake: what the tab records give the sleep service and how it changes them.
#include "browser/data/tab_files.h"
#include "browser/engine/engine_internal.h"

namespace q7::browser {

// Gives the sleep service its view of the tab records and makes the changes that sleeping and
// waking need. For sleep, the page's address and state bytes are kept in the record and the record
// is marked asleep; for waking, the record is turned into the settings of a new view, and a later
// call reports whether that view was built. Methods that read the tables directly need the state's
// lock held by the caller. Most results are copies, but the look returned here points into the
// record, so its `info` must not be used after the lock is released. Lookups with `at` throw on an
// unknown tab, so those callers must know it exists.
std::optional<SleepLook> BrowserEngine::ServiceHosts::sleep_look(const std::string& tab) {
  auto it = engine_.tables_->tabs.find(tab);
  if (it == engine_.tables_->tabs.end()) return std::nullopt;
  const auto& record = it->second;
  return SleepLook{.info = &record.info,
                   .shown = record.shown,
                   .hidden_since = record.hidden_since,
                   .shown_at = record.visibility_changed_at,
                   .last_active = record.last_active,
                   .last_page_call_at = record.last_page_call_at,
                   .load_became_download = record.last_download_id.has_value()};
}

std::vector<std::string> BrowserEngine::ServiceHosts::tab_order() { return engine_.tables_->order; }

// Gathers facts and decides nothing. For an unknown tab the facts keep their defaults, `now`
// included.
KeepAwakeFacts BrowserEngine::ServiceHosts::awake_facts(const std::string& tab, uint64_t now,
                                                        const KeepAwakeSettings& settings) {
  KeepAwakeFacts f;
  auto it = engine_.tables_->tabs.find(tab);
  if (it == engine_.tables_->tabs.end()) return f;
  const auto& record = it->second;
  const auto& info = record.info;
  f.now = now;
  // This time also moves when a tab is hidden, as `show_asleep` does, so for a hidden tab it can
  // be the moment of hiding.
  f.shown_at = record.visibility_changed_at;
  f.opened_at = record.opened_at;
  f.agent_used_at = record.last_agent_action;
  f.on_screen = record.shown;
  // Text typed in a sub-frame counts like text in the page itself.
  f.unsent_text = record.has_edits || !record.frames_with_edits.empty();
  f.form_result = record.form_result;
  f.downloading = tab_is_downloading(engine_.state_.stores().downloads, info.id);
  f.inspector_open = engine_.devtools_->inspector_open(info.id);
  f.awaiting_answer = info.dialog.has_value();
  // The test is whether the tab has a pop-up, not what the pop-up is for.
  f.sign_in_window = engine_.popups_->tab_has_popup(info.id);
  f.kept_awake = info.keep_awake;
  f.keep_awake_site = is_keep_awake_site(info.url, settings.sites);
  f.web_app = info.session.kind == SessionSpec::Kind::kApp;
  f.asks_before_leaving = record.asks_before_leaving;
  f.dev_server = is_dev_server_address(info.url);
  f.dev_servers_awake = settings.dev_servers_awake;
  f.clean_session = info.session.kind == SessionSpec::Kind::kClean;
  f.pinned = info.pinned;
  return f;
}

// Brings the record up to date with the live page and returns what there is to save. An empty
// address keeps the one already recorded.
std::optional<SleepCapture> BrowserEngine::ServiceHosts::keep_live_state(const std::string& tab,
                                                                         const std::optional<std::string>& bytes,
                                                                         const std::string& address, uint64_t at) {
  auto it = engine_.tables_->tabs.find(tab);
  if (it == engine_.tables_->tabs.end()) return std::nullopt;
  auto& record = it->second;
  if (!address.empty()) record.info.url = shown_url(address);
  // Missing, empty or oversized bytes leave the earlier ones in place, so the capture below may
  // carry an older state.
  if (bytes && !bytes->empty() && bytes->size() <= kMaxStateBytes) record.state_bytes = bytes;
  // Set after the address above, so that waking loads the page the tab was last on.
  record.restore_url = record.info.url;
  const auto& info = record.info;
  SleepCapture capture{.record = SavedTab{.id = info.id,
                                          .url = info.url,
                                          .title = info.title,
                                          .session = info.session,
                                          .saved_at = at,
                                          .agent = info.opened_by == "agent",
                                          .pinned = info.pinned},
                       .bytes = record.state_bytes,
                       .clean = info.session.kind == SessionSpec::Kind::kClean};
  // A larger icon is left out of the saved record but stays in the tab's info.
  if (info.favicon && info.favicon->size() <= 4096) capture.record.favicon = info.favicon;
  return capture;
}

// Clears what needs a live page, such as loading, a dialog and sound, and returns the info to
// announce, or nothing for an unknown tab.
std::optional<TabInfo> BrowserEngine::ServiceHosts::mark_asleep(const std::string& tab, uint64_t at) {
  auto it = engine_.tables_->tabs.find(tab);
  if (it == engine_.tables_->tabs.end()) return std::nullopt;
  auto& record = it->second;
  record.info.asleep = true;
  record.info.waking = false;
  record.info.loading = false;
  record.info.crashed = false;
  record.info.dialog.reset();
  record.hold.dialogs_under.clear();
  record.info.audible = false;
  record.shown = false;
  // Sleeping counts as a save, so the address is not seen as changed by `take_unsaved_tabs` after
  // waking.
  record.saved_at = at;
  record.saved_url = record.info.url;
  // A tab hidden at 1,000 and put to sleep at 5,000 keeps 1,000; only one without a hidden time
  // gets the time of sleep.
  if (!record.hidden_since) record.hidden_since = at;
  return record.info;
}

// The store is checked before anything changes, so a refusal leaves the record as it was. On
// success the tab is both asleep and waking until `end_wake`.
std::expected<WakeStart, std::string> BrowserEngine::ServiceHosts::start_wake(const std::string& tab) {
  auto& record = engine_.tables_->tabs.at(tab);
  if (record.store.key.empty()) return std::unexpected("tab " + tab + " cannot wake (no store)");
  record.info.waking = true;
  auto& stores = engine_.state_.stores();
  auto context = engine_.state_.store_context_copy();
  // Without this capability the wake loads the address alone: no bytes are handed over and no disk
  // read is asked for.
  bool keeps_state = engine_.capabilities_.state_bytes;
  const auto& info = record.info;
  // Bytes in memory win over the disk: `read_disk` is set only when the record holds none, and
  // never for a clean session.
  return WakeStart{
      .spec = TabViewSpec{.tab_id = tab,
                          .window = info.window,
                          .url = record.restore_url.empty() ? info.url : record.restore_url,
                          .store = record.store,
                          .data_folder = store_data_folder(context, record.store.key),
                          .cache_folder = engine_.options_.cache_dir / "webkit" / record.store.container_name,
                          .nonce = record.nonce,
                          .internal_origins = stores.internal_origins,
                          .scope = info.scope,
                          .restore_state = keeps_state ? record.state_bytes : std::nullopt,
                          .page_config = engine_.devtools_->page_config_script(tab, info.emulation),
                          .user_agent = emulated_user_agent(info.emulation)},
      .read_disk = !record.state_bytes && info.session.kind != SessionSpec::Kind::kClean && keeps_state};
}

// A built view ends the sleep but leaves `waking` set, which the end of its load clears later.
// Without a view the tab stays asleep and only `waking` goes, so another wake can start.
TabInfo BrowserEngine::ServiceHosts::end_wake(const std::string& tab, bool built, const std::string& window) {
  auto& info = engine_.tables_->tabs.at(tab).info;
  if (built) {
    info.asleep = false;
    // Set at once, so the tab shows as loading before the view's first load event arrives.
    info.loading = true;
    info.window = window;
  } else {
    info.waking = false;
  }
  return info;
}

// Notes that a sleeping tab was shown or hidden. The info comes back only when the tab moved to
// another window; other changes return nothing.
std::optional<TabInfo> BrowserEngine::ServiceHosts::show_asleep(const ShowArgs& args, const std::string& window,
                                                                uint64_t now) {
  auto& record = engine_.tables_->tabs.at(args.id);
  if (args.visible) {
    record.shown = true;
    record.hidden_since.reset();
    record.visibility_changed_at = now;
    if (args.focus) engine_.tables_->focused = args.id;
    if (record.info.window != window) {
      record.info.window = window;
      return record.info;
    }
  } else if (record.shown && args.reason != "covered") {
    // A tab that is merely covered still counts as shown, and one already hidden keeps its first
    // hidden time.
    record.shown = false;
    record.hidden_since = now;
    record.visibility_changed_at = now;
  }
  return std::nullopt;
}

std::optional<TabInfo> BrowserEngine::ServiceHosts::note_media(const std::string& tab, const TabMediaSample& media) {
  auto& info = engine_.tables_->tabs.at(tab).info;
  // A sample equal to the last one returns nothing, so the caller can tell that there is no
  // change.
  if (info.camera == media.camera && info.microphone == media.microphone && info.audible == media.audible) {
    return std::nullopt;
  }
  info.camera = media.camera;
  info.microphone = media.microphone;
  info.audible = media.audible;
  return info;
}

// Stores the bytes as given. Once they are there, even empty ones, `start_wake` no longer asks for
// a disk read. A tab that is gone is ignored.
void BrowserEngine::ServiceHosts::keep_view_bytes(const std::string& tab, std::string bytes) {
  if (auto it = engine_.tables_->tabs.find(tab); it != engine_.tables_->tabs.end())
    it->second.state_bytes = std::move(bytes);
}

// Choosing a tab also marks it as saved, so the caller must save each returned tab: it is not due
// again for five minutes.
std::vector<std::string> BrowserEngine::ServiceHosts::take_unsaved_tabs(uint64_t now) {
  std::vector<std::string> due;
  for (auto& [id, tab] : engine_.tables_->tabs) {
    // A shown tab counts as changed even at the same address, because its page may have changed
    // without a navigation.
    bool dirty = tab.info.url != tab.saved_url || tab.shown;
    // Due from 300,000 ms on: saved at 1,000,000, a tab is due at 1,300,000. A tab never saved has
    // 0 and is due at once. Sleeping tabs and clean sessions are passed over.
    if (!tab.info.asleep && dirty && now - tab.saved_at > 299'999 &&
        tab.info.session.kind != SessionSpec::Kind::kClean) {
      tab.saved_at = now;
      tab.saved_url = tab.info.url;
      due.push_back(id);
    }
  }
  return due;
}

// The given change sees only the tab's info; the agent hold that `change_tab` also passes is not
// handed on.
bool BrowserEngine::ServiceHosts::change_tab_info(const std::string& tab, const std::function<bool(TabInfo&)>& change) {
  return engine_.change_tab(tab, [&change](TabInfo& info, TabAgentHold&) { return change(info); });
}

// Pending calls get the given error and load waits are released before the announcement, since a
// sleeping tab has no page to answer them.
void BrowserEngine::ServiceHosts::tab_slept(const TabInfo& tab, const std::string& call_error) {
  engine_.calls_->end_calls(tab.id, call_error);
  engine_.release_load_waiters(tab.id);
  engine_.emit_tab(tab);
}

}  // namespace q7::browser
