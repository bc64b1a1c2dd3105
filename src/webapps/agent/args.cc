#include "webapps/agent/args.h"

#include "browser/address/address.h"
#include "util/text.h"
#include "webapps/scopes.h"

namespace q7::webapps::agent {
namespace {

using Fault = std::unexpected<std::string>;

constexpr std::string_view kSessionShape =
    R"(session: must be {"kind":"own"} or {"kind":"profile","id":"<browser profile id from browser.profiles>"})";
constexpr std::string_view kLoginFromShape =
    R"(loginFrom: must be {"tab":"<id from browser.tabs>"} or {"profile":"<id from browser.profiles>"})";

std::string curly(std::string_view text) { return "\u201c" + std::string(text) + "\u201d"; }

const Json* member(const Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::string> non_blank_str_arg(const Json& args, std::string_view key) {
  const Json* value = member(args, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const auto& text = value->get_ref<const std::string&>();
  if (trim_unicode_space(text).empty()) return std::nullopt;
  return text;
}

std::optional<std::string> json_string_arg(const Json& args, std::string_view key) {
  const Json* value = member(args, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<bool> bool_arg(const Json& args, std::string_view key) {
  const Json* value = member(args, key);
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

bool has_value_arg(const Json& args, std::string_view key) {
  const Json* value = member(args, key);
  return value != nullptr && !value->is_null();
}

std::expected<std::optional<AppSession>, std::string> parse_session_arg(const Json& args) {
  const Json* value = member(args, "session");
  if (value == nullptr || value->is_null()) return std::nullopt;
  auto session = read_app_session(*value);
  if (!session) return Fault(std::string(kSessionShape));
  return *session;
}

std::expected<std::optional<AppSession>, std::string> resolve_session_arg(
    const Json& args, const std::function<bool(const std::string&)>& profile_exists) {
  auto session = parse_session_arg(args);
  if (!session) return session;
  if (*session && (*session)->kind == AppSession::Kind::kProfile) {
    const auto& id = (*session)->profile;
    if (!profile_exists || !profile_exists(id)) {
      return Fault("session: no browser profile " + curly(id) + " \u2014 browser.profiles lists them");
    }
  }
  return session;
}

std::expected<std::optional<SignInSource>, std::string> parse_login_from_arg(
    const Json& args, const std::function<bool(const std::string&)>& tab_exists,
    const std::function<bool(const std::string&)>& profile_exists) {
  const Json* value = member(args, "loginFrom");
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_object()) return Fault(std::string(kLoginFromShape));
  auto tab = non_blank_str_arg(*value, "tab");
  auto profile = non_blank_str_arg(*value, "profile");
  if (tab.has_value() == profile.has_value()) return Fault(std::string(kLoginFromShape));
  if (tab) {
    if (!tab_exists || !tab_exists(*tab)) {
      return Fault("loginFrom: no browser tab " + curly(*tab) + " \u2014 browser.tabs lists them");
    }
    return SignInSource{SignInSource::Kind::kTab, *tab};
  }
  if (!profile_exists || !profile_exists(*profile)) {
    return Fault("loginFrom: no browser profile " + curly(*profile) + " \u2014 browser.profiles lists them");
  }
  return SignInSource{SignInSource::Kind::kProfile, *profile};
}

std::expected<std::string, std::string> check_scope_arg(std::string_view scope, std::string_view start) {
  auto parsed = parse_http_url(scope);
  if (!parsed) return Fault(std::string("scope: an http(s) address is expected"));
  if (!url_within_scope(start, *parsed)) {
    return Fault("scope: must contain the start address (" + std::string(start) + ")");
  }
  return *parsed;
}

std::expected<InstallArgs, std::string> page_install_candidate(const CandidateRequest& request,
                                                               const TabHeadReader& read_tab) {
  std::optional<TabHead> head;
  if (request.tab && read_tab) head = read_tab(*request.tab);
  auto page = read_page_install_metadata(request.address, head, request.reach);
  if (!page) return Fault(page.error());
  InstallArgs out = request.args;
  std::string start = request.start_url ? *request.start_url : page->startUrl;
  if (request.args.scope) {
    auto scope = check_scope_arg(*request.args.scope, start);
    if (!scope) return Fault(scope.error());
    out.scope = *scope;
  } else if (!page->scope.empty() && url_within_scope(start, page->scope)) {
    out.scope = page->scope;
  } else {
    out.scope.reset();
  }
  out.name = request.args.name ? request.args.name : std::optional(page->name);
  out.icon = request.args.icon ? request.args.icon : page->icon;
  out.themeColor = page->themeColor;
  out.backgroundColor = page->backgroundColor;
  out.manifestUrl = page->manifestUrl;
  out.shortcuts = page->shortcuts;
  out.startUrl = std::move(start);
  return out;
}

}  // namespace q7::webapps::agent
