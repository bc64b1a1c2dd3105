#include "shell/gtk/other_browser.h"

#include <gio/gio.h>

#include <memory>

#include "platform/glib_error.h"
#include "util/owned.h"

namespace q7 {
namespace {

using OtherBrowserApp = Owned<GAppInfo, g_object_unref>;

bool is_own_entry(GAppInfo* app, std::string_view own_entry) {
  const char* id = g_app_info_get_id(app);
  return id != nullptr && own_entry == id;
}

OtherBrowserApp other_https_handler(std::string_view own_entry) {
  constexpr const char* kType = "x-scheme-handler/https";
  OtherBrowserApp chosen(g_app_info_get_default_for_type(kType, FALSE));
  if (chosen && !is_own_entry(chosen.get(), own_entry)) return chosen;
  chosen.reset();
  GList* all = g_app_info_get_all_for_type(kType);
  for (GList* at = all; at != nullptr; at = at->next) {
    auto* app = G_APP_INFO(at->data);
    if (!chosen && !is_own_entry(app, own_entry)) chosen.reset(G_APP_INFO(g_object_ref(app)));
  }
  g_list_free_full(all, g_object_unref);
  return chosen;
}

}  // namespace

std::expected<void, std::string> open_in_other_browser(std::string_view url, std::string_view own_entry) {
  auto app = other_https_handler(own_entry);
  if (!app) return std::unexpected(std::string("no other browser found"));
  // The address is one argument of the program's own command line (its desktop entry's Exec), never shell text.
  std::string address(url);
  GList uris{.data = address.data(), .next = nullptr, .prev = nullptr};
  GError* error = nullptr;
  if (!g_app_info_launch_uris(app.get(), &uris, nullptr, &error)) {
    std::string reason = take_gerror_text(error, "it did not start");
    return std::unexpected("could not open " + std::string(g_app_info_get_name(app.get())) + ": " + reason);
  }
  return {};
}

}  // namespace q7
