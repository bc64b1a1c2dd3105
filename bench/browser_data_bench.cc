// Browser data against the baselines a user would pick, one run, ratios as counters:
// - compiling a synthetic list of 70,000 filters into content rules (time; peak memory of a process doing one
//   compile) against WebKit compiling the resulting rules (webkit_user_content_filter_store_save);
// - find in page on a 5 MB text page: the find script (count over innerText and window.find) against WebKit's
//   own webkit_find_controller_count_matches (needs a display: run under `xvfb-run -a`);
// - a bookmark "add" at 100,000 nodes (insert, the node's text put into the kept file text, atomic write)
//   against one atomic write of the same file.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "browser/blocking/filter_list.h"
#include "browser/data/bookmarks_store.h"
#include "browser/page/page_tools.h"
#include "util/files.h"
#include "util/process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using q7::Json;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Builds the list on the first call and keeps it, so later callers pay nothing for it. The fixed
// seed makes the text the same in this process and in the children that `peak_kib` starts, so time
// and memory refer to the same input.
const std::string& synthetic_list() {
  static const std::string list = [] {
    std::mt19937_64 rng(70);
    std::string out = "[Adblock Plus 2.0]\n! synthetic\n";
    const char* opts[] = {"", "$third-party", "$script", "$image,third-party", "$domain=a.com|~b.a.com"};
    // Seven filter shapes take turns, 10,000 of each. Only the first draws its options at random.
    for (int i = 0; i < 70000; ++i) {
      switch (i % 7) {
        case 0:
          out += "||ads" + std::to_string(i) + ".example^" + opts[rng() % 5] + "\n";
          break;
        case 1:
          out += "/banner/" + std::to_string(i) + "/*.gif\n";
          break;
        case 2:
          out += "##.ad-" + std::to_string(i) + "\n";
          break;
        case 3:
          // The 10,000 filters of this shape share 500 site names, 20 to a site, so rules for one
          // site recur throughout the list instead of standing together.
          out += "site" + std::to_string(i % 500) + ".com##.promo-" + std::to_string(i) + "\n";
          break;
        case 4:
          out += "@@||cdn" + std::to_string(i) + ".example^$script\n";
          break;
        case 5:
          out += "|https://track" + std::to_string(i) + ".example/px?id=*&u=^\n";
          break;
        default:
          out += "||t" + std::to_string(i) + ".example/collect^$xhr,ping\n";
      }
    }
    return out;
  }();
  return list;
}

// Answers nullopt when WebKit compiled the rules and the error text when it did not. The
// asynchronous save is made to block by running a main loop until its callback quits it. The
// folder carries the process id, so a child measuring memory does not share a store with its
// parent.
std::optional<std::string> webkit_compile(const std::string& json) {
  auto dir = fs::temp_directory_path() / ("q7-bench-rules-" + std::to_string(::getpid()));
  WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(dir.c_str());
  GBytes* bytes = g_bytes_new(json.data(), json.size());
  // The callback is a plain C function pointer and can capture nothing, so the loop and the result
  // reach it through this struct. It may live on the stack because the function does not go on
  // until the callback has quit the loop.
  struct Outcome {
    GMainLoop* loop;
    std::optional<std::string> error;
  } outcome{g_main_loop_new(nullptr, false), std::nullopt};
  webkit_user_content_filter_store_save(
      store, "bench", bytes, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Outcome*>(data);
        GError* error = nullptr;
        // The finish call hands over a reference to the compiled filter. Only success matters
        // here, so it is dropped at once.
        if (auto* f = webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(source), result,
                                                                   &error)) {
          webkit_user_content_filter_unref(f);
        }
        if (error) {
          // The message is copied into a string before the GError that owns it is freed.
          out->error = error->message;
          g_error_free(error);
        }
        g_main_loop_quit(out->loop);
      },
      &outcome);
  g_main_loop_run(outcome.loop);
  g_main_loop_unref(outcome.loop);
  g_bytes_unref(bytes);
  g_object_unref(store);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return outcome.error;
}

// Peak memory covers a process's whole life, so one compile is measured in a fresh process: the
// `peak_rss` program, expected in this binary's own folder, is given this binary and a `--once-`
// mode that `main` handles. Answers -1 if the run fails or prints nothing.
long peak_kib(const std::string& mode) {
  q7::ProcessSpec spec;
  auto self = fs::read_symlink("/proc/self/exe");
  spec.argv = {(self.parent_path() / "peak_rss").string(), self.string(), mode};
  auto out = q7::run_process(spec);
  return out && !out->out.empty() ? std::stol(out->out) : -1;
}

// Sums shared between two benchmarks: the filter list benchmark fills the first, and the WebKit
// one fills the second and divides them. The ratio needs both to have run in this process, in that
// order and with equal iteration counts.
double parse_seconds = 0, webkit_seconds = 0;

void BM_q7_filter_list_compile(benchmark::State& state) {
  // Fetched before the loop, so that building the text is not timed.
  const auto& list = synthetic_list();
  for (auto _ : state) {
    auto start = Clock::now();
    auto compiled = q7::browser::parse_filter_list(list);
    benchmark::DoNotOptimize(compiled.json.data());
    parse_seconds += seconds_since(start);
    state.counters["rules"] = static_cast<double>(compiled.rules);
  }
  // Asked for after the loop, when the timer has stopped, so the child process does not count as
  // compile time.
  state.counters["peak_rss_kib"] = static_cast<double>(peak_kib("--once-parse"));
}

void BM_webkit_rule_compile(benchmark::State& state) {
  // WebKit is given the rules made from the same list, parsed once outside the timing. Its own
  // time includes creating the store and deleting its folder.
  auto json = q7::browser::parse_filter_list(synthetic_list()).json;
  for (auto _ : state) {
    auto start = Clock::now();
    if (auto error = webkit_compile(json)) return state.SkipWithError(error->c_str());
    webkit_seconds += seconds_since(start);
  }
  state.counters["peak_rss_kib"] = static_cast<double>(peak_kib("--once-webkit"));
  if (webkit_seconds > 0) state.counters["ratio"] = parse_seconds / webkit_seconds;
}

// ---- find in page ----

struct FindPage {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

// The page is loaded on the first call and then shared, so both find benchmarks search the same
// live document. GTK must be initialised before that call, and the window and view stay until the
// process ends.
FindPage& find_page() {
  static FindPage page = [] {
    FindPage p;
    p.window = gtk_offscreen_window_new();
    p.view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(p.window), GTK_WIDGET(p.view));
    gtk_widget_show_all(p.window);
    std::string html = "<!doctype html><body><pre>";
    std::mt19937_64 rng(5);
    const char* words[] = {"lorem", "ipsum", "dolor", "magna", "amet", "sit", "consectetur", "elit"};
    // About 400 matches: below both counters' limits.
    for (size_t n = 0; html.size() < 5 * 1024 * 1024; ++n) {
      // Every 2,000th word is the one searched for. The filler words average 5.25 letters, 6.25
      // bytes with the separator, so 5 MB holds about 839,000 words and some 420 matches. One
      // separator in twelve, on average, is a line break.
      html += std::string(n % 2000 == 1999 ? "needle" : words[rng() % 8]) + (rng() % 12 ? " " : "\n");
    }
    html += "</pre>";
    GMainLoop* loop = g_main_loop_new(nullptr, false);
    // Connected before the load starts, so its end cannot be missed, and disconnected before the
    // loop is released, because the handler keeps a bare pointer to that loop.
    auto id =
        g_signal_connect(p.view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer loop) {
                           if (e == WEBKIT_LOAD_FINISHED) g_main_loop_quit(static_cast<GMainLoop*>(loop));
                         }),
                         loop);
    webkit_web_view_load_html(p.view, html.c_str(), "http://127.0.0.1/");
    g_main_loop_run(loop);
    g_signal_handler_disconnect(p.view, id);
    g_main_loop_unref(loop);
    return p;
  }();
  return page;
}

// Sums over the iterations of the two find benchmarks. The second one divides them, so it has to
// run after the first with as many iterations.
double script_seconds = 0, controller_seconds = 0;

void BM_q7_find_script(benchmark::State& state) {
  auto& page = find_page();
  auto script = q7::browser::find_script("needle", false);
  for (auto _ : state) {
    struct Wait {
      GMainLoop* loop = g_main_loop_new(nullptr, false);
      uint32_t count = 0;
    } wait;
    // The timed span runs from the request until the callback has parsed the answer and the loop
    // has ended, so it holds the whole round trip to the page and not just the search.
    auto start = Clock::now();
    webkit_web_view_evaluate_javascript(
        page.view, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          auto* w = static_cast<Wait*>(data);
          // A failed evaluation gives null and leaves `count` at 0, which then shows in the
          // `matches` counter. On success the value and its JSON text both belong to this callback
          // and are released here.
          if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr)) {
            char* json = jsc_value_to_json(value, 0);
            if (auto found = q7::browser::parse_find_answer(json ? json : "null")) w->count = found->count;
            g_free(json);
            g_object_unref(value);
          }
          g_main_loop_quit(w->loop);
        },
        &wait);
    g_main_loop_run(wait.loop);
    script_seconds += seconds_since(start);
    g_main_loop_unref(wait.loop);
    state.counters["matches"] = wait.count;
  }
}

void BM_webkit_count_matches(benchmark::State& state) {
  auto& page = find_page();
  WebKitFindController* find = webkit_web_view_get_find_controller(page.view);
  for (auto _ : state) {
    struct Wait {
      GMainLoop* loop = g_main_loop_new(nullptr, false);
      guint count = 0;
    } wait;
    // The handler points at this iteration's `wait`, so it is connected anew each time and
    // disconnected before `wait` goes out of scope. Connecting stays outside the timed span.
    auto id = g_signal_connect(find, "counted-matches", G_CALLBACK(+[](WebKitFindController*, guint n, gpointer data) {
                                 auto* w = static_cast<Wait*>(data);
                                 w->count = n;
                                 g_main_loop_quit(w->loop);
                               }),
                               &wait);
    auto start = Clock::now();
    // The limit of 9999 lies far above the matches on the page, so the count is not cut short.
    webkit_find_controller_count_matches(find, "needle", WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE, 9999);
    g_main_loop_run(wait.loop);
    controller_seconds += seconds_since(start);
    g_signal_handler_disconnect(find, id);
    g_main_loop_unref(wait.loop);
    state.counters["matches"] = wait.count;
  }
  if (controller_seconds > 0) state.counters["ratio"] = script_seconds / controller_seconds;
}

// ---- bookmarks ----

double add_seconds = 0, write_seconds = 0;

// Writes the bookmark file on the first call and answers the same folder afterwards. The file has
// 99,990 links in the bar plus the two roots.
fs::path bookmark_dir() {
  static const fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("q7-bench-bookmarks-" + std::to_string(::getpid()));
    fs::create_directories(d);
    Json bar = Json::array();
    for (int i = 0; i < 99990; ++i) {
      bar.push_back({{"id", fmt::format("n{}", i)},
                     {"title", "Page " + std::to_string(i)},
                     {"url", "https://site" + std::to_string(i % 900) + ".example/p/" + std::to_string(i)},
                     {"added", 1700000000000 + i}});
    }
    q7::atomic_write_file(d / "bookmarks.json",
                          Json{{"version", 1},
                               {"roots",
                                {{{"id", "bar"}, {"title", "Bookmarks bar"}, {"children", bar}},
                                 {{"id", "other"}, {"title", "Other bookmarks"}, {"children", Json::array()}}}}}
                              .dump(2));
    return d;
  }();
  return dir;
}

// Each add is paired with a baseline write, the two in turn first, so both see the same load of a busy machine.
// A write's fsync waits for whatever else the machine has queued for the disk (other writers' data goes out with
// the journal), which makes single writes vary several-fold: the ratio of their sums follows whichever side drew
// the slow flushes, the median of the pairs' ratios does not. Both are given.
void BM_q7_bookmark_add(benchmark::State& state) {
  auto dir = bookmark_dir();
  q7::browser::BookmarkStore store({[dir]() -> std::expected<fs::path, std::string> { return dir; }, nullptr});
  (void)q7::browser::run_bookmarks_op(store, {{"op", "get"}}, q7::browser::BookmarkCaller::kUser, nullptr);
  double paired_add = 0, paired_write = 0;
  std::vector<double> ratios;
  auto text = q7::read_file(dir / "bookmarks.json").value();
  // Writes the store's current file text to a second file in the same folder, so both sides of a
  // pair write about the same number of bytes to the same file system. Only a successful write
  // adds to `paired_write`.
  auto baseline = [&]() -> bool {
    auto start = Clock::now();
    if (!q7::atomic_write_file(dir / "copy.json", text)) return false;
    paired_write += seconds_since(start);
    return true;
  };
  for (auto _ : state) {
    // Even rounds time the add first, odd rounds the baseline write.
    bool write_first = ratios.size() % 2 == 1;
    // Kept so that `paired_write - before` is this round's write alone, whichever came first. If
    // the sum goes from 40 to 60 ms and the add took 30 ms, the pair's ratio is 30 / 20 = 1.5.
    double before = paired_write;
    state.PauseTiming();
    if (write_first && !baseline()) return state.SkipWithError("write failed");
    state.ResumeTiming();
    auto start = Clock::now();
    auto added = q7::browser::run_bookmarks_op(store, {{"op", "add"}, {"url", "https://new.example/"}},
                                               q7::browser::BookmarkCaller::kUser, nullptr);
    // Read before anything else happens, so neither the baseline nor the removal below counts
    // towards the add.
    auto took = seconds_since(start);
    if (!added) return state.SkipWithError(added.error().c_str());
    state.PauseTiming();
    if (!write_first && !baseline()) return state.SkipWithError("write failed");
    add_seconds += took;
    paired_add += took;
    ratios.push_back(took / (paired_write - before));
    (void)q7::browser::run_bookmarks_op(store, {{"op", "remove"}, {"id", (*added)["node"]["id"]}},
                                        q7::browser::BookmarkCaller::kUser, nullptr);
    // Read again after the new node was removed, so the next baseline writes what the store has on
    // disk by then.
    text = q7::read_file(dir / "bookmarks.json").value();
    state.ResumeTiming();
  }
  if (paired_write > 0) state.counters["ratio"] = paired_add / paired_write;
  if (!ratios.empty()) {
    // Puts just the middle element in its sorted place, which is all a median needs. With 20
    // ratios that is index 10, the eleventh smallest.
    std::ranges::nth_element(ratios, ratios.begin() + ratios.size() / 2);
    state.counters["ratio_median"] = ratios[ratios.size() / 2];
  }
}

// The same write in a loop of its own, not paired with adds. `ratio_apart` sets the earlier add
// times against it, so load that changed between the two benchmarks shows in this figure, unlike
// in the paired ones.
void BM_atomic_write_same_file(benchmark::State& state) {
  auto dir = bookmark_dir();
  auto text = q7::read_file(dir / "bookmarks.json").value();
  for (auto _ : state) {
    auto start = Clock::now();
    if (!q7::atomic_write_file(dir / "copy.json", text)) return state.SkipWithError("write failed");
    write_seconds += seconds_since(start);
  }
  if (write_seconds > 0) state.counters["ratio_apart"] = add_seconds / write_seconds;
}

// Benchmarks run in the order they are registered, and each ratio reads a sum left by an earlier
// one, so keep these pairs in order and their iteration counts equal. Fixed counts also avoid
// trial runs, which would add to the sums.
BENCHMARK(BM_q7_filter_list_compile)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_webkit_rule_compile)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_q7_find_script)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_webkit_count_matches)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_q7_bookmark_add)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_atomic_write_same_file)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The child modes are handled before GTK starts, so they need no display and their peak memory
  // holds none of the other benchmarks' data.
  if (argc == 2 && std::string_view(argv[1]) == "--once-parse") {
    return q7::browser::parse_filter_list(synthetic_list()).rules > 0 ? 0 : 1;
  }
  if (argc == 2 && std::string_view(argv[1]) == "--once-webkit") {
    auto json = q7::browser::parse_filter_list(synthetic_list()).json;
    // An error text means failure, hence exit code 1. This mode's peak also covers parsing the
    // list, which happens in the same process.
    return webkit_compile(json) ? 1 : 0;
  }
  // GTK takes its own options out of the arguments first, and the benchmark library then reads the
  // rest.
  gtk_init(&argc, &argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  // The error code overload keeps a failed removal from throwing at the end of a finished run.
  fs::remove_all(bookmark_dir(), ec);
  return 0;
}
