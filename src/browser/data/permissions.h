// Site-permission decisions: the key a decision is kept under, the answer a request gets from the stored
// decisions and a sub-frame's hint, the listing of one store's decisions, and allows given without
// remembering them.
//
// The decision map is `BrowserStores::site_permissions` (a JSON object of booleans); callers hold the browser
// state's lock. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace q7::browser {

enum class PermissionDecision { kAllow, kDeny, kAsk, kAllowedWithoutAsking };

/// The kinds a person may answer (and that keep stored decisions).
bool answerable_permission_kind(std::string_view kind);
/// store key, NUL, origin, NUL, kind.
std::string site_permission_key(std::string_view store_key, std::string_view origin, std::string_view kind);
/// The stored answer for one store, origin and kind; see the kinds in permissions.cc.
PermissionDecision lookup_site_permission(const Json& decided, std::string_view store_key, std::string_view origin,
                                          std::string_view kind);

/// What a frame of another origin said it is about to ask, a moment before the engine's request.
struct PermissionHint {
  std::string origin;
  std::vector<std::string> kinds;
  uint64_t at = 0;
};
/// A tab's hints not yet matched by a request, oldest first.
using PermissionHints = std::vector<PermissionHint>;
/// Keeps a new hint (one entry per origin, newest last), dropping the oldest origin's past a bound; a hint
/// naming no kind is not kept.
void add_permission_hint(PermissionHints& hints, PermissionHint hint);

struct PermissionCheck {
  std::string origin;                     // the origin that asks
  std::string asked_origin;               // the origin part of the key an answer is stored under
  std::optional<std::string> top_origin;  // only when a sub-frame asks
  PermissionDecision decision = PermissionDecision::kAsk;
};
/// Decides one request of the top page at `top_origin`. A hint lives until a request of its kind uses it
/// (the first request of a document can wait seconds for the capture devices to be listed), or until a long
/// bound passes for a call the engine answered without a request. A request that a hint of another origin
/// names is that frame's (the newest such hint is used up); when hints of several frames name it, it is
/// decided as strictly as the strictest of them, since any of them may be the one that asks. Hints naming
/// the top page's own origin are used up and never count.
PermissionCheck decide_permission(const Json& decided, std::string_view store_key, std::string_view top_origin,
                                  PermissionHints& hints, std::string_view kind, uint64_t now);

/// {"origin","kind","allow"} of every decision of the store, in key order.
std::vector<OrderedJson> list_site_permission_items(const Json& decided, std::string_view store_key);
/// Drops every decision of the store; true when any went.
bool reset_site_permissions(Json& decided, std::string_view store_key);

/// Allows answered without "remember": kept in memory for the next matching request within a minute (the
/// reload the answer usually brings), used once, never written.
class TransientAllows {
 public:
  static constexpr uint64_t kLifetimeMs = 60000;
  void add(const std::string& key, uint64_t now) { allows_[key] = now; }
  /// True once for a key added less than a minute before `now`.
  bool take(const std::string& key, uint64_t now);
  void drop_store(std::string_view store_key);

 private:
  std::map<std::string, uint64_t> allows_;
};

}  // namespace q7::browser
