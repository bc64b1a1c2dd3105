// The local-file scheme q7asset: how the interface's pages load the images, audio and video they show.
//
// Pages address q7asset://localhost/<percent-encoded absolute path>. A file is served only when it lies under a
// project open in the requesting window or is a granted loose file (grants hold for every window), only when
// its extension is in the image/audio/video table, and only as a regular file. Nothing may be cached
// ("no-store"); files are sent whole up to 64 MiB, byte ranges in pieces of at most 4 MiB. Host, query, method
// and body are not consulted: HEAD is answered like GET.
//
// The answer is decided in two steps, both pure of WebKit: `read_asset_request` takes what the shell delivers
// (URI and headers) apart, `serve_asset` answers it against the allowed roots. The file is checked twice by
// path (requested, then canonical) and then served from a descriptor whose own path must still lie under an
// allowed root, so a link swapped in after the checks cannot lead out. Kernel, device and runtime folders are
// never served.
//
// Error answers have an empty body and carry Cache-Control "no-store" only (416: Content-Range first). Nothing
// is logged.
//
// Threads: no state, no locks of its own. `handle_asset_request` returns at once and answers from the
// blocking pool; `asset_roots` takes the open-projects lock and the grants lock one after the other.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "project/app_state.h"
#include "shell/shell.h"

namespace q7 {

namespace fs = std::filesystem;

inline constexpr std::string_view kAssetScheme = "q7asset";
/// The largest file sent whole.
inline constexpr uint64_t kAssetMaxFullBytes = 64ull * 1024 * 1024;
/// The largest body of one ranged answer.
inline constexpr uint64_t kAssetMaxRangeBytes = 4ull * 1024 * 1024;
/// A served file opened as a document runs no script and loads nothing but data: images and inline styles.
inline constexpr std::string_view kAssetCsp = "default-src 'none'; img-src data:; style-src 'unsafe-inline'; sandbox";

/// The Content-Type for a path's extension (ASCII case ignored), or none: only images, audio and video.
std::optional<std::string_view> mime_for_path(std::string_view path);

/// The path part of an address: after the scheme and the authority, before any "?" or "#"; "" without one.
std::string uri_path(std::string_view uri);

/// What an asset request asks for.
struct AssetQuery {
  /// The decoded bytes (a name need not be UTF-8); absent when the URI path is not percent-decodable, empty,
  /// holds NUL or is not absolute.
  std::optional<std::string> path;
  /// The first Range header's value, when it is visible ASCII (or tab) throughout.
  std::optional<std::string> range;
};
AssetQuery read_asset_request(const SchemeRequest& request);

/// One usable byte range, `last` inclusive.
struct ByteRange {
  uint64_t first = 0;
  uint64_t last = 0;
};
/// The reading of a Range value against a file size.
struct RangeReading {
  enum class Kind { kNone, kUnsatisfiable, kRange } kind = Kind::kNone;
  ByteRange range;
};
/// Only the first range of a "bytes=" value is used; it is clipped to `kAssetMaxRangeBytes`.
RangeReading read_range(const std::optional<std::string>& value, uint64_t size);

/// The answer to a request against `allowed` (roots and granted files, canonical). Blocks on the file system.
SchemeResponse serve_asset(const std::vector<fs::path>& allowed, const AssetQuery& query);

/// The roots the window may load from: its projects' roots, then every granted loose file.
std::vector<fs::path> asset_roots(const AppState& app, std::string_view window);

/// The scheme handler: takes the request apart and answers it from the blocking pool.
void handle_asset_request(AppState& app, SchemeRequest request, SchemeResponder respond);

}  // namespace q7
