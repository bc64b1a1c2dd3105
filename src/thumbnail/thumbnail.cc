#include "thumbnail/thumbnail.h"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <system_error>

#include "core/app_dirs.h"
#include "fs/file_ops.h"
#include "project/paths.h"
#include "thumbnail/arrival_gate.h"
#include "util/base64.h"
#include "util/error.h"
#include "util/files.h"
#include "util/runtime.h"

namespace q7 {
namespace {

constexpr std::array<std::string_view, 56> kThumbnailExtensions = {
    "pptx", "ppt", "key",  "odp", "pages", "numbers", "doc",    "rtf",  "odt",  "docx", "docm", "dotx", "xlsx", "xlsm",
    "xlsb", "xls", "ods",  "psd", "ai",    "eps",     "sketch", "cr2",  "cr3",  "nef",  "nrw",  "dng",  "arw",  "raf",
    "orf",  "rw2", "usdz", "stl", "obj",   "glb",     "gltf",   "ply",  "3mf",  "dxf",  "step", "stp",  "iges", "igs",
    "dwg",  "mp4", "m4v",  "mov", "webm",  "png",     "jpg",    "jpeg", "webp", "heic", "heif", "tif",  "tiff", "bmp"};

template <class T>
void append_le(std::string& out, T value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    out += static_cast<char>(static_cast<uint8_t>(value & 0xff));
    value >>= 8;
  }
}

}  // namespace

bool has_thumbnail_extension(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string extension(name.substr(dot + 1));
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::ranges::find(kThumbnailExtensions, extension) != kThumbnailExtensions.end();
}

uint32_t thumbnail_size_class(uint32_t max_px) {
  for (uint32_t size : {256u, 512u, 1024u}) {
    if (max_px <= size) return size;
  }
  return 2048;
}

std::string thumbnail_key(std::string_view resolved_path, unsigned __int128 mtime_ns, uint64_t size,
                          uint32_t size_class) {
  std::string input(resolved_path);
  input += '\0';
  append_le(input, mtime_ns, 16);
  append_le(input, size, 8);
  append_le(input, size_class, 4);
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(input.data()), input.size());
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::expected<std::optional<std::string>, std::string> make_thumbnail(const fs::path& root, std::string_view path,
                                                                      uint32_t max_px, const fs::path& cache_dir) {
  auto file = open_project_file(root, path);
  if (!file) return std::unexpected(file.error());
  if (!has_thumbnail_extension(path)) return std::nullopt;
  std::string resolved = path_text(file->path);
  if (!has_thumbnail_extension(resolved)) return std::nullopt;
  struct stat st {};
  if (::fstat(file->fd.get(), &st) != 0) {
    return std::unexpected("cannot read " + std::string(path) + ": " + system_message(errno));
  }
  unsigned __int128 mtime_ns = 0;
  if (st.st_mtim.tv_sec >= 0) {
    mtime_ns = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000000000u +
               static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
  }
  std::string key = thumbnail_key(resolved, mtime_ns, file->length, thumbnail_size_class(max_px));
  std::error_code ec;
  fs::create_directories(cache_dir, ec);
  if (ec) return std::unexpected("thumbnail cache: " + system_message(ec.value()));
  auto picture = read_file(cache_dir / (key + ".png"));
  if (!picture) return std::nullopt;
  return std::move(*picture);
}

CommandTable thumbnail_commands(AppState& app) {
  auto gate = std::make_shared<ArrivalGate>(4);
  CommandTable table;
  table.push_back(
      {"fs_thumbnail", CommandMode::kSpawned, [&app, gate](const CallContext&, const Json& args) -> CommandResult {
         ArgReader a("fs_thumbnail", args);
         auto root_text = a.required<std::string>("root");
         auto path = a.required<std::string>("path");
         auto max_px = a.required<uint32_t>("maxPx");
         if (!a.ok()) return std::unexpected(a.error());
         auto root = app.require_project_or_grant(root_text, path);
         if (!root) return std::unexpected(root.error());
         auto cache = app_cache_dir();
         if (!cache) return std::unexpected(cache.error());
         auto found = run_blocking([&] {
           auto place = gate->enter();
           return make_thumbnail(*root, path, max_px, *cache / "thumbnails");
         });
         if (!found) return std::unexpected(found.error());
         if (!*found) return std::unexpected(found->error());
         const std::string bytes = found->value().value_or(std::string());
         return Json::binary(std::vector<uint8_t>(bytes.begin(), bytes.end()));
       }});
  return table;
}

}  // namespace q7
