/*
 * Builds the list of places closed to agents and judges one path against it. `off_limits_places`
 * gathers the folders through `add_place`, which stores each in resolved form;
 * `agent_reach_refusal` asks the secret stores first, then compares the path with the list twice,
 * resolved and as given. The first place that matches supplies the message, so the order in which
 * places are added decides what the agent reads. The list is a plain value the caller holds, so a
 * folder that moves later shows only in a newly built list.
 */
#include "secrets/agent_reach.h"

#include "core/app_dirs.h"
#include "platform/dirs.h"
#include "secrets/secret_paths.h"
#include "util/utf8.h"

namespace q7 {
namespace {

namespace fs = std::filesystem;

// Each tail is joined straight onto a place's `what`, so it has to bring its own leading space and
// dash.
constexpr std::string_view kOwnFilesTail = " — q7's own files are not for agents";
constexpr std::string_view kLetsProgramsInTail =
    " — a place that starts or lets in programs, not for agents; ask the user to change it themselves";
constexpr std::string_view kStartsProgramsTail =
    " — what is written there runs later as the user's own programs, so agents may read it but not change it; "
    "ask the user to change it themselves (they can edit it in the Editor)";

using Base = ProgramStartPlace::Base;

// Each place runs what it names without the user starting it: at log-in, in every new shell or terminal, at
// the user's next git, ssh or cloud command, or as a command found on PATH before the system's.
constexpr ProgramStartPlace kProgramStartPlaces[] = {
    {Base::kHome, ".profile", "a shell start-up file"},
    {Base::kHome, ".bashrc", "a shell start-up file"},
    {Base::kHome, ".bash_profile", "a shell start-up file"},
    {Base::kHome, ".bash_login", "a shell start-up file"},
    {Base::kHome, ".bash_logout", "a shell start-up file"},
    {Base::kHome, ".zshenv", "a shell start-up file"},
    {Base::kHome, ".zshrc", "a shell start-up file"},
    {Base::kHome, ".zprofile", "a shell start-up file"},
    {Base::kHome, ".zlogin", "a shell start-up file"},
    {Base::kHome, ".zlogout", "a shell start-up file"},
    {Base::kHome, ".tcshrc", "a shell start-up file"},
    {Base::kHome, ".cshrc", "a shell start-up file"},
    {Base::kHome, ".login", "a shell start-up file"},
    {Base::kHome, ".logout", "a shell start-up file"},
    {Base::kConfigHome, "fish/config.fish", "a shell start-up file"},
    {Base::kConfigHome, "fish/conf.d", "fish's start-up folder", true},
    {Base::kConfigHome, "fish/functions", "fish's functions folder, whose files run as commands", true},
    {Base::kHome, ".xprofile", "a desktop log-in script"},
    {Base::kHome, ".xsessionrc", "a desktop log-in script"},
    {Base::kHome, ".xinitrc", "a desktop log-in script"},
    {Base::kHome, ".pam_environment", "the log-in environment"},
    {Base::kConfigHome, "environment.d", "the log-in environment folder", true},
    {Base::kConfigHome, "systemd/user", "the folder of the user's services", true},
    {Base::kHome, ".gitconfig", "git's configuration, which names programs git starts"},
    {Base::kConfigHome, "git", "git's configuration folder, which names programs git starts", true},
    {Base::kHome, ".ssh/config", "SSH's configuration, which names programs ssh starts"},
    {Base::kHome, ".ssh/rc", "the script SSH runs at each log-in"},
    {Base::kHome, ".ssh/environment", "the environment SSH sets at each log-in"},
    {Base::kHome, ".aws/config", "the AWS configuration, which names programs the AWS tools start"},
    {Base::kHome, ".local/bin", "a folder on the user's PATH", true},
    {Base::kHome, "bin", "a folder on the user's PATH", true},
};

// Compares whole path components, not text: "/home/u/binary" is not inside "/home/u/bin", though
// its text starts the same. A path also counts as inside itself.
bool is_inside(const fs::path& inner, const fs::path& outer) {
  auto in = inner.begin();
  for (auto out = outer.begin(); out != outer.end(); ++out, ++in) {
    if (out->empty()) continue;  // a trailing separator
    if (in == inner.end() || *in != *out) return false;
  }
  return true;
}

void add_place(std::vector<OffLimitsPlace>& places, const fs::path& where, std::string what, std::string instead,
               bool folder_itself = true, bool change_only = false) {
  // `is_inside` answers true for an empty outer path, so an empty entry in the list would refuse
  // whatever path is asked about.
  if (where.empty()) return;
  // Resolved the same way as the candidate in `agent_reach_refusal`; if the home lies behind a
  // link, both sides then name the real folder and can match.
  places.push_back({resolve_existing_part(where.lexically_normal()), std::move(what), std::move(instead), folder_itself,
                    change_only});
}

// Joins each row to its base and adds it as change-only, so reads pass. With the home at /home/u,
// the row "bin" covers /home/u/bin and all below it, while ".bashrc" covers that one path. A row
// whose base is unknown is left out.
void add_program_start_places(std::vector<OffLimitsPlace>& places, std::span<const ProgramStartPlace> declared) {
  auto home = platform::user_home();
  auto config_home = platform::config_home();
  const std::string tail(kStartsProgramsTail);
  for (const auto& place : declared) {
    const auto& base = place.base == Base::kHome ? home : config_home;
    if (!base) continue;
    add_place(places, *base / place.below, std::string(place.what), tail, place.folder, true);
  }
}

// Answers with the first place that matches, in list order. An exact match is refused even when
// `folder_itself` is false; that flag only decides whether paths below count too.
// "/home/u/.bashrc" reads "/home/u/.bashrc: a shell start-up file", and "/home/u/bin/x" reads
// "/home/u/bin/x is in a folder on the user's PATH".
std::optional<std::string> place_refusal(const fs::path& candidate, const std::vector<OffLimitsPlace>& places,
                                         bool change) {
  for (const auto& place : places) {
    if (place.change_only && !change) continue;
    const fs::path& folder = place.folder;
    bool same = candidate == folder;
    if (!same && !(place.folder_itself && is_inside(candidate, folder))) continue;
    // File names on Linux are bytes and need not be UTF-8, but the message is text.
    std::string shown = to_valid_utf8(candidate.string());
    return shown + (same ? ": " : " is in ") + place.what + place.instead;
  }
  return std::nullopt;
}

}  // namespace

std::span<const ProgramStartPlace> program_start_places() { return kProgramStartPlaces; }

std::vector<OffLimitsPlace> off_limits_places(std::span<const ProgramStartPlace> extra) {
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
    // Unlike the program start places, these are not change-only, so reading them is refused as
    // well. The false limits each entry to the file's own path.
    for (const char* name : {"authorized_keys", "authorized_keys2"}) {
      add_place(places, *home / ".ssh" / name, "the SSH keys allowed to log in to this computer", tail, false);
    }
  }
  if (auto config_home = platform::config_home()) {
    add_place(places, *config_home / "autostart",
              "the desktop's autostart folder, which starts programs when the user logs in", tail);
  }
  // `extra` goes before the built-in table, so a place named in both is refused in the words of
  // `extra`.
  add_program_start_places(places, extra);
  add_program_start_places(places, program_start_places());
  return places;
}

std::optional<std::string> agent_reach_refusal(const fs::path& path, const std::vector<OffLimitsPlace>& places,
                                               bool change) {
  if (auto secret = find_secret_stores(path, false, protected_roots())) return secret;
  fs::path given = path.lexically_normal();
  // Normalising keeps a trailing slash as an empty last component, and "/a/b/" would then not
  // equal the entry "/a/b". The root "/" has no file name either, but no relative path, so it
  // stays as it is.
  if (!given.has_filename() && given.has_relative_path()) given = given.parent_path();  // "dir/" is "dir"
  const fs::path resolved = resolve_existing_part(given);
  if (auto refusal = place_refusal(resolved, places, change)) return refusal;
  // The given text is judged too: a link that lies inside a protected folder may resolve to a
  // target outside it, and then only its own path shows where it lies.
  return place_refusal(given, places, change);
}

}  // namespace q7
