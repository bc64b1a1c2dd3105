/*
 * Keeps the focus order, start-up data and label counter under one lock, and picks target windows
 * from them. The pickers work on copies, so a label in the focus order may belong to a closed
 * window and is used only if the shell still lists it as open.
 */
#include "app/window_state.h"

#include <algorithm>

#include "shell/shell.h"

namespace q7 {

void WindowState::focused(const std::string& label) {
  MutexLock lock(mutex_);
  // Erasing before inserting keeps each label single: with a, b, c, focusing c gives c, a, b.
  std::erase(focus_order_, label);
  focus_order_.insert(focus_order_.begin(), label);
}

void WindowState::forget(const std::string& label) {
  MutexLock lock(mutex_);
  std::erase(focus_order_, label);
  init_.erase(label);
}

std::vector<std::string> WindowState::focus_order() const {
  MutexLock lock(mutex_);
  return focus_order_;
}

void WindowState::put_init(const std::string& label, Json value) {
  MutexLock lock(mutex_);
  // A second value for the same label replaces the first.
  init_[label] = std::move(value);
}

std::optional<Json> WindowState::take_init(const std::string& label) {
  MutexLock lock(mutex_);
  auto found = init_.find(label);
  if (found == init_.end()) return std::nullopt;
  Json value = std::move(found->second);
  // The entry is removed under the same lock that found it, so two callers cannot both get the
  // data.
  init_.erase(found);
  return value;
}

uint64_t WindowState::next_counter() {
  MutexLock lock(mutex_);
  return counter_++;
}

namespace {

std::optional<std::string> first_sorted(std::vector<std::string> labels) {
  if (labels.empty()) return std::nullopt;
  return *std::ranges::min_element(labels);
}

std::optional<std::string> first_recent_open(const std::vector<std::string>& open, const WindowState* state) {
  if (state == nullptr) return std::nullopt;
  for (const auto& label : state->focus_order()) {
    if (std::ranges::find(open, label) != open.end()) return label;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> second_launch_window(const Shell& shell, const WindowState* state) {
  auto open = shell.window_labels();
  if (auto recent = first_recent_open(open, state)) return recent;
  if (std::ranges::find(open, "main") != open.end()) return "main";
  return first_sorted(open);
}

std::optional<std::string> pick_app_window(const Shell& shell, const WindowState* state) {
  auto open = shell.window_labels();
  // Labels and focus are two separate questions to the shell, so a focused label missing from the
  // list is passed over.
  if (auto focused = shell.focused_window(); focused && std::ranges::find(open, *focused) != open.end()) {
    return focused;
  }
  if (auto recent = first_recent_open(open, state)) return recent;
  if (std::ranges::find(open, "main") != open.end()) return "main";
  return first_sorted(open);
}

}  // namespace q7
