// Site permissions of browser tabs, decided from the stored decisions of the browser state's stores.
#include "browser/data/site_permissions.h"

#include "browser/address/url.h"
#include "browser/data/permissions.h"
#include "core/clock.h"

namespace q7::browser {
namespace {

uint64_t permission_clock_ms() {
  auto ms = unix_millis_now();
  // A negative time would wrap in the cast: -1 would become 18446744073709551615.
  return ms < 0 ? 0 : uint64_t(ms);
}

std::string permission_origin(std::string_view address) {
  auto url = parse_url(address);
  return url ? url->origin() : std::string();
}

OrderedJson permission_session_value(const SessionSpec& session) {
  std::string text;
  write_session_spec_json(session, text);
  // The session goes through its own JSON writer and is parsed back, so the event carries the
  // writer's form. `value()` relies on the writer producing valid JSON.
  return parse_ordered_json(text).value();
}

}  // namespace

// Does not wait for a person: an undecided request is denied at once and a question is sent. An
// allow given to `answer` reloads the tab, and the page's repeated request then finds the stored
// or transient allow.
PermissionAnswer SitePermissions::requested(std::string_view tab_view, std::string_view kind) {
  std::string tab(tab_view);
  if (kind == "other") return PermissionAnswer::kDeny;
  auto now = permission_clock_ms();
  // Filled under the lock but emitted after it, so the event sink never runs with the state's
  // mutex held.
  std::optional<OrderedJson> question;
  {
    auto guard = state_.lock();
    auto found = host_.tab_with_store(tab);
    if (!found) return PermissionAnswer::kDeny;
    const auto& [info, store] = *found;
    auto& stores = state_.stores();
    // A named object of the map's value type, so that the conditional below refers to the tab's
    // own hints instead of a copy.
    PermissionHints none;
    auto hints = stores.permission_hints.find(tab);
    auto check = decide_permission(stores.site_permissions, store, permission_origin(info.url),
                                   hints != stores.permission_hints.end() ? hints->second : none, kind, now);
    // An emptied list is removed, so the map keeps no entry for a tab without hints.
    if (hints != stores.permission_hints.end() && hints->second.empty()) stores.permission_hints.erase(hints);
    switch (check.decision) {
      case PermissionDecision::kAllowedWithoutAsking:
        return PermissionAnswer::kEngineDefault;
      case PermissionDecision::kAllow:
        return PermissionAnswer::kAllow;
      case PermissionDecision::kDeny:
        return PermissionAnswer::kDeny;
      case PermissionDecision::kAsk:
        break;
    }
    // `answer` builds its key from the store, the requester's text and the kind; it closes this
    // question only if both keys are equal.
    auto key = site_permission_key(store, check.asked_origin, kind);
    if (stores.transient_allows.take(key, now)) return PermissionAnswer::kAllow;
    // Only the first insertion reports true, so a page that repeats its request while the question
    // is open is denied without a second event.
    if (stores.open_permission_questions.insert(key).second) {
      question = OrderedJson{{"tab", tab},
                             {"origin", check.origin},
                             {"top", check.top_origin ? OrderedJson(*check.top_origin) : OrderedJson(nullptr)},
                             {"kind", kind},
                             {"session", permission_session_value(info.session)}};
    }
  }
  if (question) events_->emit("browser:permission", *question);
  return PermissionAnswer::kDeny;
}

// Only looks: it opens no question, takes no transient allow and leaves the tab's stored hints
// alone by passing a list of its own.
PermissionState SitePermissions::state(std::string_view tab, std::string_view origin, std::string_view kind) {
  auto guard = state_.lock();
  auto found = host_.tab_with_store(std::string(tab));
  if (!found) return PermissionState::kDenied;
  const auto& [info, store] = *found;
  // A frame of another origin is looked at as its request would be decided.
  auto now = permission_clock_ms();
  PermissionHints as_frame = {PermissionHint{std::string(origin), {std::string(kind)}, now}};
  auto check =
      decide_permission(state_.stores().site_permissions, store, permission_origin(info.url), as_frame, kind, now);
  switch (check.decision) {
    case PermissionDecision::kAllow:
      return PermissionState::kGranted;
    case PermissionDecision::kDeny:
      return PermissionState::kDenied;
    // Covers both a decision still to be asked and one the engine allows without asking.
    default:
      return PermissionState::kPrompt;
  }
}

std::expected<void, std::string> SitePermissions::answer(const PermissionReply& reply) {
  {
    auto guard = state_.lock();
    auto found = host_.tab_with_store(reply.tab);
    // Both error returns come before the question is closed, so a rejected reply leaves it open.
    if (!found) return std::unexpected("no tab " + reply.tab);
    const auto& store = found->second;
    if (!answerable_permission_kind(reply.kind)) return std::unexpected("unknown permission " + reply.kind);
    auto& stores = state_.stores();
    auto requester = reply.top ? reply.origin + " in " + *reply.top : reply.origin;
    auto key = site_permission_key(store, requester, reply.kind);
    stores.open_permission_questions.erase(key);
    bool remember = reply.remember.value_or(true);
    auto now = permission_clock_ms();
    // A remembered answer is stored as true or false, an allow not remembered becomes transient,
    // and a denial not remembered leaves no trace.
    auto decide = [&](const std::string& k) {
      if (remember) {
        stores.site_permissions[k] = reply.allow;
      } else if (reply.allow) {
        stores.transient_allows.add(k, now);  // for the reload the allow brings; never written
      }
    };
    decide(key);
    // An allow for an embedded frame is also recorded for the top origin on its own; a denial
    // touches only the pair.
    if (reply.allow && reply.top) decide(site_permission_key(store, *reply.top, reply.kind));
    save_permissions_file(stores.data_dir, stores.site_permissions);
  }
  // The decision is already recorded here, so an error from the reload does not undo it.
  if (reply.allow) return host_.reload_tab(reply.tab);
  return {};
}

namespace {

// REQUIRES: the lock, and a loaded state.
std::expected<std::string, std::string> store_key_of(BrowserState& state, const SessionSpec& session)
    Q7_REQUIRES(state.mutex()) {
  auto& stores = state.stores();
  auto store = resolve_session_store(session, stores.profile_file, state.store_context_copy(),
                                     stores.window_guest_sessions, stores.tab_counter);
  if (!store) return std::unexpected(store.error());
  return store->key;
}

}  // namespace

std::expected<std::vector<OrderedJson>, std::string> SitePermissions::list(const SessionSpec& session) {
  // Comes before the lock because `ensure_loaded` takes the same mutex itself.
  if (auto loaded = state_.ensure_loaded(); !loaded) return std::unexpected(loaded.error());
  auto guard = state_.lock();
  auto key = store_key_of(state_, session);
  if (!key) return std::unexpected(key.error());
  return list_site_permission_items(state_.stores().site_permissions, *key);
}

std::expected<void, std::string> SitePermissions::reset(const SessionSpec& session) {
  if (auto loaded = state_.ensure_loaded(); !loaded) return std::unexpected(loaded.error());
  auto guard = state_.lock();
  auto key = store_key_of(state_, session);
  if (!key) return std::unexpected(key.error());
  auto& stores = state_.stores();
  browser::reset_site_permissions(stores.site_permissions, *key);
  // Without this, an allow held only in memory would outlive the reset and could still grant a
  // request.
  stores.transient_allows.drop_store(*key);
  save_permissions_file(stores.data_dir, stores.site_permissions);
  return {};
}

}  // namespace q7::browser
