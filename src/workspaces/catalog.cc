#include "workspaces/catalog.h"

#include <cerrno>
#include <set>

#include "stores/kv_store.h"
#include "util/files.h"

namespace q7::ws {
namespace {

bool is_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool has_text(const Json& object, std::string_view key, std::string_view text) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == text;
}

}  // namespace

std::mutex& workspaces_lock() {
  static std::mutex lock;
  return lock;
}

std::expected<StoreRead, std::string> read_store_object(const fs::path& data_dir, std::string_view key) {
  auto path = kv_store_path(data_dir, key);
  if (!path) return std::unexpected(path.error());
  auto bytes = read_file(*path);
  if (!bytes) {
    if (bytes.error().sys_errno == ENOENT) return StoreRead{StoreRead::Kind::kMissing, nullptr};
    return std::unexpected("cannot read " + std::string(key) + ": " + bytes.error().message);
  }
  auto value = parse_json(*bytes);
  if (!value || !value->is_object()) return StoreRead{StoreRead::Kind::kCorrupt, nullptr};
  return StoreRead{StoreRead::Kind::kObject, std::move(*value)};
}

bool is_workspace_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    if (!is_id_char(c)) return false;
  }
  return true;
}

std::expected<void, std::string> check_workspace_id(std::string_view id) {
  if (!is_workspace_id(id)) return std::unexpected("invalid workspace id: " + std::string(id));
  return {};
}

Json normalize_catalog(const Json& value) {
  Json result = value.is_object() ? value : Json::object();

  Json items = Json::object();
  if (auto it = result.find("items"); it != result.end() && it->is_object()) {
    for (const auto& [id, record] : it->items()) {
      if (is_workspace_id(id) && record.is_object()) items[id] = record;
    }
  }

  std::vector<std::string> order;
  if (auto it = result.find("order"); it != result.end() && it->is_array()) {
    for (const Json& entry : *it) {
      if (!entry.is_string()) continue;
      const auto& id = entry.get_ref<const std::string&>();
      if (!items.contains(id)) continue;
      // Only neighbouring repeats go; a later repeat elsewhere is the interface's business.
      if (!order.empty() && order.back() == id) continue;
      order.push_back(id);
    }
  }
  std::set<std::string_view> listed(order.begin(), order.end());
  for (const auto& [id, record] : items.items()) {
    if (!listed.contains(id)) order.push_back(id);
  }

  result["v"] = 1;
  result["order"] = order;
  if (auto it = result.find("lastUsed");
      it != result.end() && it->is_string() && !items.contains(it->get_ref<const std::string&>())) {
    result.erase(it);
  }
  result["items"] = std::move(items);
  return result;
}

Json& catalog_items(Json& catalog) {
  Json& items = catalog.at("items");
  if (!items.is_object()) throw std::logic_error("normalized catalog");
  return items;
}

std::expected<Json*, std::string> find_workspace(Json& catalog, std::string_view id) {
  Json& items = catalog_items(catalog);
  auto it = items.find(id);
  if (it == items.end() || !it->is_object()) return std::unexpected("unknown workspace: " + std::string(id));
  return &*it;
}

std::expected<bool, std::string> workspace_exists(const fs::path& data_dir, std::string_view id) {
  auto read = read_store_object(data_dir, kCatalogKey);
  if (!read) return std::unexpected(read.error());
  if (read->kind != StoreRead::Kind::kObject) return false;
  Json catalog = normalize_catalog(read->value);
  return catalog_items(catalog).contains(id);
}

uint64_t catalog_rev(const Json& catalog) {
  auto it = catalog.find("rev");
  if (it == catalog.end()) return 0;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return 0;
}

CatalogEdit commit_catalog(const fs::path& data_dir, const Json& before, Json working) {
  if (working == before) return CatalogOutcome{std::move(working), false};
  // A before copy without a usable revision starts counting at 1.
  auto it = before.find("rev");
  bool counted =
      it != before.end() && (it->is_number_unsigned() || (it->is_number_integer() && it->get<int64_t>() >= 0));
  working["rev"] = counted ? catalog_rev(before) + 1 : 1;
  if (auto written = kv_store_write(data_dir, kCatalogKey, working); !written) {
    return std::unexpected(written.error());
  }
  return CatalogOutcome{std::move(working), true};
}

void emit_catalog_changed(EventSink& events, std::string_view origin, const Json& catalog) {
  events.emit(kChangedEvent, Json{{"origin", origin}, {"rev", catalog_rev(catalog)}});
}

std::expected<Json, std::string> load_catalog(const fs::path& data_dir) {
  std::lock_guard lock(workspaces_lock());
  auto read = read_store_object(data_dir, kCatalogKey);
  if (!read) return std::unexpected(read.error());
  if (read->kind != StoreRead::Kind::kObject) return nullptr;
  return normalize_catalog(read->value);
}

CatalogEdit edit_catalog(const fs::path& data_dir,
                         const std::function<std::expected<void, std::string>(Json& catalog)>& change) {
  std::lock_guard lock(workspaces_lock());
  auto read = read_store_object(data_dir, kCatalogKey);
  if (!read) return std::unexpected(read.error());
  if (read->kind != StoreRead::Kind::kObject) return std::unexpected(std::string(kNotInitialized));
  Json working = normalize_catalog(read->value);
  const Json before = working;
  if (auto changed = change(working); !changed) return std::unexpected(changed.error());
  return commit_catalog(data_dir, before, std::move(working));
}

std::optional<Json> unlink_browser_profile(const fs::path& data_dir, std::string_view profile_id) {
  auto edit = edit_catalog(data_dir, [&](Json& catalog) -> std::expected<void, std::string> {
    for (auto& [id, record] : catalog_items(catalog).items()) {
      if (has_text(record, "browserProfile", profile_id)) record.erase("browserProfile");
    }
    return {};
  });
  if (!edit || !edit->changed) return std::nullopt;
  return std::move(edit->catalog);
}

std::optional<std::string> stored_browser_profile(const fs::path& data_dir, std::string_view id) {
  auto catalog = load_catalog(data_dir);
  if (!catalog || catalog->is_null()) return std::nullopt;
  auto record = find_workspace(*catalog, id);
  if (!record) return std::nullopt;
  auto it = (*record)->find("browserProfile");
  if (it == (*record)->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace q7::ws
