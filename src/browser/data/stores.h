// Session stores: which web-view data store a session resolves to, the names derived from its key, and the
// two store lists of the profiles store.
//
// Every name derives from the store key and the install secret, so one installation always finds the same
// folders and another installation finds others. Pure; callers hold the browser state's lock and hand in
// copies. Threads: any.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "browser/data/profiles_file.h"
#include "browser/data/records.h"

namespace q7::browser {

struct StoreContext {
  std::filesystem::path data_dir;
  std::string install_secret;
  bool persistent = false;
  /// The application's cache folder, where each store's web cache lies; empty: none is known.
  std::filesystem::path cache_dir;
};

struct ResolvedStore {
  std::string key;
  std::string container_name;              // "q7-<kind>-<store hash>"
  std::filesystem::path container_folder;  // <data_dir>/containers/<kind>-<store hash>
  std::array<uint8_t, 16> store_id{};      // laid out as a version-4 UUID
  bool in_memory = false;                  // clean sessions, and every session without a persistent context
  bool transient = false;                  // window and clean sessions
};

/// The text before the first ":" of a store key (the whole key without one).
std::string_view store_kind(std::string_view key);
/// 24 lowercase hexadecimal digits for a project root (trailing "/" and "\" ignored).
std::string project_session_digest(std::string_view root);
std::string store_container_name(const StoreContext& context, std::string_view key);
std::filesystem::path store_container_folder(const StoreContext& context, std::string_view key);
std::array<uint8_t, 16> store_identifier(const StoreContext& context, std::string_view key);
/// The folder of a store's web-view data: <data_dir>/webkit/<container name>.
std::filesystem::path store_data_folder(const StoreContext& context, std::string_view key);

/// Errors: "no browser profile <id>", "a project session needs a project", "window <label> has no guest
/// session", "invalid app id <id>".
std::expected<ResolvedStore, std::string> resolve_session_store(const SessionSpec& spec, const ProfileFile& file,
                                                                const StoreContext& context,
                                                                const std::map<std::string, std::string>& guests,
                                                                uint64_t tab_counter);

/// The store-list rules of tab creation; true when a list changed and the profiles store must be saved.
bool note_store_in_use(ProfileFile& file, const ResolvedStore& store);
/// Forgetting a store: out of `stores`, into `staleContainers` once.
void forget_store_lists(ProfileFile& file, std::string_view key);
/// After its data folder is gone: out of `staleContainers`. True when a list changed.
bool drop_stale_key(ProfileFile& file, std::string_view key);

/// The folder of a store's web cache: <cache_dir>/webkit/<container name>; none without a cache folder.
std::optional<std::filesystem::path> store_cache_folder(const StoreContext& context, std::string_view key);

/// Removes a store's data folder and its web cache folder (which holds the addresses of what was cached); true
/// when both are gone afterwards (also when they never existed).
bool remove_store_data_folder(const StoreContext& context, std::string_view key);

/// 64 lowercase hexadecimal digits from the OS random source.
std::string new_install_secret();
/// A stored secret, trimmed, when it is at least 32 hexadecimal digits of either case.
std::optional<std::string> accept_install_secret(std::string_view stored);

}  // namespace q7::browser
