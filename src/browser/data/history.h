// The profiles' browsing histories as the engine changes them: marks a profile's history changed, announces
// it with "browser:history" when asked, and writes the changed histories after a delay or at once. Built by
// the engine and reached as `engine.history()`; its delayed write goes through `HistoryHost`.
//
// Threads: any thread; the histories live in the browser state's stores, guarded by its mutex, which is never
// held across the announcement or a write.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "browser/data/state.h"
#include "core/command.h"

namespace q7::browser {

/// What the history asks of the engine; the engine implements it.
class HistoryHost {
 public:
  virtual ~HistoryHost() = default;
  /// Runs `task` on a runtime worker after `delay`, unless the engine is gone by then (or already is).
  virtual void run_later(std::chrono::milliseconds delay, std::function<void()> task) = 0;
};

class History {
 public:
  History(BrowserState& state, std::shared_ptr<EventSink> events, HistoryHost& host,
          std::chrono::milliseconds save_delay)
      : state_(state), events_(std::move(events)), host_(host), save_delay_(save_delay) {}

  /// Marks a profile's history changed (the lock is not held) and schedules the delayed save; with `announce`
  /// also sends "browser:history".
  void changed(const std::string& profile, bool announce);
  /// Writes the changed histories now, without the delay (quit).
  void flush() { state_.flush_history(); }

 private:
  BrowserState& state_;
  std::shared_ptr<EventSink> events_;
  HistoryHost& host_;
  std::chrono::milliseconds save_delay_;
};

}  // namespace q7::browser
