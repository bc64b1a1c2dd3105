#include "platform/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "util/owned.h"
#include "util/text.h"

namespace q7::http {
namespace {

// What curl hands over around a header line and its value.
constexpr std::string_view kHeaderLineSpace = " \t\r\n";

using MultiHandle = Owned<CURLM, curl_multi_cleanup>;
using EasyHandle = Owned<CURL, curl_easy_cleanup>;
using SList = Owned<curl_slist, curl_slist_free_all>;
using ShareHandle = Owned<CURLSH, curl_share_cleanup>;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// A request that may change something on the server. curl sends a request again by itself when a connection it
// reused dies before the first byte of the answer, as a server's idle close looks; the server may have acted on
// the first one, so such a request never rides a kept connection.
bool changes_something(std::string_view method) { return method != "GET" && method != "HEAD" && method != "OPTIONS"; }

bool append(SList& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return false;
  (void)list.release();
  list.reset(grown);
  return true;
}

ErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::kTimeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return ErrorKind::kTls;
    case CURLE_ABORTED_BY_CALLBACK:
      return ErrorKind::kCancelled;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ErrorKind::kInvalid;
    default:
      return ErrorKind::kNetwork;
  }
}

// What the callbacks of one hop share with `perform_hop`.
struct Transfer {
  const Request* request = nullptr;
  CURL* easy = nullptr;
  std::string body;
  HeaderMap headers;
  bool truncated = false;
  bool too_large = false;  // the body passed the request's limit, or its announced length did
  bool method_head = false;
  bool headers_done = false;
  bool stopped = false;  // a streaming callback ended the exchange
  const PeerCheck* peer_check = nullptr;
  std::optional<std::string> refused;  // the peer check's text
  std::chrono::steady_clock::time_point last_byte = std::chrono::steady_clock::now();
};

long status_of(CURL* easy) {
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  t->last_byte = std::chrono::steady_clock::now();
  if (t->request->on_data) {
    long status = status_of(t->easy);
    if (status >= 200 && status < 300) {
      if (t->request->on_data(std::string_view(data, n))) return n;
      t->stopped = true;
      return 0;
    }
  }
  const auto& cap = t->request->body_cap;
  if (cap && t->body.size() + n > *cap + 1) {
    t->body.append(data, static_cast<size_t>(*cap + 1 - t->body.size()));
    t->truncated = true;
    return 0;  // stops the transfer: the rest is never read
  }
  const auto& limit = t->request->body_limit;
  if (limit && t->body.size() + n > *limit) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, n);
  if (t->request->on_chunk) {
    curl_off_t length = -1;
    curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    t->request->on_chunk(n, length >= 0 ? std::optional<uint64_t>(static_cast<uint64_t>(length)) : std::nullopt);
  }
  return n;
}

// Whether an answer's headers announce a body longer than the request's limit (a smaller `body_cap` cuts it
// instead; an answer to HEAD, a 1xx, 204 or 304 has no body whatever its Content-Length says).
bool announces_too_much(const Transfer& t, long status) {
  const Request& request = *t.request;
  if (!request.body_limit || request.on_data || t.method_head || status < 200 || status == 204 || status == 304) {
    return false;
  }
  if (request.body_cap && *request.body_cap < *request.body_limit) return false;
  auto length = header_value(t.headers, "content-length");
  if (!length) return false;
  std::string digits(trim_chars(*length, kHeaderLineSpace));
  uint64_t announced = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), announced);
  // A length too large to read is too large.
  if (error == std::errc::result_out_of_range) return true;
  return error == std::errc() && end == digits.data() + digits.size() && announced > *request.body_limit;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->last_byte = std::chrono::steady_clock::now();
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t->headers.clear();  // an interim answer (100 Continue) went before
  } else if (trim_chars(line, kHeaderLineSpace).empty()) {
    long status = status_of(t->easy);
    if (announces_too_much(*t, status)) {
      t->too_large = true;
      return 0;
    }
    if (status >= 200 && t->request->on_headers && !t->request->on_headers(status, t->headers)) {
      t->stopped = true;
      return 0;
    }
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
    t->headers.emplace(trim_chars(line.substr(0, colon), kHeaderLineSpace),
                       trim_chars(line.substr(colon + 1), kHeaderLineSpace));
  }
  return size * count;
}

int on_prereq(void* user, char* peer, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  auto allowed = (*t->peer_check)(peer != nullptr ? std::string_view(peer) : std::string_view());
  if (allowed) return CURL_PREREQFUNC_OK;
  t->refused = allowed.error();
  return CURL_PREREQFUNC_ABORT;
}

// Connections are made close-on-exec, as every descriptor of ours: curl's own socket() call leaves that out, and its
// pool keeps connections open between requests, where a program started meanwhile (a web process) would hold one.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->request->cancel != nullptr && t->request->cancel->load() ? 1 : 0;
}

// Runs one exchange on a private multi handle, waking at least every 100 ms so that a cancel flag or a stall is
// seen promptly even while the connection is silent (curl's own loop looks only about once a second, and its
// low-speed limit averages over several seconds).
CURLcode run_transfer(CURL* easy, Transfer& transfer) {
  const std::atomic<bool>* cancel = transfer.request->cancel;
  const auto& stall = transfer.request->stall_timeout;
  MultiHandle multi(curl_multi_init());
  if (!multi || curl_multi_add_handle(multi.get(), easy) != CURLM_OK) return curl_easy_perform(easy);
  CURLcode code = CURLE_OK;
  bool done = false;
  while (!done) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
      if (message->msg == CURLMSG_DONE) {
        code = message->data.result;
        done = true;
      }
    }
    if (done) break;
    if (cancel != nullptr && cancel->load()) {
      code = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if (stall && std::chrono::steady_clock::now() - transfer.last_byte >= *stall) {
      code = CURLE_OPERATION_TIMEDOUT;
      break;
    }
    curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr);
  }
  curl_multi_remove_handle(multi.get(), easy);
  return code;
}

// Whether a failed exchange had sent (some of) its request: from then on the server may have acted on it. A
// time-out keeps its own kind, and a TLS failure before the request is one of the handshake.
bool request_went_out(CURL* easy, ErrorKind kind) {
  if (kind != ErrorKind::kNetwork && kind != ErrorKind::kTls) return false;
  long sent = 0;
  curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &sent);
  return sent > 0;
}

}  // namespace

bool HeaderNameLess::operator()(std::string_view a, std::string_view b) const {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    char x = ascii_lower(a[i]);
    char y = ascii_lower(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

std::optional<std::string> header_value(const HeaderMap& headers, std::string_view name) {
  // lower_bound, not find: a multimap's find may land on any of the equal names.
  auto it = headers.lower_bound(name);
  if (it == headers.end() || HeaderNameLess()(name, it->first)) return std::nullopt;
  return it->second;
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 410:
      return "Gone";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "<unknown status code>";
  }
}

bool is_local_network_address(std::string_view address) {
  std::string text(address);
  std::array<unsigned char, 16> v6{};
  std::array<unsigned char, 4> v4{};
  if (inet_pton(AF_INET6, text.c_str(), v6.data()) == 1) {
    bool mapped = std::all_of(v6.begin(), v6.begin() + 10, [](unsigned char b) { return b == 0; }) && v6[10] == 0xff &&
                  v6[11] == 0xff;
    bool compatible = std::all_of(v6.begin(), v6.begin() + 12, [](unsigned char b) { return b == 0; });
    if (!mapped && !compatible) {
      if ((v6[0] & 0xfe) == 0xfc) return true;                   // fc00::/7, unique local
      if (v6[0] == 0xfe && (v6[1] & 0xc0) == 0x80) return true;  // fe80::/10, link local
      return false;
    }
    // ::, ::1 and the IPv4-compatible and -mapped forms: judged by their last four bytes as IPv4 (:: and ::1
    // become 0.0.0.0 and 0.0.0.1, both in 0.0.0.0/8).
    std::copy(v6.begin() + 12, v6.end(), v4.begin());
    if (compatible && v4[0] == 0 && v4[1] == 0 && v4[2] == 0 && v4[3] == 1) return true;
  } else if (inet_pton(AF_INET, text.c_str(), v4.data()) != 1) {
    return false;
  }
  unsigned a = v4[0], b = v4[1];
  return a == 0 || a == 10 || a == 127 || (a == 169 && b == 254) || (a == 172 && (b & 0xf0) == 16) ||
         (a == 192 && b == 168) || (a == 100 && (b & 0xc0) == 64);
}

std::string no_proxy_list() {
  std::string list;
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
      list = value;
      break;
    }
  }
  if (!list.empty() && list.back() != ',') list += ',';
  return list + "localhost,127.0.0.1,::1";
}

namespace {
std::mutex g_default_mutex;
ClientOptions& default_options_slot() {
  static ClientOptions options;
  return options;
}
}  // namespace

void TEST_set_default_options(ClientOptions options) {
  std::lock_guard lock(g_default_mutex);
  default_options_slot() = std::move(options);
}

ClientOptions default_client_options() {
  std::lock_guard lock(g_default_mutex);
  return default_options_slot();
}

struct Client::Impl {
  ClientOptions options;
  // One lock per kind of shared data, as curl asks for it. Declared before the share, which takes them while it
  // is cleaned up.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  // Made by the first exchange, not with the client: the areas make their clients at start, and curl (with the TLS
  // libraries it loads) should cost nothing until something goes on the network.
  mutable std::once_flag share_once;
  mutable ShareHandle share;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<size_t>(data)].unlock();
  }

  std::expected<Response, Error> perform_hop(const Request& request, const std::string& url, const std::string& method,
                                             bool send_body) const;
  CURLSH* shared() const;
};

CURLSH* Client::Impl::shared() const {
  std::call_once(share_once, [this] {
    global_init();
    share.reset(curl_share_init());
    if (CURLSH* handle = share.get()) {
      curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, &Impl::lock);
      curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
      curl_share_setopt(handle, CURLSHOPT_USERDATA, const_cast<Impl*>(this));
      curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
      curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  });
  return share.get();
}

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) { impl_->options = std::move(options); }

Client::~Client() = default;

const ClientOptions& Client::options() const { return impl_->options; }

std::expected<Response, Error> Client::Impl::perform_hop(const Request& request, const std::string& url,
                                                         const std::string& method, bool send_body) const {
  if (has_line_break(url) || url.find('\0') != std::string::npos) {
    return std::unexpected(Error{ErrorKind::kInvalid, "invalid request URL", {}});
  }
  CURLSH* share_handle = shared();
  EasyHandle easy(curl_easy_init());
  if (!easy) return std::unexpected(Error{ErrorKind::kNetwork, "cannot start an HTTP request", {}});
  SList headers;
  for (const auto& [name, value] : request.headers) {
    if (has_line_break(name) || has_line_break(value) || name.find(':') != std::string::npos) {
      return std::unexpected(Error{ErrorKind::kInvalid, "failed to parse header value", {}});
    }
    // "Name;" is curl's way to send a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    if (!append(headers, line))
      return std::unexpected(Error{ErrorKind::kNetwork, "cannot build the request headers", {}});
  }
  // curl would add "Expect: 100-continue" to larger bodies and wait for it; the hosts answer at once.
  if (!append(headers, "Expect:")) {
    return std::unexpected(Error{ErrorKind::kNetwork, "cannot build the request headers", {}});
  }
  SList connect_to;
  for (const auto& entry : options.TEST_connect_to) {
    if (!append(connect_to, entry)) return std::unexpected(Error{ErrorKind::kNetwork, "cannot build connect-to", {}});
  }

  Transfer transfer;
  transfer.request = &request;
  transfer.easy = easy.get();
  transfer.method_head = method == "HEAD";
  std::array<char, CURL_ERROR_SIZE> detail{};
  std::string no_proxy = no_proxy_list();
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_SHARE, share_handle);
  const bool write = changes_something(method) && !request.reads_only;
  if (write) {
    // Its own connection, closed after it: nothing to resend on, and nothing left for a later exchange to reuse.
    // DNS answers and TLS sessions are still shared: the new connection may resume the kept session.
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  }
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail.data());
  if (options.TEST_extra_ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, options.TEST_extra_ca_file->c_str());
  if (connect_to) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  // A write without a body still sends "Content-Length: 0", which some servers insist on.
  bool with_body = send_body || method == "POST" || method == "PUT" || method == "PATCH";
  static const char kEmpty[] = "";
  if (with_body) {
    const std::string* body = send_body ? &*request.body : nullptr;
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body ? body->data() : kEmpty);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  if (options.peer_check) {
    transfer.peer_check = &options.peer_check;
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_prereq);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &transfer);
  }

  CURLcode code = run_transfer(h, transfer);
  if (transfer.refused) return std::unexpected(Error{ErrorKind::kPeerRefused, *transfer.refused, {}});
  if (transfer.too_large) {
    return std::unexpected(
        Error{ErrorKind::kTooLarge, "the answer is larger than " + std::to_string(*request.body_limit) + " bytes", {}});
  }
  if (transfer.stopped && code != CURLE_OK) {
    return std::unexpected(Error{ErrorKind::kCancelled, "stopped by the receiver", {}});
  }
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.truncated)) {
    Error error{kind_of(code), curl_easy_strerror(code), detail.data()};
    if (write && request_went_out(h, error.kind)) {
      error.detail = error.detail.empty() ? error.message : error.message + ": " + error.detail;
      error.kind = ErrorKind::kAnswerLost;
      error.message = "the answer was lost";
    }
    return std::unexpected(std::move(error));
  }
  Response response;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  response.headers = std::move(transfer.headers);
  response.body = std::move(transfer.body);
  response.truncated = transfer.truncated;
  response.url = url;
  return response;
}

std::expected<Response, Error> Client::perform(const Request& request) const {
  std::vector<std::string> visited{request.url};
  std::string method = request.method;
  bool send_body = request.body.has_value();
  for (int hops = 0;; ++hops) {
    auto answer = impl_->perform_hop(request, visited.back(), method, send_body);
    if (!answer) return answer;
    answer->redirects = hops;
    bool redirect = answer->status >= 300 && answer->status < 400 && answer->status != 304;
    if (!redirect || !request.redirect) return answer;
    auto location = header_value(answer->headers, "location");
    if (!location) return answer;
    // The absolute next address, resolved against the current one by curl's own URL parser.
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> next(curl_url(), &curl_url_cleanup);
    char* text = nullptr;
    if (!next || curl_url_set(next.get(), CURLUPART_URL, visited.back().c_str(), 0) != CURLUE_OK ||
        curl_url_set(next.get(), CURLUPART_URL, location->c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
        curl_url_get(next.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) {
      return answer;  // a Location that does not read as an address: the 3xx is the answer
    }
    std::string next_url(text);
    curl_free(text);
    auto step = request.redirect(next_url, visited);
    if (!step) return std::unexpected(Error{ErrorKind::kRedirectRefused, step.error(), {}});
    if (*step == RedirectStep::kStop) return answer;
    // 303 always, and 301/302 after a POST, continue as a GET without the body (what browsers do).
    if (answer->status == 303 || ((answer->status == 301 || answer->status == 302) && method == "POST")) {
      method = "GET";
      send_body = false;
    }
    visited.push_back(std::move(next_url));
  }
}

}  // namespace q7::http
