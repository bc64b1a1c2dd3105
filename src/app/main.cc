/*
 * Makes two allocator calls before anything else; q7_main's result then becomes the exit code.
 */
#include <string>
#include <vector>

#include "app/app_run.h"
#include "util/allocator.h"

int main(int argc, char** argv) {
  q7::return_large_blocks_to_system();
  q7::share_heaps_among_threads();
  std::vector<std::string> args(argv, argv + argc);
  return q7::q7_main(args);
}
