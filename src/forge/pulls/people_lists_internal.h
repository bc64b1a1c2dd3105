// The names of a change to a pull request's people lists that a list does not hold yet. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "forge/core/records_internal.h"

namespace q7::forge {

/// Steps through `names` in order, giving a copy of each one that equals none of `present` (ASCII letters
/// compared without regard to case). Neither list is changed; both must outlive the steps.
class NewLogins {
 public:
  NewLogins(const std::vector<std::string>& names, const std::vector<std::string>& present)
      : names_(names), present_(present) {}
  /// The next new name, or none once `names` is used up.
  std::optional<std::string> next_new_login();

 private:
  const std::vector<std::string>& names_;
  const std::vector<std::string>& present_;
  size_t at_ = 0;
};

}  // namespace q7::forge
