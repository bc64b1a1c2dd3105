/*
 * Moves data folders and cookie files kept under the old identifier by renaming them in place,
 * never overwriting. A failed rename is logged and the loop goes on to the next entry.
 */
#include "app/legacy_data.h"

#include <algorithm>
#include <string>

#include "util/error.h"
#include "util/log.h"

namespace q7 {

void migrate_legacy_data(std::vector<std::filesystem::path> bases, std::string_view identifier) {
  std::ranges::sort(bases);
  // `std::unique` drops only neighbouring duplicates, hence the sort before it.
  bases.erase(std::unique(bases.begin(), bases.end()), bases.end());
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> moved;
  for (const auto& base : bases) {
    for (std::string suffix : {"", ".binarycookies"}) {
      auto from = base / (std::string(kLegacyIdentifier) + suffix);
      auto to = base / (std::string(identifier) + suffix);
      std::error_code ec;
      // `symlink_status` does not follow links: a dangling link still counts as present, so it is
      // moved as a source and blocks the move as a target.
      if (!std::filesystem::exists(std::filesystem::symlink_status(from, ec))) continue;
      if (std::filesystem::exists(std::filesystem::symlink_status(to, ec))) continue;
      std::filesystem::rename(from, to, ec);
      if (ec) {
        log("q7: cannot move {} → {}: {}", from.string(), to.string(), system_message(ec.value()));
      } else {
        moved.emplace_back(from, to);
      }
    }
  }
  for (const auto& [from, to] : moved) log("q7: moved {} → {}", from.string(), to.string());
}

}  // namespace q7
