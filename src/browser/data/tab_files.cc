#include "browser/data/tab_files.h"

#include <algorithm>
#include <set>
#include <system_error>

#include "browser/address/address.h"
#include "util/files.h"

namespace q7::browser {
namespace {

Result<void> write_private(const std::filesystem::path& path, std::string_view bytes) {
  if (auto made = make_directories(path.parent_path(), 0700); !made) return made;
  return atomic_write_file(path, bytes, {.force_mode = 0600});
}

// True when `bytes` hold an address whose sign-in carries a password ("scheme://user:secret@host/…"). The web
// view's own state keeps every address of the tab's history as it was loaded, whatever the tab record shows.
bool holds_url_password(std::string_view bytes) {
  for (size_t at = bytes.find("://"); at != std::string_view::npos; at = bytes.find("://", at + 3)) {
    size_t end = at + 3;
    while (end < bytes.size() && static_cast<unsigned char>(bytes[end]) > 0x20 &&
           std::string_view("/?#\\").find(bytes[end]) == std::string_view::npos) {
      ++end;
    }
    auto authority = bytes.substr(at + 3, end - at - 3);
    auto sign_in = authority.substr(0, authority.rfind('@') == std::string_view::npos ? 0 : authority.rfind('@'));
    auto colon = sign_in.find(':');
    if (colon != std::string_view::npos && colon + 1 < sign_in.size()) return true;
  }
  return false;
}

}  // namespace

std::optional<std::filesystem::path> tab_state_path(const std::filesystem::path& folder, std::string_view id,
                                                    std::string_view extension) {
  if (!is_tab_id(id)) return std::nullopt;
  return folder / (std::string(id) + "." + std::string(extension));
}

Result<void> write_tab_state(const std::filesystem::path& folder, const SavedTab& record,
                             const std::optional<std::string>& state_bytes, const std::optional<std::string>& picture) {
  if (!is_tab_id(record.id)) return std::unexpected(Error::invalid_input("not a tab id"));
  if (record.session.kind == SessionSpec::Kind::kClean) return {};
  if (state_bytes && !state_bytes->empty() && state_bytes->size() <= kMaxStateBytes) {
    auto path = *tab_state_path(folder, record.id, "state");
    if (!holds_url_password(*state_bytes)) {
      if (auto w = write_private(path, *state_bytes); !w) return w;
    } else {
      // A password never reaches the disk: the tab comes back from its address alone, without its history.
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
  }
  if (picture && !picture->empty()) {
    if (auto w = write_private(*tab_state_path(folder, record.id, "jpg"), *picture); !w) return w;
  }
  SavedTab shown = record;
  if (auto stripped = strip_url_password(shown.url)) shown.url = *stripped;
  return write_private(*tab_state_path(folder, record.id, "json"), saved_tab_text(shown));
}

std::optional<SavedTab> read_tab_state(const std::filesystem::path& folder, std::string_view id) {
  auto path = tab_state_path(folder, id, "json");
  if (!path) return std::nullopt;
  auto text = read_file(*path);
  if (!text) return std::nullopt;
  auto record = read_tab_state_json(*text);
  if (!record || record->id != id) return std::nullopt;
  return *record;
}

std::optional<std::string> read_tab_view_state(const std::filesystem::path& folder, std::string_view id) {
  auto path = tab_state_path(folder, id, "state");
  if (!path) return std::nullopt;
  std::error_code ec;
  auto size = std::filesystem::file_size(*path, ec);
  if (ec || size == 0 || size > kMaxStateBytes) return std::nullopt;
  auto bytes = read_file(*path);
  if (!bytes) return std::nullopt;
  return *bytes;
}

void delete_tab_state(const std::filesystem::path& folder, std::string_view id) {
  for (auto ext : {"json", "state", "jpg"}) {
    if (auto path = tab_state_path(folder, id, ext)) {
      std::error_code ec;
      std::filesystem::remove(*path, ec);
    }
  }
}

std::vector<std::string> delete_session_tab_states(const std::filesystem::path& folder, const SessionSpec& session,
                                                   const std::vector<std::string>& keep) {
  std::vector<std::string> removed;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    if (!name.ends_with(".json")) continue;
    auto id = name.substr(0, name.size() - 5);
    if (!is_tab_id(id) || std::ranges::find(keep, id) != keep.end()) continue;
    if (auto record = read_tab_state(folder, id); record && record->session == session) removed.push_back(id);
  }
  for (const auto& id : removed) delete_tab_state(folder, id);
  return removed;
}

bool record_tab_closing(const std::filesystem::path& folder, std::string_view id, uint64_t closed_at,
                        const SavedTab& place) {
  auto record = read_tab_state(folder, id);
  if (!record) return false;
  record->closed_at = closed_at;
  record->agent = place.agent;
  record->view = place.view;
  record->group = place.group;
  record->index = place.index;
  record->pinned = place.pinned;
  record->closed_by = place.closed_by;
  return write_tab_state(folder, *record, std::nullopt, std::nullopt).has_value();
}

std::vector<std::string> prune_tabstate_folder(const std::filesystem::path& folder, uint64_t now) {
  std::set<std::string> ids;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    auto stem = name.substr(0, name.find('.'));
    if (name.size() > stem.size() && is_tab_id(stem)) ids.insert(stem);
  }
  std::vector<std::string> doomed;
  std::vector<std::pair<uint64_t, std::string>> closed;
  for (const auto& id : ids) {
    auto record = read_tab_state(folder, id);
    if (!record) {
      doomed.push_back(id);
      continue;
    }
    uint64_t latest =
        record->closed_at && *record->closed_at >= record->saved_at ? *record->closed_at : record->saved_at;
    uint64_t age = now > latest ? now - latest : 0;
    if (age > kSavedTabLifetimeMs) {
      doomed.push_back(id);
    } else if (record->closed_at) {
      closed.emplace_back(*record->closed_at, id);
    }
  }
  std::ranges::stable_sort(closed, std::greater<>{}, &std::pair<uint64_t, std::string>::first);
  for (size_t i = kClosedTabsKept; i < closed.size(); ++i) doomed.push_back(closed[i].second);
  for (const auto& id : doomed) delete_tab_state(folder, id);
  return doomed;
}

std::vector<SavedTab> list_closed_tabs(const std::filesystem::path& folder) {
  std::vector<SavedTab> closed;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    if (!name.ends_with(".json")) continue;
    auto id = name.substr(0, name.size() - 5);
    if (!is_tab_id(id)) continue;
    if (auto record = read_tab_state(folder, id); record && record->closed_at) closed.push_back(std::move(*record));
  }
  std::ranges::stable_sort(closed, std::greater<>{}, [](const SavedTab& t) { return *t.closed_at; });
  if (closed.size() > kClosedTabsKept) closed.resize(kClosedTabsKept);
  return closed;
}

Json closed_tab_item_to_value(const SavedTab& tab) {
  Json item = {{"id", tab.id},
               {"url", tab.url},
               {"title", tab.title},
               {"favicon", tab.favicon ? Json(*tab.favicon) : Json()},
               {"session", session_spec_to_value(tab.session)},
               {"closedAt", tab.closed_at ? Json(*tab.closed_at) : Json()}};
  if (tab.pinned) item["pinned"] = true;
  if (tab.view) item["view"] = *tab.view;
  if (tab.index) item["index"] = *tab.index;
  if (tab.group) item["group"] = *tab.group;
  if (tab.closed_by) item["closedBy"] = *tab.closed_by;
  return item;
}

}  // namespace q7::browser
