#include "secrets/agent_reach.h"

#include "core/app_dirs.h"
#include "platform/dirs.h"
#include "secrets/secret_paths.h"
#include "util/utf8.h"

namespace q7 {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOwnFilesTail = " — q7's own files are not for agents";
constexpr std::string_view kLetsProgramsInTail =
    " — a place that starts or lets in programs, not for agents; ask the user to change it themselves";

bool is_inside(const fs::path& inner, const fs::path& outer) {
  auto in = inner.begin();
  for (auto out = outer.begin(); out != outer.end(); ++out, ++in) {
    if (out->empty()) continue;  // a trailing separator
    if (in == inner.end() || *in != *out) return false;
  }
  return true;
}

void add_place(std::vector<OffLimitsPlace>& places, const fs::path& where, std::string what, std::string instead,
               bool folder_itself = true) {
  if (where.empty()) return;
  places.push_back(
      {resolve_existing_part(where.lexically_normal()), std::move(what), std::move(instead), folder_itself});
}

std::optional<std::string> place_refusal(const fs::path& candidate, const std::vector<OffLimitsPlace>& places) {
  for (const auto& place : places) {
    const fs::path& folder = place.folder;
    bool same = candidate == folder;
    if (!same && !(place.folder_itself && is_inside(candidate, folder))) continue;
    std::string shown = to_valid_utf8(candidate.string());
    return shown + (same ? ": " : " is in ") + place.what + place.instead;
  }
  return std::nullopt;
}

}  // namespace

std::vector<OffLimitsPlace> off_limits_places() {
  std::vector<OffLimitsPlace> places;
  const std::string own(kOwnFilesTail);
  // The control folder first: it may lie in the data folder, and its words say more.
  add_place(places, secret_control_dir(), "q7's agent control folder (agent access, the token, undo records)",
            own + "; the user sets what agents may do in Settings › Connect agents");
  if (auto config = app_config_dir()) {
    add_place(places, *config, "q7's settings folder", own + "; use settings.get and settings.set");
  }
  if (auto data = app_data_dir()) {
    add_place(places, *data, "q7's data folder (workspaces, browser profiles, the activity log)", own);
  }
  if (auto cache = app_cache_dir()) add_place(places, *cache, "q7's cache folder", own);
  const std::string tail(kLetsProgramsInTail);
  if (auto home = platform::user_home()) {
    for (const char* name : {"authorized_keys", "authorized_keys2"}) {
      add_place(places, *home / ".ssh" / name, "the SSH keys allowed to log in to this computer", tail, false);
    }
  }
  if (auto config_home = platform::config_home()) {
    add_place(places, *config_home / "autostart",
              "the desktop's autostart folder, which starts programs when the user logs in", tail);
  }
  return places;
}

std::optional<std::string> agent_reach_refusal(const fs::path& path, const std::vector<OffLimitsPlace>& places) {
  if (auto secret = find_secret_stores(path, false, protected_roots())) return secret;
  fs::path given = path.lexically_normal();
  if (!given.has_filename() && given.has_relative_path()) given = given.parent_path();  // "dir/" is "dir"
  const fs::path resolved = resolve_existing_part(given);
  if (auto refusal = place_refusal(resolved, places)) return refusal;
  return place_refusal(given, places);
}

}  // namespace q7
