/*
 * Turns address-field input into search suggestions: the input is trimmed and measured, the
 * settings choose the engine, and the injected fetch gets the filled address. The checks all come
 * before the fetch, so a refused input or a switched-off setting causes no request.
 */
#include "browser/data/search_suggest.h"

#include "browser/address/address.h"
#include "browser/data/settings.h"
#include "platform/http.h"
#include "util/text.h"

namespace q7::browser {
namespace {

constexpr size_t kBodyMax = 65536;

size_t scalar_count(std::string_view text) {
  size_t n = 0;
  // Bytes of the form 10xxxxxx continue a UTF-8 character and are skipped: "é" is C3 A9 and counts
  // once.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::vector<std::string> search_suggestions(const Json& settings, std::string_view input, const SuggestFetch& fetch) {
  auto text = trim_unicode_space(input);
  if (text.empty() || scalar_count(text) > 200) return {};
  if (!setting_bool(settings, "browser.searchSuggest")) return {};
  auto engine_id = setting_string(settings, "browser.searchEngine");
  if (!engine_id) return {};
  const auto& engines = builtin_search_engines();
  auto engine = std::ranges::find(engines, *engine_id, &SearchEngine::id);
  if (engine == engines.end() || !engine->suggest) return {};
  auto body = fetch(fill_search_template(*engine->suggest, text));
  if (!body) return {};
  // The cut is repeated here because `fetch` may be any function, not only the capped one below.
  return read_search_suggestions(std::string_view(*body).substr(0, kBodyMax), 6);
}

std::optional<std::string> fetch_suggestions(const std::string& url) {
  http::Client client;
  http::Request request{.url = url,
                        .headers = {{"Accept", "application/json"}},
                        .timeout = std::chrono::milliseconds(1500),
                        .body_cap = kBodyMax};
  auto answer = client.perform(request);
  if (!answer || answer->status < 200 || answer->status > 299) return std::nullopt;
  return std::move(answer->body);
}

}  // namespace q7::browser
