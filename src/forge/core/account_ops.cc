#include "forge/core/account_ops.h"

#include <fmt/format.h>

#include "forge/core/text_internal.h"

namespace q7::forge {
std::expected<OrderedJson, std::string> probe_server_version(ForgeState& state, ForgeKind kind, const std::string& host,
                                                             std::string_view path, const char* version_pointer,
                                                             bool unauthorized_ok, std::string_view server) {
  auto fail = [](const ForgeError& error) { return std::unexpected(forge_error_display(error)); };
  auto base = api_base_for_host(kind, host);
  if (!base) return fail(base.error());
  auto answer = forge_execute(*state.http, {.url = *base + std::string(path)});
  if (!answer) return fail(answer.error());
  bool accepted = (answer->status >= 200 && answer->status <= 299) || (unauthorized_ok && answer->status == 401);
  if (!accepted) {
    return fail(ForgeError::notfound(
        fmt::format("{} does not look like {} (HTTP {})", host_origin(host), server, answer->status)));
  }
  OrderedJson probe;
  probe["apiBase"] = *base;
  if (auto body = parse_json(answer->body)) {
    if (auto version = json_opt_str(*body, version_pointer)) probe["version"] = *version;
  }
  probe["deviceFlow"] = false;
  return probe;
}

}  // namespace q7::forge
