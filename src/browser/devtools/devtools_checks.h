// The checks and names behind the developer-tool actions: request routes, save formats and paper, the names
// of saved pages, the session rules of routes and storage states, and this build's refusals. Threads: pure.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "browser/data/records.h"
#include "browser/data/store_records.h"
#include "browser/page/reader.h"  // kWebArchiveRefusal, shared with the reader's pictures

namespace q7::browser {

inline constexpr uint32_t kRoutesPerTab = 50;
inline constexpr std::string_view kRouteNote =
    "fetch / XHR of this tab's pages (new ones too) until browser.unroute; XHR answers always have status 200";
inline constexpr std::string_view kNetworkDetailHint = "browser.network {id} gives one request with headers and bodies";
inline constexpr std::string_view kCookieWriteNote =
    "writes reach the cookies the page's own script can; httpOnly: true sets / deletes an HttpOnly one of this site; "
    "browser.clearData clears a whole session";
inline constexpr std::string_view kCookieListNote =
    "values of HttpOnly and credential-like cookies are not shown; httpOnly: true with op set / delete writes one of "
    "this site";
inline constexpr std::string_view kStorageStateSaveRefusal =
    "storageState save is refused: q7 never exports a site's cookies or storage as a sign-in session (a hard limit) — "
    "work in the session the user shares with agents, or load a state you made yourself into a clean tab";
inline constexpr std::string_view kScreenshotRefusal =
    "page screenshots are not available in this version of q7 — read the page with browser.snapshot (an outline with "
    "element refs) instead";
inline constexpr std::string_view kPdfRefusal = "saving a PDF is not available in this version of q7";
inline constexpr std::string_view kPaginatedPdfRefusal = "a paginated PDF is not available in this version of q7";
inline constexpr std::string_view kPrintRefusal = "printing is not available in this version of q7";
inline constexpr std::string_view kSaveAsRefusal = "saving a page is not available in this version of q7";
inline constexpr std::string_view kHttpOnlyWriteRefusal =
    "writing HttpOnly cookies is not available in this version of q7";
inline constexpr std::string_view kHttpOnlyDeleteRefusal =
    "deleting HttpOnly cookies is not available in this version of q7";
inline constexpr std::string_view kAuditRefusal = "browser.audit is not available in this version of q7";

/// The rule of one `route` call (the next number given), or the refusal.
std::expected<RouteRule, std::string> build_route_rule(
    uint32_t id, std::string_view url, const std::optional<std::string>& answer,
    const std::optional<std::string>& method, std::optional<uint16_t> status, const std::optional<Json>& headers,
    const std::optional<std::string>& body, std::optional<uint32_t> times);
/// Nothing for a clean session; the refusal for every other.
std::expected<void, std::string> require_clean_session_for_routes(const SessionSpec& session);

enum class SaveFormat { kPdf, kWebArchive, kHtml };
std::expected<SaveFormat, std::string> parse_save_format(std::string_view text);

struct PdfPaper {
  std::string name;
  double width = 0, height = 0, margin = 36;
  bool landscape = false;
};
std::expected<PdfPaper, std::string> resolve_pdf_paper(const std::optional<std::string>& paper, bool landscape,
                                                       std::optional<double> margin);

/// The title (or the address's host, or "page") made a file name, with the extension.
std::string page_file_name(std::string_view title, std::string_view url, std::string_view extension);

/// The address's text for "is not a website": the http(s) host, or none.
std::optional<std::string> http_url_host(std::string_view url);
/// The read refusal of cookies: "<address> is not a website (cookies belong to http(s) sites)" without an http(s)
/// host, else the platform's.
std::string read_cookies_refusal(std::string_view url);

/// The page's document as the server sent it, in place of the live document the page reported (`live`, the
/// page's source record with `url`, `contentType`, `from` "dom", `chars`, `truncated`, `text`): `bytes` when they
/// are well-formed UTF-8 and not empty, cut to `max` characters counted as the page counts them (UTF-16 units),
/// with `from` "network". Otherwise `live` unchanged.
Json network_source_record(const Json& live, std::string_view bytes, uint64_t max);

}  // namespace q7::browser
