// The light command-line client `q7`: the client and the MCP server without any window library.
#include <string>
#include <vector>

#include "cli/entry.h"
#include "util/allocator.h"

int main(int argc, char** argv) {
  q7::return_large_blocks_to_system();
  std::vector<std::string> args(argv, argv + argc);
  return q7::cli::client_program_main(args);
}
