// Settings and configuration of the endpoint. Internal to the control area.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "control/control_state.h"
#include "control/record_reader_internal.h"
#include "core/command.h"

namespace q7::control {

/// A partial change of the settings: each field absent or null leaves the setting as it is.
struct ConfigPatch {
  std::optional<bool> enabled;
  std::optional<bool> external;
  std::optional<ConfirmMode> confirm;
};
std::expected<ConfigPatch, std::string> read_config_patch(const Json& value);

/// Writes config.json (0600) in the owner-only folder. Error: the folder's text or "cannot save agent settings: …".
std::expected<void, std::string> save_control_settings(const std::filesystem::path& folder, const Config& config);

/// The ControlStatus record, keys in their declared order (`control_status` gives the same values as Json).
OrderedJson control_status_record(ControlState& state);

/// Applies a patch: saves, clears the notice, bumps the actions revision when the mode changed, starts, stops or
/// rotates the endpoint, emits "control:config" (through `events` when given) and answers the status.
std::expected<OrderedJson, std::string> control_configure(const std::shared_ptr<ControlState>& state, const Json& patch,
                                                          EventSink* events);

}  // namespace q7::control
