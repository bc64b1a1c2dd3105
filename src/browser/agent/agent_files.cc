#include "browser/agent/agent_files.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>

#include "browser/data/replies.h"
#include "secrets/secret_paths.h"
#include "util/base64.h"

namespace q7::browser {

namespace fs = std::filesystem;

std::string upload_mime_type(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(name.substr(dot + 1));
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return std::tolower(c); });
  static const std::vector<std::pair<std::string_view, std::string_view>> types = {
      {"txt", "text/plain"}, {"log", "text/plain"}, {"md", "text/markdown"}, {"csv", "text/csv"},
      {"htm", "text/html"}, {"html", "text/html"}, {"json", "application/json"}, {"pdf", "application/pdf"},
      {"zip", "application/zip"}, {"png", "image/png"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"},
      {"gif", "image/gif"}, {"webp", "image/webp"}, {"svg", "image/svg+xml"}, {"mp4", "video/mp4"},
      {"mov", "video/quicktime"}, {"mp3", "audio/mpeg"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
  };
  for (const auto& [e, type] : types) {
    if (e == ext) return std::string(type);
  }
  return "";
}

std::expected<void, std::string> check_upload_paths(const std::vector<std::string>& paths) {
  if (paths.empty()) return std::unexpected(std::string("pass files: [absolute paths]"));
  auto roots = protected_roots();
  for (const auto& path : paths) {
    if (path.empty() || path[0] != '/') return std::unexpected(path + " is not an absolute path");
    std::error_code ec;
    if (!fs::exists(fs::status(path, ec)) || ec) return std::unexpected("no such file " + path);
    // A page never gets q7's own secrets or another tool's credentials, whatever the agent asks.
    if (auto secret = find_secret_stores(path, true, roots)) return std::unexpected(*secret);
  }
  return {};
}

std::expected<Json, std::string> upload_file_records(const std::vector<std::string>& paths) {
  Json records = Json::array();
  uint64_t total = 0;
  for (const auto& path : paths) {
    std::error_code ec;
    auto status = fs::status(path, ec);
    if (ec) return std::unexpected(path + ": " + ec.message());
    if (fs::is_directory(status)) {
      return std::unexpected(path + " is a folder: only a file chooser takes folders — click the control that opens it");
    }
    auto size = fs::file_size(path, ec);
    if (ec) return std::unexpected(path + ": " + ec.message());
    if (total + size > kUploadLimit) {
      return std::unexpected(std::string("the files are over 50 MB together: hand them through the page's file chooser (click the control that opens it)"));
    }
    total += size;
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) return std::unexpected(path + ": cannot read the file");
    auto written = fs::last_write_time(path, ec);
    int64_t modified = 0;
    if (!ec) {
      auto since = std::chrono::file_clock::to_sys(written).time_since_epoch();
      modified = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
    }
    auto name = fs::path(path).filename().string();
    records.push_back({{"name", name}, {"type", upload_mime_type(name)}, {"modified", modified}, {"b64", base64_encode(bytes)}});
  }
  return records;
}

}  // namespace q7::browser
