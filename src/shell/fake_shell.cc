/*
 * Keeps the state of a desktop shell in plain containers under one mutex and turns requests into
 * changes of that state, lines of text and events for the host. The mutex is not recursive, so
 * methods change state in a lock scope, leave it, and only then call the host, the observer or a
 * stored answer, which may call back into the shell. Tasks take another path: run_on_main queues
 * them, and pump runs them on its caller's thread. Menu picks copy the menu under the lock and
 * search the copy. Events raised before set_host are dropped.
 */
#include "shell/fake_shell.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace q7 {

// The eventfd is non-blocking so that pump can read it when nothing was counted. The second
// callback takes mutex_ through has_window, so the tab host must not be asked about a label while
// that mutex is held.
FakeShell::FakeShell()
    : wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      tab_host_([this](std::function<void()> task) { run_on_main(std::move(task)); },
                [this](std::string_view label) { return has_window(label); }) {}

void FakeShell::record(std::string line) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(line));
}

// A refused call leaves no window, no facts and no recorded line, since both checks return before
// the first change. An injected failure is tested first and so hides a duplicate label.
Result<void> FakeShell::open_window(const WindowOptions& options) {
  {
    std::lock_guard lock(mutex_);
    if (open_failure_) return std::unexpected(Error::internal(*open_failure_));
    if (std::ranges::find(windows_, options.label) != windows_.end()) {
      return std::unexpected(
          Error::invalid_input(fmt::format("a window with label `{}` already exists", options.label)));
    }
    windows_.push_back(options.label);
    WindowFacts facts;
    facts.title = options.title;
    facts.visible = options.visible;
    facts.minimized = false;
    facts.fullscreen = options.fullscreen;
    // A position counts only when both coordinates are given: x 40 without y opens at 0,0, not at
    // 40,0.
    facts.x = static_cast<int32_t>(options.x && options.y ? *options.x : 0);
    facts.y = static_cast<int32_t>(options.x && options.y ? *options.y : 0);
    facts.width = static_cast<uint32_t>(options.width);
    facts.height = static_cast<uint32_t>(options.height);
    facts.scale = 1.0;
    facts_[options.label] = facts;
    // For example "open_window main index.html 800x600 hidden"; a visible window's line ends after
    // the size.
    calls_.push_back(fmt::format("open_window {} {} {}x{}{}", options.label, options.page, options.width,
                                 options.height, options.visible ? "" : " hidden"));
  }
  // Outside the lock scope because TEST_focus takes the mutex itself and calls the host. A hidden
  // window does not take the focus even when the options ask for it.
  if (options.focus && options.visible) TEST_focus(options.label);
  return {};
}

std::vector<std::string> FakeShell::window_labels() const {
  std::lock_guard lock(mutex_);
  return windows_;
}

bool FakeShell::has_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return std::ranges::find(windows_, label) != windows_.end();
}

std::optional<std::string> FakeShell::focused_window() const {
  std::lock_guard lock(mutex_);
  return focused_;
}

// An unknown label returns before anything is recorded or reported, so closing twice gives one
// line and one event. Closing the focused window clears the focus without an unfocused event; the
// host hears only of the destruction.
void FakeShell::close_window(std::string_view label) {
  {
    std::lock_guard lock(mutex_);
    auto it = std::ranges::find(windows_, label);
    if (it == windows_.end()) return;
    windows_.erase(it);
    if (auto facts = facts_.find(label); facts != facts_.end()) facts_.erase(facts);
    if (focused_ == label) focused_.reset();
    calls_.push_back(fmt::format("close_window {}", label));
  }
  // The label is already gone from the list here, so a host that asks has_window or window_labels
  // while handling the event sees the window closed.
  if (host_ != nullptr) host_->on_window_event(std::string(label), WindowEventKind::kDestroyed);
}

// The request is recorded even for a label that is not open, but only an open window gets the
// focus.
void FakeShell::focus_window(std::string_view label) {
  record(fmt::format("focus {}", label));
  if (has_window(label)) TEST_focus(label);
}

// Stores the new focus first and reports afterwards, so focused_window already answers the new
// label during both events. Going from "main" to "w2" reports main unfocused, then w2 focused;
// focusing "w2" again reports nothing. The label is not checked here: open_window and focus_window
// make sure of it before they call.
void FakeShell::TEST_focus(std::string_view label) {
  std::optional<std::string> previous;
  {
    std::lock_guard lock(mutex_);
    if (focused_ == label) return;
    previous = focused_;
    focused_ = std::string(label);
  }
  if (host_ == nullptr) return;
  if (previous) host_->on_window_event(*previous, WindowEventKind::kUnfocused);
  host_->on_window_event(std::string(label), WindowEventKind::kFocused);
}

// Drops the focus silently: unlike a focus change, parking sends the host no event.
void FakeShell::park_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  calls_.push_back(fmt::format("park {}", label));
  if (focused_ == label) focused_.reset();
}

void FakeShell::emit_to(std::string_view label, std::string_view event, const OrderedJson& payload) {
  EventObserver observer;
  {
    std::lock_guard lock(mutex_);
    if (std::ranges::find(windows_, label) == windows_.end()) return;
    calls_.push_back(fmt::format("emit {} {} {}", label, event, payload.dump()));
    // Copied so that the observer runs without the lock and may read calls() or replace itself. An
    // event for a label that is not open is neither recorded nor observed.
    observer = observer_;
  }
  if (observer) observer(label, event, payload);
}

// Works on a copy of the labels. A window closed by an observer halfway through is skipped by the
// check in emit_to, and one opened meanwhile does not get this event.
void FakeShell::emit(std::string_view event, const OrderedJson& payload) {
  for (const auto& label : window_labels()) emit_to(label, event, payload);
}

void FakeShell::run_on_main(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(task));
  queued_.notify_all();
  // Counted under the lock, so the count and the queue are emptied together in `pump`.
  uint64_t one = 1;
  // Each task adds 1 to the eventfd's counter, which makes it poll readable. Without a descriptor
  // the condition variable alone still wakes a waiting pump.
  if (wake_) (void)!::write(wake_.get(), &one, sizeof one);
}

// Takes the whole queue in one swap and runs it unlocked, so a task may itself call run_on_main.
// What it queues lands in the emptied tasks_ and waits for the next pump, which keeps a task that
// requeues itself from holding this call forever.
size_t FakeShell::pump(std::chrono::milliseconds wait) {
  std::deque<std::function<void()>> batch;
  {
    std::unique_lock lock(mutex_);
    if (tasks_.empty() && wait.count() > 0) queued_.wait_for(lock, wait, [this] { return !tasks_.empty(); });
    batch.swap(tasks_);
    uint64_t count = 0;
    // One read returns the whole count and sets it to zero: after three queued tasks it yields 3
    // and the descriptor is no longer readable. It happens under the lock, or a task queued
    // between the swap and the read would lose its wake-up.
    if (wake_) (void)!::read(wake_.get(), &count, sizeof count);
  }
  for (auto& task : batch) task();
  return batch.size();
}

Result<void> FakeShell::open_external(std::string_view target) {
  record(fmt::format("open_external {}", target));
  return {};
}

// The attempt is recorded before the injected failure is looked at, so a refused notification
// still shows in calls(). record has released the mutex by the time it is taken again here.
Result<void> FakeShell::show_notification(const platform::DesktopNotification& notification) {
  record(fmt::format("notify {} {} | {} | {}", notification.id, notification.title, notification.body,
                     to_compact(notification.extra)));
  std::lock_guard lock(mutex_);
  if (notification_failure_) return std::unexpected(Error{ErrorCode::kUnavailable, *notification_failure_});
  return {};
}

void FakeShell::remove_notifications(const std::vector<int32_t>& ids) {
  record(fmt::format("unnotify {}", fmt::join(ids, ",")));
}

void FakeShell::reveal_window(std::string_view label) {
  if (has_window(label)) record(fmt::format("reveal {}", label));
}

void FakeShell::set_notification_failure(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  notification_failure_ = std::move(error);
}

void FakeShell::TEST_notification_action(const platform::NotificationActionEvent& event) {
  if (host_ != nullptr) host_->on_notification_action(event);
}

// done is called before this returns, on the caller's thread and without the lock.
void FakeShell::snapshot(std::string_view label, std::function<void(Result<std::string>)> done) {
  record(fmt::format("snapshot {}", label));
  if (!has_window(label)) {
    done(std::unexpected(Error::invalid_input(fmt::format("no window {}", label))));
    return;
  }
  // A PNG signature and header chunk of a 1x1 picture: enough for readers of the picture's size.
  static constexpr char kPng[] = "\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0";
  // The length is passed because the bytes contain zeros, at which a plain C string would end. The
  // 1 taken off is the literal's terminator, leaving 29 bytes.
  done(std::string(kPng, sizeof kPng - 1));
}

void FakeShell::snapshot_area(std::string_view label, const SnapshotArea& area,
                              std::function<void(Result<std::string>)> done) {
  std::string rect =
      area.rect ? fmt::format("{},{},{},{}", area.rect->x, area.rect->y, area.rect->w, area.rect->h) : "-";
  std::string width = area.width ? fmt::format("{}", *area.width) : "-";
  std::string veil;
  // The suffix appears as soon as one of the three veil settings is in use, and then names all of
  // them: two rects alone give " veil rects 2 tabs  refuse no".
  if (!area.veiled_rects.empty() || !area.veiled_tabs.empty() || area.refuse_veiled) {
    veil = fmt::format(" veil rects {} tabs {} refuse {}", area.veiled_rects.size(), fmt::join(area.veiled_tabs, ","),
                       area.refuse_veiled ? "yes" : "no");
  }
  record(fmt::format("snapshot_area {} rect {} width {}{}", label, rect, width, veil));
  // Adds a second line, "snapshot <label>", after the area's own, and takes its answer for a
  // missing window from there.
  snapshot(label, std::move(done));
}

void FakeShell::eval(std::string_view label, std::string_view script, std::function<void(Result<Json>)> done) {
  record(fmt::format("eval {} {}", label, script));
  done(std::unexpected(Error{ErrorCode::kUnavailable, "the fake shell runs no scripts"}));
}

std::optional<std::string> FakeShell::ask_save_path(std::string_view label, std::string_view suggested_name) {
  record(fmt::format("ask_save_path {} {}", label, suggested_name));
  std::lock_guard lock(mutex_);
  return save_answer_;
}

// emplace leaves an existing entry alone, so after a refused second registration the first handler
// keeps answering. Interface routes share this map, so a path and a scheme with the same text
// collide.
Result<void> FakeShell::register_scheme(std::string_view scheme, SchemeHandler handler) {
  std::lock_guard lock(mutex_);
  if (!schemes_.emplace(std::string(scheme), std::move(handler)).second) {
    return std::unexpected(Error::invalid_input(fmt::format("scheme {} is registered already", scheme)));
  }
  return {};
}

// Returns a copy, which the caller can run without the lock; an unknown scheme gives an empty
// function, to be tested before it is called.
SchemeHandler FakeShell::scheme_handler(std::string_view scheme) const {
  std::lock_guard lock(mutex_);
  auto found = schemes_.find(scheme);
  return found == schemes_.end() ? SchemeHandler() : found->second;
}

bool FakeShell::confirm(std::string_view label, std::string_view title, std::string_view message,
                        std::string_view confirm_label) {
  record(fmt::format("confirm {} {} [{}]", label, title, confirm_label));
  std::function<bool(std::string_view)> answer;
  {
    std::lock_guard lock(mutex_);
    // Copied out so that the answer runs unlocked and may use the shell, even to set the next
    // answer.
    answer = confirm_answer_;
  }
  return answer ? answer(message) : false;
}

// The calling thread plays the main thread. Each wait is at most 50 ms, so an exit code set from
// another thread is noticed even when no task arrives. The dereference holds because quit is the
// only writer of the code and does not clear it.
int FakeShell::run() {
  while (!exit_code()) pump(std::chrono::milliseconds(50));
  return *exit_code();
}

// The first code wins: quit(0) followed by quit(3) records both lines and exits with 0.
void FakeShell::quit(int code) {
  std::lock_guard lock(mutex_);
  calls_.push_back(fmt::format("quit {}", code));
  if (!exit_code_) exit_code_ = code;
  queued_.notify_all();
}

std::optional<int> FakeShell::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

void FakeShell::set_event_observer(EventObserver observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

std::vector<std::string> FakeShell::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void FakeShell::set_save_answer(std::optional<std::string> path) {
  std::lock_guard lock(mutex_);
  save_answer_ = std::move(path);
}

void FakeShell::set_confirm_answer(std::function<bool(std::string_view message)> answer) {
  std::lock_guard lock(mutex_);
  confirm_answer_ = std::move(answer);
}

void FakeShell::set_open_failure(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  open_failure_ = std::move(error);
}

std::optional<WindowFacts> FakeShell::window_facts(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto found = facts_.find(label);
  if (found == facts_.end()) return std::nullopt;
  WindowFacts facts = found->second;
  // Focus is worked out on the copy from focused_, so a focused value passed to TEST_set_facts has
  // no effect on what is answered.
  facts.focused = focused_ == label;
  return facts;
}

std::vector<Monitor> FakeShell::monitors() const {
  std::lock_guard lock(mutex_);
  return monitors_;
}

// Closes at once, with no chance for the page to object. An open window leaves two lines,
// "request_close" and "close_window"; an unknown one leaves the first and still succeeds.
Result<void> FakeShell::request_close(std::string_view label) {
  record(fmt::format("request_close {}", label));
  close_window(label);
  return {};
}

void FakeShell::unminimize_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  calls_.push_back(fmt::format("unminimize {}", label));
  if (auto found = facts_.find(label); found != facts_.end()) found->second.minimized = false;
}

// Recorded before the lookup, so a call for an unknown window appears in calls() although it
// fails.
Result<void> FakeShell::set_fullscreen(std::string_view label, bool on) {
  std::lock_guard lock(mutex_);
  calls_.push_back(fmt::format("fullscreen {} {}", label, on ? "on" : "off"));
  auto found = facts_.find(label);
  if (found == facts_.end()) return std::unexpected(Error::invalid_input(fmt::format("no window {}", label)));
  found->second.fullscreen = on;
  return {};
}

void FakeShell::center_window(std::string_view label) { record(fmt::format("center {}", label)); }

void FakeShell::TEST_set_facts(std::string_view label, WindowFacts facts) {
  std::lock_guard lock(mutex_);
  if (auto found = facts_.find(label); found != facts_.end()) found->second = std::move(facts);
}

void FakeShell::TEST_set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
}

namespace {

// Searches depth first in display order and answers the first match, or null. A submenu entry is
// only descended into and is not offered to match, so it cannot be picked itself. The pointer
// leads into menu and lasts no longer than it does.
const ShellMenuEntry* find_entry(const ShellMenu& menu, const std::function<bool(const ShellMenuEntry&)>& match) {
  for (const auto& entry : menu) {
    if (entry.kind == ShellMenuKind::kSubmenu) {
      if (const auto* found = find_entry(entry.entries, match)) return found;
    } else if (match(entry)) {
      return &entry;
    }
  }
  return nullptr;
}

// Goes on after a match, so all check items sharing the id change together, at any depth.
void set_checks(ShellMenu& menu, std::string_view id, bool checked) {
  for (auto& entry : menu) {
    if (entry.kind == ShellMenuKind::kCheck && entry.id == id) entry.checked = checked;
    if (entry.kind == ShellMenuKind::kSubmenu) set_checks(entry.entries, id, checked);
  }
}

}  // namespace

// An empty bar removes the application menu, whereas set_window_menu stores an empty bar, which
// then hides the application menu for that window.
Result<void> FakeShell::set_app_menu(const ShellMenu& bar, MenuSource source) {
  std::lock_guard lock(mutex_);
  if (bar.empty())
    app_menu_.reset();
  else
    app_menu_ = ShownMenu{bar, source};
  return {};
}

Result<void> FakeShell::set_window_menu(std::string_view label, const ShellMenu& bar) {
  std::lock_guard lock(mutex_);
  if (std::ranges::find(windows_, label) == windows_.end()) {
    return std::unexpected(Error::invalid_input(fmt::format("no window {}", label)));
  }
  calls_.push_back(fmt::format("set_window_menu {} {}", label, bar.size()));
  window_menus_[std::string(label)] = ShownMenu{bar, MenuSource::kPage};
  return {};
}

void FakeShell::set_menu_checked(std::string_view id, bool checked) {
  std::lock_guard lock(mutex_);
  calls_.push_back(fmt::format("menu_checked {} {}", id, checked));
  if (app_menu_) set_checks(app_menu_->bar, id, checked);
  for (auto& [label, menu] : window_menus_) set_checks(menu.bar, id, checked);
}

Result<void> FakeShell::popup_menu(std::string_view label, const ShellMenu& menu,
                                   std::optional<std::pair<double, double>> position) {
  std::lock_guard lock(mutex_);
  if (std::ranges::find(windows_, label) == windows_.end()) {
    return std::unexpected(Error::invalid_input(fmt::format("no window {}", label)));
  }
  calls_.push_back(fmt::format("popup_menu {} {}", label,
                               position ? fmt::format("{},{}", position->first, position->second) : "pointer"));
  popup_ = std::pair{std::string(label), ShownMenu{menu, MenuSource::kPage}};
  return {};
}

// The pointer leads into the shell's own state, so callers either finish with it or copy the menu
// before they release the lock.
const FakeShell::ShownMenu* FakeShell::menu_of(std::string_view label) const {
  if (std::ranges::find(windows_, label) == windows_.end()) return nullptr;
  if (auto own = window_menus_.find(label); own != window_menus_.end()) return &own->second;
  return app_menu_ ? &*app_menu_ : nullptr;
}

std::optional<Json> FakeShell::shown_menu(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const auto* menu = menu_of(label);
  if (menu == nullptr) return std::nullopt;
  // "shown" is true for a bar that came from a page and false for one set with another source.
  return Json{{"shown", menu->source == MenuSource::kPage}, {"entries", shell_menu_json(menu->bar)}};
}

// Must be called without the lock, as it records and calls the host. An accelerator is compared
// through its GTK text, so different spellings that yield the same text match.
bool FakeShell::pick(std::string_view label, const ShownMenu& menu, std::string_view key, bool by_accelerator) {
  auto wanted = by_accelerator ? gtk_accelerator_text(key) : std::nullopt;
  if (by_accelerator && !wanted) return false;
  const auto* entry = find_entry(menu.bar, [&](const ShellMenuEntry& candidate) {
    if (!candidate.enabled || candidate.kind == ShellMenuKind::kSeparator) return false;
    if (!by_accelerator) return candidate.id == key;
    // wanted holds a value here, so an item whose own accelerator cannot be read compares unequal
    // instead of matching.
    return candidate.accelerator && gtk_accelerator_text(*candidate.accelerator) == wanted;
  });
  if (entry == nullptr) return false;
  // A standard item is only recorded; the host gets no menu event for it.
  if (entry->kind == ShellMenuKind::kStandard) {
    record(fmt::format("standard {} {}", label, entry->id));
    return true;
  }
  if (host_ != nullptr) host_->on_menu_event(std::string(label), menu.source, entry->id);
  return true;
}

Result<void> FakeShell::press_keys(std::string_view label, std::string_view accelerator) {
  std::optional<ShownMenu> menu;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(fmt::format("press_keys {} {}", label, accelerator));
    if (std::ranges::find(windows_, label) == windows_.end()) {
      return std::unexpected(Error::invalid_input(fmt::format("no window {}", label)));
    }
    // Copied so that the host may replace or remove the menu while it handles the pick.
    if (const auto* shown = menu_of(label)) menu = *shown;
  }
  if (!gtk_accelerator_text(accelerator)) {
    return std::unexpected(Error::invalid_input(fmt::format("cannot read the accelerator `{}`", accelerator)));
  }
  // The result of the pick is ignored: a readable key press that no enabled item answers to is
  // still a success.
  if (menu) pick(label, *menu, accelerator, true);
  return {};
}

bool FakeShell::TEST_pick_menu(std::string_view label, std::string_view id) {
  std::optional<ShownMenu> menu;
  {
    std::lock_guard lock(mutex_);
    if (const auto* shown = menu_of(label)) menu = *shown;
  }
  return menu && pick(label, *menu, id, false);
}

bool FakeShell::TEST_pick_popup(std::string_view id) {
  std::optional<std::pair<std::string, ShownMenu>> popup;
  {
    std::lock_guard lock(mutex_);
    // Taken out of popup_ whatever follows, as a menu closes after one choice: a second pick, or
    // one after an unknown id, answers false until popup_menu is called again.
    popup = std::exchange(popup_, std::nullopt);
  }
  return popup && pick(popup->first, popup->second, id, false);
}

}  // namespace q7
