// Content blocking's cost on a page of 200 requests: the same loopback page loads in a real WebKitGTK tab with the
// content rules on (the built-in list and a downloaded list of 30000 filters, none of which matches the page) and
// with blocking switched off for its site, in alternating rounds. Needs a display: run under `xvfb-run -a`.
// Prints the ratio of the mean load times (on / off).
#include <httplib.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "browser/blocking/blocking.h"
#include "browser_rig.h"

namespace {

using namespace std::chrono_literals;
using namespace q7;
using namespace q7::rig;

constexpr int kRequests = 200;
constexpr int kRounds = 12;

// A downloaded list as an update leaves it, large enough that the rules are felt: third-party hosts and paths.
void write_big_list(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  std::ofstream list(folder / "easylist.txt");
  list << "[Adblock Plus 2.0]\n! bench list\n";
  for (int i = 0; i < 20000; ++i) list << "||adhost-" << i << ".example^$third-party\n";
  for (int i = 0; i < 10000; ++i) list << "/banner-" << i << "/*$image\n";
  std::ofstream(folder / "meta.json") << R"({"checkedAt": 1, "lists": {"easylist": {"identifier": "b", "rules": 30000,
    "skipped": 0, "fetchedAt": 1, "etag": null, "lastModified": null}}})";
}

}  // namespace

int main() {
  httplib::Server server;
  server.Get("/page.html", [](const httplib::Request& request, httplib::Response& res) {
    auto round = request.get_param_value("r");
    std::string body = "<!doctype html><title>P</title>";
    for (int i = 0; i < kRequests; ++i) {
      body += "<img src='/i/" + std::to_string(i) + ".png?r=" + round + "' width=4 height=4>";
    }
    res.set_content(body, "text/html");
  });
  server.Get(R"(/i/\d+\.png)", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content("", "image/png");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });

  char pattern[] = "/tmp/q7-blocking-bench-XXXXXX";
  std::filesystem::path base = ::mkdtemp(pattern);
  write_big_list(base / "browser" / "blocking");
  auto events = std::make_shared<LoadEvents>();
  auto rig = start_browser_rig(base, events);
  if (!rig) {
    std::fprintf(stderr, "%s\n", rig.error().c_str());
    server.stop();
    serving.join();
    return 1;
  }
  auto engine = rig->area.engine;
  auto blocking = rig->area.blocking;
  double on = 0, off = 0;
  int ons = 0, offs = 0;
  bool ready = false;
  run_beside_loop(*rig->shell, [&] {
    for (auto until = std::chrono::steady_clock::now() + 180s; std::chrono::steady_clock::now() < until;) {
      auto status = blocking->status(std::nullopt);
      if (status["state"] == "ready" && status["lists"][1]["ready"] == true) {
        ready = true;
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
    if (!ready) return;
    auto load = [&](int round, bool filtered) -> std::optional<double> {
      Json off_sites = filtered ? Json::array() : Json::array({"127.0.0.1"});
      blocking->apply_settings(Json{{"browser", {{"blockingOffSites", off_sites}}}});
      auto url = "http://127.0.0.1:" + std::to_string(port) + "/page.html?r=" + std::to_string(round);
      auto start = std::chrono::steady_clock::now();
      auto tab = engine->create_tab({.url = url, .window = "main"});
      if (!tab || !events->wait(tab->id, 60s)) return std::nullopt;
      double s = seconds_since(start);
      (void)engine->close_tab(tab->id, {});
      return s;
    };
    (void)load(-1, true);  // warm the web process and the compiled lists
    for (int round = 0; round < kRounds; ++round) {
      // Which side goes first alternates, so neither always follows the other.
      for (bool filtered : round % 2 == 0 ? std::vector<bool>{true, false} : std::vector<bool>{false, true}) {
        auto s = load(round * 2 + (filtered ? 0 : 1), filtered);
        if (!s) continue;
        (filtered ? on : off) += *s;
        ++(filtered ? ons : offs);
      }
    }
  });
  if (!ready) std::fprintf(stderr, "the content rules were not installed\n");
  if (ons > 0 && offs > 0) {
    std::printf("page of %d requests, blocking on: %.1f ms, off: %.1f ms (%d rounds each)\n", kRequests,
                1000 * on / ons, 1000 * off / offs, ons);
    std::printf("blocking on / off: %.2f\n", (on / ons) / (off / offs));
  }
  server.stop();
  serving.join();
  std::filesystem::remove_all(base);
  return 0;
}
