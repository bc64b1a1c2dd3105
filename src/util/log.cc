#include "util/log.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "util/files.h"

namespace q7 {

void log_line(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  write_fully(STDERR_FILENO, text);
}

}  // namespace q7
