/*
 * Gives a notification an id tied to a window and an optional terminal, and turns a click back
 * into that window. notify_user records the target through remember, then shows the notification
 * with the same facts in its extra data. on_notification_action reads the extra data first and
 * asks the record only when no window is named there.
 */
#include "app/notify.h"

#include "core/headless.h"
#include "shell/shell.h"

namespace q7 {
namespace {

constexpr size_t kMaxEntries = 4095;
constexpr size_t kTitleChars = 120;
constexpr size_t kBodyChars = 300;

// The first `count` characters (code points) of `text`.
std::string first_chars(const std::string& text, size_t count) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx, so only other bytes start a character. The
    // cut falls where the next character starts and splits no sequence: for bytes C3 A9 61 and a
    // count of 1, it happens at i = 2 and keeps the first two bytes.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == count) return text.substr(0, i);
      ++chars;
    }
  }
  return text;
}

std::optional<std::string> notice_text_member(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

int32_t NotifyState::remember(const std::string& window, const std::optional<std::string>& key,
                              const std::optional<std::string>& terminal_id) {
  MutexLock lock(mutex_);
  std::optional<int32_t> id;
  if (key) {
    // A known key keeps its id even when the tables are full. Without a key each call takes a new
    // id, which id_for cannot find.
    if (auto known = keys_.find({window, *key}); known != keys_.end()) id = known->second;
  }
  if (!id) {
    // Tested before the insert, so a table can reach 4096 entries; the next new id then empties
    // both. Clearing them together leaves no key whose id has lost its target.
    if (targets_.size() > kMaxEntries || keys_.size() > kMaxEntries) {
      targets_.clear();
      keys_.clear();
    }
    // The upper bound is tested before adding, so the signed addition cannot overflow. Emptying
    // the tables does not restart the numbering.
    last_id_ = last_id_ >= 1 && last_id_ < INT32_MAX ? last_id_ + 1 : 1;
    id = last_id_;
    if (key) keys_[{window, *key}] = *id;
  }
  targets_[*id] = NotificationTarget{window, terminal_id};
  return *id;
}

std::optional<NotificationTarget> NotifyState::target(int32_t id) const {
  MutexLock lock(mutex_);
  auto found = targets_.find(id);
  if (found == targets_.end()) return std::nullopt;
  return found->second;
}

std::optional<int32_t> NotifyState::id_for(const std::string& window, const std::string& key) const {
  MutexLock lock(mutex_);
  auto found = keys_.find({window, key});
  if (found == keys_.end()) return std::nullopt;
  return found->second;
}

std::pair<size_t, size_t> NotifyState::sizes() const {
  MutexLock lock(mutex_);
  return {keys_.size(), targets_.size()};
}

std::expected<void, std::string> notify_user(Shell& shell, NotifyState& state, const std::string& window,
                                             const std::string& title, const std::string& body,
                                             const std::optional<std::string>& key,
                                             const std::optional<std::string>& terminal_id) {
  if (is_headless()) {
    log_headless_skip("a system notification");
    return {};
  }
  platform::DesktopNotification notification;
  notification.id = state.remember(window, key, terminal_id);
  notification.title = first_chars(title, kTitleChars);
  notification.body = first_chars(body, kBodyChars);
  notification.extra["window"] = window;
  if (terminal_id) notification.extra["terminalId"] = *terminal_id;
  auto shown = shell.show_notification(notification);
  if (!shown) return std::unexpected("notification failed: " + shown.error().text());
  return {};
}

void retract_notification(Shell& shell, const NotifyState& state, const std::string& window, const std::string& key) {
  // The key stays in the record, so a later notification with it gets the same id again.
  if (auto id = state.id_for(window, key)) shell.remove_notifications({*id});
}

void on_notification_action(Shell& shell, const NotifyState& state, const platform::NotificationActionEvent& event) {
  if (event.action != "tap") return;
  std::string label;
  std::optional<std::string> terminal_id;
  if (auto window = notice_text_member(event.extra, "window")) {
    label = *window;
    terminal_id = notice_text_member(event.extra, "terminalId");
  } else {
    auto target = state.target(event.id);
    if (!target) return;
    label = target->window;
    terminal_id = target->terminal_id;
  }
  if (shell.has_window(label)) {
    shell.reveal_window(label);
    if (!is_headless()) shell.focus_window(label);
  }
  if (terminal_id) shell.emit_to(label, "notification-clicked", Json{{"terminalId", *terminal_id}});
}

}  // namespace q7
