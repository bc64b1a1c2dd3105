// The records the engine takes and answers: opening, closing and showing tabs, a tab's hidden agent hold, the risks
// of a reload and the ids of tabs and their page channel (page calls' records are in page_calls.h). Plain values;
// any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/data/state.h"
#include "browser/engine/tab_host.h"
#include "util/error.h"
#include "util/json.h"

namespace q7::browser {

/// An icon address a tab may show: trimmed http(s) of at most 2048 bytes, or data:image/ of at most 65536.
std::optional<std::string> accept_icon_address(std::string_view href);

/// What opens a tab (from `browser_tab_open`, restore, links, agents).
struct TabOpenRequest {
  std::optional<SessionSpec> session;
  std::string url;
  std::string opened_by = "user";
  std::optional<std::string> window;
  std::optional<NavScope> scope;
  std::optional<std::string> reuse_id;
  std::optional<std::string> restore_from;
  std::optional<std::string> duplicate_of;
  bool chromeless = false;
  bool asleep = false;
};

/// Where a closed tab sat, for reopening it there.
struct Closing {
  bool pinned = false;
  std::optional<std::string> view;
  std::optional<uint32_t> index;
  std::optional<std::string> group;
  std::optional<std::string> closed_by;
};
/// Drops a `view` or `group` that is not 1 to 64 of [A-Za-z0-9._:-], and a closer other than "user"/"agent".
Closing sanitize_closing(Closing closing);

/// `browser_tab_show`'s record.
struct ShowArgs {
  std::string id;
  std::optional<TabRect> rect;  // only when all four numbers were given
  bool visible = false;
  bool focus = false;
  std::optional<TabRect> clip;
  std::optional<std::string> reason;
};

/// What a tab keeps about the agent's hold that is never shown: the user's answer to a pending hand-off
/// (none: no answer yet; true: Done; false: dismissed).
struct TabAgentHold {
  std::optional<bool> handoff_answer;
  /// Dialogs still open under the one the tab shows, oldest first: the tab's own page and a pop-up of it can each
  /// hold one at once, and the earlier shows again when the later is answered.
  std::vector<PageDialog> dialogs_under;
};

/// What a call into a crashed page answers.
inline constexpr std::string_view kCrashText = "the page crashed — browser.reload loads it again";

/// What loading the tab's page again would cost the user: text typed and not sent (in the page or one of its
/// frames), and whether the page answers a form it posted (a reload would post it again).
struct ReloadRisks {
  bool unsent_text = false;
  bool form_result = false;
};

/// The readers of the records the interface's commands and the agent send (a tab to open, where a closed tab sat,
/// how a tab shows); errors in the record reader's words.
Result<TabOpenRequest> open_args_from_value(const Json& value);
Result<Closing> closing_from_value(const Json& value);
Result<ShowArgs> show_args_from_value(const Json& value);

/// "bt" and 14 lowercase hexadecimal digits from the OS random source.
std::string new_tab_id();
/// 32 lowercase hexadecimal digits from the OS random source.
std::string new_page_nonce();

}  // namespace q7::browser
