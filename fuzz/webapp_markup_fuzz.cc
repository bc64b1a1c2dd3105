// A page's head markup and a web app manifest, read from any bytes as a site may send them. Never a crash; every
// icon kept is an http(s) or data: address, the ordered candidates name each address once, and the suggestion
// built from them starts on the page's site.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>

#include "webapps/markup.h"
#include "webapps/site_names.h"

using namespace q7::webapps;

namespace {

constexpr std::string_view kPage = "https://www.acme.test/app/index.html";
constexpr std::string_view kManifest = "https://www.acme.test/app/site.webmanifest";

void check_icons(const std::vector<IconCandidate>& icons) {
  for (const auto& icon : icons) {
    std::string_view url = icon.url;
    if (!url.starts_with("http://") && !url.starts_with("https://") && !url.starts_with("data:")) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& tag : scan_tags(text, "meta")) (void)tag_attribute(tag, "content");
  (void)decode_entities(text);
  (void)largest_icon_size(text);

  PageHead head = read_page_head(text, kPage);
  check_icons(head.icons);
  auto manifest = read_manifest(text, kManifest, kPage);
  if (manifest) check_icons(manifest->icons);

  auto suggestion =
      build_site_suggestion(kPage, head, manifest, manifest ? std::optional(std::string(kManifest)) : std::nullopt);
  check_icons(suggestion.icons);
  std::set<std::string> seen;
  for (const auto& icon : suggestion.icons) {
    if (!seen.insert(icon.url).second) __builtin_trap();
  }
  if (!suggestion.startUrl.starts_with("https://www.acme.test/")) __builtin_trap();
  (void)refresh_facts(suggestion, kPage);
  return 0;
}
