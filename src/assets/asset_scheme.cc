/*
 * Answers requests for image, audio and video files named by path, limited to a list of allowed
 * roots. A request is first reduced to a decoded path and an optional range text. The path is then
 * checked by extension, by location before and after links are resolved, and again through the
 * opened descriptor, and only then are bytes read. Parsing happens on the calling thread, while
 * collecting the roots and all file work run in a blocking task that sends the answer. Files go
 * out whole with 200 or as one slice with 206; refusals carry a status and no body.
 */
#include "assets/asset_scheme.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <utility>

#include "platform/dirs.h"
#include "project/paths.h"
#include "util/runtime.h"
#include "util/text.h"
#include "util/unique_fd.h"
#include "util/utf8.h"

namespace q7 {
namespace {

// Doubles as the list of servable types, since `serve_asset` refuses an extension missing here.
// Keys must be lower case, because `mime_for_path` lowers the path's extension and not the key.
constexpr std::array<std::pair<std::string_view, std::string_view>, 26> kMimeTypes = {{
    {"png", "image/png"},       {"jpg", "image/jpeg"},  {"jpeg", "image/jpeg"},   {"gif", "image/gif"},
    {"webp", "image/webp"},     {"avif", "image/avif"}, {"svg", "image/svg+xml"}, {"bmp", "image/bmp"},
    {"ico", "image/x-icon"},    {"tif", "image/tiff"},  {"tiff", "image/tiff"},   {"heic", "image/heic"},
    {"heif", "image/heic"},     {"jxl", "image/jxl"},   {"mp3", "audio/mpeg"},    {"m4a", "audio/mp4"},
    {"aac", "audio/aac"},       {"wav", "audio/wav"},   {"ogg", "audio/ogg"},     {"oga", "audio/ogg"},
    {"opus", "audio/ogg"},      {"flac", "audio/flac"}, {"mp4", "video/mp4"},     {"m4v", "video/x-m4v"},
    {"mov", "video/quicktime"}, {"webm", "video/webm"},
}};

bool equals_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Digits only, fitting 64 bits; none otherwise.
std::optional<uint64_t> read_number(std::string_view text) {
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits beyond 64 bits, such as twenty nines, end here as an error, so `read_range` ignores the
  // header instead of using a wrapped number.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

SchemeResponse status_response(int status) { return {status, {{"Cache-Control", "no-store"}}, {}}; }

SchemeResponse range_not_satisfiable(uint64_t size) {
  return {416, {{"Content-Range", "bytes */" + std::to_string(size)}, {"Cache-Control", "no-store"}}, {}};
}

std::vector<std::pair<std::string, std::string>> asset_headers(std::string_view type) {
  return {{"Content-Type", std::string(type)},
          {"Accept-Ranges", "bytes"},
          {"Cache-Control", "no-store"},
          {"X-Content-Type-Options", "nosniff"},
          {"Content-Security-Policy", std::string(kAssetCsp)}};
}

// An empty list matches nothing, so a window without roots or granted files gets 403.
bool under_any(const fs::path& path, const std::vector<fs::path>& allowed) {
  return std::ranges::any_of(allowed, [&](const fs::path& root) { return path_inside(path, root); });
}

// Kernel and device trees and the session's runtime folder hold no file a page shows.
bool in_system_tree(const fs::path& path) {
  for (const char* tree : {"/proc", "/sys", "/dev"}) {
    if (path_inside(path, tree)) return true;
  }
  if (auto runtime = platform::runtime_dir()) {
    // The paths tested here are already canonical, so a runtime folder reached through a link
    // would not match by its plain spelling; that spelling is only the fallback.
    auto canonical = canonical_form(*runtime);
    if (path_inside(path, canonical ? *canonical : *runtime)) return true;
  }
  return false;
}

// Reads up to `length` bytes at `offset`, stopping early at the end of the file.
std::optional<std::string> read_at(int fd, uint64_t offset, uint64_t length) {
  // The whole length is allocated before reading, so callers must bound it first: `read_range`
  // caps slices and `serve_asset` caps full bodies.
  std::string out(length, '\0');
  uint64_t got = 0;
  while (got < length) {
    ssize_t n = ::pread(fd, out.data() + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<uint64_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace

std::optional<std::string_view> mime_for_path(std::string_view path) {
  size_t slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  // Both ".png" and "a." count as having no extension, while "a.tar.PNG" yields "image/png".
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  std::string extension(name.substr(dot + 1));
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  for (const auto& [ext, type] : kMimeTypes) {
    if (ext == extension) return type;
  }
  return std::nullopt;
}

std::string uri_path(std::string_view uri) {
  size_t colon = uri.find(':');
  std::string_view rest = colon == std::string_view::npos ? uri : uri.substr(colon + 1);
  if (rest.starts_with("//")) {
    size_t end = rest.find_first_of("/?#", 2);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  size_t stop = rest.find_first_of("?#");
  return std::string(stop == std::string_view::npos ? rest : rest.substr(0, stop));
}

AssetQuery read_asset_request(const SchemeRequest& request) {
  AssetQuery query;
  const std::string path = uri_path(request.uri);
  std::string_view encoded = path;
  // Only the one separating slash goes; the unescaped rest must itself be absolute. So
  // "/%2Fhome%2Fa.png" gives "/home/a.png", while "/home/a.png" leaves the path unset and ends as
  // 400.
  if (encoded.starts_with('/')) encoded.remove_prefix(1);
  // The bytes of the path, UTF-8 or not: a file name that is not UTF-8 is asked for by its own bytes.
  if (auto decoded = unescape_raw_bytes(encoded);
      decoded && !decoded->empty() && decoded->find('\0') == std::string::npos && decoded->starts_with('/')) {
    query.path = std::move(*decoded);
  }
  for (const auto& [name, value] : request.headers) {
    if (!equals_ascii_case(name, "Range")) continue;
    bool visible = std::ranges::all_of(value, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
    // A value with other bytes counts as no range, and later Range headers are not consulted.
    if (visible) query.range = value;
    break;
  }
  return query;
}

// Malformed input returns `none`, which makes `serve_asset` treat the request as one for the whole
// file; only a well-formed range that misses the file is unsatisfiable.
RangeReading read_range(const std::optional<std::string>& value, uint64_t size) {
  RangeReading none;
  if (!value) return none;
  std::string_view text = trim_blanks(*value);
  size_t equals = text.find('=');
  if (equals == std::string_view::npos || !equals_ascii_case(trim_blanks(text.substr(0, equals)), "bytes")) return none;
  std::string_view ranges = text.substr(equals + 1);
  std::string_view range;
  // Takes the first non-empty piece and ignores the rest: "bytes=, 0-99, 200-299" reads as 0-99.
  for (size_t start = 0; start <= ranges.size();) {
    size_t comma = ranges.find(',', start);
    std::string_view piece =
        trim_blanks(ranges.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) {
      range = piece;
      break;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (range.empty()) return none;
  size_t dash = range.find('-');
  if (dash == std::string_view::npos) return none;
  std::string_view start_text = trim_blanks(range.substr(0, dash));
  std::string_view end_text = trim_blanks(range.substr(dash + 1));
  std::optional<uint64_t> start, end;
  if (!start_text.empty()) {
    start = read_number(start_text);
    if (!start) return none;
  }
  if (!end_text.empty()) {
    end = read_number(end_text);
    if (!end) return none;
  }
  RangeReading out;
  out.kind = RangeReading::Kind::kRange;
  if (start && end) {
    // Tested before the size, so "5-2" is ignored as malformed even on an empty file. Past the
    // next check `size` is at least 1, so `size - 1` cannot wrap. With 1000 bytes, "900-5000"
    // becomes 900-999.
    if (*end < *start) return none;
    if (*start >= size) return {RangeReading::Kind::kUnsatisfiable, {}};
    out.range = {*start, std::min(*end, size - 1)};
  } else if (start) {
    if (*start >= size) return {RangeReading::Kind::kUnsatisfiable, {}};
    out.range = {*start, size - 1};
  } else if (end) {
    if (size == 0 || *end == 0) return {RangeReading::Kind::kUnsatisfiable, {}};
    // A lone end number counts bytes from the tail: of 1000 bytes, "-200" gives 800-999 and
    // "-5000" gives 0-999.
    out.range = {*end > size ? 0 : size - *end, size - 1};
  } else {
    return none;
  }
  // Both ends are inclusive, so the difference is the length less one, and reaching the cap means
  // one byte too many. The client gets a shorter slice and can ask for the next.
  if (out.range.last - out.range.first >= kAssetMaxRangeBytes)
    out.range.last = out.range.first + kAssetMaxRangeBytes - 1;
  return out;
}

SchemeResponse serve_asset(const std::vector<fs::path>& allowed, const AssetQuery& query) {
  if (!query.path) return status_response(400);
  auto type = mime_for_path(*query.path);
  if (!type) return status_response(403);
  fs::path requested(*query.path);
  // Checked on the path as spelled, before the disk is touched, so a path outside the roots gets
  // 403 whether or not it exists.
  if (!under_any(requested, allowed)) return status_response(403);
  auto canonical = canonical_form(requested);
  if (!canonical) return status_response(404);
  // Repeated on the resolved path because a link inside a root may lead out of it.
  if (!under_any(*canonical, allowed) || in_system_tree(*canonical)) return status_response(403);
  // The link's target needs a known extension too, though the type sent comes from the requested
  // name.
  if (!mime_for_path(canonical->native())) return status_response(403);
  struct stat st {};
  if (::stat(canonical->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return status_response(404);

  // Serve from a descriptor: what was opened must itself be a regular file still under an allowed root, so
  // a link or a FIFO swapped in after the checks above is never read.
  UniqueFd fd(::open(canonical->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return status_response(404);
  // Refills `st` from the descriptor, so the size used below belongs to the file actually opened.
  if (::fstat(fd.get(), &st) != 0) return status_response(404);
  if (!S_ISREG(st.st_mode)) return status_response(403);
  // Resolving the descriptor's entry under /proc gives the location of the open file, whatever the
  // earlier path now points to.
  auto opened = canonical_form(fs::path("/proc/self/fd") / std::to_string(fd.get()));
  if (!opened || !under_any(*opened, allowed) || in_system_tree(*opened)) return status_response(403);

  const uint64_t size = static_cast<uint64_t>(st.st_size);
  auto reading = read_range(query.range, size);
  if (reading.kind == RangeReading::Kind::kUnsatisfiable) return range_not_satisfiable(size);
  if (reading.kind == RangeReading::Kind::kRange) {
    auto body = read_at(fd.get(), reading.range.first, reading.range.last - reading.range.first + 1);
    if (!body) return status_response(404);
    // The range fitted the size read above, so an empty body means the file has shrunk since.
    if (body->empty()) return range_not_satisfiable(size);
    SchemeResponse response{206, asset_headers(*type), std::move(*body)};
    // Computed from the bytes read, not those asked for, so Content-Range agrees with the body
    // after a short read.
    uint64_t last = reading.range.first + response.body.size() - 1;
    response.headers.emplace_back("Content-Range", "bytes " + std::to_string(reading.range.first) + "-" +
                                                       std::to_string(last) + "/" + std::to_string(size));
    return response;
  }
  // Applies only without a range; larger files can still be fetched slice by slice.
  if (size > kAssetMaxFullBytes) return status_response(413);
  auto body = read_at(fd.get(), 0, size);
  if (!body) return status_response(404);
  return {200, asset_headers(*type), std::move(*body)};
}

// Built anew for each request, so a change to the window's projects or the granted files counts
// from the next one.
std::vector<fs::path> asset_roots(const AppState& app, std::string_view window) {
  auto roots = app.window_project_roots(window);
  for (auto& file : app.granted_files()) roots.push_back(std::move(file));
  return roots;
}

void handle_asset_request(AppState& app, SchemeRequest request, SchemeResponder respond) {
  auto query = read_asset_request(request);
  // `app` is captured by reference and must outlive the task; the window label and the responder
  // are moved in, since `request` ends with this call.
  spawn_blocking([&app, window = std::move(request.window), query = std::move(query), respond = std::move(respond)] {
    respond(serve_asset(asset_roots(app, window), query));
  });
}

}  // namespace q7
