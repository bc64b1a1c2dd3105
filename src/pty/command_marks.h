// The command-end mark that shells with our start-up hook write after every command: ESC ] 133 ; D [; status]
// ended by BEL or by ESC \ (string terminator). Marks may arrive split across reads.
//
// Threads: one scanner belongs to one output stream and is used by one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace q7::pty {

/// What the marks of one chunk of output said.
struct CommandEnds {
  uint64_t count = 0;                  // command-end marks completed in the chunk
  std::optional<int32_t> last_status;  // the status of the last of them; none when it carried none or no mark came
};

class CommandEndScanner {
 public:
  /// Scans the next bytes of the stream. Bytes outside escape sequences are skipped with memchr, so plain output
  /// costs one search per chunk.
  CommandEnds feed(std::string_view bytes);

 private:
  enum class Mode { kGround, kEscape, kOsc, kOscEscape };
  void finish_osc(CommandEnds& ends);

  Mode mode_ = Mode::kGround;
  std::string osc_;  // the body of the current OSC, up to a few dozen bytes
  bool osc_too_long_ = false;
};

}  // namespace q7::pty
