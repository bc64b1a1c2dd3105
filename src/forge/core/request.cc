/*
 * Sends HTTP requests to code hosts for an account and turns the answers into JSON, cached text or
 * a classified error. Requests pass through one sender, which checks scheme, origin and path
 * prefix before it attaches credentials, and books the request in the account's one-hour window.
 * That sender hands back a status outside 2xx as a plain response; the helpers built on it make it
 * an error carrying the host's reason, with the secrets removed. Shared state lives in ForgeHttp:
 * send times under window_mutex, and the ETag cache with its eviction order under cache_mutex.
 * Neither lock is held while a request is on its way. The paging reads follow next-page pointers
 * through the same sender until the list ends, a page cap is reached or a pointer leads back.
 */
#include <fmt/format.h>

#include <set>

#include "core/clock.h"
#include "forge/core/hosts_internal.h"
#include "forge/core/http_internal.h"
#include "forge/core/signin_internal.h"
#include "forge/core/text_internal.h"
#include "util/base64.h"
#include "util/form_decode.h"
#include "util/log.h"
#include "util/runtime.h"
#include "util/utf8.h"

namespace q7::forge {
namespace {

// A clock set before 1970 counts as 0. Cast directly, -1 would become a huge unsigned time, and
// every entry in the rate window would look more than an hour old.
uint64_t request_clock_ms() {
  int64_t now = unix_millis_now();
  return now < 0 ? 0 : static_cast<uint64_t>(now);
}

// Tab is let through; other control bytes, CR and LF among them, could end a header line early.
// The bytes are read as unsigned so that UTF-8 bytes from 0x80 up do not turn negative and fall
// under 0x20.
bool request_has_control(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
  }
  return false;
}

// Name and value are encoded separately, so an '&' or '=' inside a value cannot start a new pair.
// After the first field the text holds at least "=", so the emptiness test places the separator
// correctly even when name and value are both empty.
std::string form_body(const FormFields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += form_encode(name) + "=" + form_encode(value);
  }
  return out;
}

std::vector<std::string> request_secrets(const ForgeRequest& request) {
  return request.auth != nullptr ? request.auth->secrets() : std::vector<std::string>{};
}

// Transport failures: the client's text and detail joined with ": ", kind tls when the text speaks of TLS.
ForgeError classify_send_error(const http::Error& error, const std::vector<std::string>& secrets) {
  // These kinds are settled before the word search below, so a timeout whose text mentions a
  // handshake stays a network error.
  if (error.kind == http::ErrorKind::kRedirectRefused)
    return ForgeError::network("refused a redirect to another origin");
  if (error.kind == http::ErrorKind::kTimeout) return ForgeError::network("request timed out");
  if (error.kind == http::ErrorKind::kCancelled) return ForgeError::bad("the request was cancelled");
  // The host may have done the write: a network failure, which the writes' callers treat as uncertain, whatever
  // the connection's TLS layer said about its end.
  if (error.kind == http::ErrorKind::kAnswerLost) return ForgeError::network(error.message);
  std::string text = error.message;
  // The detail is added only when it says something new, which avoids "reset: reset".
  if (!error.detail.empty() && error.detail != error.message) text += ": " + error.detail;
  std::string lowered = ascii_lower(text);
  bool tls = error.kind == http::ErrorKind::kTls;
  // The words must be lowercase, since they are looked for in the lowered copy. A match can only
  // turn the flag on; a kind that is already kTls stays so whatever the text says.
  for (const char* word : {"certificate", "tls", "openssl", "ssl", "handshake", "unknownissuer", "x509"}) {
    if (lowered.find(word) != std::string::npos) tls = true;
  }
  // Secrets go before the cut: a token cut in half would no longer match and its first part would
  // stay in the message. The text is moved away here, so the lowered copy has to be taken earlier.
  std::string message = remove_secrets_then_cut(std::move(text), secrets);
  // An invalid request stays "bad" even when its text contains one of the TLS words.
  if (error.kind == http::ErrorKind::kInvalid) return ForgeError::bad(message);
  return tls ? ForgeError::tls(message) : ForgeError::network(message);
}

// Whole mebibytes are shown as MiB: 8388608 divides evenly and is shifted down to 8, while 1500000
// is printed in bytes.
std::string answer_too_large_text(uint64_t limit) {
  if (limit % (1024 * 1024) == 0) return fmt::format("the host's answer is too large (more than {} MiB)", limit >> 20);
  return fmt::format("the host's answer is too large (more than {} bytes)", limit);
}

// Missing, not valid header text and blank all come back as an empty string. Where a header's
// presence matters by itself, header_counts tells these cases apart.
std::string valid_text(const http::HeaderMap& headers, std::string_view name) {
  auto value = http::header_value(headers, name);
  if (!value || !is_header_text(*value)) return {};
  return std::string(trim_unicode_space(*value));
}

bool header_counts(const http::HeaderMap& headers, std::string_view name) {
  auto value = http::header_value(headers, name);
  return value && is_header_text(*value);
}

}  // namespace

// A basic_user that is set, even to an empty string, selects Basic. User "u" with token "t" gives
// "Basic dTp0", the base64 of "u:t".
std::string ForgeAuth::authorization() const {
  if (!basic_user) return "Bearer " + token;
  return "Basic " + base64_encode(*basic_user + ":" + token);
}

// The base64 form is listed as well because a search for the bare token would not find it in an
// echoed Authorization header. This list has to change together with authorization().
std::vector<std::string> ForgeAuth::secrets() const {
  std::vector<std::string> list{token};
  if (basic_user) {
    list.push_back(*basic_user);
    list.push_back(base64_encode(*basic_user + ":" + token));
  }
  return list;
}

std::optional<std::string> url_origin(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return std::nullopt;
  return parsed->origin();
}

// Each hop is compared with the first address visited, not with the previous one. Two addresses
// that do not parse would compare equal as nullopt, so the last test refuses a next address
// without an origin.
std::expected<http::RedirectStep, std::string> same_origin_redirect_policy(const std::string& next,
                                                                           const std::vector<std::string>& visited) {
  if (visited.empty() || url_origin(next) != url_origin(visited.front()) || !url_origin(next)) {
    return std::unexpected("cross-origin redirect");
  }
  // With the starting address as the first entry and one more for each hop, sizes 1 to 5 are
  // followed and the sixth redirect stops.
  if (visited.size() > 5) return http::RedirectStep::kStop;
  return http::RedirectStep::kFollow;
}

// Sliding one-hour window for each account. Returning nullopt means the request is admitted and
// already recorded at `now`; otherwise the result is the Unix second at which a slot is free
// again, and nothing is recorded.
std::optional<uint64_t> rate_window_admit(ForgeHttp& http, const std::string& account, uint32_t limit, bool full,
                                          uint64_t now) {
  MutexLock lock(http.window_mutex);
  auto& queue = http.windows[account];
  while (!queue.empty() && now >= queue.front() + 3'600'000) queue.pop_front();
  // Without `full` only 80 percent of the limit is used: 5000 allows 4000. The product is taken in
  // 64 bits so that a large uint32_t limit cannot wrap, and the division rounds down, so a limit
  // of 1 allows nothing.
  uint64_t allowance = full ? limit : static_cast<uint64_t>(limit) * 8 / 10;
  if (queue.size() < allowance) {
    queue.push_back(now);
    return std::nullopt;
  }
  // Redirects can push the queue past the allowance, so the front entry's expiry may not be
  // enough. With 4002 entries and 4000 allowed, index 2 has to expire: three entries leave, 3999
  // remain and one more fits. An allowance of 0 would index past the end, so `now` stands in.
  uint64_t frees = allowance == 0 ? now : queue[queue.size() - allowance];
  // Rounds up to a whole second. An entry at 1 ms expires at 3600001 ms; plain division would name
  // second 3600, one millisecond too early.
  return (frees + 3'600'000 + 999) / 1000;
}

// Records without asking, for hops that have already happened, so the queue may grow beyond the
// allowance. It takes window_mutex itself; the caller must not hold it.
void rate_window_add(ForgeHttp& http, const std::string& account, uint64_t n, uint64_t now) {
  MutexLock lock(http.window_mutex);
  auto& queue = http.windows[account];
  for (uint64_t i = 0; i < n; ++i) queue.push_back(now);
}

// An error here means that the request was refused or the exchange failed. Any HTTP status, 404
// and 500 included, is returned as a response, and the caller has to check it.
ForgeResult<ForgeResponse> forge_send(ForgeHttp& http, const ForgeRequest& request) {
  auto url = parse_url(request.url);
  if (!url) return std::unexpected(ForgeError::bad("invalid request URL"));
  if (url->scheme != "http" && url->scheme != "https") {
    return std::unexpected(ForgeError::bad("only http(s) requests are allowed"));
  }
  // Cleartext goes only to this machine; every other host is reached over TLS.
  if (url->scheme == "http" && url->host != "localhost" && url->host != "127.0.0.1") {
    return std::unexpected(ForgeError::bad("plain http is allowed only to localhost"));
  }
  const ForgeAuth* auth = request.auth;
  if (auth != nullptr) {
    // The origin and prefix checks come before the window, so a request refused by them uses up no
    // slot.
    if (url->origin() != auth->origin) {
      return std::unexpected(
          ForgeError::bad(fmt::format("refused to send credentials for {} to another origin", auth->account_id)));
    }
    if (auth->org_prefix && !url->path.starts_with(*auth->org_prefix)) {
      return std::unexpected(ForgeError::bad(
          fmt::format("refused to send credentials for {} outside its organization", auth->account_id)));
    }
    // The slot is taken before sending, so a request that fails later still counts. Accounts
    // without an hourly limit are not tracked.
    if (auth->hourly_limit) {
      if (auto retry =
              rate_window_admit(http, auth->account_id, *auth->hourly_limit, auth->full_limit, request_clock_ms())) {
        return std::unexpected(
            ForgeError::rate("q7 paused requests to this code host to stay within its hourly limit", *retry));
      }
    }
  }

  http::Request out;
  out.method = request.method;
  out.url = request.url;
  out.timeout = request.timeout.value_or(http.request_timeout);
  out.reads_only = request.reads_only;
  out.headers = {{"User-Agent", "q7-desktop"}, {"Accept", "application/json"}};
  if (auth != nullptr) {
    std::string value = auth->authorization();
    // A line break in the token would otherwise end the Authorization line and begin another
    // header. In practice this concerns Bearer values, since the base64 alphabet has no control
    // characters.
    if (request_has_control(value)) return std::unexpected(ForgeError::auth("token has invalid characters"));
    out.headers.emplace_back("Authorization", value);
  }
  for (const auto& header : request.extra_headers) {
    // A header the caller names replaces the default of that name: two "Accept" headers leave the host to pick.
    std::erase_if(out.headers, [&](const auto& h) {
      // Header names are compared without case, as HTTP treats them. Authorization is exempt from
      // the erasure, so the account's own value stays in the list whatever the caller adds.
      return h.first != "Authorization" && ascii_lower(h.first) == ascii_lower(header.first);
    });
    out.headers.push_back(header);
  }
  auto has_content_type = [&] {
    // Looks at the caller's headers, so a caller can label a JSON body with a more specific media
    // type than the default.
    return std::ranges::any_of(request.extra_headers,
                               [](const auto& h) { return ascii_lower(h.first) == "content-type"; });
  };
  if (const Json* json = std::get_if<Json>(&request.body)) {
    if (!has_content_type()) out.headers.emplace_back("Content-Type", "application/json");
    // Compact output. With the library's default handler dump() throws on a string that is not
    // valid UTF-8; `replace` puts U+FFFD in place of the bad bytes instead.
    out.body = json->dump(-1, ' ', false, Json::error_handler_t::replace);
  } else if (const FormFields* form = std::get_if<FormFields>(&request.body)) {
    out.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    out.body = form_body(*form);
  }
  if (request.answer_cap) out.body_cap = request.answer_cap;
  // No answer is read without a bound: a host that announces gigabytes, or streams without end, is refused.
  const uint64_t limit = request.answer_limit.value_or(kForgeAnswerLimit);
  out.body_limit = limit;
  // Each hop passes the origin rule; hops count against the account's window once the exchange is over.
  uint64_t followed = 0;
  // An account bound to a path prefix gets no redirect callback: the policy compares origins only
  // and would let a hop leave the prefix.
  if (auth == nullptr || !auth->org_prefix) {
    // The callback holds `followed` by reference, so it must not be used after this function
    // returns.
    out.redirect = [&followed](const std::string& next, const std::vector<std::string>& visited) {
      auto step = same_origin_redirect_policy(next, visited);
      if (step && *step == http::RedirectStep::kFollow) ++followed;
      return step;
    };
  }
  std::vector<std::string> secrets = request_secrets(request);
  // The result has two layers: the outer one fails when the blocking run itself fails, the inner
  // one when the HTTP exchange does.
  auto answer = run_blocking([&] { return http.client.perform(out); });
  // Runs before the error checks, so hops are charged even when the exchange then fails. The first
  // request was booked on admission: three hops followed make four entries in all.
  if (auth != nullptr && auth->hourly_limit && followed > 0)
    rate_window_add(http, auth->account_id, followed, request_clock_ms());
  if (!answer) return std::unexpected(ForgeError::network(answer.error()));
  if (!*answer && answer->error().kind == http::ErrorKind::kTooLarge) {
    return std::unexpected(ForgeError::bad(answer_too_large_text(limit)));
  }
  if (!*answer) return std::unexpected(classify_send_error(answer->error(), secrets));
  http::Response& got = **answer;
  // The 401 is noted here, in the one place the requests share, and the response still goes on to
  // the caller.
  if (got.status == 401 && auth != nullptr) remember_rejected_credential(auth->account_id, auth->token);

  ForgeResponse response;
  response.status = static_cast<uint16_t>(got.status);
  response.headers = std::move(got.headers);
  // Without a cap the body is passed on as it came. With one, only a 2xx body goes to capped_body
  // as raw bytes; an error answer goes to `body`, where the code that looks for the host's reason
  // reads it.
  if (!request.answer_cap) {
    response.body = std::move(got.body);
  } else if (response.status >= 200 && response.status <= 299) {
    response.capped_body = std::move(got.body);
  } else {
    // The cut may fall inside a multi-byte character, so the text is made valid UTF-8 after it,
    // not before.
    response.body = to_valid_utf8(std::string_view(got.body).substr(0, static_cast<size_t>(*request.answer_cap)));
  }
  return response;
}

// Clearing the cap guarantees that the answer lands in `body`, which the JSON and cache helpers
// read. The request is taken by value, so the caller's own copy keeps its cap.
ForgeResult<ForgeResponse> forge_execute(ForgeHttp& http, ForgeRequest request) {
  request.answer_cap.reset();
  return forge_send(http, request);
}

// Gives a Unix second, not a duration, or nullopt when the headers name no usable time.
std::optional<uint64_t> rate_retry_second(const http::HeaderMap& headers, uint64_t now_s) {
  // The host's own wait comes first: a secondary limit names it while the hourly count still has room.
  if (header_counts(headers, "retry-after")) {
    // Retry-After is a wait in seconds: "30" at second 1000 gives 1030. A value that does not
    // parse as a number falls through to the counters.
    if (auto seconds = parse_u64_text(valid_text(headers, "retry-after"))) return now_s + *seconds;
  }
  const char* counts[][2] = {{"x-ratelimit-remaining", "x-ratelimit-reset"},
                             {"ratelimit-remaining", "ratelimit-reset"}};
  for (const auto& [remaining, reset] : counts) {
    // The first pair with a reset header decides; the second is not consulted after it. The reset
    // value is returned unchanged, as a Unix second.
    if (!header_counts(headers, reset)) continue;
    // The window's reset is the time to wait only once its count is spent (or the host does not say the count).
    if (header_counts(headers, remaining) && valid_text(headers, remaining) != "0") return std::nullopt;
    if (auto second = parse_u64_text(valid_text(headers, reset))) return second;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<uint64_t> rate_limit_from_headers(uint16_t status, const http::HeaderMap& headers, uint64_t now_s) {
  bool exhausted =
      (header_counts(headers, "x-ratelimit-remaining") && valid_text(headers, "x-ratelimit-remaining") == "0") ||
      (header_counts(headers, "ratelimit-remaining") && valid_text(headers, "ratelimit-remaining") == "0");
  bool retry_after = header_counts(headers, "retry-after");
  // 429 is a rate limit by itself. 403 also means a plain refusal, so it needs a spent count or a
  // Retry-After header; without either it ends up as a scope error.
  bool rate = status == 429 || (status == 403 && (exhausted || retry_after));
  if (!rate) return std::nullopt;
  // A limit that names no time gets a wait of 60 seconds.
  return rate_retry_second(headers, now_s).value_or(now_s + 60);
}

namespace {

// GitHub's words for the codes of a refused field ("Validation Failed" with only {resource, field, code}).
std::string field_code_text(const Json& item) {
  static constexpr std::pair<std::string_view, std::string_view> kWords[] = {
      {"missing", "does not exist"},        {"missing_field", "is required"},         {"invalid", "is invalid"},
      {"already_exists", "already exists"}, {"unprocessable", "cannot be processed"},
  };
  std::string code = json_str(item, "/code");
  // An unknown code is shown as it came. Resource "Label", field "name" and code "already_exists"
  // give "Label name already exists"; with neither resource nor field the subject is "a field".
  std::string words = code;
  for (auto [name, text] : kWords) {
    if (code == name) words = text;
  }
  std::string subject;
  for (const char* key : {"/resource", "/field"}) {
    if (auto part = json_opt_str(item, key); part && !part->empty()) subject += (subject.empty() ? "" : " ") + *part;
  }
  return (subject.empty() ? std::string("a field") : subject) + " " + words;
}

// One entry of an error list: its text, its message, or (GitHub) its code in words.
std::optional<std::string> listed_error_text(const Json& item) {
  if (item.is_string()) return item.get<std::string>();
  if (!item.is_object()) return std::nullopt;
  // A written message is preferred to the code, which is put into words only when there is no
  // message.
  if (auto message = json_opt_str(item, "/message")) return message;
  if (json_opt_str(item, "/code")) return field_code_text(item);
  return std::nullopt;
}

// Servers that answer a list of errors ({"errors":[{"message":…},…]}, Bitbucket Data Center among them) put the
// reason for a refused write there; it is read only when at least one entry says something of its own (a text,
// a message, a code), so a list of bare values still shows the status.
std::optional<std::string> error_list_message(const Json& body) {
  const Json* errors = body.is_object() ? json_find(body, "/errors") : nullptr;
  if (errors == nullptr || !errors->is_array()) return std::nullopt;
  if (!std::ranges::any_of(*errors, [](const Json& item) { return listed_error_text(item).has_value(); }))
    return std::nullopt;
  std::string out;
  for (const auto& item : *errors) {
    if (!out.empty()) out += "; ";
    // An entry without text still takes its place in the list: a message "a" followed by the
    // number 5 reads "a; error".
    out += listed_error_text(item).value_or("error");
  }
  return out;
}

// A message as GitLab writes it: a text, a list of texts, or a map of field names to their texts
// ({"title": ["can't be blank"]}; "base" holds what belongs to no field). None for any other value.
std::optional<std::string> message_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  std::vector<std::string> parts;
  // The field name is repeated before each of its texts: {"title": ["a", "b"]} gives "title a;
  // title b". Values that are neither text nor a list of texts are passed over.
  auto texts = [&](const Json& list, const std::string& prefix) {
    if (list.is_string()) parts.push_back(prefix + list.get<std::string>());
    if (!list.is_array()) return;
    for (const auto& item : list) {
      if (item.is_string()) parts.push_back(prefix + item.get<std::string>());
    }
  };
  if (value.is_array()) texts(value, "");
  if (value.is_object()) {
    for (const auto& [field, list] : value.items()) texts(list, field == "base" ? "" : field + " ");
  }
  // No text found means none, not an empty message, so host_reason goes on to the other shapes.
  if (parts.empty()) return std::nullopt;
  std::string out;
  for (const auto& part : parts) out += (out.empty() ? "" : "; ") + part;
  return out;
}

// Bitbucket Cloud's {"type": "error", "error": {"message", "detail", "fields"}}: the message, then the detail
// and the fields' texts.
std::optional<std::string> nested_error_text(const Json& body) {
  auto message = json_opt_str(body, "/error/message");
  if (!message) return std::nullopt;
  std::string text = *message;
  // Message "Bad", detail "No repo" and fields {"name": ["required"]} give "Bad: No repo (name
  // required)". A detail equal to the message is left out.
  if (auto detail = json_opt_str(body, "/error/detail"); detail && !detail->empty() && *detail != text)
    text += ": " + *detail;
  if (const Json* fields = json_find(body, "/error/fields"); fields != nullptr && fields->is_object()) {
    if (auto listed = message_text(*fields)) text += " (" + *listed + ")";
  }
  return text;
}

// What a status means, for an answer that gives no reason of its own.
std::string status_sentence(uint16_t status) {
  static constexpr std::pair<uint16_t, std::string_view> kSentences[] = {
      {400, "the code host refused the request"},
      {401, "the code host did not accept the credentials"},
      {403, "the code host refused access"},
      {404, "not found on the code host"},
      {409, "the request conflicts with the state on the code host"},
      {410, "gone from the code host"},
      {422, "the code host could not process the request"},
      {429, "too many requests: the code host asks to wait"},
      {500, "the code host failed with an internal error"},
      {502, "the code host's gateway got no valid answer from its server"},
      {503, "the code host is unavailable for now"},
      {504, "the code host's gateway timed out"},
  };
  for (auto [code, sentence] : kSentences) {
    if (code == status) return std::string(sentence);
  }
  // Codes outside the table get a general sentence: 507 reads as a failure of the host, 418 as a
  // refusal.
  if (status >= 500) return "the code host failed";
  return "the code host refused the request";
}

// The host's reason in the error shapes the hosts document: "message" (a text, GitLab's list or field map),
// "error_description", "error" (a text, or Bitbucket Cloud's object), an error list; none without one.
std::optional<std::string> host_reason(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  std::optional<std::string> message;
  // The loop stops at the first key present, so the order is a preference: when error_description
  // and error both exist, the sentence wins over the short code.
  for (std::string_view key : {"message", "error_description", "error"}) {
    auto it = v.find(key);
    if (it == v.end()) continue;
    if (key == "message") message = message_text(*it);
    if (it->is_string()) message = it->get<std::string>();
    break;
  }
  // An "error" that is an object leaves `message` unset above and is read here.
  if (!message) message = nested_error_text(v);
  if (!message) return error_list_message(v);
  if (auto listed = error_list_message(v); listed && !listed->empty() && *listed != *message) {
    // A refused write names its reason in the list ("Validation Failed" alone says nothing of what failed).
    *message += ": " + *listed;
  }
  return message;
}

}  // namespace

// A body that is not JSON, such as a proxy's HTML page, gives none, and so does an empty reason;
// the caller then falls back to the sentence for the status.
std::optional<std::string> forge_error_reason(std::string_view body) {
  auto parsed = parse_json(body);
  if (!parsed) return std::nullopt;
  auto reason = host_reason(*parsed);
  if (reason && reason->empty()) return std::nullopt;
  return reason;
}

ForgeError forge_error_from_response(uint16_t status, const http::HeaderMap& headers, std::string_view body,
                                     const std::vector<std::string>& secrets) {
  std::optional<std::string> reason = forge_error_reason(body);
  std::string text =
      remove_secrets_then_cut(fmt::format("HTTP {}: {}", status, reason.value_or(status_sentence(status))), secrets);
  // Asked before the status switch: a 403 with a spent count has to become a rate error with a
  // retry time, not a scope error.
  if (auto retry = rate_limit_from_headers(status, headers, request_clock_ms() / 1000))
    return ForgeError::rate(text, *retry);
  switch (status) {
    case 400:
    case 422:
      return ForgeError::bad(text);
    case 401:
      return ForgeError::auth(text);
    case 403:
      return ForgeError::scope(text);
    case 404:
    case 410:
      return ForgeError::notfound(text);
    // What remains, such as 409, 5xx and an unhandled 3xx, is reported as a network error.
    default:
      return ForgeError::network(text);
  }
}

// A 2xx response passes through unchanged. A 304 is an error here, so a caller that sends
// If-None-Match has to deal with it first.
ForgeResult<ForgeResponse> forge_check_status(ForgeResponse response, const std::vector<std::string>& secrets) {
  if (response.status >= 200 && response.status <= 299) return response;
  return std::unexpected(forge_error_from_response(response.status, response.headers, response.body, secrets));
}

ForgeResult<ForgeResponse> forge_check_status_redacted(ForgeResponse response, const ForgeAuth& auth) {
  return forge_check_status(std::move(response), auth.secrets());
}

ForgeResult<ForgeResponse> forge_send_checked(ForgeHttp& http, const std::string& url, const ForgeAuth& auth,
                                              std::vector<std::pair<std::string, std::string>> headers) {
  auto answer = forge_execute(http, {.url = url, .extra_headers = std::move(headers), .auth = &auth});
  if (!answer) return answer;
  return forge_check_status_redacted(std::move(*answer), auth);
}

ForgeResult<Json> forge_get_json(ForgeHttp& http, const std::string& url, const ForgeAuth& auth) {
  auto answer = forge_send_checked(http, url, auth);
  if (!answer) return std::unexpected(answer.error());
  return parse_json_answer(answer->body, auth.secrets());
}

ForgeResult<CachedOrFresh> forge_get_cached(ForgeHttp& http, const std::string& url, const ForgeAuth& auth) {
  // The account is part of the key, so two accounts reading the same address do not get each
  // other's answers.
  std::pair<std::string, std::string> key{auth.account_id, url};
  std::optional<CachedAnswer> entry;
  {
    // The entry is copied out and the lock released before the request: the exchange may be slow,
    // and another thread may evict the entry meanwhile.
    MutexLock lock(http.cache_mutex);
    if (auto it = http.cache.find(key); it != http.cache.end()) entry = it->second;
  }
  std::vector<std::pair<std::string, std::string>> headers;
  if (entry) headers.emplace_back("if-none-match", entry->etag);
  auto answer = forge_execute(http, {.url = url, .extra_headers = std::move(headers), .auth = &auth});
  if (!answer) return std::unexpected(answer.error());
  // The host confirmed the ETag, so the kept body is the answer. This has to come before the
  // status check, which would refuse a 304.
  if (answer->status == 304 && entry) return CachedOrFresh(std::move(entry->body));
  if (answer->status == 304) {
    // "Not modified" with nothing kept to stand for (a cache or proxy on the way answered for us): ask once more,
    // telling every cache on the way to fetch the answer afresh.
    answer = forge_execute(http, {.url = url, .extra_headers = {{"Cache-Control", "no-cache"}}, .auth = &auth});
    if (!answer) return std::unexpected(answer.error());
    if (answer->status == 304) {
      return std::unexpected(
          ForgeError::network("the code host answered \"not modified\" to a read q7 holds no copy of"));
    }
  }
  auto checked = forge_check_status_redacted(std::move(*answer), auth);
  if (!checked) return std::unexpected(checked.error());
  // Only a successful answer with a usable ETag is kept, since without one there is nothing to
  // revalidate with. The body is copied into the cache because the response itself is moved to the
  // caller below.
  if (auto etag = http::header_value(checked->headers, "etag"); etag && is_header_text(*etag)) {
    MutexLock lock(http.cache_mutex);
    auto [it, inserted] = http.cache.insert_or_assign(key, CachedAnswer{*etag, checked->body});
    // A replaced entry keeps its old place in the order, so each key is queued once and eviction
    // follows first insertion, not last use. Queuing it again would let the older duplicate evict
    // a live entry.
    if (inserted) {
      http.cache_order.push_back(key);
      while (http.cache_order.size() > kCacheBound) {
        http.cache.erase(http.cache_order.front());
        http.cache_order.pop_front();
      }
    }
  }
  // Index 0 is the fresh response; the string alternative returned above is a body kept from an
  // earlier read.
  return ForgeResult<CachedOrFresh>(std::in_place, std::in_place_index<0>, std::move(*checked));
}

ForgeResult<Json> parse_cached_answer_json(const CachedOrFresh& answer) {
  const std::string& body = std::holds_alternative<std::string>(answer) ? std::get<std::string>(answer)
                                                                        : std::get<ForgeResponse>(answer).body;
  auto parsed = parse_json(body);
  if (!parsed) return std::unexpected(ForgeError::network("unexpected response: " + parsed.error().message));
  return std::move(*parsed);
}

ForgeResult<Json> forge_get_json_cached(ForgeHttp& http, const std::string& url, const ForgeAuth& auth) {
  auto answer = forge_get_cached(http, url, auth);
  if (!answer) return std::unexpected(answer.error());
  auto parsed = parse_cached_answer_json(*answer);
  // The parser's message may quote part of the body, and parse_cached_answer_json does not know
  // the account, so the secrets are removed here.
  if (!parsed) return std::unexpected(ForgeError::network(remove_secrets(parsed.error().message, auth.secrets())));
  return parsed;
}

// Calls forge_send directly, since forge_execute would drop the cap. The status is not checked: an
// answer outside 2xx comes back as a response with its text in `body`.
ForgeResult<ForgeResponse> forge_send_size_limited(ForgeHttp& http, const std::string& url, const ForgeAuth& auth,
                                                   std::vector<std::pair<std::string, std::string>> headers,
                                                   uint64_t cap) {
  auto answer = forge_send(http, {.answer_cap = cap, .url = url, .extra_headers = std::move(headers), .auth = &auth});
  if (!answer) return answer;
  // A body of exactly `cap` bytes is accepted; one byte more is refused, never returned shortened.
  if (answer->capped_body && answer->capped_body->size() > cap) {
    return std::unexpected(ForgeError::bad("the file is too large"));
  }
  return answer;
}

ForgeResult<Json> forge_send_json(ForgeHttp& http, const std::string& method, const std::string& url,
                                  const ForgeAuth& auth, std::optional<Json> body) {
  ForgeRequest request{.method = method, .url = url, .auth = &auth};
  // No value sends no body at all, while a JSON null is sent as the text "null".
  if (body) request.body = std::move(*body);
  auto answer = forge_execute(http, std::move(request));
  if (!answer) return std::unexpected(answer.error());
  auto checked = forge_check_status_redacted(std::move(*answer), auth);
  if (!checked) return std::unexpected(checked.error());
  // A success without content, such as a 204, becomes JSON null, because empty text does not parse
  // as JSON.
  if (trim_unicode_space(checked->body).empty()) return Json(nullptr);
  return parse_json_answer(checked->body, auth.secrets());
}

ForgeResult<Json> forge_post_json(ForgeHttp& http, const std::string& url, const ForgeAuth& auth, Json body) {
  auto answer = forge_execute(http, {.body = std::move(body), .method = "POST", .url = url, .auth = &auth});
  if (!answer) return std::unexpected(answer.error());
  auto checked = forge_check_status_redacted(std::move(*answer), auth);
  if (!checked) return std::unexpected(checked.error());
  // Unlike forge_send_json, an empty answer is not turned into null here but goes to the parser as
  // it is.
  return parse_json_answer(checked->body, auth.secrets());
}

// The map and the order are pruned under one lock and must stay in step. A key left in the order
// would count against the bound and could later evict a newer entry stored under the same key.
void forget_account_http_cache(ForgeHttp& http, const std::string& account_id) {
  MutexLock lock(http.cache_mutex);
  std::erase_if(http.cache, [&](const auto& entry) { return entry.first.first == account_id; });
  std::erase_if(http.cache_order, [&](const auto& key) { return key.first == account_id; });
}

// Reads the Link header: entries are split at commas, parameters at semicolons. `<A>; rel="prev",
// <B>; rel="next"` gives B. None when no entry is marked as next.
std::optional<std::string> next_page_link(const http::HeaderMap& headers) {
  auto value = http::header_value(headers, "link");
  if (!value || !is_header_text(*value)) return std::nullopt;
  std::string_view text = *value;
  for (size_t start = 0; start <= text.size();) {
    size_t comma = text.find(',', start);
    std::string_view entry =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    size_t semi = entry.find(';');
    if (semi != std::string_view::npos) {
      std::string_view params = entry.substr(semi + 1);
      for (size_t p = 0; p <= params.size();) {
        size_t next = params.find(';', p);
        std::string param(params.substr(p, next == std::string_view::npos ? std::string_view::npos : next - p));
        // Spaces inside the parameter are dropped, so `rel = "next"` matches as well.
        std::erase(param, ' ');
        param = std::string(trim_unicode_space(param));
        if (param == "rel=next" || param == "rel=\"next\"") {
          std::string target(trim_unicode_space(entry.substr(0, semi)));
          while (target.starts_with('<')) target.erase(0, 1);
          while (target.ends_with('>')) target.pop_back();
          return target;
        }
        if (next == std::string_view::npos) break;
        p = next + 1;
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return std::nullopt;
}

namespace {

// The current address with its "page" pairs replaced by page=<value> placed last.
std::optional<std::string> with_page(const std::string& current, const std::string& page) {
  auto url = parse_url(current);
  if (!url) return std::nullopt;
  size_t query_at = current.find('?');
  // Without a query the address is cut at '#', so the new query does not land inside the fragment;
  // with neither, the whole address is kept.
  std::string base = current.substr(0, query_at == std::string::npos ? current.find('#') : query_at);
  std::string query;
  std::string_view pairs = url->query;
  for (size_t start = 0; start < pairs.size();) {
    size_t amp = pairs.find('&', start);
    std::string_view pair = pairs.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      // Names are compared decoded, so an escaped spelling of "page" is replaced too. A query of
      // page=2&size=50 moved to page 3 becomes size=50&page=3, and a bare "flag" is written back
      // as "flag=".
      std::string name = form_decode(pair.substr(0, eq));
      std::string value = eq == std::string_view::npos ? "" : form_decode(pair.substr(eq + 1));
      if (name != "page") query += form_encode(name) + "=" + form_encode(value) + "&";
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return base + "?" + query + "page=" + form_encode(page);
}

// The page an address asks for, as one text whatever the order of its query: its "page" pair placed last, and
// page=1 where it names none (the hosts' first page). An address that does not parse stands for itself.
std::string page_identity(const std::string& address) {
  auto url = parse_url(address);
  if (!url) return address;
  std::string page = "1";
  std::string_view pairs = url->query;
  for (size_t start = 0; start < pairs.size();) {
    size_t amp = pairs.find('&', start);
    std::string_view pair = pairs.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos && form_decode(pair.substr(0, eq)) == "page") {
      // When "page" occurs more than once, the last value counts.
      page = form_decode(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return with_page(address, page).value_or(address);
}

// A host whose next-page pointer leads back to a page already read would have the same pages read again up to
// the cap: the read stops there as cut short, and the log says so. Whether `next` is such a pointer (a new one
// is remembered).
bool leads_back(std::set<std::string>& read, const std::optional<std::string>& next, const ForgeAuth& auth, int pages) {
  // insert() both tests and remembers: `second` is true only for a page not seen before. Having no
  // next page is not a way back, so the caller's loop ends normally.
  if (!next || read.insert(page_identity(*next)).second) return false;
  log_line(fmt::format("q7 forge: {} named a page already read as the next one; reading stopped after page {}",
                       remove_secrets(*next, auth.secrets()), pages));
  return true;
}

}  // namespace

// Objects are moved out, so the entries left in `list` must not be read afterwards. Anything else
// is counted, which lets the caller tell that the list held more than it received.
size_t take_records(Json& list, std::vector<Json>& out) {
  size_t refused = 0;
  for (auto& item : list) {
    if (item.is_object()) {
      out.push_back(std::move(item));
    } else {
      ++refused;
    }
  }
  return refused;
}

// Reads a list whose next page is named in the headers. An error on any page drops the items read
// so far; the page cap and a pointer leading back return them marked as truncated.
ForgeResult<PagedItems> forge_get_all_pages(ForgeHttp& http, const ForgeAuth& auth, const std::string& first) {
  PagedItems result;
  std::optional<std::string> next = first;
  // The first page is remembered from the start, so a pointer back to it is caught too.
  std::set<std::string> read = {page_identity(first)};
  for (int pages = 0; next; ++pages) {
    // Tested only while another page is named: a list of exactly 20 pages ends through the loop
    // condition and is not marked as truncated.
    if (pages == 20) {
      result.truncated = true;
      break;
    }
    if (pages > 0 && leads_back(read, next, auth, pages)) {
      result.truncated = true;
      break;
    }
    // The address is copied because `next` is overwritten below while with_page still needs the
    // page just read. A pointer to another origin fails in forge_send, so the credentials do not
    // follow it.
    std::string current = *next;
    auto answer = forge_send_checked(http, current, auth);
    if (!answer) return std::unexpected(answer.error());
    auto page = parse_json_answer(answer->body, auth.secrets());
    if (!page) return std::unexpected(page.error());
    if (!page->is_array()) return std::unexpected(ForgeError::network("expected a list"));
    result.refused += take_records(*page, result.items);
    next = next_page_link(answer->headers);
    // The Link header is preferred; x-next-page holds only a page value and is put into the
    // current address. An empty one leaves `next` unset and ends the loop.
    if (!next) {
      std::string header = valid_text(answer->headers, "x-next-page");
      if (!header.empty()) next = with_page(current, header);
    }
  }
  return result;
}

// The counterpart for hosts that wrap each page in an object, with the items in "values" and the
// next address in "next". A page_cap of 0 returns an empty, truncated result without a request.
ForgeResult<PagedItems> forge_get_all_values(ForgeHttp& http, const ForgeAuth& auth, const std::string& first,
                                             uint32_t page_cap) {
  PagedItems result;
  std::optional<std::string> next = first;
  std::set<std::string> read = {page_identity(first)};
  for (uint32_t pages = 0; next; ++pages) {
    if (pages == page_cap) {
      result.truncated = true;
      break;
    }
    if (pages > 0 && leads_back(read, next, auth, static_cast<int>(pages))) {
      result.truncated = true;
      break;
    }
    auto page = forge_get_json(http, *next, auth);
    if (!page) return std::unexpected(page.error());
    // The shape is tested from left to right because operator[] on a mutable object would insert a
    // missing "values" as null.
    if (!page->is_object() || !page->contains("values") || !(*page)["values"].is_array()) {
      return std::unexpected(ForgeError::network("expected a list"));
    }
    result.refused += take_records((*page)["values"], result.items);
    // Only the items were moved out of the page, so "next" can still be read here. A page without
    // it is the last.
    next = json_opt_str(*page, "/next");
  }
  return result;
}

}  // namespace q7::forge
