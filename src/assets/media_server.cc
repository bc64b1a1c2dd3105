#include "assets/media_server.h"

#include <sodium.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstdlib>
#include <list>
#include <optional>
#include <thread>
#include <utility>

#include "assets/asset_scheme.h"
#include "util/asio_sockets.h"
#include "util/random.h"
#include "util/text.h"
#include "util/utf8.h"

namespace q7 {
// Named rather than anonymous: the server's running state, a member of an exported class, holds its connections.
namespace media_server_parts {

using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// A request head larger than this is refused.
constexpr size_t kMaxHeadBytes = 16 * 1024;
// Method names are short words of capital letters.
constexpr size_t kMaxMethodBytes = 16;
// An answer's reader must take some of it within this time.
constexpr auto kWriteStall = std::chrono::seconds(60);
constexpr size_t kWriteChunk = 256 * 1024;

std::string random_token() { return random_hex(32); }

std::string encode_label(std::string_view label) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : label) {
    bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

struct MediaAddress {
  std::string window;
  std::string path;  // the q7asset path after its first "/", still encoded
};

// "/<token>/<window>/<path>" with the right token; none otherwise.
std::optional<MediaAddress> read_media_address(std::string_view target, std::string_view token) {
  target = target.substr(0, target.find_first_of("?#"));
  if (!target.starts_with('/')) return std::nullopt;
  target.remove_prefix(1);
  size_t slash = target.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view given = target.substr(0, slash);
  if (given.size() != token.size() || sodium_memcmp(given.data(), token.data(), token.size()) != 0) return std::nullopt;
  target.remove_prefix(slash + 1);
  slash = target.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto window = unescape_raw_bytes(target.substr(0, slash));
  if (!window || window->empty()) return std::nullopt;
  return MediaAddress{std::move(*window), std::string(target.substr(slash + 1))};
}

// ---- request heads ----

enum class Screening { kMore, kRefuse, kToken };

// What the first bytes of a request show about its token. Only the form is judged byte by byte (a method of
// capital letters, " /", lower-case hex digits), which says nothing about the token's value; the value is
// compared once all its digits are in, in constant time.
Screening screen_request(std::string_view head, std::string_view token) {
  size_t i = 0;
  while (i < head.size() && head[i] >= 'A' && head[i] <= 'Z') ++i;
  if (i > kMaxMethodBytes) return Screening::kRefuse;
  if (i == head.size()) return Screening::kMore;
  if (i == 0 || head[i] != ' ') return Screening::kRefuse;
  if (++i == head.size()) return Screening::kMore;
  if (head[i++] != '/') return Screening::kRefuse;
  const size_t start = i;
  for (; i < head.size() && i - start < token.size(); ++i) {
    char c = head[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return Screening::kRefuse;
  }
  if (i - start < token.size()) return Screening::kMore;
  return sodium_memcmp(head.data() + start, token.data(), token.size()) == 0 ? Screening::kToken : Screening::kRefuse;
}

// Where a head ends (after its blank line), or none while it is incomplete.
std::optional<size_t> head_end(std::string_view data) {
  for (size_t nl = data.find('\n'); nl != std::string_view::npos; nl = data.find('\n', nl + 1)) {
    if (nl + 1 < data.size() && data[nl + 1] == '\n') return nl + 2;
    if (nl + 2 < data.size() && data[nl + 1] == '\r' && data[nl + 2] == '\n') return nl + 3;
  }
  return std::nullopt;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

struct RequestHead {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  bool keep_alive = false;
};

// The request line and header fields of a complete head; none when it is malformed.
std::optional<RequestHead> parse_head(std::string_view head) {
  RequestHead out;
  size_t line_end = head.find('\n');
  std::string_view line = trim_line_blanks(head.substr(0, line_end));
  size_t first = line.find(' ');
  size_t last = line.rfind(' ');
  if (first == std::string_view::npos || last == first) return std::nullopt;
  std::string_view version = line.substr(last + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return std::nullopt;
  out.method = line.substr(0, first);
  out.target = line.substr(first + 1, last - first - 1);
  bool keep_alive = version == "HTTP/1.1";
  bool body = false;
  for (size_t from = line_end + 1; from < head.size();) {
    size_t end = head.find('\n', from);
    std::string_view field = head.substr(from, end - from);
    from = end == std::string_view::npos ? head.size() : end + 1;
    if (trim_line_blanks(field).empty()) break;
    size_t colon = field.find(':');
    if (colon == std::string_view::npos || colon == 0 || field.front() == ' ' || field.front() == '\t') {
      return std::nullopt;
    }
    std::string_view name = field.substr(0, colon);
    std::string_view value = trim_line_blanks(field.substr(colon + 1));
    if (equals_ignoring_case(name, "Connection")) {
      if (equals_ignoring_case(value, "close")) keep_alive = false;
      if (equals_ignoring_case(value, "keep-alive")) keep_alive = true;
    }
    // A body is never read: the connection ends after the answer, so its bytes are not taken for a request.
    if (equals_ignoring_case(name, "Transfer-Encoding") ||
        (equals_ignoring_case(name, "Content-Length") && value != "0")) {
      body = true;
    }
    out.headers.emplace_back(name, value);
  }
  out.keep_alive = keep_alive && !body;
  return out;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 413:
      return "Content Too Large";
    case 416:
      return "Range Not Satisfiable";
    case 421:
      return "Misdirected Request";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return status < 500 ? "Error" : "Internal Server Error";
  }
}

std::string answer_head(int status, const std::vector<std::pair<std::string, std::string>>& headers, size_t length,
                        bool keep_alive) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_phrase(status)) + "\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(length) + "\r\n";
  out += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  return out;
}

// Whether the head's one Host field names this server: 127.0.0.1 or localhost with its port. A page reached under
// another name (an address of the attacker's that resolves to 127.0.0.1 later) never gets an answer.
bool names_this_server(const RequestHead& head, int port) {
  const std::string suffix = ":" + std::to_string(port);
  std::optional<std::string_view> host;
  for (const auto& [name, value] : head.headers) {
    if (!equals_ignoring_case(name, "Host")) continue;
    if (host) return false;
    host = value;
  }
  if (!host || !host->ends_with(suffix)) return false;
  std::string_view name = host->substr(0, host->size() - suffix.size());
  return name == "127.0.0.1" || equals_ignoring_case(name, "localhost");
}

SchemeResponse answer_request(const MediaServer::RootsOf& roots, std::string_view token, const RequestHead& head) {
  if (head.method != "GET" && head.method != "HEAD") return {404, {}, {}};
  auto address = read_media_address(head.target, token);
  if (!address) return {404, {}, {}};
  SchemeRequest request{address->window, head.method, "q7asset://localhost/" + address->path, head.headers};
  try {
    return serve_asset(roots(address->window), read_asset_request(request));
  } catch (const std::exception&) {
    return {500, {{"Cache-Control", "no-store"}}, {}};
  }
}

awaitable<SchemeResponse> answer_on_pool(const MediaServer::RootsOf* roots, std::string_view token,
                                         RequestHead request) {
  co_return answer_request(*roots, token, request);
}

// What every connection of one server shares.
struct ServerContext {
  const MediaServer::RootsOf* roots;
  std::string_view token;
  MediaServerLimits limits;
  asio::thread_pool::executor_type files;
  int port = 0;  // the one it listens on, which a request's Host names
};

// One peer's connection: requests read and answered one after the other, each head within the deadline.
class MediaConnection final : public std::enable_shared_from_this<MediaConnection> {
 public:
  MediaConnection(tcp::socket socket, const ServerContext& context)
      : socket_(std::move(socket)), timer_(socket_.get_executor()), context_(context) {}

  void start() {
    deadline_ = Clock::now() + context_.limits.head_deadline;
    asio::co_spawn(socket_.get_executor(), watch(shared_from_this()), asio::detached);
    asio::co_spawn(socket_.get_executor(), serve(shared_from_this()), asio::detached);
  }

  /// Whether a request on it has shown the token.
  bool showed_token() const { return showed_token_; }

  void close() {
    asio::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    timer_.cancel();
  }

 private:
  // The connection ends when its deadline passes; moving the deadline wakes the watch to wait again.
  static awaitable<void> watch(std::shared_ptr<MediaConnection> self) {
    while (self->socket_.is_open()) {
      if (self->deadline_ <= Clock::now()) {
        self->close();
        co_return;
      }
      asio::error_code ec;
      self->timer_.expires_at(self->deadline_);
      co_await self->timer_.async_wait(asio::redirect_error(use_awaitable, ec));
    }
  }

  void set_deadline(Clock::time_point when) {
    deadline_ = when;
    timer_.cancel();
  }

  static awaitable<void> serve(std::shared_ptr<MediaConnection> self) {
    for (;;) {
      self->set_deadline(Clock::now() + self->context_.limits.head_deadline);
      auto head = co_await self->read_head();
      if (!head) break;
      if (!names_this_server(*head, self->context_.port)) {
        co_await self->refuse(421);
        break;
      }
      self->set_deadline(Clock::time_point::max());
      // Files are read on the pool; the answer comes back to this connection's thread. (The work is made
      // before the co_await: g++ 12 destroys temporaries of a co_await expression once too often.)
      auto work = answer_on_pool(self->context_.roots, self->context_.token, *head);
      SchemeResponse response = co_await asio::co_spawn(self->context_.files, std::move(work), use_awaitable);
      bool sent = co_await self->send(std::move(response), head->method == "HEAD", head->keep_alive);
      if (!sent || !head->keep_alive) break;
    }
    self->close();
  }

  // The next request's head; none when the peer left, the head is malformed or the token is missing (those
  // are answered here).
  awaitable<std::optional<RequestHead>> read_head() {
    bool screened = false;
    for (;;) {
      if (!screened) {
        Screening screening = screen_request(buffer_, context_.token);
        if (screening == Screening::kRefuse) {
          co_await refuse(404);
          co_return std::nullopt;
        }
        if (screening == Screening::kToken) {
          screened = true;
          showed_token_ = true;
        }
      }
      if (screened) {
        if (auto end = head_end(buffer_)) {
          auto head = parse_head(std::string_view(buffer_).substr(0, *end));
          buffer_.erase(0, *end);
          if (!head) co_await refuse(400);
          co_return head;
        }
      }
      if (buffer_.size() >= kMaxHeadBytes) {
        co_await refuse(431);
        co_return std::nullopt;
      }
      char chunk[4096];
      size_t room = std::min(sizeof chunk, kMaxHeadBytes - buffer_.size());
      asio::error_code ec;
      size_t n = co_await socket_.async_read_some(asio::buffer(chunk, room), asio::redirect_error(use_awaitable, ec));
      if (ec) co_return std::nullopt;
      buffer_.append(chunk, n);
    }
  }

  awaitable<void> refuse(int status) {
    SchemeResponse answer{status, {}, {}};
    (void)co_await send(std::move(answer), false, false);
  }

  // Writes an answer; false when the peer left or took nothing for `kWriteStall`. (A coroutine takes its
  // arguments by value: a reference could outlive what it names across a suspension.)
  awaitable<bool> send(SchemeResponse response, bool head_only, bool keep_alive) {
    std::string head = answer_head(response.status, response.headers, response.body.size(), keep_alive);
    std::string_view body = head_only ? std::string_view() : std::string_view(response.body);
    asio::error_code ec;
    set_deadline(Clock::now() + kWriteStall);
    co_await asio::async_write(socket_, asio::buffer(head), asio::redirect_error(use_awaitable, ec));
    for (size_t sent = 0; !ec && sent < body.size();) {
      set_deadline(Clock::now() + kWriteStall);
      size_t piece = std::min(kWriteChunk, body.size() - sent);
      co_await asio::async_write(socket_, asio::buffer(body.data() + sent, piece),
                                 asio::redirect_error(use_awaitable, ec));
      sent += piece;
    }
    co_return !ec;
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  Clock::time_point deadline_{};
  ServerContext context_;
  std::string buffer_;
  bool showed_token_ = false;
};

}  // namespace media_server_parts

// The same reach as the anonymous namespace it stands for.
using namespace media_server_parts;

struct MediaServer::Running {
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::thread_pool files{2};
  int port = 0;
  // Connections in the order they came; only the io thread touches it.
  std::list<std::weak_ptr<MediaConnection>> connections;
  std::thread thread;

  // Room for one more connection: at the cap, the oldest one without the token goes. False when every open
  // connection has shown the token.
  bool make_room(size_t cap) {
    connections.remove_if([](const auto& weak) { return weak.expired(); });
    if (connections.size() < cap) return true;
    for (auto it = connections.begin(); it != connections.end(); ++it) {
      auto connection = it->lock();
      if (connection && !connection->showed_token()) {
        connection->close();
        connections.erase(it);
        return true;
      }
    }
    return false;
  }

  awaitable<void> accept(ServerContext context) {
    for (;;) {
      asio::error_code ec;
      auto accepting = accept_closed_on_exec(acceptor, io.get_executor());
      auto accepted = co_await std::move(accepting);
      if (!accepted) {
        if (!acceptor.is_open() || accepted.error() == asio::error::operation_aborted) co_return;
        // Out of descriptors, most likely: wait for some to be given back.
        asio::steady_timer pause(io, std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
        continue;
      }
      if (!make_room(context.limits.max_connections)) {
        accepted->close(ec);
        continue;
      }
      auto connection = std::make_shared<MediaConnection>(std::move(*accepted), context);
      connections.push_back(connection);
      connection->start();
    }
  }
};

MediaServer::MediaServer(RootsOf roots, MediaServerLimits limits)
    : roots_(std::move(roots)), limits_(limits), token_(random_token()) {}

MediaServer::~MediaServer() {
  if (!running_) return;
  running_->io.stop();
  if (running_->thread.joinable()) running_->thread.join();
  running_->files.stop();
  running_->files.join();
}

std::expected<std::string, std::string> MediaServer::base_for(std::string_view window) {
  MutexLock lock(start_lock_);
  if (!running_) {
    auto running = std::make_unique<Running>();
    asio::error_code ec;
    tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
    ec = listen_closed_on_exec(running->acceptor, loopback);
    if (ec) return std::unexpected("cannot start the media server: " + ec.message());
    running->port = running->acceptor.local_endpoint().port();
    ServerContext context{&roots_, token_, limits_, running->files.get_executor(), running->port};
    asio::co_spawn(running->io, running->accept(context), asio::detached);
    running->thread = std::thread([io = &running->io] { io->run(); });
    running_ = std::move(running);
  }
  return "http://127.0.0.1:" + std::to_string(running_->port) + "/" + token_ + "/" + encode_label(window) + "/";
}

}  // namespace q7
