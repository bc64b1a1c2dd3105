/*
 * Looks up interface files in the embedded table by exact path and returns each body unpacked,
 * with a MIME type derived from its extension.
 */
#include "config/assets.h"

#include <brotli/decode.h>

#include "config/assets_internal.h"

namespace q7 {
namespace {

std::string mime_of(std::string_view path) {
  auto dot = path.rfind('.');
  // The match is case-sensitive, and a path without a dot gets the octet-stream fallback.
  std::string_view ext = dot == std::string_view::npos ? "" : path.substr(dot + 1);
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "json") return "application/json";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "woff2") return "font/woff2";
  return "application/octet-stream";
}

}  // namespace

std::optional<UiAsset> ui_asset(std::string_view path) {
  // "/app.js?v=2" becomes "/app.js"; without either mark, npos keeps the whole path.
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty() || path == "/") path = "/index.html";
  for (const auto& asset : embedded_assets()) {
    if (path != asset.path) continue;
    UiAsset out{std::string(asset.plain_size, '\0'), mime_of(path)};
    if (!asset.compressed) {
      out.body.assign(reinterpret_cast<const char*>(asset.data), asset.stored_size);
      return out;
    }
    // Passes the buffer's capacity in and brings the decoded byte count back; a count below
    // `plain_size` would leave trailing zero bytes, so it is refused.
    size_t size = out.body.size();
    auto status =
        BrotliDecoderDecompress(asset.stored_size, asset.data, &size, reinterpret_cast<uint8_t*>(out.body.data()));
    if (status != BROTLI_DECODER_RESULT_SUCCESS || size != asset.plain_size) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

std::vector<std::string> ui_asset_paths() {
  std::vector<std::string> paths;
  // Paths keep the table's order; nothing sorts them here.
  for (const auto& asset : embedded_assets()) paths.emplace_back(asset.path);
  return paths;
}

bool ui_assets_plain() {
#ifdef Q7_PLAIN_UI
  return true;
#else
  return false;
#endif
}

}  // namespace q7
