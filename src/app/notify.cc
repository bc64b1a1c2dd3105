#include "app/notify.h"

#include "core/headless.h"
#include "shell/shell.h"
#include "util/utf8.h"

namespace q7 {
namespace {

constexpr size_t kMaxEntries = 4095;

// The first `count` characters (code points) of `text`.
std::string first_chars(const std::string& text, size_t count) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == count) return text.substr(0, i);
      ++chars;
    }
  }
  return text;
}

}  // namespace

int32_t NotifyState::remember(const std::string& window, const std::optional<std::string>& key,
                              const std::optional<std::string>& terminal_id) {
  std::lock_guard lock(mutex_);
  if (targets_.size() > kMaxEntries || keys_.size() > kMaxEntries) {
    targets_.clear();
    keys_.clear();
  }
  int32_t id = next_id_;
  next_id_ = next_id_ == INT32_MAX ? 1 : next_id_ + 1;
  targets_[id] = NotificationTarget{window, terminal_id};
  if (key) keys_[{window, *key}] = id;
  return id;
}

std::optional<NotificationTarget> NotifyState::target(int32_t id) const {
  std::lock_guard lock(mutex_);
  auto found = targets_.find(id);
  if (found == targets_.end()) return std::nullopt;
  return found->second;
}

std::optional<int32_t> NotifyState::id_for(const std::string& window, const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto found = keys_.find({window, key});
  if (found == keys_.end()) return std::nullopt;
  return found->second;
}

std::expected<void, std::string> notify_user(Shell& shell, NotifyState& state, const std::string& window,
                                             const std::string& title, const std::string& body,
                                             const std::optional<std::string>& key,
                                             const std::optional<std::string>& terminal_id) {
  if (is_headless()) {
    log_headless_skip("a system notification");
    return {};
  }
  int32_t id = state.remember(window, key, terminal_id);
  auto shown = shell.show_notification(id, first_chars(title, 120), first_chars(body, 300));
  if (!shown) return std::unexpected("notification failed: " + shown.error().text());
  return {};
}

void retract_notification(NotifyState& state, const std::string& window, const std::string& key) {
  (void)state.id_for(window, key);
}

}  // namespace q7
