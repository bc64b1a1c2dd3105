/*
 * Gives out the names a people list does not hold yet, one at a time.
 */
#include <algorithm>

#include "forge/core/text_internal.h"
#include "forge/pulls/people_lists_internal.h"

namespace q7::forge {

std::optional<std::string> NewLogins::next_new_login() {
  while (at_ < names_.size()) {
    // Advances past held names too, so none is tested twice.
    const std::string& name = names_[at_++];
    std::string lowered = ascii_lower(name);
    bool held = std::ranges::any_of(present_, [&](const std::string& login) { return ascii_lower(login) == lowered; });
    if (!held) return name;
  }
  return std::nullopt;
}

}  // namespace q7::forge
