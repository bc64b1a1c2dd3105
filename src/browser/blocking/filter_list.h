// Filter lists in Adblock Plus syntax converted into WebKit content-blocker rules.
//
// `parse_filter_list` reads a whole list: comments and headers are ignored, element-hiding filters ("##",
// "#@#") are converted here, network filters go to `compile_network_rule`, and what cannot be converted is
// counted as skipped (conversion never fails). The rules come out in seven groups, concatenated in a fixed
// order because an "ignore-previous-rules" rule only cancels rules placed before it.
// Threads: pure, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace q7::browser {

inline constexpr size_t kMaxFilterRules = 140000;
inline constexpr size_t kMaxPatternBytes = 2048;
inline constexpr size_t kMaxSelectorBytes = 1024;

struct CompiledList {
  std::string json;  // compact array, keys in byte order
  uint64_t rules = 0;
  uint64_t skipped = 0;
};

/// Groups 2 to 7 of the compiled list, each in the order of its filters.
struct RuleGroups {
  std::vector<Json> generichide_exceptions, domain_hiding, elemhide_exceptions, blocking, network_exceptions,
      document_exceptions;
};

struct DomainLists {
  std::vector<std::string> if_domains;      // "*host"
  std::vector<std::string> unless_domains;  // "*host"
};
/// "a.com|~b.a.com" or "a.com,~b.a.com": lower-cased entries; pieces with "*", "/" or non-ASCII are dropped.
DomainLists parse_domain_list(std::string_view text);

/// One network filter (trimmed, non-empty) into one or two rules of one group; false when it is refused.
bool compile_network_rule(std::string_view line, RuleGroups& groups);

CompiledList parse_filter_list(std::string_view text);

/// The built-in tracker and ad list (sixty third-party filters) and its compiled form, parsed once.
std::string_view builtin_filter_text();
const CompiledList& builtin_filter_list();

}  // namespace q7::browser
