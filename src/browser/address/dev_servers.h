// Local development servers: which of the well-known development ports accept a connection on the loopback
// interface. Threads: any; blocks for about 250 ms.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace q7::browser {

struct DevServer {
  uint16_t port = 0;
  std::string title;
};

/// The well-known development ports and their titles, in answer order.
const std::vector<DevServer>& known_dev_servers();

/// The known ports (except those in `skip`) on which 127.0.0.1 or ::1 accepted a connection within `limit`,
/// all probed at once; list order. Nothing is sent; each connection is closed at once.
std::vector<DevServer> probe_dev_servers(const std::vector<uint16_t>& skip = {},
                                         std::chrono::milliseconds limit = std::chrono::milliseconds(250));

/// The TCP ports this process itself listens on (its control endpoint, local receivers), from procfs: a
/// development server list must not offer q7's own endpoints. Empty when procfs cannot be read.
std::vector<uint16_t> own_listening_ports();

}  // namespace q7::browser
