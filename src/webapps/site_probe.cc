/*
 * Fetches a site's page, manifest and icons and turns them into an install suggestion. The order
 * is page, page head, manifest, suggestion, then icon candidates until one can be used; with a
 * tab's markup at hand the page request is skipped. A failed page, manifest or icon read is
 * tolerated and leaves a gap or a guess. A connection refused for being on the local network looks
 * the same to those steps, so the client records it in a shared flag, to be read after the last
 * request.
 */
#include "webapps/site_probe.h"

#include <future>

#include "util/base64.h"
#include "util/runtime.h"
#include "util/text.h"
#include "util/utf8.h"
#include "webapps/markup.h"
#include "webapps/normalize.h"
#include "webapps/scopes.h"

namespace q7::webapps {
namespace {

// HTML's ASCII white space (no vertical tab).
constexpr std::string_view kProbeHtmlSpace = " \t\n\r\f";

using Fault = std::unexpected<std::string>;

// Applies to each request, so a probe that reads a page, a manifest and icons may take several
// times as long; site_icon_within limits the caller's wait instead.
constexpr auto kRequestLimit = std::chrono::seconds(10);
constexpr size_t kMaxRedirects = 8;
constexpr size_t kIconMinBytes = 32;
// Base64 turns 3 bytes into 4 characters, so 196608 bytes would make 262144, the 256 kB that
// check_web_app_icon names.
constexpr size_t kIconMaxBytes = 196608;  // exclusive
constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.4 "
    "Safari/605.1.15";

http::Request site_request(std::string_view address, size_t limit) {
  http::Request request;
  request.url = std::string(address);
  request.headers = {{"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
                     {"Accept-Language", "en-US,en;q=0.9"}};
  request.timeout = kRequestLimit;
  request.body_cap = limit;
  request.redirect = [](const std::string& next,
                        const std::vector<std::string>& visited) -> std::expected<http::RedirectStep, std::string> {
    if (visited.size() > kMaxRedirects) return Fault("too many redirects");
    if (!next.starts_with("http://") && !next.starts_with("https://")) return Fault("redirect to a non-http address");
    return http::RedirectStep::kFollow;
  };
  return request;
}

std::expected<http::Response, std::string> get(const http::Client& client, std::string_view address, size_t limit) {
  auto response = client.perform(site_request(address, limit));
  if (!response) return Fault(response.error().message);
  // The client keeps one byte past the cap to tell a cut body; the byte is not ours to use.
  if (response->body.size() > limit) response->body.resize(limit);
  return std::move(*response);
}

bool is_success(long status) { return status >= 200 && status <= 299; }

// The Content-Type value before ";", trimmed and lower-cased; "" when absent or not visible ASCII.
std::string declared_type(const http::HeaderMap& headers) {
  auto value = http::header_value(headers, "Content-Type");
  if (!value) return "";
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 32 || c > 126)) return "";
  }
  std::string_view type(*value);
  type = type.substr(0, type.find(';'));
  std::string out(trim_chars(type, kProbeHtmlSpace));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool looks_binary(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  for (unsigned char c : bytes.substr(0, 64)) {
    if (c != '\t' && c != '\n' && c != '\r' && (c < 32 || c > 126)) return true;
  }
  return false;
}

// Each failure, from the request to the parse, ends as no manifest, and the suggestion is then
// made from the page head alone.
std::optional<ManifestInfo> read_site_manifest(const http::Client& client, const std::string& manifest_url,
                                               std::string_view page) {
  auto fetched = fetch_page_text(client, manifest_url, kManifestLimit);
  if (!fetched || !fetched->text) return std::nullopt;
  return read_manifest(*fetched->text, manifest_url, page);
}

}  // namespace

std::unique_ptr<http::Client> make_site_client(SiteReach reach, std::shared_ptr<std::atomic<bool>> refused) {
  auto options = http::default_client_options();  // the test hooks, when a test set them
  if (reach == SiteReach::kPublicOnly) {
    // The lambda holds its own reference to the flag, as it lives on in the client. The flag tells
    // the caller why a read failed, since fetch_icon and read_site_manifest drop the error text.
    options.peer_check = [refused](std::string_view address) -> std::expected<void, std::string> {
      if (!http::is_local_network_address(address)) return {};
      if (refused) refused->store(true);
      return Fault(std::string(kPrivateSiteRefusal));
    };
  }
  options.user_agent = std::string(kUserAgent);
  return std::make_unique<http::Client>(std::move(options));
}

std::expected<PageText, std::string> fetch_page_text(const http::Client& client, std::string_view address,
                                                     size_t limit) {
  auto response = get(client, address, limit);
  if (!response) return Fault(response.error());
  // The address after redirects is kept even for an error status; only the text is then missing,
  // and read_page_install_metadata falls back to guesses.
  PageText out{response->url.empty() ? std::string(address) : response->url, std::nullopt};
  if (is_success(response->status)) out.text = to_valid_utf8(response->body);
  return out;
}

std::optional<std::string> sniff_image_type(std::string_view bytes, std::string_view declared) {
  if (bytes.starts_with("\x89PNG")) return "image/png";
  if (bytes.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (bytes.starts_with("GIF8")) return "image/gif";
  if (bytes.size() > 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return "image/webp";
  // The explicit length is needed: as a C string the literal would end at its first zero byte and
  // be empty, and every text starts with an empty one.
  if (bytes.starts_with(std::string_view("\0\0\1\0", 4))) return "image/x-icon";
  if (to_valid_utf8(bytes.substr(0, 512)).find("<svg") != std::string::npos) return "image/svg+xml";
  // A declared image type counts only for bytes that look binary, so that an ASCII error page
  // labelled as an image is refused.
  if (declared.size() >= 6 && declared.starts_with("image/") && looks_binary(bytes)) return std::string(declared);
  return std::nullopt;
}

std::optional<std::string> fetch_icon(const http::Client& client, std::string_view address) {
  if (address.starts_with("data:")) return keep_data_image_url(address);
  auto response = get(client, address, kIconLimit);
  if (!response || !is_success(response->status)) return std::nullopt;
  const std::string& bytes = response->body;
  if (bytes.size() < kIconMinBytes || bytes.size() >= kIconMaxBytes) return std::nullopt;
  auto type = sniff_image_type(bytes, declared_type(response->headers));
  if (!type) return std::nullopt;
  return keep_data_image_url("data:" + *type + ";base64," + base64_encode(bytes));
}

// Takes an array that starts with two strings, or the same array as JSON inside a JSON string. It
// is unwrapped once; further elements are ignored.
std::optional<TabHead> read_tab_head_value(std::string_view value) {
  auto parsed = parse_json(value);
  if (!parsed) return std::nullopt;
  if (parsed->is_string()) {
    // The page's value arrives encoded once more.
    parsed = parse_json(parsed->get<std::string>());
    if (!parsed) return std::nullopt;
  }
  if (!parsed->is_array() || parsed->size() < 2 || !(*parsed)[0].is_string() || !(*parsed)[1].is_string()) {
    return std::nullopt;
  }
  return TabHead{(*parsed)[0].get<std::string>(), (*parsed)[1].get<std::string>()};
}

std::expected<SiteSuggestion, std::string> read_page_install_metadata(std::string_view address,
                                                                      const std::optional<TabHead>& tab,
                                                                      SiteReach reach) {
  // Set by the client's check and read once all requests are done, because a refusal can come at
  // the page, the manifest or an icon.
  auto refused = std::make_shared<std::atomic<bool>>(false);
  auto client = make_site_client(reach, refused);
  std::string page;
  std::optional<std::string> markup;
  // With a tab, `address` is not used and the page is not requested; the manifest and icons still
  // are.
  if (tab) {
    page = tab->address;
    markup = tab->markup;
  } else {
    auto normalized = normalize_app_address(address);
    if (!normalized) return Fault(normalized.error());
    page = *normalized;
    // An unreachable page still gets a suggestion, from the address and the usual icon places.
    if (auto fetched = fetch_page_text(*client, page, kPageLimit)) {
      page = fetched->address;
      markup = std::move(fetched->text);
    }
  }
  // Neither a tab's address nor the end of a redirect has passed normalize_app_address, so the
  // address is checked again.
  auto checked = parse_http_url(page);
  if (!checked) return Fault("only http(s) pages can be installed");
  page = *checked;

  PageHead head = markup ? read_page_head(*markup, page) : guess_page_head(page);
  std::optional<ManifestInfo> manifest;
  if (head.manifest_url) manifest = read_site_manifest(*client, *head.manifest_url, page);
  auto suggestion =
      build_site_suggestion(page, head, manifest, manifest ? head.manifest_url : std::optional<std::string>());
  // Candidates are tried in the order set by order_icon_candidates, and the first one that yields
  // an image ends the loop. Without any, `icon` stays empty and the suggestion still stands.
  for (size_t i = 0; i < suggestion.icons.size() && i < kIconCandidatesTried; ++i) {
    if (auto icon = fetch_icon(*client, suggestion.icons[i].url)) {
      suggestion.icon = std::move(icon);
      break;
    }
  }
  // A refused read may have left a suggestion made from guesses; none of it is to be used.
  if (refused->load()) return Fault(std::string(kPrivateSiteRefusal));
  return suggestion;
}

OrderedJson site_suggestion_to_ordered(const SiteSuggestion& s) {
  auto optional = [](const std::optional<std::string>& text) { return text ? OrderedJson(*text) : OrderedJson(); };
  OrderedJson shortcuts = OrderedJson::array();
  for (const auto& shortcut : s.shortcuts) shortcuts.push_back({{"name", shortcut.name}, {"url", shortcut.url}});
  OrderedJson icons = OrderedJson::array();
  for (const auto& icon : s.icons) {
    icons.push_back({{"url", icon.url}, {"size", icon.size}, {"kind", icon.kind}, {"mime", optional(icon.mime)}});
  }
  OrderedJson out = OrderedJson::object();
  put_fields(out, "name", s.name, "startUrl", s.startUrl, "scope", s.scope, "themeColor", optional(s.themeColor),
             "backgroundColor", optional(s.backgroundColor), "manifestUrl", optional(s.manifestUrl), "hasManifest",
             s.hasManifest);
  out["shortcuts"] = std::move(shortcuts);
  out["icons"] = std::move(icons);
  out["icon"] = optional(s.icon);
  return out;
}

// An empty text is accepted and gives an empty string. A data URL comes back as typed, apart from
// outer white space, while an http(s) address is replaced by its image as a data URL.
std::expected<std::string, std::string> check_web_app_icon(std::string_view text, SiteReach reach) {
  std::string trimmed(trim_chars(text, kProbeHtmlSpace));
  if (trimmed.empty()) return std::string();
  if (trimmed.size() > 4 && trimmed.starts_with("data:")) {
    if (keep_data_image_url(trimmed)) return trimmed;
    return Fault("icon: a data:image/…;base64 URL under 256 kB is expected");
  }
  auto address = parse_http_url(trimmed);
  if (!address) return Fault("icon: give an http(s) image address or a data:image/…;base64 URL");
  auto refused = std::make_shared<std::atomic<bool>>(false);
  auto client = make_site_client(reach, refused);
  if (auto icon = fetch_icon(*client, *address)) return std::move(*icon);
  // The first five characters of kPrivateSiteRefusal make room for "icon: ", so the wording of
  // that constant and this number go together. The flag is tested before the general message,
  // which would hide the reason.
  if (refused->load()) return Fault("icon: " + std::string(kPrivateSiteRefusal).substr(5));
  return Fault("icon: no image under 256 kB at " + *address);
}

std::expected<RefreshFacts, std::string> refresh_site_facts(std::string_view address, SiteReach reach) {
  auto suggestion = read_page_install_metadata(address, std::nullopt, reach);
  if (!suggestion) return Fault(suggestion.error());
  return refresh_facts(*suggestion, address);
}

std::optional<std::string> site_icon_within(const std::string& address, std::chrono::milliseconds limit,
                                            SiteReach reach) {
  // The read runs on its own so that the caller can give up on it; it finishes later and is dropped.
  auto task = std::make_shared<std::packaged_task<std::optional<std::string>()>>([address, reach] {
    // The captured address is a copy, because this may still run after site_icon_within has
    // returned.
    auto suggestion = read_page_install_metadata(address, std::nullopt, reach);
    return suggestion ? suggestion->icon : std::nullopt;
  });
  auto result = task->get_future();
  spawn_blocking([task] { (*task)(); });
  // Leaving early does not block: unlike one from std::async, the future of a packaged_task does
  // not wait in its destructor.
  if (result.wait_for(limit) != std::future_status::ready) return std::nullopt;
  // The packaged_task stores an exception thrown by the read and get() throws it again here; it
  // counts as no icon.
  try {
    return result.get();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace q7::webapps
