#include "app/core_commands.h"

#include <cmath>
#include <filesystem>

#include "app/notify.h"
#include "app/startup.h"
#include "platform/dirs.h"

namespace q7 {
namespace {

Json finite_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

// Reads "files" as a list of {names: [text], size: u64} the way every argument is read; the drop report only
// needs the list to be well formed.
std::optional<std::string> check_dropped_files(const Json& files) {
  if (!files.is_array()) return "invalid type: " + std::string(files.type_name()) + ", expected a sequence";
  for (const auto& entry : files) {
    RecordReader reader(entry);
    if (!entry.is_object()) return "invalid type: " + std::string(entry.type_name()) + ", expected struct DroppedFile";
    (void)reader.required<std::vector<std::string>>("names");
    (void)reader.required<uint64_t>("size");
    if (!reader.ok()) return reader.error().message;
  }
  return std::nullopt;
}

}  // namespace

OrderedJson platform_caps() {
  OrderedJson caps;
  caps["os"] = "linux";
  caps["defaultBrowser"] = false;
  caps["pageSnapshots"] = true;  // the web engine takes pictures of pages
  put_fields(caps, "passThroughClip", false, "cookieCopy", false, "quickLook", false, "osDropPaths", false,
             "moveTabsBetweenWindows", true, "terminalJobStatus", false, "headless", false);
  return caps;
}

OrderedJson app_perf() {
  OrderedJson perf;
  auto setup = setup_duration_ms();
  perf["setupMs"] = setup ? OrderedJson(finite_or_null(*setup)) : OrderedJson(nullptr);
  perf["uptimeMs"] = OrderedJson(finite_or_null(uptime_ms()));
  return perf;
}

std::expected<std::string, std::string> home_folder_text() {
  auto home = platform::user_home();
  if (!home || home->empty()) return std::unexpected("the system reports no home folder");
  std::error_code ec;
  auto canonical = std::filesystem::canonical(*home, ec);
  return (ec ? *home : canonical).string();
}

CommandTable core_commands(Shell& shell, const StateRegistry& states) {
  CommandTable table;
  table.push_back({"platform_caps", CommandMode::kInline,
                   [](const CallContext&, const Json&) -> CommandResult { return ordered_answer(platform_caps()); }});
  table.push_back({"app_perf", CommandMode::kInline,
                   [](const CallContext&, const Json&) -> CommandResult { return ordered_answer(app_perf()); }});
  table.push_back({"path_home", CommandMode::kInline, [](const CallContext&, const Json&) -> CommandResult {
                     auto home = home_folder_text();
                     if (!home) return std::unexpected(home.error());
                     return Json(*home);
                   }});
  table.push_back(
      {"drag_dropped_paths", CommandMode::kInline, [&states](const CallContext&, const Json& args) -> CommandResult {
         constexpr std::string_view kName = "drag_dropped_paths";
         if (!states.has("DropGrants")) return std::unexpected(state_not_registered("DropGrants", kName));
         const Json* files = args.is_object() && args.contains("files") ? &args["files"] : nullptr;
         if (files == nullptr || files->is_null()) {
           return std::unexpected(
               invalid_args_text("files", kName, "command drag_dropped_paths missing required key files"));
         }
         if (auto problem = check_dropped_files(*files)) {
           return std::unexpected(invalid_args_text("files", kName, *problem));
         }
         return Json::array();
       }});
  table.push_back({"notify_user", CommandMode::kInline,
                   [&shell, &states](const CallContext& call, const Json& args) -> CommandResult {
                     auto state = states.find<NotifyState>();
                     if (!state) return std::unexpected(state_not_registered("NotifyState", "notify_user"));
                     ArgReader reader("notify_user", args);
                     auto title = reader.required<std::string>("title");
                     auto body = reader.required<std::string>("body");
                     auto key = reader.optional<std::string>("key");
                     auto terminal = reader.optional<std::string>("terminalId");
                     if (!reader.ok()) return std::unexpected(reader.error());
                     auto shown = notify_user(shell, *state, call.window, title, body, key, terminal);
                     if (!shown) return std::unexpected(shown.error());
                     return Json(nullptr);
                   }});
  table.push_back({"retract_notification", CommandMode::kInline,
                   [&shell, &states](const CallContext& call, const Json& args) -> CommandResult {
                     auto state = states.find<NotifyState>();
                     if (!state) return std::unexpected(state_not_registered("NotifyState", "retract_notification"));
                     ArgReader reader("retract_notification", args);
                     auto key = reader.required<std::string>("key");
                     if (!reader.ok()) return std::unexpected(reader.error());
                     retract_notification(shell, *state, call.window, key);
                     return Json(nullptr);
                   }});
  return table;
}

}  // namespace q7
