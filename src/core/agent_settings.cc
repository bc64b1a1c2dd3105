#include "core/agent_settings.h"

#include <fmt/format.h>

#include "util/files.h"
#include "util/json.h"
#include "util/log.h"

namespace q7 {
namespace {

std::expected<AgentSettings, std::string> parse_settings(std::string_view text) {
  auto document = parse_json(text);
  if (!document) return std::unexpected(document.error().text());
  if (!document->is_object())
    return std::unexpected(fmt::format("invalid type: {}, expected a settings object", document->type_name()));
  RecordReader reader(*document);
  AgentSettings settings;
  settings.enabled = reader.value_or<bool>("enabled", true);
  settings.external = reader.value_or<bool>("external", false);
  auto confirm = reader.optional<std::string>("confirm");
  if (!reader.ok()) return std::unexpected(reader.error().message);
  if (confirm) {
    auto mode = parse_confirm_mode(*confirm);
    if (!mode) {
      return std::unexpected(fmt::format(
          "unknown variant `{}`, expected one of `none`, `external`, `changes`, `never`, `destructive`", *confirm));
    }
    settings.confirm = *mode;
  }
  return settings;
}

}  // namespace

std::string_view confirm_mode_name(ConfirmMode mode) {
  switch (mode) {
    case ConfirmMode::kNone:
      return "none";
    case ConfirmMode::kExternal:
      return "external";
    case ConfirmMode::kChanges:
      return "changes";
  }
  return "none";
}

std::optional<ConfirmMode> parse_confirm_mode(std::string_view text) {
  if (text == "none" || text == "never" || text == "destructive") return ConfirmMode::kNone;
  if (text == "external") return ConfirmMode::kExternal;
  if (text == "changes") return ConfirmMode::kChanges;
  return std::nullopt;
}

AgentSettingsRead read_agent_settings(const std::filesystem::path& control_dir) {
  auto path = control_dir / "config.json";
  auto text = read_file(path);
  if (!text) {
    if (text.error().code == ErrorCode::kNotFound) return {};
    std::string why = text.error().message;
    log("q7: cannot read {}: {}", path.string(), why);
    return {AgentSettings{}, fmt::format("Agent settings could not be read ({}), so the defaults apply.", why)};
  }
  auto settings = parse_settings(*text);
  if (settings) return {*settings, std::nullopt};
  auto moved = set_aside_unreadable(path, fmt::format("{} is corrupt ({})", path.string(), settings.error()),
                                    {.then = "; using the default agent settings"});
  std::string outcome = set_aside_outcome(moved, path);
  return {AgentSettings{},
          fmt::format("Agent settings could not be read, so the defaults apply (\"Allow agents outside q7\" is off). "
                      "The damaged file is {}.",
                      outcome)};
}

}  // namespace q7
