// Browser profiles (add, rename, default, remove) and clearing one session's data.
#include "browser/data/profiles.h"

#include <algorithm>

#include "browser/data/permissions.h"
#include "browser/data/profile_history.h"
#include "browser/data/profiles_file.h"
#include "browser/data/stores.h"
#include "browser/data/tab_files.h"

namespace q7::browser {
namespace {

constexpr std::string_view kNotRemoved = "the session's data could not be removed — try again after its pages close";

}  // namespace

namespace {

// Changes the list under the lock with `body`; on success writes it and announces it.
template <class Body>
std::expected<void, std::string> change_profiles(BrowserState& state, EventSink& events, Body body) {
  if (auto loaded = state.ensure_loaded(); !loaded) return std::unexpected(loaded.error());
  ProfileFile copy;
  std::filesystem::path data_dir;
  {
    auto guard = state.lock();
    auto& file = state.stores().profile_file;
    if (auto changed = body(file); !changed) return std::unexpected(changed.error());
    copy = file;
    data_dir = state.stores().data_dir;
  }
  save_profiles_file(data_dir, copy);
  events.emit("browser:profiles", nullptr);
  return {};
}

}  // namespace

std::expected<Profile, std::string> Profiles::add(std::string_view name, const std::optional<std::string>& color) {
  Profile added;
  auto done = change_profiles(state_, *events_, [&](ProfileFile& file) -> std::expected<void, std::string> {
    auto made = add_profile(file, new_profile_id(), name, color);
    if (!made) return std::unexpected(made.error());
    added = *made;
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return added;
}

std::expected<void, std::string> Profiles::rename(const std::string& id, std::string_view name) {
  return change_profiles(state_, *events_, [&](ProfileFile& file) { return rename_profile(file, id, name); });
}

std::expected<void, std::string> Profiles::make_default(const std::string& id) {
  return change_profiles(state_, *events_, [&](ProfileFile& file) { return set_default_profile(file, id); });
}

std::expected<void, std::string> Profiles::remove(const std::string& id) {
  if (auto loaded = state_.ensure_loaded(); !loaded) return std::unexpected(loaded.error());
  // Refused removals leave the profile's tabs open: the checks come before any tab closes.
  {
    auto guard = state_.lock();
    const auto& profiles = state_.stores().profile_file.profiles;
    if (profiles.size() <= 1) return std::unexpected("the last profile cannot be deleted");
    if (std::ranges::find(profiles, id, &Profile::id) == profiles.end()) return std::unexpected("no such profile");
  }
  for (const auto& tab : host_.tabs()) {
    if (tab.session == SessionSpec::profile(id)) host_.close_profile_tab(tab.id);
  }
  auto key = "profile:" + id;
  bool listed = false;
  ProfileFile copy;
  std::filesystem::path data_dir;
  {
    auto guard = state_.lock();
    auto& stores = state_.stores();
    if (auto removed = remove_profile(stores.profile_file, id); !removed) return std::unexpected(removed.error());
    forget_profile_history(stores.history, stores.data_dir / "history", id);
    stores.transient_allows.drop_store(key);
    listed = std::ranges::find(stores.profile_file.stores, key) != stores.profile_file.stores.end();
    copy = stores.profile_file;
    data_dir = stores.data_dir;
  }
  if (listed) {
    (void)host_.drop_host_store(key);
    state_.forget_store(key);
  } else {
    save_profiles_file(data_dir, copy);
  }
  // Closed tabs keep their addresses on disk for reopening; with the profile gone nothing can reopen them.
  std::vector<std::string> open;
  for (const auto& tab : host_.tabs()) open.push_back(tab.id);
  (void)delete_session_tab_states(data_dir / "tabstate", SessionSpec::profile(id), open);
  host_.forget_workspace_profile(id);
  events_->emit("browser:profiles", nullptr);
  return {};
}

std::expected<uint64_t, std::string> Profiles::clear_session_data(const SessionSpec& session) {
  if (auto loaded = state_.ensure_loaded(); !loaded) return std::unexpected(loaded.error());
  std::string key;
  bool used = false;
  StoreContext context;
  {
    auto guard = state_.lock();
    auto& stores = state_.stores();
    auto store = resolve_session_store(session, stores.profile_file, state_.store_context_copy(),
                                       stores.window_guest_sessions, stores.tab_counter);
    if (!store) return std::unexpected(store.error());
    key = store->key;
    browser::reset_site_permissions(stores.site_permissions, key);
    stores.transient_allows.drop_store(key);
    save_permissions_file(stores.data_dir, stores.site_permissions);
    used = std::ranges::find(stores.profile_file.stores, key) != stores.profile_file.stores.end();
    context = state_.store_context_copy();
  }
  std::vector<std::string> open;
  for (const auto& tab : host_.tabs()) {
    if (tab.session == session && !tab.asleep) open.push_back(tab.id);
  }
  if (!open.empty()) {
    // The live store is cleared in place, then its pages load again without their old data.
    if (auto cleared = host_.clear_host_store(key); !cleared) return std::unexpected(cleared.error());
    host_.reload_and_wait(open);
    return open.size();
  }
  if (!used) return 0;
  (void)host_.drop_host_store(key);
  if (!remove_store_data_folder(context, key)) return std::unexpected(std::string(kNotRemoved));
  return 0;
}

std::expected<void, std::string> Profiles::drop_session_store(const SessionSpec& session) {
  if (auto loaded = state_.ensure_loaded(); !loaded) return std::unexpected(loaded.error());
  auto effective = host_.store_session(session);
  std::expected<ResolvedStore, std::string> store;
  {
    auto guard = state_.lock();
    auto& stores = state_.stores();
    store = resolve_session_store(effective, stores.profile_file, state_.store_context_copy(),
                                  stores.window_guest_sessions, stores.tab_counter);
  }
  if (!store) return std::unexpected(store.error());
  if (host_.store_in_use(store->key)) return std::unexpected("the session is still in use");
  if (auto released = host_.drop_host_store(store->key); !released) return released;
  state_.forget_store(store->key);
  return {};
}

void Profiles::forget_session_pages(const SessionSpec& session) {
  if (!state_.ensure_loaded()) return;
  auto dir = state_.data_dir();
  if (!dir) return;
  std::vector<std::string> open;
  for (const auto& tab : host_.tabs()) open.push_back(tab.id);
  (void)delete_session_tab_states(*dir / "tabstate", session, open);
}

}  // namespace q7::browser
