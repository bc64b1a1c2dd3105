// The floor of the window benchmarks, `bare_ui_window` (a program of its own, beside the benchmark): this build's
// embedded interface files written once to a folder, and the command that shows them in a bare WebKitGTK window.
// The floor links WebKitGTK alone, so that q7's libraries and its embedded page weigh on q7's side only.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/assets.h"
#include "config/config.h"
#include "owned_folder.h"

namespace q7::bench {

/// Writes every embedded interface file into `folder` under its served path, and `mime.tsv`.
inline void write_ui_files(const std::filesystem::path& folder) {
  std::ofstream types(folder / "mime.tsv");
  for (const auto& path : ui_asset_paths()) {
    auto asset = ui_asset(path);
    if (!asset) continue;
    auto file = folder / path.substr(1);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << asset->body;
    types << path << '\t' << asset->mime << '\n';
  }
}

/// The folder of `write_ui_files`, written on first use and removed at exit.
inline const std::filesystem::path& bare_ui_folder() {
  static const OwnedFolder folder(std::filesystem::temp_directory_path() /
                                  ("q7-bare-ui-" + std::to_string(::getpid())));
  static const bool written = (write_ui_files(folder.path()), true);
  (void)written;
  return folder.path();
}

/// The bare window's command line: it writes "loaded" when the page has loaded, then ends unless `stay`; with
/// `direct` it paints without compositing.
inline std::vector<std::string> bare_ui_window_argv(bool stay, bool direct = false) {
  auto program = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "bare_ui_window";
  std::vector<std::string> argv = {program.string(), bare_ui_folder().string(), std::string(kInterfaceScheme),
                                   std::string(kInterfaceOrigin) + "/index.html"};
  if (stay) argv.emplace_back("stay");
  if (direct) argv.emplace_back("direct");
  return argv;
}

/// True when q7's interface paints without compositing here: no GPU render node, and the engine's switch that
/// forces compositing is not set.
inline bool interface_paints_directly() {
  if (std::getenv("WEBKIT_FORCE_COMPOSITING_MODE") != nullptr) return false;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", error)) {
    if (entry.path().filename().string().starts_with("renderD")) return false;
  }
  return true;
}

}  // namespace q7::bench
