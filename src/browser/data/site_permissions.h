// Site permissions of browser tabs: a page's request decided from the stored decisions (one that needs a
// person is refused for now and asked with "browser:permission"), the person's answers, and the listing and
// reset of one session's decisions. Built by the engine and reached as `engine.permissions()`; it reaches the
// tabs only through `PermissionHost`.
//
// Threads: `requested` and `state` run on the main thread (the engine's host events); the rest off it. The
// decisions live in the browser state's stores, guarded by its mutex, which is not held across the reload.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "browser/data/state.h"
#include "core/command.h"

namespace q7::browser {

/// The browser's answer to a page's permission request.
enum class PermissionAnswer { kAllow, kDeny, kEngineDefault };
/// What a page learns of a permission when it only looks.
enum class PermissionState { kGranted, kDenied, kPrompt };

/// A person's answer to a permission question.
struct PermissionReply {
  std::string tab;
  std::string origin;
  std::string kind;
  bool allow = false;
  std::optional<std::string> top;
  std::optional<bool> remember;
};

/// What site permissions ask of the tabs; the engine implements it.
class PermissionHost {
 public:
  virtual ~PermissionHost() = default;
  /// The tab's record and the key of its store. REQUIRES: the state's lock.
  virtual std::optional<std::pair<TabInfo, std::string>> tab_with_store(const std::string& tab) = 0;
  /// Loads the tab's page again (the lock is not held).
  virtual std::expected<void, std::string> reload_tab(const std::string& tab) = 0;
};

class SitePermissions {
 public:
  SitePermissions(BrowserState& state, std::shared_ptr<EventSink> events, PermissionHost& host)
      : state_(state), events_(std::move(events)), host_(host) {}

  /// A page's request of the tab (main thread).
  PermissionAnswer requested(std::string_view tab, std::string_view kind);
  /// What the tab's frame of `origin` learns when it looks (main thread).
  PermissionState state(std::string_view tab, std::string_view origin, std::string_view kind);
  /// Stores the person's answer (an allow without `remember` only in memory, for the next request within a
  /// minute; a denial without it not at all), closes the question and reloads the tab on an allow.
  /// Errors: "no tab <id>", "unknown permission <kind>", the reload's.
  std::expected<void, std::string> answer(const PermissionReply& reply);
  /// {origin, kind, allow} of every stored decision of the session's store.
  std::expected<std::vector<OrderedJson>, std::string> list(const SessionSpec& session);
  /// Forgets every decision of the session's store.
  std::expected<void, std::string> reset(const SessionSpec& session);

 private:
  BrowserState& state_;
  std::shared_ptr<EventSink> events_;
  PermissionHost& host_;
};

}  // namespace q7::browser
