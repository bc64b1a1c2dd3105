/*
 * Decides how much of a check's link may be shown and in which order checks are listed.
 * classify_check_link parses the link and the code host's own origin with curl and compares
 * scheme, host and port. A match gives a tidied url, another host gives its bare name, and a link
 * that cannot be parsed gives neither. check_run_less compares state ranks first and lower-cased
 * names second.
 */
#include <curl/curl.h>

#include <memory>

#include "forge/core/check_runs_internal.h"
#include "forge/core/hosts_internal.h"
#include "forge/core/text_internal.h"
#include "util/unicode_case.h"

namespace q7::forge {
namespace {

int check_rank(std::string_view state) {
  constexpr std::string_view kOrder[] = {"failure", "pending", "cancelled", "neutral", "skipped"};
  for (int i = 0; i < 5; ++i) {
    if (state == kOrder[i]) return i;
  }
  return 5;
}

using CurlUrl = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// curl allocates the text, so it is copied and released with curl_free here and callers hold plain
// strings. A part the URL lacks, such as a user, comes back as none.
std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

CurlUrl parse_link(const std::string& text) {
  CurlUrl url(curl_url(), &curl_url_cleanup);
  if (url && curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) url.reset();
  return url;
}

// scheme://host:port with the scheme's default port filled in, all lower-case.
std::optional<std::string> origin_of(CURLU* url) {
  auto scheme = url_part(url, CURLUPART_SCHEME);
  auto host = url_part(url, CURLUPART_HOST);
  auto port = url_part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host) return std::nullopt;
  return ascii_lower(*scheme) + "://" + ascii_lower(*host) + ":" + port.value_or("");
}

}  // namespace

CheckLink classify_check_link(std::string_view host, const std::optional<std::string>& link) {
  if (!link) return {};
  std::string trimmed(trim_unicode_space(*link));
  if (trimmed.empty()) return {};
  CurlUrl url = parse_link(trimmed);
  CurlUrl own = parse_link(host_origin(host));
  if (!url || !own) return {};
  auto scheme = url_part(url.get(), CURLUPART_SCHEME).value_or("");
  // A link that carries a user or password is not returned as url even on the code host itself; it
  // falls through to external, which holds the host name alone.
  bool credentials = url_part(url.get(), CURLUPART_USER) || url_part(url.get(), CURLUPART_PASSWORD);
  auto origin = origin_of(url.get());
  if (origin && origin == origin_of(own.get()) && !credentials && (scheme == "http" || scheme == "https")) {
    // Written back as a browser would: host in lower case, the scheme's own port left out.
    curl_url_set(url.get(), CURLUPART_HOST, ascii_lower(url_part(url.get(), CURLUPART_HOST).value_or("")).c_str(), 0);
    auto port = url_part(url.get(), CURLUPART_PORT);
    // An explicit port that equals the scheme's default is dropped, so 443 disappears from an
    // https link while 8443 stays.
    if (port && port == url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT) &&
        ((scheme == "https" && *port == "443") || (scheme == "http" && *port == "80"))) {
      curl_url_set(url.get(), CURLUPART_PORT, nullptr, 0);
    }
    return {.url = url_part(url.get(), CURLUPART_URL)};
  }
  auto link_host = url_part(url.get(), CURLUPART_HOST);
  if (!link_host || link_host->empty()) return {};
  return {.external = ascii_lower(*link_host)};
}

bool check_run_less(const CheckRun& a, const CheckRun& b) {
  int ra = check_rank(a.state);
  int rb = check_rank(b.state);
  if (ra != rb) return ra < rb;
  return unicode_lowercase(a.name) < unicode_lowercase(b.name);
}

}  // namespace q7::forge
