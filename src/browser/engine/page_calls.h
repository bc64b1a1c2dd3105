// Calls into tabs' pages: the page helper's ops sent with the tab's nonce, whose `res` answers the engine hands
// back here (only answers that carry the nonce and come over the isolated channel are taken), agent ops in the
// frames of another site through their own helpers, and expressions run in a page's world or a world of their own.
// A dialog that holds the page's script ends the calls waiting on it. Built by the engine and reached as
// `engine.calls()`; it reaches the views through the tab host on the main thread, the pop-ups and frames through
// their services and the tabs' records through `PageCallHost`.
//
// Threads: the table of waiting calls is guarded by the browser state's mutex; the steps marked REQUIRES run inside
// the engine's own steps. The calls block and must run off the main thread (async commands); the mutex is never held
// across one.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "browser/data/state.h"
#include "browser/engine/engine_options.h"
#include "browser/engine/engine_records.h"
#include "browser/engine/tab_host.h"
#include "util/json.h"

namespace q7::browser {

class Frames;
class Popups;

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

/// A page call ended early because the page opened an alert, confirm or prompt: the page's script stays held
/// until the dialog is answered, so its answer cannot come before then. The agent's action answers the dialog.
inline constexpr std::string_view kPageDialogOpened = "the page opened a dialog and waits for its answer";
/// The line that calls the page helper: window.__q7agent ? window.__q7agent(<nonce>, <id>, <op>, <args>) : 'missing'.
std::string page_call_script(std::string_view nonce, uint64_t id, std::string_view op, std::string_view args_text);

/// What a page call answers: the op's value, or its error.
using CallAnswer = std::expected<Json, std::string>;

/// What page calls ask of the engine's tab records; the engine implements it. REQUIRES: the state's lock.
class PageCallHost {
 public:
  virtual ~PageCallHost() = default;
  /// The nonce the tab's page helper holds. Errors: "no tab <id>", `kCrashText`.
  virtual std::expected<std::string, std::string> call_nonce(const std::string& tab) = 0;
  /// A call into the tab's page ended now: a sleep by hand lets the page settle after it.
  virtual void page_call_ended(const std::string& tab) = 0;
  /// q7's own script starts or stops running in the tab's page (or its pop-up `popup`'s), which the gesture
  /// rules tell from the user's acts.
  virtual void own_script_started(const std::string& tab, std::optional<uint64_t> popup) = 0;
  virtual void own_script_ended(const std::string& tab, std::optional<uint64_t> popup) = 0;
};

class PageCalls {
 public:
  /// `frames_capability`: the host's `frames`. The options and hooks are the engine's.
  PageCalls(BrowserState& state, TabHost& views, PageCallHost& host, const EngineOptions& options,
            const AppTabHooks& hooks, Popups& popups, Frames& frames, bool frames_capability)
      : state_(state),
        views_(views),
        host_(host),
        options_(options),
        hooks_(hooks),
        popups_(popups),
        frames_(frames),
        frames_capability_(frames_capability) {}

  /// Calls `op` in the tab's page helper and waits for its answer. With `want_value` the call line's own value
  /// must be "queued".
  std::expected<Json, std::string> page_call(const std::string& tab, std::string_view op, std::string_view args_text,
                                             std::chrono::milliseconds timeout, bool want_value = true);
  /// Chooses the frame and the kind: only the main frame of a tab takes calls here; an agent op goes to the
  /// page helper as op "agent" with {"args", "op"}. Frames, pop-ups, evaluation in a frame and q7's own content
  /// world are refused with their texts.
  std::expected<Json, std::string> page_call_in_frame(const PageCallRequest& request);
  /// `page_call` of "evalThunk": the expression compiled as part of the call line, so pages whose policy
  /// forbids eval still run it.
  std::expected<Json, std::string> page_eval_thunk(const std::string& tab, std::string_view expression, bool guard,
                                                   std::chrono::milliseconds timeout);
  /// Runs an expression in the tab's main frame or in frame `number` (of the tab's pop-up `popup`, whose view
  /// runs it; a pop-up's main frame is not reached here): in the page's own world (through the frame's password
  /// guard when `guard`), or in a world made for this one call. Answers {result}: the value's JSON text.
  std::expected<Json, std::string> eval_in_world(const std::string& tab, std::optional<uint32_t> frame,
                                                 std::string_view expression, bool page_world, bool guard,
                                                 std::chrono::milliseconds timeout,
                                                 std::optional<uint64_t> popup = std::nullopt);
  /// A page call with a nonce of the caller's choosing (tests of the channel).
  std::expected<Json, std::string> TEST_page_call(const std::string& tab, std::string_view op,
                                                  std::string_view args_text, std::chrono::milliseconds timeout,
                                                  std::optional<std::string> nonce);

  /// Ends the calls waiting on the tab's pages with `error` (the tab closed, crashed or went to sleep).
  void end_calls(const std::string& tab, const std::string& error);
  /// Ends with `kPageDialogOpened` the calls into the tab's own page (or, with `popup`, its pop-ups' pages) that
  /// wait on the page's script, which the dialog now holds.
  void end_calls_held_by_dialog(const std::string& tab, bool popup);
  /// REQUIRES: the state's lock. Takes the waiting call `id` for its answer; none when no call of the tab's waits
  /// under that id.
  std::shared_ptr<std::promise<CallAnswer>> take_call(const std::string& tab, uint64_t id);

 private:
  using ScriptStart = std::expected<std::optional<std::string>, std::string>;
  struct PendingCall {
    std::string tab;
    std::string op;
    std::shared_ptr<std::promise<CallAnswer>> slot;
    // Whether the call went to one of the tab's pop-ups, and the script's own answer, which a dialog that opens
    // meanwhile holds back.
    bool popup = false;
    std::shared_ptr<std::promise<ScriptStart>> started;
  };
  /// A wait on a page's script other than a page call (a frame's call, an expression in a world): a dialog that
  /// holds the script ends it with `end`.
  struct DialogWait {
    std::string tab;
    bool popup = false;
    std::function<void()> end;
  };
  class DialogWatch;

  std::expected<Json, std::string> call_page(const std::string& tab, std::string_view op, std::string_view args_text,
                                             std::chrono::milliseconds timeout, bool want_value,
                                             std::optional<std::string> nonce,
                                             std::optional<uint32_t> popup = std::nullopt);
  /// `page_call_in_frame` without the bookkeeping of q7's calls into the page.
  std::expected<Json, std::string> call_in_frame_or_page(const PageCallRequest& request);
  /// An agent op in frame `number` (probed with `probe`): its answer with the frame's refs written for it.
  std::expected<Json, std::string> call_in_frame(const PageCallRequest& request, const std::string& probe,
                                                 uint32_t number);
  /// Registers `end` to run when a dialog holds the script of the tab's page (or its pop-ups'); the id is for
  /// `forget_dialog_wait`.
  uint64_t watch_for_dialog(const std::string& tab, bool popup, std::function<void()> end);
  void forget_dialog_wait(uint64_t id);

  BrowserState& state_;
  TabHost& views_;
  PageCallHost& host_;
  const EngineOptions& options_;
  const AppTabHooks& hooks_;
  Popups& popups_;
  Frames& frames_;
  bool frames_capability_;
  std::map<uint64_t, PendingCall> pending_ Q7_GUARDED_BY(state_.mutex());
  uint64_t next_call_id_ Q7_GUARDED_BY(state_.mutex()) = 0;
  std::map<uint64_t, DialogWait> dialog_waits_ Q7_GUARDED_BY(state_.mutex());  // by id, from `next_call_id_` too
};

}  // namespace q7::browser
