/*
 * Runs a flush round before the app exits or a continuation takes over. flush_webviews_then_exit
 * opens the round in QuitState, posts the flush events to the main thread and starts a thread for
 * confirm_quit. That thread collects the answers, adds the texts held for silent windows, and then
 * calls the continuation or asks the user and exits. QuitState allows one round at a time and
 * matches answers by number, so a late answer to an earlier round is ignored.
 */
#include "app/quit.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <system_error>
#include <thread>

#include "app/quit_text.h"
#include "core/headless.h"
#include "shell/shell.h"
#include "util/log.h"

namespace q7 {

void QuitState::mark_ready(const std::string& label) {
  MutexLock lock(mutex_);
  ready_.insert(label);
}

void QuitState::flushed(const std::string& label, uint64_t round, const std::vector<std::string>& unsaved) {
  {
    MutexLock lock(mutex_);
    // The erase doubles as the check that the window is still awaited: a second answer, or one
    // from a window outside the round, erases nothing and adds no texts.
    if (round_ && round_->number == round && round_->pending.erase(label) == 1) {
      round_->answered.insert(label);
      round_->unsaved.insert(round_->unsaved.end(), unsaved.begin(), unsaved.end());
    }
  }
  changed_.notify_all();
}

std::optional<FlushRoundStart> QuitState::round_start() {
  MutexLock lock(mutex_);
  if (round_) return std::nullopt;
  ++rounds_started_;
  round_ = FlushRound{rounds_started_, ready_, {}};
  return FlushRoundStart{rounds_started_, {ready_.begin(), ready_.end()}};
}

void QuitState::round_cancel(uint64_t number) {
  MutexLock lock(mutex_);
  if (round_ && round_->number == number) round_.reset();
}

void QuitState::window_gone(const std::string& label) {
  {
    MutexLock lock(mutex_);
    ready_.erase(label);
    // A window still awaited leaves pending without entering answered, so the set given to
    // unsaved_unanswered does not include it.
    if (round_) round_->pending.erase(label);
  }
  changed_.notify_all();
}

std::vector<std::string> QuitState::round_wait(uint64_t number, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(mutex_);
  auto this_round = [&]() Q7_REQUIRES(mutex_) { return round_ && round_->number == number; };
  // A round that is no longer running also satisfies the wait, and with no ready windows pending
  // is empty from the start. The predicate runs with the lock held, which the thread-safety
  // analysis cannot see from inside the lambda.
  lock.wait_until(changed_, deadline,
                  [&]() Q7_NO_THREAD_SAFETY_ANALYSIS { return !this_round() || round_->pending.empty(); });
  if (!this_round()) return {};
  auto unsaved = round_->unsaved;
  std::ranges::sort(unsaved);
  auto repeats = std::ranges::unique(unsaved);
  unsaved.erase(repeats.begin(), repeats.end());
  return unsaved;
}

std::set<std::string> QuitState::answered(uint64_t number) const {
  MutexLock lock(mutex_);
  if (!round_ || round_->number != number) return {};
  return round_->answered;
}

std::set<std::string> QuitState::ready() const {
  MutexLock lock(mutex_);
  return ready_;
}

std::optional<uint64_t> QuitState::running_round() const {
  MutexLock lock(mutex_);
  if (!round_) return std::nullopt;
  return round_->number;
}

void QuitState::request_exit(bool relaunch) {
  MutexLock lock(mutex_);
  exit_ = true;
  // Once asked for, a relaunch stays: a later request with false does not undo it.
  relaunch_ = relaunch_ || relaunch;
}

bool QuitState::exit_requested() const {
  MutexLock lock(mutex_);
  return exit_;
}

bool QuitState::relaunch_requested() const {
  MutexLock lock(mutex_);
  return relaunch_;
}

QuitFlow::QuitFlow(Shell& shell, std::shared_ptr<QuitState> state, QuitHooks hooks)
    : shell_(shell), state_(std::move(state)), hooks_(std::move(hooks)) {}

bool QuitFlow::flush_webviews_then_exit(AfterFlush after) {
  auto round = state_->round_start();
  if (!round) return false;
  // Window look-ups belong to the main thread; a window that is gone is no longer awaited.
  shell_.run_on_main([self = shared_from_this(), round = *round] {
    for (const auto& label : round.labels) {
      if (self->shell_.has_window(label)) {
        self->shell_.emit_to(label, "app:flush", Json(round.number));
      } else {
        self->state_->window_gone(label);
      }
    }
  });
  // The thread is detached, so the captured self keeps the flow alive until confirm_quit returns.
  // The lambda is mutable so that after can be moved out of it.
  auto finish = [self = shared_from_this(), number = round->number, after = std::move(after)]() mutable {
    pthread_setname_np(pthread_self(), "q7-quit");
    self->confirm_quit(number, std::move(after));
  };
  try {
    std::thread(std::move(finish)).detach();
  } catch (const std::system_error& error) {
    log("q7: cannot start the quit thread: {}", error.what());
    std::abort();
  }
  return true;
}

void QuitFlow::quit_without_asking() {
  if (!flush_webviews_then_exit(QuitRequest{.ask = false})) exit_now(false);
}

void QuitFlow::confirm_quit(uint64_t number, AfterFlush after) {
  // The core's own saves come first: they never depend on the windows' answers.
  if (hooks_.save_browser) hooks_.save_browser();
  auto unsaved = state_->round_wait(number, kFlushWait);
  // A window that did not answer still has the texts the core holds for it.
  if (hooks_.unsaved_unanswered) {
    // answered gives an empty set once the round is cancelled, so this has to come before
    // round_cancel.
    auto held = hooks_.unsaved_unanswered(state_->answered(number));
    unsaved.insert(unsaved.end(), held.begin(), held.end());
    std::ranges::sort(unsaved);
    auto repeats = std::ranges::unique(unsaved);
    unsaved.erase(repeats.begin(), repeats.end());
  }

  if (auto* then = std::get_if<FlushContinuation>(&after)) {
    // Cancelled first, so that the continuation can start a round of its own.
    state_->round_cancel(number);
    if (*then) (*then)(unsaved);
    return;
  }

  bool ask = std::get<QuitRequest>(after).ask;
  auto programs = ask && hooks_.busy_terminal_programs ? hooks_.busy_terminal_programs() : std::vector<std::string>{};
  auto text = ask ? quit_confirmation_text(programs, unsaved) : std::nullopt;
  bool confirmed = true;
  if (text) {
    if (is_headless()) {
      log_headless_skip("the quit confirmation (quitting)");
    } else {
      confirmed = ask_user(*text);
    }
  }
  // The round stays open as long as the question does, so another flush_webviews_then_exit returns
  // false instead of asking twice. After a refusal, ending it here lets the next quit start a new
  // round.
  state_->round_cancel(number);
  if (confirmed) exit_now(false);
}

std::optional<std::vector<std::string>> QuitFlow::flush_and_wait() {
  auto answer = std::make_shared<std::promise<std::vector<std::string>>>();
  auto answered = answer->get_future();
  bool started = flush_webviews_then_exit(
      FlushContinuation([answer](const std::vector<std::string>& unsaved) { answer->set_value(unsaved); }));
  // Waiting here would never end: answer still holds the promise, and the dropped continuation
  // will not fulfil it.
  if (!started) return std::nullopt;
  return answered.get();
}

bool QuitFlow::ask_user(const std::string& text) {
  auto answer = std::make_shared<std::promise<bool>>();
  auto answered = answer->get_future();
  // Capturing this is enough, since the calling thread blocks until the dialog is answered. Called
  // on the main thread, that wait would hold up the very task it waits for.
  shell_.run_on_main([this, answer, text] {
    // The dialog belongs to a window the user is looking at, when there is one.
    std::optional<std::string> parent;
    for (const auto& label : shell_.window_labels()) {
      auto facts = shell_.window_facts(label);
      if (!facts || facts->visible != true || facts->focused != true) continue;
      if (facts->minimized == true) continue;
      parent = label;
      break;
    }
    answer->set_value(shell_.confirm(parent.value_or(""), "Quit q7?", text, "Quit"));
  });
  return answered.get();
}

void QuitFlow::exit_now(bool relaunch) {
  if (hooks_.before_exit) hooks_.before_exit();
  // Recorded before the quit is posted, so the request is already visible when the event loop
  // ends.
  state_->request_exit(relaunch);
  shell_.run_on_main([&shell = shell_] { shell.quit(0); });
}

}  // namespace q7
