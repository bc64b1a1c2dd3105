/*
 * Reads the settings file on each call and falls back to an empty object, so callers need not
 * handle a failed read or a missing configuration folder.
 */
#include "browser/data/settings.h"

#include <variant>

#include "core/app_dirs.h"
#include "stores/settings_store.h"

namespace q7::browser {

Json read_settings_document(const std::filesystem::path& config_dir) {
  auto read = read_settings_file(config_dir);
  if (auto* doc = std::get_if<Json>(&read); doc != nullptr && doc->is_object()) return *doc;
  return Json::object();
}

Json read_app_settings() {
  auto dir = app_config_dir();
  if (!dir) return Json::object();
  return read_settings_document(*dir);
}

}  // namespace q7::browser
