// The command-line client: `q7 <command>` and `q7 <action> key=value...` against the running q7.
//
// Parses the options, answers usage, version, guide, setup instructions and the agent commands by itself, and
// reaches the application through the control client for everything else. Writes only to the given streams.
// Exit codes: 0 ok, 1 the action failed, 2 usage / unknown action / invalid arguments, 3 q7 not reachable,
// 4 refused. Runs on the calling thread; nothing is kept between runs.
#pragma once

#include <expected>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "control/client.h"

namespace q7::cli {

using TargetResolver = std::function<std::expected<control::ConnectTarget, std::string>()>;

struct CliStreams {
  std::ostream& out;
  std::ostream& err;
  std::istream& in;
  bool stdin_is_terminal = false;
};

int cli_main(const std::vector<std::string>& words, CliStreams& io, const TargetResolver& resolve);

}  // namespace q7::cli
