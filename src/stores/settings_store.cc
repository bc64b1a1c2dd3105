#include "stores/settings_store.h"

#include <cerrno>

#include "core/app_dirs.h"
#include "stores/store_lock.h"
#include "util/files.h"
#include "util/log.h"
#include "util/runtime.h"

namespace q7 {

SettingsRead read_settings_file(const std::filesystem::path& folder) {
  const auto path = folder / "settings.json";
  auto bytes = read_file(path);
  if (!bytes) {
    if (bytes.error().sys_errno == ENOENT || bytes.error().sys_errno == ENOTDIR ||
        bytes.error().code == ErrorCode::kNotFound) {
      return Json::object();
    }
    return SettingsUnreadable{"cannot read " + path.string() + ": " + bytes.error().message};
  }
  auto value = parse_json(*bytes);
  if (!value) return SettingsCorrupt{"settings.json is corrupt: " + value.error().message};
  if (!value->is_object()) return SettingsCorrupt{"settings.json is not an object"};
  return std::move(*value);
}

std::expected<SettingsPatched, std::string> patch_settings_file(const std::filesystem::path& folder,
                                                                const Json& patch) {
  if (!patch.is_object()) return std::unexpected("settings patch must be an object");
  const auto path = folder / "settings.json";
  std::lock_guard guard(store_lock());

  SettingsPatched out;
  SettingsRead read = read_settings_file(folder);
  if (auto* unreadable = std::get_if<SettingsUnreadable>(&read)) return std::unexpected(unreadable->message);
  if (auto* corrupt = std::get_if<SettingsCorrupt>(&read)) {
    auto moved = move_aside(path, ".corrupt-");
    if (!moved) return std::unexpected("cannot move the unreadable settings.json aside: " + moved.error().message);
    out.recovered = moved->filename().string();
    log_line("q7: " + corrupt->message + "; kept as " + *out.recovered + " and saved a new settings.json");
    out.document = Json::object();
  } else {
    out.document = std::move(std::get<Json>(read));
  }

  for (const auto& [key, value] : patch.items()) {
    if (value.is_null()) {
      out.document.erase(key);
    } else {
      out.document[key] = value;
    }
  }
  if (auto written = atomic_write_file(path, to_pretty(out.document)); !written) {
    return std::unexpected("cannot save " + path.string() + ": " + written.error().message);
  }
  return out;
}

CommandTable settings_commands(SettingsListener on_patched) {
  CommandTable table;
  table.push_back(Command{"settings_load", CommandMode::kSpawned, [](const CallContext&, const Json&) -> CommandResult {
                            auto folder = app_config_dir();
                            if (!folder) return std::unexpected(folder.error());
                            auto read = run_blocking([&] { return read_settings_file(*folder); });
                            if (!read) return std::unexpected(read.error());
                            if (auto* doc = std::get_if<Json>(&*read)) return *doc;
                            if (auto* corrupt = std::get_if<SettingsCorrupt>(&*read))
                              return std::unexpected(corrupt->message);
                            return std::unexpected(std::get<SettingsUnreadable>(*read).message);
                          }});
  table.push_back(Command{"settings_patch", CommandMode::kSpawned,
                          [on_patched](const CallContext& call, const Json& args) -> CommandResult {
                            ArgReader a("settings_patch", args);
                            // A null patch is refused by the merge itself, with its own text, like any other
                            // non-object.
                            Json patch =
                                args.is_object() && args.contains("patch") ? args["patch"] : a.required<Json>("patch");
                            if (!a.ok()) return std::unexpected(a.error());
                            auto folder = app_config_dir();
                            if (!folder) return std::unexpected(folder.error());
                            auto patched = run_blocking([&] { return patch_settings_file(*folder, patch); });
                            if (!patched) return std::unexpected(patched.error());
                            if (!*patched) return std::unexpected(patched->error());
                            SettingsPatched& result = **patched;
                            if (on_patched) on_patched(result.document);
                            OrderedJson payload = OrderedJson::object();
                            payload["settings"] = result.document;
                            payload["origin"] = call.window;
                            if (result.recovered) payload["recovered"] = *result.recovered;
                            if (call.events) call.events->emit("settings:changed", payload);
                            return result.document;
                          }});
  return table;
}

}  // namespace q7
