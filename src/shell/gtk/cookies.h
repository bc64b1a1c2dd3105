// The cookies of a web view's store (its website data manager's cookie manager), as the browser's cookie records.
//
// Threads: main thread; `done` runs on the main thread once WebKit answers, also when the view has gone since.
#pragma once

#include <webkit2/webkit2.h>

#include <vector>

#include "browser/engine/tab_host.h"

namespace q7 {

/// Every cookie of the view's store.
void read_view_cookies(WebKitWebView* view, browser::CookiesDone done);
/// Writes the cookies one after the other; the first failure ends the write.
void add_view_cookies(WebKitWebView* view, std::vector<browser::CookieRecord> cookies, browser::CookieWriteDone done);
/// Deletes the store's cookies of the name, value, domain and path of each record.
void delete_view_cookies(WebKitWebView* view, std::vector<browser::CookieRecord> cookies,
                         browser::CookieWriteDone done);

}  // namespace q7
