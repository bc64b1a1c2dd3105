// Control tokens: who may drive q7 through the control endpoint.
//
// Every token that is valid right now is in one TokenMap, shared by the server and all connections. A client
// proves it holds one with `hello`; the connection looks its token up again before every later request, so a
// revoked token stops working at once.
//
// Threads: every TokenMap operation may run on any thread; each holds the map's own lock for its walk only.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/protocol.h"
#include "util/mutex.h"

namespace q7::control {

/// Who holds a token.
struct ControlTokenEntry {
  std::optional<std::string> window;  // the window that started the terminal
  std::optional<std::string> pty;
  bool external = false;  // the token published in endpoint.json for agents outside q7's terminals

  bool operator==(const ControlTokenEntry&) const = default;
};

class TokenMap {
 public:
  /// Stores `entry` under `token`, replacing the token's earlier entry.
  void register_token(const std::string& token, ControlTokenEntry entry);
  /// Removes the token when present.
  void revoke(const std::string& token);
  /// Removes every token.
  void clear();
  /// Removes every entry whose external flag is set.
  void revoke_external();
  /// Removes every entry for which `doomed` answers true; `doomed` runs under the map's lock (it may take locks
  /// that come after it, such as the terminal table's, never the map's own).
  void revoke_where(const std::function<bool(const ControlTokenEntry&)>& doomed);
  /// Sets the terminal id of the token's entry; an unknown token is ignored.
  void bind_terminal(const std::string& token, const std::string& terminal_id);
  /// Gives every entry of the terminal `terminal_id` the window label `window`.
  void move_terminal(const std::string& terminal_id, const std::string& window);
  /// A copy of the token's entry. Visits every entry and compares keys of the token's length over their whole
  /// length without an early exit, so the time taken does not tell how much of a guess was right.
  std::optional<ControlTokenEntry> find(std::string_view token) const;
  /// `endpoint_proof` of the challenge with each token published for agents outside q7 (the endpoint.json one).
  std::vector<std::string> external_proofs(std::string_view challenge) const;
  size_t size() const;

 private:
  mutable Mutex mutex_;
  std::map<std::string, ControlTokenEntry, std::less<>> tokens_ Q7_GUARDED_BY(mutex_);
};

/// How a server shows it holds `token` before a client sends it (endpoint.json may name a port another program
/// took since): lower-case hex of HMAC-SHA-256 keyed with the token over "q7 control endpoint\n" + `challenge`.
std::string endpoint_proof(std::string_view token, std::string_view challenge);

/// The longest challenge a server answers.
inline constexpr size_t kMaxChallengeBytes = 128;

/// A fresh token: 32 lowercase hex digits from 16 bytes of the system's cryptographic random source.
/// Fails (closed) with "cannot make a control token: <why>" when the random source is not usable.
std::expected<std::string, std::string> new_control_token();

/// Checks the params of `hello`: "bad hello: <reader error>" (-32602), a protocol newer than ours (-32600),
/// an unknown token (-32001 "invalid q7 control token"). On success the new caller record.
std::expected<ControlCaller, RpcError> check_hello(const Json& params, const TokenMap& tokens);

/// The `result` of a successful hello: {"caller","protocolVersion","server","version"}.
Json hello_answer(const ControlCaller& caller, std::string_view app_version);

}  // namespace q7::control
