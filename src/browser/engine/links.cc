/*
 * Decides where a link goes and carries it there: a new tab, the tab it came from, the system
 * browser or another application. Links followed in a tab, sent out by a page or shown by the core
 * mostly end in `open_link`, while links for other applications pass through a stored question or
 * a remembered permission before `launch_external_link`. Recent links, queued items, questions and
 * permissions are shared state, so methods copy what they need under the lock and release it
 * before opening anything or emitting an event.
 */
#include "browser/engine/links.h"

#include <algorithm>

#include "browser/address/url.h"
#include "browser/data/record_io.h"
#include "core/clock.h"
#include "core/headless.h"
#include "util/runtime.h"

namespace q7::browser {
namespace {

// Not `now_ms`: unity builds put this file beside others with a clock helper of that name.
uint64_t link_clock_ms() { return static_cast<uint64_t>(std::max<int64_t>(unix_millis_now(), 0)); }

// An address that does not parse gives an empty origin, which `open_external_link` treats as a
// site that cannot be remembered.
std::string origin_of(std::string_view address) {
  auto url = parse_url(address);
  return url ? url->origin() : std::string();
}

OrderedJson tab_value(const TabInfo& tab) { return parse_ordered_json(tab_info_text(tab)).value(); }

OrderedJson session_value(const std::optional<SessionSpec>& session) {
  if (!session) return nullptr;
  std::string text;
  write_session_spec_json(*session, text);
  return parse_ordered_json(text).value();
}

// The schemes that may go to the system browser. A relative or malformed address does not parse
// and is refused too.
bool http_or_mailto(std::string_view url) {
  auto parsed = parse_url(url);
  return parsed && (parsed->scheme == "http" || parsed->scheme == "https" || parsed->scheme == "mailto");
}

}  // namespace

std::expected<std::optional<TabInfo>, std::string> Links::open_link(const LinkRequest& request) {
  auto target = link_open_target(options_.settings(), request.url, request.target);
  {
    // The guard lives only in this block, because opening a tab or the system browser can block. A
    // link that then fails to open is still in the recent list.
    auto guard = state_.lock();
    record_recent_link(state_.stores().recent_links, {request.url, target, request.source, link_clock_ms()});
  }
  if (target == "system") {
    if (!http_or_mailto(request.url))
      return std::unexpected("only http(s) and mailto links open in the system browser");
    // Headless runs count the skipped opening as a success without a tab, so callers must not take
    // an empty result for a failure.
    if (is_headless()) {
      log_headless_skip("opening a link in the system browser");
      return std::nullopt;
    }
    if (!options_.open_external) return std::unexpected("no system browser is available in this version of q7");
    if (auto opened = options_.open_external(request.url); !opened) return std::unexpected(opened.error());
    return std::nullopt;
  }
  bool agent = request.source == "agent";
  auto tab = host_.open_tab({.session = request.session,
                             .url = request.url,
                             .opened_by = agent ? "agent" : "link",
                             .window = request.window});
  if (!tab) return std::unexpected(tab.error());
  // A tab opened for an agent is neither revealed nor selected, so it does not pull the user away
  // from the current one; links from other sources do both.
  OrderedJson payload = agent ? OrderedJson{{"agent", true}, {"first", false}, {"reveal", false}, {"select", false}}
                              : OrderedJson{{"reveal", true}, {"select", true}};
  payload["tab"] = tab_value(*tab);
  options_.events->emit("browser:open", payload);
  return *tab;
}

std::expected<LinkRoute, std::string> Links::route_link_open(const std::string& tab, const std::string& url,
                                                             const std::string& source) {
  auto info = tab_info(tab);
  if (!info) return std::unexpected(std::string("tab gone"));
  // Without the `session_allows` hook an app tab is not matched here, and only its navigation
  // scope can keep the link inside.
  bool in_app = info->session.kind == SessionSpec::Kind::kApp && hooks_.session_allows &&
                hooks_.session_allows(info->session, url);
  if (in_app || (info->scope && nav_scope_contains(*info->scope, url))) {
    if (auto loaded = host_.load_link(tab, url); !loaded) return std::unexpected(loaded.error());
    return LinkRoute{.route = "tab"};
  }
  // Comes after the in-tab case, so the scheme limit applies only to links that leave the tab.
  if (!http_or_mailto(url)) return std::unexpected(url + " cannot be opened");
  auto parsed = parse_url(url);
  // A mail link has no page to show outside the app, so even from an app tab it goes through
  // `open_link`.
  bool web = parsed && parsed->scheme != "mailto";
  if (info->session.kind == SessionSpec::Kind::kApp && hooks_.open_outside && web) {
    // The same way out as a load that leaves the app: its window and its name go with the link.
    hooks_.open_outside(*info, url);
    return LinkRoute{.route = "outside"};
  }
  auto opened = open_link({.url = url, .target = "default", .source = source, .window = info->window});
  if (!opened) return std::unexpected(opened.error());
  return LinkRoute{.route = "outside", .tab = *opened};
}

std::expected<void, std::string> Links::open_link_by_policy(const std::string& url, const std::string& source) {
  if (!http_or_mailto(url)) return std::unexpected(std::string("only http(s) and mailto links are opened"));
  // Copied into the background task below, so it holds only `this` and takes the address as an
  // argument.
  auto in_system = [this](const std::string& address) -> std::expected<void, std::string> {
    if (is_headless()) {
      log_headless_skip("opening a link in the system browser");
      return {};
    }
    if (!options_.open_external) return std::unexpected("no system browser is available in this version of q7");
    return options_.open_external(address);
  };
  if (link_open_target(options_.settings(), url, "default") == "system") return in_system(url);
  // Once the task is queued the caller has already been told of success, so errors from here on,
  // including those of the fallback, are dropped.
  host_.run_async([this, url, source, in_system] {
    if (!open_link({.url = url, .target = "builtin", .source = source})) (void)in_system(url);
  });
  return {};
}

std::vector<RecentLink> Links::recent_links() {
  auto guard = state_.lock();
  const auto& links = state_.stores().recent_links;
  return {links.begin(), links.end()};
}

void Links::add_incoming(std::vector<std::string> links, std::vector<std::string> files,
                         std::optional<std::string> window) {
  {
    auto guard = state_.lock();
    auto& pending = state_.stores().incoming;
    pending.links.insert(pending.links.end(), links.begin(), links.end());
    pending.files.insert(pending.files.end(), files.begin(), files.end());
    // The newest call sets the window for the whole queue, including items still waiting from
    // earlier calls; none clears an earlier choice.
    pending.target = std::move(window);
  }
  // The event carries no items; they stay queued until a window calls `take_incoming`.
  options_.events->emit("browser:incoming", Json::object());
}

IncomingItems Links::take_incoming(const std::string& window) {
  // Which windows are open is asked before the lock: the window list has a lock of its own.
  std::optional<std::string> target;
  {
    auto guard = state_.lock();
    target = state_.stores().incoming.target;
  }
  // The target counts as open when `pick_window` gives back the same window: asked for "w2", an
  // answer of "w1" or none means "w2" is not there. Without the hook, no target is open and none
  // is preferred.
  bool target_open = target && options_.pick_window && options_.pick_window(target) == target;
  auto preferred = options_.pick_window ? options_.pick_window(std::nullopt) : std::nullopt;
  auto guard = state_.lock();
  return take_incoming_items(state_.stores().incoming, window, target_open, preferred);
}

// ---- Links for other applications ----

std::expected<void, std::string> Links::launch_external_link(const std::string& url) {
  // Checked here again, so every way to another application passes the same test whatever its
  // caller did before.
  if (auto checked = check_external_link(url); !checked) return std::unexpected(checked.error());
  if (is_headless()) {
    log_headless_skip("handing an app link to another app");
    return {};
  }
  if (!options_.open_external) return std::unexpected("other applications are not available in this version of q7");
  return options_.open_external(url);
}

std::expected<OrderedJson, std::string> Links::external_request(const std::string& url) {
  auto scheme = check_external_link(url);
  if (!scheme) return std::unexpected(scheme.error());
  std::optional<std::string> app;
  bool missing = false;
  // Without a lookup hook it is unknown whether an application exists, so the link is not reported
  // as missing and the question is still asked.
  if (options_.app_for_scheme) {
    app = options_.app_for_scheme(*scheme);
    missing = !app;
  }
  if (missing) {
    // The empty id marks a notice with nothing to answer: no question is stored for it.
    return OrderedJson{{"id", ""},          {"tab", nullptr},     {"url", url},
                       {"scheme", *scheme}, {"app", nullptr},     {"missing", true},
                       {"origin", nullptr}, {"session", nullptr}, {"canRemember", false}};
  }
  std::string id;
  {
    auto guard = state_.lock();
    auto& questions = state_.stores().external_questions;
    auto now = link_clock_ms();
    // Counting and adding share one lock, so two requests at once cannot both take the last free
    // place.
    if (questions.open_count(now) >= ExternalQuestions::kOpenMax) return std::unexpected("too many open questions");
    id = questions.add({.url = url, .scheme = *scheme, .at = now});
  }
  return OrderedJson{{"id", id},
                     {"tab", nullptr},
                     {"url", url},
                     {"scheme", *scheme},
                     {"app", app ? OrderedJson(*app) : OrderedJson(nullptr)},
                     {"missing", false},
                     {"origin", nullptr},
                     {"session", nullptr},
                     {"canRemember", false}};
}

std::expected<void, std::string> Links::external_answer(const std::string& id, bool open, bool always) {
  std::optional<ExternalQuestion> question;
  {
    auto guard = state_.lock();
    auto& stores = state_.stores();
    auto now = link_clock_ms();
    question = stores.external_questions.take(id, now);
    if (!question) return std::unexpected("the request expired — click the link again");
    if (!open) {
      // Questions from `external_request` have no tab, so refusing one leaves no trace against any
      // page.
      if (question->tab) stores.external_questions.declined(*question->tab, now);
      return {};
    }
    // Only a question asked for a page with a usable origin has a site; for others `always`
    // changes nothing and the link is opened this once. The key uses "external:" plus the scheme,
    // the same name `open_external_link` looks up next time.
    if (always && question->site) {
      stores.site_permissions[site_permission_key(question->site->first, question->site->second,
                                                  "external:" + question->scheme)] = true;
      save_permissions_file(stores.data_dir, stores.site_permissions);
    }
    // Counts this opening as the tab's hand-over, so a remembered link from the same tab right
    // after it is held back. The result is ignored because the user has just agreed to this one.
    if (question->tab) (void)stores.external_questions.mark_seen(*question->tab, now);
  }
  return launch_external_link(question->url);
}

void Links::open_external_link(const std::string& tab, const std::string& url) {
  auto scheme = check_external_link(url);
  if (!scheme) return;
  std::optional<std::string> app;
  bool missing = false;
  if (options_.app_for_scheme) {
    app = options_.app_for_scheme(*scheme);
    missing = !app;
  }
  bool remembered = false;
  OrderedJson question;
  {
    // `link_tab` requires this lock. Permission lookup, rate check and adding the question also
    // happen under it, so two links from one page cannot both pass on the same state.
    auto guard = state_.lock();
    auto found = host_.link_tab(tab);
    if (!found) return;
    const auto& info = found->info;
    const auto& store = found->store;
    auto& stores = state_.stores();
    auto origin = origin_of(info.url);
    auto now = link_clock_ms();
    // Permission is tied to the tab's store, its page's origin and the scheme, so allowing one
    // scheme for a site does not allow another.
    remembered = lookup_site_permission(stores.site_permissions, store, origin, "external:" + *scheme) ==
                 PermissionDecision::kAllow;
    if (remembered) {
      if (!stores.external_questions.mark_seen(tab, now)) return;  // one hand-over per tab in 2 s
    } else {
      if (!stores.external_questions.may_ask(tab, found->last_gesture, now)) return;
      // An opaque origin is written "null" and shared by unrelated pages, so a permission saved
      // under it would reach beyond the page that asked.
      bool can_remember = !origin.empty() && origin != "null";
      ExternalQuestion asked{.url = url, .scheme = *scheme, .tab = tab, .at = now};
      if (can_remember) asked.site = std::pair(store, origin);
      // With no application to open the link, nothing is stored and the interface gets an empty
      // id, as in `external_request`.
      auto id = missing ? std::string() : stores.external_questions.add(asked);
      question = OrderedJson{{"id", id},
                             {"tab", tab},
                             {"url", url},
                             {"scheme", *scheme},
                             {"app", app ? OrderedJson(*app) : OrderedJson(nullptr)},
                             {"missing", missing},
                             {"origin", can_remember ? OrderedJson(origin) : OrderedJson(nullptr)},
                             {"session", session_value(info.session)},
                             {"canRemember", can_remember && !missing}};
    }
  }
  if (!remembered) {
    options_.events->emit("browser:external", question);
    return;
  }
  // No caller waits for a result here, so a failed launch is reported by an event.
  if (auto launched = launch_external_link(url); !launched) {
    options_.events->emit("browser:external-failed",
                          OrderedJson{{"tab", tab}, {"url", url}, {"error", launched.error()}});
  }
}

// ---- Links a page sends out of its tab ----

std::optional<TabInfo> Links::tab_info(const std::string& tab) {
  auto guard = state_.lock();
  auto found = host_.link_tab(tab);
  if (!found) return std::nullopt;
  return found->info;
}

void Links::open_page_link(const std::string& tab, const std::string& url, bool gesture) {
  // Tested first, so that a link for another application never becomes a tab.
  if (check_external_link(url)) {
    host_.run_async([this, tab, url] { open_external_link(tab, url); });
    return;
  }
  auto opener = tab_info(tab);
  if (!opener) return;
  // The opener's record is captured by value: the task runs later, when the tab may have changed
  // or closed.
  host_.run_async([this, opener = *opener, url, gesture] {
    if (opener.scope && !nav_scope_contains(*opener.scope, url)) {
      (void)open_link({.url = url, .target = "default", .source = "page", .window = opener.window});
      return;
    }
    // The new tab inherits session, scope and chromeless state, so a page cannot leave its limits
    // by opening a second tab.
    auto tab = host_.open_tab({.session = opener.session,
                               .url = url,
                               .opened_by = "page",
                               .window = opener.window,
                               .scope = opener.scope,
                               .chromeless = opener.chromeless});
    if (!tab) return;
    // Granted only for a real user gesture; a tab opened by script alone gets no such allowance.
    if (gesture) host_.grant_user_load(tab->id);
    // While an agent is active in the opener, the new tab is announced but not selected.
    bool agent_active = opener.agent.active;
    options_.events->emit(
        "browser:open",
        OrderedJson{{"openerTab", opener.id}, {"reveal", false}, {"select", !agent_active}, {"tab", tab_value(*tab)}});
  });
}

}  // namespace q7::browser
