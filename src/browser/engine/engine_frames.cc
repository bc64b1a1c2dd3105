// Calls into the frames of another site, and expressions in worlds of their own.
//
// A frame of another site runs its own helper; the host reaches it once its parent's helper has probed it and
// it named itself under the probe. Its answers carry refs of its own document, which are written for the frame
// ("e3" becomes "f2e3") before an agent sees them.
#include <future>
#include <thread>

#include "browser/engine/engine.h"
#include "browser/engine/engine_internal.h"
#include "browser/engine/frame_table.h"

namespace q7::browser {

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
  return "(function () {\n"
         "  var g = window.__q7pw;\n"
         "  if (!g) throw new Error('this page has no password guard yet (it loaded before q7 added it) \u2014 reload "
         "the tab, then eval again');\n"
         "  var run = g.run(function () { return (" +
         std::string(expression) +
         "\n); });\n"
         "  return Promise.resolve(run.value).then(function (r) {\n"
         "    var t;\n"
         "    try { t = JSON.stringify(r); } catch (e) { t = String(r); }\n"
         "    run.finish(t === undefined ? 'undefined' : t);\n"
         "    return r;\n"
         "  }, function (e) { run.finish(''); throw e; });\n"
         "})()";
}

// The first value stands; a later one (the page's answer after a dialog ended the wait) goes nowhere.
template <typename T>
void settle_frame_wait(std::promise<T>& promise, T value) {
  try {
    promise.set_value(std::move(value));
  } catch (const std::future_error&) {
  }
}

}  // namespace

// A wait on the page's script that an alert, confirm or prompt ends early, for as long as it is in scope.
class BrowserEngine::DialogWatch {
 public:
  DialogWatch(BrowserEngine& engine, const std::string& tab, bool popup, std::function<void()> end)
      : engine_(engine), id_(engine.watch_for_dialog(tab, popup, std::move(end))) {}
  ~DialogWatch() { engine_.forget_dialog_wait(id_); }
  DialogWatch(const DialogWatch&) = delete;
  DialogWatch& operator=(const DialogWatch&) = delete;

 private:
  BrowserEngine& engine_;
  uint64_t id_;
};

void BrowserEngine::ServiceHosts::ask_frame_answered(const std::string& tab, const std::string& probe,
                                                     std::function<void(bool)> done) {
  engine_.options_.post_main(
      [this, tab, probe, done = std::move(done)] { done(engine_.host_.frame_answered(tab, probe)); });
}

std::expected<Json, std::string> BrowserEngine::call_in_frame(const PageCallRequest& request, const std::string& probe,
                                                              uint32_t number) {
  const auto& tab = request.tab;
  if (!frames_->wait_frame_answer(tab, probe, std::chrono::steady_clock::now() + kFrameAnswerWait)) {
    return std::unexpected("frame f" + std::to_string(number) +
                           " did not answer — it may still be loading, or block scripts; take a new snapshot");
  }
  auto call = to_compact(Json{{"op", "agent"}, {"args", {{"args", request.kind.args}, {"op", request.kind.op}}}});
  using Reply = std::expected<std::string, std::string>;
  auto slot = std::make_shared<std::promise<Reply>>();
  auto reply = slot->get_future();
  DialogWatch watch(*this, tab, false,
                    [slot] { settle_frame_wait(*slot, Reply(std::unexpected(std::string(kPageDialogOpened)))); });
  options_.post_main([this, tab, probe, call, slot] {
    host_.call_frame(tab, probe, call, [slot](Reply r) {
      try {
        slot->set_value(std::move(r));
      } catch (const std::future_error&) {
        // answered twice: the first answer stands
      }
    });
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
    if (auto it = tables_->tabs.find(tab); it != tables_->tabs.end()) it->second.last_page_call_at = now_ms();
  }
  return frame_answer_refs((*envelope)["value"], number);
}

std::expected<Json, std::string> BrowserEngine::eval_in_world(const std::string& tab, std::optional<uint32_t> frame,
                                                              std::string_view expression, bool page_world, bool guard,
                                                              std::chrono::milliseconds timeout,
                                                              std::optional<uint64_t> popup) {
  if (!capabilities_.frames) {
    return std::unexpected(std::string("isolated worlds are not available in this version of q7"));
  }
  if (popup) {
    if (!frame) return std::unexpected(std::string("a pop-up's own page runs expressions in its page world"));
    if (!popups_->is_open(tab, *popup) || !app_hooks_.run_popup_frame_eval)
      return std::unexpected(popups_->refusal(tab, *popup));
  }
  std::optional<std::string> probe;
  if (frame) {
    probe = frames_->frame_probe(tab, popup, *frame);
    if (!probe) return std::unexpected("frame f" + std::to_string(*frame) + " is gone — take a new snapshot");
    if (!frames_->wait_frame_answer(tab, *probe, std::chrono::steady_clock::now() + kFrameAnswerWait)) {
      return std::unexpected("frame f" + std::to_string(*frame) +
                             " did not answer — it may still be loading, or block scripts; take a new snapshot");
    }
  }
  using Reply = std::expected<std::optional<std::string>, std::string>;
  auto slot = std::make_shared<std::promise<Reply>>();
  auto reply = slot->get_future();
  DialogWatch watch(*this, tab, popup.has_value(),
                    [slot] { settle_frame_wait(*slot, Reply(std::unexpected(std::string(kPageDialogOpened)))); });
  std::string source = page_world && guard ? guarded_expression(expression) : std::string(expression);
  options_.post_main([this, tab, probe, popup, expression = std::move(source), page_world, slot] {
    auto answer = [slot](Reply r) { settle_frame_wait(*slot, std::move(r)); };
    if (!popup) return host_.evaluate_in_world(tab, probe, expression, page_world, std::move(answer));
    // A pop-up's frames named themselves on their tab's channel; the pop-up's own view reaches them.
    auto place = host_.frame_place(tab, *probe);
    if (!place) return answer(std::unexpected(place.error()));
    app_hooks_.run_popup_frame_eval(tab, *popup, *place, expression, page_world, std::move(answer));
  });
  if (reply.wait_for(timeout) != std::future_status::ready) return std::unexpected(timed_out_text("eval", timeout));
  auto value = reply.get();
  if (!value) return std::unexpected(value.error());
  // As the page world's eval answers: the value's JSON text, "undefined" for none, cut at 100,000 bytes.
  std::string text = *value ? std::move(**value) : std::string("undefined");
  if (text.size() > 100000) text.resize(100000);
  return Json{{"result", std::move(text)}};
}

}  // namespace q7::browser
