// Browser profiles (add, rename, default, remove) and clearing one session's data. Built by the engine and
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
  /// Has the host let go of the store's web context (on the main thread, waited for).
  virtual void drop_host_store(const std::string& key) = 0;
  /// Clears the live data of the store in use, waited for. Error: the main thread's.
  virtual std::expected<void, std::string> clear_host_store(const std::string& key) = 0;
  /// Reloads the tabs and waits, 10 s for all together, for their loads to end.
  virtual void reload_and_wait(const std::vector<std::string>& tabs) = 0;
  /// Unlinks a removed profile from the saved workspaces that name it.
  virtual void forget_workspace_profile(const std::string& id) = 0;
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

 private:
  BrowserState& state_;
  std::shared_ptr<EventSink> events_;
  ProfileHost& host_;
};

}  // namespace q7::browser
