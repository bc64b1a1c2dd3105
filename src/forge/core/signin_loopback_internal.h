// The loopback side of a browser sign-in: the random values (state, PKCE verifier and challenge), the reading of
// the redirect that brings the authorization code back, the page the browser shows afterwards, and the one-shot
// HTTP/1.1 receiver on 127.0.0.1 (and ::1 when the system picks the port) that waits for that redirect.
//
// The receiver answers only a GET of "/callback" that carries the sign-in's state; other paths get 404, a
// foreign state 400, and anything that is not a plain GET request line is closed unanswered. Connections are
// served one at a time, each within its own deadline, and the whole wait within another; stray requests never
// end the wait.
// Threads: the pure functions on any thread; `wait_for_callback` blocks its caller for up to the whole limit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/html_escape.h"
#include "util/unique_fd.h"

namespace q7::forge {

/// Base64 with the URL-safe alphabet and no padding.
std::string base64url_encode(std::string_view bytes);
/// `bytes` random bytes from the system's cryptographic source, base64url-encoded (24 give 32 characters).
std::string random_url_token(size_t bytes);
/// The PKCE S256 challenge of a verifier: base64url of the SHA-256 digest of its bytes.
std::string pkce_challenge(std::string_view verifier);

/// True when a query pair "state" of the request target ("/callback?...", form-decoded) equals `state`. The
/// comparison takes the same time wherever the texts differ.
bool callback_state_matches(std::string_view target, std::string_view state);
/// The authorization code of a redirect's target, or the message for the user (state mismatch, the provider's
/// error, a denied access, no code). A later pair of the same name replaces an earlier one.
std::expected<std::string, std::string> read_callback_query(std::string_view target, std::string_view state);
/// The one-line HTML result page with its title ("Signed in" or "Sign-in failed") and its text.
std::string callback_page(std::string_view title, std::string_view text);
/// Writes the HTTP/1.1 answer (status "200 OK" and the like, HTML body) to a connection and shuts its sending
/// side; a peer that already left is no failure. Failure: the system's text.
std::expected<void, std::string> loopback_reply_page(int connection, std::string_view status, std::string_view body);

struct LoopbackReceiver {
  UniqueFd v4;
  /// ::1 on the same port; only when the system chose the port and the bind worked.
  UniqueFd v6;
  uint16_t port = 0;

  /// "http://127.0.0.1:<port>/callback", also when there is an IPv6 listener.
  std::string redirect_uri() const;
};

/// Binds the listeners. A given port must be 1024 or higher and is tried 20 times, 50 ms apart; without one
/// the system picks a free port. Failure: "the port must be 1024 or higher", "cannot open loopback port <port>:
/// <reason>", "cannot open loopback port: <reason>".
std::expected<LoopbackReceiver, std::string> open_loopback_receiver(std::optional<uint16_t> port);

struct CallbackLimits {
  /// For the whole wait, stray connections included.
  std::chrono::milliseconds total{300000};
  /// For one connection to deliver its request head.
  std::chrono::milliseconds per_connection{5000};
};

struct CallbackOutcome {
  enum class Kind { kCode, kFailed, kCancelled };
  Kind kind = Kind::kFailed;
  /// The authorization code, or the failure's text.
  std::string text;
};

/// Serves connections until the redirect with `state` arrives, the limit passes ("Sign-in timed out after 5
/// minutes."), accepting fails ("loopback server failed: <reason>") or `cancel` is set (looked at several
/// times a second). The listeners close when it returns, so connections still queued go unanswered.
CallbackOutcome wait_for_callback(LoopbackReceiver receiver, std::string_view state, const CallbackLimits& limits,
                                  const std::atomic<bool>* cancel);

}  // namespace q7::forge
