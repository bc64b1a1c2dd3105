// The records the engine takes and answers: page calls and the frame they run in, opening, closing and showing
// tabs, a tab's hidden agent hold, pop-up windows of tabs, the system's memory figures, the risks of a reload,
// links to open and where they went, and the ids and the call line of the page channel. Plain values; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/data/state.h"
#include "browser/engine/tab_host.h"
#include "util/json.h"

namespace q7::browser {

/// An icon address a tab may show: trimmed http(s) of at most 2048 bytes, or data:image/ of at most 65536.
std::optional<std::string> accept_icon_address(std::string_view href);

/// Which frame a page call runs in: the page's own (main) frame, or frame number n of the tab's frame table.
struct FrameSelector {
  std::optional<uint32_t> frame;  // none: the main frame
};

/// What a page call asks for: an op of the agent page model, an expression, or an op of q7's own content world.
struct PageCallKind {
  enum class Kind { kAgentOp, kEval, kContentWorld };
  Kind kind = Kind::kAgentOp;
  std::string op;
  Json args = Json::object();
  std::string expression;
  bool guard = false;
  std::string script;
};

struct PageCallRequest {
  std::string tab;
  std::optional<uint32_t> popup;
  FrameSelector frame;
  std::chrono::milliseconds timeout{10000};
  PageCallKind kind;
};
/// A call of the page model's op `op` in frame `frame` (none: the top document) of the tab, or of its pop-up.
PageCallRequest agent_op_request(std::string tab, std::optional<uint64_t> popup, std::optional<uint32_t> frame,
                                 std::string op, Json args, std::chrono::milliseconds timeout);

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

/// Page-call time-outs and the texts the engine answers with.
inline constexpr std::string_view kCrashText = "the page crashed — browser.reload loads it again";
/// A page call ended early because the page opened an alert, confirm or prompt: the page's script stays held
/// until the dialog is answered, so its answer cannot come before then. The agent's action answers the dialog.
inline constexpr std::string_view kPageDialogOpened = "the page opened a dialog and waits for its answer";

/// The system's side of the memory report.
struct SystemFigures {
  uint64_t ram = 0;  // physical memory, bytes
  uint64_t q7 = 0;   // q7's own footprint, bytes
  std::string pressure = "normal";
};

/// What loading the tab's page again would cost the user: text typed and not sent (in the page or one of its
/// frames), and whether the page answers a form it posted (a reload would post it again).
struct ReloadRisks {
  bool unsent_text = false;
  bool form_result = false;
};

/// "bt" and 14 lowercase hexadecimal digits from the OS random source.
std::string new_tab_id();
/// 32 lowercase hexadecimal digits from the OS random source.
std::string new_page_nonce();
/// The line that calls the page helper: window.__q7agent ? window.__q7agent(<nonce>, <id>, <op>, <args>) : 'missing'.
std::string page_call_script(std::string_view nonce, uint64_t id, std::string_view op, std::string_view args_text);

}  // namespace q7::browser
