// Folder forge/core: what every code-host operation shares. The request path (this header, request.cc),
// accounts and their commands, host texts and what each kind offers (hosts_internal.h, hostinfo_internal.h),
// the pull-request records (records_internal.h), pull-request keys and targets (pulls_internal.h), sign-in
// by token, browser and device code with renewal, the review outbox, and small texts and decisions.
// Threads: as below for requests; stores keep their own locks, never across a request.
//
// The code-host request path: every request to a code host goes through `forge_send`, which keeps an account's
// credential inside its origin (and below its organisation path), follows redirects only within the first
// address's origin (at most five), pauses an account that would pass its hourly budget, and turns transport
// failures into ForgeErrors without secrets. On top of it: the answer checks, the JSON reads and writes with the
// conditional-read cache, and the list readers that follow the hosts' pages.
//
// Threads: the exchanges run on the blocking pool; callers wait for them (from the async runtime or any other
// thread). The cache and window locks are held only for a map update, never across an exchange.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "forge/forge.h"
#include "platform/http.h"
#include "util/json.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace q7::forge {

struct CachedAnswer {
  std::string etag;
  std::string body;
};

struct ForgeHttp {
  ForgeHttp(std::chrono::milliseconds request_timeout, http::ClientOptions options)
      : client(std::move(options)), request_timeout(request_timeout) {}

  http::Client client;
  std::chrono::milliseconds request_timeout;

  Mutex cache_mutex;
  /// Keys (account id, URL) in the order they were first stored; at most 500.
  std::deque<std::pair<std::string, std::string>> cache_order Q7_GUARDED_BY(cache_mutex);
  std::map<std::pair<std::string, std::string>, CachedAnswer> cache Q7_GUARDED_BY(cache_mutex);

  Mutex window_mutex;
  /// Per account: the Unix milliseconds of its requests in the last hour, oldest first.
  std::map<std::string, std::deque<uint64_t>> windows Q7_GUARDED_BY(window_mutex);
};

inline constexpr size_t kCacheBound = 500;

/// An account's credential and bounds, borrowed by each of its requests.
struct ForgeAuth {
  std::string account_id;
  std::string token;
  /// "scheme://host:port" of the account's API address; credentials go only there.
  std::string origin;
  /// Basic authentication with this user and the token; a bearer token when none.
  std::optional<std::string> basic_user;
  /// Credentials only below this path prefix; such requests never follow redirects.
  std::optional<std::string> org_prefix;
  std::optional<uint32_t> hourly_limit;
  /// The whole hourly limit may be used (sign-in flows); otherwise 80 % of it.
  bool full_limit = false;

  /// The Authorization header value.
  std::string authorization() const;
  /// What error texts must never show: the token, the Basic user and the Basic credential as sent.
  std::vector<std::string> secrets() const;
};

using FormFields = std::vector<std::pair<std::string, std::string>>;
using ForgeBody = std::variant<std::monostate, Json, FormFields>;

/// The most bytes any code-host answer may have: room for the largest diff a host sends (as text or inside JSON),
/// many times what lists, details and sign-in answers need. A longer answer, announced or received, is refused
/// with "the host's answer is too large (more than 32 MiB)" before more is read.
inline constexpr uint64_t kForgeAnswerLimit = 32ull * 1024 * 1024;

struct ForgeRequest {
  /// Keep at most this much of a 2xx body (ForgeResponse::capped_body) and read no further.
  std::optional<uint64_t> answer_cap;
  std::optional<std::chrono::milliseconds> timeout;
  ForgeBody body;
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> extra_headers;
  const ForgeAuth* auth = nullptr;
  /// The refusal bound of this answer (`kForgeAnswerLimit` when none).
  std::optional<uint64_t> answer_limit;
  /// A POST that only reads (a GraphQL query): it may ride a kept connection (http::Request::reads_only).
  bool reads_only = false;
};

struct ForgeResponse {
  uint16_t status = 0;
  http::HeaderMap headers;
  std::string body;
  /// With a cap and a 2xx status: at most cap + 1 bytes of the body (cap + 1 means it was longer).
  std::optional<std::string> capped_body;
};

/// The origin of an absolute address as ForgeAuth keeps it, or none.
std::optional<std::string> url_origin(std::string_view url);

/// Follow within the first address's origin; stop after five hops; refuse another origin.
std::expected<http::RedirectStep, std::string> same_origin_redirect_policy(const std::string& next,
                                                                           const std::vector<std::string>& visited);
/// None when admitted (and recorded); otherwise the Unix second at which a slot frees.
std::optional<uint64_t> rate_window_admit(ForgeHttp& http, const std::string& account, uint32_t limit, bool full,
                                          uint64_t now_ms);
void rate_window_add(ForgeHttp& http, const std::string& account, uint64_t n, uint64_t now_ms);

ForgeResult<ForgeResponse> forge_send(ForgeHttp& http, const ForgeRequest& request);
ForgeResult<ForgeResponse> forge_execute(ForgeHttp& http, ForgeRequest request);

// Answer checks.
/// When the host says to try again (Unix second): its Retry-After first, else the reset of a window whose
/// remaining count is 0 (or not given); none when the headers say neither.
std::optional<uint64_t> rate_retry_second(const http::HeaderMap& headers, uint64_t now_s);
/// The retry second of a rate answer (429, or 403 with exhausted remaining or a retry-after), or none: as
/// `rate_retry_second` says, else a minute from now.
std::optional<uint64_t> rate_limit_from_headers(uint16_t status, const http::HeaderMap& headers, uint64_t now_s);
/// The reason an error answer gives, in each shape the hosts document: "message" (a text; GitLab's list of
/// texts or map of fields to texts), "error_description", "error" (a text; Bitbucket Cloud's object with its
/// message, detail and fields), a list of errors (texts, messages, or GitHub's codes of refused fields); none
/// when it gives none.
std::optional<std::string> forge_error_reason(std::string_view body);
/// "HTTP <status>: <the reason>", or for an answer without one, a sentence for the status ("HTTP 401: the code
/// host did not accept the credentials"); the kind by the status and the rate headers.
ForgeError forge_error_from_response(uint16_t status, const http::HeaderMap& headers, std::string_view body,
                                     const std::vector<std::string>& secrets);
ForgeResult<ForgeResponse> forge_check_status(ForgeResponse response, const std::vector<std::string>& secrets);
ForgeResult<ForgeResponse> forge_check_status_redacted(ForgeResponse response, const ForgeAuth& auth);

// Reads and writes.
ForgeResult<ForgeResponse> forge_send_checked(ForgeHttp& http, const std::string& url, const ForgeAuth& auth,
                                              std::vector<std::pair<std::string, std::string>> headers = {});
ForgeResult<Json> forge_get_json(ForgeHttp& http, const std::string& url, const ForgeAuth& auth);
/// A fresh checked answer, or the cached body when the host answered 304.
using CachedOrFresh = std::variant<ForgeResponse, std::string>;
ForgeResult<CachedOrFresh> forge_get_cached(ForgeHttp& http, const std::string& url, const ForgeAuth& auth);
ForgeResult<Json> forge_get_json_cached(ForgeHttp& http, const std::string& url, const ForgeAuth& auth);
ForgeResult<ForgeResponse> forge_send_size_limited(ForgeHttp& http, const std::string& url, const ForgeAuth& auth,
                                                   std::vector<std::pair<std::string, std::string>> headers,
                                                   uint64_t cap);
ForgeResult<Json> forge_send_json(ForgeHttp& http, const std::string& method, const std::string& url,
                                  const ForgeAuth& auth, std::optional<Json> body);
ForgeResult<Json> forge_post_json(ForgeHttp& http, const std::string& url, const ForgeAuth& auth, Json body);
void forget_account_http_cache(ForgeHttp& http, const std::string& account_id);
/// The body of a cached GET as JSON; network "unexpected response: ..." otherwise.
ForgeResult<Json> parse_cached_answer_json(const CachedOrFresh& answer);

// Paging.
struct PagedItems {
  std::vector<Json> items;
  bool truncated = false;
  /// Elements of the pages that were not objects (a host leaves null where it refused one), left out of `items`.
  size_t refused = 0;
};
/// Moves the elements of a host's list that are objects to the end of `out`; how many were anything else.
size_t take_records(Json& list, std::vector<Json>& out);
std::optional<std::string> next_page_link(const http::HeaderMap& headers);
/// Both readers follow the host's next-page pointers up to their page cap; one that leads back to a page already
/// read (the host's pages going round) ends the read there, `truncated`. Elements that are not objects are left
/// out and counted (`take_records`).
ForgeResult<PagedItems> forge_get_all_pages(ForgeHttp& http, const ForgeAuth& auth, const std::string& first);
ForgeResult<PagedItems> forge_get_all_values(ForgeHttp& http, const ForgeAuth& auth, const std::string& first,
                                             uint32_t page_cap);

}  // namespace q7::forge
