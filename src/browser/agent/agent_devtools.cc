// The browser agent's developer-tool actions on a resolved tab: the kept console and network logs, HAR export,
// request routes, page-world scripts (eval, perf, storage, cookies), storage states, emulation, saving and the
// refusals of what this build cannot capture. The page's answers are untrusted data: they are passed on as
// values, never read as commands.
#include <algorithm>
#include <cmath>
#include <thread>

#include "browser/address/url.h"
#include "browser/agent/agent.h"
#include "browser/agent/agent_capture.h"
#include "browser/agent/agent_internal.h"
#include "browser/agent/agent_ops.h"
#include "browser/agent/audit.h"
#include "browser/data/cookies.h"
#include "browser/data/profile_history.h"
#include "browser/devtools/capture.h"
#include "browser/devtools/devtools_checks.h"
#include "browser/devtools/emulation.h"
#include "browser/devtools/har.h"
#include "browser/engine/engine.h"
#include "browser/engine/page_print.h"
#include "browser/engine/screenshots.h"
#include "core/app_dirs.h"
#include "core/clock.h"

namespace q7::browser {
namespace {

using namespace std::chrono_literals;
using Answer = std::expected<Json, std::string>;

// The escapes are the UTF-8 bytes of the left and right curly double quotes.
std::string in_quotes(std::string_view text) { return "\xE2\x80\x9C" + std::string(text) + "\xE2\x80\x9D"; }

uint64_t now_unix_ms() {
  auto ms = unix_millis_now();
  // A time before 1970 becomes 0 instead of wrapping round to a huge unsigned number.
  return ms < 0 ? 0 : uint64_t(ms);
}

// Missing `source` and `stack` are written as null rather than left out, so every line has the
// same fields.
Json console_line_value(const ConsoleLine& line) {
  Json v = {{"seq", line.seq},
            {"level", line.level},
            {"text", line.text},
            {"at", line.at},
            {"source", line.source ? Json(*line.source) : Json()},
            {"stack", line.stack ? Json(*line.stack) : Json()}};
  return v;
}

// Builds the filter first and then does the rest in one visit to the tab's log: pick, trim, copy,
// and clear if asked. Since all of that is one visit, the lines cleared are those the filter has
// just looked through.
Answer run_console(BrowserEngine& engine, const Action& a, const std::string& tab) {
  ConsoleFilter filter{.since = a.unsigned_number("since")};
  if (auto level = a.text("level")) {
    auto levels = lower_list_items(*level);
    // A lone "warn", in any of its three spellings, widens to warnings and errors. Within a longer
    // list it stays as written. "errors" gains "error" beside it, the word the lines are matched
    // by.
    if (levels.size() == 1 && (levels[0] == "warn" || levels[0] == "warning" || levels[0] == "warnings")) {
      levels = {"warn", "error"};
    } else if (std::ranges::find(levels, "errors") != levels.end()) {
      levels.push_back("error");
    }
    filter.levels = levels;
  }
  if (auto pattern = a.text("pattern")) filter.query = lower_unicode(*pattern);
  // No limit means 100, while 0 is raised to 1 and 5000 is lowered to 1000.
  uint64_t limit = std::min<uint64_t>(std::max<uint64_t>(a.unsigned_number("limit").value_or(100), 1), 1000);
  Json answer;
  bool found = engine.devtools().with_console(tab, [&](std::deque<ConsoleLine>& log, uint64_t seq) {
    // These point into the log itself, so they have to be turned into values before `clear`
    // empties it below.
    std::vector<const ConsoleLine*> picked;
    auto pos = log.cbegin();
    while (const auto* line = filter_console_entries_next(pos, log.cend(), filter)) picked.push_back(line);
    // Trims from the front, which keeps the end of the log: with 250 matches and a limit of 100,
    // the first 150 go.
    if (picked.size() > limit) picked.erase(picked.begin(), picked.end() - static_cast<std::ptrdiff_t>(limit));
    Json lines = Json::array();
    for (const auto& line : collect_console_copies(picked, a.flag("stack") == true))
      lines.push_back(console_line_value(line));
    // `kept` is the length of the log before a clear, so it can be larger than `shown` and does
    // not drop to 0 when the log is emptied.
    answer = {{"lines", lines}, {"shown", lines.size()}, {"kept", log.size()}, {"next", seq}};
    if (a.flag("clear") == true) log.clear();
  });
  if (!found) return std::unexpected(std::string("tab gone"));
  return answer;
}

// With `full` false, `since`, `method` and `status` are left out of the filter even when the
// action has them. That is the form the HAR export uses.
NetworkFilter network_filter(const Action& a, bool full) {
  NetworkFilter f;
  if (auto url = a.text("url")) f.query = lower_unicode(*url);
  f.kinds = a.text("kind");
  if (full) {
    f.since = a.unsigned_number("since");
    f.method = a.text("method");
    f.status = a.text("status");
  }
  return f;
}

// Gives one request in detail when `id` is set, and otherwise a filtered list with the log's
// counters. An unknown id is an error, kept in `answer` so that it can leave the callback.
Answer run_network(BrowserEngine& engine, const Action& a, const std::string& tab) {
  Answer answer = Json();
  bool found = engine.devtools().with_dev_state(tab, [&](TabDevState& dev) {
    if (auto id = a.unsigned_number("id")) {
      if (const auto* e = find_network_entry(dev.net, *id)) {
        answer = network_entry_to_value(*e);
      } else {
        answer = std::unexpected("no request " + std::to_string(*id) + " in this tab (kept: the last 500)");
      }
    } else {
      auto kept = list_network_entries(dev.net, network_filter(a, true), a.unsigned_number("limit"));
      answer = Json{{"requests", network_entries_to_values(kept)},
                    {"pending", count_recent_pending_requests(dev.net, now_unix_ms())},
                    {"next", dev.net.next_id},
                    {"dropped", dev.net.dropped},
                    {"detail", std::string(kNetworkDetailHint)}};
    }
    // Runs after the answer has been built and for both forms, so `clear` also takes effect when a
    // single request was asked for.
    if (a.flag("clear") == true) clear_network_log(dev.net);
  });
  if (!found) return std::unexpected(std::string("tab gone"));
  return answer;
}

Answer run_har(BrowserEngine& engine, const Action& a, const std::string& tab) {
  Json document;
  bool found = engine.devtools().with_dev_state(tab, [&](TabDevState& dev) {
    auto kept = list_network_entries(dev.net, network_filter(a, false), a.unsigned_number("limit"), kNetLogMax);
    document = har_document(kept, kAppVersion);
  });
  if (!found) return std::unexpected(std::string("tab gone"));
  return document;
}

// Carries the tab's whole list rather than the one change. A tab that is gone gives an empty list,
// and the page call that follows is left to report it.
Json routes_argument(BrowserEngine& engine, const std::string& tab) {
  Json routes = Json::array();
  engine.devtools().with_dev_state(tab, [&](TabDevState& dev) {
    for (const auto& r : dev.routes) routes.push_back(r);
  });
  return Json{{"routes", routes}};
}

// Adds a rule in two steps: it is stored in the tab's state, then the full list is sent to the
// page. If the page does not take it, the rule is removed from the state again, so a failed call
// leaves no route behind.
Answer run_route(BrowserEngine& engine, const Action& a, const std::string& tab, const TabInfo& info) {
  if (auto clean = require_clean_session_for_routes(info.session); !clean) return std::unexpected(clean.error());
  // A callback can't return the error of this function, so a refusal is carried out of it here and
  // read once the tab is known to exist.
  std::optional<std::string> refused;
  Json rule_value;
  uint32_t id = 0;
  std::optional<Json> headers;
  if (a.has("headers")) headers = a.value("headers");
  auto status = a.unsigned_number("status").transform([](uint64_t s) { return static_cast<uint16_t>(s); });
  auto times = a.unsigned_number("times").transform([](uint64_t t) { return static_cast<uint32_t>(t); });
  bool found = engine.devtools().with_dev_state(tab, [&](TabDevState& dev) {
    if (dev.routes.size() >= kRoutesPerTab) {
      refused = "at most " + std::to_string(kRoutesPerTab) + " routes per tab — browser.unroute some";
      return;
    }
    // The rule is built with the next number, but the counter moves only once the rule is
    // accepted. With the counter at 4 a refused rule was offered 5, and the next attempt gets 5
    // again.
    auto rule = build_route_rule(dev.route_counter + 1, a.text("url").value_or(""), a.text("answer"), a.text("method"),
                                 status, headers, a.text("body"), times);
    if (!rule) {
      refused = rule.error();
      return;
    }
    ++dev.route_counter;
    id = rule->id;
    rule_value = route_rule_to_value(*rule);
    dev.routes.push_back(rule_value);
  });
  if (!found) return std::unexpected(std::string("tab gone"));
  if (refused) return std::unexpected(*refused);
  // Sent after the visit to the state has ended, because routes_argument makes a visit of its own
  // and the page may take up to 10 s to answer.
  auto taken = engine.devtools().page_world_call(tab, "routes", routes_argument(engine, tab), 10s);
  size_t count = 0;
  engine.devtools().with_dev_state(tab, [&](TabDevState& dev) {
    // Removed by id and not as the last item, since other calls may have changed the list while
    // the page was answering.
    if (!taken) std::erase_if(dev.routes, [&](const Json& r) { return r.value("id", 0u) == id; });
    count = dev.routes.size();
  });
  // Runs for both outcomes and after the rollback, so the configuration is refreshed from the
  // final list.
  engine.devtools().refresh_page_config(tab);
  if (!taken) return std::unexpected(taken.error());
  return Json{{"route", rule_value}, {"routes", count}, {"note", std::string(kRouteNote)}};
}

// Without an `id` every route of the tab goes. With one, only that route does.
Answer run_unroute(BrowserEngine& engine, const Action& a, const std::string& tab) {
  auto id = a.unsigned_number("id");
  size_t removed = 0;
  Json remaining = Json::array();
  bool found = engine.devtools().with_dev_state(tab, [&](TabDevState& dev) {
    auto before = dev.routes.size();
    std::erase_if(dev.routes, [&](const Json& r) { return !id || r.value("id", uint64_t(0)) == *id; });
    removed = before - dev.routes.size();
    for (const auto& r : dev.routes) remaining.push_back(r);
  });
  if (!found) return std::unexpected(std::string("tab gone"));
  // An unknown id is an error, whereas removing all routes from a tab that has none succeeds with
  // `removed` 0.
  if (id && removed == 0) return std::unexpected("no route " + std::to_string(*id) + " in this tab");
  (void)engine.devtools().page_world_call(tab, "routes", Json{{"routes", remaining}}, 10s);
  // The removal stands whatever the page answered to the call above, as the tab's own list is
  // already changed.
  engine.devtools().refresh_page_config(tab);
  return Json{{"removed", removed}, {"routes", remaining}};
}

// The frame an eval's `frame` names: a frame ref ("f2"), or an iframe's element ref ("e10", "f2e4"), which is
// probed for its number.
std::expected<uint32_t, std::string> eval_frame_number(BrowserEngine& engine, const std::string& tab,
                                                       std::optional<uint64_t> popup, const std::string& text) {
  auto ref = parse_agent_ref(text);
  auto wrong = "frame takes a frame ref from browser.frames or the snapshot (f2, or an iframe's e10), not " + text;
  if (!ref) return std::unexpected(wrong);
  // A bare frame ref carries its number already, so the probe only makes sure that the frame is
  // still there.
  if (ref->frame && !ref->element) {
    if (!engine.frames().frame_probe(tab, popup, *ref->frame)) {
      return std::unexpected("frame f" + std::to_string(*ref->frame) + " is gone — take a new snapshot");
    }
    return *ref->frame;
  }
  // The frame part and the element part go separately: "f2e4" is looked up as "e4" inside frame 2,
  // and "e10" as "e10" with no frame. A ref that gets here has an element, since one with only a
  // frame returned above.
  auto local = "e" + std::to_string(*ref->element);
  return engine.frames().probe_frame(tab, popup, ref->frame, local);
}

// In a pop-up the expression runs in the pop-up's own page (its session is its tab's, and so is the guard).
Answer run_eval(BrowserEngine& engine, const Action& a, const std::string& tab, const TabInfo& info,
                std::optional<uint64_t> popup) {
  auto world = a.text("world");
  auto frame = a.text("frame");
  bool reach = engine.capabilities().frames;
  // The guard is off only in a clean session. It goes along with the run in the page's world, with
  // the frame run and with the second attempt below.
  bool guard = info.session.kind != SessionSpec::Kind::kClean;
  auto expression = a.text("expression").value_or("");
  if (world && *world != "page" && *world != "isolated") {
    return std::unexpected("world is page or isolated (got " + in_quotes(*world) + ")");
  }
  // "main" and empty text mean the same as no frame at all.
  bool in_frame = frame && *frame != "main" && !frame->empty();
  // A missing `world` compares unequal here and so counts as the page's. An isolated world is
  // refused in a pop-up's own page, and everywhere when the engine can't reach frames; the message
  // is chosen by what the caller asked for.
  if (world == "isolated" && ((popup && !in_frame) || !reach)) {
    if (popup)
      return std::unexpected(std::string(R"(world: "isolated" runs in tabs only — use world: "page" in a pop-up)"));
    if (frame)
      return std::unexpected(
          std::string(R"(world: "isolated" runs in the main frame only — use world: "page" with frame)"));
    return std::unexpected(
        std::string(R"(world: "isolated" is not available in this version of q7 — use world: "page")"));
  }
  // A frame of another site, or a world of its own: the expression never runs in the helper's world, whose
  // globals hold the tab's channel.
  if (in_frame) {
    // The ref is resolved before the capability is looked at, so a mistyped or outdated ref is
    // reported as that.
    auto number = eval_frame_number(engine, tab, popup, *frame);
    if (!number) return std::unexpected(number.error());
    if (!reach)
      return std::unexpected(std::string("frames other than the page's own are not available in this version of q7"));
    return engine.calls().eval_in_world(tab, *number, expression, world != "isolated", guard, 20s, popup);
  }
  // No frame number stands for the main frame.
  if (world == "isolated") return engine.calls().eval_in_world(tab, std::nullopt, expression, false, false, 20s);
  auto answer =
      engine.devtools().page_world_call(tab, "eval", Json{{"expression", expression}, {"guard", guard}}, 20s, popup);
  // The block is known only by the wording of the error, so both usual phrases are looked for.
  // Other errors are handed back as they are.
  if (!answer && (answer.error().find("Refused to evaluate") != std::string::npos ||
                  answer.error().find("unsafe-eval") != std::string::npos)) {
    // The page forbids eval: the expression runs once more as the body of a function the engine compiles.
    auto direct = engine.devtools().page_world_thunk(tab, expression, guard, 20s, popup);
    // A refusal over a password field is the real answer. Wrapped in the message below, it would
    // look like a fault of the page's policy.
    if (direct || direct.error().find(" is a password field: ") != std::string::npos) return direct;
    return std::unexpected(
        "this page's Content-Security-Policy blocks eval, and the expression could not run directly (" +
        direct.error() + "). On such pages pass one expression — wrap statements as (() => { …; return x })()");
  }
  return answer;
}

Answer run_perf(BrowserEngine& engine, const Action& a, const std::string& tab) {
  if (a.flag("reload") == true) {
    // Taken before the reload, so that the wait can tell the new load from the one already
    // finished.
    auto seq = engine.load_seq(tab);
    if (auto went = engine.tab_go(tab, "reload", LoadBy::kAgent); !went) return std::unexpected(went.error());
    engine.wait_for_load(tab, seq, 30s);
    // The result of the wait is not used; whether the reload failed is asked for here.
    if (auto reason = engine.load_end_reason(tab)) return std::unexpected("the reload failed: " + *reason);
  }
  uint64_t sample = std::min<uint64_t>(a.unsigned_number("sampleMs").value_or(0), 10000);
  // The page needs the sampling time itself, so the limit grows with it: 2500 ms of sampling gives
  // 2 + 15 = 17 s, and none gives 15 s. With sampling held to 10000 ms, the longest wait is 25 s.
  return engine.devtools().page_world_call(tab, "perf", Json{{"sampleMs", sample}},
                                           std::chrono::seconds(sample / 1000 + 15));
}

// Checks the two words with a fixed set of values here, so a typing mistake gets a clear message,
// then hands the rest to the page's storage script with null for whatever was not given.
Answer run_storage(BrowserEngine& engine, const Action& a, const std::string& tab) {
  auto area = a.text("area");
  if (area && *area != "local" && *area != "session" && *area != "both") {
    return std::unexpected("area is local, session or both (got " + in_quotes(*area) + ")");
  }
  auto op = a.text("op");
  if (op && *op != "list" && *op != "get" && *op != "set" && *op != "remove" && *op != "clear") {
    return std::unexpected("op is list, get, set, remove or clear (got " + in_quotes(*op) + ")");
  }
  auto opt = [](const std::optional<std::string>& t) { return t ? Json(*t) : Json(); };
  // `get` and `list` are sent with a null `op`, the same as no `op` at all, so the page sees a
  // word only when storage is to be changed.
  Json args = {{"area", opt(area)},
               {"key", opt(a.text("key"))},
               {"prefix", opt(a.text("prefix"))},
               {"limit", a.has("limit") ? a.value("limit") : Json()},
               {"op", op && *op != "get" && *op != "list" ? Json(*op) : Json()},
               {"value", opt(a.text("value"))}};
  return engine.devtools().page_world_call(tab, "storage", args, 10s);
}

// The cookies of the tab's site, as an agent may read them.
Answer list_site_cookies(BrowserEngine& engine, const std::string& tab, const TabInfo& info) {
  auto host = http_url_host(info.url);
  // A page without an http(s) host has no cookies to list, so it is refused before the engine
  // reads anything.
  if (!host) return std::unexpected(read_cookies_refusal(info.url));
  auto all = engine.cookies().read(tab, 10s);
  if (!all) return std::unexpected(all.error());
  // The cookie helpers take this as an argument, so they judge what belongs to one site by the
  // engine's own rule.
  auto site_of = [&engine](std::string_view h) { return engine.site_of_host(h); };
  Json rows = Json::array();
  for (const auto& cookie : cookies_of_site(*all, *host, site_of)) rows.push_back(cookie_listing_value(cookie));
  return Json{{"cookies", rows}, {"count", rows.size()}, {"note", std::string(kCookieListNote)}};
}

// Builds and checks the cookie from the action and the tab's address, asks for the capability only
// then, and writes last.
Answer write_http_only_cookie(BrowserEngine& engine, const Action& a, const std::string& tab, const TabInfo& info,
                              const std::string& name) {
  auto host = http_url_host(info.url).value_or("");
  auto site_of = [&engine](std::string_view h) { return engine.site_of_host(h); };
  // `now` is in seconds, as a double: 1500 ms since the epoch becomes 1.5.
  HttpOnlyCookieRequest request{.host = host,
                                .https = info.url.starts_with("https:"),
                                .name = name,
                                .value = a.text("value").value_or(""),
                                .domain = a.text("domain"),
                                .path = a.text("path"),
                                .same_site = a.text("sameSite"),
                                .secure = a.flag("secure"),
                                .now = double(now_unix_ms()) / 1000.0};
  if (a.value("maxAge").is_number()) request.max_age = a.value("maxAge").get<double>();
  auto cookie = build_http_only_cookie(request, site_of);
  if (!cookie) return std::unexpected(cookie.error());
  if (!engine.capabilities().cookies) return std::unexpected(std::string(kHttpOnlyWriteRefusal));
  if (auto written = engine.cookies().change(tab, {*cookie}, true, 10s); !written) {
    return std::unexpected(written.error());
  }
  Json answer = cookie_listing_value(*cookie);
  // The value is taken out, so the answer confirms the cookie without repeating its content.
  answer.erase("value");
  answer["op"] = "set";
  return answer;
}

Answer delete_http_only_cookie(BrowserEngine& engine, const Action& a, const std::string& tab, const TabInfo& info,
                               const std::string& name) {
  if (!engine.capabilities().cookies) return std::unexpected(std::string(kHttpOnlyDeleteRefusal));
  auto all = engine.cookies().read(tab, 10s);
  if (!all) return std::unexpected(all.error());
  auto site_of = [&engine](std::string_view h) { return engine.site_of_host(h); };
  // Picks from all cookies that were read, using the name, the optional domain and path, and the
  // page's host. More than one can match, so the answer gives a count.
  auto gone = http_only_cookies_to_delete(*all, http_url_host(info.url).value_or(""), name, a.text("domain"),
                                          a.text("path"), site_of);
  // With no match the engine is not called, and the action still succeeds with `deleted` 0.
  if (!gone.empty()) {
    if (auto deleted = engine.cookies().change(tab, gone, false, 10s); !deleted)
      return std::unexpected(deleted.error());
  }
  return Json{{"op", "delete"}, {"name", name}, {"httpOnly", true}, {"deleted", gone.size()}};
}

// Sorts the request by who can serve it. Listing goes through the engine, ordinary changes through
// a script in the page, and HttpOnly changes through the engine again, since page scripts can
// neither see nor set HttpOnly cookies.
Answer run_cookies(BrowserEngine& engine, const Action& a, const std::string& tab, const TabInfo& info) {
  auto op = a.text("op");
  if (!op || *op == "get" || *op == "list") {
    if (!engine.capabilities().cookies) return std::unexpected(read_cookies_refusal(info.url));
    return list_site_cookies(engine, tab, info);
  }
  if (a.flag("httpOnly") != true) {
    if (*op != "set" && *op != "delete" && *op != "clear") {
      return std::unexpected("op is list, set, delete or clear (got " + in_quotes(*op) + ")");
    }
    auto opt = [](const std::optional<std::string>& t) { return t ? Json(*t) : Json(); };
    Json max_age = a.value("maxAge");
    // JSON has no form for infinity or NaN, so such an age is sent as null, the same as one that
    // was not given.
    if (!max_age.is_number() || !std::isfinite(max_age.get<double>())) max_age = nullptr;
    Json args = {{"op", *op},
                 {"name", opt(a.text("name"))},
                 {"value", opt(a.text("value"))},
                 {"domain", opt(a.text("domain"))},
                 {"path", opt(a.text("path"))},
                 {"maxAge", max_age},
                 {"sameSite", opt(a.text("sameSite"))},
                 {"secure", a.flag("secure") ? Json(*a.flag("secure")) : Json()}};
    auto written = engine.devtools().page_world_call(tab, "cookieWrite", args, 10s);
    if (!written) return written;
    // An answer that is not an object is wrapped under `result`, because the note can only be
    // added to an object.
    Json answer = written->is_object() ? *written : Json{{"result", *written}};
    answer["note"] = std::string(kCookieWriteNote);
    return answer;
  }
  if (!http_url_host(info.url))
    return std::unexpected(info.url + " is not a website (cookies belong to http(s) sites)");
  auto name = a.text("name");
  if (!name || name->empty()) return std::unexpected(std::string("pass name (and value) for an HttpOnly cookie"));
  if (*op == "delete") return delete_http_only_cookie(engine, a, tab, info, *name);
  // The cookie is checked in full first, so an agent learns what is wrong with it before any refusal.
  if (*op == "set") return write_http_only_cookie(engine, a, tab, info, *name);
  // `clear` is valid for ordinary cookies but ends here with `httpOnly`, which works on one named
  // cookie at a time.
  return std::unexpected("httpOnly takes op set or delete (one cookie by name), not " + *op +
                         " — browser.clearData clears a whole session");
}

// Loads a saved state into the tab in a fixed order: check the session, read the whole state,
// write the cookies through the engine, then the local storage through the page. The answer counts
// what was handed over and names what was skipped.
Answer run_storage_state(BrowserEngine& engine, const Action& a, const std::string& tab, const TabInfo& info) {
  auto kind = info.session.kind;
  if (kind != SessionSpec::Kind::kClean && kind != SessionSpec::Kind::kProject && kind != SessionSpec::Kind::kWindow) {
    return std::unexpected(std::string(
        R"(storageState load writes only into a clean or guest session (a signed-in profile's and a web app's sign-ins are the user's) — open the site with session {kind: "clean"} or a project / window guest session, then load)"));
  }
  if (!a.has("state"))
    return std::unexpected(std::string("pass state: {cookies: [...], origins: [...]} (Playwright's storage state)"));
  auto parsed = parse_url(info.url);
  std::string origin = parsed ? parsed->origin() : "";
  // "null" is how an opaque origin is written, for example that of a data page. It is treated as
  // having no origin.
  if (origin == "null") origin.clear();
  auto site_of = [&engine](std::string_view host) { return engine.site_of_host(host); };
  // The third argument is true for project and window guest sessions and false for a clean one.
  auto load = read_storage_state(a.value("state"), origin, kind != SessionSpec::Kind::kClean, site_of);
  if (!load) return std::unexpected(load.error());
  // The cookies come first: when they cannot be written, nothing of the state is loaded.
  if (!load->cookies.empty()) {
    if (!engine.capabilities().cookies) return std::unexpected(std::string(kHttpOnlyWriteRefusal));
    if (auto written = engine.cookies().change(tab, load->cookies, true, 20s); !written) {
      return std::unexpected(written.error());
    }
  }
  Json items = Json::array();
  for (const auto& entry : load->local_storage) items.push_back({{"name", entry.name}, {"value", entry.value}});
  Json answer = Json::object();
  // The page is called only when there are entries to store. A failure here comes after the
  // cookies were written, and they stay.
  if (!items.empty()) {
    auto loaded = engine.devtools().page_world_call(tab, "storageLoad", Json{{"items", items}}, 10s);
    if (!loaded) return loaded;
    if (loaded->is_object()) answer = *loaded;
  }
  // Set after the page's answer was taken over, so these counts replace fields of the same name in
  // it.
  answer["cookies"] = load->cookies.size();
  answer["localStorage"] = items.size();
  if (!load->skipped.empty()) answer["skipped"] = load->skipped;
  return answer;
}

Answer run_emulate(BrowserEngine& engine, const Action& a, const std::string& tab) {
  EmulationChange change{.color_scheme = a.text("colorScheme"),
                         .reduced_motion = a.text("reducedMotion"),
                         .offline = a.flag("offline"),
                         .media = a.text("media"),
                         .user_agent = a.text("userAgent")};
  if (a.value("deviceScaleFactor").is_number()) change.device_scale_factor = a.value("deviceScaleFactor").get<double>();
  // The two flags lean opposite ways when absent: `reset` must be true to count, while `reload`
  // counts unless it is false.
  return apply_tab_emulation(engine, tab, change, a.flag("reset") == true, a.flag("reload") != false);
}

}  // namespace

// Asks the page for its source first and replaces that with the text the server sent where the two
// can differ. Each failure of that second step falls back to the page's own answer, so only the
// first call can make this fail.
std::expected<Json, std::string> fetch_tab_source(BrowserEngine& engine, const std::string& tab, uint64_t max_chars) {
  // A request for 10 characters is raised to 1000, and the top is 20000000.
  uint64_t max = std::min<uint64_t>(std::max<uint64_t>(max_chars, 1000), 20000000);
  auto live = engine.devtools().page_world_call(tab, "source", Json{{"max", max}}, 30s);
  if (!live || !live->is_object()) return live;
  // A web page's source is what its server sent (the view keeps it), not the document its scripts have changed;
  // of an XML document too. A JSON or text document's own text is that already.
  auto type = live->value("contentType", "");
  // A type such as image/svg+xml counts as XML, while application/xhtml+xml does not, since it
  // contains "html" as well.
  bool xml = type.find("xml") != std::string::npos && type.find("html") == std::string::npos;
  if (live->value("from", "") != "dom" && !xml) return live;
  auto url = live->value("url", "");
  // Other addresses have no server response to ask for.
  if (!url.starts_with("http://") && !url.starts_with("https://")) return live;
  auto sent = engine.devtools().main_resource(tab, 10s);
  if (!sent) return live;
  return network_source_record(*live, *sent, max);
}

// Checks the format, makes sure that the tab exists and is awake, and then parts ways: HTML is
// fetched as source and saved here, and the other formats go to save_tab_capture.
std::expected<Json, std::string> save_tab_page(BrowserEngine& engine, const std::string& tab, std::string_view format) {
  auto parsed = parse_save_format(format);
  if (!parsed) return std::unexpected(parsed.error());
  if (!engine.tab_info(tab)) return std::unexpected("no tab " + tab);
  if (auto awake = engine.sleep().ensure_tab_awake(tab); !awake) return std::unexpected(awake.error());
  if (*parsed != SaveFormat::kHtml) return save_tab_capture(engine, tab, *parsed);
  auto source = fetch_tab_source(engine, tab, 20000000);
  if (!source) return std::unexpected(source.error());
  // An empty source is an error, so no empty file ends up among the downloads.
  if (!source->is_object() || !(*source)["text"].is_string() || (*source)["text"].get<std::string>().empty()) {
    return std::unexpected(std::string("the page gave nothing to save"));
  }
  // Read again after the fetch, which can take a while. If the tab has closed by now, the name is
  // made from an empty title and address.
  auto info = engine.tab_info(tab);
  auto name = page_file_name(info ? info->title : "", info ? info->url : "", "html");
  auto saved = engine.downloads().save(tab, name, (*source)["text"].get<std::string>());
  if (!saved) return std::unexpected(saved.error());
  return Json{{"path", saved->path.string()},
              {"name", saved->path.filename().string()},
              {"bytes", saved->bytes},
              {"download", saved->download}};
}

// Stores the new settings on the tab, applies them to the open page, and reloads only when the
// user agent changed and nothing would be lost by it. Settings that must wait are not an error:
// the answer then carries `pending` with the reason.
std::expected<Json, std::string> apply_tab_emulation(BrowserEngine& engine, const std::string& tab,
                                                     const EmulationChange& change, bool reset, bool reload) {
  auto info = engine.tab_info(tab);
  Emulation current = info && info->emulation ? *info->emulation : Emulation{};
  // A reset starts and ends with the empty settings, so `change` is not looked at in that case.
  Emulation next;
  if (!reset) {
    auto merged = merge_emulation_change(current, change);
    if (!merged) return std::unexpected(merged.error());
    next = *merged;
  }
  Json answer = {{"emulation", describe_emulation(next)}};
  // Settings that come out the same leave the tab alone, with no page call and no reload.
  if (next == current) return answer;
  engine.change_tab(tab, [&](TabInfo& t, TabAgentHold&) {
    // Empty settings are stored as none, so the tab has a single form for "nothing emulated".
    t.emulation = next == Emulation{} ? std::nullopt : std::optional<Emulation>(next);
    return true;
  });
  engine.devtools().refresh_page_config(tab);
  // The settings are already stored at this point, so a page that can't take them now does not
  // undo them.
  if (auto applied = engine.devtools().page_world_call(tab, "emulate", emulation_page_args(next), 10s); !applied) {
    answer["pending"] = "applies from the next page load: " + applied.error();
  }
  // The effective values are compared, not the fields, so a change that only touches, say, the
  // color scheme never gets as far as a reload.
  if (effective_user_agent(next) == effective_user_agent(current)) return answer;
  auto url = info ? info->url : "";
  if (!url.starts_with("http://") && !url.starts_with("https://")) return answer;
  // A reload would lose what the user typed, or post a form again: the new user agent waits for the next load.
  auto risks = engine.reload_risks(tab);
  // Comes before the test for unsent text, so a caller who asked for no reload gets the plain
  // message and not the warning about the form.
  if (!reload || (risks && risks->form_result)) {
    answer["pending"] = "the user agent applies from the next page load";
    return answer;
  }
  if (risks && risks->unsent_text) {
    answer["pending"] =
        "the page has unsent text, so it was not reloaded: the user agent applies from the next page load (sending "
        "the form, a link, or a reload)";
    answer["unsent"] = true;
    return answer;
  }
  // Read before the reload starts, so the wait is for the new load and not for the one already
  // there.
  auto seq = engine.load_seq(tab);
  if (auto went = engine.tab_go(tab, "reload", LoadBy::kAgent); !went) return std::unexpected(went.error());
  engine.wait_for_load(tab, seq, 15s);
  answer["reloaded"] = true;
  return answer;
}

namespace agent_run {

// The entries in this block unpack the run and the target for the functions above. Those that hand
// on target.tab alone act on the tab even when the target also names a pop-up.
std::expected<Json, std::string> act_console(const Run& run, const Target& target, const TabInfo&) {
  return run_console(run.engine(), run.action, target.tab);
}

std::expected<Json, std::string> act_network(const Run& run, const Target& target, const TabInfo&) {
  return run_network(run.engine(), run.action, target.tab);
}

std::expected<Json, std::string> act_har(const Run& run, const Target& target, const TabInfo&) {
  return run_har(run.engine(), run.action, target.tab);
}

std::expected<Json, std::string> act_route(const Run& run, const Target& target, const TabInfo& info) {
  return run_route(run.engine(), run.action, target.tab, info);
}

std::expected<Json, std::string> act_unroute(const Run& run, const Target& target, const TabInfo&) {
  return run_unroute(run.engine(), run.action, target.tab);
}

// `eval` in the pop-up when the target is one.
std::expected<Json, std::string> act_eval(const Run& run, const Target& target, const TabInfo& info) {
  return run_eval(run.engine(), run.action, target.tab, info, target.popup);
}

std::expected<Json, std::string> act_perf(const Run& run, const Target& target, const TabInfo&) {
  return run_perf(run.engine(), run.action, target.tab);
}

std::expected<Json, std::string> act_storage(const Run& run, const Target& target, const TabInfo&) {
  return run_storage(run.engine(), run.action, target.tab);
}

std::expected<Json, std::string> act_cookies(const Run& run, const Target& target, const TabInfo& info) {
  return run_cookies(run.engine(), run.action, target.tab, info);
}

std::expected<Json, std::string> act_storage_state_on_tab(const Run& run, const Target& target, const TabInfo& info) {
  return run_storage_state(run.engine(), run.action, target.tab, info);
}

std::expected<Json, std::string> act_emulate(const Run& run, const Target& target, const TabInfo&) {
  return run_emulate(run.engine(), run.action, target.tab);
}

std::expected<Json, std::string> act_pdf(const Run& run, const Target& target, const TabInfo&) {
  return run_pdf_action(run.engine(), run.action, target.tab);
}

std::expected<Json, std::string> act_screenshot(const Run& run, const Target& target, const TabInfo&) {
  // A pop-up is refused outright, because taking the tab's picture instead would show a different
  // page from the one asked for.
  if (target.popup) return std::unexpected(std::string(kScreenshotRefusal));
  return run_screenshot_action(run.engine(), run.action, target.tab);
}

std::expected<Json, std::string> act_save_page(const Run& run, const Target& target, const TabInfo&) {
  return save_tab_page(run.engine(), target.tab, run.action.text("format").value_or("webarchive"));
}

std::expected<Json, std::string> act_source(const Run& run, const Target& target, const TabInfo&) {
  // 2000000 characters are asked for by default, and fetch_tab_source keeps any given number
  // within its own bounds.
  return fetch_tab_source(run.engine(), target.tab, run.action.unsigned_number("maxChars").value_or(2000000));
}

std::expected<Json, std::string> act_audit(const Run& run, const Target& target, const TabInfo&) {
  return run_audit(run.engine(), run.action, target.tab);
}

}  // namespace agent_run

// Looks through the tab's network log every 100 ms for a finished request that fits `text`,
// beginning at a chosen request number. That start may lie before this call, so a request set off
// by the agent's last step is found even if it ended before the wait began.
std::expected<Json, std::string> agent_wait_for_request(BrowserEngine& engine, const std::string& tab,
                                                        const std::string& text, std::chrono::milliseconds timeout) {
  uint64_t start = 0;
  auto now = now_unix_ms();
  if (!engine.devtools().with_dev_state(tab, [&](TabDevState& dev) {
        // A step counts as recent for 30000 ms, and a mark of 0 means there was none. With a step
        // at 40000 and the time now 65000, the search begins at the step's mark; at 75000 it
        // begins with the next new request. A clock that was set back gives an age of 0 instead of
        // wrapping round.
        bool recent = dev.acting_at != 0 && (now < dev.acting_at ? 0 : now - dev.acting_at) <= 30000;
        start = recent ? dev.acting_mark : dev.net.next_id;
      })) {
    return std::unexpected(std::string("tab gone"));
  }
  // The steady clock keeps the limit right even if the system time is changed during the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    std::optional<Json> found;
    if (!engine.devtools().with_dev_state(tab, [&](TabDevState& dev) {
          // Turned into a value of its own inside the visit, so nothing refers to the log once the
          // visit is over.
          if (auto e = take_finished_request(dev.net, start, text)) found = network_entry_summary_value(*e);
        })) {
      return std::unexpected(std::string("tab gone"));
    }
    if (found) return Json{{"request", *found}};
    // Tested after the log has been looked at, so even a timeout of 0 gets one full look.
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected("timed out waiting for a request to " + in_quotes(text) + " after " +
                             std::to_string(timeout.count()) + " ms");
    }
    std::this_thread::sleep_for(100ms);
  }
}

// Leaves the mark from which agent_wait_for_request starts. It holds the number the next request
// will get, so it has to be set before the step acts; requests numbered earlier are not counted as
// the step's.
void note_acting_step(BrowserEngine& engine, const std::string& tab) {
  auto now = now_unix_ms();
  engine.devtools().with_dev_state(tab, [&](TabDevState& dev) {
    dev.acting_mark = dev.net.next_id;
    dev.acting_at = now;
  });
}

}  // namespace q7::browser
