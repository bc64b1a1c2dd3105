// Browser profiles (add, rename, default, remove), clearing one session's data and dropping its store and saved
// pages. Built by the engine and
// reached as `engine.profiles()`; it reaches the tabs only through `ProfileHost`. Each change of the list is
// written and announced with "browser:profiles".
//
// Threads: every call blocks (file work, main-thread requests) and must run off the main thread. The list
// lives in the browser state's stores, guarded by its mutex, which is never held across a host call.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/data/state.h"
#include "core/command.h"

namespace q7::browser {

/// What profiles ask of the tabs; the engine implements it.
class ProfileHost {
 public:
  virtual ~ProfileHost() = default;
  virtual std::vector<TabInfo> tabs() = 0;
  /// Closes the tab as the user would, without a closing record.
  virtual void close_profile_tab(const std::string& id) = 0;
  /// Has the host let go of the store's web context (on the main thread, waited for). Error: the main thread's.
  virtual std::expected<void, std::string> drop_host_store(const std::string& key) = 0;
  /// Clears the live data of the store in use, waited for. Error: the main thread's.
  virtual std::expected<void, std::string> clear_host_store(const std::string& key) = 0;
  /// Reloads the tabs and waits, 10 s for all together, for their loads to end.
  virtual void reload_and_wait(const std::vector<std::string>& tabs) = 0;
  /// Unlinks a removed profile from the saved workspaces that name it.
  virtual void forget_workspace_profile(const std::string& id) = 0;
  /// The session whose store tabs of `session` use: a web app that lives in a browser profile uses the profile's.
  virtual SessionSpec store_session(const SessionSpec& session) = 0;
  /// Whether a tab of the engine's table uses the store.
  virtual bool store_in_use(const std::string& key) = 0;
};

class Profiles {
 public:
  Profiles(BrowserState& state, std::shared_ptr<EventSink> events, ProfileHost& host)
      : state_(state), events_(std::move(events)), host_(host) {}

  std::expected<Profile, std::string> add(std::string_view name, const std::optional<std::string>& color);
  std::expected<void, std::string> rename(const std::string& id, std::string_view name);
  std::expected<void, std::string> make_default(const std::string& id);
  /// Checks the removal first; then closes the profile's tabs and forgets its history, data and decisions.
  std::expected<void, std::string> remove(const std::string& id);
  /// Forgets the session's decisions; with tabs open, clears the store's live data and reloads them
  /// (answering how many), else deletes the store's data folder (answering 0).
  std::expected<uint64_t, std::string> clear_session_data(const SessionSpec& session);
  /// Forgets the session's store (lists, permissions) and deletes its data folder, after the host released its
  /// web context. Error "the session is still in use" while a tab uses the store, or the resolution's text.
  std::expected<void, std::string> drop_session_store(const SessionSpec& session);
  /// Deletes the saved and closed-tab records (address, title, history, picture) of the session's tabs that
  /// are not open: what a removed or cleared web app's pages leave behind.
  void forget_session_pages(const SessionSpec& session);

 private:
  BrowserState& state_;
  std::shared_ptr<EventSink> events_;
  ProfileHost& host_;
};

}  // namespace q7::browser
