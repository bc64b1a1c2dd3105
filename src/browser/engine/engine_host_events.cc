// `BrowserEngine`'s answers to the tab host: tab events, and which navigations, loads and new windows
// it lets through.
#include <algorithm>

#include "browser/address/address.h"
#include "browser/address/url.h"
#include "browser/data/profile_history.h"
#include "browser/data/record_io.h"
#include "browser/data/settings.h"
#include "browser/data/tab_files.h"
#include "browser/engine/dialogs.h"
#include "browser/engine/engine.h"
#include "browser/engine/engine_internal.h"
#include "core/clock.h"
#include "util/runtime.h"

namespace q7::browser {

namespace {

// Turns what the tab host reports or asks about a tab into record changes, announcements and
// answers. An event first ends calls and waits that depended on the old page, then changes the
// tab's record under the state's lock, and the copied info is announced once the lock is released.
// Addresses meet two gates: one judges the address itself and the tab's offline emulation, the
// other keeps web app tabs to what their session allows. Opening a refused address elsewhere is
// spawned, so the gate can answer without waiting for it.
constexpr std::string_view kRefusalText = "q7 does not open this address in its browser";
constexpr std::string_view kOfflineText =
    "offline: this tab emulates no network (browser.emulate {offline: false}, or the Offline badge in its address "
    "bar)";
// In bytes. An address over this that is not browsable is never offered to another application; it
// is announced as blocked with `tooLong` set. One of exactly 8192 bytes is still offered.
constexpr size_t kTooLongAddress = 8192;

}  // namespace

// ---- Host events ----

void BrowserEngine::on_tab_event(const TabEvent& event) {
  using K = TabEventKind;
  const auto& id = event.tab;
  switch (event.kind) {
    case K::kPageMessage:
      handle_page_message(id, event.text, event.main_world);
      return;
    // Only the time is noted and nothing is announced: the record keeps the old page's address and
    // loading flag until a load starts.
    case K::kNavigationStarted: {
      auto guard = state_.lock();
      if (auto it = tables_->tabs.find(id); it != tables_->tabs.end()) it->second.navigation_pending_since = now_ms();
      return;
    }
    case K::kLoadStarted:
      calls_->end_calls(id, "the page navigated to " + event.url);
      {
        auto guard = state_.lock();
        // A reason left by an earlier load must not be read as this one's.
        if (auto it = tables_->tabs.find(id); it != tables_->tabs.end()) it->second.load_end_reason.reset();
      }
      break;
    case K::kCrashed:
      calls_->end_calls(id, std::string(kCrashText));
      release_load_waiters(id);
      break;
    case K::kLoadFinished:
    case K::kLoadFailed:
      release_load_waiters(id);
      break;
    default:
      break;
  }
  // After the tab's record shows the entry: a step through history that stayed in the page ends here.
  auto release_history_steps = [&] {
    if (event.kind == K::kSameDocument) release_load_waiters(id, true);
  };
  // Filled under the lock and used after it, so announcing and history run without the mutex held
  // here. A branch that returns inside the block announces nothing.
  std::optional<TabInfo> copy;
  {
    auto guard = state_.lock();
    auto it = tables_->tabs.find(id);
    if (it == tables_->tabs.end()) return;
    auto& tab = it->second;
    auto& info = tab.info;
    switch (event.kind) {
      case K::kLoadStarted:
      case K::kLoadFinished:
      case K::kLoadFailed:
      case K::kSameDocument:
        if (!event.url.empty()) info.url = shown_url(event.url);
        // A passkey notice belongs to its site: another origin's page drops it.
        if (info.passkey) {
          // With `passkey_page_origin` set, the page's origin decides, not the notice's: a notice
          // left by a frame of site B inside a page of site A stays while the page is on A. An
          // address that cannot be parsed drops the notice.
          auto now_at = parse_url(info.url);
          const auto& origin = tab.passkey_page_origin ? *tab.passkey_page_origin : info.passkey->origin;
          if (!now_at || now_at->origin() != origin) info.passkey.reset();
        }
        info.can_go_back = event.can_go_back;
        info.can_go_forward = event.can_go_forward;
        // A step inside the document changes only the address, the passkey notice and the history
        // buttons; the load state below stays.
        if (event.kind == K::kSameDocument) break;
        tab.navigation_pending_since.reset();
        info.loading = event.kind == K::kLoadStarted;
        info.crashed = false;
        info.load_error.reset();
        // A document that commits is the tab's latest load: a download that ended an earlier one is past.
        if (event.kind == K::kLoadStarted) tab.last_download_id.reset();
        if (event.kind != K::kLoadStarted) {
          // Failed loads count as well as finished ones: a caller that read 4 before the load sees
          // 5 once it has ended either way.
          ++tab.load_seq;
          tab.navigated_at = now_ms();
          // While the sleep service still counts the tab as waking, the flag stays for it to
          // settle.
          if (!sleep_->waking(id)) info.waking = false;
        }
        if (event.kind == K::kLoadFinished) {
          // What the stay-awake rules read of a finished navigation.
          auto now = now_ms();
          tab.has_edits = false;
          tab.frames_with_edits.clear();
          tab.asks_before_leaving = false;
          // Times are in ms and 0 means never. A post 9,999 ms before the finish marks the page as
          // a form's answer, one 10,000 ms before does not.
          tab.form_result = tab.last_post_at != 0 && now - tab.last_post_at < 10000;
          if ((tab.last_gesture_at != 0 && now - tab.last_gesture_at < 10000) ||
              (tab.last_user_use != 0 && now - tab.last_user_use < 10000)) {
            // A load soon after the user acted counts as opening the tab anew; one that comes
            // later by itself leaves the time alone.
            tab.opened_at = now;
          }
        }
        if (event.kind == K::kLoadFailed) info.load_error = event.text;
        break;
      case K::kTitle:
        info.title = event.text;
        break;
      case K::kCrashed:
        info.crashed = true;
        info.loading = false;
        tab.navigation_pending_since.reset();
        break;
      case K::kInspector:
        // Any text but "open" counts as closed. The tab's info is unchanged, so nothing is
        // announced.
        devtools_->set_inspector_open(id, event.text == "open");
        return;
      default:
        return;
    }
    copy = info;
  }
  emit_tab(*copy);
  release_history_steps();
  // Failed loads and steps inside a document record no visit here.
  if (event.kind == K::kLoadFinished) record_history_visit(id);
  if (event.kind == K::kTitle) note_history_title(id);
}

// Empty for an unknown tab as well as for one with nothing pending. A load's start or end and a
// crash clear the time; a step inside the document does not.
std::optional<uint64_t> BrowserEngine::navigation_pending_since(const std::string& tab) {
  auto guard = state_.lock();
  auto it = tables_->tabs.find(tab);
  return it == tables_->tabs.end() ? std::nullopt : it->second.navigation_pending_since;
}

// True only for a browsable address, and in an offline tab only when it is not http or https.
// Every refusal may also act: it can end the tab's load, pass the link on or announce the block.
// An unknown tab is judged by the address alone.
bool BrowserEngine::allow_navigation(std::string_view tab, std::string_view url) {
  std::vector<std::string> origins;
  bool offline = false;
  std::optional<TabInfo> info;
  {
    auto guard = state_.lock();
    origins = state_.stores().internal_origins;
    if (auto it = tables_->tabs.find(std::string(tab)); it != tables_->tabs.end()) {
      info = it->second.info;
      offline = info->emulation && info->emulation->offline;
    }
  }
  auto end_load = [&](std::string_view text) { end_tab_load(std::string(tab), std::string(text)); };
  if (is_browsable_address(url, origins)) {
    if (!offline) return true;
    std::string lower(url.substr(0, 8));
    for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (!lower.starts_with("http://") && !lower.starts_with("https://")) return true;
    // A refused address other than the tab's own leaves the tab's load alone.
    if (info && info->url == url) end_load(kOfflineText);
    return false;
  }
  // Comes before the external link check, so the load ends even when another application may take
  // the link.
  if (info && info->loading && info->url == url) end_load(kRefusalText);
  // A link for another application goes through the question flow instead of loading.
  if (info && url.size() <= kTooLongAddress && check_external_link(url)) {
    // The task owns copies of both strings, since the views may not outlive this call, and a weak
    // reference, so it does nothing if the engine is gone.
    spawn([self = weak_from_this(), tab = std::string(tab), url = std::string(url)] {
      if (auto engine = self.lock()) engine->links().open_external_link(tab, url);
    });
    return false;
  }
  options_.events->emit("browser:blocked",
                        Json{{"tab", tab}, {"tooLong", url.size() > kTooLongAddress}, {"url", shown_url(url)}});
  return false;
}

// A missing hook, an unknown tab, a tab outside an app session and a scheme other than http or
// https all give false, which lets the load stay in the tab.
bool BrowserEngine::page_load_leaves_app(std::string_view tab, std::string_view url) {
  if (!app_hooks_.session_allows) return false;
  auto info = tab_info(std::string(tab));
  if (!info || info->session.kind != SessionSpec::Kind::kApp) return false;
  auto parsed = parse_url(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return false;
  return !app_hooks_.session_allows(info->session, url);
}

bool BrowserEngine::allow_page_load(std::string_view tab, std::string_view url) {
  if (!page_load_leaves_app(tab, url)) return true;
  auto info = tab_info(std::string(tab));
  // The tab is looked up a second time and may have closed since the check; its load is then let
  // through.
  if (!info) return true;
  if (app_hooks_.open_outside) {
    // The task holds its own copies of the hook, the tab's info and the address, so it needs
    // neither the engine nor the tab's record later.
    spawn([open = app_hooks_.open_outside, tab = *info, url = std::string(url)] { open(tab, url); });
  }
  return false;
}

std::optional<DownloadTarget> BrowserEngine::download_starting(std::string_view tab, std::string_view url,
                                                               std::string_view suggested_name,
                                                               const std::optional<std::string>& again) {
  return downloads_->starting(tab, url, suggested_name, again);
}

void BrowserEngine::download_ended(const DownloadEnd& end) { downloads_->ended(end); }

void BrowserEngine::download_progress(std::string_view id, uint64_t received, std::optional<uint64_t> total) {
  downloads_->progress(id, received, total);
}

PermissionAnswer BrowserEngine::permission_requested(std::string_view tab, std::string_view kind) {
  return permissions_->requested(tab, kind);
}

PermissionState BrowserEngine::permission_state(std::string_view tab, std::string_view origin, std::string_view kind) {
  return permissions_->state(tab, origin, kind);
}

void BrowserEngine::new_window_requested(std::string_view tab, std::string_view url, bool gesture) {
  popups_->handle_new_window(std::string(tab), std::string(url), gesture, std::nullopt);
}

void BrowserEngine::on_new_window(const NewWindowRequest& request) {
  if (app_hooks_.new_window) app_hooks_.new_window(request);
}

}  // namespace q7::browser
