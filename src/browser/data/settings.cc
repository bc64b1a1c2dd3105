#include "browser/data/settings.h"

#include <variant>

#include "core/app_dirs.h"
#include "stores/settings_store.h"

namespace q7::browser {
namespace {

const Json* member(const Json& document, std::string_view section, std::string_view key) {
  if (!document.is_object()) return nullptr;
  auto s = document.find(section);
  if (s == document.end() || !s->is_object()) return nullptr;
  auto k = s->find(key);
  return k == s->end() ? nullptr : &*k;
}

}  // namespace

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

bool settings_get_bool(const Json& document, std::string_view section, std::string_view key, bool fallback) {
  const Json* v = member(document, section, key);
  return v != nullptr && v->is_boolean() ? v->get<bool>() : fallback;
}

std::optional<std::string> settings_get_string(const Json& document, std::string_view section, std::string_view key) {
  const Json* v = member(document, section, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

Json read_browser_settings(const Json& document) {
  if (!document.is_object()) return nullptr;
  auto it = document.find("browser");
  return it == document.end() ? Json(nullptr) : *it;
}

}  // namespace q7::browser
