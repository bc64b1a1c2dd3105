/*
 * Turns in-memory records into JSON values with fixed member names. The list functions share
 * list_value, which converts one record at a time in the given order, and optional fields go
 * through put_if. No state is kept between calls, and the returned values own copies of the texts.
 */
#include "core/value_builders.h"

namespace q7 {
namespace {

template <class T, class F>
Json list_value(const std::vector<T>& items, F&& convert) {
  Json array = Json::array();
  // Reserves in the underlying array, as the size is known; an empty input still gives [] and not
  // null.
  array.get_ref<Json::array_t&>().reserve(items.size());
  for (const auto& item : items) array.push_back(convert(item));
  return array;
}

// Leaves the object untouched when the value is empty; a present 0 or empty text is still written.
template <class T>
void put_if(Json& object, const char* key, const std::optional<T>& value) {
  if (value) object[key] = *value;
}

}  // namespace

Json json_str_value(std::string_view text) { return Json(std::string(text)); }

Json dialog_kind_value(PageDialogKind kind) {
  // Indexed by the enum's number, so the order here must follow PageDialogKind: kAuth is 3 and
  // gives "auth". A kind added there needs a name here, or the read runs past the array.
  static constexpr const char* kNames[] = {"alert", "confirm", "prompt", "auth", "file"};
  return kNames[static_cast<int>(kind)];
}

Json memory_tier_value(MemoryTier tier) {
  // Same order as MemoryTier: kAsleep is 2 and gives "asleep".
  static constexpr const char* kNames[] = {"active", "background", "asleep"};
  return kNames[static_cast<int>(tier)];
}

Json app_session_to_value(const AppSession& session) {
  Json value = Json::object();
  // Only a profile session carries an id; one without profile_id is just {"kind": "own"}.
  if (!session.profile_id) {
    value["kind"] = "own";
  } else {
    value["kind"] = "profile";
    value["id"] = *session.profile_id;
  }
  return value;
}

Json strings_to_json_array(const std::vector<std::string>& texts) {
  return list_value(texts, [](const std::string& t) { return Json(t); });
}

Json u64s_to_json_array(const std::vector<uint64_t>& numbers) {
  return list_value(numbers, [](uint64_t n) { return Json(n); });
}

Json profiles_to_value(const std::vector<Profile>& profiles) {
  return list_value(profiles, [](const Profile& p) {
    return Json{{"id", p.id}, {"name", p.name}, {"color", p.color}};
  });
}

Json shortcuts_to_value(const std::vector<Shortcut>& shortcuts) {
  return list_value(shortcuts, [](const Shortcut& s) { return Json{{"name", s.name}, {"url", s.url}}; });
}

Json url_target_log_to_value(const std::vector<UrlTargetLogEntry>& entries) {
  return list_value(entries, [](const UrlTargetLogEntry& e) {
    return Json{{"url", e.url}, {"target", e.target}, {"source", e.source}, {"at", e.at}};
  });
}

Json console_log_to_value(const std::vector<ConsoleEntry>& entries) {
  return list_value(entries, [](const ConsoleEntry& e) {
    Json value{{"seq", e.seq}, {"level", e.level}, {"text", e.text}, {"at", e.at}};
    put_if(value, "source", e.source);
    put_if(value, "stack", e.stack);
    return value;
  });
}

Json web_app_catalog_to_value(const std::vector<WebAppCatalogEntry>& entries) {
  return list_value(entries, [](const WebAppCatalogEntry& e) {
    Json value{{"id", e.id},       {"name", e.name},   {"startUrl", e.start_url},
               {"scope", e.scope}, {"color", e.color}, {"category", e.category}};
    // A plain vector rather than an optional, so emptiness stands for absence here.
    if (!e.extra_scopes.empty()) value["extraScopes"] = e.extra_scopes;
    put_if(value, "siteLabel", e.site_label);
    put_if(value, "siteHint", e.site_hint);
    return value;
  });
}

Json network_entry_to_value(const NetworkEntry& e) {
  Json value{{"id", e.id}, {"kind", e.kind}, {"method", e.method}, {"url", e.url}, {"state", e.state}};
  put_if(value, "status", e.status);
  put_if(value, "statusText", e.status_text);
  put_if(value, "error", e.error);
  // Not optional, so it is written even when 0.
  value["started"] = e.started;
  put_if(value, "ms", e.ms);
  put_if(value, "size", e.size);
  put_if(value, "mime", e.mime);
  put_if(value, "page", e.page);
  put_if(value, "reqHeaders", e.req_headers);
  put_if(value, "reqBody", e.req_body);
  put_if(value, "resHeaders", e.res_headers);
  put_if(value, "resBody", e.res_body);
  return value;
}

}  // namespace q7
