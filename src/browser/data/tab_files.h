// The saved state of tabs on disk: `<id>.json` (the saved tab record), `<id>.state` (the web view's own
// state bytes) and `<id>.jpg` (a picture of the page) in the browser's `tabstate` folder.
//
// Only tab ids ("bt" and 14 hexadecimal digits) ever become file names. Files are written atomically and
// owner-only into an owner-only folder. Blocking; run on the blocking pool. Threads: any.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "browser/data/records.h"
#include "util/error.h"

namespace q7::browser {

inline constexpr size_t kMaxStateBytes = 8 * 1024 * 1024;

std::optional<std::filesystem::path> tab_state_path(const std::filesystem::path& folder, std::string_view id,
                                                    std::string_view extension);
/// Nothing for a clean session. `.state` only for 1 byte to 8 MiB and never when it holds an address whose
/// sign-in carries a password (an older one is then removed), `.jpg` only when not empty, `.json` last, its
/// address without a password.
/// Error "not a tab id" for a bad id; the first write failure otherwise.
Result<void> write_tab_state(const std::filesystem::path& folder, const SavedTab& record,
                             const std::optional<std::string>& state_bytes, const std::optional<std::string>& picture);
/// None when the id is not a tab id, the file is missing or unreadable, or it names another id.
std::optional<SavedTab> read_tab_state(const std::filesystem::path& folder, std::string_view id);
std::optional<std::string> read_tab_view_state(const std::filesystem::path& folder, std::string_view id);
/// Removes the three files; missing files and failures are ignored.
void delete_tab_state(const std::filesystem::path& folder, std::string_view id);
/// Removes the files of every saved tab of `session` (open or closed) whose id is not in `keep`: what a
/// session's removal or clearing leaves of its pages. Answers the removed ids.
std::vector<std::string> delete_session_tab_states(const std::filesystem::path& folder, const SessionSpec& session,
                                                   const std::vector<std::string>& keep);
/// Rewrites a saved record as a closed tab's: `closedAt`, the agent flag and the place it had (only `<id>.json`
/// is rewritten). False when there is none.
bool record_tab_closing(const std::filesystem::path& folder, std::string_view id, uint64_t closed_at,
                        const SavedTab& place);

/// A saved tab older than this (its latest time) is deleted at start-up.
inline constexpr uint64_t kSavedTabLifetimeMs = 7'776'000'000;
/// How many closed tabs survive a pruning.
inline constexpr size_t kClosedTabsKept = 20;
/// Deletes the files of unreadable and expired saved tabs and of closed tabs beyond the 20 most recently
/// closed; answers the deleted ids (unreadable and expired first). Files not named after a tab id stay.
std::vector<std::string> prune_tabstate_folder(const std::filesystem::path& folder, uint64_t now);

/// The saved tabs of the folder that carry a closing time, newest first (equal times in listing order), at most
/// 20. Unreadable files are skipped; a folder that cannot be read gives none.
std::vector<SavedTab> list_closed_tabs(const std::filesystem::path& folder);
/// One item of the recently closed tabs: id, url, title, favicon (or null), session, closedAt (or null), and
/// pinned (only when true), view, index, group and closedBy (only when recorded).
Json closed_tab_item_to_value(const SavedTab& tab);

}  // namespace q7::browser
