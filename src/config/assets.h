// The built-in interface files (ui/), embedded into the executable at build time, Brotli-compressed, and
// served to the interface's web views from q7's own origin.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace q7 {

struct UiAsset {
  std::string body;  // decompressed
  std::string mime;  // "text/html; charset=utf-8"
};

/// The file at `path` ("/index.html"; "/" means "/index.html"; query and fragment ignored), or none when
/// there is no such file or it cannot be decompressed.
std::optional<UiAsset> ui_asset(std::string_view path);

/// Paths of every embedded file, sorted.
std::vector<std::string> ui_asset_paths();

/// True when this build was allowed without the npm packages (xterm.js, CodeMirror): terminals and the editor are
/// plain text.
bool ui_assets_plain();

}  // namespace q7
