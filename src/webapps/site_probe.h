// Reading a site before it is installed: downloading its page, manifest and icons with a browser-like client
// and merging what they say into a suggestion. Nothing is kept between reads.
//
// Every download is capped while it is received (the rest of a larger body is never read), and an icon is kept
// only as a data:image/…;base64 address whose bytes look like an image.
//
// Threads: everything here blocks on the network; call it on the blocking pool. Reads share nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http.h"
#include "webapps/site_names.h"

namespace q7::webapps {

inline constexpr size_t kPageLimit = 0x200000;
inline constexpr size_t kManifestLimit = 0x80000;
inline constexpr size_t kIconLimit = 0x40000;
inline constexpr size_t kIconCandidatesTried = 6;

/// Which sites a read may reach. Agents may not have q7 read local or private-network sites for them:
/// their reads check the address of every connection (redirects and DNS answers that change included).
enum class SiteReach { kAny, kPublicOnly };
inline constexpr std::string_view kPrivateSiteRefusal =
    "url: q7 does not let agents install apps from local or private-network addresses — ask the user to install "
    "it in q7";

/// The client of one read: browser-like headers, 10 s per request, at most 8 redirects to http(s). With
/// kPublicOnly, a connection to a local or private-network address is refused with `kPrivateSiteRefusal`, and
/// `refused` (when given) turns true.
std::unique_ptr<http::Client> make_site_client(SiteReach reach = SiteReach::kAny,
                                               std::shared_ptr<std::atomic<bool>> refused = nullptr);

/// The address after redirects, and the body (cut at `limit` bytes, decoded as UTF-8) when the status was 2xx.
struct PageText {
  std::string address;
  std::optional<std::string> text;
};
std::expected<PageText, std::string> fetch_page_text(const http::Client& client, std::string_view address,
                                                     size_t limit);

/// The image type the bytes show; the declared "image/…" type only for bytes that look binary.
std::optional<std::string> sniff_image_type(std::string_view bytes, std::string_view declared);
/// The icon as a stored data:image address; a "data:" address is checked without a request.
std::optional<std::string> fetch_icon(const http::Client& client, std::string_view address);

/// An open tab's current address and head markup, read by the browser.
struct TabHead {
  std::string address;
  std::string markup;
};
/// Run in an open tab: its address and the start of its head markup, as a JSON array of two strings.
inline constexpr std::string_view kHeadScript =
    "JSON.stringify([location.href, document.head ? document.head.outerHTML.slice(0, 400000) : ''])";
inline constexpr auto kTabScriptLimit = std::chrono::seconds(5);
/// The head script's value (JSON text; a JSON string is read once more); none for any other shape.
std::optional<TabHead> read_tab_head_value(std::string_view value);

/// What the site suggests for a new app, with `icon` when one of the first candidates could be had. Fails for
/// an address that is not an http(s) site, and with kPublicOnly when any of its reads met a local or
/// private-network address (`kPrivateSiteRefusal`).
std::expected<SiteSuggestion, std::string> read_page_install_metadata(std::string_view address,
                                                                      const std::optional<TabHead>& tab,
                                                                      SiteReach reach = SiteReach::kAny);
/// The answer of `webapps_inspect`, its members in a fixed order.
OrderedJson site_suggestion_to_ordered(const SiteSuggestion& suggestion);

/// An icon given as text: "" for none, a checked data:image address, or an http(s) image fetched and stored.
std::expected<std::string, std::string> check_web_app_icon(std::string_view text, SiteReach reach = SiteReach::kAny);
/// The name and icon the site at `address` gives now.
std::expected<RefreshFacts, std::string> refresh_site_facts(std::string_view address,
                                                            SiteReach reach = SiteReach::kAny);
/// The site's stored icon when the read ends within `limit`; none otherwise (the read is left to end
/// on its own, bounded by its requests' time-outs).
std::optional<std::string> site_icon_within(const std::string& address, std::chrono::milliseconds limit,
                                            SiteReach reach = SiteReach::kAny);

}  // namespace q7::webapps
