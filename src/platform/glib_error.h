// A GLib call's error as text for q7's own errors. Threads: any.
#pragma once

#include <glib.h>

#include <string>
#include <string_view>

namespace q7 {

/// The message of `error`, or `fallback` when there is none; frees the error.
inline std::string take_gerror_text(GError* error, std::string_view fallback) {
  if (error == nullptr) return std::string(fallback);
  std::string text = error->message;
  g_error_free(error);
  return text;
}

}  // namespace q7
