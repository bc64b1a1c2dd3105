/*
 * Answers permission requests from a JSON object of stored booleans, keyed by store, origin and
 * kind. lookup_site_permission settles a single key; decide_permission applies it to the top page
 * and to frames that announced themselves through add_permission_hint, then uses up the matching
 * hint. Hints therefore have to be added before the request they belong to. Listing and resetting
 * treat one store's keys as a contiguous range of the sorted object, which is why all keys must be
 * built with the same prefix.
 */
#include "browser/data/permissions.h"

#include <algorithm>
#include <array>

namespace q7::browser {
namespace {

// A kind missing here is denied by lookup_site_permission even if a stored value allows it, apart
// from the two kinds allowed without asking and the "external:" ones.
constexpr std::array<std::string_view, 13> kAskedKinds = {"microphone",
                                                          "camera",
                                                          "geolocation",
                                                          "notifications",
                                                          "clipboard-read",
                                                          "display-capture",
                                                          "midi",
                                                          "sensors",
                                                          "media-key-system-access",
                                                          "local-fonts",
                                                          "window-management",
                                                          "automatic-downloads",
                                                          "file-system-access"};

// Only a bound for hints whose call the engine answered from its own memory: hints are used up by the
// request they announce, however long that takes to come.
constexpr uint64_t kHintLifetimeMs = 30000;
constexpr size_t kMaxHintsPerTab = 32;  // frames of distinct origins waiting at once

// The NUL closes the store key, so the prefix of store "a" does not match keys of store "ab". It
// is built by count because a "\0" literal would append as an empty string.
std::string store_prefix(std::string_view store_key) { return std::string(store_key) + std::string(1, '\0'); }

}  // namespace

bool answerable_permission_kind(std::string_view kind) {
  return std::ranges::find(kAskedKinds, kind) != kAskedKinds.end();
}

// The origin must not contain a NUL, since listing splits the rest of the key at the first one.
// For a frame inside a page, the origin part may also be the combined text "frame in top".
std::string site_permission_key(std::string_view store_key, std::string_view origin, std::string_view kind) {
  return store_prefix(store_key) + std::string(origin) + std::string(1, '\0') + std::string(kind);
}

PermissionDecision lookup_site_permission(const Json& decided, std::string_view store_key, std::string_view origin,
                                          std::string_view kind) {
  if (kind == "autoplay" || kind == "pointer-lock") return PermissionDecision::kAllowedWithoutAsking;
  // "external:" is nine characters long, so the size test demands a scheme after it.
  bool asked =
      std::ranges::find(kAskedKinds, kind) != kAskedKinds.end() || (kind.starts_with("external:") && kind.size() > 9);
  // Opaque origins are written as "null" and shared by unrelated pages, so a stored answer could
  // not be tied to one site. They are denied before the store is read.
  if (!asked || origin.empty() || origin == "null") return PermissionDecision::kDeny;
  if (!decided.is_object()) return PermissionDecision::kAsk;
  auto it = decided.find(site_permission_key(store_key, origin, kind));
  // A value that is not a boolean counts as undecided and leads to a question, not to a denial.
  if (it == decided.end() || !it->is_boolean()) return PermissionDecision::kAsk;
  return it->get<bool>() ? PermissionDecision::kAllow : PermissionDecision::kDeny;
}

void add_permission_hint(PermissionHints& hints, PermissionHint hint) {
  if (hint.kinds.empty()) return;
  // One entry per origin, so a frame repeating its hint cannot push the others' out.
  auto same = std::ranges::find(hints, hint.origin, &PermissionHint::origin);
  if (same != hints.end()) {
    // Kinds still waiting from the earlier hint are carried over and take the new hint's time.
    // Repeats do no harm, because using up a kind erases all its copies.
    hint.kinds.insert(hint.kinds.begin(), same->kinds.begin(), same->kinds.end());
    // Dropping the old entry and appending the merged one keeps the list ordered from oldest to
    // newest, which the eviction below and the backward search in decide_permission rely on.
    hints.erase(same);
  }
  if (hints.size() >= kMaxHintsPerTab) hints.erase(hints.begin());
  hints.push_back(std::move(hint));
}

namespace {

// The top page's decision is the ceiling for its frames. With top allowed, an allow for either the
// frame or the combination is enough; with top undecided, the answer is ask even if both are
// allowed. A "null" frame is denied through its own lookup, although its combined text is not
// "null".
PermissionDecision decide_for_frame(const Json& decided, std::string_view store_key, PermissionDecision top,
                                    std::string_view frame, std::string_view combined, std::string_view kind) {
  auto own = lookup_site_permission(decided, store_key, frame, kind);
  auto both = lookup_site_permission(decided, store_key, combined, kind);
  using D = PermissionDecision;
  if (top == D::kAllowedWithoutAsking) return D::kAllowedWithoutAsking;
  if (top == D::kDeny || own == D::kDeny || both == D::kDeny) return D::kDeny;
  if (top == D::kAsk) return D::kAsk;
  return own == D::kAllow || both == D::kAllow ? D::kAllow : D::kAsk;
}

// Deny over ask over allow.
int permission_strictness(PermissionDecision d) {
  switch (d) {
    case PermissionDecision::kDeny:
      return 3;
    case PermissionDecision::kAsk:
      return 2;
    case PermissionDecision::kAllow:
      return 1;
    case PermissionDecision::kAllowedWithoutAsking:
      return 0;
  }
  // Reached only by a value outside the enumerators, which then ranks as a denial.
  return 3;
}

}  // namespace

PermissionCheck decide_permission(const Json& decided, std::string_view store_key, std::string_view top_origin,
                                  PermissionHints& hints, std::string_view kind, uint64_t now) {
  // Hints stamped later than `now` are dropped as well, which also keeps the subtraction from
  // wrapping.
  std::erase_if(hints, [&](const PermissionHint& h) { return now < h.at || now - h.at > kHintLifetimeMs; });
  auto names_kind = [&](const PermissionHint& h) { return std::ranges::find(h.kinds, kind) != h.kinds.end(); };
  // A hint from the top page's own origin is no embedded frame. Removing the kind keeps it from
  // being answered as "top in top".
  for (auto& h : hints) {
    if (h.origin == top_origin) std::erase(h.kinds, kind);
  }
  auto newest = std::ranges::find_if(hints.rbegin(), hints.rend(), names_kind);
  auto top = lookup_site_permission(decided, store_key, top_origin, kind);
  if (newest == hints.rend()) {
    std::erase_if(hints, [](const PermissionHint& h) { return h.kinds.empty(); });
    return {std::string(top_origin), std::string(top_origin), std::nullopt, top};
  }
  // Copied because the clean-up before the return can destroy the hint this text belongs to.
  std::string frame = newest->origin;
  std::string combined = frame + " in " + std::string(top_origin);
  auto decision = decide_for_frame(decided, store_key, top, frame, combined, kind);
  // Other frames may be waiting for the same kind, so the strictest answer among them wins: newest
  // allowed and another denied gives a denial. The names returned stay those of the newest frame.
  for (const auto& other : hints) {
    if (!names_kind(other) || other.origin == frame) continue;
    auto theirs =
        decide_for_frame(decided, store_key, top, other.origin, other.origin + " in " + std::string(top_origin), kind);
    if (permission_strictness(theirs) > permission_strictness(decision)) decision = theirs;
  }
  // Only the newest hint is used up; the other frames keep theirs for their own requests. This
  // must precede the clean-up, which invalidates `newest`.
  std::erase(newest->kinds, kind);
  std::erase_if(hints, [](const PermissionHint& h) { return h.kinds.empty(); });
  return {frame, combined, std::string(top_origin), decision};
}

std::vector<OrderedJson> list_site_permission_items(const Json& decided, std::string_view store_key) {
  std::string prefix = store_prefix(store_key);
  std::vector<OrderedJson> out;
  if (!decided.is_object()) return out;
  const auto& map = decided.get_ref<const Json::object_t&>();
  // Starts at the first key not below the prefix and stops at the first without it, so other
  // stores' entries are not visited.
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
  // Covers every key under the prefix, including malformed ones that the listing skips. The result
  // tells whether anything was removed.
  auto first = map.lower_bound(prefix), last = first;
  while (last != map.end() && last->first.starts_with(prefix)) ++last;
  bool any = first != last;
  map.erase(first, last);
  return any;
}

bool TransientAllows::take(const std::string& key, uint64_t now) {
  auto it = allows_.find(key);
  if (it == allows_.end()) return false;
  // The entry is erased whether fresh or not, so an allow serves at most one request. Unlike a
  // hint, it is already stale when its age equals the lifetime, and a stamp later than `now` does
  // not count as fresh.
  bool fresh = now >= it->second && now - it->second < kLifetimeMs;
  allows_.erase(it);
  return fresh;
}

// Finds a store's allows by the start of their keys, so it depends on keys laid out as
// site_permission_key builds them.
void TransientAllows::drop_store(std::string_view store_key) {
  std::string prefix = store_prefix(store_key);
  std::erase_if(allows_, [&](const auto& item) { return item.first.starts_with(prefix); });
}

}  // namespace q7::browser
