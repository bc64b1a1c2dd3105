// Semantic versions as the update check compares them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace q7::updates {

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers
  std::string build;                     // build metadata, exact text
};

/// Parses "1.2.3", "1.2.3-beta.1+5" and a leading "v"; none for anything else.
std::optional<SemVer> parse_semver(std::string_view text);

/// Precedence order of semantic versions (build metadata ignored): negative, zero or positive.
int compare_semver(const SemVer& a, const SemVer& b);

/// The rule the check applies: only a strictly newer release is offered (no downgrade, no replay).
bool release_is_newer(const SemVer& running, const SemVer& release);

}  // namespace q7::updates
