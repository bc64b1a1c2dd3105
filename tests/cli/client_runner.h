// Runs the real `q7` client for the command-line tests, with the terminal's control variables cleared.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_env.h"
#include "util/process.h"

namespace q7::cli::test {

struct Ran {
  int code;
  std::string out;
  std::string err;
};

inline Ran run_q7(const std::vector<std::string>& words, const std::vector<std::pair<std::string, std::string>>& env,
                  const std::string& input = "") {
  ProcessSpec spec;
  spec.argv = {q7::test::client_binary().string()};
  spec.argv.insert(spec.argv.end(), words.begin(), words.end());
  spec.env_set = env;
  spec.env_unset = {"Q7_CONTROL_SOCKET", "Q7_CONTROL_TOKEN", "Q7_ROLE"};
  spec.stdin_data = input;
  spec.timeout = std::chrono::seconds(60);
  auto ran = run_process(spec);
  EXPECT_TRUE(ran);
  return {ran->exit_code, ran->out, ran->err};
}

}  // namespace q7::cli::test
