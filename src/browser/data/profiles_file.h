// The browser's profiles store, `profiles.json`: the profiles, the default one, and the bookkeeping of data
// stores (`stores`, `staleContainers`).
//
// Pure operations on the record, plus the file's reader and writer. The browser state holds the record under
// its lock; callers save a copy after unlocking. Threads: any.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "browser/data/records.h"

namespace q7::browser {

inline constexpr size_t kMaxProfiles = 16;

struct ProfileFile {
  std::vector<Profile> profiles;
  std::string default_profile;
  std::vector<std::string> stale_containers;
  std::vector<std::string> stores;
  bool operator==(const ProfileFile&) const = default;
};

/// One profile "default" / "Default" / "#4f8cff", the default, both lists empty.
ProfileFile default_profiles();
/// The normalized store, or none when `text` is not a profiles store.
std::optional<ProfileFile> read_profiles_file(std::string_view text);
/// Indented by two spaces, members in declared order.
std::string profiles_file_text(const ProfileFile& file);
/// Writes `<data_dir>/profiles.json` (owner-only); a failure is ignored, the record stays authoritative.
void save_profiles_file(const std::filesystem::path& data_dir, const ProfileFile& file);

/// 1 to 40 characters: ASCII letters, digits, "-" and "_".
bool is_profile_id(std::string_view id);
bool is_hex_color(std::string_view color);
/// Trimmed, control characters removed, at most 40 characters; error "a profile needs a name".
std::expected<std::string, std::string> sanitize_profile_name(std::string_view name);
/// "p" and 16 lowercase hexadecimal digits from the OS random source.
std::string new_profile_id();

std::expected<Profile, std::string> add_profile(ProfileFile& file, std::string id, std::string_view name,
                                                const std::optional<std::string>& color);
std::expected<void, std::string> rename_profile(ProfileFile& file, std::string_view id, std::string_view name);
std::expected<void, std::string> set_default_profile(ProfileFile& file, std::string_view id);
std::expected<void, std::string> remove_profile(ProfileFile& file, std::string_view id);

/// A known id; no id or an empty one gives the default. Error "no browser profile <id> — list them with
/// browser.profiles".
std::expected<std::string, std::string> resolve_profile_id(const ProfileFile& file,
                                                           const std::optional<std::string>& id);
/// A known id, else the default; never fails.
std::string effective_profile_id(const ProfileFile& file, const std::optional<std::string>& id);

}  // namespace q7::browser
