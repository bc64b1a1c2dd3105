// An in-memory keychain that records its calls and fails on demand.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "secrets/keychain.h"

namespace q7::test {

class FakeKeychain final : public CredentialStore {
 public:
  std::map<std::string, std::string> entries;
  std::vector<std::string> calls;  // "get k", "set k", "remove k"
  bool locked = false;             // every call fails as kUnavailable
  /// A set of this entry fails as kOther.
  std::optional<std::string> fail_set_of;

  KeychainResult<std::optional<std::string>> get(std::string_view entry) override {
    calls.push_back("get " + std::string(entry));
    if (locked) return std::unexpected(KeychainError::unavailable("locked"));
    auto it = entries.find(std::string(entry));
    if (it == entries.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  KeychainResult<void> set(std::string_view entry, std::string_view text) override {
    calls.push_back("set " + std::string(entry));
    if (locked) return std::unexpected(KeychainError::unavailable("locked"));
    if (fail_set_of && *fail_set_of == entry) {
      return std::unexpected(KeychainError::other("refused"));
    }
    entries[std::string(entry)] = std::string(text);
    return {};
  }
  KeychainResult<void> remove(std::string_view entry) override {
    calls.push_back("remove " + std::string(entry));
    if (locked) return std::unexpected(KeychainError::unavailable("locked"));
    entries.erase(std::string(entry));
    return {};
  }
};

}  // namespace q7::test
