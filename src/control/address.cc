// Endpoint texts, the route to the running q7 and the MCP server's options.
#include <arpa/inet.h>

#include <charconv>

#include "control/client.h"
#include "control/control_dir.h"
#include "control/endpoint_owner.h"
#include "util/mutex.h"
#include "util/process.h"
#include "util/utf8.h"

namespace q7::control {

// endpoint_file_target answers with this text when the endpoint file can be read but its
// `external` flag is off.
const std::string_view kOutsideAgentsRefused =
    "q7 is running but does not accept agents from outside q7 terminals. Only the user can allow them: "
    "Settings \u203a Connect agents \u203a \"Allow agents outside q7\" (`q7 settings open agents` shows them that "
    "page). Or run the agent in a q7 terminal.";

namespace {

// Parses "a.b.c.d:port" or "[v6]:port" in numeric notation.
std::expected<TcpAddress, std::string> parse_socket_address(std::string_view text) {
  TcpAddress out;
  std::string_view host;
  std::string_view port;
  // A leading bracket alone decides the family. For "[::1]:8080", "]:" is found at 4, so the host
  // is the 3 characters from 1 ("::1") and the port starts at 6 ("8080").
  if (text.starts_with("[")) {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::unexpected("invalid socket address syntax");
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    out.v6 = true;
  } else {
    // The last colon splits host and port, so an IPv6 address without brackets, such as "::1:80",
    // leaves "::1" as the host and fails the IPv4 parse below.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected("invalid socket address syntax");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  std::string host_text(host);
  // Sixteen bytes fit an IPv6 address; IPv4 fills the first four. The bytes only prove that the
  // host is numeric: a name such as "localhost" fails, because inet_pton looks nothing up.
  unsigned char bytes[16];
  if (::inet_pton(out.v6 ? AF_INET6 : AF_INET, host_text.c_str(), bytes) != 1) {
    return std::unexpected("invalid socket address syntax");
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars takes no sign or leading space and stops at the first non-digit, so an early `end`
  // rejects "80x". A number too large for unsigned sets `ec`; the 65535 bound keeps the cast below
  // from wrapping, which would turn 65616 into 80.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return std::unexpected("invalid socket address syntax");
  }
  out.host = host_text;
  out.port = static_cast<uint16_t>(value);
  return out;
}

bool is_loopback(const TcpAddress& address) {
  unsigned char bytes[16] = {};
  if (!address.v6) {
    ::inet_pton(AF_INET, address.host.c_str(), bytes);
    return bytes[0] == 127;
  }
  ::inet_pton(AF_INET6, address.host.c_str(), bytes);
  static constexpr unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::equal(bytes, bytes + 16, kLoop);
}

// A value that is not valid UTF-8 counts as unset; callers cannot tell the two apart.
std::optional<std::string> unicode_env(const char* name) {
  auto value = env_value(name);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// Whether the two variables name a terminal's own endpoint.
bool terminal_route(const std::optional<std::string>& socket, const std::optional<std::string>& token) {
  // One variable alone, or an empty one, does not count: choose_connect_target then goes to the
  // endpoint file.
  return socket && token && !socket->empty() && !token->empty();
}

}  // namespace

// The inverse of parse_control_address. IPv6 hosts get brackets because their own colons would
// otherwise run into the port: "tcp:[::1]:8080".
std::string control_address_text(const ControlAddress& address) {
  if (const auto* tcp = std::get_if<TcpAddress>(&address)) {
    return tcp->v6 ? "tcp:[" + tcp->host + "]:" + std::to_string(tcp->port)
                   : "tcp:" + tcp->host + ":" + std::to_string(tcp->port);
  }
  return "unix:" + std::get<LocalSocketAddress>(address).path;
}

// Takes "unix:<path>", "tcp:<host>:<port>" or a bare absolute path, which means the same as the
// unix form. A socket path is taken as it stands.
std::expected<ControlAddress, std::string> parse_control_address(std::string_view text) {
  if (text.empty()) return std::unexpected("unknown control endpoint: " + std::string(text));
  if (text.starts_with("unix:")) return LocalSocketAddress{std::string(text.substr(5))};
  if (text.starts_with("tcp:")) {
    std::string_view rest = text.substr(4);
    auto address = parse_socket_address(rest);
    if (!address) return std::unexpected("bad control address " + std::string(rest) + ": " + address.error());
    if (!is_loopback(*address)) return std::unexpected("control address must be loopback: " + std::string(rest));
    return *address;
  }
  if (text.starts_with("/")) return LocalSocketAddress{std::string(text)};
  return std::unexpected("unknown control endpoint: " + std::string(text));
}

std::expected<ConnectTarget, std::string> endpoint_file_target(const std::filesystem::path& control_folder,
                                                               EndpointFileCache* cache) {
  auto file = cache != nullptr ? cache->read(control_folder) : read_endpoint_file(control_folder);
  if (!file) return std::unexpected(file.error());
  // Checked before the token and the address, so a q7 with outside access off gives this refusal
  // whatever else the file holds.
  if (!file->external) return std::unexpected(std::string(kOutsideAgentsRefused));
  if (!file->token || file->token->empty()) return std::unexpected("q7's control endpoint has no token");
  auto address = parse_control_address(file->endpoint);
  if (!address) return std::unexpected(address.error());
  // The token goes only to the q7 the file names: a file left by one that ended names a port anyone may hold now.
  // Here no other user's program may hold it; the connection proves the rest (connect_control).
  if (const auto* tcp = std::get_if<TcpAddress>(&*address)) {
    // Whatever the owner check finds, the caller gets the one stale-endpoint text. A Unix socket
    // address skips this check.
    auto problem =
        cache != nullptr ? cache->owner_problem(file->pid, tcp->port) : endpoint_listener_problem(file->pid, tcp->port);
    if (problem) return std::unexpected(std::string(kStaleEndpointText));
  }
  return ConnectTarget{*file->token, *address, std::nullopt, file->pid};
}

std::expected<ConnectTarget, std::string> choose_connect_target(const std::optional<std::string>& socket,
                                                                const std::optional<std::string>& token,
                                                                const std::filesystem::path& control_folder,
                                                                EndpointFileCache* cache) {
  // The terminal's variables win over the endpoint file. Once both are set, a malformed socket
  // text is an error and does not fall back to the file.
  if (terminal_route(socket, token)) {
    auto address = parse_control_address(*socket);
    if (!address) return std::unexpected(address.error());
    return ConnectTarget{*token, *address, control_folder};
  }
  return endpoint_file_target(control_folder, cache);
}

std::expected<ConnectTarget, std::string> connect_target_from_env(EndpointFileCache* cache) {
  auto socket = unicode_env("Q7_CONTROL_SOCKET");
  auto token = unicode_env("Q7_CONTROL_TOKEN");
  // A terminal's own endpoint needs the control folder only when its token is refused: it is found then.
  if (terminal_route(socket, token)) return choose_connect_target(socket, token, {}, cache);
  auto folder = control_dir();
  if (!folder) return std::unexpected(folder.error());
  return choose_connect_target(socket, token, *folder, cache);
}

McpOptions mcp_options_from_env() {
  McpOptions options;
  auto tools = unicode_env("Q7_MCP_TOOLS");
  // Only the exact text "all" counts; anything else, or an unset variable, leaves this false.
  options.all_tools = tools && *tools == "all";
  if (auto role = unicode_env("Q7_ROLE"); role && !role->empty()) options.role = *role;
  // The server asks for every request. Its environment cannot change under it, so the variables and the folder
  // are read once; endpoint.json is read again only when it has changed.
  auto socket = unicode_env("Q7_CONTROL_SOCKET");
  auto token = unicode_env("Q7_CONTROL_TOKEN");
  if (terminal_route(socket, token)) {
    // A terminal's own endpoint: the same target for every request.
    auto fixed = choose_connect_target(socket, token, {}, nullptr);
    // The answer is settled here, error included: a malformed Q7_CONTROL_SOCKET gives every
    // request the same error instead of failing this function.
    std::expected<std::shared_ptr<const ConnectTarget>, std::string> answer =
        fixed ? std::expected<std::shared_ptr<const ConnectTarget>, std::string>(
                    std::make_shared<const ConnectTarget>(std::move(*fixed)))
              : std::unexpected(fixed.error());
    options.connector = [answer = std::move(answer)] { return answer; };
    return options;
  }
  // A failure here does not fail this function either; the connector keeps the error and gives it
  // to each request.
  auto folder = control_dir();
  // The target the last request went to; the connector may be called from several threads at once.
  struct LastTarget {
    Mutex mutex;
    std::shared_ptr<const ConnectTarget> target Q7_GUARDED_BY(mutex);
  };
  // `cache` and `last` are held by shared_ptr, so copies of the connector work on the same cache
  // and last target.
  options.connector =
      [socket, token, folder, cache = std::make_shared<EndpointFileCache>(),
       last = std::make_shared<LastTarget>()]() -> std::expected<std::shared_ptr<const ConnectTarget>, std::string> {
    if (!folder) return std::unexpected(folder.error());
    auto target = choose_connect_target(socket, token, *folder, cache.get());
    if (!target) return std::unexpected(target.error());
    // Taken only after the target is chosen, so reading the file and checking its owner do not run
    // under this lock.
    MutexLock lock(last->mutex);
    // An unchanged target keeps its pointer from request to request. A changed one gets a new
    // object, and requests still holding the old pointer keep a valid target.
    if (!last->target || *last->target != *target)
      last->target = std::make_shared<const ConnectTarget>(std::move(*target));
    return last->target;
  };
  return options;
}

}  // namespace q7::control
