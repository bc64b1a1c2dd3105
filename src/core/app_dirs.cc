/*
 * Each folder is the platform's base folder joined with the application identifier; a base that
 * cannot be resolved becomes an error text that names the folder's role and carries the platform's
 * reason.
 */
#include "core/app_dirs.h"

#include "platform/dirs.h"

namespace q7 {
namespace {

std::expected<std::filesystem::path, std::string> under(Result<std::filesystem::path> base, std::string_view what) {
  if (!base) return std::unexpected("cannot resolve " + std::string(what) + " dir: " + base.error().text());
  return *base / kAppIdentifier;
}

}  // namespace

std::expected<std::filesystem::path, std::string> app_data_dir() { return under(platform::data_home(), "data"); }
std::expected<std::filesystem::path, std::string> app_config_dir() { return under(platform::config_home(), "config"); }
std::expected<std::filesystem::path, std::string> app_cache_dir() { return under(platform::cache_home(), "cache"); }

}  // namespace q7
