// The catalogue's edits: creation, patch, last used, order, member operations and the web-app backfill.
#include <algorithm>
#include <set>

#include "util/text.h"
#include "workspaces/catalog.h"

namespace q7::ws {
namespace {

using Check = std::expected<void, std::string>;

// One decoded character and its byte length; a byte that starts no valid sequence counts as one character.
struct Decoded {
  char32_t code;
  size_t length;
};

Decoded decode_at(std::string_view text, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b0 = byte(i);
  size_t length = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || i + length > text.size()) return {b0, 1};
  char32_t code = length == 1 ? b0 : b0 & (0xFF >> (length + 1));
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {b0, 1};
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  return {code, length};
}

std::vector<Decoded> decode(std::string_view text) {
  std::vector<Decoded> chars;
  for (size_t i = 0; i < text.size();) {
    chars.push_back(decode_at(text, i));
    i += chars.back().length;
  }
  return chars;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_browser_profile_id(std::string_view id) {
  return !id.empty() && id.size() <= 40 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// A creation list: absent, null or an array of texts.
std::expected<Json, std::string> entry_list(const Json& entry, const char* kind) {
  auto it = entry.find(kind);
  if (it == entry.end() || it->is_null()) return Json::array();
  if (it->is_array() && std::all_of(it->begin(), it->end(), [](const Json& e) { return e.is_string(); })) {
    return *it;
  }
  return std::unexpected(std::string(kind) + " must be a list of strings");
}

const std::string* text_member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

size_t insert_index_before(const std::vector<std::string>& list, const std::optional<std::string>& before) {
  if (!before) return list.size();
  auto it = std::find(list.begin(), list.end(), *before);
  return static_cast<size_t>(it - list.begin());
}

Check add_workspace(Json& catalog, const Json& entry) {
  if (!entry.is_object()) return std::unexpected("workspace entry must be an object");
  const std::string* id = text_member(entry, "id");
  if (id == nullptr) return std::unexpected("workspace id missing");
  if (auto ok = check_workspace_id(*id); !ok) return ok;
  Json& items = catalog_items(catalog);
  if (items.contains(*id)) return std::unexpected("workspace exists: " + *id);

  auto name_it = entry.find("name");
  auto name = check_workspace_name(name_it == entry.end() ? Json(nullptr) : *name_it);
  if (!name) return std::unexpected(name.error());
  std::optional<std::string> color;
  if (auto it = entry.find("color"); it != entry.end()) {
    auto checked = check_workspace_color(*it);
    if (!checked) return std::unexpected(checked.error());
    color = std::move(*checked);
  }
  auto projects = entry_list(entry, "projects");
  if (!projects) return std::unexpected(projects.error());
  auto web_apps = entry_list(entry, "webApps");
  if (!web_apps) return std::unexpected(web_apps.error());

  Json record{{"name", *name}, {"projects", *projects}, {"webApps", *web_apps}};
  if (color) record["color"] = *color;
  items[*id] = std::move(record);
  catalog["order"].push_back(*id);
  return {};
}

Check apply_patch(Json& catalog, std::string_view id, const Json& patch) {
  if (auto ok = check_workspace_id(id); !ok) return ok;
  if (!patch.is_object()) return std::unexpected("workspace patch must be an object");
  for (const auto& [key, value] : patch.items()) {
    if (key != "name" && key != "color" && key != "browserProfile") {
      return std::unexpected("workspace patch may not change " + key);
    }
  }
  std::optional<std::string> name;
  std::optional<std::string> color;
  std::optional<Json> profile;  // null: unlink
  if (auto it = patch.find("name"); it != patch.end()) {
    auto checked = check_workspace_name(*it);
    if (!checked) return std::unexpected(checked.error());
    name = std::move(*checked);
  }
  if (auto it = patch.find("color"); it != patch.end()) {
    auto checked = check_workspace_color(*it);
    if (!checked) return std::unexpected(checked.error());
    color = std::move(*checked);
  }
  if (auto it = patch.find("browserProfile"); it != patch.end()) {
    if (!it->is_null() && !(it->is_string() && is_browser_profile_id(it->get_ref<const std::string&>()))) {
      return std::unexpected("invalid browser profile id");
    }
    profile = *it;
  }
  auto record = find_workspace(catalog, id);
  if (!record) return std::unexpected(record.error());
  Json& r = **record;
  if (name) r["name"] = *name;
  if (color) r["color"] = *color;
  if (profile) {
    if (profile->is_null()) {
      r.erase("browserProfile");
    } else {
      r["browserProfile"] = *profile;
    }
  }
  return {};
}

}  // namespace

std::expected<std::string, std::string> check_workspace_name(const Json& value) {
  if (!value.is_string()) return std::unexpected("workspace name must be a string");
  std::string_view text = value.get_ref<const std::string&>();
  std::vector<Decoded> chars = decode(text);
  size_t first = 0;
  size_t last = chars.size();
  while (first < last && is_unicode_space(chars[first].code)) ++first;
  while (last > first && is_unicode_space(chars[last - 1].code)) --last;
  if (first == last) return std::unexpected("workspace name must not be empty");
  if (last - first > 80) return std::unexpected("workspace name is too long");
  size_t begin = 0;
  for (size_t i = 0; i < first; ++i) begin += chars[i].length;
  size_t length = 0;
  for (size_t i = first; i < last; ++i) length += chars[i].length;
  return std::string(text.substr(begin, length));
}

std::expected<std::string, std::string> check_workspace_color(const Json& value) {
  if (!value.is_string()) return std::unexpected("workspace color must be a string");
  const auto& text = value.get_ref<const std::string&>();
  bool ok = text.size() == 7 && text[0] == '#' && std::all_of(text.begin() + 1, text.end(), is_hex);
  if (!ok) return std::unexpected("invalid workspace color: " + text);
  return text;
}

CatalogEdit create_workspace(const fs::path& data_dir, const Json& entry) {
  return edit_catalog(data_dir, [&](Json& catalog) { return add_workspace(catalog, entry); });
}

CatalogEdit patch_workspace(const fs::path& data_dir, std::string_view id, const Json& patch) {
  return edit_catalog(data_dir, [&](Json& catalog) { return apply_patch(catalog, id, patch); });
}

CatalogEdit set_last_used(const fs::path& data_dir, std::string_view id) {
  return edit_catalog(data_dir, [&](Json& catalog) -> Check {
    if (auto ok = check_workspace_id(id); !ok) return ok;
    if (auto record = find_workspace(catalog, id); !record) return std::unexpected(record.error());
    catalog["lastUsed"] = id;
    return {};
  });
}

CatalogEdit order_catalog(const fs::path& data_dir, const std::vector<std::string>& ids) {
  return edit_catalog(data_dir, [&](Json& catalog) -> Check {
    std::vector<std::string> current = array_strings(catalog.value("order", Json()));
    std::vector<std::string> order;
    std::set<std::string> placed;
    std::set<std::string> known(current.begin(), current.end());
    for (const auto& id : ids) {
      if (known.contains(id) && placed.insert(id).second) order.push_back(id);
    }
    for (const auto& id : current) {
      if (placed.insert(id).second) order.push_back(id);
    }
    catalog["order"] = order;
    return {};
  });
}

CatalogEdit backfill_web_apps(const fs::path& data_dir, const std::vector<std::string>& installed) {
  return edit_catalog(data_dir, [&](Json& catalog) -> Check {
    auto done = catalog.find("webAppsBackfilled");
    if (done != catalog.end() && done->is_boolean() && done->get<bool>()) return {};
    std::vector<std::string> order = array_strings(catalog.value("order", Json()));
    if (order.empty()) return {};
    const std::string& target = order.front();
    std::set<std::string> placed;
    for (const auto& [id, record] : catalog_items(catalog).items()) {
      if (!record.is_object()) continue;
      for (auto& app : array_strings(record.value("webApps", Json()))) placed.insert(std::move(app));
    }
    for (const auto& app : installed) {
      if (app.empty() || placed.contains(app)) continue;
      Json op{{"kind", "webApps"}, {"op", "add"}, {"value", app}};
      if (auto added = apply_member_op(catalog, target, op); !added) return added;
    }
    catalog["webAppsBackfilled"] = true;
    return {};
  });
}

std::vector<std::string> array_strings(const Json& value) {
  std::vector<std::string> texts;
  if (!value.is_array()) return texts;
  for (const Json& element : value) {
    if (element.is_string()) texts.push_back(element.get<std::string>());
  }
  return texts;
}

std::expected<void, std::string> apply_member_op(Json& catalog, std::string_view id, const Json& op) {
  if (auto ok = check_workspace_id(id); !ok) return ok;
  if (!op.is_object()) return std::unexpected("member op must be an object");
  const std::string* kind = text_member(op, "kind");
  if (kind == nullptr || (*kind != "projects" && *kind != "webApps")) {
    return std::unexpected("unknown member kind: " + (kind ? *kind : std::string()));
  }
  const std::string* value = text_member(op, "value");
  if (value == nullptr || value->empty()) return std::unexpected("member op needs a value");
  std::optional<std::string> before;
  if (auto it = op.find("before"); it != op.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected("before must be a member or null");
    before = it->get<std::string>();
  }
  const std::string* name = text_member(op, "op");
  if (name == nullptr || (*name != "add" && *name != "remove" && *name != "move")) {
    return std::unexpected("unknown member op: " + (name ? *name : std::string()));
  }
  auto record = find_workspace(catalog, id);
  if (!record) return std::unexpected(record.error());

  Json& r = **record;
  const std::vector<std::string> as_read = array_strings(r.value(*kind, Json()));
  std::vector<std::string> list = as_read;
  const bool present = std::find(list.begin(), list.end(), *value) != list.end();
  if (*name == "remove") {
    std::erase(list, *value);
  } else if (*name == "add" && !present) {
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(insert_index_before(list, before)), *value);
  } else if (*name == "move" && present && before != *value) {
    std::erase(list, *value);
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(insert_index_before(list, before)), *value);
  }
  // An unchanged list leaves the record exactly as stored, non-text elements and all.
  if (list != as_read) r[*kind] = list;
  return {};
}

CatalogEdit run_member_op(const fs::path& data_dir, std::string_view id, const Json& op) {
  return edit_catalog(data_dir, [&](Json& catalog) { return apply_member_op(catalog, id, op); });
}

}  // namespace q7::ws
