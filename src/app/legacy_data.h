// Moving the data of the application's earlier identifier ("com.q7.desktop") to the current one.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace q7 {

inline constexpr std::string_view kLegacyIdentifier = "com.q7.desktop";

/// In each base folder (ascending, without duplicates) renames "<legacy>" to "<identifier>" and then
/// "<legacy>.binarycookies" to "<identifier>.binarycookies", each only when the source exists and the target
/// does not. Failures are written to standard error as "q7: cannot move <from> → <to>: <error>"; the moves
/// made are reported afterwards, in order, as "q7: moved <from> → <to>".
void migrate_legacy_data(std::vector<std::filesystem::path> bases, std::string_view identifier);

}  // namespace q7
