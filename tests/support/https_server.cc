/*
 * Makes a throwaway certificate authority and server certificate with the openssl program, then
 * answers GET requests over TLS from a thread of its own. The constructor does the whole setup in
 * order (certificates, route, port, thread) and returns once the server reports that it runs. The
 * serving side appends to the request list and a test reads it from another thread, so both take
 * the mutex.
 */
#include "support/https_server.h"

#include <httplib.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace q7::test {

namespace {

// The command goes through a shell unquoted, so paths pasted into it must hold no spaces.
void run_or_die(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    std::fprintf(stderr, "test setup failed: %s\n", command.c_str());
    std::abort();
  }
}

}  // namespace

struct LoopbackHttpsServer::Impl {
  TempDir dir;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;
  mutable std::mutex mutex;
  std::vector<HttpRequest> requests;
};

LoopbackHttpsServer::LoopbackHttpsServer(Handler handler) : impl_(std::make_unique<Impl>()) {
  const auto& d = impl_->dir.path();
  auto p = [&](const char* name) { return (d / name).string(); };
  // Elliptic-curve keys: generating RSA keys for every test process costs seconds of CPU.
  run_or_die(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=q7-test-ca "
      "-keyout " +
      p("ca.key") + " -out " + p("ca.pem"));
  run_or_die("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 -keyout " +
             p("server.key") + " -out " + p("server.csr"));
  // Clients match an IP address against subjectAltName rather than the CN, and `x509 -req` takes
  // the extension from this file.
  write_text(d / "ext.cnf", "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
  run_or_die("openssl x509 -req -in " + p("server.csr") + " -CA " + p("ca.pem") + " -CAkey " + p("ca.key") +
             " -CAcreateserial -days 2 -extfile " + p("ext.cnf") + " -out " + p("server.pem"));

  impl_->server = std::make_unique<httplib::SSLServer>(p("server.pem").c_str(), p("server.key").c_str());
  auto serve = [this, handler](const httplib::Request& req, httplib::Response& res) {
    HttpRequest seen;
    seen.method = req.method;
    seen.path = req.target;
    for (const auto& [name, value] : req.headers) {
      std::string lowered = name;
      for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      seen.headers[lowered] = value;
    }
    {
      // The lock ends before the handler runs, so a handler may call requests() without deadlock
      // and finds its own request there.
      std::lock_guard lock(impl_->mutex);
      impl_->requests.push_back(seen);
    }
    HttpResponse answer = handler(seen);
    res.status = answer.status;
    for (const auto& [name, value] : answer.headers) res.set_header(name.c_str(), value);
    if (answer.chunked) {
      // The provider runs after this lambda has returned, so it shares ownership of the body.
      auto body = std::make_shared<std::string>(answer.body);
      // At least 1, since a chunk of 0 bytes would never advance the offset.
      size_t chunk = std::max<size_t>(1, answer.chunk_bytes);
      auto pause = answer.chunk_pause;
      res.set_chunked_content_provider(
          answer.content_type, [body, chunk, pause](size_t offset, httplib::DataSink& sink) {
            // With 10 bytes and chunks of 4, the calls at offsets 0, 4 and 8 send 4, 4 and 2
            // bytes, and the one at 10 ends the answer, also after a pause.
            if (offset > 0 && pause.count() > 0) std::this_thread::sleep_for(pause);
            if (offset < body->size()) {
              sink.write(body->data() + offset, std::min<size_t>(chunk, body->size() - offset));
            } else {
              sink.done();
            }
            return true;
          });
    } else {
      res.set_content(answer.body, answer.content_type);
    }
  };
  impl_->server->Get(".*", serve);
  impl_->port = impl_->server->bind_to_any_port("127.0.0.1");
  impl_->thread = std::thread([this] { impl_->server->listen_after_bind(); });
  while (!impl_->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LoopbackHttpsServer::~LoopbackHttpsServer() {
  // Stopping comes first: it makes listen_after_bind return, without which the join would wait
  // forever.
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string LoopbackHttpsServer::base_url() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }

std::filesystem::path LoopbackHttpsServer::ca_file() const { return impl_->dir / "ca.pem"; }

std::vector<HttpRequest> LoopbackHttpsServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

}  // namespace q7::test
