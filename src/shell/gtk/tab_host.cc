#include "shell/gtk/tab_host.h"

#include "browser/engine/web_languages.h"
#include "shell/gtk/child_descriptors.h"
#include "shell/gtk/pointer_events.h"
#include "shell/gtk/start_trim.h"
#include "shell/gtk/tab_host_internal.h"

namespace q7 {

bool web_sandbox_can_start() {
  if (::access("/usr/bin/bwrap", X_OK) != 0) return false;
  pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) _exit(::unshare(CLONE_NEWUSER) == 0 ? 0 : 1);
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

namespace gtk_tabs {
namespace {

void add_page_script(WebKitUserContentManager* manager, std::string_view source, bool all_frames) {
  WebKitUserScript* script =
      webkit_user_script_new(std::string(source).c_str(),
                             all_frames ? WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES : WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

}  // namespace

void replace_config_script(TabView& v, const std::optional<std::string>& source) {
  auto* manager = webkit_web_view_get_user_content_manager(v.view);
  if (v.config != nullptr) {
    webkit_user_content_manager_remove_script(manager, v.config);
    webkit_user_script_unref(v.config);
    v.config = nullptr;
  }
  if (!source) return;
  v.config = webkit_user_script_new(source->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, v.config);
}

std::optional<std::string> capture_text(WebKitMediaCaptureState state) {
  switch (state) {
    case WEBKIT_MEDIA_CAPTURE_STATE_ACTIVE:
      return "on";
    case WEBKIT_MEDIA_CAPTURE_STATE_MUTED:
      return "muted";
    default:
      return std::nullopt;
  }
}

// ---- The host ----

namespace {

// The desktop's languages for the pages (navigator.language, Accept-Language), as tags a page can use: under
// the C locale the engine would hand pages "C", which Intl refuses.
void set_languages(WebKitWebContext* context) {
  std::vector<std::string> names;
  for (const gchar* const* n = g_get_language_names(); n != nullptr && *n != nullptr; ++n) names.emplace_back(*n);
  auto tags = browser::web_languages(names);
  std::vector<const gchar*> list;
  list.reserve(tags.size() + 1);
  for (const auto& t : tags) list.push_back(t.c_str());
  list.push_back(nullptr);
  webkit_web_context_set_preferred_languages(context, list.data());
}

}  // namespace

WebKitWebContext* GtkTabHost::context_for(const browser::TabViewSpec& spec) {
  auto& store = stores_[spec.store.key];
  if (store.context != nullptr) return store.context;
  WebKitWebsiteDataManager* manager = nullptr;
  if (spec.store.in_memory) {
    manager = webkit_website_data_manager_new_ephemeral();
  } else {
    (void)make_directories(spec.data_folder, 0700);
    (void)make_directories(spec.cache_folder, 0700);
    manager = webkit_website_data_manager_new("base-data-directory", spec.data_folder.c_str(), "base-cache-directory",
                                              spec.cache_folder.c_str(), nullptr);
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
                                                 (spec.data_folder / "cookies.sqlite").c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  }
  store.context = webkit_web_context_new_with_website_data_manager(manager);
  set_languages(store.context);
  shell_gtk::sweep_descriptors_after_web_processes(store.context);
  g_object_unref(manager);
  if (!sandbox_) {
    sandbox_ = web_sandbox_can_start();
    if (!*sandbox_) std::fputs("q7: browser tabs run without the web process sandbox (no user namespaces)\n", stderr);
  }
  if (*sandbox_) webkit_web_context_set_sandbox_enabled(store.context, TRUE);
  g_signal_connect(store.context, "download-started", G_CALLBACK(on_download_started), this);
  static const auto extensions = web_process_folder();
  if (extensions) webkit_web_context_set_web_extensions_directory(store.context, extensions->c_str());
  upgrade_.prepare_context(store.context, spec.store.key, store.outside);
  return store.context;
}

std::expected<void, std::string> GtkTabHost::create_view(const browser::TabViewSpec& spec) {
  GtkWidget* layer = layers_(spec.window);
  if (layer == nullptr) return std::unexpected("no window " + spec.window);
  drop_view(spec.tab_id);
  auto v = std::make_unique<TabView>();
  v->host = this;
  v->id = spec.tab_id;
  v->window = spec.window;
  v->store_key = spec.store.key;

  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  WebKitUserScript* helper = webkit_user_script_new_for_world(
      browser::assemble_page_helper(spec.nonce, spec.scope, true).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kHelperWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, helper);
  webkit_user_script_unref(helper);
  // Sub-frames get a helper of their own that holds the sub-frames' secret, never the tab's nonce.
  auto frame_secret = browser::frame_helper_secret(spec.nonce);
  WebKitUserScript* frame_helper = webkit_user_script_new_for_world(
      browser::assemble_frame_helper(frame_secret).c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kHelperWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, frame_helper);
  webkit_user_script_unref(frame_helper);
  WebKitUserScript* hint = webkit_user_script_new(std::string(browser::permission_hint_script()).c_str(),
                                                  WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, hint);
  webkit_user_script_unref(hint);
  // The page-world half of the helper: capture and page-world ops in the top frame, the passkey stand-in, the
  // agent keys' codes, the keeper of custom elements' internals and then the password guard in every frame (the
  // guard outside clean sessions), then the tab's settings for the new document.
  add_page_script(manager, browser::page_world_script(), false);
  add_page_script(manager, browser::passkey_page_script(), true);
  add_page_script(manager, browser::page_keys_script(), true);
  add_page_script(manager, browser::page_internals_script(), true);
  if (!spec.store.key.starts_with("clean:")) add_page_script(manager, browser::password_guard_script(), true);
  if (spec.page_config) {
    v->config = webkit_user_script_new(spec.page_config->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, v->config);
  }
  if (spec.app_script) {
    // The web app's own script: the page's world, top frame only, after the helper.
    WebKitUserScript* app = webkit_user_script_new(spec.app_script->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, app);
    webkit_user_script_unref(app);
    v->app_page = true;
  }
  webkit_user_content_manager_register_script_message_handler_in_world(manager, "ipc", kHelperWorld);
  webkit_user_content_manager_register_script_message_handler(manager, "q7page");
  g_signal_connect(manager, "script-message-received::ipc", G_CALLBACK(on_helper_message), v.get());
  g_signal_connect(manager, "script-message-received::q7page", G_CALLBACK(on_page_message), v.get());
  v->frame_calls = std::make_unique<FrameCalls>(manager, kHelperWorld, std::move(frame_secret));

  WebKitWebsitePolicies* policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  shell_gtk::sweep_descriptors();
  v->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_for(spec), "user-content-manager",
                                         manager, "website-policies", policies, nullptr));
  g_object_unref(policies);
  g_object_unref(manager);
  // The window's pictures find the tab a page view belongs to by this mark.
  g_object_set_data_full(G_OBJECT(v->view), kTabIdKey, g_strdup(spec.tab_id.c_str()), g_free);
  WebKitSettings* settings = webkit_web_view_get_settings(v->view);
  // Every window a script asks for reaches "create", where the browser blocks or opens it as a tab.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  // Camera and microphone requests arise, and go through the browser's decisions.
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  if (spec.user_agent) webkit_settings_set_user_agent(settings, spec.user_agent->c_str());
  if (const char* hooks = std::getenv("Q7_TEST_HOOKS"); hooks != nullptr && std::string_view(hooks) == "1") {
    webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
  }

  auto* raw = v.get();
  g_signal_connect(v->view, "decide-policy", G_CALLBACK(on_decide_policy), raw);
  g_signal_connect(v->view, "load-changed", G_CALLBACK(on_load_changed), raw);
  g_signal_connect(v->view, "load-failed", G_CALLBACK(on_load_failed), raw);
  if (v->app_page) g_signal_connect(v->view, "resource-load-started", G_CALLBACK(on_resource_load_started), raw);
  g_signal_connect(v->view, "notify::uri", G_CALLBACK(on_uri_changed), raw);
  g_signal_connect(v->view, "notify::is-loading", G_CALLBACK(on_loading_changed), raw);
  g_signal_connect(v->view, "notify::title", G_CALLBACK(on_title_changed), raw);
  g_signal_connect(v->view, "web-process-terminated", G_CALLBACK(on_crashed), raw);
  g_signal_connect(v->view, "close", G_CALLBACK(on_close), raw);
  g_signal_connect(v->view, "enter-fullscreen", G_CALLBACK(on_enter_full_screen), raw);
  g_signal_connect(v->view, "leave-fullscreen", G_CALLBACK(on_leave_full_screen), raw);
  g_signal_connect(v->view, "create", G_CALLBACK(on_create), raw);
  g_signal_connect(v->view, "permission-request", G_CALLBACK(on_permission_request), raw);
  g_signal_connect(v->view, "query-permission-state", G_CALLBACK(on_permission_query), raw);
  g_signal_connect(v->view, "destroy", G_CALLBACK(on_view_destroyed), raw);
  g_signal_connect(v->view, "user-message-received", G_CALLBACK(on_user_message), raw);
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(v->view);
  g_signal_connect(inspector, "attach", G_CALLBACK(on_inspector_attach), raw);
  g_signal_connect(inspector, "closed", G_CALLBACK(on_inspector_closed), raw);
  // The page's dialogs wait for the browser, and for the user in q7's own dialogs unless headless.
  v->dialogs = std::make_unique<PageDialogs>(
      v->view,
      PageDialogs::Reports{.opened =
                               [this, id = spec.tab_id](const browser::PageDialog& dialog) {
                                 if (sink_ != nullptr) sink_->page_dialog_opened(id, dialog);
                               },
                           .closed =
                               [this, id = spec.tab_id](uint64_t dialog) {
                                 if (sink_ != nullptr) sink_->page_dialog_closed(id, dialog);
                               }},
      dialog_ids_, !is_headless());

  gtk_fixed_put(GTK_FIXED(layer), GTK_WIDGET(v->view), 0, 0);
  gtk_widget_set_size_request(GTK_WIDGET(v->view), 1, 1);
  gtk_widget_hide(GTK_WIDGET(v->view));
  ++stores_[spec.store.key].views;
  views_[spec.tab_id] = std::move(v);
  // A tab that slept or was copied comes back with its back and forward list, at its current entry.
  if (spec.restore_state && !spec.restore_state->empty()) {
    GBytes* bytes = g_bytes_new(spec.restore_state->data(), spec.restore_state->size());
    WebKitWebViewSessionState* state = webkit_web_view_session_state_new(bytes);
    g_bytes_unref(bytes);
    if (state != nullptr) {
      webkit_web_view_restore_session_state(raw->view, state);
      webkit_web_view_session_state_unref(state);
      auto* item = webkit_back_forward_list_get_current_item(webkit_web_view_get_back_forward_list(raw->view));
      if (item != nullptr) {
        webkit_web_view_go_to_back_forward_list_item(raw->view, item);
        return {};
      }
    }
  }
  webkit_web_view_load_uri(raw->view, spec.url.c_str());
  return {};
}

void GtkTabHost::drop_view(std::string_view tab) {
  auto it = views_.find(std::string(tab));
  if (it == views_.end()) return;
  auto owned = std::move(it->second);
  views_.erase(it);
  blocked_.forget(tab);
  holds_.drop(tab);
  if (auto store = stores_.find(owned->store_key); store != stores_.end()) --store->second.views;
  owned->frame_calls.reset();
  if (owned->config != nullptr && owned->view == nullptr) webkit_user_script_unref(owned->config);
  if (owned->view == nullptr) return;
  auto* manager = webkit_web_view_get_user_content_manager(owned->view);
  g_signal_handlers_disconnect_by_data(manager, owned.get());
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_inspector(owned->view), owned.get());
  if (owned->config != nullptr) webkit_user_script_unref(owned->config);
  g_signal_handlers_disconnect_by_data(owned->view, owned.get());
  gtk_widget_destroy(GTK_WIDGET(owned->view));
  trim_when_settled();
}

// A closed tab's view leaves most of what it used as free heap, which the C library keeps: it goes back once the
// closing has settled (a burst of closes pays once).
void GtkTabHost::trim_when_settled() {
  constexpr guint kSettleSeconds = 2;
  if (settle_trim_ != 0) return;
  settle_trim_ = g_timeout_add_seconds_full(
      G_PRIORITY_LOW, kSettleSeconds,
      +[](gpointer data) -> gboolean {
        static_cast<GtkTabHost*>(data)->settle_trim_ = 0;
        shell::trim_after_start();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void GtkTabHost::watch_download(WebKitDownload* download) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  const TabView* owner = nullptr;
  for (const auto& [id, v] : views_) {
    if (v->view != nullptr && v->view == view) owner = v.get();
  }
  // Only a tab's page downloads, and only through the browser's naming.
  if (owner == nullptr || downloads_.contains(download)) {
    if (owner == nullptr) cancel_download_once(download);
    return;
  }
  auto watch = std::make_unique<DownloadWatch>();
  watch->host = this;
  watch->download = download;
  watch->tab = owner->id;
  if (auto again = pending_again_.find(download); again != pending_again_.end()) {
    watch->again = again->second;
    g_object_unref(download);
    pending_again_.erase(again);
  }
  g_object_ref(download);
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), watch.get());
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), watch.get());
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), watch.get());
  g_signal_connect(download, "received-data", G_CALLBACK(on_download_data), watch.get());
  downloads_[download] = std::move(watch);
}

std::expected<void, std::string> GtkTabHost::download_again(std::string_view tab, std::string_view url,
                                                            std::string_view again) {
  auto* v = live(tab);
  if (v == nullptr) return std::unexpected("no tab " + std::string(tab));
  WebKitDownload* download = webkit_web_view_download_uri(v->view, std::string(url).c_str());
  if (download == nullptr) return std::unexpected("the download could not start");
  if (auto it = downloads_.find(download); it != downloads_.end()) {
    it->second->again = std::string(again);
    g_object_unref(download);
  } else {
    pending_again_[download] = std::string(again);  // keeps the reference until WebKit announces it
  }
  return {};
}

std::expected<void, std::string> GtkTabHost::TEST_key(std::string_view tab, std::string_view accelerator) {
  auto* v = live(tab);
  if (v == nullptr) return std::unexpected("no tab " + std::string(tab));
  return press_accelerator_on(GTK_WIDGET(v->view), accelerator, "tab " + std::string(tab));
}

std::expected<void, std::string> GtkTabHost::TEST_click(std::string_view tab, double x, double y) {
  auto* v = live(tab);
  if (v == nullptr) return std::unexpected("no tab " + std::string(tab));
  GtkWidget* widget = GTK_WIDGET(v->view);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  if (gdk == nullptr || !gtk_widget_get_mapped(widget))
    return std::unexpected("tab " + std::string(tab) + " is not shown");
  if (!gtk_widget_get_has_window(widget)) {
    GtkAllocation at;
    gtk_widget_get_allocation(widget, &at);
    x += at.x;
    y += at.y;
  }
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk));
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  int root_x = 0, root_y = 0;
  gdk_window_get_root_coords(gdk, int(x), int(y), &root_x, &root_y);
  // What the window system delivers for a click: the pointer arrives, then the button goes down and up.
  for (auto type : {GDK_MOTION_NOTIFY, GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    const PointerSpot spot{gdk, x, y, root_x, root_y};
    if (type == GDK_MOTION_NOTIFY) {
      place_pointer_event(event->motion, spot, GDK_CURRENT_TIME);
    } else {
      place_pointer_event(event->button, spot, GDK_CURRENT_TIME);
      event->button.button = 1;
      event->button.state = type == GDK_BUTTON_RELEASE ? GDK_BUTTON1_MASK : 0;
    }
    if (pointer != nullptr) gdk_event_set_device(event, pointer);
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
  return {};
}

std::expected<void, std::string> GtkTabHost::go(std::string_view tab, std::string_view what) {
  auto* v = live(tab);
  if (v == nullptr) return std::unexpected("no tab " + std::string(tab));
  if (what == "back") {
    webkit_web_view_go_back(v->view);
  } else if (what == "forward") {
    webkit_web_view_go_forward(v->view);
  } else if (what == "reload") {
    webkit_web_view_reload(v->view);
  } else if (what == "hardReload") {
    webkit_web_view_reload_bypass_cache(v->view);
  } else if (what == "stop") {
    webkit_web_view_stop_loading(v->view);
  }
  return {};
}

std::expected<void, std::string> GtkTabHost::place(std::string_view tab, const browser::TabPlacement& p) {
  auto* v = live(tab);
  if (v != nullptr && v->window != p.window) {
    if (!p.visible) return {};
    GtkWidget* layer = layers_(p.window);
    if (layer == nullptr) return std::unexpected("no window " + p.window);
    GtkWidget* widget = GTK_WIDGET(v->view);
    g_object_ref(widget);
    gtk_container_remove(GTK_CONTAINER(gtk_widget_get_parent(widget)), widget);
    gtk_fixed_put(GTK_FIXED(layer), widget, 0, 0);
    g_object_unref(widget);
    v->window = p.window;
  }
  if (v == nullptr) return std::unexpected("no tab " + std::string(tab));
  GtkWidget* widget = GTK_WIDGET(v->view);
  if (p.rect) {
    auto r = p.clip.value_or(*p.rect);
    gtk_fixed_move(GTK_FIXED(gtk_widget_get_parent(widget)), widget, int(std::lround(r.x)), int(std::lround(r.y)));
    gtk_widget_set_size_request(widget, std::max(1, int(std::lround(r.w))), std::max(1, int(std::lround(r.h))));
  }
  if (p.visible) {
    gtk_widget_show(widget);
    // A size asked for while the view was hidden is not laid out by showing it: the view came back at the size it
    // had before it was hidden (over the other pane of a split made meanwhile).
    gtk_widget_queue_resize(widget);
    if (p.focus || v->focus_on_show) gtk_widget_grab_focus(widget);
    v->focus_on_show = false;
  } else {
    hide_view(*v, p.covered);
  }
  return {};
}

void GtkTabHost::run_script(std::string_view tab, std::string_view script, browser::ScriptDone done) {
  auto* v = live(tab);
  if (v == nullptr) {
    done(std::unexpected("no tab " + std::string(tab)));
    return;
  }
  auto* call = new ScriptCall{std::move(done), false};
  webkit_web_view_evaluate_javascript(v->view, script.data(), gssize(script.size()), kHelperWorld, "q7-agent-call",
                                      nullptr, on_script_done, call);
}

void GtkTabHost::run_page_script(std::string_view tab, std::string_view script, browser::ScriptDone done) {
  auto* v = live(tab);
  if (v == nullptr) {
    done(std::unexpected("no tab " + std::string(tab)));
    return;
  }
  auto* call = new ScriptCall{std::move(done), true};
  webkit_web_view_call_async_javascript_function(v->view, script.data(), gssize(script.size()), nullptr, nullptr,
                                                 "q7-page-script", nullptr, on_script_done, call);
}

void GtkTabHost::main_resource(std::string_view tab, browser::MainResourceDone done) {
  auto* v = live(tab);
  WebKitWebResource* resource = v != nullptr ? webkit_web_view_get_main_resource(v->view) : nullptr;
  if (resource == nullptr) {
    done(std::nullopt);
    return;
  }
  auto read = std::make_unique<ResourceRead>(ResourceRead{std::move(done)});
  webkit_web_resource_get_data(resource, nullptr, on_main_resource_data, read.release());
}

}  // namespace gtk_tabs

std::unique_ptr<browser::TabHost> make_gtk_tab_host(TabLayerLookup layers, std::shared_ptr<NewWindowSlot> slot) {
  return std::make_unique<gtk_tabs::GtkTabHost>(std::move(layers), std::move(slot));
}

GtkWidget* gtk_tab_view(browser::TabHost& host, std::string_view tab) {
  return static_cast<gtk_tabs::GtkTabHost&>(host).view_widget(tab);
}

void gtk_tab_adopt_popup_dialogs(browser::TabHost& host, std::string_view tab, uint64_t popup, GtkWidget* view) {
  static_cast<gtk_tabs::GtkTabHost&>(host).adopt_popup_dialogs(tab, popup, WEBKIT_WEB_VIEW(view));
}

void gtk_tab_forget_popup_dialogs(browser::TabHost& host, uint64_t popup) {
  static_cast<gtk_tabs::GtkTabHost&>(host).forget_popup_dialogs(popup);
}

void clear_webkit_debug_environment() {
  for (const char* name :
       {"WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER", "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"}) {
    ::unsetenv(name);
  }
}

}  // namespace q7
