// Protected secret files: whether a path is, lies in, or (for a folder) holds a well-known secret store, so
// that agents never touch it. Covers q7's own secret files (secret store and its key, browser install secret,
// agent control token, control socket, web sign-ins) and other tools' credentials (SSH keys, GnuPG, cloud and
// command-line tool tokens, git credentials, database password files, GNOME keyrings, KWallet, pass, keychains,
// npm registry tokens).
//
// The answer is nothing or one message: "<path>: <description>" or "<path> holds <found> (<description>)",
// always followed by " — secret stores are a hard limit, not for agents; ask the user to handle it themselves".
// Name rules compare the path's components lowercased, at any depth; no home folder takes part.
//
// Threads: no state, no locks; checks may run at once on any thread. They read the file system (resolving
// paths, listing folders in a deep check, at most 1 MiB of an npm configuration file), so run them on the
// blocking pool. A check never fails: what cannot be read is passed over.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace q7 {

/// The tail of every message.
inline constexpr std::string_view kSecretStoreTail =
    " — secret stores are a hard limit, not for agents; ask the user to handle it themselves";

/// Entries a deep check looks at before it gives up.
inline constexpr size_t kDeepCheckEntryLimit = 20000;

/// Checks `path` (and with `deep`, everything below a folder, links never followed) against the rules; `roots`
/// are folders below which every component is checked as one of q7's own secret files. A deep check that stops
/// at `kDeepCheckEntryLimit` answers that the folder could not be checked fully, never that it is safe.
std::optional<std::string> find_secret_stores(const std::filesystem::path& path, bool deep,
                                              const std::vector<std::filesystem::path>& roots);

/// The extra protected folders: the control folder, canonical when it can be resolved.
std::vector<std::filesystem::path> protected_roots();

/// The control folder: Q7_CONTROL_DIR when set and not empty, else "control" in the application data folder.
std::filesystem::path secret_control_dir();

/// True for names of q7's own data folders ("com.vellumcore.q7", "com.q7.desktop", and those followed by ".").
/// REQUIRES: `name` already lowercased.
bool is_app_data_dir_name(std::string_view name);

/// The canonical form of `path`: its deepest existing ancestor resolved (links and ".." followed) with the
/// missing names appended again; the path as given when no part of it exists.
std::filesystem::path resolve_existing_part(const std::filesystem::path& path);

/// The description of the well-known location rules for `path`, or none.
std::optional<std::string> known_secret_location(const std::filesystem::path& path);

/// The description of one of q7's own secret files for a lowercased file or folder name, or none.
std::optional<std::string_view> own_secret_file(std::string_view name);

/// "an .npmrc with a registry token" when `path` is named npmrc or .npmrc, leads to a regular file and its first
/// MiB holds an authentication line; none otherwise.
std::optional<std::string_view> npmrc_with_token(const std::filesystem::path& path);

/// True when a line of `text` (not a "#" or ";" comment) sets "_auth", "_password" or "_authToken", also
/// scoped to a registry ("//host/:_authToken"), whatever the value.
bool npmrc_has_auth_key(std::string_view text);

/// The lowercased normal components of `path` (root, "." and ".." left out; invalid UTF-8 replaced).
std::vector<std::string> lower_components(const std::filesystem::path& path);

/// One answer per path: all of `paths` checked shallow, then all of `deep` checked deep, with the control
/// folder as the extra root (taken once).
std::vector<std::optional<std::string>> scan_protected_paths(const std::vector<std::string>& paths,
                                                             const std::vector<std::string>& deep);

}  // namespace q7
