// Calls into tabs' pages and frames: the nonce-checked call envelope, its answers, the calls a dialog holds or a
// closing tab ends, and expressions in worlds of their own.
//
// A frame of another site runs its own helper; the host reaches it once its parent's helper has probed it and
// it named itself under the probe. Its answers carry refs of its own document, which are written for the frame
// ("e3" becomes "f2e3") before an agent sees them.
#include "browser/engine/page_calls.h"

#include <algorithm>
#include <atomic>

#include "browser/data/record_io.h"
#include "browser/engine/frame_table.h"
#include "browser/engine/popups.h"
#include "browser/engine/tab_frames.h"
#include "browser/page/page_world.h"
#include "util/runtime.h"

namespace q7::browser {

std::string page_call_script(std::string_view nonce, uint64_t id, std::string_view op, std::string_view args_text) {
  std::string out = "window.__q7agent ? window.__q7agent(";
  append_json_string(out, nonce);
  out += ", " + std::to_string(id) + ", ";
  append_json_string(out, op);
  out += ", ";
  out += args_text;
  out += ") : 'missing'";
  return out;
}

PageCallRequest agent_op_request(std::string tab, std::optional<uint64_t> popup, std::optional<uint32_t> frame,
                                 std::string op, Json args, std::chrono::milliseconds timeout) {
  return PageCallRequest{
      .tab = std::move(tab),
      .popup = popup ? std::optional<uint32_t>(static_cast<uint32_t>(*popup)) : std::nullopt,
      .frame = FrameSelector{frame},
      .timeout = timeout,
      .kind = PageCallKind{.kind = PageCallKind::Kind::kAgentOp, .op = std::move(op), .args = std::move(args)}};
}

namespace {

std::string timed_out_text(std::string_view what, std::chrono::milliseconds timeout) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
  return std::string(what) + " timed out after " + std::to_string(seconds) + "s (the page may still be loading)";
}

// Outside clean sessions an expression in a page's world runs through that frame's password guard, which
// refuses it when it reads or writes a password field or its answer holds a password's value.
std::string guarded_expression(std::string_view expression) {
  std::string_view shell = guarded_eval_template();
  constexpr std::string_view kSpot = "/*__Q7_EXPRESSION__*/";
  auto at = shell.find(kSpot);
  return std::string(shell.substr(0, at)) + std::string(expression) + std::string(shell.substr(at + kSpot.size()));
}

}  // namespace

// A wait on the page's script that an alert, confirm or prompt ends early, for as long as it is in scope.
class PageCalls::DialogWatch {
 public:
  DialogWatch(PageCalls& calls, const std::string& tab, bool popup, std::function<void()> end)
      : calls_(calls), id_(calls.watch_for_dialog(tab, popup, std::move(end))) {}
  ~DialogWatch() { calls_.forget_dialog_wait(id_); }
  DialogWatch(const DialogWatch&) = delete;
  DialogWatch& operator=(const DialogWatch&) = delete;

 private:
  PageCalls& calls_;
  uint64_t id_;
};

// ---- Page calls ----

std::expected<Json, std::string> PageCalls::page_call(const std::string& tab, std::string_view op,
                                                      std::string_view args_text, std::chrono::milliseconds timeout,
                                                      bool want_value) {
  return call_page(tab, op, args_text, timeout, want_value, std::nullopt);
}

std::expected<Json, std::string> PageCalls::TEST_page_call(const std::string& tab, std::string_view op,
                                                           std::string_view args_text,
                                                           std::chrono::milliseconds timeout,
                                                           std::optional<std::string> nonce) {
  return call_page(tab, op, args_text, timeout, true, std::move(nonce));
}

std::expected<Json, std::string> PageCalls::call_page(const std::string& tab, std::string_view op,
                                                      std::string_view args_text, std::chrono::milliseconds timeout,
                                                      bool want_value, std::optional<std::string> nonce_override,
                                                      std::optional<uint32_t> popup) {
  auto slot = std::make_shared<std::promise<CallAnswer>>();
  auto answer = slot->get_future();
  using Immediate = ScriptStart;
  auto immediate = std::make_shared<std::promise<Immediate>>();
  auto started = immediate->get_future();
  uint64_t id = 0;
  std::string nonce;
  {
    auto guard = state_.lock();
    auto own_nonce = host_.call_nonce(tab);
    if (!own_nonce) return std::unexpected(own_nonce.error());
    nonce = nonce_override.value_or(*own_nonce);
    id = ++next_call_id_;
    pending_[id] = PendingCall{tab, std::string(op), slot, popup.has_value(), immediate};
  }
  auto forget = [this, id] {
    auto guard = state_.lock();
    pending_.erase(id);
  };
  auto script = page_call_script(nonce, id, op, args_text);
  // The page runs the operation before it answers the script, so a long operation holds the script's answer:
  // once the main thread has handed the script over, waiting on it is waiting on the page.
  auto handed = std::make_shared<std::atomic<bool>>(false);
  auto start = std::chrono::steady_clock::now();
  auto timed_out = [&] {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
    return std::unexpected(std::string(op) + " timed out after " + std::to_string(seconds) +
                           "s (the page may still be loading)");
  };
  options_.post_main([this, tab, script, immediate, handed, popup, id] {
    handed->store(true);
    // A dialog may have ended the call first; the page's late answer then goes nowhere.
    auto done = [immediate](Immediate result) { answer_once(*immediate, std::move(result)); };
    {
      // The call ended before the page got it (a dialog opened, the page navigated): the page must not act on
      // it later. Its answer is the one it ended with.
      auto guard = state_.lock();
      if (!pending_.contains(id)) {
        guard.unlock();
        done(std::optional<std::string>("\"queued\""));
        return;
      }
    }
    if (popup) {
      // The pop-up's helper carries its tab's channel: the answer comes back as the tab's.
      if (!hooks_.run_popup_script) {
        immediate->set_value(std::unexpected(popups_.refusal(tab, *popup)));
        return;
      }
      hooks_.run_popup_script(tab, *popup, script, done);
      return;
    }
    if (!views_.has_view(tab)) {
      immediate->set_value(std::unexpected("no tab " + tab));
      return;
    }
    views_.run_script(tab, script, done);
  });
  // The main thread never took the script up within its limit, unless it answered, or let go of the answer.
  Immediate ran = std::unexpected(window_timed_out(options_.main_thread_limit));
  auto ready = std::future_status::ready;
  if (started.wait_until(start + std::min(options_.main_thread_limit, timeout)) != ready) {
    if (handed->load() && started.wait_until(start + timeout) != ready) {
      forget();
      return timed_out();
    }
    (void)started.wait_until(start + options_.main_thread_limit);
  }
  if (started.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    try {
      ran = started.get();
    } catch (const std::future_error&) {
      ran = std::unexpected(std::string("main thread dropped the request"));
    }
  }
  if (!ran) {
    forget();
    return std::unexpected(ran.error());
  }
  if (want_value && *ran != std::optional<std::string>("\"queued\"")) {
    forget();
    if (!*ran || (*ran)->empty()) return std::unexpected("the script did not run");
    return std::unexpected("the page did not take the call (" + **ran + ")");
  }
  CallAnswer result = std::unexpected(std::string("the page went away"));
  if (answer.wait_until(std::max(start + timeout, std::chrono::steady_clock::now())) != std::future_status::ready) {
    forget();
    result = timed_out();
  } else {
    try {
      result = answer.get();
    } catch (const std::future_error&) {  // NOLINT(bugprone-empty-catch): a broken promise leaves "the page went away"
    }
  }
  auto guard = state_.lock();
  host_.page_call_ended(tab);
  return result;
}

std::expected<Json, std::string> PageCalls::page_eval_thunk(const std::string& tab, std::string_view expression,
                                                            bool guard, std::chrono::milliseconds timeout) {
  std::string args = "{thunk:function(){return (" + std::string(expression) +
                     "\n);},guard:" + (guard ? "true" : "false") + "}\n//# sourceURL=q7-agent-eval\n";
  return call_page(tab, "evalThunk", args, timeout, true, std::nullopt);
}

std::expected<Json, std::string> PageCalls::page_call_in_frame(const PageCallRequest& request) {
  // While the call runs the document counts as acted on by q7's script, not by the user.
  {
    auto guard = state_.lock();
    host_.own_script_started(request.tab, request.popup);
  }
  auto answer = call_in_frame_or_page(request);
  auto guard = state_.lock();
  host_.own_script_ended(request.tab, request.popup);
  return answer;
}

std::expected<Json, std::string> PageCalls::call_in_frame_or_page(const PageCallRequest& request) {
  if (request.popup) {
    if (!popups_.is_open(request.tab, *request.popup) || !hooks_.run_popup_script) {
      return std::unexpected(popups_.refusal(request.tab, *request.popup));
    }
    // An expression reaches a pop-up's frame through the pop-up's own view; the rest of the page world stays the tab's.
    bool frame_eval = request.frame.frame && request.kind.kind == PageCallKind::Kind::kEval;
    if (request.kind.kind != PageCallKind::Kind::kAgentOp && !frame_eval) {
      return std::unexpected("this is not available in pop-ups in this version of q7 — pass the tab for it");
    }
  }
  if (request.frame.frame) {
    // A frame the page reported is another site's page: its own helper takes the call, where the host can
    // reach it.
    auto number = *request.frame.frame;
    // Every frame up to the page's own document must still be listed: one gone means its children went too.
    if (auto path = frames_.frame_path(request.tab, request.popup, number); !path) return std::unexpected(path.error());
    auto probe = frames_.frame_probe(request.tab, request.popup, number);
    if (!probe) return std::unexpected("frame f" + std::to_string(number) + " is gone — take a new snapshot");
    // A pop-up's view shares its opener tab's scripts and channels, so its frames answer the tab's host too.
    if (!frames_capability_) {
      return std::unexpected(std::string("frames other than the page's own are not available in this version of q7"));
    }
    switch (request.kind.kind) {
      case PageCallKind::Kind::kAgentOp:
        return call_in_frame(request, *probe, number);
      case PageCallKind::Kind::kEval:
        return eval_in_world(request.tab, number, request.kind.expression, true, request.kind.guard, request.timeout,
                             request.popup ? std::optional<uint64_t>(*request.popup) : std::nullopt);
      case PageCallKind::Kind::kContentWorld:
        return std::unexpected(
            std::string("this is not available in this version of q7 (it runs in q7's own content world)"));
    }
  }
  switch (request.kind.kind) {
    case PageCallKind::Kind::kAgentOp:
      return call_page(request.tab, "agent", to_compact(Json{{"args", request.kind.args}, {"op", request.kind.op}}),
                       request.timeout, false, std::nullopt, request.popup);
    case PageCallKind::Kind::kEval:
      return std::unexpected("eval in a frame: frames are not available in this version of q7");
    case PageCallKind::Kind::kContentWorld:
      break;
  }
  return std::unexpected("this is not available in this version of q7 (it runs in q7's own content world)");
}

void PageCalls::end_calls_held_by_dialog(const std::string& tab, bool popup) {
  std::vector<PendingCall> ended;
  std::vector<std::function<void()>> waits;
  {
    auto guard = state_.lock();
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.tab == tab && it->second.popup == popup) {
        ended.push_back(std::move(it->second));
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = dialog_waits_.begin(); it != dialog_waits_.end();) {
      if (it->second.tab == tab && it->second.popup == popup) {
        waits.push_back(std::move(it->second.end));
        it = dialog_waits_.erase(it);
      } else {
        ++it;
      }
    }
  }
  const std::string error(kPageDialogOpened);
  for (auto& call : ended) {
    call.slot->set_value(std::unexpected(error));
    // The script may have answered already ("queued"); then only the page's answer was still to come.
    if (call.started) answer_once(*call.started, ScriptStart(std::unexpected(error)));
  }
  for (auto& end : waits) end();
}

uint64_t PageCalls::watch_for_dialog(const std::string& tab, bool popup, std::function<void()> end) {
  auto guard = state_.lock();
  auto id = ++next_call_id_;
  dialog_waits_[id] = DialogWait{tab, popup, std::move(end)};
  return id;
}

void PageCalls::forget_dialog_wait(uint64_t id) {
  auto guard = state_.lock();
  dialog_waits_.erase(id);
}

void PageCalls::end_calls(const std::string& tab, const std::string& error) {
  std::vector<std::shared_ptr<std::promise<CallAnswer>>> ended;
  {
    auto guard = state_.lock();
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.tab == tab) {
        ended.push_back(it->second.slot);
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& slot : ended) slot->set_value(std::unexpected(error));
}

// ---- Frames of another site and worlds of their own ----

std::expected<Json, std::string> PageCalls::call_in_frame(const PageCallRequest& request, const std::string& probe,
                                                          uint32_t number) {
  const auto& tab = request.tab;
  if (!frames_.wait_frame_answer(tab, probe, std::chrono::steady_clock::now() + kFrameAnswerWait)) {
    return std::unexpected("frame f" + std::to_string(number) +
                           " did not answer — it may still be loading, or block scripts; take a new snapshot");
  }
  auto call = to_compact(Json{{"op", "agent"}, {"args", {{"args", request.kind.args}, {"op", request.kind.op}}}});
  using Reply = std::expected<std::string, std::string>;
  auto slot = std::make_shared<std::promise<Reply>>();
  auto reply = slot->get_future();
  DialogWatch watch(*this, tab, false,
                    [slot] { answer_once(*slot, Reply(std::unexpected(std::string(kPageDialogOpened)))); });
  options_.post_main([this, tab, probe, call, slot] {
    views_.call_frame(tab, probe, call, [slot](Reply r) { answer_once(*slot, std::move(r)); });
  });
  if (reply.wait_for(request.timeout) != std::future_status::ready) {
    return std::unexpected(timed_out_text(request.kind.op, request.timeout));
  }
  auto text = reply.get();
  if (!text) return std::unexpected(text.error());
  auto envelope = parse_json(*text);
  if (!envelope || !envelope->is_object()) return std::unexpected(std::string("the frame's answer could not be read"));
  if ((*envelope)["ok"] != true) {
    auto error = (*envelope)["error"].is_string() ? (*envelope)["error"].get<std::string>() : std::string("failed");
    return std::unexpected(prefix_frame_refs_in_text(error, number));
  }
  {
    auto guard = state_.lock();
    host_.page_call_ended(tab);
  }
  return frame_answer_refs((*envelope)["value"], number);
}

std::expected<Json, std::string> PageCalls::eval_in_world(const std::string& tab, std::optional<uint32_t> frame,
                                                          std::string_view expression, bool page_world, bool guard,
                                                          std::chrono::milliseconds timeout,
                                                          std::optional<uint64_t> popup) {
  if (!frames_capability_) {
    return std::unexpected(std::string("isolated worlds are not available in this version of q7"));
  }
  if (popup) {
    if (!frame) return std::unexpected(std::string("a pop-up's own page runs expressions in its page world"));
    if (!popups_.is_open(tab, *popup) || !hooks_.run_popup_frame_eval)
      return std::unexpected(popups_.refusal(tab, *popup));
  }
  std::optional<std::string> probe;
  if (frame) {
    probe = frames_.frame_probe(tab, popup, *frame);
    if (!probe) return std::unexpected("frame f" + std::to_string(*frame) + " is gone — take a new snapshot");
    if (!frames_.wait_frame_answer(tab, *probe, std::chrono::steady_clock::now() + kFrameAnswerWait)) {
      return std::unexpected("frame f" + std::to_string(*frame) +
                             " did not answer — it may still be loading, or block scripts; take a new snapshot");
    }
  }
  using Reply = std::expected<std::optional<std::string>, std::string>;
  auto slot = std::make_shared<std::promise<Reply>>();
  auto reply = slot->get_future();
  DialogWatch watch(*this, tab, popup.has_value(),
                    [slot] { answer_once(*slot, Reply(std::unexpected(std::string(kPageDialogOpened)))); });
  std::string source = page_world && guard ? guarded_expression(expression) : std::string(expression);
  options_.post_main([this, tab, probe, popup, expression = std::move(source), page_world, slot] {
    auto answer = [slot](Reply r) { answer_once(*slot, std::move(r)); };
    if (!popup) return views_.evaluate_in_world(tab, probe, expression, page_world, std::move(answer));
    // A pop-up's frames named themselves on their tab's channel; the pop-up's own view reaches them.
    auto place = views_.frame_place(tab, *probe);
    if (!place) return answer(std::unexpected(place.error()));
    hooks_.run_popup_frame_eval(tab, *popup, *place, expression, page_world, std::move(answer));
  });
  if (reply.wait_for(timeout) != std::future_status::ready) return std::unexpected(timed_out_text("eval", timeout));
  auto value = reply.get();
  if (!value) return std::unexpected(value.error());
  // As the page world's eval answers: the value's JSON text, "undefined" for none, cut at 100,000 bytes.
  std::string text = *value ? std::move(**value) : std::string("undefined");
  if (text.size() > 100000) text.resize(100000);
  return Json{{"result", std::move(text)}};
}

std::shared_ptr<std::promise<CallAnswer>> PageCalls::take_call(const std::string& tab, uint64_t id) {
  state_.assert_held();  // the engine's lock
  auto pending = pending_.find(id);
  if (pending == pending_.end() || pending->second.tab != tab) return nullptr;
  auto slot = std::move(pending->second.slot);
  pending_.erase(pending);
  return slot;
}

}  // namespace q7::browser
