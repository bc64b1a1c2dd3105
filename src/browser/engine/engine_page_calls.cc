// `BrowserEngine`'s calls into a tab's pages and frames: the nonce-checked call envelope, its answers,
// and the calls a dialog holds or a closing tab ends.
#include <algorithm>
#include <atomic>

#include "browser/address/address.h"
#include "browser/address/url.h"
#include "browser/data/history.h"
#include "browser/data/record_io.h"
#include "browser/data/settings.h"
#include "browser/engine/dialogs.h"
#include "browser/engine/engine.h"
#include "browser/engine/engine_internal.h"
#include "browser/engine/tab_files.h"
#include "core/clock.h"
#include "util/runtime.h"

namespace q7::browser {

// ---- Page calls ----

std::expected<Json, std::string> BrowserEngine::page_call(const std::string& tab, std::string_view op,
                                                          std::string_view args_text, std::chrono::milliseconds timeout,
                                                          bool want_value) {
  return call_page(tab, op, args_text, timeout, want_value, std::nullopt);
}

std::expected<Json, std::string> BrowserEngine::TEST_page_call(const std::string& tab, std::string_view op,
                                                               std::string_view args_text,
                                                               std::chrono::milliseconds timeout,
                                                               std::optional<std::string> nonce) {
  return call_page(tab, op, args_text, timeout, true, std::move(nonce));
}

std::expected<Json, std::string> BrowserEngine::call_page(const std::string& tab, std::string_view op,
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
    auto it = tables_->tabs.find(tab);
    if (it == tables_->tabs.end()) return std::unexpected("no tab " + tab);
    if (it->second.info.crashed) return std::unexpected(std::string(kCrashText));
    nonce = nonce_override.value_or(it->second.nonce);
    id = ++tables_->next_call_id;
    tables_->pending[id] = PendingCall{tab, std::string(op), slot, popup.has_value(), immediate};
  }
  auto forget = [this, id] {
    auto guard = state_.lock();
    tables_->pending.erase(id);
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
    auto done = [immediate](Immediate result) {
      try {
        immediate->set_value(std::move(result));
      } catch (const std::future_error&) {
        // a dialog ended the call first; the page's late answer goes nowhere
      }
    };
    {
      // The call ended before the page got it (a dialog opened, the page navigated): the page must not act on
      // it later. Its answer is the one it ended with.
      auto guard = state_.lock();
      if (!tables_->pending.contains(id)) {
        guard.unlock();
        done(std::optional<std::string>("\"queued\""));
        return;
      }
    }
    if (popup) {
      // The pop-up's helper carries its tab's channel: the answer comes back as the tab's.
      if (!app_hooks_.run_popup_script) {
        immediate->set_value(std::unexpected(popups_->refusal(tab, *popup)));
        return;
      }
      app_hooks_.run_popup_script(tab, *popup, script, done);
      return;
    }
    if (!host_.has_view(tab)) {
      immediate->set_value(std::unexpected("no tab " + tab));
      return;
    }
    host_.run_script(tab, script, done);
  });
  Immediate ran = std::unexpected(std::string("main thread dropped the request"));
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
    } catch (const std::future_error&) {
    }
  }
  auto guard = state_.lock();
  if (auto it = tables_->tabs.find(tab); it != tables_->tabs.end()) it->second.last_page_call_at = now_ms();
  return result;
}

std::expected<Json, std::string> BrowserEngine::page_eval_thunk(const std::string& tab, std::string_view expression,
                                                                bool guard, std::chrono::milliseconds timeout) {
  std::string args = "{thunk:function(){return (" + std::string(expression) +
                     "\n);},guard:" + (guard ? "true" : "false") + "}\n//# sourceURL=q7-agent-eval\n";
  return call_page(tab, "evalThunk", args, timeout, true, std::nullopt);
}

std::expected<Json, std::string> BrowserEngine::page_call_in_frame(const PageCallRequest& request) {
  // While the call runs the document counts as acted on by q7's script, not by the user.
  {
    auto guard = state_.lock();
    if (auto* activity = script_activity(request.tab, request.popup)) {
      ++activity->running;
      activity->started_at = now_ms();
    }
  }
  auto answer = call_in_frame_or_page(request);
  auto guard = state_.lock();
  if (auto* activity = script_activity(request.tab, request.popup)) {
    if (activity->running > 0) --activity->running;
    activity->ended_at = now_ms();
  }
  return answer;
}

std::expected<Json, std::string> BrowserEngine::call_in_frame_or_page(const PageCallRequest& request) {
  if (request.popup) {
    if (!popups_->is_open(request.tab, *request.popup) || !app_hooks_.run_popup_script) {
      return std::unexpected(popups_->refusal(request.tab, *request.popup));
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
    if (auto path = frames_->frame_path(request.tab, request.popup, number); !path)
      return std::unexpected(path.error());
    auto probe = frames_->frame_probe(request.tab, request.popup, number);
    if (!probe) return std::unexpected("frame f" + std::to_string(number) + " is gone — take a new snapshot");
    // A pop-up's view shares its opener tab's scripts and channels, so its frames answer the tab's host too.
    if (!capabilities_.frames) {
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

void BrowserEngine::end_calls_held_by_dialog(const std::string& tab, bool popup) {
  std::vector<PendingCall> ended;
  std::vector<std::function<void()>> waits;
  {
    auto guard = state_.lock();
    for (auto it = tables_->pending.begin(); it != tables_->pending.end();) {
      if (it->second.tab == tab && it->second.popup == popup) {
        ended.push_back(std::move(it->second));
        it = tables_->pending.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = tables_->dialog_waits.begin(); it != tables_->dialog_waits.end();) {
      if (it->second.tab == tab && it->second.popup == popup) {
        waits.push_back(std::move(it->second.end));
        it = tables_->dialog_waits.erase(it);
      } else {
        ++it;
      }
    }
  }
  const std::string error(kPageDialogOpened);
  for (auto& call : ended) {
    call.slot->set_value(std::unexpected(error));
    // The script may have answered already ("queued"); then only the page's answer was still to come.
    if (call.started) {
      try {
        call.started->set_value(std::unexpected(error));
      } catch (const std::future_error&) {
      }
    }
  }
  for (auto& end : waits) end();
}

uint64_t BrowserEngine::watch_for_dialog(const std::string& tab, bool popup, std::function<void()> end) {
  auto guard = state_.lock();
  auto id = ++tables_->next_call_id;
  tables_->dialog_waits[id] = DialogWait{tab, popup, std::move(end)};
  return id;
}

void BrowserEngine::forget_dialog_wait(uint64_t id) {
  auto guard = state_.lock();
  tables_->dialog_waits.erase(id);
}

void BrowserEngine::end_pending_calls(const std::string& tab, const std::string& error) {
  std::vector<std::shared_ptr<std::promise<CallAnswer>>> ended;
  {
    auto guard = state_.lock();
    for (auto it = tables_->pending.begin(); it != tables_->pending.end();) {
      if (it->second.tab == tab) {
        ended.push_back(it->second.slot);
        it = tables_->pending.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& slot : ended) slot->set_value(std::unexpected(error));
}

}  // namespace q7::browser
