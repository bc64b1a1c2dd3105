// The web-app agent's argument readers: texts that must not be blank, the `session` and `loginFrom` arguments
// checked against the browser's profiles and tabs, an agent-given scope, and the install candidate (a page's
// own metadata with the agent's install arguments laid over it).
//
// Every failure is a text for the agent that starts with the argument's name and a colon. Absent and null
// members mean the same: not given. Threads: the readers are pure but for the lookups they are given; the
// install candidate blocks on the network (blocking pool).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "browser/data/records.h"
#include "util/json.h"
#include "webapps/install.h"
#include "webapps/records.h"
#include "webapps/site_probe.h"
#include "webapps/store.h"

namespace q7::webapps::agent {

/// The member's text when it is a string with a character other than Unicode white space, untrimmed.
std::optional<std::string> non_blank_str_arg(const Json& args, std::string_view key);
/// The member's text when it is a string (the empty one included).
std::optional<std::string> json_string_arg(const Json& args, std::string_view key);
/// The member when it is JSON true or false.
std::optional<bool> bool_arg(const Json& args, std::string_view key);
/// The member when it is present and not null.
bool has_value_arg(const Json& args, std::string_view key);

std::expected<std::optional<AppSession>, std::string> parse_session_arg(const Json& args);
/// Also checks that a named profile exists (`profile_exists`; unset: none does).
std::expected<std::optional<AppSession>, std::string> resolve_session_arg(
    const Json& args, const std::function<bool(const std::string&)>& profile_exists);

/// Where a sign-in is copied from: a browser tab or a browser profile, by the id as given.
struct SignInSource {
  enum class Kind { kTab, kProfile };
  Kind kind = Kind::kTab;
  std::string id;
};
std::expected<std::optional<SignInSource>, std::string> parse_login_from_arg(
    const Json& args, const std::function<bool(const std::string&)>& tab_exists,
    const std::function<bool(const std::string&)>& profile_exists);

/// The scope in normalised form when it is an http(s) address that contains `start`.
std::expected<std::string, std::string> check_scope_arg(std::string_view scope, std::string_view start);

/// Reads a page's install metadata (from `tab` through `read_tab` when given, else from `address`) and lays
/// the agent's arguments over it. Network reads go through a site client of the given reach.
struct CandidateRequest {
  InstallArgs args;
  std::optional<std::string> start_url;  // the normalised `startUrl` argument
  std::string address;
  std::optional<std::string> tab;
  SiteReach reach = SiteReach::kPublicOnly;
};
using TabHeadReader = std::function<std::optional<TabHead>(const std::string& tab)>;
std::expected<InstallArgs, std::string> page_install_candidate(const CandidateRequest& request,
                                                               const TabHeadReader& read_tab);

}  // namespace q7::webapps::agent
