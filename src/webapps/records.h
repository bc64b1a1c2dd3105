// The records of installed web apps and their JSON forms.
//
// `WebApp` is one installed app as kept in webapps.json. Reading accepts an object (members in any order,
// unknown members ignored) or an array of the field values in declaration order; it checks only the kinds of
// values: lengths, address forms and limits belong to `normalize_web_app` (normalize.h). Writing puts the members
// in declaration order. Threads: pure, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"

namespace q7::webapps {

/// Where an app keeps its sign-in: its own session, or a browser profile's.
struct AppSession {
  enum class Kind { kOwn, kProfile };
  Kind kind = Kind::kOwn;
  std::string profile;  // the profile id when kind is kProfile
  bool operator==(const AppSession&) const = default;
};

enum class NameSource { kSite, kUser };

struct Shortcut {
  std::string name;
  std::string url;
  bool operator==(const Shortcut&) const = default;
};

struct WebApp {
  std::string id;
  std::string name;
  std::string startUrl;
  std::string scope;
  std::vector<std::string> extraScopes;
  std::optional<std::string> icon;
  std::optional<std::string> themeColor;
  std::optional<std::string> backgroundColor;
  std::optional<std::string> manifestUrl;
  std::vector<Shortcut> shortcuts;
  std::optional<std::string> account;
  std::optional<std::string> catalog;
  std::optional<std::string> lastUrl;
  bool restoreLast = true;
  bool notifications = true;
  bool background = false;
  double zoom = 1.0;
  uint64_t installedAt = 0;
  AppSession session;
  NameSource nameSource = NameSource::kSite;
  std::optional<uint64_t> restartAboveMb;  // none: automatic; 0: never
  bool operator==(const WebApp&) const = default;
};

/// Reads one app; the error names the first fault. An array holds at most 21 values.
std::expected<WebApp, std::string> read_web_app(const Json& value);
std::expected<AppSession, std::string> read_app_session(const Json& value);
/// Null counts as absent.
std::expected<std::optional<AppSession>, std::string> read_optional_app_session(const Json& value);

/// The store form: members in declaration order; `nameSource` only when "user", `restartAboveMb` only when set.
OrderedJson web_app_to_ordered(const WebApp& app);
/// {"kind":"own"} or {"kind":"profile","id":…}.
OrderedJson app_session_to_ordered(const AppSession& session);
Json app_session_to_value(const AppSession& session);
Json shortcuts_to_value(const std::vector<Shortcut>& shortcuts);

}  // namespace q7::webapps
