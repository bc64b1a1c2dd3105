// A fake code host for tests: one HTTP and one TLS listener on 127.0.0.1, answering scripted routes.
//
// The TLS listener's certificate comes from a throwaway authority made once per test process (openssl CLI) and
// names 127.0.0.1, localhost, gitea.test, bbdc.test, ado.test, ghe.test and the public hosts the tests address
// (github.com, api.github.com, gitlab.com, bitbucket.org, api.bitbucket.org, dev.azure.com); a client reaches
// those names through `connect_to`. Every request is recorded, whichever listener took it. A route answers
// with a status, headers (a name may repeat), a body, after a delay, or drops the connection after reading the
// request (in the middle of the answer, or before any byte of it). GraphQL posts are routed by their root field (the
// first field of the query, or the mutation's). `foreign()` is a twin on other ports with a log of its own, for checks
// that something never reached it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace q7::test {

struct FakeRequest {
  std::string method;
  std::string target;                               // path and query, as sent
  std::string path;                                 // without the query
  std::multimap<std::string, std::string> headers;  // names lower-cased, in arrival order per name
  std::string body;
  bool tls = false;
  /// The client's port: requests on one connection share it.
  int peer_port = 0;

  /// The first value of a header (name in lower case), or "".
  std::string header(const std::string& name) const;
  size_t header_count(const std::string& name) const;
};

struct FakeAnswer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};
  /// Close the connection after the request was read, in the middle of the answer.
  bool drop = false;
  /// Close the connection after the request was read, before any byte of an answer: a host that took a write
  /// and whose answer a network fault lost (the connection kept open until then, as every other answer keeps it).
  bool cut = false;
  /// Close the connection as a host that went before reading the request: as `cut`, and the request is left out
  /// of the log (a handler that answers this acts on nothing).
  bool cut_unread = false;
  /// Announce this Content-Length and send "x" until the client goes (a host announcing gigabytes).
  uint64_t announced_length = 0;
  /// Send "x" in chunks without end, until the client goes.
  bool endless = false;
};

class FakeForge {
 public:
  using Handler = std::function<FakeAnswer(const FakeRequest&)>;

  FakeForge();
  ~FakeForge();
  FakeForge(const FakeForge&) = delete;
  FakeForge& operator=(const FakeForge&) = delete;

  /// "http://127.0.0.1:<port>" and "https://127.0.0.1:<port>".
  std::string http_url() const;
  std::string https_url() const;
  int http_port() const;
  int https_port() const;
  /// "127.0.0.1:<http port>", the host text of an account on the HTTP listener.
  std::string http_host() const;
  /// A CONNECT_TO entry that sends `host` (with port 443 unless it names one) to the TLS listener.
  std::string connect_to(const std::string& host) const;

  /// The authority that signed the TLS certificate (one per test process).
  static std::filesystem::path ca_file();

  /// Answers `method` on `path` (without query: every query; with a query: that target only). A later route
  /// for the same key replaces the earlier one.
  void route(const std::string& method, const std::string& path, FakeAnswer answer);
  void route(const std::string& method, const std::string& path, Handler handler);
  /// Answers a GraphQL POST to `path` whose root field (or mutation field) is `field`.
  void graphql(const std::string& field, FakeAnswer answer, const std::string& path = "/api/graphql");

  /// The next write (a request whose method is not GET, HEAD or OPTIONS, and no GraphQL query) is cut after its
  /// route answered it (`cut`): the route acts on it and no byte of its answer leaves. With `read` false it is cut
  /// as a host that never read it (`cut_unread`): the route is not asked and the log leaves it out.
  void cut_next_write(bool read = true);
  /// Whether a request of the log is such a write.
  static bool is_write(const FakeRequest& request);

  std::vector<FakeRequest> requests() const;
  void clear_log();

  /// The twin, made on first use.
  FakeForge& foreign();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<FakeForge> foreign_;
};

/// The first field name of a GraphQL document (the root field of its query or mutation), or "".
std::string graphql_root_field(const std::string& query);

}  // namespace q7::test
