#include <string>
#include <vector>

#include "app/app_run.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return q7::q7_main(args);
}
