// The command router: every interface command passes through here.
//
// The name's prefix picks the area's table (git_, pty_, window_ and app_menu_, pr_, browser_, control_, voice_,
// webapps_, ws_, updates_, openfile_; any other name goes to the core's own table); inside the table the whole
// name must match, byte for byte. A name nobody takes is answered "Command <name> not found". A name that
// begins with a prefix is never tried in another table.
//
// Threads: built on the main thread before any call; `invoke` runs on the main thread (the shell delivers calls
// there). kInline commands run during `invoke`; kSpawned ones run on the async runtime and answer from there.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/command.h"
#include "shell/shell.h"

namespace q7 {

/// The tables, in routing order; kLib takes every name without an area prefix.
enum class RouteGroup {
  kGit,
  kPty,
  kWindow,
  kPr,
  kBrowser,
  kControl,
  kVoice,
  kWebApps,
  kWs,
  kUpdates,
  kOpenFile,
  kLib
};
inline constexpr size_t kRouteGroupCount = 12;

/// The table a name routes to (by prefix only).
RouteGroup route_group(std::string_view name);

class Router {
 public:
  /// Adds an area's commands; each lands in the table its name routes to. A name added twice is a programming
  /// error (std::logic_error).
  void add(CommandTable table);

  /// The command of that exact name, or null when no table takes it.
  const Command* find(std::string_view name) const;

  /// Runs a call and answers it exactly once through `reply` (at once for inline commands and refusals, later
  /// from a runtime thread for spawned ones). Answers false when no table took the name (the reply then
  /// carries "Command <name> not found"). Arguments holding a NUL outside the command's `free_text` are
  /// refused before the body runs.
  bool invoke(CallContext context, const std::string& name, Json args, PageReply reply) const;

  /// All command names, sorted (for listings and tests).
  std::vector<std::string> names() const;

 private:
  std::array<std::unordered_map<std::string, Command>, kRouteGroupCount> tables_;
};

}  // namespace q7
