/*
 * Takes the raw text a web-app page posts, decides whether it counts, and carries out the one
 * operation it names. `handle_app_page_message` filters the text, parses it with `read_page_msg`,
 * compares the nonce with the tab's, and finds the installed app behind the tab's session before
 * it looks at `op`. Notifications then pass `admit_notification`, which cleans their text and
 * counts them in the app's `NotifyWindow`, a part of the shared state that is used under its lock.
 * Once a text is known to be an app message it is consumed, even when it is refused.
 */
#include "webapps/page_messages.h"

#include <sodium.h>

#include "browser/engine/engine.h"
#include "core/clock.h"
#include "util/utf8.h"
#include "webapps/badges.h"
#include "webapps/new_windows.h"
#include "webapps/pages.h"
#include "webapps/popups.h"
#include "webapps/scopes.h"

namespace q7::webapps {
namespace {

// The same span limits the counting window and the time a tag is remembered.
constexpr uint64_t kNotifySpanMs = 60000;
constexpr uint32_t kNotificationsPerSpan = 20;

// A message of the page script: the envelope and the fields of its operations.
struct PageMsg {
  std::string t, n, op;
  std::optional<std::string> url, title, body, tag, color, href, k;
  std::optional<uint32_t> count;
  bool force = false, flag = false, clear = false;
};

std::optional<PageMsg> read_page_msg(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& v = *parsed;
  PageMsg m;
  auto required = [&](const char* key, std::string& out) {
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!required("t", m.t) || !required("n", m.n) || !required("op", m.op)) return std::nullopt;
  // The optional fields are read through before a wrong type refuses the whole message. A null
  // text or count reads as absent, but a null flag is refused because it is not a boolean.
  bool ok = true;
  auto text_field = [&](const char* key, std::optional<std::string>& out) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return;
    if (!it->is_string())
      ok = false;
    else
      out = it->get<std::string>();
  };
  auto flag_field = [&](const char* key, bool& out) {
    auto it = v.find(key);
    if (it == v.end()) return;
    if (!it->is_boolean())
      ok = false;
    else
      out = it->get<bool>();
  };
  for (auto [key, out] : {std::pair{"url", &m.url},
                          {"title", &m.title},
                          {"body", &m.body},
                          {"tag", &m.tag},
                          {"color", &m.color},
                          {"href", &m.href},
                          {"k", &m.k}}) {
    text_field(key, *out);
  }
  flag_field("force", m.force);
  flag_field("flag", m.flag);
  flag_field("clear", m.clear);
  if (auto it = v.find("count"); it != v.end() && !it->is_null()) {
    // Checked before narrowing to 32 bits: -1, 2.5 and 4294967296 refuse the message instead of
    // being wrapped or cut.
    if (!it->is_number_unsigned() || it->get<uint64_t>() > UINT32_MAX) return std::nullopt;
    m.count = uint32_t(it->get<uint64_t>());
  }
  if (!ok) return std::nullopt;
  return m;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Keeps at most `limit` characters that are not control characters (line feeds too when `keep_lf`).
std::string clean_text(std::string_view text, size_t limit, bool keep_lf) {
  std::string out;
  size_t kept = 0;
  for (size_t at = 0; at < text.size() && kept < limit;) {
    size_t n = std::max<size_t>(1, utf8_sequence_length(text, at));
    auto piece = text.substr(at, n);
    at += n;
    char32_t c = static_cast<unsigned char>(piece[0]);
    // Two-byte characters are decoded because U+0080 to U+009F are controls too: the bytes C2 85
    // give 0x85 and are dropped. Longer characters leave their lead byte in `c`, E0 or above,
    // which is no control.
    if (n == 2) c = ((c & 0x1F) << 6) | (piece[1] & 0x3F);
    if (is_control(c) && !(keep_lf && c == U'\n')) continue;
    out += piece;
    ++kept;
  }
  return out;
}

bool blank(std::string_view text) { return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }

uint64_t now_ms() {
  auto now = unix_millis_now();
  // A negative time would turn into a huge number in the cast, so it counts as 0.
  return now < 0 ? 0 : uint64_t(now);
}

void request_popup_close(WebAppsState& state, const std::string& tab, const std::string& href) {
  close_popup_later(state, tab, href);
}

}  // namespace

std::optional<AdmittedNotification> admit_notification(NotifyWindow& window, uint64_t now, std::string_view title,
                                                       std::string_view body, std::string_view tag) {
  // With `start` at 100000, a call at 159999 still counts in the old span and one at 160000 opens
  // a new one. The first test keeps the unsigned difference from wrapping when the clock was set
  // back.
  if (now >= window.start && now - window.start >= kNotifySpanMs) {
    window.start = now;
    window.count = 0;
  }
  std::erase_if(window.tags,
                [&](const auto& entry) { return now >= entry.second && now - entry.second >= kNotifySpanMs; });
  AdmittedNotification out;
  out.tag = clean_text(tag, 100, false);
  // A remembered tag is tested before the limit, so a replacement passes even when 20 were
  // counted.
  if (!out.tag.empty() && window.tags.contains(out.tag)) {
    out.replace = true;
  } else if (window.count >= kNotificationsPerSpan) {
    return std::nullopt;
  } else {
    ++window.count;
  }
  if (!out.tag.empty()) window.tags[out.tag] = now;
  out.title = clean_text(title, 120, true);
  if (blank(out.title)) return std::nullopt;
  out.body = clean_text(body, 300, true);
  return out;
}

bool handle_app_page_message(WebAppsState& state, const std::string& tab, std::string_view text) {
  // A cheap test on the raw text spares other messages the parse. The pair may sit inside a nested
  // value, so `t` is checked again after parsing.
  if (text.find(R"("t":"app")") == std::string_view::npos) return false;
  auto message = read_page_msg(text);
  if (!message || message->t != "app") return false;
  auto engine = state.browser.lock();
  if (!engine) return true;
  auto nonce = engine->app_nonce(tab);
  // The sizes are compared first because `sodium_memcmp` reads the same number of bytes from both
  // sides.
  if (!nonce || nonce->size() != message->n.size() ||
      sodium_memcmp(nonce->data(), message->n.data(), nonce->size()) != 0) {
    return true;
  }
  auto info = engine->tab_info(tab);
  if (!info || info->session.kind != browser::SessionSpec::Kind::kApp) return true;
  const std::string& id = info->session.text;
  std::optional<WebApp> app;
  {
    MutexLock lock(state.mutex);
    if (auto it = std::ranges::find(state.apps, id, &WebApp::id); it != state.apps.end()) app = *it;
  }
  if (!app) return true;
  const auto& op = message->op;
  if (op == "open") {
    auto address = message->url ? parse_http_url(*message->url) : std::nullopt;
    if (!address || !allow_new_window(state, id)) return true;
    if (!message->force && (webapp_scope_contains(*app, *address) || is_sign_in_address(*address))) {
      navigate_app_page_task(state, tab, *address);
    } else {
      open_app_link_outside(state, tab, webapp_display_name(*app), *address);
    }
  } else if (op == "badge") {
    // Clear wins over flag and flag over count: a flag sent with count 5 sets `kFlag`. A count of
    // 0, or nothing at all, leaves the badge as default-constructed.
    PageBadge badge;
    if (message->clear) {
      badge.kind = PageBadge::Kind::kCleared;
    } else if (message->flag) {
      badge.kind = PageBadge::Kind::kFlag;
    } else if (message->count && *message->count >= 1) {
      badge = {PageBadge::Kind::kCount, *message->count};
    }
    set_page_badge(state, id, badge);
    refresh_app_badge(state, id, *info);
  } else if (op == "doc") {
    clear_page_badge(state, id);
    refresh_app_badge(state, id, *info);
  } else if (op == "theme") {
    set_live_theme(state, id, message->color);
  } else if (op == "close") {
    request_popup_close(state, tab, message->href.value_or(""));
  } else if (op == "notify") {
    if (!app->notifications) return true;
    std::optional<AdmittedNotification> admitted;
    {
      // The lookup adds a window for an app that has none yet, so lookup and admission share one
      // lock; the event goes out after it is released.
      MutexLock lock(state.mutex);
      admitted = admit_notification(state.notify_windows[id], now_ms(), message->title.value_or(""),
                                    message->body.value_or(""), message->tag.value_or(""));
    }
    if (!admitted) return true;
    emit_webapps_event(state, "webapps:notify",
                       Json{{"app", id},
                            {"name", webapp_display_name(*app)},
                            {"title", admitted->title},
                            {"body", admitted->body},
                            {"tag", admitted->tag},
                            {"replace", admitted->replace},
                            {"window", info->window}});
  } else if (op == "key") {
    if (message->k == "find" || message->k == "find-next" || message->k == "find-prev") {
      emit_webapps_event(state, "webapps:key", Json{{"app", id}, {"tab", tab}, {"key", *message->k}});
    }
  }
  return true;
}

}  // namespace q7::webapps
