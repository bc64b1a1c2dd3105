// The one HTTP client of the program (libcurl over OpenSSL): the updater, the code hosts and every other area
// that talks to a web service send their requests through a `Client`.
//
// What every request gets, whatever the caller asks:
// - only http and https, TLS peer and host verification always on (the system's trust store; nothing can
//   switch it off), connect time-out 10 s, a whole-request time-out (20 s unless the request says otherwise);
// - no automatic redirects: a 3xx answer comes back as it is, unless the request gives a `redirect` rule, which
//   is asked before each hop and may follow, stop (hand the 3xx back) or refuse;
// - the system proxy from the environment, but never for localhost, 127.0.0.1 and ::1 (added to no_proxy);
// - never verbose, so headers (Authorization among them) never reach a diagnostic stream.
// Connections, DNS answers and TLS sessions are shared by all requests of one `Client`; but a request whose method
// is not GET, HEAD or OPTIONS (and that is not marked `reads_only`) goes out at most once: on a new connection that is
// closed after it (curl would send it again by itself on a fresh one when a kept connection dies before its answer),
// and a failure after it went out is kAnswerLost, "the answer was lost", for the caller to find out what the server
// did.
//
// Test hooks: `TEST_extra_ca_file` trusts one more certificate authority besides the system's, and
// `TEST_connect_to` sends a host:port to another address (curl's CONNECT_TO: the name in the address, its TLS
// name check included, stays as written). Only tests and q7-harness set them, and the desktop program for its
// code hosts when started with Q7_TEST_HOOKS=1 (a real-window test).
//
// Threads: `perform` blocks until the exchange is over; call it on the blocking pool. A Client may be used
// from many threads at once; it must outlive the calls.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace q7::http {

/// Header names compared without regard to ASCII case.
struct HeaderNameLess {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};
/// Answer headers: a name may occur more than once, in the order the server sent them.
using HeaderMap = std::multimap<std::string, std::string, HeaderNameLess>;

/// The first value of `name`, or none.
std::optional<std::string> header_value(const HeaderMap& headers, std::string_view name);

enum class ErrorKind {
  kInvalid,          // the request could not be built (bad address, header with a line break)
  kTimeout,          // connect or whole-request time-out
  kTls,              // certificate, handshake or other TLS failure
  kNetwork,          // anything else on the way: DNS, refused connection, reset, broken answer
  kRedirectRefused,  // the request's redirect rule refused a hop
  kCancelled,        // the request's cancel flag turned true
  kPeerRefused,      // the client's peer check refused the address a connection reached
  kTooLarge,         // the answer's body is longer than the request's `body_limit`
  kAnswerLost,       // a write's request went out and the connection failed before its whole answer came back:
                     // the server may have acted on it
};

struct Error {
  ErrorKind kind = ErrorKind::kNetwork;
  /// curl's own short text for the failure ("Timeout was reached"), or the redirect rule's refusal.
  std::string message;
  /// curl's detail line when it gave one (may quote the address; callers redact it like any other text).
  std::string detail;
};

/// What the redirect rule answers for one hop.
enum class RedirectStep { kFollow, kStop };
/// Asked with the absolute address of the next hop and the addresses visited so far (the first one first).
/// An error refuses the hop; the request fails with kRedirectRefused and that text.
using RedirectRule = std::function<std::expected<RedirectStep, std::string>(const std::string& next,
                                                                            const std::vector<std::string>& visited)>;

struct Request {
  std::string method = "GET";
  std::string url;
  /// Sent in this order; a name may repeat.
  std::vector<std::pair<std::string, std::string>> headers;
  /// Sent as the request body when present (also an empty one).
  std::optional<std::string> body;
  std::chrono::milliseconds timeout{20000};
  /// Keep at most cap + 1 bytes of the body and stop reading there (Response::truncated tells).
  std::optional<uint64_t> body_cap;
  /// An answer (of any status) whose body is longer than this fails with kTooLarge ("the answer is larger than
  /// N bytes") as soon as its Content-Length announces it or its bytes pass it; the rest is never read. Checked
  /// after `body_cap`, so a smaller cap still cuts the body instead. Not applied to streamed bodies (`on_data`).
  std::optional<uint64_t> body_limit;
  /// Called for each piece of the body: its size, and the length the server announced (none when none).
  std::function<void(uint64_t chunk, std::optional<uint64_t> total)> on_chunk;
  /// Ends the exchange with kCancelled soon after it turns true (looked at least every 100 ms).
  const std::atomic<bool>* cancel = nullptr;
  /// Streaming: called once an answer's headers are in, before any of its body; false stops the exchange
  /// (kCancelled).
  std::function<bool(long status, const HeaderMap& headers)> on_headers;
  /// Streaming: the body of a 2xx answer goes here piece by piece instead of into Response::body (other answers
  /// keep theirs); false stops the exchange (kCancelled).
  std::function<bool(std::string_view piece)> on_data;
  /// Fails with kTimeout once no byte has arrived for this long; `timeout` 0 then means no overall limit.
  std::optional<std::chrono::milliseconds> stall_timeout;
  /// Without a rule, a 3xx answer is handed back as it is.
  RedirectRule redirect;
  /// The caller's word that this request changes nothing whatever its method (a GraphQL query, which goes as a
  /// POST): it shares connections as a GET does.
  bool reads_only = false;
};

struct Response {
  long status = 0;
  HeaderMap headers;
  std::string body;
  /// The body went past the cap: `body` holds cap + 1 bytes and the rest was not read.
  bool truncated = false;
  /// The address that gave this answer (the last hop).
  std::string url;
  /// Redirect hops followed before this answer.
  int redirects = 0;
};

/// Asked with the numeric address of every connection a request is about to use (new or reused, each redirect
/// hop included; behind a proxy, the proxy's); an error refuses it before anything is sent, and the request fails
/// with kPeerRefused and that text.
using PeerCheck = std::function<std::expected<void, std::string>(std::string_view address)>;

/// True for loopback, private (RFC 1918), carrier-grade NAT, link-local, unique-local and unspecified addresses,
/// IPv4 ones also in their IPv6-mapped forms; false for anything else, text that is no address included.
bool is_local_network_address(std::string_view address);

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{10000};
  PeerCheck peer_check;
  std::string user_agent = "q7-desktop";
  std::optional<std::string> TEST_extra_ca_file;
  /// Entries "host:port:connect-to-host:connect-to-port".
  std::vector<std::string> TEST_connect_to;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  /// One exchange (and the hops its redirect rule follows). Any status is an answer.
  std::expected<Response, Error> perform(const Request& request) const;

  const ClientOptions& options() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// The standard reason phrase of a status ("Not Found"), "<unknown status code>" for one without.
std::string_view reason_phrase(long status);

/// The no_proxy list a request uses: the environment's no_proxy (or NO_PROXY) plus localhost, 127.0.0.1, ::1.
std::string no_proxy_list();

/// Test hooks the harness sets once, before any area makes its client; clients made afterwards start from them.
void TEST_set_default_options(ClientOptions options);
ClientOptions default_client_options();

}  // namespace q7::http
