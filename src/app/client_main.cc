// The light command-line client `q7`: the client and the MCP server without any window library.
#include <string>
#include <vector>

#include "cli/entry.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return q7::cli::client_program_main(args);
}
