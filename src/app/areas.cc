// Every area of the desktop application, in one list. `q7-desktop` and `q7-harness` both build from it.
//
// HOW AN AREA PLUGS IN
//
// 1. State record. The thirteen records below are registered in this fixed order; an area that is not built
//    yet stands as `a.placeholder("<Name>")`. When your area lands, replace its placeholder line with
//        auto pty = a.record("PtyState", std::make_shared<PtyState>());
//    keeping the line where it is. A record that is not one of the thirteen goes after them, in the marked
//    place, the same way.
// 2. Commands. Add ONE line in the commands block:
//        a.commands(pty_commands(*pty));
//    The router sends every name to the table its prefix names (git_, pty_, window_/app_menu_, pr_, browser_,
//    control_, voice_, webapps_, ws_, updates_, openfile_; any other name to the core's table), so a table may
//    mix names of one prefix only; names are unique across all tables (a duplicate stops start-up).
// 3. Optional hooks, registered next to your commands line:
//        a.on_window_destroyed(CloseStep::kTerminals, [pty](const std::string& w) { pty->close_window(w); });
//        a.on_files_dropped([drops](const std::string& w, const std::vector<std::string>& paths) { ... });
//        a.on_start([control] { control->start(); });       // setup step, before the main window opens
//    `a.events()` is the broadcast EventSink for events outside a call (keep the shared_ptr).
// Include your area's header at the top. Tests and harness scripts reach the commands at once.
#include "app/areas.h"

#include <algorithm>
#include <future>
#include <memory>
#include <ranges>
#include <string>
#include <system_error>
#include <thread>

#include "app/app_menu.h"
#include "app/core_commands.h"
#include "app/default_app_commands.h"
#include "app/notify.h"
#include "app/quit.h"
#include "app/ui_snapshot.h"
#include "app/window_state.h"
#include "app/windows.h"
#include "assets/asset_scheme.h"
#include "assets/proto_scheme.h"
#include "assets/text_view_route.h"
#include "browser/address/url.h"
#include "browser/agent/agent.h"
#include "browser/blocking/blocking.h"
#include "browser/browser.h"
#include "browser/data/settings.h"
#include "cli/cli_output.h"
#include "config/config.h"
#include "control/agent_commands.h"
#include "control/control_state.h"
#include "control/terminal_control.h"
#include "core/app_dirs.h"
#include "core/headless.h"
#include "extref/extref_commands.h"
#include "forge/clones/checkout.h"
#include "forge/clones/pr_diffs.h"
#include "forge/clones/pr_links.h"
#include "forge/clones/pr_overview.h"
#include "forge/clones/pr_prune.h"
#include "forge/clones/pr_range.h"
#include "forge/forge.h"
#include "forge/pulls/pr_history.h"
#include "fs/drop_commands.h"
#include "fs/fs_commands.h"
#include "fs/search_commands.h"
#include "git/git.h"
#include "mcp/mcp.h"
#include "openfile/openfile_commands.h"
#include "platform/apps.h"
#include "platform/http.h"
#include "platform/images.h"
#include "project/app_state.h"
#include "pty/app_host.h"
#include "pty/pty.h"
#include "secrets/secret_commands.h"
#include "sheet/sheet_commands.h"
#include "stores/kv_store.h"
#include "stores/settings_store.h"
#include "thumbnail/thumbnail.h"
#include "updates/updates.h"
#include "util/log.h"
#include "util/process.h"
#include "util/runtime.h"
#include "voice/voice.h"
#include "watcher/project_watcher.h"
#include "webapps/agent/agent.h"
#include "webapps/new_windows.h"
#include "webapps/popups.h"
#include "webapps/refresh.h"
#include "webapps/site_names.h"
#include "webapps/site_probe.h"
#include "webapps/webapps.h"
#include "workspaces/workspaces.h"

namespace q7 {

std::vector<WindowHook> AreaSetup::close_hooks() const {
  auto ordered = close_hooks_;
  std::ranges::stable_sort(ordered, {}, [](const auto& entry) { return static_cast<int>(entry.first); });
  std::vector<WindowHook> hooks;
  for (auto& entry : ordered) hooks.push_back(entry.second);
  return hooks;
}

namespace {

// What the control area reads of the terminals, workspaces and the updater.
control::ControlHooks control_hooks(std::shared_ptr<PtyState> pty, std::shared_ptr<updates::UpdatesArea> updates,
                                    const StateRegistry& states, Shell& shell) {
  control::ControlHooks hooks;
  // Agents' MCP sessions are served here, next to the endpoint, when `q7 mcp` hands them over.
  hooks.serve_mcp_session = [](control::HandedMcpSession session) {
    mcp::start_handed_mcp_session(std::move(session), cli::render_area_help);
  };
  hooks.window_exists = main_thread_window_lookup([&shell](auto task) { shell.run_on_main(std::move(task)); },
                                                  [&shell](std::string_view w) { return shell.has_window(w); });
  hooks.window_facts = [&shell](std::string_view label) -> std::optional<control::ControlWindows::Facts> {
    // Window facts belong to the main thread; an answer that does not come within two seconds (shutting down)
    // counts as a window that is gone.
    auto answer = std::make_shared<std::promise<std::optional<WindowFacts>>>();
    auto facts = answer->get_future();
    shell.run_on_main([answer, &shell, label = std::string(label)] { answer->set_value(shell.window_facts(label)); });
    if (facts.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return std::nullopt;
    auto read = facts.get();
    if (!read) return std::nullopt;
    return control::ControlWindows::Facts{read->title.value_or(""), read->fullscreen.value_or(false)};
  };
  hooks.pty_session_window = [pty](std::string_view id) { return pty_session_window(*pty, std::string(id)); };
  hooks.is_satellite_window = [&states](std::string_view label) {
    return ws_is_satellite_window(states.find<WsState>().get(), label);
  };
  hooks.updates_status = [updates]() -> std::optional<Json> {
    auto state = updates->get();
    if (!state) return std::nullopt;
    MutexLock lock(state->mutex);
    return updates::updates_status_to_value(state->status);
  };
  hooks.check_for_update = [updates](std::function<void()> done) {
    auto state = updates->get();
    if (!state) return done();
    spawn_blocking([state, done = std::move(done)] {
      updates::check_for_update(*state);
      done();
    });
  };
  hooks.count_busy_terminals = [pty] { return count_busy_terminals(*pty); };
  hooks.ui_snapshot = [&shell](std::string_view label) -> std::expected<std::string, std::string> {
    auto picture = take_ui_snapshot(shell, std::string(label));
    if (!picture) return std::unexpected(picture.error());
    return std::move(picture->png);
  };
  hooks.update_ready = [updates] {
    auto state = updates->get();
    if (!state) return false;
    MutexLock lock(state->mutex);
    return state->pending.has_value() && state->package != nullptr;
  };
  hooks.install_update_soon = [updates] {
    if (auto state = updates->get()) updates::delayed_update_install(state);
  };
  return hooks;
}

// The web addresses among a launch's arguments (after the program).
std::vector<std::string> web_links_in(const std::vector<std::string>& args) {
  std::vector<std::string> links;
  for (size_t i = 1; i < args.size(); ++i) {
    auto url = browser::parse_url(args[i]);
    if (url && (url->scheme == "http" || url->scheme == "https")) links.push_back(args[i]);
  }
  return links;
}

// headless.memory reads the browser's memory report and runs the memory saver's round on demand.
control::MemoryReport to_control_report(const browser::MemoryReport& r) {
  control::MemoryReport out{.browser = r.browser,
                            .apps = r.apps,
                            .q7 = r.q7,
                            .asleep = r.asleep,
                            .freed = r.freed,
                            .pressure = r.pressure,
                            .budget = r.budget,
                            .ram = r.ram,
                            .at = r.at};
  for (const auto& t : r.tabs) {
    out.tabs.push_back({.id = t.id,
                        .window = t.window,
                        .app = t.app,
                        .state = std::string(browser::tab_memory_state_value(t.state)),
                        .footprint = t.footprint,
                        .cpu = t.cpu,
                        .shared = t.shared,
                        .why = t.why,
                        .tier = t.tier,
                        .freed = t.freed});
  }
  return out;
}

// An agent's picture of a window never shows a page the user does not share: with no page to say where the views
// around it lie, a picture that would show one is refused.
void veil_agent_snapshots(control::ControlHooks& hooks, std::shared_ptr<browser::BrowserArea> browser, Shell& shell) {
  hooks.ui_snapshot = [&shell, browser](std::string_view label) -> std::expected<std::string, std::string> {
    SnapshotArea area;
    area.veiled_tabs = browser::tabs_agents_may_not_see(*browser);
    area.refuse_veiled = true;
    auto picture = take_ui_snapshot(shell, std::string(label), area);
    if (!picture) return std::unexpected(picture.error());
    return std::move(picture->png);
  };
}

void add_browser_memory_hooks(control::ControlHooks& hooks, std::shared_ptr<browser::BrowserEngine> engine) {
  hooks.browser_ensure_loaded = [engine] { return engine->state().ensure_loaded(); };
  hooks.collect_memory_report = [engine](std::function<void(control::MemoryReport)> done) {
    spawn_blocking([engine, done = std::move(done)] {
      if (auto report = engine->sleep().collect_memory_report()) done(to_control_report(*report));
    });
  };
  hooks.relieve_memory_pressure = [engine](const control::MemoryReport& report, int, std::function<void()> done) {
    spawn_blocking([engine, pressure = report.pressure, done = std::move(done)] {
      if (auto fresh = engine->sleep().collect_memory_report()) {
        fresh->pressure = pressure;
        engine->sleep().run_lifecycle_round(*fresh);
      }
      done();
    });
  };
}

}  // namespace

// Web-app pages are browser tabs: the browser asks the web-app area about them, and their links and pop-ups
// go through the shell.
void connect_web_app_pages(AreaSetup& a, const std::shared_ptr<webapps::WebAppsState>& webapps,
                           const std::shared_ptr<browser::BrowserEngine>& engine) {
  Shell& shell = a.shell();
  bool headless = is_headless();
  webapps->browser = engine;
  webapps->events = a.events();
  webapps->post_main = [&shell](std::function<void()> task) { shell.run_on_main(std::move(task)); };
  webapps->open_external = [&shell, headless, engine, events = a.events()](const std::string& tab,
                                                                           const std::string& url) {
    // Only mail links leave for another program, and only after the user acted in the page.
    auto scheme = url.substr(0, url.find(':'));
    if (headless) {
      log("q7 headless: not doing opening a {} link in another application", scheme);
      return;
    }
    if (scheme != "mailto" || !engine->had_recent_gesture(tab)) {
      events->emit("browser:external-failed", Json{{"tab", tab}, {"scheme", scheme}});
      return;
    }
    shell.run_on_main([&shell, url] { (void)shell.open_external(url); });
  };
  // The browser's own link opener: the user's link setting, the recent-links list and "browser:open" are the
  // same for a link leaving a web app as for any other.
  webapps->open_link = [engine](const std::optional<std::string>& window, const std::string& url,
                                const std::string& opener) -> std::expected<void, std::string> {
    auto opened = engine->links().open_link({.url = url, .target = "default", .source = opener, .window = window});
    if (!opened) return std::unexpected(opened.error());
    return {};
  };
  if (auto* host = shell.popup_host(); host != nullptr) {
    webapps->popups =
        std::make_shared<webapps::SignInPopups>(*webapps, *host, webapps::PopupOptions{.headless = headless});
    host->set_events(webapps->popups.get());
  }
  engine->set_app_hooks(webapps::web_app_tab_hooks(webapps));
}

// The browser over the shell's tab host; none when the shell shows no tabs.
std::shared_ptr<browser::BrowserArea> make_browser(AreaSetup& a) {
  auto* host = a.shell().tab_host();
  if (host == nullptr) return nullptr;
  Shell& shell = a.shell();
  browser::BrowserAreaOptions options;
  options.state.app_data_dir = [] { return app_data_dir(); };
  options.state.internal_origins = {std::string(kInterfaceOrigin)};
  options.engine.post_main = [&shell](std::function<void()> task) { shell.run_on_main(std::move(task)); };
  options.engine.events = a.events();
  options.engine.settings = [] { return browser::read_app_settings(); };
  options.engine.cache_dir = app_cache_dir().value_or(std::filesystem::path());
  options.engine.site_of_host = [](std::string_view host) { return webapps::registrable_domain(host); };
  options.engine.remember_saved_file = [&states = a.states()](const std::filesystem::path& path) {
    if (auto files = states.find<OpenFiles>()) files->remember(path);
  };
  // The user's download folder, else Downloads in the home folder.
  options.engine.app_for_scheme = [](const std::string& scheme) { return platform::default_app_for_scheme(scheme); };
  options.engine.open_external = [&shell](const std::string& url) -> std::expected<void, std::string> {
    auto answer = std::make_shared<std::promise<std::expected<void, std::string>>>();
    auto opened = answer->get_future();
    shell.run_on_main([answer, &shell, url] {
      auto done = shell.open_external(url);
      answer->set_value(done ? std::expected<void, std::string>() : std::unexpected(done.error().text()));
    });
    if (opened.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      return std::unexpected("timed out waiting for the window (30 s)");
    }
    return opened.get();
  };
  options.engine.window_profile = [&states = a.states()](const std::string& window) {
    return workspace_browser_profile(states.find<WsState>().get(), window);
  };
  options.engine.forget_workspace_profile = [events = a.events()](const std::string& id) {
    forget_browser_profile(*events, id);
  };
  options.engine.download_dir = [] {
    const char* home_env = std::getenv("HOME");
    std::filesystem::path home(home_env != nullptr ? home_env : "/");
    // A download folder set to the home folder itself means "not configured".
    if (auto dir = platform::user_special_dir("download"); dir && *dir != home) return *dir;
    return home / "Downloads";
  };
  // The asked-for window when it is open, else the focused one, else "main"; read on the main thread (at once
  // when asked there, as the page's `browser_incoming_take` is: waiting for its own thread froze the window).
  options.engine.pick_window = [&shell](const std::optional<std::string>& wanted) -> std::optional<std::string> {
    auto pick = [&shell, wanted]() -> std::optional<std::string> {
      if (wanted) return shell.has_window(*wanted) ? wanted : std::nullopt;
      if (auto focused = shell.focused_window()) return focused;
      return shell.has_window("main") ? std::optional<std::string>("main") : std::nullopt;
    };
    if (shell.on_main_thread()) return pick();
    auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
    auto picked = answer->get_future();
    shell.run_on_main([answer, pick] { answer->set_value(pick()); });
    if (picked.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return std::nullopt;
    return picked.get();
  };
  auto area = std::make_shared<browser::BrowserArea>(browser::make_browser_area(*host, std::move(options)));
  host->set_sink(area->engine.get());
  return area;
}

namespace {

// The records the steps below share, registered first and in their fixed order.
struct AreaRecords {
  std::shared_ptr<AppMenu> menu;
  std::shared_ptr<AppState> app_state;
  std::shared_ptr<DropGrants> drops;
  std::shared_ptr<WindowState> windows;
  std::shared_ptr<PtyState> pty;
  std::shared_ptr<forge::ForgeState> forge;
  std::shared_ptr<browser::BrowserArea> browser;  // none without a tab host
  std::shared_ptr<updates::UpdatesArea> updates;
  std::shared_ptr<control::ControlState> control;
  std::shared_ptr<voice::VoiceState> voice;
  std::shared_ptr<webapps::WebAppsState> webapps;
  std::shared_ptr<WsState> ws_state;
  std::shared_ptr<OpenFiles> open_files;
  std::shared_ptr<QuitState> quit;
};

// The web apps' record with the hooks it reaches the network, the tab host and the browser's profiles through.
std::shared_ptr<webapps::WebAppsState> register_webapps_record(AreaSetup& a,
                                                               const std::shared_ptr<browser::BrowserArea>& browser) {
  auto webapps = a.record("WebAppsState", std::make_shared<webapps::WebAppsState>());
  webapps->data_dir = [] { return app_data_dir(); };
  webapps->site_icon = [](const std::string& address, std::chrono::milliseconds limit) {
    return webapps::site_icon_within(address, limit);
  };
  webapps->on_repaired = [weak = std::weak_ptr(webapps), events = a.events()](const webapps::RepairedApp& app) {
    spawn_blocking([weak, events, app] {
      auto state = weak.lock();
      if (!state) return;
      webapps::refresh_repaired_app(*state, app, webapps::site_facts_within(),
                                    [&] { events->emit("webapps:changed", nullptr); });
    });
  };
  if (auto* host = a.shell().tab_host(); host != nullptr) {
    webapps->tab_script = [&shell = a.shell(), host](const std::string& tab, const std::string& script,
                                                     std::chrono::milliseconds limit) -> std::optional<std::string> {
      auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
      auto value = answer->get_future();
      shell.run_on_main([answer, host, tab, script] {
        if (!host->has_view(tab)) return answer->set_value(std::nullopt);
        host->run_script(tab, script, [answer](std::expected<std::optional<std::string>, std::string> result) {
          answer->set_value(result ? *result : std::nullopt);
        });
      });
      if (value.wait_for(limit) != std::future_status::ready) return std::nullopt;
      try {
        return value.get();
      } catch (const std::future_error&) {
        return std::nullopt;  // the main thread dropped the request
      }
    };
  }
  if (browser) {
    webapps->profile_exists = [state = browser->state](const std::string& id) {
      if (!state->ensure_loaded()) return false;
      auto lock = state->lock();
      return std::ranges::any_of(state->stores().profile_file.profiles, [&](const auto& p) { return p.id == id; });
    };
    connect_web_app_pages(a, webapps, browser->engine);
  }
  return webapps;
}

// The code hosts' HTTP client options. Only for real-window tests, and only with Q7_TEST_HOOKS=1: a fake code
// host listens over TLS on loopback under a public-looking name, so Q7_TEST_CA_FILE trusts its throwaway authority
// and Q7_TEST_CONNECT_TO (comma-separated "host:port:address:port") sends that name to it. The sign-in and the
// requests keep refusing plain http and loopback servers; the hook only moves where a name connects.
http::ClientOptions forge_client_options() {
  http::ClientOptions options = http::default_client_options();
  if (env_value("Q7_TEST_HOOKS") != "1") return options;
  if (auto ca = env_value("Q7_TEST_CA_FILE"); ca && !ca->empty()) options.TEST_extra_ca_file = *ca;
  const std::string entries = env_value("Q7_TEST_CONNECT_TO").value_or("");
  for (auto entry : std::views::split(entries, ',')) {
    if (!entry.empty()) options.TEST_connect_to.emplace_back(entry.begin(), entry.end());
  }
  return options;
}

AreaRecords register_records(AreaSetup& a) {
  // The menu model exists before the records that report to it; it is registered after the thirteen.
  auto menu = std::make_shared<AppMenu>();

  // State records, in their fixed order.
  auto app_state = a.record("AppState", std::make_shared<AppState>());
  a.record("NotifyState", std::make_shared<NotifyState>());
  auto drops = a.record("DropGrants", std::make_shared<DropGrants>());
  auto windows = a.record("WindowState", std::make_shared<WindowState>());
  auto terminal_link = std::make_shared<control::ControlTerminalLink>();  // connected once control exists
  auto pty = a.record("PtyState", std::make_shared<PtyState>(make_pty_host(app_state, a.shell(), terminal_link)));
  auto forge = a.record("ForgeState", std::make_shared<forge::ForgeState>(forge_client_options()));
  auto browser = make_browser(a);
  if (browser) {
    a.record("BrowserState", browser->state);
    forge->show_sign_in_page =
        [weak = std::weak_ptr(browser->engine)](const std::string& url) -> std::expected<void, std::string> {
      auto engine = weak.lock();
      if (!engine) return std::unexpected(std::string("q7 is quitting"));
      return engine->links().open_link_by_policy(url, "sign-in");
    };
  } else {
    a.placeholder("BrowserState");
  }
  // The update area is built by the setup step; the control area reads it through this handle.
  auto updates = std::make_shared<updates::UpdatesArea>();
  auto hooks = control_hooks(pty, updates, a.states(), a.shell());
  if (browser) {
    add_browser_memory_hooks(hooks, browser->engine);
    veil_agent_snapshots(hooks, browser, a.shell());
  }
  auto control = a.record("ControlState", control::make_control_state(a.events(), std::move(hooks)));
  terminal_link->connect(control);
  auto voice = a.record("VoiceState", std::make_shared<voice::VoiceState>(voice::default_voice_environment()));
  auto webapps = register_webapps_record(a, browser);
  auto ws_state = a.record("WsState", std::make_shared<WsState>());
  auto open_files = a.record("OpenFiles", std::make_shared<OpenFiles>([] { return opened_files_path(); }));
  auto quit = a.record("QuitState", std::make_shared<QuitState>());
  // Records of other areas go here.
  a.record("AppMenu", menu);
  return {menu,    app_state, drops, windows, pty,      forge,      browser,
          updates, control,   voice, webapps, ws_state, open_files, quit};
}

// The core commands and the two stores.
void register_core(AreaSetup& a, const AreaRecords& r) {
  const auto& browser = r.browser;
  a.commands(core_commands(a.shell(), a.states()));
  a.commands(kv_commands());
  // Every settings patch reaches content blocking's cached switches.
  a.commands(settings_commands(browser ? SettingsListener([blocking = browser->blocking](const Json& document) {
    blocking->apply_settings(document);
  })
                                       : SettingsListener()));
}

// Projects, their files, spreadsheets and dropped files.
void register_files(AreaSetup& a, const AreaRecords& r) {
  const auto& app_state = r.app_state;
  const auto& drops = r.drops;
  a.commands(project_commands(*app_state, start_project_watcher));
  a.commands(fs_commands(*app_state));
  // Every window's unsaved texts, which find in files and replace in any window take in place of the disk's.
  auto unsaved = a.record("UnsavedBuffers", std::make_shared<UnsavedBuffers>());
  a.commands(search_commands(*app_state, unsaved));
  a.on_window_destroyed(CloseStep::kUnsaved, [unsaved](const std::string& w) { unsaved->forget(w); });
  // A page that ended (crashed, killed) leaves its texts here for the page loaded in its place.
  a.on_page_gone([unsaved](const std::string& w, bool ended) {
    if (ended) unsaved->hold(w);
  });
  a.commands(sheet_commands(*app_state, std::make_shared<sheet::SheetReads>()));
  a.commands(drop_commands(*app_state, drops));
  // The page sees only the names of what the file manager dropped: it learns the paths from this event and
  // hands them back to fs_import or drop_open_target, which accept them for ten minutes.
  a.on_files_dropped([drops, events = a.events()](const std::string& w, const std::vector<std::string>& paths) {
    record_dropped_paths(*drops, w, paths);
    OrderedJson absolute = OrderedJson::array();
    for (const auto& path : paths) {
      if (!path.empty() && path.front() == '/') absolute.push_back(path);
    }
    if (!absolute.empty()) events->emit_to(w, "files:dropped", OrderedJson{{"paths", std::move(absolute)}});
  });
  a.on_window_destroyed(CloseStep::kDrops, [drops](const std::string& w) { drops->revoke_window_grants(w); });
}

// Files and links outside the projects: other programs, the opened-file registry, media, thumbnails, launches.
void register_opening(AreaSetup& a, const AreaRecords& r) {
  const auto& app_state = r.app_state;
  const auto& browser = r.browser;
  const auto& open_files = r.open_files;
  a.commands(extref_commands(*app_state, a.shell()));
  a.commands(openfile_commands(*app_state, open_files, a.shell()));
  a.commands(default_app_commands());
  a.commands(media_commands(
      std::make_shared<MediaServer>([app_state](std::string_view window) { return asset_roots(*app_state, window); })));
  a.commands(thumbnail_commands(*app_state));
  a.on_launch([app_state, open_files, events = a.events()](const std::vector<std::string>& args, const std::string& cwd,
                                                           const std::string& window) {
    hand_over_launch_paths(*app_state, *open_files, *events, args, cwd, window);
  });
  // Web links the desktop hands to q7 (`q7-desktop <address>`, as it starts its default browser) wait for the
  // browser of the window the launch goes to, which takes them when "browser:incoming" arrives.
  if (browser) {
    a.on_launch([engine = browser->engine](const std::vector<std::string>& args, const std::string&,
                                           const std::string& window) {
      if (auto links = web_links_in(args); !links.empty()) engine->links().add_incoming(std::move(links), {}, window);
    });
  }
}

void register_schemes(AreaSetup& a, const AreaRecords& r) {
  const auto& app_state = r.app_state;
  // The interface's custom schemes: local files under the window's projects and grants, and the prototype shell.
  if (auto served = a.shell().register_scheme(kAssetScheme,
                                              [app_state](SchemeRequest request, SchemeResponder respond) {
                                                handle_asset_request(*app_state, std::move(request),
                                                                     std::move(respond));
                                              });
      !served) {
    log("q7: the local-file scheme is not served: {}", served.error().text());
  }
  if (auto served = a.shell().register_interface_route(kTextViewRoute,
                                                       [app_state](SchemeRequest request, SchemeResponder respond) {
                                                         handle_text_view_request(*app_state, std::move(request),
                                                                                  std::move(respond));
                                                       });
      !served) {
    log("q7: the text view is not served: {}", served.error().text());
  }
  if (auto served = a.shell().register_interface_route(kBaseFileRoute,
                                                       [app_state](SchemeRequest request, SchemeResponder respond) {
                                                         handle_base_file_request(*app_state, std::move(request),
                                                                                  std::move(respond));
                                                       });
      !served) {
    log("q7: the files' old sides are not served: {}", served.error().text());
  }
  if (auto served = a.shell().register_scheme(
          kProtoScheme, [](SchemeRequest request, SchemeResponder respond) { respond(answer_proto_request(request)); });
      !served) {
    log("q7: the prototype scheme is not served: {}", served.error().text());
  }
}

void register_forge(AreaSetup& a, const AreaRecords& r) {
  const auto& forge = r.forge;
  a.commands(forge::forge_commands(*forge));
  a.on_window_destroyed(CloseStep::kForge, [forge](const std::string& w) { forge::forge_window_closed(*forge, w); });
}

// The quit round, and the updates that flush the windows through it.
std::shared_ptr<QuitFlow> register_quit_and_updates(AreaSetup& a, const AreaRecords& r) {
  const auto& pty = r.pty;
  const auto& browser = r.browser;
  const auto& updates = r.updates;
  const auto& control = r.control;
  const auto& quit = r.quit;
  // The update policy builds and registers UpdatesState during the setup step.
  a.commands(updates::updates_commands(updates));
  // The quit round: windows flush, the control endpoint's file goes, then exit or relaunch.
  QuitHooks quit_hooks;
  quit_hooks.busy_terminal_programs = [pty] { return list_busy_terminals(*pty); };
  quit_hooks.before_exit = [control] { control::stop_control_server(*control); };
  if (auto unsaved = a.states().find<UnsavedBuffers>()) {
    quit_hooks.unsaved_unanswered = [unsaved](const std::set<std::string>& answered) {
      std::vector<std::string> names;
      for (const auto& window : unsaved->windows()) {
        if (answered.contains(window)) continue;
        auto more = unsaved->names(window);
        names.insert(names.end(), more.begin(), more.end());
      }
      return names;
    };
  }
  if (browser)
    quit_hooks.save_browser = [engine = browser->engine] {
      engine->save_open_tabs();
      engine->history().flush();
    };
  // Registered for the exit signals, which take the same road without the question.
  auto quit_flow = a.record("QuitFlow", std::make_shared<QuitFlow>(a.shell(), quit, std::move(quit_hooks)));
  a.on_window_destroyed(CloseStep::kQuit, [quit](const std::string& window) { quit->window_gone(window); });
  // Reading the update memo and settings and starting the schedule need not delay the first window: they run
  // once the main loop has opened it, or sooner when a command or an agent asks for the state.
  a.record("UpdatesArea", updates);
  a.on_start([updates, quit_flow, pty, events = a.events(), &shell = a.shell()] {
    updates->start_later([quit_flow, pty, events] {
      updates::UpdatesHooks hooks;
      hooks.busy_terminal_programs = [pty] { return list_busy_terminals(*pty); };
      hooks.flush_windows = [quit_flow] { return quit_flow->flush_and_wait(); };
      hooks.relaunch = [quit_flow] { quit_flow->exit_now(true); };
      return updates::start_update_area(events, std::move(hooks));
    });
    shell.run_on_main([updates] { updates->get(); });
  });
  return quit_flow;
}

void register_windows(AreaSetup& a, const AreaRecords& r, const std::shared_ptr<QuitFlow>& quit_flow) {
  const auto& menu = r.menu;
  const auto& windows = r.windows;
  const auto& updates = r.updates;
  const auto& control = r.control;
  auto window_area = std::make_shared<WindowsArea>(WindowsArea{
      .shell = a.shell(),
      .windows = windows,
      .quit = quit_flow,
      .menu = menu,
      .toggle_agents_pause = [control] { control::toggle_agents_pause(*control); },
      .wake_update_check =
          [updates] {
            if (auto state = updates->get()) state->idle_signal.give();
          },
      .tabs_hidden_from_agents = nullptr,
  });
  if (const auto& browser = r.browser) {
    window_area->tabs_hidden_from_agents = [browser] { return browser::tabs_agents_may_not_see(*browser); };
  }
  a.commands(window_commands(window_area));
}

void register_control(AreaSetup& a, const AreaRecords& r) {
  const auto& menu = r.menu;
  const auto& app_state = r.app_state;
  const auto& control = r.control;
  control::set_pause_menu_item(*control, [menu](bool paused) { menu->set_agents_paused(paused); });
  a.commands(control::control_commands(control));
  a.commands(control::agent_setup_commands(
      control, control::open_project_lookup([app_state] { return app_state->all_project_roots(); })));
  a.on_window_destroyed(CloseStep::kControl,
                        [control](const std::string& w) { control::control_window_closed(*control, w); });
  a.on_page_gone([control](const std::string& w, bool) { control::control_page_gone(*control, w); });
  a.on_start([control] { control::start_control_at_setup(control); });
}

void register_terminals(AreaSetup& a, const AreaRecords& r) {
  const auto& pty = r.pty;
  a.commands(pty_commands(*pty));
  a.on_window_destroyed(CloseStep::kTerminals,
                        [pty](const std::string& window) { end_window_terminals(*pty, window); });
}

// The pull-request commands over the projects' clones, which share one reading of the SSH configuration.
void register_pull_requests(AreaSetup& a, const AreaRecords& r) {
  const auto& app_state = r.app_state;
  const auto& forge = r.forge;
  auto ssh_config = std::make_shared<forge::SshConfigCache>();
  a.commands(forge::pr_link_commands(*forge, *app_state, ssh_config));
  a.commands(forge::pr_refs_commands(*forge, *app_state, ssh_config));
  a.commands(forge::pr_checkout_commands(*forge, *app_state, ssh_config));
  a.commands(forge::pr_diff_commands(*forge, *app_state, ssh_config));
  a.commands(forge::pr_range_commands(*forge, *app_state, ssh_config));
  a.commands(forge::pr_overview_commands(*forge, *app_state, ssh_config));
  a.commands(forge::pr_history_commands(*forge));
}

void register_browser(AreaSetup& a, const AreaRecords& r) {
  const auto& browser = r.browser;
  if (browser) {
    a.commands(browser::browser_commands(browser->engine, env_value("Q7_TEST_HOOKS") == "1"));
    a.commands(browser::browser_agent_commands(*browser));
    a.commands(browser::browser_data_commands(*browser));
    a.on_window_destroyed(CloseStep::kBrowser,
                          [engine = browser->engine](const std::string& w) { engine->window_closed(w); });
    a.on_start([engine = browser->engine, state = std::weak_ptr(browser->state)] {
      engine->sleep().start_memory_watcher(state);
    });
    a.on_teardown([engine = browser->engine] { engine->sleep().stop_memory_watcher(); });
  }
}

// The web apps' commands and their agent, which hands browser actions to the browser's agent.
void register_webapps(AreaSetup& a, const AreaRecords& r) {
  const auto& browser = r.browser;
  const auto& webapps = r.webapps;
  a.commands(webapps::webapps_commands(webapps));
  auto agent = std::make_shared<webapps::agent::AgentContext>();
  agent->apps = webapps;
  if (browser) {
    agent->run_browser_action = [area = *browser](const Json& request, const std::string& by) {
      return browser::run_agent_action(area, request, by);
    };
  }
  a.commands(webapps::agent::webapps_agent_commands(agent));
}

void register_workspaces(AreaSetup& a, const AreaRecords& r) {
  const auto& ws_state = r.ws_state;
  a.commands(ws_commands(
      *ws_state, main_thread_window_lookup([&shell = a.shell()](auto task) { shell.run_on_main(std::move(task)); },
                                           [&shell = a.shell()](std::string_view w) { return shell.has_window(w); })));
  a.on_window_destroyed(CloseStep::kWorkspaces, [ws_state, events = a.events()](const std::string& window) {
    ws_window_destroyed(*ws_state, *events, window);
  });
}

void register_project_release(AreaSetup& a, const AreaRecords& r) {
  const auto& app_state = r.app_state;
  a.on_window_destroyed(CloseStep::kProjects, [app_state](const std::string& window) {
    // Dropping a closed project stops its watcher, which waits for the watcher's thread: not on the main thread.
    auto closed = app_state->remove_window(window);
    if (closed.empty()) return;
    auto release = [projects = std::move(closed)]() mutable { projects.clear(); };
    try {
      std::thread(std::move(release)).detach();
    } catch (const std::system_error&) {
      release();
    }
  });
}

}  // namespace

void register_areas(AreaSetup& a) {
  AreaRecords r = register_records(a);
  // Commands and hooks, area by area.
  register_core(a, r);
  register_files(a, r);
  register_opening(a, r);
  register_schemes(a, r);
  a.commands(secret_commands());
  register_forge(a, r);
  auto quit_flow = register_quit_and_updates(a, r);
  register_windows(a, r, quit_flow);
  register_control(a, r);
  register_terminals(a, r);
  a.commands(git_commands(*r.app_state));
  register_pull_requests(a, r);
  register_browser(a, r);
  register_webapps(a, r);
  a.commands(voice::voice_commands(r.voice));
  register_workspaces(a, r);
  register_project_release(a, r);
}

}  // namespace q7
