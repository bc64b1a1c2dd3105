#include "assets/media_server.h"

#include <httplib.h>
#include <sodium.h>

#include <cstdlib>
#include <optional>
#include <thread>
#include <utility>

#include "assets/asset_scheme.h"

namespace q7 {
namespace {

std::string random_token() {
  if (sodium_init() < 0) std::abort();  // the generator cannot be used at all
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  char hex[2 * sizeof bytes + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return hex;
}

std::string encode_label(std::string_view label) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : label) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                 c == '.';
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
  auto window = percent_decode(target.substr(0, slash));
  if (!window || window->empty()) return std::nullopt;
  return MediaAddress{std::move(*window), std::string(target.substr(slash + 1))};
}

void answer(const MediaServer::RootsOf& roots, std::string_view token, const httplib::Request& req,
            httplib::Response& res) {
  // The answer below is already the asked range; cpp-httplib would cut the body by the request's Range once more
  // after this handler returns.
  const_cast<httplib::Request&>(req).ranges.clear();
  auto address = read_media_address(req.target, token);
  if (!address) {
    res.status = 404;
    return;
  }
  SchemeRequest request{address->window, req.method, "q7asset://localhost/" + address->path, {}};
  for (const auto& [name, value] : req.headers) request.headers.emplace_back(name, value);
  SchemeResponse response = serve_asset(roots(address->window), read_asset_request(request));
  res.status = response.status;
  for (const auto& [name, value] : response.headers) res.set_header(name.c_str(), value);
  res.body = std::move(response.body);
}

}  // namespace

struct MediaServer::Running {
  httplib::Server server;
  int port = 0;
  std::thread thread;
};

MediaServer::MediaServer(RootsOf roots) : roots_(std::move(roots)), token_(random_token()) {}

MediaServer::~MediaServer() {
  if (!running_) return;
  running_->server.stop();
  if (running_->thread.joinable()) running_->thread.join();
}

std::expected<std::string, std::string> MediaServer::base_for(std::string_view window) {
  std::lock_guard lock(start_lock_);
  if (!running_) {
    auto running = std::make_unique<Running>();
    running->server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { answer(roots_, token_, req, res); });
    running->port = running->server.bind_to_any_port("127.0.0.1");
    if (running->port <= 0) return std::unexpected("cannot start the media server: no loopback port is free");
    running->thread = std::thread([server = &running->server] { server->listen_after_bind(); });
    running_ = std::move(running);
  }
  return "http://127.0.0.1:" + std::to_string(running_->port) + "/" + token_ + "/" + encode_label(window) + "/";
}

}  // namespace q7
