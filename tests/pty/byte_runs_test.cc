#include "pty/byte_runs.h"

#include <gtest/gtest.h>

#include <string>

namespace q7::pty {
namespace {

// Each byte that ends a run, at every place in a text longer than two of the scans' blocks, scanned from every
// start before it.
TEST(ByteRuns, EndAtTheFirstByteThatDoesNotBelong) {
  struct Case {
    char byte;
    bool ends_printable;
    bool ends_ascii;
  };
  const Case cases[] = {
      {'\0', true, false},  {'\x1b', true, false}, {'\x1f', true, false}, {'\x7f', true, false}, {'\x80', true, true},
      {'\xc3', true, true}, {'\xff', true, true},  {' ', false, false},   {'~', false, false},
  };
  constexpr size_t kLength = 40;
  for (const auto& c : cases) {
    for (size_t at = 0; at < kLength; ++at) {
      std::string text(kLength, 'a');
      text[at] = c.byte;
      for (size_t from = 0; from <= at; ++from) {
        EXPECT_EQ(printable_run_end(text, from), c.ends_printable ? at : kLength)
            << int(static_cast<unsigned char>(c.byte)) << " at " << at << " from " << from;
        EXPECT_EQ(ascii_run_end(text, from), c.ends_ascii ? at : kLength)
            << int(static_cast<unsigned char>(c.byte)) << " at " << at << " from " << from;
      }
    }
  }
}

}  // namespace
}  // namespace q7::pty
