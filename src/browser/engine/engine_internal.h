// The engine's tables, shared by the files that implement `BrowserEngine` (engine.cc and the engine_*.cc files).
// Not for other modules: everything here is guarded by the browser state's mutex.
#pragma once

#include <deque>
#include <future>
#include <map>
#include <set>

#include "browser/address/address.h"
#include "browser/engine/engine.h"
#include "browser/engine/memory.h"
#include "browser/page/window_keys.h"
#include "core/clock.h"
#include "util/runtime.h"

namespace q7::browser {

inline uint64_t now_ms() {
  auto ms = unix_millis_now();
  return ms < 0 ? 0 : uint64_t(ms);
}

/// The address as tabs show it: without a password.
inline std::string shown_url(std::string_view url) { return strip_url_password(url).value_or(std::string(url)); }

/// The engine's implementations of its services' host interfaces (service_hosts.cc).
std::unique_ptr<CookieHost> make_cookie_host(TabHost& host, std::function<void(std::function<void()>)> post_main);
std::unique_ptr<SnapshotHost> make_snapshot_host(
    TabHost& host,
    std::function<std::expected<void, std::string>(std::function<std::expected<void, std::string>()>)> on_main);
/// `on_main` is the engine's own wait for main-thread work.
std::unique_ptr<PrintHost> make_print_host(
    TabHost& host, std::function<void(std::function<void()>)> post_main,
    std::function<std::expected<void, std::string>(std::function<std::expected<void, std::string>()>)> on_main);

/// The host interfaces of the services that reach the tabs' pages and records: defined beside the engine code
/// they call (service_hosts.cc, engine_devtools.cc, engine_links.cc, engine_life.cc, engine_page_messages.cc,
/// engine_page_tools.cc; the smaller ones here).
class BrowserEngine::ServiceHosts final : public PermissionHost,
                                          public HistoryHost,
                                          public DownloadHost,
                                          public ProfileHost,
                                          public DevtoolsHost,
                                          public PopupHost,
                                          public LinkHost,
                                          public FrameHost,
                                          public InputHost,
                                          public PageKeyHost,
                                          public DialogHost,
                                          public SleepHost,
                                          public PageCallHost {
 public:
  explicit ServiceHosts(BrowserEngine& engine) : engine_(engine) {}

  // PermissionHost (engine_page_messages.cc).
  std::optional<std::pair<TabInfo, std::string>> tab_with_store(const std::string& tab) override
      Q7_REQUIRES(engine_.state_.mutex());
  // After the user's answer to a permission question.
  std::expected<void, std::string> reload_tab(const std::string& tab) override {
    return engine_.tab_go(tab, "reload", LoadBy::kUser);
  }
  // HistoryHost (engine_tabs.cc).
  void run_later(std::chrono::milliseconds delay, std::function<void()> task) override;
  // DownloadHost.
  std::optional<TabInfo> download_tab(const std::string& tab) override Q7_REQUIRES(engine_.state_.mutex());
  bool take_direct_download(const std::string& tab, uint64_t now) override Q7_REQUIRES(engine_.state_.mutex());
  void download_started(const std::string& tab, const std::string& id) override;
  std::vector<TabSessionEntry> tab_sessions() override Q7_REQUIRES(engine_.state_.mutex());
  void stop_transfer(const std::string& id) override;
  std::expected<void, std::string> fetch_again(const std::string& tab, const std::string& url,
                                               const std::string& id) override;
  std::optional<std::string> download_ending_load(const std::string& tab, uint64_t mark) override
      Q7_REQUIRES(engine_.state_.mutex());
  // ProfileHost.
  std::vector<TabInfo> tabs() override { return engine_.tabs(); }
  void close_profile_tab(const std::string& id) override;
  std::expected<void, std::string> drop_host_store(const std::string& key) override;
  SessionSpec store_session(const SessionSpec& session) override;
  bool store_in_use(const std::string& key) override;
  std::expected<void, std::string> clear_host_store(const std::string& key) override;
  void reload_and_wait(const std::vector<std::string>& tabs) override;
  void forget_workspace_profile(const std::string& id) override;

  // DevtoolsHost.
  void run_world_script(const std::string& tab, std::optional<uint64_t> popup, std::string script,
                        ScriptDone done) override;
  void read_main_resource(const std::string& tab, MainResourceDone done) override;
  std::expected<void, std::string> show_inspector(const std::string& tab, bool open) override;
  void hand_page_config(const std::string& tab, std::optional<std::string> script,
                        std::optional<std::string> user_agent) override;
  std::optional<Emulation> tab_emulation(const std::string& tab) override Q7_REQUIRES(engine_.state_.mutex());
  // PopupHost.
  std::optional<PopupOpener> popup_opener(const std::string& tab, std::optional<uint64_t> from_popup,
                                          bool gesture) override Q7_REQUIRES(engine_.state_.mutex());
  void open_external(const std::string& tab, const std::string& url) override;
  void open_as_tab(const std::string& tab, const std::string& url, bool gesture) override {
    engine_.links_->open_page_link(tab, url, gesture);
  }
  // LinkHost.
  std::optional<LinkTab> link_tab(const std::string& tab) override Q7_REQUIRES(engine_.state_.mutex());
  std::expected<TabInfo, std::string> open_tab(TabOpenRequest request) override;
  std::expected<std::string, std::string> load_link(const std::string& tab, const std::string& url) override;
  void grant_user_load(const std::string& tab) override;
  void run_async(std::function<void()> task) override;
  // FrameHost.
  std::expected<Json, std::string> call_frame_helper(const PageCallRequest& request) override {
    return engine_.calls_->page_call_in_frame(request);
  }
  void ask_frame_answered(const std::string& tab, const std::string& probe, std::function<void(bool)> done) override;
  // InputHost; `run_on_main` serves DialogHost too.
  void note_trusted_input(const std::string& tab, std::optional<uint64_t> popup) override {
    engine_.note_trusted_input(tab, popup);
  }
  std::expected<void, std::string> run_on_main(std::function<std::expected<void, std::string>()> task) override {
    return engine_.on_main(std::move(task));
  }
  // DialogHost.
  std::optional<TabInfo> dialog_tab(const std::string& tab) override { return engine_.tab_info(tab); }
  void dialog_answered(const std::string& tab, uint64_t id) override { engine_.page_dialog_closed(tab, id); }
  // PageKeyHost (engine_page_tools.cc).
  std::vector<KeyTab> key_tabs() override Q7_REQUIRES(engine_.state_.mutex());
  std::optional<KeyTab> key_tab(const std::string& id) override Q7_REQUIRES(engine_.state_.mutex());
  void push_scripts(std::vector<std::pair<std::string, std::string>> scripts, bool popups) override;
  // SleepHost (engine_life.cc); `run_on_main` and `tabs` serve it too. Sleep calls them with the state's lock
  // held, as its interface says; the marks below let the analysis check the bodies that read the stores.
  std::optional<SleepLook> sleep_look(const std::string& tab) override Q7_REQUIRES(engine_.state_.mutex());
  std::vector<std::string> tab_order() override Q7_REQUIRES(engine_.state_.mutex());
  KeepAwakeFacts awake_facts(const std::string& tab, uint64_t now, const KeepAwakeSettings& settings) override
      Q7_REQUIRES(engine_.state_.mutex());
  std::optional<SleepCapture> keep_live_state(const std::string& tab, const std::optional<std::string>& bytes,
                                              const std::string& address, uint64_t at) override
      Q7_REQUIRES(engine_.state_.mutex());
  std::optional<TabInfo> mark_asleep(const std::string& tab, uint64_t at) override Q7_REQUIRES(engine_.state_.mutex());
  std::expected<WakeStart, std::string> start_wake(const std::string& tab) override Q7_REQUIRES(engine_.state_.mutex());
  TabInfo end_wake(const std::string& tab, bool built, const std::string& window) override
      Q7_REQUIRES(engine_.state_.mutex());
  std::optional<TabInfo> show_asleep(const ShowArgs& args, const std::string& window, uint64_t now) override
      Q7_REQUIRES(engine_.state_.mutex());
  std::optional<TabInfo> note_media(const std::string& tab, const TabMediaSample& media) override
      Q7_REQUIRES(engine_.state_.mutex());
  void keep_view_bytes(const std::string& tab, std::string bytes) override Q7_REQUIRES(engine_.state_.mutex());
  std::vector<std::string> take_unsaved_tabs(uint64_t now) override Q7_REQUIRES(engine_.state_.mutex());
  std::weak_ptr<void> engine_life() override { return engine_.weak_from_this(); }
  std::optional<TabInfo> tab_info(const std::string& tab) override { return engine_.tab_info(tab); }
  bool change_tab_info(const std::string& tab, const std::function<bool(TabInfo&)>& change) override;
  void announce_tab(const TabInfo& tab) override { engine_.emit_tab(tab); }
  void tab_slept(const TabInfo& tab, const std::string& call_error) override;
  void load_again(const std::string& tab, const std::string& url) override {
    (void)engine_.load_in_tab(tab, url, LoadBy::kApp);
  }
  uint64_t load_seq(const std::string& tab) override { return engine_.load_seq(tab); }
  bool wait_for_load(const std::string& tab, uint64_t seq, std::chrono::milliseconds timeout) override {
    return engine_.wait_for_load(tab, seq, timeout);
  }
  void save_tab_state(const std::string& tab) override { engine_.capture_tab_state(tab); }
  // PageCallHost (engine_page_messages.cc).
  std::expected<std::string, std::string> call_nonce(const std::string& tab) override
      Q7_REQUIRES(engine_.state_.mutex());
  void page_call_ended(const std::string& tab) override Q7_REQUIRES(engine_.state_.mutex());
  void own_script_started(const std::string& tab, std::optional<uint64_t> popup) override
      Q7_REQUIRES(engine_.state_.mutex());
  void own_script_ended(const std::string& tab, std::optional<uint64_t> popup) override
      Q7_REQUIRES(engine_.state_.mutex());

 private:
  BrowserEngine& engine_;
};

/// q7's script calls into one document and the trusted input sent to it (ms since 1970).
struct ScriptActivity {
  uint32_t running = 0;
  uint64_t started_at = 0;
  uint64_t ended_at = 0;
  uint64_t trusted_input_at = 0;
};

struct BrowserEngine::TabRecord {
  TabInfo info;
  std::string nonce;
  std::string app_nonce;  // the page world's: a page can read it, so it is never the helper's
  ResolvedStore store;
  std::string restore_url;
  std::optional<std::string> state_bytes;
  std::optional<std::string> picture;  // the page's last picture (JPEG), saved with the tab's state
  bool shown = false;
  std::optional<uint64_t> hidden_since;
  uint64_t last_active = 0;
  uint64_t load_seq = 0;
  uint64_t navigated_at = 0;                    // when the last load ended (ms since 1970)
  std::optional<std::string> last_download_id;  // the download that ended the tab's latest load
  // When the navigation the page waits on began (ms since 1970): its document or its download is still to come.
  std::optional<uint64_t> navigation_pending_since;
  std::optional<std::string> load_end_reason;
  uint64_t last_page_call_at = 0;
  // q7's own calls into the tab's page and into each of its pop-ups' (by number), which the engine runs as user
  // gestures, and the trusted input sent there: a window a document asks for meanwhile opens only after trusted
  // input.
  ScriptActivity page_scripts;
  std::map<uint64_t, ScriptActivity> popup_scripts;
  uint64_t typed_at = 0;
  std::string last_history_url;  // the address last recorded in history for this tab
  uint64_t last_user_use = 0;
  uint64_t last_agent_action = 0;
  uint64_t last_gesture_at = 0;
  uint64_t download_grant_ms = 0;  // the user sent the tab somewhere: one download may go straight through
  uint64_t agent_load_at = 0;      // an agent sent the tab somewhere: what the user did before does not count
  uint64_t last_post_at = 0;
  bool has_edits = false;
  std::set<std::string> frames_with_edits;  // sub-frames (address, NUL, frame id) holding unsent text; at most 64
  // The origin of the tab's page when a sub-frame (of its own origin) left the passkey notice: the notice goes
  // when the page leaves that origin, not the frame's.
  std::optional<std::string> passkey_page_origin;
  bool asks_before_leaving = false;
  TabAgentHold hold;
  bool form_result = false;  // the page shown answered a form the page posted
  uint64_t visibility_changed_at = 0;
  uint64_t opened_at = 0;
  uint64_t saved_at = 0;
  std::string saved_url;
};

/// One wait for a tab's load to end; a step through history may also end at an entry of the same document.
struct LoadWaiter {
  std::promise<void> done;
  bool ends_on_same_document = false;
};

struct BrowserEngine::Tables {
  std::map<std::string, TabRecord> tabs;
  std::vector<std::string> order;
  std::optional<std::string> focused;
  std::optional<std::string> agent_tab;  // where an agent step was last recorded
  std::map<std::string, std::vector<std::shared_ptr<LoadWaiter>>> load_waiters;
};

}  // namespace q7::browser
