// The engine-neutral tab host: what the browser needs from a web engine to show tabs, and what the engine
// reports back.
//
// The window shell implements `TabHost` on its web engine (src/shell/gtk); tests and `q7-harness` use the
// recording `FakeTabHost` (shell/fake_tab_host.h). The browser area turns requests into host calls and host
// events into tab records; it chooses its refusals from `capabilities()`, never from the kind of host.
//
// Threads: every `TabHost` method and every `TabEventSink` call runs on the main thread. The host never calls
// the sink while inside one of its own methods' callers' locks; the sink may call back into the host.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/data/cookie_jar.h"
#include "browser/data/downloads.h"
#include "browser/data/records.h"
#include "browser/data/site_permissions.h"
#include "browser/data/stores.h"
#include "browser/devtools/devtools.h"
#include "browser/devtools/printer.h"
#include "browser/devtools/snapshots.h"
#include "browser/engine/dialogs.h"

namespace q7::browser {

/// What a host can do beyond showing pages; the browser refuses the rest.
struct TabCapabilities {
  bool snapshots = false;        // pictures of a page's content
  bool pdf = false;              // printing a page to PDF
  bool mhtml = false;            // saving a page as one archive file
  bool cookies = false;          // reading and writing a store's cookies
  bool dialogs = false;          // answering script dialogs from outside the page
  bool native_input = false;     // trusted key and pointer input
  bool frames = false;           // page calls in frames other than the main one
  bool content_filters = false;  // compiled content-blocking lists
  bool state_bytes = false;      // the web view's own state to save and restore
  bool process_ids = false;      // the process id of a tab's page
  // Page audits.
  bool audit = false;  // accessibility audits in a script world of their own
};

/// Everything a host needs to build one tab's web view.
struct TabViewSpec {
  std::string tab_id;
  std::string window;  // the application window that shows the tab
  std::string url;     // the resolved address to load first
  ResolvedStore store;
  /// The folder of the store's persistent data and of its cache; unused for an in-memory store.
  std::filesystem::path data_folder;
  std::filesystem::path cache_folder;
  /// The page channel's secret: only calls that carry it reach the page helper.
  std::string nonce;
  std::vector<std::string> internal_origins;
  std::optional<NavScope> scope;
  std::optional<std::string> restore_state;
  /// A web app's page script: runs at document start in the page's own world of the top frame, after the
  /// helper. Its presence makes the tab a web-app page, whose new-window requests reach the sink.
  std::optional<std::string> app_script;
  /// The tab's settings for each new document of its top frame (emulation, routes), as a page-world script
  /// that runs at document start after the capture script; none: nothing to hand over.
  std::optional<std::string> page_config;
  /// The user agent the view sends; none: the engine's own.
  std::optional<std::string> user_agent;
};

/// Where and whether a tab's view shows, in logical pixels of the window's client area.
struct TabPlacement {
  std::optional<TabRect> rect;
  std::optional<TabRect> clip;
  std::string window;
  bool visible = false;
  bool focus = false;
  /// Hidden for a moment under interface content (a dialog, a menu): a page that had the keyboard takes it back
  /// when it is shown again.
  bool covered = false;
};

enum class TabEventKind {
  kNavigationStarted,  // the tab's page asked the network for a new document (`url`): a page or a download follows
  kLoadStarted,        // a new document begins to load (`url`)
  kLoadFinished,       // the navigation completed (`url`)
  kLoadFailed,         // the load ended with an error (`url`, `text`)
  kSameDocument,       // the address changed without a load (`url`)
  kTitle,              // the title changed (`text`)
  kPageMessage,        // a page posted `text`; `main_world` for the untrusted page-world channel
  kCrashed,            // the page's web process ended
  kCloseRequest,       // the page asked to close its window
  kInspector,          // the developer tools opened (`text` "open") or closed ("closed")
};

struct TabEvent {
  TabEventKind kind = TabEventKind::kLoadStarted;
  std::string tab;
  std::string url;
  std::string text;
  bool can_go_back = false;
  bool can_go_forward = false;
  bool main_world = false;
};

/// A web-app page's request for a new window (script or a link with a target), as the host reports it.
struct NewWindowRequest {
  std::string tab;  // the tab whose page asked
  std::string url;  // may be empty or "about:blank"
  bool user_gesture = false;
};

/// A live view's page: the process that runs it and what it does with sound and capture.
struct TabMediaSample {
  std::string tab;
  std::optional<uint32_t> pid;
  std::optional<std::string> camera;      // "on" or "muted" while the page captures
  std::optional<std::string> microphone;  // "on" or "muted" while the page captures
  bool audible = false;
  bool full_screen = false;
  bool operator==(const TabMediaSample&) const = default;
};

/// Where a host reports; implemented by the browser engine.
class TabEventSink {
 public:
  virtual ~TabEventSink() = default;
  virtual void on_tab_event(const TabEvent& event) = 0;
  /// Asked before every navigation of every frame; false cancels it.
  virtual bool allow_navigation(std::string_view tab, std::string_view url) = 0;
  /// Asked when a load of the tab's own document (never a frame's) starts or is redirected; false stops it and
  /// the page that is shown stays.
  virtual bool allow_page_load(std::string_view /*tab*/, std::string_view /*url*/) { return true; }
  /// Whether a load of the tab's own document at `url` would leave its web app (asked before any request, with
  /// no effect of its own; `allow_page_load` then opens such an address outside).
  virtual bool page_load_leaves_app(std::string_view /*tab*/, std::string_view /*url*/) { return false; }
  /// A tab's page starts a download of `url` under the name the server or page suggests; `again` names the
  /// download this one fetches anew (a resume). None cancels the download.
  virtual std::optional<DownloadTarget> download_starting(std::string_view /*tab*/, std::string_view /*url*/,
                                                          std::string_view /*suggested_name*/,
                                                          const std::optional<std::string>& /*again*/) {
    return std::nullopt;
  }
  /// A download that got a target ended (once per target).
  virtual void download_ended(const DownloadEnd& /*end*/) {}
  /// A download that got a target has `received` bytes so far of `total` (none: the server gave no size).
  virtual void download_progress(std::string_view /*id*/, uint64_t /*received*/, std::optional<uint64_t> /*total*/) {}
  /// A tab's page asks for a permission of `kind` ("microphone", "camera", "geolocation", "notifications",
  /// "clipboard-read", "display-capture", "media-key-system-access", "pointer-lock", "other"); answered at once.
  virtual PermissionAnswer permission_requested(std::string_view /*tab*/, std::string_view /*kind*/) {
    return PermissionAnswer::kDeny;
  }
  /// A tab's page asks for a new window of `url` (`gesture`: the engine saw the user's action). The host
  /// never opens one itself; the browser opens a tab, hands the link over or blocks it.
  virtual void new_window_requested(std::string_view /*tab*/, std::string_view /*url*/, bool /*gesture*/) {}
  /// The state a page of `origin` in the tab sees for `kind` without asking.
  virtual PermissionState permission_state(std::string_view /*tab*/, std::string_view /*origin*/,
                                           std::string_view /*kind*/) {
    return PermissionState::kPrompt;
  }
  /// A web-app page asks for a new window. The window opens only when the answer builds a pop-up through the
  /// shell's pop-up host while this call runs; otherwise the request is denied.
  virtual void on_new_window(const NewWindowRequest& /*request*/) {}

  // ---- Page dialogs ----
  /// A page of the tab waits on a dialog the host holds; `dialog.id` is the host's and never used twice. It
  /// stays open until `page_dialog_closed` names it (answered by anyone, or gone with its page).
  virtual void page_dialog_opened(std::string_view /*tab*/, const PageDialog& /*dialog*/) {}
  virtual void page_dialog_closed(std::string_view /*tab*/, uint64_t /*id*/) {}
};

/// A sub-frame's answer to one call: its envelope as JSON text ({ok, value} or {ok: false, error}), or why the
/// call could not be handed to the frame.
using FrameCallDone = std::function<void(std::expected<std::string, std::string>)>;

// ---- Content blocking and page audits ----
/// One compiled list of content rules (WebKit's content-blocker JSON) under the name it is installed by.
struct ContentRuleList {
  std::string id;
  std::string json;
};
/// Asked as each load of a tab's own document starts (and at each redirect): whether its loads are filtered.
using ContentFilterChoice = std::function<bool(std::string_view tab, std::string_view url)>;
/// Once every list is compiled or refused: the error of each list that could not be installed, by id.
using ContentRulesDone = std::function<void(std::map<std::string, std::string> errors)>;
/// The HTTPS upgrade's switches: whether it is on, the sites switched off (as stored: each covers its hosts
/// below), and the stores (tab sessions) whose profile has blocking off.
struct HttpsUpgradeSwitches {
  bool on = false;
  std::vector<std::string> off_sites;
  std::vector<std::string> off_stores;
  bool operator==(const HttpsUpgradeSwitches&) const = default;
};

// ---- Native input ----
// One step of trusted input for a tab's view, in CSS px of the page's top viewport (the host scales by the
// view's zoom). The view takes the keyboard focus of its window for key steps and `kRestore` gives it back,
// with the clipboard a paste replaced; the pointer of the screen never moves and no window is raised.
struct NativeInputStep {
  // kChoose arms the view: the next pop-up menu of a select it opens picks the item labelled `text` (the
  // `count`-th of that label, from 0) instead of showing; kRestore disarms it. kInsert of "\n" is a line break.
  // kLend lends the view the keyboard focus as key steps do (before a click that would take it), until kRestore.
  // kKeepFocus ends a lending as kRestore does but leaves the keyboard focus in the view (after typing, the field
  // keeps it as it does for a person, so that what opens on focus stays open).
  enum class Kind { kMove, kDown, kUp, kScroll, kKey, kText, kInsert, kPaste, kRestore, kChoose, kLend, kKeepFocus };
  enum Modifier : uint32_t { kShift = 1, kControl = 2, kAlt = 4, kMeta = 8 };
  Kind kind = Kind::kMove;
  double x = 0, y = 0;
  int button = 1;  // 1 left, 2 middle, 3 right
  int count = 1;   // the press's place in a run of clicks (2: the second of a double click)
  uint32_t modifiers = 0;
  double dx = 0, dy = 0;  // scroll, CSS px
  std::string key;        // kKey: a DOM key name ("Enter", "ArrowDown", "a")
  std::string text;       // kText (typed key by key), kInsert (the editing command), kPaste (through the clipboard)
};

// ---- PDF, printing and web archives ----

class TabHost {
 public:
  virtual ~TabHost() = default;

  virtual TabCapabilities capabilities() const = 0;
  /// The sink lives longer than the host's last event; null stops events.
  virtual void set_sink(TabEventSink* sink) = 0;

  /// Builds the view and starts loading `spec.url`. Error "no window <label>" when the window is not open.
  virtual std::expected<void, std::string> create_view(const TabViewSpec& spec) = 0;
  /// Destroys the view; an unknown id does nothing.
  virtual void drop_view(std::string_view tab) = 0;
  virtual bool has_view(std::string_view tab) const = 0;
  /// The window that holds the view.
  virtual std::optional<std::string> view_window(std::string_view tab) const = 0;
  /// The address the view shows now, empty when it cannot tell.
  virtual std::string current_address(std::string_view tab) const = 0;

  virtual std::expected<void, std::string> load(std::string_view tab, std::string_view url) = 0;
  /// "back", "forward", "reload", "hardReload" (reload bypassing the cache), "stop".
  virtual std::expected<void, std::string> go(std::string_view tab, std::string_view what) = 0;
  /// Moves the view into `placement.window` first when it lives elsewhere and the placement is visible. A view
  /// that hides with the keyboard gives it to the window's interface.
  /// Errors: "no window <label>", "no tab <id>".
  virtual std::expected<void, std::string> place(std::string_view tab, const TabPlacement& placement) = 0;
  /// Hides or shows again the views of `ids` that live in `window`; others are skipped.
  virtual void set_hidden(std::string_view window, const std::vector<std::string>& ids, bool hidden) = 0;
  /// Runs one line of script in the page helper's isolated world of the tab's main frame.
  virtual void run_script(std::string_view tab, std::string_view script, ScriptDone done) = 0;
  /// Runs a script in the page's own world (capture, emulation, tests); its value is untrusted.
  virtual void run_page_script(std::string_view tab, std::string_view script, ScriptDone done) = 0;
  /// One sample per live view.
  virtual std::vector<TabMediaSample> sample_views() const = 0;
  /// The view's own state (its back and forward list) as bytes to rebuild it from; none without the
  /// `state_bytes` capability or a view.
  virtual std::optional<std::string> view_state(std::string_view tab) const = 0;
  /// Mutes or unmutes the page's sound, camera or microphone, each only when given.
  virtual void set_muted(std::string_view tab, std::optional<bool> audio, std::optional<bool> camera,
                         std::optional<bool> microphone) = 0;
  /// Releases what the host keeps for a store (its web context) once no tab uses it.
  virtual void drop_store(std::string_view key) = 0;

  /// Clears every kind of site data the store's web context holds (cookies, storage, caches); `done` runs
  /// on the main thread when it is through. Without a context for the key, `done` runs at once.
  virtual void clear_store_data(std::string_view /*key*/, std::function<void()> done) { done(); }
  /// Stops a running download the browser gave a target; its end is reported as failed. Unknown ids do
  /// nothing.
  virtual void cancel_download(std::string_view /*id*/) {}
  /// Fetches `url` again as a download through the tab's view; its start names `again`.
  virtual std::expected<void, std::string> download_again(std::string_view /*tab*/, std::string_view /*url*/,
                                                          std::string_view /*again*/) {
    return std::unexpected("downloads are not available in this version of q7");
  }
  /// A trusted left click at (x, y) of the tab's view, as the window system delivers one (tests).
  virtual std::expected<void, std::string> TEST_click(std::string_view /*tab*/, double /*x*/, double /*y*/) {
    return std::unexpected("clicks are not available in this version of q7");
  }
  /// A trusted key press and release in the tab's view, as the window system delivers them; `accelerator` in
  /// GTK's form ("<Control>d") (tests).
  virtual std::expected<void, std::string> TEST_key(std::string_view /*tab*/, std::string_view /*accelerator*/) {
    return std::unexpected("keys are not available in this version of q7");
  }
  /// Replaces the script that hands each new document of the tab its settings (`TabViewSpec::page_config`).
  virtual void set_page_config(std::string_view /*tab*/, const std::optional<std::string>& /*script*/) {}
  /// The user agent of the view's later loads; none: the engine's own.
  virtual void set_user_agent(std::string_view /*tab*/, const std::optional<std::string>& /*agent*/) {}
  /// Opens or closes the view's developer tools. Error "no tab <id>".
  virtual std::expected<void, std::string> show_inspector(std::string_view /*tab*/, bool /*open*/) {
    return std::unexpected("developer tools are not available in this version of q7");
  }
  /// Sets the view's zoom factor (1: 100 %). Error "no tab <id>".
  virtual std::expected<void, std::string> set_zoom(std::string_view /*tab*/, double /*factor*/) {
    return std::unexpected("zoom is not available in this version of q7");
  }
  /// The bytes of the document the view shows, as the server sent them.
  virtual void main_resource(std::string_view /*tab*/, MainResourceDone done) { done(std::nullopt); }
  /// Gives the keyboard focus back to the interface view of the window (out of any tab's page).
  virtual void focus_interface(std::string_view /*window*/) {}
  /// Moves the view into another open window without showing it. Errors: "no window <label>", "no tab <id>".
  virtual std::expected<void, std::string> move_view(std::string_view /*tab*/, std::string_view /*window*/) {
    return std::unexpected("moving tabs is not available in this version of q7");
  }

  // ---- Cookies of a tab's store (the `cookies` capability) ----
  /// Every cookie of the store the tab's view uses, values included: the browser decides what an agent sees.
  virtual void store_cookies(std::string_view /*tab*/, CookiesDone done) {
    done(std::unexpected("reading cookies is not available in this version of q7"));
  }
  /// Writes `cookies` into the tab's store, each replacing the one of the same name, domain and path.
  virtual void add_store_cookies(std::string_view /*tab*/, std::vector<CookieRecord> /*cookies*/,
                                 CookieWriteDone done) {
    done(std::unexpected("writing cookies is not available in this version of q7"));
  }
  /// Deletes the cookies of the tab's store with the name, domain and path of each of `cookies`.
  virtual void delete_store_cookies(std::string_view /*tab*/, std::vector<CookieRecord> /*cookies*/,
                                    CookieWriteDone done) {
    done(std::unexpected("deleting cookies is not available in this version of q7"));
  }

  // ---- Page pictures (the `snapshots` capability) ----
  /// A picture of the tab's page; `done` runs on the main thread, perhaps before this returns.
  virtual void snapshot(std::string_view /*tab*/, const SnapshotRequest& /*request*/, SnapshotDone done) {
    done(std::unexpected(std::string("page screenshots are not available in this version of q7")));
  }
  /// Puts a picture (PNG bytes) on the clipboard of the window's display.
  virtual std::expected<void, std::string> copy_picture(std::string_view /*window*/, std::string_view /*png*/) {
    return std::unexpected("copying pictures is not available in this version of q7");
  }

  // ---- Cross-origin frames and scripts in worlds of their own (`frames`) ----
  /// Whether the sub-frame an ancestor probed with `probe` has named itself to the host.
  virtual bool frame_answered(std::string_view /*tab*/, std::string_view /*probe*/) const { return false; }
  /// Hands one call (JSON text {op, args}) to the helper of the sub-frame probed with `probe`; the frame
  /// takes it when it next waits for work, and `done` gets its answer.
  virtual void call_frame(std::string_view /*tab*/, std::string_view /*probe*/, std::string_view /*call*/,
                          FrameCallDone done) {
    done(std::unexpected(std::string("frames other than the page's own are not available in this version of q7")));
  }
  /// Runs `expression` in the tab's main frame, or with a probe in that sub-frame: in the page's own world when
  /// `page_world`, else in a script world made for this one call (never the helper's). `done` gets the JSON text
  /// of the settled value.
  virtual void evaluate_in_world(std::string_view /*tab*/, const std::optional<std::string>& /*probe*/,
                                 std::string_view /*expression*/, bool /*page_world*/, ScriptDone done) {
    done(std::unexpected(std::string("isolated worlds are not available in this version of q7")));
  }

  // ---- Frames of a tab's pop-up windows (`frames`) ----
  /// Where the sub-frame probed with `probe` sits under the top frame of its window ("0.1"): a pop-up's frames
  /// name themselves on their tab's channel, and the pop-up's own view runs expressions there. Errors: the
  /// frame's document left, or it has not answered.
  virtual std::expected<std::string, std::string> frame_place(std::string_view /*tab*/,
                                                              std::string_view /*probe*/) const {
    return std::unexpected(std::string("frames other than the page's own are not available in this version of q7"));
  }

  // ---- Content blocking and page audits ----
  /// Compiles `lists` into the filter store under `folder` (WebKit keeps compiled lists there by id) and from
  /// then on filters the loads of every page whose tab and address `choose` accepts; replaces earlier lists.
  virtual void set_content_rules(const std::filesystem::path& /*folder*/, std::vector<ContentRuleList> lists,
                                 ContentFilterChoice /*choose*/, ContentRulesDone done) {
    std::map<std::string, std::string> errors;
    for (const auto& list : lists) errors[list.id] = "content blocking is not available in this version of q7";
    done(std::move(errors));
  }
  // ---- Content blocking from a tab's first page ----
  /// Until the next round of `set_content_rules` ends (its lists are on the tabs then, or refused) or
  /// `release_page_loads`, the loads of pages `choose` accepts wait in their tab; other loads go at once, and
  /// a tab that goes drops its waiting loads. Main thread.
  virtual void hold_page_loads(ContentFilterChoice /*choose*/) {}
  /// Lets the waiting loads go on, without the lists not yet through. Main thread.
  virtual void release_page_loads() {}
  /// From now on plain-HTTP loads of tabs go over HTTPS as `switches` allow (never loopback hosts nor other
  /// ports than 80; a host that fails over HTTPS falls back to its plain address). Main thread.
  virtual void set_https_upgrade(const HttpsUpgradeSwitches& /*switches*/) {}
  /// The loads the content rules stopped in the tab's current page, when the engine tells of them. Any thread.
  virtual std::optional<uint64_t> blocked_loads(std::string_view /*tab*/) const { return std::nullopt; }
  /// Runs `prelude`, then the async function body `body`, in the script world `world` of the tab's main frame:
  /// a world apart from the page helper's and the page's own. The JSON text of the value `body` resolves to.
  virtual void run_world_script(std::string_view /*tab*/, std::string_view /*world*/, std::string_view /*prelude*/,
                                std::string_view /*body*/, ScriptDone done) {
    done(std::unexpected(std::string("scripts in a world of their own are not available in this version of q7")));
  }

  // ---- Native input ----
  /// Sends trusted input steps to the tab's view, in order, as the window system would deliver them. Errors:
  /// "no tab <id>", "tab <id> is not shown".
  virtual std::expected<void, std::string> native_input(std::string_view /*tab*/,
                                                        const std::vector<NativeInputStep>& /*steps*/) {
    return std::unexpected("native input is not available in this version of q7");
  }

  // ---- Native input in pop-up windows ----
  /// Sends trusted input steps to the view of the tab's pop-up `popup` (its number in "<tab>.popup<n>"), as
  /// `native_input` does for the tab's own view. Errors: "pop-up <tab>.popup<n> is closed", "… is not shown".
  virtual std::expected<void, std::string> popup_native_input(std::string_view /*tab*/, uint64_t /*popup*/,
                                                              const std::vector<NativeInputStep>& /*steps*/) {
    return std::unexpected("native input in pop-up windows is not available in this version of q7");
  }

  // ---- PDF, printing and web archives (`pdf`, `mhtml`) ----
  /// Prints the page to a PDF on the given paper; the engine cuts the pages.
  virtual void print_pdf(std::string_view /*tab*/, const PdfPrintSetup& /*setup*/, FileBytesDone done) {
    done(std::unexpected(std::string("saving a PDF is not available in this version of q7")));
  }
  /// The page and its stored sub-resources as one MHTML file.
  virtual void save_mhtml(std::string_view /*tab*/, FileBytesDone done) {
    done(std::unexpected(std::string("saving a web archive is not available in this version of q7")));
  }
  /// Shows the print dialog for the page and prints what the user chooses there; answers once it is shown.
  virtual std::expected<void, std::string> print_dialog(std::string_view /*tab*/) {
    return std::unexpected("printing is not available in this version of q7");
  }

  // ---- Page dialogs and the colour picker ----
  /// Answers the held dialog `id` of the tab (checked by the browser already); the first answer wins, so a
  /// later one finds it gone: "that dialog is no longer open in tab <id> (browser.tabs shows the current one)".
  virtual std::expected<void, std::string> answer_page_dialog(std::string_view /*tab*/, uint64_t /*id*/,
                                                              const DialogAnswer& /*answer*/) {
    return std::unexpected(std::string(kDialogAnswerRefusal));
  }
  /// Lets the user choose a colour in a dialog over `window` (none: any window); `done` gets "#rrggbb", or none
  /// when cancelled, later on the main thread. Does not wait. An error means `done` never runs.
  virtual std::expected<void, std::string> pick_color(std::optional<std::string> /*window*/,
                                                      std::function<void(std::optional<std::string>)> /*done*/) {
    return std::unexpected("the colour picker is not available in this version of q7");
  }

  // ---- Passkeys: the page in another browser ----
  /// Opens the web address `url` in the desktop's browser other than q7 (its default one when that is not q7);
  /// answers once that browser was started.
  virtual std::expected<void, std::string> open_in_other_browser(std::string_view /*url*/) {
    return std::unexpected("no other browser found");
  }
};

}  // namespace q7::browser
