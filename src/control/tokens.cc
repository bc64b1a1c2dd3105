#include "control/tokens.h"

#include <sodium.h>

#include "util/base64.h"
#include "util/text.h"

namespace q7::control {
namespace {

// Constant-time comparison of two texts of the same length.
bool same_bytes(std::string_view a, std::string_view b) {
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text, size_t max_chars) {
  if (!text) return std::nullopt;
  std::string trimmed(trim_unicode_space(*text));
  if (trimmed.empty()) return std::nullopt;
  return first_chars(trimmed, max_chars);
}

}  // namespace

void TokenMap::register_token(const std::string& token, ControlTokenEntry entry) {
  MutexLock lock(mutex_);
  tokens_.insert_or_assign(token, std::move(entry));
}

void TokenMap::revoke(const std::string& token) {
  MutexLock lock(mutex_);
  tokens_.erase(token);
}

void TokenMap::clear() {
  MutexLock lock(mutex_);
  tokens_.clear();
}

void TokenMap::revoke_external() {
  MutexLock lock(mutex_);
  std::erase_if(tokens_, [](const auto& item) { return item.second.external; });
}

void TokenMap::revoke_where(const std::function<bool(const ControlTokenEntry&)>& doomed) {
  MutexLock lock(mutex_);
  std::erase_if(tokens_, [&](const auto& item) { return doomed(item.second); });
}

void TokenMap::bind_terminal(const std::string& token, const std::string& terminal_id) {
  MutexLock lock(mutex_);
  if (auto it = tokens_.find(token); it != tokens_.end()) it->second.pty = terminal_id;
}

void TokenMap::move_terminal(const std::string& terminal_id, const std::string& window) {
  MutexLock lock(mutex_);
  for (auto& [token, entry] : tokens_) {
    if (entry.pty == terminal_id) entry.window = window;
  }
}

std::optional<ControlTokenEntry> TokenMap::find(std::string_view token) const {
  MutexLock lock(mutex_);
  const ControlTokenEntry* match = nullptr;
  for (const auto& [key, entry] : tokens_) {
    if (key.size() != token.size()) continue;
    if (same_bytes(key, token)) match = &entry;
  }
  if (match == nullptr) return std::nullopt;
  return *match;
}

std::vector<std::string> TokenMap::external_proofs(std::string_view challenge) const {
  MutexLock lock(mutex_);
  std::vector<std::string> proofs;
  for (const auto& [token, entry] : tokens_) {
    if (entry.external) proofs.push_back(endpoint_proof(token, challenge));
  }
  return proofs;
}

size_t TokenMap::size() const {
  MutexLock lock(mutex_);
  return tokens_.size();
}

std::string endpoint_proof(std::string_view token, std::string_view challenge) {
  static constexpr std::string_view kPurpose = "q7 control endpoint\n";
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(token.data()), token.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(kPurpose.data()), kPurpose.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size());
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_final(&state, mac);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(mac), sizeof mac));
}

std::expected<std::string, std::string> new_control_token() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) return std::unexpected("cannot make a control token: the system's random source is not available");
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  std::string token = hex_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  sodium_memzero(bytes, sizeof bytes);
  return token;
}

std::expected<ControlCaller, RpcError> check_hello(const Json& params, const TokenMap& tokens) {
  auto hello = read_hello(params);
  if (!hello) return std::unexpected(rpc_error(code::kInvalidParams, "bad hello: " + hello.error()));
  if (hello->protocol_version && *hello->protocol_version >= 2) {
    return std::unexpected(
        rpc_error(code::kInvalidRequest, "client speaks control protocol " + std::to_string(*hello->protocol_version) +
                                             ", this q7 speaks " + std::to_string(kProtocolVersion) + ": update q7"));
  }
  auto entry = tokens.find(trim_unicode_space(hello->token));
  if (!entry) return std::unexpected(rpc_error(code::kNotAdmitted, "invalid q7 control token"));
  ControlCaller caller;
  caller.window = entry->window;
  caller.pty = entry->pty;
  caller.client = trimmed_or_none(hello->client, 80);
  caller.role = trimmed_or_none(hello->role, 40);
  caller.kind = entry->external ? CallerKind::kExternal : CallerKind::kTerminal;
  return caller;
}

Json hello_answer(const ControlCaller& caller, std::string_view app_version) {
  Json out = Json::object();
  out["caller"] = write_client_info(caller);
  out["protocolVersion"] = kProtocolVersion;
  out["server"] = "q7";
  out["version"] = app_version;
  return out;
}

}  // namespace q7::control
