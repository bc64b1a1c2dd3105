// Start-up: handing a starting window its documents, and storing the first catalogue and session.
#include <mutex>

#include "stores/kv_store.h"
#include "util/utf8.h"
#include "workspaces/catalog.h"
#include "workspaces/session.h"

namespace q7::ws {
namespace {

std::string file_name_text(const fs::path& path) { return to_valid_utf8(path.filename().string()); }

Json stored_or(const StoreRead& read, Json (*normalize)(const Json&), Json otherwise) {
  return read.kind == StoreRead::Kind::kObject ? normalize(read.value) : std::move(otherwise);
}

// The stored session into `answer`, with the flag a window shows when a corrupt one had to be set aside.
std::expected<void, std::string> put_session(const fs::path& data_dir, Json& answer) {
  std::optional<fs::path> aside;
  auto session = read_session(data_dir, &aside);
  if (!session) return std::unexpected(session.error());
  answer["session"] = std::move(*session);
  if (aside) {
    answer["sessionUnreadable"] = true;
    answer["keptAside"] = Json::array({file_name_text(*aside)});
  }
  return {};
}

}  // namespace

std::expected<Json, std::string> load_workspaces(const fs::path& data_dir) {
  std::lock_guard lock(workspaces_lock());
  auto catalog = read_store_object(data_dir, kCatalogKey);
  if (!catalog) return std::unexpected(catalog.error());
  Json answer = {{"catalog", stored_or(*catalog, normalize_catalog, nullptr)}};
  if (auto put = put_session(data_dir, answer); !put) return std::unexpected(put.error());
  return answer;
}

std::expected<Json, std::string> init_workspaces(const fs::path& data_dir, const Json& catalog_arg,
                                                 const Json& session_arg) {
  std::lock_guard lock(workspaces_lock());
  auto stored = read_store_object(data_dir, kCatalogKey);
  if (!stored) return std::unexpected(stored.error());

  if (stored->kind == StoreRead::Kind::kObject) {
    // Another window got here first: hand over what is stored.
    Json answer = {{"catalog", normalize_catalog(stored->value)}};
    if (auto put = put_session(data_dir, answer); !put) return std::unexpected(put.error());
    answer["created"] = false;
    return answer;
  }

  // Every check comes before the first file is moved, so a refused call leaves the store untouched.
  if (!catalog_arg.is_object() || !session_arg.is_object()) {
    return std::unexpected("workspace documents must be objects");
  }
  Json catalog = normalize_catalog(catalog_arg);
  if (catalog_items(catalog).empty()) return std::unexpected("at least one workspace is required");
  Json session = normalize_session(session_arg);

  const bool catalog_corrupt = stored->kind == StoreRead::Kind::kCorrupt;
  Json kept_aside = Json::array();
  if (catalog_corrupt) {
    auto moved = set_aside_store(data_dir, kCatalogKey, "corrupt");
    if (!moved) return std::unexpected(moved.error());
    kept_aside.push_back(file_name_text(*moved));
  }
  auto old_session = read_store_object(data_dir, kSessionKey);
  if (!old_session) return std::unexpected(old_session.error());
  // A readable session that belonged to the lost catalogue is kept for the user; with no catalogue at all it
  // is only a leftover and is replaced.
  std::optional<std::string_view> tag;
  if (old_session->kind == StoreRead::Kind::kCorrupt) tag = "corrupt";
  if (old_session->kind == StoreRead::Kind::kObject && catalog_corrupt) tag = "kept";
  if (tag) {
    auto moved = set_aside_store(data_dir, kSessionKey, *tag);
    if (!moved) return std::unexpected(moved.error());
    kept_aside.push_back(file_name_text(*moved));
  }

  if (auto written = kv_store_write(data_dir, kSessionKey, session); !written) {
    return std::unexpected(written.error());
  }
  if (auto written = kv_store_write(data_dir, kCatalogKey, catalog); !written) {
    return std::unexpected(written.error());
  }
  Json answer = {{"catalog", std::move(catalog)},
                 {"session", std::move(session)},
                 {"created", true},
                 {"catalogUnreadable", catalog_corrupt},
                 {"keptAside", std::move(kept_aside)}};
  if (old_session->kind == StoreRead::Kind::kCorrupt) answer["sessionUnreadable"] = true;
  return answer;
}

}  // namespace q7::ws
