// The CI checks of a pull request's head as every host's reader leaves them: where a check's link may lead
// (a link on the code host is kept, a link elsewhere is named by its host alone) and the order they are shown in.
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "forge/core/host_records.h"

namespace q7::forge {

struct CheckLink {
  std::optional<std::string> url;       // a link on the code host itself
  std::optional<std::string> external;  // the host name of a link elsewhere
  bool operator==(const CheckLink&) const = default;
};
CheckLink classify_check_link(std::string_view host, const std::optional<std::string>& link);
/// Failures first, then pending, cancelled, neutral, skipped and the rest; each group by lower-cased name.
bool check_run_less(const CheckRun& a, const CheckRun& b);

}  // namespace q7::forge
