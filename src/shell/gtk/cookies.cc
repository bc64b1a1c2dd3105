#include "shell/gtk/cookies.h"

#include <memory>
#include <string>
#include <utility>

#include "util/owned.h"

namespace q7 {
namespace {

browser::CookieRecord record_of_soup_cookie(SoupCookie* cookie) {
  auto text = [](const char* t) { return t != nullptr ? std::string(t) : std::string(); };
  browser::CookieRecord out{.name = text(soup_cookie_get_name(cookie)),
                            .value = text(soup_cookie_get_value(cookie)),
                            .domain = text(soup_cookie_get_domain(cookie)),
                            .path = text(soup_cookie_get_path(cookie))};
  if (GDateTime* expires = soup_cookie_get_expires(cookie)) out.expires = double(g_date_time_to_unix(expires));
  switch (soup_cookie_get_same_site_policy(cookie)) {
    case SOUP_SAME_SITE_POLICY_STRICT:
      out.same_site = browser::CookieSameSite::kStrict;
      break;
    case SOUP_SAME_SITE_POLICY_NONE:
      out.same_site = browser::CookieSameSite::kNone;
      break;
    default:
      out.same_site = browser::CookieSameSite::kLax;
      break;
  }
  out.secure = soup_cookie_get_secure(cookie) != FALSE;
  out.http_only = soup_cookie_get_http_only(cookie) != FALSE;
  return out;
}

using SoupCookiePtr = Owned<SoupCookie, soup_cookie_free>;

SoupCookiePtr soup_cookie_of_record(const browser::CookieRecord& record) {
  SoupCookiePtr cookie(
      soup_cookie_new(record.name.c_str(), record.value.c_str(), record.domain.c_str(), record.path.c_str(), -1));
  if (record.expires) {
    GDateTime* at = g_date_time_new_from_unix_utc(static_cast<gint64>(*record.expires));
    if (at != nullptr) {
      soup_cookie_set_expires(cookie.get(), at);
      g_date_time_unref(at);
    }
  }
  soup_cookie_set_secure(cookie.get(), record.secure);
  soup_cookie_set_http_only(cookie.get(), record.http_only);
  switch (record.same_site) {
    case browser::CookieSameSite::kStrict:
      soup_cookie_set_same_site_policy(cookie.get(), SOUP_SAME_SITE_POLICY_STRICT);
      break;
    case browser::CookieSameSite::kNone:
      soup_cookie_set_same_site_policy(cookie.get(), SOUP_SAME_SITE_POLICY_NONE);
      break;
    case browser::CookieSameSite::kLax:
      soup_cookie_set_same_site_policy(cookie.get(), SOUP_SAME_SITE_POLICY_LAX);
      break;
  }
  return cookie;
}

// The view's cookie manager, with a reference of our own for calls that outlive the view.
WebKitCookieManager* cookie_manager_ref(WebKitWebView* view) {
  WebKitWebsiteDataManager* data = view != nullptr ? webkit_web_view_get_website_data_manager(view) : nullptr;
  if (data == nullptr) return nullptr;
  return WEBKIT_COOKIE_MANAGER(g_object_ref(webkit_website_data_manager_get_cookie_manager(data)));
}

std::string cookie_error_text(GError* error, const char* what) {
  std::string text =
      std::string(what) + (error != nullptr && error->message != nullptr ? std::string(": ") + error->message : "");
  if (error != nullptr) g_error_free(error);
  return text;
}

struct CookieRead {
  WebKitCookieManager* manager = nullptr;
  browser::CookiesDone done;
  CookieRead(WebKitCookieManager* m, browser::CookiesDone d) : manager(m), done(std::move(d)) {}
  CookieRead(const CookieRead&) = delete;
  CookieRead& operator=(const CookieRead&) = delete;
  ~CookieRead() { g_object_unref(manager); }
};

void on_cookies_read(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<CookieRead> read(static_cast<CookieRead*>(data));
  GError* error = nullptr;
  GList* list = webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
  if (error != nullptr) return read->done(std::unexpected(cookie_error_text(error, "the cookies could not be read")));
  std::vector<browser::CookieRecord> cookies;
  for (GList* at = list; at != nullptr; at = at->next)
    cookies.push_back(record_of_soup_cookie(static_cast<SoupCookie*>(at->data)));
  g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
  read->done(std::move(cookies));
}

// A write or delete of several cookies, one WebKit call at a time.
struct CookieChange {
  WebKitCookieManager* manager = nullptr;
  std::vector<browser::CookieRecord> cookies;
  size_t next = 0;
  bool add = true;
  browser::CookieWriteDone done;
  CookieChange() = default;
  CookieChange(const CookieChange&) = delete;
  CookieChange& operator=(const CookieChange&) = delete;
  ~CookieChange() {
    if (manager != nullptr) g_object_unref(manager);
  }
};

void next_cookie_change(std::unique_ptr<CookieChange> change);

void on_cookie_changed(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<CookieChange> change(static_cast<CookieChange*>(data));
  GError* error = nullptr;
  bool ok = change->add ? webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, &error)
                        : webkit_cookie_manager_delete_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
  if (!ok || error != nullptr) {
    const auto& name = change->cookies[change->next].name;
    auto what = "the cookie " + name + (change->add ? " could not be written" : " could not be deleted");
    return change->done(std::unexpected(cookie_error_text(error, what.c_str())));
  }
  ++change->next;
  next_cookie_change(std::move(change));
}

void next_cookie_change(std::unique_ptr<CookieChange> change) {
  if (change->next >= change->cookies.size()) return change->done({});
  auto cookie = soup_cookie_of_record(change->cookies[change->next]);
  auto* manager = change->manager;
  bool add = change->add;
  if (add) {
    webkit_cookie_manager_add_cookie(manager, cookie.get(), nullptr, on_cookie_changed, change.release());
  } else {
    webkit_cookie_manager_delete_cookie(manager, cookie.get(), nullptr, on_cookie_changed, change.release());
  }
}

void change_view_cookies(WebKitWebView* view, std::vector<browser::CookieRecord> cookies, bool add,
                         browser::CookieWriteDone done) {
  WebKitCookieManager* manager = cookie_manager_ref(view);
  if (manager == nullptr) return done(std::unexpected(std::string("the tab has no cookie store")));
  auto change = std::make_unique<CookieChange>();
  change->manager = manager;
  change->cookies = std::move(cookies);
  change->add = add;
  change->done = std::move(done);
  next_cookie_change(std::move(change));
}

}  // namespace

void read_view_cookies(WebKitWebView* view, browser::CookiesDone done) {
  WebKitCookieManager* manager = cookie_manager_ref(view);
  if (manager == nullptr) return done(std::unexpected(std::string("the tab has no cookie store")));
  auto* read = new CookieRead(manager, std::move(done));
  webkit_cookie_manager_get_all_cookies(manager, nullptr, on_cookies_read, read);
}

void add_view_cookies(WebKitWebView* view, std::vector<browser::CookieRecord> cookies, browser::CookieWriteDone done) {
  change_view_cookies(view, std::move(cookies), true, std::move(done));
}

void delete_view_cookies(WebKitWebView* view, std::vector<browser::CookieRecord> cookies,
                         browser::CookieWriteDone done) {
  change_view_cookies(view, std::move(cookies), false, std::move(done));
}

}  // namespace q7
