// Tab emulation: a requested change merged into the tab's `Emulation` record with its checks, the description
// agents and the interface read, and what the page and the view are given. Threads: pure.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/data/records.h"

namespace q7::browser {

/// A requested change; an absent field leaves the record's value.
struct EmulationChange {
  std::optional<std::string> color_scheme;
  std::optional<std::string> reduced_motion;
  std::optional<bool> offline;
  std::optional<std::string> media;
  std::optional<std::string> user_agent;
  std::optional<double> device_scale_factor;
};

/// Why a device pixel ratio is refused: the engine of this build has no scale of its own for one view.
inline constexpr std::string_view kDeviceScaleRefusal =
    "this build cannot emulate a device pixel ratio (the Linux web engine draws a tab at its screen's scale, which "
    "pages read as devicePixelRatio); 0 keeps the screen's — for a larger picture pass screenshot {width}";

/// Reads the change from an object with the camelCase keys; a value of the wrong type is refused.
std::expected<EmulationChange, std::string> emulation_change_from_value(const Json& value);
/// The record with the change applied, checked field by field in order; the first refusal ends the merge.
std::expected<Emulation, std::string> merge_emulation_change(const Emulation& current, const EmulationChange& change);
/// The preset's string, the stored string, or none.
std::optional<std::string> effective_user_agent(const Emulation& emulation);
/// {colorScheme, reducedMotion, offline, media, userAgent, userAgentString?, covers?}.
Json describe_emulation(const Emulation& emulation);
/// The arguments of the page's `emulate` op: {offline, reducedMotion, colorScheme, media}.
Json emulation_page_args(const Emulation& emulation);
/// What each new document of a tab is handed: {emulation?, routes?}; none when there is nothing.
std::optional<Json> page_config_value(const std::optional<Emulation>& emulation, const std::vector<Json>& routes);

}  // namespace q7::browser
