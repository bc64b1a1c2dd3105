/*
 * Runs an HTTP and an HTTPS server on loopback ports that log requests and answer them from a
 * table of routes. A request passes through `Impl::serve`: it is logged, checked against a pending
 * cut, matched to a handler, and its answer is sent whole, late, broken off or not at all. Both
 * servers share the log, the routes and the pending cut under one mutex, because tests change them
 * while server threads run; handlers run outside that lock. The TLS side uses a certificate signed
 * by an authority made once per process, which clients have to be given through `ca_file()`.
 */
#include "support/fake_forge.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "support/test_env.h"

namespace q7::test {
namespace {

// The command's own output is discarded, so running the printed command by hand is the way to see
// why it failed. Aborting ends the whole test process.
void run_or_die(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    std::fprintf(stderr, "test setup failed: %s\n", command.c_str());
    std::abort();
  }
}

// The authority and the leaf certificate, made once per test process.
const std::filesystem::path& certificate_dir() {
  // A static local is initialised once even when several threads arrive together, so all servers
  // of the process share one set of files.
  static std::filesystem::path dir = [] {
    std::filesystem::path d = sandbox_dir() / "fake-forge-tls";
    std::filesystem::create_directories(d);
    auto p = [&](const char* name) { return (d / name).string(); };
    // Elliptic-curve keys: RSA key generation per test process costs seconds of CPU.
    run_or_die(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=q7-fake-forge-ca -keyout " +
        p("ca.key") + " -out " + p("ca.pem"));
    run_or_die("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 -keyout " +
               p("leaf.key") + " -out " + p("leaf.csr"));
    // Clients check the host name against this list. A test that sends another host here through
    // `connect_to` needs its name added, or the TLS handshake is refused.
    write_text(d / "ext.cnf",
               "subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:gitea.test,DNS:bbdc.test,DNS:ado.test,DNS:ghe.test,"
               "DNS:github.com,DNS:api.github.com,DNS:gitlab.com,DNS:bitbucket.org,DNS:api.bitbucket.org,"
               "DNS:dev.azure.com,DNS:login.microsoftonline.com\nbasicConstraints=CA:FALSE\n");
    run_or_die("openssl x509 -req -in " + p("leaf.csr") + " -CA " + p("ca.pem") + " -CAkey " + p("ca.key") +
               " -CAcreateserial -days 2 -extfile " + p("ext.cnf") + " -out " + p("leaf.pem"));
    return d;
  }();
  return dir;
}

std::string lowered(std::string text) {
  // std::tolower is undefined for negative values, which a plain char above 127 can be, hence the
  // cast.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Shuts down this process's server end of the connection from the client's `peer_port` to `local_port`, so the
// client reads its end and nothing before it: httplib hands a handler no socket, so it is found among the open
// descriptors by its two ports. The server's own close follows as usual.
void cut_connection(int local_port, int peer_port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(entry.path().filename().c_str());
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
    sockaddr_in local{}, peer{};
    socklen_t local_size = sizeof local, peer_size = sizeof peer;
    // A listening socket has no peer, so getpeername fails and it is passed over, as are sockets
    // of other families.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0 || local.sin_family != AF_INET) {
      continue;
    }
    // The client may live in this process too, but its end has the ports the other way round: with
    // a server on 40000 and a client on 51000, only the server's end has 40000 as local port. It
    // is shut down and not closed, because httplib still owns the descriptor.
    if (ntohs(local.sin_port) == local_port && ntohs(peer.sin_port) == peer_port) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
  }
}

}  // namespace

// Gives the first value if the header was repeated. `serve` stores names in lower case, so ask in
// lower case; an absent header and an empty one look alike here, and `header_count` tells them
// apart.
std::string FakeRequest::header(const std::string& name) const {
  auto [first, last] = headers.equal_range(name);
  return first == last ? std::string() : first->second;
}

size_t FakeRequest::header_count(const std::string& name) const { return headers.count(name); }

// Finds the first name after the first brace, which is what GraphQL routes are keyed by. In
// `mutation { a: mergeIt(id: 1) { ok } }` it first reads `a`, sees the colon and returns
// `mergeIt`. Further root fields are ignored, and text without a brace gives an empty name.
std::string graphql_root_field(const std::string& query) {
  size_t brace = query.find('{');
  if (brace == std::string::npos) return {};
  size_t at = brace + 1;
  auto is_name = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  while (at < query.size() && !is_name(query[at])) ++at;
  size_t end = at;
  while (end < query.size() && is_name(query[end])) ++end;
  std::string name = query.substr(at, end - at);
  // An alias ("a: field") names the field after its colon.
  size_t next = query.find_first_not_of(" \t\r\n", end);
  if (next != std::string::npos && query[next] == ':') {
    size_t field = query.find_first_not_of(" \t\r\n", next + 1);
    size_t field_end = field;
    while (field_end < query.size() && is_name(query[field_end])) ++field_end;
    name = query.substr(field, field_end - field);
  }
  return name;
}

struct FakeForge::Impl {
  std::unique_ptr<httplib::Server> plain;
  std::unique_ptr<httplib::SSLServer> secure;
  std::thread plain_thread;
  std::thread secure_thread;
  int plain_port = 0;
  int secure_port = 0;
  mutable std::mutex mutex;
  std::vector<FakeRequest> log;
  std::map<std::string, Handler> routes;  // "METHOD path" or "METHOD path?query" or "GRAPHQL path field"
  // How the next write is cut: none, after its route answered, or unread.
  enum class Cut { kNone, kRead, kUnread } cut = Cut::kNone;

  // Testing and clearing happen under one lock, so a cut hits a single write even if two arrive
  // together. Reads pass by without using it up.
  Cut take_cut(const FakeRequest& request) {
    std::lock_guard lock(mutex);
    if (cut == Cut::kNone || !FakeForge::is_write(request)) return Cut::kNone;
    return std::exchange(cut, Cut::kNone);
  }

  // The most specific route wins: a GraphQL field, then the target with its query string, then the
  // bare path. So `GET /pulls?page=2` is preferred to `GET /pulls`. The handler is returned as a
  // copy, which lets it run after the lock is released.
  Handler find(const FakeRequest& request) {
    std::lock_guard lock(mutex);
    if (request.method == "POST") {
      // With exceptions off, a body that is not JSON gives a value that is no object, and the
      // search falls through to the plain routes.
      auto document = nlohmann::json::parse(request.body, nullptr, false);
      if (document.is_object() && document.contains("query") && document["query"].is_string()) {
        auto it = routes.find("GRAPHQL " + request.path + " " + graphql_root_field(document["query"]));
        if (it != routes.end()) return it->second;
      }
    }
    if (auto it = routes.find(request.method + " " + request.target); it != routes.end()) return it->second;
    if (auto it = routes.find(request.method + " " + request.path); it != routes.end()) return it->second;
    return nullptr;
  }

  void serve(const httplib::Request& req, httplib::Response& res, bool tls) {
    FakeRequest seen;
    seen.method = req.method;
    seen.target = req.target;
    // Without a question mark `find` gives npos, and substr then takes the whole target.
    seen.path = req.target.substr(0, req.target.find('?'));
    for (const auto& [name, value] : req.headers) {
      if (lowered(name) == "remote_addr" || lowered(name) == "remote_port" || lowered(name) == "local_addr" ||
          lowered(name) == "local_port") {
        continue;  // httplib's own bookkeeping, not sent by the client
      }
      seen.headers.emplace(lowered(name), value);
    }
    seen.body = req.body;
    seen.tls = tls;
    seen.peer_port = req.remote_port;
    size_t logged = 0;
    {
      std::lock_guard lock(mutex);
      // The position is kept so that an unread cut can take this entry out again. Logging comes
      // before the handler, so a client that has its answer also finds its request in the log.
      logged = log.size();
      log.push_back(seen);
    }
    Cut cut_now = take_cut(seen);
    Handler handler = find(seen);
    FakeAnswer answer;
    // An unread cut never calls the handler, so the request has no effect, as if it had not
    // arrived. A read cut does call it: the write takes effect and only the answer is lost.
    if (cut_now == Cut::kUnread) {
      answer.cut_unread = true;
    } else {
      answer = handler ? handler(seen) : FakeAnswer{.status = 404, .body = R"({"message":"Not Found"})"};
      answer.cut = answer.cut || cut_now == Cut::kRead;
    }
    // Sleeps without the lock, so other requests go on meanwhile. The delay also comes before a
    // cut.
    if (answer.delay.count() > 0) std::this_thread::sleep_for(answer.delay);
    if (answer.cut || answer.cut_unread) {
      if (answer.cut_unread) {
        std::lock_guard lock(mutex);
        // The test guards against a `clear_log` that emptied the log in between.
        if (logged < log.size()) log.erase(log.begin() + static_cast<std::ptrdiff_t>(logged));
      }
      cut_connection(tls ? secure_port : plain_port, req.remote_port);
      return;
    }
    res.status = answer.status;
    for (const auto& [name, value] : answer.headers) res.headers.emplace(name, value);
    // The first of these that is set decides: drop, announced length, endless, and only then the
    // body.
    if (answer.drop) {
      // Announce a body, then end the connection before any of it.
      res.set_content_provider(1024, "application/octet-stream",
                               [](size_t, size_t, httplib::DataSink&) { return false; });
      return;
    }
    // httplib calls the content providers after this function has returned, so their data must
    // outlive it; a static also needs no capture.
    static const std::string kFiller(64 * 1024, 'x');
    if (answer.announced_length > 0) {
      res.set_content_provider(answer.announced_length, answer.content_type,
                               [](size_t, size_t length, httplib::DataSink& sink) {
                                 // `length` is what is still owed. For 100000 announced bytes this
                                 // sends 65536 and then 34464.
                                 return sink.write(kFiller.data(), std::min(length, kFiller.size()));
                               });
      return;
    }
    if (answer.endless) {
      // The sink is never told that the content is done, so the stream has no end of its own.
      res.set_chunked_content_provider(answer.content_type, [](size_t, httplib::DataSink& sink) {
        return sink.write(kFiller.data(), kFiller.size());
      });
      return;
    }
    if (!answer.body.empty()) res.set_content(answer.body, answer.content_type);
  }

  template <class S>
  void install(S& server, bool tls) {
    // Every path goes to one handler, because choosing the route is left to `find`.
    auto handler = [this, tls](const httplib::Request& req, httplib::Response& res) { serve(req, res, tls); };
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.Put(".*", handler);
    server.Patch(".*", handler);
    server.Delete(".*", handler);
    server.Options(".*", handler);
    // Connections stay open for reuse as long as a client likes (the benchmark counts on it).
    server.set_keep_alive_max_count(100000);
    server.set_keep_alive_timeout(30);
    // Without it the answer's header and body writes wait on delayed acknowledgements (about 40 ms a request).
    server.set_tcp_nodelay(true);
  }
};

FakeForge::FakeForge() : impl_(std::make_unique<Impl>()) {
  const auto& dir = certificate_dir();
  impl_->plain = std::make_unique<httplib::Server>();
  impl_->secure = std::make_unique<httplib::SSLServer>((dir / "leaf.pem").c_str(), (dir / "leaf.key").c_str());
  impl_->install(*impl_->plain, false);
  impl_->install(*impl_->secure, true);
  impl_->plain_port = impl_->plain->bind_to_any_port("127.0.0.1");
  impl_->secure_port = impl_->secure->bind_to_any_port("127.0.0.1");
  impl_->plain_thread = std::thread([this] { impl_->plain->listen_after_bind(); });
  impl_->secure_thread = std::thread([this] { impl_->secure->listen_after_bind(); });
  // Waits for both servers, so that a test can connect as soon as the constructor returns.
  while (!impl_->plain->is_running() || !impl_->secure->is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The listening threads return only after `stop`, and they use `impl_`, so both are stopped and
// joined before it is destroyed.
FakeForge::~FakeForge() {
  foreign_.reset();
  impl_->plain->stop();
  impl_->secure->stop();
  if (impl_->plain_thread.joinable()) impl_->plain_thread.join();
  if (impl_->secure_thread.joinable()) impl_->secure_thread.join();
}

std::string FakeForge::http_url() const { return "http://" + http_host(); }
std::string FakeForge::https_url() const { return "https://127.0.0.1:" + std::to_string(impl_->secure_port); }
int FakeForge::http_port() const { return impl_->plain_port; }
int FakeForge::https_port() const { return impl_->secure_port; }
std::string FakeForge::http_host() const { return "127.0.0.1:" + std::to_string(impl_->plain_port); }

std::string FakeForge::connect_to(const std::string& host) const {
  std::string named = host.find(':') == std::string::npos ? host + ":443" : host;
  return named + ":127.0.0.1:" + std::to_string(impl_->secure_port);
}

std::filesystem::path FakeForge::ca_file() { return certificate_dir() / "ca.pem"; }

void FakeForge::route(const std::string& method, const std::string& path, FakeAnswer answer) {
  // Takes no lock itself: the overload it calls does, and a std::mutex must not be locked twice by
  // one thread.
  route(method, path, [answer](const FakeRequest&) { return answer; });
}

void FakeForge::route(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  // Setting the same route again replaces it, so a test can change an answer midway.
  impl_->routes[method + " " + path] = std::move(handler);
}

void FakeForge::graphql(const std::string& field, FakeAnswer answer, const std::string& path) {
  std::lock_guard lock(impl_->mutex);
  // The key has to be spelled exactly as `Impl::find` builds it.
  impl_->routes["GRAPHQL " + path + " " + field] = [answer](const FakeRequest&) { return answer; };
}

void FakeForge::cut_next_write(bool read) {
  std::lock_guard lock(impl_->mutex);
  // One cut is pending at most; a second call before the next write replaces the first.
  impl_->cut = read ? Impl::Cut::kRead : Impl::Cut::kUnread;
}

// GraphQL reads are sent by POST as well, so the body decides: `query ...` or `{ ...` is a read,
// `mutation ...` a write. The first characters alone are looked at. A POST whose body holds no
// query text counts as a write.
bool FakeForge::is_write(const FakeRequest& request) {
  if (request.method == "GET" || request.method == "HEAD" || request.method == "OPTIONS") return false;
  auto document = nlohmann::json::parse(request.body, nullptr, false);
  if (!document.is_object() || !document.contains("query") || !document["query"].is_string()) return true;
  const std::string query = document["query"];
  return !(query.starts_with("query") || query.starts_with("{"));
}

std::vector<FakeRequest> FakeForge::requests() const {
  // Returns a copy, so a test can walk through it while requests still arrive.
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

void FakeForge::clear_log() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
}

FakeForge& FakeForge::foreign() {
  // Built on first use with its own ports, routes and log but the same certificates. No lock is
  // taken, so the first call must come from one thread.
  if (!foreign_) foreign_ = std::make_unique<FakeForge>();
  return *foreign_;
}

}  // namespace q7::test
