#include "shell/gtk/web_process_folder.h"

#include <system_error>

namespace q7 {

std::optional<std::string> web_process_folder(const std::filesystem::path& program) {
  std::error_code ec;
  auto beside = program.parent_path();
  for (const auto& folder : {beside / "web-process", (beside / Q7_WEB_PROCESS_FROM_BIN).lexically_normal()}) {
    if (std::filesystem::is_regular_file(folder / "libq7_web_process.so", ec)) return folder.string();
  }
  return std::nullopt;
}

std::optional<std::string> web_process_folder() {
  std::error_code ec;
  auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return web_process_folder(program);
}

}  // namespace q7
