// A tab's page printed to PDF on WebKitGTK through q7 (the agent's `pdf` action: the page measured and laid out
// by its helper, WebKit's print operation to "Print to File" on one sheet of the document's size, the file read
// back and saved into Downloads) beside a bare `WebKitPrintOperation` of the same view to a PDF file on a sheet of
// the same size, in the same process. Rounds alternate which goes first; medians and their ratio are printed at
// the end. Needs a display: run under `xvfb-run -a`.
#include <httplib.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include "browser/agent/actions.h"
#include "browser/agent/agent_capture.h"
#include "browser/engine/page_print.h"
#include "browser_rig.h"
#include "shell/gtk/tab_host.h"
#include "util/files.h"

namespace {

using namespace std::chrono_literals;
using namespace q7;
using namespace q7::rig;

// A page of text, boxes and a gradient, a few screens long: something for the engine to lay out and draw.
std::string pdf_bench_page() {
  std::string html =
      "<!doctype html><title>Printed</title><style>body{margin:0;font:16px sans-serif;"
      "background:linear-gradient(#fff,#9cf)}div{display:inline-block;width:90px;height:60px;"
      "margin:4px;background:#c33;color:#fff}p{margin:8px}</style>";
  for (int i = 0; i < 240; ++i) html += "<div>box " + std::to_string(i) + "</div>";
  for (int i = 0; i < 40; ++i)
    html += "<p>Paragraph " + std::to_string(i) + ": the quick brown fox jumps over the lazy dog.</p>";
  return html;
}

// The document's size in CSS px, as the page reports it.
std::pair<double, double> document_size(Shell& shell, GtkWidget* view) {
  auto done = std::make_shared<std::promise<std::pair<double, double>>>();
  auto result = done->get_future();
  shell.run_on_main([view, done] {
    webkit_web_view_evaluate_javascript(
        WEBKIT_WEB_VIEW(view),
        "[document.documentElement.scrollWidth, document.documentElement.scrollHeight].join(' ')", -1, nullptr, nullptr,
        nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          std::unique_ptr<std::shared_ptr<std::promise<std::pair<double, double>>>> promise(
              static_cast<std::shared_ptr<std::promise<std::pair<double, double>>>*>(data));
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
          double w = 0, h = 0;
          if (value != nullptr) {
            gchar* text = jsc_value_to_string(value);
            (void)std::sscanf(text, "%lf %lf", &w, &h);
            g_free(text);
            g_object_unref(value);
          }
          (*promise)->set_value({w, h});
        },
        new std::shared_ptr<std::promise<std::pair<double, double>>>(done));
  });
  return result.get();
}

// One bare print: the operation, the file it writes and who waits.
struct BarePrint {
  std::filesystem::path file;
  std::promise<size_t> done;
  bool failed = false;
};

// The bare route: WebKit's print operation to "Print to File" as PDF on a custom sheet, the file read back.
size_t bare_print(Shell& shell, GtkWidget* view, const std::filesystem::path& file, double width, double height) {
  auto job = std::make_shared<BarePrint>();
  job->file = file;
  auto result = job->done.get_future();
  shell.run_on_main([view, job, width, height] {
    GtkPrintSettings* settings = gtk_print_settings_new();
    gtk_print_settings_set_printer(settings, "Print to File");
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
    gchar* uri = g_filename_to_uri(job->file.c_str(), nullptr, nullptr);
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
    g_free(uri);
    GtkPageSetup* page = gtk_page_setup_new();
    GtkPaperSize* paper = gtk_paper_size_new_custom("bench", "Bench", width, height, GTK_UNIT_POINTS);
    gtk_page_setup_set_paper_size(page, paper);
    gtk_paper_size_free(paper);
    for (auto set : {gtk_page_setup_set_top_margin, gtk_page_setup_set_bottom_margin, gtk_page_setup_set_left_margin,
                     gtk_page_setup_set_right_margin}) {
      set(page, 0, GTK_UNIT_POINTS);
    }
    WebKitPrintOperation* operation = webkit_print_operation_new(WEBKIT_WEB_VIEW(view));
    webkit_print_operation_set_print_settings(operation, settings);
    webkit_print_operation_set_page_setup(operation, page);
    g_object_unref(settings);
    g_object_unref(page);
    g_signal_connect(operation, "failed", G_CALLBACK(+[](WebKitPrintOperation*, GError*, gpointer data) {
                       static_cast<BarePrint*>(data)->failed = true;
                     }),
                     job.get());
    g_signal_connect_data(
        operation, "finished", G_CALLBACK(+[](WebKitPrintOperation* op, gpointer data) {
          auto& print = *static_cast<std::shared_ptr<BarePrint>*>(data);
          size_t size = 0;
          if (!print->failed) {
            auto bytes = read_file(print->file);
            size = bytes ? bytes->size() : 0;
          }
          print->done.set_value(size);
          g_object_unref(op);
        }),
        new std::shared_ptr<BarePrint>(job),
        [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<BarePrint>*>(data); }, G_CONNECT_DEFAULT);
    webkit_print_operation_print(operation);
  });
  return result.get();
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main() {
  httplib::Server server;
  server.Get("/print.html",
             [](const httplib::Request&, httplib::Response& res) { res.set_content(pdf_bench_page(), "text/html"); });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });

  char pattern[] = "/tmp/q7-pdf-bench-XXXXXX";
  std::filesystem::path base = ::mkdtemp(pattern);
  auto events = std::make_shared<LoadEvents>();
  auto rig = start_browser_rig(base, events, [base](browser::BrowserAreaOptions& options) {
    options.engine.download_dir = [base] { return base / "Downloads"; };
  });
  if (!rig) {
    std::fprintf(stderr, "%s\n", rig.error().c_str());
    return 1;
  }
  Shell& shell = *rig->shell;
  auto& engine = *rig->area.engine;

  std::vector<double> q7_times, bare_times;
  run_beside_loop(shell, [&] {
    auto tab = engine.create_tab({.url = "http://127.0.0.1:" + std::to_string(port) + "/print.html", .window = "main"});
    if (!tab || !events->wait(tab->id, 60s)) return (void)std::fprintf(stderr, "the page did not load\n");
    GtkWidget* view = on_main(shell, [&] { return gtk_tab_view(*shell.tab_host(), tab->id); });
    auto [css_width, css_height] = document_size(shell, view);
    // The sheet q7 picks for a one-page PDF: the engine lays out 1.25 CSS px a point, plus two points of slack.
    double sheet_width = std::ceil(css_width * 0.8), sheet_height = std::ceil(css_height * 0.8) + 2;
    std::printf("page %.0f x %.0f CSS px, sheet %.0f x %.0f pt\n", css_width, css_height, sheet_width, sheet_height);
    auto action = browser::action_from_value(Json{{"action", "pdf"}}).value();
    size_t q7_bytes = 0, bare_bytes = 0;
    auto through_q7 = [&] {
      auto start = std::chrono::steady_clock::now();
      auto saved = browser::run_pdf_action(engine, action, tab->id);
      double took = seconds_since(start);
      if (!saved) {
        std::fprintf(stderr, "%s\n", saved.error().c_str());
      } else {
        q7_bytes = (*saved)["bytes"].get<size_t>();
        std::filesystem::remove((*saved)["path"].get<std::string>());
      }
      return took;
    };
    auto bare = [&] {
      auto file = base / "bare.pdf";
      auto start = std::chrono::steady_clock::now();
      bare_bytes = bare_print(shell, view, file, sheet_width, sheet_height);
      double took = seconds_since(start);
      if (bare_bytes == 0) std::fprintf(stderr, "no bare PDF\n");
      std::filesystem::remove(file);
      return took;
    };
    for (int warm = 0; warm < 2; ++warm) through_q7(), bare();
    for (int round = 0; round < 30; ++round) {
      if (round % 2 == 0) {
        q7_times.push_back(through_q7());
        bare_times.push_back(bare());
      } else {
        bare_times.push_back(bare());
        q7_times.push_back(through_q7());
      }
    }
    std::printf("PDF bytes: through q7 %zu, bare %zu\n", q7_bytes, bare_bytes);
  });
  if (!q7_times.empty()) {
    double q7_median = median(q7_times), bare_median = median(bare_times);
    std::printf("pdf through q7: median %.1f ms, bare print operation to a PDF file: median %.1f ms (%zu rounds)\n",
                q7_median * 1000, bare_median * 1000, q7_times.size());
    std::printf("pdf through q7 / bare print operation (medians): %.2f\n", q7_median / bare_median);
  }
  server.stop();
  serving.join();
  std::filesystem::remove_all(base);
  return 0;
}
