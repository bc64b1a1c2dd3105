// The shortcuts that tabs' pages hand back to their window: each window's shortcut table and the dictation
// shortcut, kept here, handed to the page helpers when they change and to a page that is shown or asks, and the
// helpers' dictation key reports passed to the window showing the tab. Built by the engine and reached as
// `engine.keys()`; it reaches the tabs only through `PageKeyHost`.
//
// Threads: the tables are guarded by the browser state's mutex, held for table steps only, never across a host
// call or an event. Any thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "browser/data/state.h"
#include "browser/page/dictation_key.h"
#include "browser/page/window_keys.h"
#include "core/command.h"

namespace q7::browser {

/// An open tab as the key tables reach its page helper.
struct KeyTab {
  std::string id;
  std::string nonce;
  std::string window;
  bool asleep = false;
};

/// What the key tables ask of the tabs; the engine implements it.
class PageKeyHost {
 public:
  virtual ~PageKeyHost() = default;
  /// The open tabs, by id. REQUIRES: the state's lock.
  virtual std::vector<KeyTab> key_tabs() = 0;
  /// The open tab `id`. REQUIRES: the state's lock.
  virtual std::optional<KeyTab> key_tab(const std::string& id) = 0;
  /// Runs each (tab, script) pair in the tab's page helper, with `popups` in its pop-ups' pages too; nobody
  /// waits. REQUIRES: the lock is not held.
  virtual void push_scripts(std::vector<std::pair<std::string, std::string>> scripts, bool popups) = 0;
};

class PageKeys {
 public:
  PageKeys(BrowserState& state, std::shared_ptr<EventSink> events, PageKeyHost& host)
      : state_(state), events_(std::move(events)), host_(host) {}

  /// Keeps a window's shortcut table and hands it to the window's tabs; false when it equals the one kept.
  bool set_window_keys(const std::string& window, std::vector<WinKey> keys);
  /// Hands the table of the tab's window to the tab's page (after it was shown or moved).
  void push_window_keys_to_tab(const std::string& id);
  /// Whether the window's shortcut table holds the key `key`. REQUIRES: the state's lock.
  bool window_has_key(const std::string& window, const std::string& key) const;

  /// Stores the dictation shortcut that the caller `label` registers (none: off) and hands the page form to
  /// every tab when it changed.
  void set_dictation_key(const std::string& label, std::optional<DictationKey> key);
  /// A `dictation` or `dictationHello` message of the tab's helper; a hello (a new document) gets the dictation
  /// shortcut and its window's shortcut table. REQUIRES: the lock is not held.
  void on_dictation_message(const std::string& tab, bool hello, const Json& fields);
  /// The tab or window `label` went away with the Escape it asked for; every tab learns a changed shortcut.
  /// REQUIRES: the lock is not held.
  void forget_caller(const std::string& label);

 private:
  /// Hands the dictation page form to every open tab. REQUIRES: the lock is not held.
  void broadcast_dictation_key(const OrderedJson& value);

  BrowserState& state_;
  std::shared_ptr<EventSink> events_;
  PageKeyHost& host_;
  // Guarded by the state's mutex.
  // Each window's shortcut table, as last registered.
  std::map<std::string, std::vector<WinKey>> window_keys_ Q7_GUARDED_BY(state_.mutex());
  // The windows that registered one (an empty one too).
  std::set<std::string> window_keys_set_ Q7_GUARDED_BY(state_.mutex());
  DictationKeyState dictation_ Q7_GUARDED_BY(state_.mutex());
};

}  // namespace q7::browser
