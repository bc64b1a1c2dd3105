/*
 * Decides from the settings file whether merging is allowed, and keeps two mutex-guarded maps in
 * the shared state current: merge attempts and cached pull-request details.
 */
#include "core/settings_schema.h"
#include "forge/core/merge_state_internal.h"
#include "forge/core/text_internal.h"
#include "stores/settings_store.h"

namespace q7::forge {

bool merging_allowed_setting(const std::filesystem::path& folder) {
  auto read = read_settings_file(folder);
  // A read that yields no document counts as merging not allowed.
  const Json* document = std::get_if<Json>(&read);
  return document != nullptr && setting_bool(*document, "pullsAllowMerge");
}

std::optional<uint64_t> check_merge_pending(ForgeState& state, const std::string& key, bool clear, uint64_t now_ms) {
  MutexLock lock(state.merge_attempts.mutex);
  auto& attempts = state.merge_attempts.value;
  if (clear) {
    attempts.erase(key);
    return std::nullopt;
  }
  auto it = attempts.find(key);
  if (it == attempts.end()) return std::nullopt;
  uint64_t until = it->second + kMergeWindowMs;
  // The deadline itself no longer counts as pending; an expired entry stays in the map until a
  // call with `clear`.
  if (until > now_ms) return until;
  return std::nullopt;
}

void drop_stale_pr_cache(ForgeState& state, const PrRef& ref, std::string_view head) {
  // An empty head would differ from any real cached sha and drop a good entry.
  if (head.empty()) return;
  std::string key = fmt_pr_ref(ref);
  MutexLock lock(state.pr_details.mutex);
  auto it = state.pr_details.value.find(key);
  if (it != state.pr_details.value.end() && it->second.headSha != head) state.pr_details.value.erase(it);
}

}  // namespace q7::forge
