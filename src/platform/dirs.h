// The user's folders on Linux: the home folder and the XDG base folders.
//
// The home is $HOME when it is absolute, else the password database's, as GLib and the XDG convention take it.
// Headless mode, which moves $HOME to its own folder, points the XDG variables there as well (core/headless.h).
// An XDG variable is used only when it holds an absolute path; otherwise the XDG default under the home applies.
// Threads: any.
#pragma once

#include <filesystem>
#include <optional>

#include "util/error.h"

namespace q7::platform {

/// The user's home folder: $HOME when absolute, else the password database's entry.
Result<std::filesystem::path> user_home();
/// $XDG_DATA_HOME, or ~/.local/share.
Result<std::filesystem::path> data_home();
/// $XDG_CONFIG_HOME, or ~/.config.
Result<std::filesystem::path> config_home();
/// $XDG_CACHE_HOME, or ~/.cache.
Result<std::filesystem::path> cache_home();
/// $XDG_STATE_HOME, or ~/.local/state.
Result<std::filesystem::path> state_home();
/// $XDG_RUNTIME_DIR when set and absolute; none otherwise.
std::optional<std::filesystem::path> runtime_dir();
/// $TMPDIR when set and absolute, else /tmp.
std::filesystem::path temp_dir();

}  // namespace q7::platform
