/*
 * Hosts a web view in an offscreen window, so that pages load and scripts run without anything
 * shown on screen. The constructor builds the window and the view and connects one load signal to
 * the shared Impl. load() leaves its callback there for that signal to fire, while eval() sends
 * its own callback along with the request, so several evaluations can be pending but just one load
 * callback is kept.
 */
#include "shell/gtk/bare_webview.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <utility>

#include "shell/gtk/tab_host.h"

namespace q7 {

struct BareWebView::Impl {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::function<void()> loaded;
};

namespace {

// Made at the first sandboxed view and kept for the process's life: the sandbox must be on before the context
// starts its first web process, and one context shares one network process, as a tab store's views do.
WebKitWebContext* sandboxed_context() {
  static WebKitWebContext* context = [] {
    WebKitWebContext* made = webkit_web_context_new_ephemeral();
    webkit_web_context_set_sandbox_enabled(made, TRUE);
    return made;
  }();
  return context;
}

}  // namespace

bool BareWebView::sandbox_can_start() { return web_sandbox_can_start(); }

BareWebView::BareWebView(Sandbox sandbox) : impl_(std::make_unique<Impl>()) {
  impl_->window = gtk_offscreen_window_new();
  // The web context of a view is fixed when it is created, so the sandbox choice has to be made
  // here.
  impl_->view = sandbox == Sandbox::on ? WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(sandboxed_context()))
                                       : WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_widget_set_size_request(GTK_WIDGET(impl_->view), 1024, 768);
  gtk_container_add(GTK_CONTAINER(impl_->window), GTK_WIDGET(impl_->view));
  g_signal_connect(impl_->view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     auto* impl = static_cast<Impl*>(data);
                     // The stored callback is emptied before it runs, so it fires once per load()
                     // and may itself call load() with a new one. WebKit also reports a failed
                     // load as finished, so the callback does not prove success.
                     if (event == WEBKIT_LOAD_FINISHED && impl->loaded) std::exchange(impl->loaded, nullptr)();
                   }),
                   impl_.get());
  gtk_widget_show_all(impl_->window);
}

BareWebView::~BareWebView() {
  // The handler holds a raw pointer to Impl, so it goes before the window and view are torn down.
  g_signal_handlers_disconnect_by_data(impl_->view, impl_.get());
  gtk_widget_destroy(impl_->window);
}

void BareWebView::load(const std::string& url, std::function<void()> loaded) {
  impl_->loaded = std::move(loaded);
  webkit_web_view_load_uri(impl_->view, url.c_str());
}

void BareWebView::eval(const std::string& script, std::function<void(std::string)> done) {
  // The C callback gets a single pointer, so the function moves to the heap and is freed there
  // after its one call.
  auto* callback = new std::function<void(std::string)>(std::move(done));
  webkit_web_view_evaluate_javascript(
      impl_->view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(std::string)>> call(static_cast<std::function<void(std::string)>*>(data));
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        std::string text;
        if (value != nullptr) {
          // A string arrives with its JSON quotes. A value without a JSON form, such as undefined,
          // leaves the text empty, just like a failed script.
          char* json = jsc_value_to_json(value, 0);
          if (json != nullptr) text = json;
          g_free(json);
          g_object_unref(value);
        }
        (*call)(text);
      },
      callback);
}

}  // namespace q7
