#include "page_requests_extension.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "app_leaving.h"
#include "https_upgrade_rule.h"
#include "url_sign_in.h"

namespace {

q7::HttpsUpgradeRules& upgrade_rules() {
  static q7::HttpsUpgradeRules rules;
  return rules;
}

// Addresses the view found outside its web app when it let their navigation go on (it cannot tell a page's own
// load from a frame's there). A load of a page's own document to one of them is stopped before its request is
// sent; frames still load them.
std::vector<std::string>& outside_loads() {
  static std::vector<std::string> marks;
  return marks;
}

void note_outside_load(const char* uri) {
  if (uri == nullptr) return;
  auto& marks = outside_loads();
  auto mark = q7::without_fragment(uri);
  if (std::ranges::find(marks, mark) != marks.end()) return;
  marks.push_back(std::move(mark));
  if (marks.size() > 64) marks.erase(marks.begin());
}

// The page's own document: its address is the page's (noted as its load starts), or it is a redirect of it. A
// page with no address yet has no frames either.
bool leaves_its_app(WebKitWebPage* page, const char* uri, WebKitURIResponse* redirected) {
  if (uri == nullptr || std::ranges::find(outside_loads(), q7::without_fragment(uri)) == outside_loads().end())
    return false;
  const char* page_uri = webkit_web_page_get_uri(page);
  if (page_uri == nullptr || *page_uri == '\0' || q7::without_fragment(page_uri) == q7::without_fragment(uri))
    return true;
  const char* from = redirected != nullptr ? webkit_uri_response_get_uri(redirected) : nullptr;
  return from != nullptr && q7::without_fragment(from) == q7::without_fragment(page_uri);
}

// The sign-ins given in addresses, by origin: the later requests there of a page of that origin carry them too,
// as the engine's own sign-in memory would have sent them (it never learns of them now). Other sites' pages do
// not send them: a header the page did not ask for would change what its cross-origin requests are.
std::map<std::string, std::string>& sign_ins() {
  static std::map<std::string, std::string> by_origin;
  return by_origin;
}

// The disk cache keys a response by its request's address: a sign-in in it moves into the request's header.
void move_sign_in_to_header(WebKitWebPage* page, WebKitURIRequest* request) {
  const char* uri = webkit_uri_request_get_uri(request);
  if (uri == nullptr) return;
  SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
  auto sign_in = q7::split_url_sign_in(uri);
  std::string authorization;
  if (sign_in) {
    authorization = sign_in->authorization;
    if (!authorization.empty()) sign_ins()[q7::url_sign_in_origin(sign_in->address)] = authorization;
  } else if (auto known = sign_ins().find(q7::url_sign_in_origin(uri)); known != sign_ins().end()) {
    const char* page_uri = webkit_web_page_get_uri(page);
    if (page_uri != nullptr && q7::url_sign_in_origin(page_uri) == known->first) authorization = known->second;
  }
  if (headers != nullptr && !authorization.empty() && soup_message_headers_get_one(headers, "Authorization") == nullptr)
    soup_message_headers_replace(headers, "Authorization", authorization.c_str());
  if (sign_in) webkit_uri_request_set_uri(request, sign_in->address.c_str());
}

gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirected, gpointer) {
  move_sign_in_to_header(page, request);
  const char* uri = webkit_uri_request_get_uri(request);
  if (leaves_its_app(page, uri, redirected)) {
    // Sent nowhere: an address no loader takes fails the load, which the view then opens outside the app. (A
    // request cancelled here would commit an empty document in place of the page.)
    webkit_uri_request_set_uri(request, (std::string(q7::kLeftAppScheme) + uri).c_str());
    return FALSE;
  }
  auto secure = q7::https_upgrade_of(uri, webkit_web_page_get_uri(page), upgrade_rules());
  if (!secure) return FALSE;
  // A server that sends an https address down to its http form means it: upgrading again would loop.
  if (redirected != nullptr) {
    if (const char* from = webkit_uri_response_get_uri(redirected); from != nullptr && *secure == from) return FALSE;
  }
  webkit_uri_request_set_uri(request, secure->c_str());
  return FALSE;
}

// WebKit tells of a load its content rules stopped only as a console line of its own.
constexpr const char* kBlockedNote = "Content blocker prevented frame displaying ";

// A page sending its tab to a local file is refused by the engine before any navigation starts, so the view's
// navigation guard never hears of it; the engine's note names the address. (The note is the same for a local
// picture or script, which the view then reports too.) A page can refuse itself any number of addresses: a few
// reports a second are enough.
constexpr const char* kLocalRefusedNote = "Not allowed to load local resource: ";
constexpr int kLocalReportsPerSecond = 8;

bool may_report_local_refusal(WebKitWebPage* page) {
  struct Window {
    gint64 start = 0;
    int count = 0;
  };
  static std::map<guint64, Window> windows;
  auto& window = windows[webkit_web_page_get_id(page)];
  gint64 now = g_get_monotonic_time();
  if (now - window.start >= G_USEC_PER_SEC) window = {now, 0};
  return ++window.count <= kLocalReportsPerSecond;
}

void on_console_message(WebKitWebPage* page, WebKitConsoleMessage* message, gpointer) {
  // A page's own console lines could say the same: only the engine's notes count.
  auto source = webkit_console_message_get_source(message);
  if (source == WEBKIT_CONSOLE_MESSAGE_SOURCE_CONSOLE_API || source == WEBKIT_CONSOLE_MESSAGE_SOURCE_JAVASCRIPT) return;
  const char* text = webkit_console_message_get_text(message);
  if (text == nullptr) return;
  if (std::strncmp(text, kLocalRefusedNote, std::strlen(kLocalRefusedNote)) == 0) {
    if (!may_report_local_refusal(page)) return;
    GVariant* address = g_variant_new_string(text + std::strlen(kLocalRefusedNote));
    webkit_web_page_send_message_to_view(page, webkit_user_message_new("q7-local-refused", address), nullptr, nullptr,
                                         nullptr);
    return;
  }
  if (std::strncmp(text, kBlockedNote, std::strlen(kBlockedNote)) != 0) return;
  webkit_web_page_send_message_to_view(page, webkit_user_message_new("q7-blocked", nullptr), nullptr, nullptr, nullptr);
}

}  // namespace

void start_page_requests(GVariant* data) {
  if (data == nullptr || !g_variant_is_of_type(data, G_VARIANT_TYPE("(vas)"))) {
    upgrade_rules() = q7::https_upgrade_from_variant(data);
    return;
  }
  GVariant* rules = nullptr;
  GVariantIter* outside = nullptr;
  g_variant_get(data, "(vas)", &rules, &outside);
  upgrade_rules() = q7::https_upgrade_from_variant(rules);
  const char* uri = nullptr;
  while (g_variant_iter_next(outside, "&s", &uri)) note_outside_load(uri);
  g_variant_iter_free(outside);
  g_variant_unref(rules);
}

bool take_outside_load(WebKitUserMessage* message) {
  if (g_strcmp0(webkit_user_message_get_name(message), "q7-app-outside") != 0) return false;
  GVariant* value = webkit_user_message_get_parameters(message);
  if (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
    note_outside_load(g_variant_get_string(value, nullptr));
  return true;
}

void watch_page_requests(WebKitWebPage* page) {
  g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (g_signal_lookup("console-message-sent", WEBKIT_TYPE_WEB_PAGE) != 0) {
    g_signal_connect(page, "console-message-sent", G_CALLBACK(on_console_message), nullptr);
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
}

bool take_https_upgrade(WebKitUserMessage* message) {
  if (g_strcmp0(webkit_user_message_get_name(message), "q7-https-upgrade") != 0) return false;
  upgrade_rules() = q7::https_upgrade_from_variant(webkit_user_message_get_parameters(message));
  return true;
}
