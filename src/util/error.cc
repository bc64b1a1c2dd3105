#include "util/error.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace q7 {

std::string Error::text() const {
  if (path.empty()) return message;
  return fmt::format("{}: {}", path, message);
}

std::string system_message(int err) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in `buffer`.
  const char* text = strerror_r(err, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, err);
}

Error errno_error(int err, std::string_view path) {
  ErrorCode code = err == ENOENT ? ErrorCode::kNotFound : ErrorCode::kIo;
  return Error{code, system_message(err), std::string(path), 0, err};
}

Error last_errno_error(std::string_view path) { return errno_error(errno, path); }

}  // namespace q7
