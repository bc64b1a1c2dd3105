#include "app/desktop_app.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <thread>

#include "app/app_menu.h"
#include "app/notify.h"
#include "app/quit_text.h"
#include "app/settings_route.h"
#include "app/startup.h"
#include "app/window_state.h"
#include "app/windows.h"
#include "core/app_dirs.h"
#include "core/headless.h"
#include "core/tool_path.h"
#include "fs/unsaved_buffers.h"
#include "platform/file_manager.h"
#include "util/log.h"
#include "util/mutex.h"
#include "util/process.h"
#include "util/runtime.h"

namespace q7 {
namespace {

// Broadcasts and single-window events through the shell; usable from any thread. Areas keep it past the app
// (a watcher's thread, a timer): once the app is being torn down, `detach` makes what they still send go nowhere.
class ShellEvents final : public EventSink {
 public:
  explicit ShellEvents(Shell& shell) : shell_(&shell) {}
  void emit(std::string_view event, const OrderedJson& payload) override {
    ReaderMutexLock hold(mutex_);
    if (shell_ != nullptr) shell_->emit(event, payload);
  }
  void emit_to(std::string_view window, std::string_view event, const OrderedJson& payload) override {
    ReaderMutexLock hold(mutex_);
    if (shell_ != nullptr) shell_->emit_to(window, event, payload);
  }
  // Waits for events being sent at the moment, then drops every later one.
  void detach() {
    WriterMutexLock hold(mutex_);
    shell_ = nullptr;
  }

 private:
  SharedMutex mutex_;
  Shell* shell_ Q7_GUARDED_BY(mutex_);
};

std::optional<double> read_number(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void start_path_warm_up() {
  try {
    std::thread([] {
      pthread_setname_np(pthread_self(), "q7-path-warm-up");
      warm_tool_search_path();
    }).detach();
    // NOLINTNEXTLINE(bugprone-empty-catch): no thread to spare: the first user of the search PATH builds it
  } catch (const std::system_error&) {
    // The first user of the tool search PATH builds it instead.
  }
}

std::string optional_text(const Json& args, std::string_view key) {
  if (!args.is_object()) return {};
  auto found = args.find(key);
  return found != args.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// An event's payload as the page gave it; null when it gave none (or no arguments object).
Json payload_of(const Json& args) {
  if (!args.is_object()) return nullptr;
  auto found = args.find("payload");
  return found != args.end() ? *found : Json(nullptr);
}

}  // namespace

std::string foreign_origin_refusal(std::string_view command, std::string_view origin) {
  return fmt::format("command {} refused: the page at {} is not q7's interface", command, origin);
}

std::optional<std::pair<double, double>> parse_headless_size(std::string_view text) {
  auto x = text.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  auto width = read_number(text.substr(0, x));
  auto height = read_number(text.substr(x + 1));
  if (!width || !height) return std::nullopt;
  return std::pair{*width, *height};
}

void adapt_windows_for_headless(AppConfig& config, std::optional<std::string_view> headless_size) {
  auto size = headless_size ? parse_headless_size(*headless_size) : std::nullopt;
  for (auto& window : config.windows) {
    window.x = -30000;
    window.y = -30000;
    window.fullscreen = false;
    window.focus = false;
    window.maximized = false;
    window.visible = false;
    if (size) {
      window.width = size->first;
      window.height = size->second;
    }
  }
}

DesktopApp::DesktopApp(Shell& shell, AppConfig config)
    : shell_(shell),
      config_(std::move(config)),
      events_(std::make_shared<ShellEvents>(shell)),
      set_asides_(std::make_shared<SetAsideNotices>(app_data_dir().value_or(std::filesystem::path()), events_)),
      set_aside_watch_(watch_set_asides(set_asides_)) {
  if (!config_.windows.empty()) main_window_ = config_.windows.front();
  config_.windows.clear();
  router_.add(set_aside_commands(set_asides_));
  areas_ = std::make_unique<AreaSetup>(states_, router_, events_, shell_);
  register_areas(*areas_);
  close_hooks_ = areas_->close_hooks();
  shell_.set_host(this);
}

DesktopApp::~DesktopApp() {
  for (const auto& stop : areas_->teardown_hooks()) stop();
  static_cast<ShellEvents&>(*events_).detach();
  if (auto menu = states_.find<AppMenu>()) menu->set_check_observer({});
  shell_.set_host(nullptr);
}

void DesktopApp::write_marker() { write_headless_marker(shell_.window_labels()); }

Result<void> DesktopApp::setup() {
  if (is_headless()) write_marker();
  for (const auto& start : areas_->start_hooks()) start();
  show_app_menu();
  if (auto opened = open_main_window(); !opened) log_line(opened.error().text());
  record_setup_duration();
  return {};
}

void DesktopApp::show_app_menu() {
  auto menu = states_.find<AppMenu>();
  if (menu == nullptr || is_headless()) return;
  if (auto shown = shell_.set_app_menu(menu->shell_menu(), MenuSource::kApp); !shown) {
    log("q7: the application menu is not shown: {}", shown.error().text());
    return;
  }
  // Marks change on any thread (the agents' pause comes from the control endpoint); the shell's menus live on
  // the main thread.
  menu->set_check_observer([&shell = shell_](const std::string& id, bool checked) {
    shell.run_on_main([&shell, id, checked] { shell.set_menu_checked(id, checked); });
  });
}

void DesktopApp::on_menu_event(const std::string& label, MenuSource source, const std::string& id) {
  if (source == MenuSource::kPage) {
    shell_.emit_to(label, "menu:activated", Json(id));
    return;
  }
  router_.invoke(CallContext{label, events_, nullptr}, "app_menu_pick", Json{{"id", id}}, [](CommandResult) {});
}

Result<void> DesktopApp::open_main_window() {
  if (shell_.has_window("main")) return {};
  if (!main_window_) return std::unexpected(Error::invalid_input("no main window in the config"));
  if (auto built = shell_.open_window(*main_window_); !built) return built;
  if (is_headless()) {
    shell_.park_window("main");
    write_marker();
  } else {
    keep_window_on_screen(shell_, "main");
  }
  return {};
}

Result<void> DesktopApp::open_window(const WindowOptions& options) {
  WindowOptions adapted = options;
  if (is_headless()) {
    adapted.visible = false;
    adapted.focus = false;
  }
  if (auto built = shell_.open_window(adapted); !built) return built;
  if (is_headless()) {
    shell_.park_window(adapted.label);
    write_marker();
  }
  return {};
}

void DesktopApp::open_settings_route(std::string_view payload_text) {
  auto window_state = states_.find<WindowState>();
  for (const auto& route : settings_routes(payload_text)) {
    auto target = pick_app_window(shell_, window_state.get());
    if (!target) continue;
    shell_.emit_to(*target, "menu", Json(route));
  }
}

bool DesktopApp::handle_deep_link_args(const std::vector<std::string>& args) {
  if (args.size() != 2) return false;
  auto url = parse_absolute_url(args[1]);
  if (!url) return false;
  auto schemes = deep_link_schemes(config_);
  if (std::ranges::find(schemes, url->scheme) == schemes.end()) return false;
  Json payload = Json::array({args[1]});
  shell_.emit("deep-link://new-url", payload);
  open_settings_route(payload.dump());
  return true;
}

void DesktopApp::handle_launch_args(const std::vector<std::string>& args, const std::string& cwd,
                                    const std::string& window) {
  if (handle_deep_link_args(args)) return;
  for (const auto& hook : areas_->launch_hooks()) hook(args, cwd, window);
}

void DesktopApp::on_second_launch(const std::vector<std::string>& args, const std::string& cwd) {
  auto window_state = states_.find<WindowState>();
  auto target = second_launch_window(shell_, window_state.get());
  handle_launch_args(args, cwd, target.value_or("main"));
  if (target && shell_.has_window(*target)) shell_.focus_window(*target);
}

void DesktopApp::on_notification_action(const platform::NotificationActionEvent& event) {
  if (auto state = states_.find<NotifyState>()) q7::on_notification_action(shell_, *state, event);
}

void DesktopApp::on_page_call(PageCall call, PageReply reply) {
  if (call.name.starts_with("plugin:")) {
    // Arguments of a shape no operation expects are answered as a failure, not thrown into the window's loop.
    try {
      run_shell_operation(call, reply);
    } catch (...) {
      reply(std::unexpected("command " + call.name + " failed: " + describe_exception(std::current_exception())));
    }
    return;
  }
  if (!is_interface_origin(call.origin)) {
    reply(std::unexpected(foreign_origin_refusal(call.name, call.origin)));
    return;
  }
  CallContext context{call.window, events_, call.channel, call.written_args};
  router_.invoke(std::move(context), call.name, std::move(call.args), std::move(reply));
}

void DesktopApp::run_shell_operation(const PageCall& call, const PageReply& reply) {
  // Before the grant too, which reads the opener's address.
  static const std::vector<std::string> kEventPayload = {"payload"};
  if (auto refusal = nul_text_refusal(call.name, call.args, kEventPayload)) return reply(std::unexpected(*refusal));
  std::optional<std::string> url;
  if (call.name == "plugin:opener|open_url") url = optional_text(call.args, "url");
  auto verdict = judge_shell_operation(config_.capability, call.name, call.origin, call.window, url);
  if (verdict != GrantVerdict::kAllowed) {
    reply(std::unexpected(grant_refusal_text(verdict, call.name)));
    return;
  }
  const std::string& op = call.name;
  std::string target = optional_text(call.args, "label");
  if (target.empty()) target = call.window;
  if (op == "plugin:app|version") return reply(Json(config_.version));
  if (op == "plugin:app|name") return reply(Json(config_.product_name));
  if (op == "plugin:app|identifier") return reply(Json(config_.identifier));
  if (op == "plugin:app|supports_multiple_windows") return reply(Json(true));
  if (op == "plugin:app|register_listener" || op == "plugin:app|remove_listener" || op == "plugin:event|listen" ||
      op == "plugin:event|unlisten") {
    // Events reach every page anyway; only a page that answers its window's close requests is noted.
    if (optional_text(call.args, "event") == "window:close-requested") {
      shell_.set_close_answered(call.window, op == "plugin:event|listen");
    }
    return reply(Json(nullptr));
  }
  if (op == "plugin:event|emit") {
    shell_.emit(optional_text(call.args, "event"), payload_of(call.args));
    return reply(Json(nullptr));
  }
  if (op == "plugin:event|emit_to") {
    shell_.emit_to(optional_text(call.args, "target"), optional_text(call.args, "event"), payload_of(call.args));
    return reply(Json(nullptr));
  }
  if (op == "plugin:window|get_all_windows") return reply(Json(shell_.window_labels()));
  if (op == "plugin:window|close") {
    if (auto closed = shell_.request_close(target); !closed) return reply(std::unexpected(closed.error().text()));
    return reply(Json(nullptr));
  }
  if (op == "plugin:window|destroy") {
    shell_.close_window(target);
    return reply(Json(nullptr));
  }
  if (op == "plugin:window|set_focus" || op == "plugin:window|unminimize") {
    if (!is_headless()) shell_.focus_window(target);
    return reply(Json(nullptr));
  }
  if (op == "plugin:opener|open_url") {
    if (is_headless()) {
      log_headless_skip("opening a link outside q7");
      return reply(Json(nullptr));
    }
    auto opened = shell_.open_external(*url);
    if (!opened) return reply(std::unexpected(opened.error().text()));
    return reply(Json(nullptr));
  }
  if (op == "plugin:opener|reveal_item_in_dir") return reply(reveal_item(call.args));
  if (op == "plugin:app|bundle_type") {
    auto appimage = env_value("APPIMAGE");
    return reply(appimage && !appimage->empty() ? Json("appimage") : Json(nullptr));
  }
  if (op.starts_with("plugin:window|") || op.starts_with("plugin:webview|") || op.starts_with("plugin:dialog|") ||
      op == "plugin:app|shell_version") {
    if (auto answer = shell_.page_window_operation(target, std::string_view(op).substr(7), call.args)) {
      return reply(std::move(*answer));
    }
  }
  MenuDisplay display{shell_, call.window};
  if (auto answer = shell_resources_.run(op, call.args, &display)) return reply(std::move(*answer));
  reply(std::unexpected(fmt::format("{} is not available in this version", op)));
}

CommandResult DesktopApp::reveal_item(const Json& args) {
  ArgReader reader("plugin:opener|reveal_item_in_dir", args);
  auto path = reader.required<std::string>("path");
  if (!reader.ok()) return std::unexpected(reader.error());
  std::error_code ec;
  if (!std::filesystem::path(path).is_absolute() || !std::filesystem::exists(path, ec)) {
    return std::unexpected(fmt::format("cannot show {}: no such file or folder", path));
  }
  if (is_headless()) {
    log_headless_skip("showing a file in the file manager");
    return Json(nullptr);
  }
  // The file manager selects the item; without one on the bus, its folder opens instead.
  if (platform::show_in_file_manager(path)) return Json(nullptr);
  auto folder = std::filesystem::path(path).parent_path();
  if (auto opened = shell_.open_external(folder.empty() ? path : folder.string()); !opened) {
    return std::unexpected(opened.error().text());
  }
  return Json(nullptr);
}

void DesktopApp::on_window_event(const std::string& label, WindowEventKind kind) {
  auto window_state = states_.find<WindowState>();
  // The login shell behind the tool search PATH starts a crowd of processes; started before the first page has
  // loaded, they take the cores its web process needs. Whoever needs the PATH sooner builds it.
  if (kind == WindowEventKind::kInterfaceLoaded) {
    if (!path_warm_up_started_) start_path_warm_up();
    path_warm_up_started_ = true;
    return;
  }
  if (kind == WindowEventKind::kFocused) {
    if (window_state) window_state->focused(label);
    return;
  }
  if (kind == WindowEventKind::kPageReplaced || kind == WindowEventKind::kPageEnded) {
    for (const auto& hook : areas_->page_hooks()) hook(label, kind == WindowEventKind::kPageEnded);
    return;
  }
  // The pages' windows lists follow windows that open, close or change their title.
  if (kind == WindowEventKind::kOpened || kind == WindowEventKind::kRetitled) {
    shell_.emit("windows:changed", OrderedJson(nullptr));
    return;
  }
  if (kind != WindowEventKind::kDestroyed) return;
  for (const auto& hook : close_hooks_) hook(label);
  if (window_state) window_state->forget(label);
  write_marker();
  shell_.emit("windows:changed", OrderedJson(nullptr));
  // Like any desktop program, q7 ends when its last window has gone.
  if (shell_.window_labels().empty()) shell_.quit(0);
}

bool DesktopApp::may_close_unanswered(const std::string& label) {
  auto unsaved = states_.find<UnsavedBuffers>();
  auto names = unsaved ? unsaved->names(label) : std::vector<std::string>{};
  auto text = quit_confirmation_text({}, names);
  if (!text) return true;
  if (is_headless()) {
    log_headless_skip("the question before closing a window with unsaved files (closing)");
    return true;
  }
  const bool last = shell_.window_labels().size() <= 1;
  return shell_.confirm(label, last ? "Quit q7?" : "Close this window?", *text, last ? "Quit" : "Close");
}

void DesktopApp::on_files_dropped(const std::string& label, const std::vector<std::string>& paths) {
  for (const auto& hook : areas_->drop_hooks()) hook(label, paths);
}

}  // namespace q7
