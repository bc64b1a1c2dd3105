// The window registry the core keeps beside the shell: which windows were focused last (most recent first,
// each label once), start-up data waiting for new windows, and the label counter.
//
// Threads: every member function takes the record's own lock, only to copy or change its fields; never while
// the shell is called or an event is emitted.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"
#include "util/mutex.h"

namespace q7 {

class Shell;

class WindowState {
 public:
  /// Moves `label` to the front of the focus order.
  void focused(const std::string& label);
  /// Removes `label` from the focus order and drops its start-up data.
  void forget(const std::string& label);
  /// The focus order, most recently focused first.
  std::vector<std::string> focus_order() const;
  /// Keeps start-up data for a window until `take_init` fetches it once.
  void put_init(const std::string& label, Json value);
  std::optional<Json> take_init(const std::string& label);
  /// Takes the label counter's value and adds one (0 first): every caller gets its own value.
  uint64_t next_counter();

 private:
  mutable Mutex mutex_;
  std::vector<std::string> focus_order_ Q7_GUARDED_BY(mutex_);
  std::map<std::string, Json> init_ Q7_GUARDED_BY(mutex_);
  uint64_t counter_ Q7_GUARDED_BY(mutex_) = 0;
};

/// The window a second launch brings forward: the most recently focused open window, else "main" when open,
/// else the open label that sorts first; none without windows. Main thread.
std::optional<std::string> second_launch_window(const Shell& shell, const WindowState* state);

/// The window application-level actions go to: the focused window, else the most recently focused open window,
/// else "main" when open, else the open label that sorts first; none without windows. Main thread.
std::optional<std::string> pick_app_window(const Shell& shell, const WindowState* state);

}  // namespace q7
