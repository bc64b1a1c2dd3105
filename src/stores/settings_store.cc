#include "stores/settings_store.h"

#include <cerrno>

#include "core/app_dirs.h"
#include "core/settings_schema.h"
#include "stores/store_lock.h"
#include "util/files.h"
#include "util/log.h"
#include "util/runtime.h"

namespace q7 {

namespace {

SettingsRead read_settings_bytes(const std::filesystem::path& folder) {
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

// A corrupt document is set aside with `store_lock` held, so that a document a patch saved meanwhile is never
// the one moved. Answers the moved copy's file name, or the read as it stands when the file cannot be moved.
std::variant<std::string, SettingsRead> set_aside_corrupt_settings(const std::filesystem::path& folder,
                                                                   const SettingsCorrupt& corrupt) {
  auto moved = set_aside_unreadable(folder / "settings.json", corrupt.message);
  if (moved) return moved->filename().string();
  if (moved.error().sys_errno == ENOENT) return read_settings_bytes(folder);
  return SettingsRead{SettingsCorrupt{"cannot move the unreadable settings.json aside: " + moved.error().message}};
}

}  // namespace

std::expected<SettingsLoaded, std::string> load_settings_file(const std::filesystem::path& folder) {
  SettingsRead read = read_settings_bytes(folder);
  if (std::holds_alternative<SettingsCorrupt>(read)) {
    std::lock_guard guard(store_lock());
    read = read_settings_bytes(folder);
    if (auto* corrupt = std::get_if<SettingsCorrupt>(&read)) {
      auto aside = set_aside_corrupt_settings(folder, *corrupt);
      if (auto* name = std::get_if<std::string>(&aside)) return SettingsLoaded{Json::object(), std::move(*name)};
      read = std::move(std::get<SettingsRead>(aside));
    }
  }
  if (auto* doc = std::get_if<Json>(&read)) return SettingsLoaded{std::move(*doc), std::nullopt};
  if (auto* corrupt = std::get_if<SettingsCorrupt>(&read)) return std::unexpected(corrupt->message);
  return std::unexpected(std::get<SettingsUnreadable>(read).message);
}

SettingsRead read_settings_file(const std::filesystem::path& folder) { return read_settings_bytes(folder); }

namespace {

// Reads the document under `store_lock` (setting a corrupt one aside), lets `change` alter it and writes it.
std::expected<SettingsPatched, std::string> change_settings_file(const std::filesystem::path& folder,
                                                                 const std::function<void(Json&)>& change) {
  const auto path = folder / "settings.json";
  std::lock_guard guard(store_lock());

  SettingsPatched out;
  SettingsRead read = read_settings_bytes(folder);
  if (auto* corrupt = std::get_if<SettingsCorrupt>(&read)) {
    auto aside = set_aside_corrupt_settings(folder, *corrupt);
    if (auto* name = std::get_if<std::string>(&aside)) {
      out.recovered = std::move(*name);
      read = Json::object();
    } else {
      read = std::move(std::get<SettingsRead>(aside));
    }
  }
  if (auto* unreadable = std::get_if<SettingsUnreadable>(&read)) return std::unexpected(unreadable->message);
  if (auto* corrupt = std::get_if<SettingsCorrupt>(&read)) return std::unexpected(corrupt->message);
  out.document = std::move(std::get<Json>(read));
  change(out.document);
  if (auto written = atomic_write_file(path, to_pretty(out.document)); !written) {
    return std::unexpected("cannot save " + path.string() + ": " + written.error().message);
  }
  return out;
}

// Null removes a member, anything else replaces it whole.
void put_member(Json& object, const std::string& name, const Json& value) {
  if (value.is_null()) {
    object.erase(name);
  } else {
    object[name] = value;
  }
}

}  // namespace

std::expected<SettingsPatched, std::string> patch_settings_file(const std::filesystem::path& folder,
                                                                const Json& patch) {
  if (!patch.is_object()) return std::unexpected("settings patch must be an object");
  return change_settings_file(folder, [&](Json& document) {
    for (const auto& [key, value] : patch.items()) put_member(document, key, value);
  });
}

std::expected<SettingsPatched, std::string> set_setting_file(const std::filesystem::path& folder, std::string_view key,
                                                             const Json& value) {
  if (auto checked = check_setting(key, value); !checked) return std::unexpected(checked.error());
  return change_settings_file(folder, [&](Json& document) {
    auto dot = key.find('.');
    if (dot == std::string_view::npos) return put_member(document, std::string(key), value);
    Json& section = document[std::string(key.substr(0, dot))];
    if (!section.is_object()) section = Json::object();
    put_member(section, std::string(key.substr(dot + 1)), value);
  });
}

namespace {

// The answer of a change: the document written, after the listener and "settings:changed" heard of it.
template <typename Blocking>
CommandResult announce_change(const CallContext& call, Blocking& changed, const SettingsListener& on_patched) {
  if (!changed) return std::unexpected(changed.error());
  if (!*changed) return std::unexpected(changed->error());
  SettingsPatched& result = **changed;
  if (on_patched) on_patched(result.document);
  OrderedJson payload = OrderedJson::object();
  payload["settings"] = result.document;
  payload["origin"] = call.window;
  if (result.recovered) payload["recovered"] = *result.recovered;
  if (call.events) call.events->emit("settings:changed", payload);
  return result.document;
}

}  // namespace

CommandTable settings_commands(SettingsListener on_patched) {
  CommandTable table;
  table.push_back(
      Command{"settings_load", CommandMode::kSpawned, [](const CallContext& call, const Json&) -> CommandResult {
                auto folder = app_config_dir();
                if (!folder) return std::unexpected(folder.error());
                auto read = run_blocking([&] { return load_settings_file(*folder); });
                if (!read) return std::unexpected(read.error());
                if (!*read) return std::unexpected(read->error());
                SettingsLoaded& loaded = **read;
                // The window hears of the set-aside copy as it does after a patch that moved one.
                if (loaded.recovered && call.events) {
                  OrderedJson payload = OrderedJson::object();
                  payload["settings"] = loaded.document;
                  payload["origin"] = call.window;
                  payload["recovered"] = *loaded.recovered;
                  call.events->emit("settings:changed", payload);
                }
                return loaded.document;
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
                            return announce_change(call, patched, on_patched);
                          }});
  table.push_back(Command{"settings_set", CommandMode::kSpawned,
                          [on_patched](const CallContext& call, const Json& args) -> CommandResult {
                            ArgReader a("settings_set", args);
                            auto key = a.required<std::string>("key");
                            Json value = args.is_object() ? args.value("value", Json(nullptr)) : Json(nullptr);
                            if (!a.ok()) return std::unexpected(a.error());
                            auto folder = app_config_dir();
                            if (!folder) return std::unexpected(folder.error());
                            auto set = run_blocking([&] { return set_setting_file(*folder, key, value); });
                            return announce_change(call, set, on_patched);
                          }});
  return table;
}

}  // namespace q7
