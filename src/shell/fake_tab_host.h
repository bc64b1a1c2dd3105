// A recording `TabHost` without web views, for tests and `q7-harness`.
//
// Views are entries in a table; every call is recorded as a line ("create bt0123456789abcd main
// http://127.0.0.1/a.html", "place bt… main visible 0,0,800,600 focus", "drop bt…") that tests read back with
// `calls()`. Loads finish at once: the host asks the sink's navigation guard, then reports a started and a
// finished load (the title is the last path segment of the address). It plays the page helper too: a page
// call that carries the view's nonce answers "queued" and then posts `{"t":"res","id":…,"ok":true,"value":
// {"op":…,"args":…}}`; any other nonce answers "denied" and nothing more.
//
// Threads: like every tab host, main thread only; events are posted through `post` (the fake shell's
// `run_on_main`), so they arrive after the call that caused them, as with a real engine.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "browser/engine/tab_host.h"
#include "shell/page_load_holds.h"

namespace q7 {

class FakeTabHost final : public browser::TabHost {
 public:
  using Post = std::function<void(std::function<void()>)>;
  /// `window_open` tells whether an application window exists.
  FakeTabHost(Post post, std::function<bool(std::string_view)> window_open);

  browser::TabCapabilities capabilities() const override { return capabilities_; }
  void set_sink(browser::TabEventSink* sink) override { sink_ = sink; }
  std::expected<void, std::string> create_view(const browser::TabViewSpec& spec) override;
  void drop_view(std::string_view tab) override;
  bool has_view(std::string_view tab) const override;
  std::optional<std::string> view_window(std::string_view tab) const override;
  std::string current_address(std::string_view tab) const override;
  std::expected<void, std::string> load(std::string_view tab, std::string_view url) override;
  std::expected<void, std::string> go(std::string_view tab, std::string_view what) override;
  std::expected<void, std::string> place(std::string_view tab, const browser::TabPlacement& placement) override;
  void set_hidden(std::string_view window, const std::vector<std::string>& ids, bool hidden) override;
  void run_script(std::string_view tab, std::string_view script, browser::ScriptDone done) override;
  void run_page_script(std::string_view tab, std::string_view script, browser::ScriptDone done) override;
  void drop_store(std::string_view key) override;
  /// Recorded as "cancel_download <id>"; the download's end is the test's to report.
  void cancel_download(std::string_view id) override;
  /// Recorded as "download_again <tab> <url> <id>"; errors for a tab without a view.
  std::expected<void, std::string> download_again(std::string_view tab, std::string_view url,
                                                  std::string_view again) override;
  std::expected<void, std::string> move_view(std::string_view tab, std::string_view window) override;
  std::vector<browser::TabMediaSample> sample_views() const override;
  std::optional<std::string> view_state(std::string_view tab) const override;
  void set_muted(std::string_view tab, std::optional<bool> audio, std::optional<bool> camera,
                 std::optional<bool> microphone) override;

  // ---- Page pictures ----
  /// With the `snapshots` capability: recorded as "snapshot <tab> visible|full [clip x,y,w,h] [width n]
  /// png|jpeg", answered (on the main thread, later) with the header of a picture of the placed size (800 x 600
  /// when never placed; the whole document three views tall), drawn while the view is visible.
  void snapshot(std::string_view tab, const browser::SnapshotRequest& request, browser::SnapshotDone done) override;
  /// The view goes while its pictures are taken: each is recorded, and its answer dropped without a word.
  void TEST_drop_snapshots(bool drop) { drop_snapshots_ = drop; }
  /// Recorded as "copy_picture <window> <bytes>".
  std::expected<void, std::string> copy_picture(std::string_view window, std::string_view png) override;

  std::vector<std::string> calls() const;
  /// The view settings (`TabViewSpec`) a tab's view was built from.
  std::optional<browser::TabViewSpec> TEST_spec(std::string_view tab) const;
  /// Page calls are taken ("queued") but not answered while held.
  void TEST_hold_answers(bool hold) { hold_answers_ = hold; }
  // The page stays busy: scripts are taken but never answer (as a page running a long operation).
  void TEST_hold_scripts(bool hold) { hold_scripts_ = hold; }
  /// The held scripts answer `answer` at last, in order (a page that goes on once its dialog is answered).
  void TEST_release_scripts(std::expected<std::optional<std::string>, std::string> answer);
  // Loads start but never finish (a page whose last resource never arrives).
  void TEST_hold_loads(bool hold) { hold_loads_ = hold; }
  /// The page sends the tab to `url` itself (a script navigation): guard, then load.
  void TEST_page_navigates(std::string_view tab, std::string_view url);
  void TEST_crash(std::string_view tab);
  void TEST_post_message(std::string_view tab, std::string text, bool main_world);
  void TEST_set_capabilities(browser::TabCapabilities caps) { capabilities_ = caps; }
  /// The page asks for a new window (a web-app page's script or link); the sink hears it on the main thread.
  void TEST_new_window(std::string_view tab, std::string url, bool user_gesture);
  /// What the next samples of the tab's view report (the process id, sound, capture).
  void TEST_set_sample(browser::TabMediaSample sample);
  /// Records "zoom <tab> <factor>" and "focus_interface <window>".
  std::expected<void, std::string> set_zoom(std::string_view tab, double factor) override;
  void focus_interface(std::string_view window) override;
  // ---- Frames (`frames`) ----
  /// With the flag on, every probe has answered; a frame call is recorded as "frame <tab> <probe> <call>" and
  /// answers {ok, value: {probe, call}}; an expression is recorded as "eval <tab> <probe or main> <page|own>
  /// <expression>" and answers its own text as a JSON string.
  bool frame_answered(std::string_view tab, std::string_view probe) const override;
  void call_frame(std::string_view tab, std::string_view probe, std::string_view call,
                  browser::FrameCallDone done) override;
  void evaluate_in_world(std::string_view tab, const std::optional<std::string>& probe, std::string_view expression,
                         bool page_world, browser::ScriptDone done) override;
  /// With the flag on, a probed frame of a pop-up sits at "0".
  std::expected<std::string, std::string> frame_place(std::string_view tab, std::string_view probe) const override;

  // ---- Cookies (served with the `cookies` capability on; else the base class refuses) ----
  /// The cookies of the store of the tab's view, kept per store key; recorded as "cookies add|delete <tab> <n>".
  void store_cookies(std::string_view tab, browser::CookiesDone done) override;
  void add_store_cookies(std::string_view tab, std::vector<browser::CookieRecord> cookies,
                         browser::CookieWriteDone done) override;
  void delete_store_cookies(std::string_view tab, std::vector<browser::CookieRecord> cookies,
                            browser::CookieWriteDone done) override;
  /// A store's cookies, as a server's answers would leave them.
  void TEST_set_cookies(std::string_view store_key, std::vector<browser::CookieRecord> cookies);
  std::vector<browser::CookieRecord> TEST_cookies(std::string_view store_key) const;
  // ---- PDF, printing and web archives: served when the `pdf` / `mhtml` flags are on ----
  /// Records "print_pdf <tab> <width>x<height> margin <margin>" and answers a one-page PDF, or the bytes set with
  /// `TEST_set_pdf`.
  void print_pdf(std::string_view tab, const browser::PdfPrintSetup& setup, browser::FileBytesDone done) override;
  /// Records "save_mhtml <tab>" and answers the archive set with `TEST_set_mhtml` (an empty message by default).
  void save_mhtml(std::string_view tab, browser::FileBytesDone done) override;
  /// Records "print_dialog <tab>".
  std::expected<void, std::string> print_dialog(std::string_view tab) override;
  void TEST_set_mhtml(std::string bytes) { mhtml_ = std::move(bytes); }
  void TEST_set_pdf(std::string bytes) { pdf_ = std::move(bytes); }

  // ---- Content blocking and page audits ----
  /// Records "content_rules <id>,<id>" and keeps `choose`; every list installs (with `content_filters`).
  void set_content_rules(const std::filesystem::path& folder, std::vector<browser::ContentRuleList> lists,
                         browser::ContentFilterChoice choose, browser::ContentRulesDone done) override;
  /// What the kept choice answers for a load of `url` in `tab`; false before any rules were set.
  bool TEST_filters(std::string_view tab, std::string_view url) const;
  /// Records "world_script <tab> <world>" and answers `TEST_set_world_answer`'s text (with `audit`).
  void run_world_script(std::string_view tab, std::string_view world, std::string_view prelude, std::string_view body,
                        browser::ScriptDone done) override;
  void TEST_set_world_answer(std::string json) { world_answer_ = std::move(json); }
  /// Records "https_upgrade on|off sites=<a,b> stores=<x,y>" (with `content_filters`).
  void set_https_upgrade(const browser::HttpsUpgradeSwitches& switches) override;
  /// What `blocked_loads` answers for every tab (with `content_filters`); none by default.
  void TEST_set_blocked_loads(std::optional<uint64_t> count) { blocked_loads_ = count; }
  std::optional<uint64_t> blocked_loads(std::string_view) const override {
    return capabilities_.content_filters ? blocked_loads_ : std::nullopt;
  }

  // ---- Content blocking from a tab's first page ----
  /// With `content_filters`: loads the choice accepts wait (recorded as "held <tab> <url>") until the next
  /// content-rule round ends or the release; a dropped view's waiting loads never start.
  void hold_page_loads(browser::ContentFilterChoice choose) override;
  void release_page_loads() override;
  /// Content-rule rounds take the lists but end only at `TEST_finish_content_rules` (a slow store).
  void TEST_stall_content_rules(bool stall) { stall_rules_ = stall; }
  void TEST_finish_content_rules();

  // ---- Native input ----
  /// Recorded as "native_input <tab> <step>..." (each step by its kind and point or text) when the
  /// `native_input` capability is on; refused like a host without it otherwise.
  std::expected<void, std::string> native_input(std::string_view tab,
                                                const std::vector<browser::NativeInputStep>& steps) override;
  /// Recorded as "native_input <tab>.popup<n> <step>..." under the same capability (any pop-up number).
  std::expected<void, std::string> popup_native_input(std::string_view tab, uint64_t popup,
                                                      const std::vector<browser::NativeInputStep>& steps) override;
  /// The page's answer to agent page op (or page helper op) `op` from now on, in place of the echo of its call.
  void TEST_answer_op(std::string op, Json value);
  /// The same for agent page ops called in frames of another site (any frame).
  void TEST_answer_frame_op(std::string op, Json value);

  // ---- Page dialogs and the colour picker ----
  /// The page opens `dialog` (its id is the test's); the sink hears it on the main thread.
  void TEST_open_dialog(std::string_view tab, browser::PageDialog dialog);
  /// Recorded as "dialog <tab> <id> accept|cancel [text=…] [user=…] [files=a,b] [mute]"; the open dialog then
  /// closes. Errors for a dialog the page did not open (or one answered already).
  std::expected<void, std::string> answer_page_dialog(std::string_view tab, uint64_t id,
                                                      const browser::DialogAnswer& answer) override;
  /// What the colour picker answers (none: the picker is refused); recorded as "pick_color <window>".
  void TEST_set_picked_color(std::optional<std::optional<std::string>> colour) { picked_color_ = std::move(colour); }
  std::expected<void, std::string> pick_color(std::optional<std::string> window,
                                              std::function<void(std::optional<std::string>)> done) override;
  // ---- Passkeys: the page in another browser ----
  /// Recorded as "other_browser <url>" when the desktop has another browser (`TEST_set_other_browser`); else
  /// refused as a host without one.
  std::expected<void, std::string> open_in_other_browser(std::string_view url) override;
  void TEST_set_other_browser(bool present) { other_browser_ = present; }

 private:
  browser::ContentFilterChoice content_choice_;
  PageLoadHolds load_holds_;
  bool stall_rules_ = false;
  std::vector<browser::ContentRulesDone> stalled_rules_;
  std::optional<uint64_t> blocked_loads_;
  std::string world_answer_ = "null";
  std::map<std::string, Json, std::less<>> op_answers_;
  std::map<std::string, Json, std::less<>> frame_op_answers_;

  struct View {
    browser::TabViewSpec spec;
    std::string window;
    std::vector<std::string> history;
    size_t at = 0;
    bool visible = false;
    std::optional<browser::TabRect> bounds;
  };
  void record(std::string line);
  void navigate(std::string_view tab, std::string url, bool new_entry);
  void report(browser::TabEvent event);

  Post post_;
  std::function<bool(std::string_view)> window_open_;
  browser::TabEventSink* sink_ = nullptr;
  browser::TabCapabilities capabilities_;
  std::map<std::string, View, std::less<>> views_;
  bool hold_answers_ = false;
  bool hold_scripts_ = false;
  bool hold_loads_ = false;
  bool drop_snapshots_ = false;
  bool other_browser_ = false;
  std::vector<browser::ScriptDone> held_scripts_;
  // The open dialog of each tab's own page and of its pop-up (true), as the real host holds them apart.
  std::map<std::pair<std::string, bool>, uint64_t> open_dialogs_;
  std::optional<std::optional<std::string>> picked_color_;
  std::map<std::string, browser::TabMediaSample, std::less<>> samples_;
  std::map<std::string, std::vector<browser::CookieRecord>, std::less<>> cookies_;  // by store key, under calls_mutex_
  mutable std::mutex calls_mutex_;
  std::vector<std::string> calls_;
  std::string mhtml_;  // the page's web archive
  std::string pdf_;    // what printing gives, when set
};

}  // namespace q7
