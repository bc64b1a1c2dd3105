// JSON values built from in-memory records of several areas: the one place where their member names are fixed.
// Optional members are left out when absent, never written as null.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace q7 {

enum class PageDialogKind { kAlert, kConfirm, kPrompt, kAuth, kFile };
enum class MemoryTier { kActive, kBackground, kAsleep };

/// A web app's session: its own, or a browser profile's.
struct AppSession {
  std::optional<std::string> profile_id;  // none: the app's own session
};

struct Profile {
  std::string id;
  std::string name;
  std::string color;
};

struct Shortcut {
  std::string name;
  std::string url;
};

struct UrlTargetLogEntry {
  std::string url;
  std::string target;
  std::string source;
  uint64_t at = 0;
};

struct ConsoleEntry {
  uint64_t seq = 0;
  std::string level;
  std::string text;
  uint64_t at = 0;
  std::optional<std::string> source;
  std::optional<std::string> stack;
};

struct WebAppCatalogEntry {
  std::string id, name, start_url, scope, color, category;
  std::vector<std::string> extra_scopes;
  std::optional<std::string> site_label;
  std::optional<std::string> site_hint;
};

struct NetworkEntry {
  uint64_t id = 0;
  std::string kind, method, url, state;
  std::optional<uint16_t> status;
  std::optional<std::string> status_text;
  std::optional<std::string> error;
  uint64_t started = 0;
  std::optional<double> ms;
  std::optional<uint64_t> size;
  std::optional<std::string> mime;
  std::optional<std::string> page;
  std::optional<std::map<std::string, std::string>> req_headers;
  std::optional<std::string> req_body;
  std::optional<std::map<std::string, std::string>> res_headers;
  std::optional<std::string> res_body;
};

Json json_str_value(std::string_view text);
Json dialog_kind_value(PageDialogKind kind);
Json memory_tier_value(MemoryTier tier);
Json app_session_to_value(const AppSession& session);

Json strings_to_json_array(const std::vector<std::string>& texts);
Json u64s_to_json_array(const std::vector<uint64_t>& numbers);
Json profiles_to_value(const std::vector<Profile>& profiles);
Json shortcuts_to_value(const std::vector<Shortcut>& shortcuts);
Json url_target_log_to_value(const std::vector<UrlTargetLogEntry>& entries);
Json console_log_to_value(const std::vector<ConsoleEntry>& entries);
Json web_app_catalog_to_value(const std::vector<WebAppCatalogEntry>& entries);
Json network_entry_to_value(const NetworkEntry& entry);

}  // namespace q7
