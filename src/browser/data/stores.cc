#include "browser/data/stores.h"

#include <sodium.h>

#include <algorithm>
#include <system_error>

#include "browser/address/address.h"
#include "util/base64.h"
#include "util/text.h"

namespace q7::browser {
namespace {

using Digest = std::array<uint8_t, crypto_hash_sha256_BYTES>;

// SHA-256 over the pieces joined by one NUL byte each.
Digest sha256_joined(std::initializer_list<std::string_view> pieces) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  bool first = true;
  for (auto piece : pieces) {
    if (!first) {
      const unsigned char nul = 0;
      crypto_hash_sha256_update(&state, &nul, 1);
    }
    first = false;
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
  }
  Digest out{};
  crypto_hash_sha256_final(&state, out.data());
  return out;
}

std::string hex(const uint8_t* bytes, size_t count) {
  return hex_encode(std::string_view(reinterpret_cast<const char*>(bytes), count));
}

std::string store_hash(const StoreContext& context, std::string_view key) {
  auto digest = sha256_joined({context.install_secret, key});
  return hex(digest.data(), 8);
}

void erase_all(std::vector<std::string>& list, std::string_view key) { std::erase(list, std::string(key)); }
bool contains(const std::vector<std::string>& list, std::string_view key) {
  return std::ranges::find(list, key) != list.end();
}

}  // namespace

std::string_view store_kind(std::string_view key) { return key.substr(0, key.find(':')); }

std::string project_session_digest(std::string_view root) {
  while (!root.empty() && (root.back() == '/' || root.back() == '\\')) root.remove_suffix(1);
  auto digest = sha256_joined({"q7-browser-project", root});
  return hex(digest.data(), 12);
}

std::string store_container_name(const StoreContext& context, std::string_view key) {
  return "q7-" + std::string(store_kind(key)) + "-" + store_hash(context, key);
}

std::filesystem::path store_container_folder(const StoreContext& context, std::string_view key) {
  return context.data_dir / "containers" / (std::string(store_kind(key)) + "-" + store_hash(context, key));
}

std::array<uint8_t, 16> store_identifier(const StoreContext& context, std::string_view key) {
  auto digest = sha256_joined({"q7-browser-store", context.install_secret, key});
  std::array<uint8_t, 16> id{};
  std::copy_n(digest.begin(), 16, id.begin());
  id[6] = uint8_t((id[6] & 0x0f) | 0x40);
  id[8] = uint8_t((id[8] & 0x3f) | 0x80);
  return id;
}

std::filesystem::path store_data_folder(const StoreContext& context, std::string_view key) {
  return context.data_dir / "webkit" / store_container_name(context, key);
}

std::expected<ResolvedStore, std::string> resolve_session_store(const SessionSpec& spec, const ProfileFile& file,
                                                                const StoreContext& context,
                                                                const std::map<std::string, std::string>& guests,
                                                                uint64_t tab_counter) {
  using K = SessionSpec::Kind;
  std::string key;
  switch (spec.kind) {
    case K::kProfile:
      if (std::ranges::find(file.profiles, spec.text, &Profile::id) == file.profiles.end()) {
        return std::unexpected("no browser profile " + spec.text);
      }
      key = "profile:" + spec.text;
      break;
    case K::kProject:
      if (trim_unicode_space(spec.text).empty()) return std::unexpected("a project session needs a project");
      key = "project:" + project_session_digest(spec.text);
      break;
    case K::kWindow: {
      auto it = guests.find(spec.text);
      if (it == guests.end()) return std::unexpected("window " + spec.text + " has no guest session");
      key = "window:" + spec.text + ":" + it->second;
      break;
    }
    case K::kClean:
      key = "clean:" + std::to_string(tab_counter);
      break;
    case K::kApp:
      if (!is_profile_id(spec.text)) return std::unexpected("invalid app id " + spec.text);
      key = "app:" + spec.text;
      break;
  }
  ResolvedStore store;
  store.container_name = store_container_name(context, key);
  store.container_folder = store_container_folder(context, key);
  store.store_id = store_identifier(context, key);
  store.in_memory = spec.kind == K::kClean || !context.persistent;
  store.transient = spec.kind == K::kClean || spec.kind == K::kWindow;
  store.key = std::move(key);
  return store;
}

bool note_store_in_use(ProfileFile& file, const ResolvedStore& store) {
  auto before_stores = file.stores.size();
  auto before_stale = file.stale_containers.size();
  if (!store.in_memory) {
    if (!contains(file.stores, store.key)) file.stores.push_back(store.key);
    if (store.transient) {
      if (!contains(file.stale_containers, store.key)) file.stale_containers.push_back(store.key);
    } else {
      erase_all(file.stale_containers, store.key);
    }
  } else if (!store.transient) {
    erase_all(file.stale_containers, store.key);
  }
  return before_stores != file.stores.size() || before_stale != file.stale_containers.size();
}

void forget_store_lists(ProfileFile& file, std::string_view key) {
  erase_all(file.stores, key);
  if (!contains(file.stale_containers, key)) file.stale_containers.emplace_back(key);
}

bool drop_stale_key(ProfileFile& file, std::string_view key) {
  auto before = file.stale_containers.size();
  erase_all(file.stale_containers, key);
  return before != file.stale_containers.size();
}

std::optional<std::filesystem::path> store_cache_folder(const StoreContext& context, std::string_view key) {
  if (context.cache_dir.empty()) return std::nullopt;
  return context.cache_dir / "webkit" / store_container_name(context, key);
}

namespace {

// Removes `folder` below `root`; true when it is gone afterwards. Only a real folder is removed: a planted link
// on the way counts as not removed.
bool remove_folder_below(const std::filesystem::path& root, const std::filesystem::path& folder) {
  std::error_code ec;
  for (auto at = folder.parent_path(); at != root && at.has_relative_path(); at = at.parent_path()) {
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(at, ec))) return false;
  }
  std::filesystem::remove_all(folder, ec);
  return !ec || !std::filesystem::exists(folder, ec);
}

}  // namespace

bool remove_store_data_folder(const StoreContext& context, std::string_view key) {
  bool data_gone = remove_folder_below(context.data_dir, store_data_folder(context, key));
  auto cache = store_cache_folder(context, key);
  bool cache_gone = !cache || remove_folder_below(context.cache_dir, *cache);
  return data_gone && cache_gone;
}

std::string new_install_secret() {
  if (sodium_init() < 0) std::abort();
  uint8_t bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  return hex(bytes, sizeof bytes);
}

std::optional<std::string> accept_install_secret(std::string_view stored) {
  auto isspace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!stored.empty() && isspace(stored.front())) stored.remove_prefix(1);
  while (!stored.empty() && isspace(stored.back())) stored.remove_suffix(1);
  if (stored.size() < 32) return std::nullopt;
  if (!std::ranges::all_of(stored, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  return std::string(stored);
}

}  // namespace q7::browser
