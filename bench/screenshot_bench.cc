// A screenshot of a tab's page on WebKitGTK through q7 (the agent's `screenshot` action: the engine's capture on
// the main thread, cut and encoded as PNG, Base64 in its answer) beside a bare `webkit_web_view_get_snapshot`
// of the same view written as PNG with cairo, in the same process. Rounds alternate which goes first; the ratio
// is printed at the end. Needs a display: run under `xvfb-run -a`.
#include <httplib.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <future>
#include <thread>

#include "browser/agent/actions.h"
#include "browser/agent/agent_capture.h"
#include "browser/engine/screenshots.h"
#include "browser_rig.h"
#include "shell/gtk/tab_host.h"

namespace {

using namespace std::chrono_literals;
using namespace q7;
using namespace q7::rig;

// A page with text, boxes and a gradient: something for the encoder to do.
std::string bench_page() {
  std::string html =
      "<!doctype html><title>Shot</title><style>body{margin:0;background:linear-gradient(#fff,#9cf)}"
      "div{display:inline-block;width:90px;height:60px;margin:4px;background:#c33;color:#fff}</style>";
  for (int i = 0; i < 120; ++i) html += "<div>box " + std::to_string(i) + "</div>";
  return html;
}

cairo_status_t bench_append_png(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// The bare route: the view's own snapshot of the part in view, written as PNG.
size_t bare_snapshot(Shell& shell, GtkWidget* view) {
  auto done = std::make_shared<std::promise<size_t>>();
  auto result = done->get_future();
  shell.run_on_main([view, done] {
    webkit_web_view_get_snapshot(
        WEBKIT_WEB_VIEW(view), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          auto* promise = static_cast<std::shared_ptr<std::promise<size_t>>*>(data);
          cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
          std::string png;
          if (surface != nullptr) {
            cairo_surface_write_to_png_stream(surface, bench_append_png, &png);
            cairo_surface_destroy(surface);
          }
          (*promise)->set_value(png.size());
          delete promise;
        },
        new std::shared_ptr<std::promise<size_t>>(done));
  });
  return result.get();
}

}  // namespace

int main() {
  httplib::Server server;
  server.Get("/shot.html",
             [](const httplib::Request&, httplib::Response& res) { res.set_content(bench_page(), "text/html"); });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });

  char pattern[] = "/tmp/q7-screenshot-bench-XXXXXX";
  std::filesystem::path base = ::mkdtemp(pattern);
  auto events = std::make_shared<LoadEvents>();
  auto shell = make_gtk_shell(GtkShellOptions{.headless = true});
  if (!shell) {
    std::fprintf(stderr, "%s\n", shell.error().text().c_str());
    return 1;
  }
  // A shown window: only a view on screen has a picture to take.
  (void)(*shell)->open_window({.label = "main", .page = "about:blank", .visible = true});
  browser::BrowserAreaOptions options;
  options.state.app_data_dir = [base]() -> std::expected<std::filesystem::path, std::string> { return base; };
  options.engine.post_main = [s = shell->get()](std::function<void()> task) { s->run_on_main(std::move(task)); };
  options.engine.events = events;
  options.engine.pick_window = [](const std::optional<std::string>&) { return std::optional<std::string>("main"); };
  options.engine.cache_dir = base / "cache";
  auto area = browser::make_browser_area(*(*shell)->tab_host(), std::move(options));
  (*shell)->tab_host()->set_sink(area.engine.get());

  double q7_total = 0, bare_total = 0;
  int rounds = 0;
  run_beside_loop(**shell, [&] {
    auto tab =
        area.engine->create_tab({.url = "http://127.0.0.1:" + std::to_string(port) + "/shot.html", .window = "main"});
    if (!tab || !events->wait(tab->id, 60s)) return (void)std::fprintf(stderr, "the page did not load\n");
    auto shown =
        area.engine->show_tab({.id = tab->id, .rect = browser::TabRect{0, 0, 1024, 768}, .visible = true}, "main");
    if (!shown) return (void)std::fprintf(stderr, "%s\n", shown.error().c_str());
    std::this_thread::sleep_for(500ms);
    GtkWidget* view = on_main(**shell, [&] { return gtk_tab_view(*(*shell)->tab_host(), tab->id); });
    auto action = browser::action_from_value(Json{{"action", "screenshot"}}).value();
    auto through_q7 = [&] {
      auto start = std::chrono::steady_clock::now();
      auto shot = browser::run_screenshot_action(*area.engine, action, tab->id);
      if (!shot) std::fprintf(stderr, "%s\n", shot.error().c_str());
      return seconds_since(start);
    };
    auto bare = [&] {
      auto start = std::chrono::steady_clock::now();
      if (bare_snapshot(**shell, view) == 0) std::fprintf(stderr, "no bare picture\n");
      return seconds_since(start);
    };
    for (int warm = 0; warm < 3; ++warm) through_q7(), bare();
    for (int round = 0; round < 40; ++round, ++rounds) {
      if (round % 2 == 0) {
        q7_total += through_q7();
        bare_total += bare();
      } else {
        bare_total += bare();
        q7_total += through_q7();
      }
    }
  });
  if (rounds > 0) {
    std::printf("screenshot through q7: %.2f ms, bare get_snapshot to PNG: %.2f ms (mean of %d rounds)\n",
                q7_total / rounds * 1000, bare_total / rounds * 1000, rounds);
    std::printf("screenshot through q7 / bare get_snapshot: %.2f\n", q7_total / bare_total);
  }
  (*shell)->tab_host()->set_sink(nullptr);
  server.stop();
  serving.join();
  std::filesystem::remove_all(base);
  return 0;
}
