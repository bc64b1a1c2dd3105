// Wiring of the update area with the rest of the application: configuration, stores, restart.
#include <unistd.h>

#include <cstdlib>

#include "core/app_dirs.h"
#include "core/headless.h"
#include "core/settings_schema.h"
#include "stores/kv_store.h"
#include "stores/settings_store.h"
#include "updates/updates.h"
#include "util/files.h"
#include "util/log.h"
#include "util/process.h"

namespace q7::updates {

UpdaterConfig configured_updater(const Json& settings) {
  UpdaterConfig config;
  config.endpoint = std::string(kDefaultUpdateEndpoint);
  config.pubkey = Q7_UPDATE_PUBKEY;
  config.current_version = std::string(kAppVersion);
  if (auto endpoint = setting_string(settings, "updates.endpoint")) config.endpoint = *endpoint;
  if (auto pubkey = setting_string(settings, "updates.pubkey")) config.pubkey = *pubkey;
  if (const char* appimage = std::getenv("APPIMAGE"); appimage != nullptr && appimage[0] == '/') {
    config.install_path = appimage;
  }
  if (auto cache = app_cache_dir()) config.download_dir = *cache / "updates";
  return config;
}

UpdatesHooks default_update_hooks() {
  UpdatesHooks hooks;
  hooks.read_settings = [] {
    auto folder = app_config_dir();
    if (!folder) return Json();
    auto read = read_settings_file(*folder);
    auto* document = std::get_if<Json>(&read);
    return document != nullptr ? *document : Json();
  };
  hooks.save_memo = [](const Memo& memo) {
    auto folder = app_data_dir();
    if (!folder) return;
    if (auto saved = kv_store_write(*folder, "updates", memo_to_value(memo)); !saved) log("updates: {}", saved.error());
  };
  hooks.relaunch = [] {
    if (is_headless()) relaunch_headless();
    log_line("updates: restart q7 to use the new version");
  };
  return hooks;
}

std::shared_ptr<UpdatesState> start_update_area(std::shared_ptr<EventSink> events, UpdatesHooks app_hooks) {
  UpdatesHooks hooks = default_update_hooks();
  hooks.events = std::move(events);
  if (app_hooks.busy_terminal_programs) hooks.busy_terminal_programs = std::move(app_hooks.busy_terminal_programs);
  if (app_hooks.flush_windows) hooks.flush_windows = std::move(app_hooks.flush_windows);
  if (app_hooks.relaunch) hooks.relaunch = std::move(app_hooks.relaunch);
  PolicyInputs inputs{.running_version = std::string(kAppVersion), .package_kind = built_package_kind()};
  if (auto folder = app_data_dir()) inputs.stored_memo = kv_store_read(*folder, "updates").value_or(Json());
  auto updater = make_http_updater(configured_updater(hooks.read_settings()));
  return apply_update_policy(inputs, std::move(updater), std::move(hooks), make_steady_clock());
}

void relaunch_headless() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // The shell waits until we are gone, then becomes the new program; failures change nothing: we end anyway.
  if (!ec) (void)spawn_detached({"/bin/sh", "-c", "sleep 1; exec \"$0\"", self.string()});
  std::_Exit(0);
}

}  // namespace q7::updates
