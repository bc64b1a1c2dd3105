// The real program's mode choice, seen from outside.
#include <gtest/gtest.h>

#include "support/test_env.h"
#include "util/process.h"

namespace q7 {
namespace {

ProcessOutput run_program(const std::filesystem::path& program, std::vector<std::string> args) {
  ProcessSpec spec;
  spec.argv = {program.string()};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.timeout = std::chrono::seconds(20);
  auto out = run_process(spec);
  EXPECT_TRUE(out) << out.error().message;
  return out.value_or(ProcessOutput{});
}

TEST(ProgramEntry, SheetWorkerSwitchNeedsVersionOne) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--q7-sheet-worker"},
                                        std::vector<std::string>{"--q7-sheet-worker", "2"}}) {
    auto out = run_program(test::desktop_binary(), args);
    EXPECT_EQ(out.exit_code, 2);
    EXPECT_EQ(out.err, "");
    EXPECT_EQ(out.out, "");
  }
}

TEST(ProgramEntry, ClientRunsExitWithTheClientsCode) {
  for (auto program : {test::client_binary(), test::desktop_binary()}) {
    auto out = run_program(program, {"status"});
    EXPECT_NE(out.exit_code, 0) << program;
    EXPECT_EQ(out.term_signal, 0);
  }
}

}  // namespace
}  // namespace q7
