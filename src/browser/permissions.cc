/*
 * Decides whether a site may use a browser capability, from a JSON object of remembered yes/no
 * answers, and lists or clears those answers for one store at a time. Lookups, listing and reset
 * rely on the same key layout of store key, NUL, origin, NUL, kind, which keeps a store's entries
 * side by side in the sorted map. When a recent hint says that a frame of another origin is
 * asking, decide_permission combines three lookups into one decision. TransientAllows separately
 * handles allowances that work once and expire.
 */
#include "browser/permissions.h"

#include <algorithm>
#include <array>

namespace q7::browser {
namespace {

constexpr std::array<std::string_view, 13> kAskedKinds = {
    "microphone", "camera",     "geolocation",           "notifications", "clipboard-read",
    "display-capture", "midi",  "sensors",               "media-key-system-access",
    "local-fonts", "window-management", "automatic-downloads", "file-system-access"};

constexpr uint64_t kHintLifetimeMs = 1000;

// The closing NUL stops one store key from matching a longer one: the prefix for "ab" does not
// match the keys of "abc".
std::string store_prefix(std::string_view store_key) { return std::string(store_key) + std::string(1, '\0'); }

}  // namespace

bool answerable_permission_kind(std::string_view kind) {
  return std::ranges::find(kAskedKinds, kind) != kAskedKinds.end();
}

std::string site_permission_key(std::string_view store_key, std::string_view origin, std::string_view kind) {
  return store_prefix(store_key) + std::string(origin) + std::string(1, '\0') + std::string(kind);
}

PermissionDecision lookup_site_permission(const Json& decided, std::string_view store_key, std::string_view origin,
                                          std::string_view kind) {
  if (kind == "autoplay" || kind == "pointer-lock") return PermissionDecision::kAllowedWithoutAsking;
  // "external:" is 9 characters long, so the bare prefix with nothing after it counts as unknown
  // and is denied.
  bool asked = std::ranges::find(kAskedKinds, kind) != kAskedKinds.end() ||
               (kind.starts_with("external:") && kind.size() > 9);
  // Opaque origins are written as "null", so an answer kept for one would apply to all of them.
  // They are denied before the stored answers are read.
  if (!asked || origin.empty() || origin == "null") return PermissionDecision::kDeny;
  if (!decided.is_object()) return PermissionDecision::kAsk;
  auto it = decided.find(site_permission_key(store_key, origin, kind));
  if (it == decided.end() || !it->is_boolean()) return PermissionDecision::kAsk;
  return it->get<bool>() ? PermissionDecision::kAllow : PermissionDecision::kDeny;
}

PermissionCheck decide_permission(const Json& decided, std::string_view store_key, std::string_view top_origin,
                                  std::optional<PermissionHint>& hint, std::string_view kind, uint64_t now) {
  std::optional<std::string> frame;
  if (hint) {
    // Testing now >= at first keeps the unsigned subtraction from wrapping when the clock steps
    // back. A hint made at 5000 is fresh at 6000 and stale at 6001.
    bool fresh = now >= hint->at && now - hint->at <= kHintLifetimeMs;
    auto named = std::ranges::find(hint->kinds, kind);
    if (fresh && named != hint->kinds.end() && hint->origin != top_origin) frame = hint->origin;
    // A hint serves each listed kind once: the kind is struck off even if the hint was stale or
    // named the top origin itself.
    if (named != hint->kinds.end()) hint->kinds.erase(named);
    if (!fresh || hint->kinds.empty()) hint.reset();
  }
  auto top = lookup_site_permission(decided, store_key, top_origin, kind);
  if (!frame) return {std::string(top_origin), std::string(top_origin), std::nullopt, top};
  // The joined text takes the origin's place in the key, so an answer can cover a frame under this
  // one page only.
  std::string combined = *frame + " in " + std::string(top_origin);
  auto own = lookup_site_permission(decided, store_key, *frame, kind);
  auto both = lookup_site_permission(decided, store_key, combined, kind);
  using D = PermissionDecision;
  D decision;
  if (top == D::kAllowedWithoutAsking) {
    decision = D::kAllowedWithoutAsking;
  } else if (top == D::kDeny || own == D::kDeny || both == D::kDeny) {
    // One refusal outweighs any yes. A frame with origin "null" ends here too, because its own
    // lookup is a denial.
    decision = D::kDeny;
  } else if (top == D::kAsk) {
    decision = D::kAsk;
  } else {
    // The top page is allowed at this point, but that is not enough: the frame needs a yes of its
    // own or one for the pair, otherwise the user is asked.
    decision = own == D::kAllow || both == D::kAllow ? D::kAllow : D::kAsk;
  }
  return {*frame, combined, std::string(top_origin), decision};
}

std::vector<OrderedJson> list_site_permission_items(const Json& decided, std::string_view store_key) {
  std::string prefix = store_prefix(store_key);
  std::vector<OrderedJson> out;
  if (!decided.is_object()) return out;
  const auto& map = decided.get_ref<const Json::object_t&>();
  for (auto it = map.lower_bound(prefix); it != map.end() && it->first.starts_with(prefix); ++it) {
    std::string_view rest = std::string_view(it->first).substr(prefix.size());
    auto nul = rest.find('\0');
    if (nul == std::string_view::npos || !it->second.is_boolean()) continue;
    out.push_back(OrderedJson{{"origin", std::string(rest.substr(0, nul))},
                              {"kind", std::string(rest.substr(nul + 1))},
                              {"allow", it->second.get<bool>()}});
  }
  return out;
}

bool reset_site_permissions(Json& decided, std::string_view store_key) {
  std::string prefix = store_prefix(store_key);
  if (!decided.is_object()) return false;
  auto& map = decided.get_ref<Json::object_t&>();
  auto first = map.lower_bound(prefix), last = first;
  while (last != map.end() && last->first.starts_with(prefix)) ++last;
  bool any = first != last;
  map.erase(first, last);
  return any;
}

bool TransientAllows::take(const std::string& key, uint64_t now) {
  auto it = allows_.find(key);
  if (it == allows_.end()) return false;
  // Exactly kLifetimeMs is already too old here. The entry is erased either way, so a second take
  // of the same key returns false.
  bool fresh = now >= it->second && now - it->second < kLifetimeMs;
  allows_.erase(it);
  return fresh;
}

void TransientAllows::drop_store(std::string_view store_key) {
  std::string prefix = store_prefix(store_key);
  std::erase_if(allows_, [&](const auto& item) { return item.first.starts_with(prefix); });
}

}  // namespace q7::browser
