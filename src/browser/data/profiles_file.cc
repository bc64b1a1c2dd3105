#include "browser/data/profiles_file.h"

#include <sodium.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <set>

#include "browser/address/address.h"
#include "util/files.h"
#include "util/text.h"

namespace q7::browser {
namespace {

constexpr std::string_view kPalette[] = {"#4f8cff", "#2fb67c", "#e8833a", "#b06ee8", "#e85d75", "#22a6b3"};

const Profile* find_profile(const ProfileFile& file, std::string_view id) {
  auto it = std::ranges::find(file.profiles, id, &Profile::id);
  return it == file.profiles.end() ? nullptr : &*it;
}

std::expected<std::vector<std::string>, std::string> string_list(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::vector<std::string>{};
  auto list = json_member_as<std::vector<std::string>>(*it);
  if (!list) return std::unexpected(std::string(list.error()));
  return *list;
}

}  // namespace

ProfileFile default_profiles() { return {{{"default", "Default", "#4f8cff"}}, "default", {}, {}}; }

std::optional<ProfileFile> read_profiles_file(std::string_view text) {
  auto value = parse_json(text);
  if (!value || !value->is_object() || !value->contains("profiles")) return std::nullopt;
  auto profiles = profiles_from_value((*value)["profiles"]);
  auto def = value->find("defaultProfile");
  auto stale = string_list(*value, "staleContainers");
  auto stores = string_list(*value, "stores");
  if (!profiles || def == value->end() || !def->is_string() || !stale || !stores) return std::nullopt;

  ProfileFile file{{}, def->get<std::string>(), std::move(*stale), std::move(*stores)};
  std::set<std::string, std::less<>> seen;
  for (auto& p : *profiles) {
    if (!is_profile_id(p.id) || trim_unicode_space(p.name).empty() || !seen.insert(p.id).second) continue;
    file.profiles.push_back(std::move(p));
    if (file.profiles.size() == kMaxProfiles) break;
  }
  if (file.profiles.empty()) file.profiles = default_profiles().profiles;
  if (find_profile(file, file.default_profile) == nullptr) file.default_profile = file.profiles.front().id;
  return file;
}

std::string profiles_file_text(const ProfileFile& file) {
  OrderedJson doc = OrderedJson::object();
  doc["profiles"] = OrderedJson::array();
  for (const auto& p : file.profiles) doc["profiles"].push_back(profile_to_ordered(p));
  doc["defaultProfile"] = file.default_profile;
  doc["staleContainers"] = file.stale_containers;
  doc["stores"] = file.stores;
  return to_pretty(doc);
}

void save_profiles_file(const std::filesystem::path& data_dir, const ProfileFile& file) {
  (void)atomic_write_file(data_dir / "profiles.json", profiles_file_text(file), {.force_mode = 0600});
}

bool is_profile_id(std::string_view id) {
  return !id.empty() && id.size() <= 40 && std::ranges::all_of(id, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  });
}

bool is_hex_color(std::string_view color) {
  return color.size() == 7 && color[0] == '#' && std::all_of(color.begin() + 1, color.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c));
         });
}

std::expected<std::string, std::string> sanitize_profile_name(std::string_view raw) {
  auto name = trim_unicode_space(raw);
  std::string out;
  size_t kept = 0;
  for (int32_t i = 0; i < int32_t(name.size()) && kept < 40;) {
    int32_t start = i;
    UChar32 c;
    // NOLINTNEXTLINE(bugprone-inc-dec-in-conditions): ICU's U8_NEXT advances its index inside its own condition
    U8_NEXT(name.data(), i, int32_t(name.size()), c);
    if (c >= 0 && (c < 0x20 || (c >= 0x7f && c <= 0x9f))) continue;
    out.append(name.substr(size_t(start), size_t(i - start)));
    ++kept;
  }
  if (out.empty()) return std::unexpected("a profile needs a name");
  return out;
}

std::string new_profile_id() {
  if (sodium_init() < 0) std::abort();
  uint64_t value = 0;
  randombytes_buf(&value, sizeof value);
  char buf[18];
  std::snprintf(buf, sizeof buf, "p%016llx", static_cast<unsigned long long>(value));
  return buf;
}

std::expected<Profile, std::string> add_profile(ProfileFile& file, std::string id, std::string_view name,
                                                const std::optional<std::string>& color) {
  auto clean = sanitize_profile_name(name);
  if (!clean) return std::unexpected(clean.error());
  std::string chosen;
  if (color) {
    if (!is_hex_color(*color)) return std::unexpected("a profile color is #rrggbb");
    chosen = *color;
    for (auto& c : chosen) c = char(std::tolower(static_cast<unsigned char>(c)));
  }
  if (file.profiles.size() >= kMaxProfiles)
    return std::unexpected("at most " + std::to_string(kMaxProfiles) + " profiles");
  if (!is_profile_id(id) || find_profile(file, id) != nullptr) return std::unexpected("invalid profile id");
  if (!color) chosen = kPalette[file.profiles.size() % std::size(kPalette)];
  file.profiles.push_back({std::move(id), std::move(*clean), std::move(chosen)});
  return file.profiles.back();
}

std::expected<void, std::string> rename_profile(ProfileFile& file, std::string_view id, std::string_view name) {
  auto clean = sanitize_profile_name(name);
  if (!clean) return std::unexpected(clean.error());
  auto it = std::ranges::find(file.profiles, id, &Profile::id);
  if (it == file.profiles.end()) return std::unexpected("no such profile");
  it->name = std::move(*clean);
  return {};
}

std::expected<void, std::string> set_default_profile(ProfileFile& file, std::string_view id) {
  if (find_profile(file, id) == nullptr) return std::unexpected("no such profile");
  file.default_profile = std::string(id);
  return {};
}

std::expected<void, std::string> remove_profile(ProfileFile& file, std::string_view id) {
  if (file.profiles.size() <= 1) return std::unexpected("the last profile cannot be deleted");
  auto it = std::ranges::find(file.profiles, id, &Profile::id);
  if (it == file.profiles.end()) return std::unexpected("no such profile");
  file.profiles.erase(it);
  if (file.default_profile == id) file.default_profile = file.profiles.front().id;
  return {};
}

std::expected<std::string, std::string> resolve_profile_id(const ProfileFile& file,
                                                           const std::optional<std::string>& id) {
  if (!id || id->empty()) return file.default_profile;
  if (find_profile(file, *id) == nullptr) {
    return std::unexpected("no browser profile " + *id + " — list them with browser.profiles");
  }
  return *id;
}

std::string effective_profile_id(const ProfileFile& file, const std::optional<std::string>& id) {
  if (id && find_profile(file, *id) != nullptr) return *id;
  return file.default_profile;
}

}  // namespace q7::browser
