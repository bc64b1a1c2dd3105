/*
 * Builds the script text for one app's pages by putting a nonce and a compact JSON configuration
 * into the template.
 */
#include "webapps/page_script.h"

#include "util/json.h"

namespace q7::webapps {
namespace {

// The script is page_script.js, compiled in as `app_page_script_template`.
void page_script_replace_all(std::string& text, std::string_view what, std::string_view with) {
  // The search resumes behind the inserted text, so a replacement containing `what` cannot loop.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

}  // namespace

std::string build_app_page_script(const WebAppPageInfo& page, std::string_view nonce) {
  Json config{{"notifications", page.notifications}, {"scopes", page.scopes}};
  std::string script(app_page_script_template());
  // The nonce goes in first, so a scope that happens to contain its placeholder stays as it is.
  page_script_replace_all(script, "__Q7_NONCE__", nonce);
  page_script_replace_all(script, "__Q7_APP__", to_compact(config));
  return script;
}

}  // namespace q7::webapps
