// A loopback HTTPS server for tests of code that talks to outside services.
//
// Each server makes its own throwaway certificate authority and a certificate for 127.0.0.1 (openssl), listens
// on an ephemeral port of 127.0.0.1 and answers with the handler the test gives. Requests are recorded.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace q7::test {

struct HttpRequest {
  std::string method;
  std::string path;                            // with the query
  std::map<std::string, std::string> headers;  // names lower-cased
};

struct HttpResponse {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  /// Sent without a Content-Length (chunked) when true.
  bool chunked = false;
  /// For a chunked answer: the bytes of each chunk, and the pause before each chunk after the first.
  size_t chunk_bytes = 4096;
  std::chrono::milliseconds chunk_pause{0};
  /// More headers to send ("Content-Range", "Location").
  std::vector<std::pair<std::string, std::string>> headers;
};

class LoopbackHttpsServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  explicit LoopbackHttpsServer(Handler handler);
  ~LoopbackHttpsServer();
  LoopbackHttpsServer(const LoopbackHttpsServer&) = delete;
  LoopbackHttpsServer& operator=(const LoopbackHttpsServer&) = delete;

  /// "https://127.0.0.1:<port>"
  std::string base_url() const;
  /// The certificate authority that signed the server's certificate, for the client to trust.
  std::filesystem::path ca_file() const;
  std::vector<HttpRequest> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace q7::test
