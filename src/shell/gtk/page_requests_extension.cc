#include "page_requests_extension.h"

#include <cstring>

#include "https_upgrade_rule.h"

namespace {

q7::HttpsUpgradeRules& upgrade_rules() {
  static q7::HttpsUpgradeRules rules;
  return rules;
}

gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirected, gpointer) {
  const char* uri = webkit_uri_request_get_uri(request);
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

void on_console_message(WebKitWebPage* page, WebKitConsoleMessage* message, gpointer) {
  // A page's own console lines could say the same: only the engine's notes count.
  auto source = webkit_console_message_get_source(message);
  if (source == WEBKIT_CONSOLE_MESSAGE_SOURCE_CONSOLE_API || source == WEBKIT_CONSOLE_MESSAGE_SOURCE_JAVASCRIPT) return;
  const char* text = webkit_console_message_get_text(message);
  if (text == nullptr || std::strncmp(text, kBlockedNote, std::strlen(kBlockedNote)) != 0) return;
  webkit_web_page_send_message_to_view(page, webkit_user_message_new("q7-blocked", nullptr), nullptr, nullptr, nullptr);
}

}  // namespace

void start_page_requests(GVariant* data) { upgrade_rules() = q7::https_upgrade_from_variant(data); }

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
