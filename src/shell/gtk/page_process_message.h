// The "q7-pid" message that the web process extension sends for each page it sees: the page's id and its
// process, named as this process's namespace sees it (the extension may run in a sandbox's).
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <optional>

#include "browser/engine/proc_memory.h"

namespace q7::shell_gtk {

struct PageProcessMessage {
  bool complete = false;  // false: malformed, nothing to take from it
  guint64 page = 0;
  std::optional<uint32_t> pid;  // none when the process cannot be named from here
};

/// Whether `message` is a "q7-pid" message; what it says when it is.
inline std::optional<PageProcessMessage> read_page_process_message(WebKitUserMessage* message) {
  if (g_strcmp0(webkit_user_message_get_name(message), "q7-pid") != 0) return std::nullopt;
  PageProcessMessage read;
  GVariant* body = webkit_user_message_get_parameters(message);
  if (body == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE("(tus)"))) return read;
  guint32 pid = 0;
  const char* link = nullptr;
  g_variant_get(body, "(tu&s)", &read.page, &pid, &link);
  if (link == nullptr) return read;
  read.complete = true;
  read.pid = browser::host_pid_of(pid, link);
  return read;
}

}  // namespace q7::shell_gtk
