// Audio and video of the local-file scheme over loopback HTTP.
//
// WebKitGTK's media player (GStreamer) loads only http(s), blob and data addresses, so a `<video>` or `<audio>`
// whose source is q7asset never plays. The interface rewrites such sources to this server (ui/early.js), which
// answers exactly as the scheme does: the same request reading, path checks, window projects and grants, ranges
// and headers (`serve_asset`). Nothing else is served: no listing, no other methods than GET and HEAD.
//
// Addresses: http://127.0.0.1:<port>/<token>/<window>/<the q7asset path, still percent-encoded>. The token is 32
// random bytes (hex) made once per run and compared in constant time; the window label is percent-encoded. Other
// programs of the machine can reach the port, so the token is what keeps them (and web pages in browser tabs)
// out. A wrong token, a malformed address or a label no window has answers 404 with an empty body. A request whose
// one Host field is not 127.0.0.1:<port> or localhost:<port> (a page that reached the port under a name of its own,
// rebound to the loopback address) answers 421 with an empty body before any file is looked at.
//
// The server is bound to 127.0.0.1 on a port the system picks, started on the first `base_for` and stopped by the
// destructor.
//
// Any local program can connect, so no peer may hold the server: connections are served asynchronously on one
// thread (a peer that sends or reads slowly costs a socket and a small buffer, never a thread); a request head
// must arrive whole within `head_deadline`, counted from the connection or the end of the previous answer; a
// request whose first bytes cannot lead to the token (a method, " /", then 64 lower-case hex digits) is answered
// 404 and closed as soon as those bytes show it, and the 64 digits are compared once all are in, so the moment of
// a refusal tells nothing about the token. At `max_connections`, a new connection closes the oldest one that has
// not shown the token. An answer whose reader takes nothing for a minute is dropped. Files are read on a pool of
// two threads.
//
// Threads: `base_for` from any thread (a lock guards the start); requests are answered on the server's own
// threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/mutex.h"

namespace q7 {

/// How long and how many peers the media server waits for.
struct MediaServerLimits {
  /// The time a request head has to arrive whole.
  std::chrono::milliseconds head_deadline{10000};
  /// Open connections at most.
  size_t max_connections = 128;
};

class MediaServer {
 public:
  /// The canonical roots and granted files a window may load from (`asset_roots`).
  using RootsOf = std::function<std::vector<std::filesystem::path>(std::string_view window)>;

  explicit MediaServer(RootsOf roots, MediaServerLimits limits = {});
  ~MediaServer();
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  /// "http://127.0.0.1:<port>/<token>/<window>/", to which a page appends a q7asset address's path without its
  /// first "/". Starts the server on the first call. Error: "cannot start the media server: <why>".
  std::expected<std::string, std::string> base_for(std::string_view window);

 private:
  struct Running;
  RootsOf roots_;
  MediaServerLimits limits_;
  std::string token_;
  Mutex start_lock_;
  std::unique_ptr<Running> running_ Q7_GUARDED_BY(start_lock_);
};

}  // namespace q7
