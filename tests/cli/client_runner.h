// Runs the real `q7` client for the command-line tests, with the terminal's control variables cleared.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <utility>
#include <vector>

#include "support/test_env.h"
#include "util/process.h"

namespace q7::cli::test {

struct Ran {
  int code;
  std::string out;
  std::string err;
};

inline Ran run_q7_program(const std::filesystem::path& program, const std::vector<std::string>& words,
                          const std::vector<std::pair<std::string, std::string>>& env, const std::string& input = "") {
  ProcessSpec spec;
  spec.argv = {program.string()};
  spec.argv.insert(spec.argv.end(), words.begin(), words.end());
  spec.env_set = env;
  spec.env_unset = {"Q7_CONTROL_SOCKET", "Q7_CONTROL_TOKEN", "Q7_ROLE"};
  spec.stdin_data = input;
  spec.timeout = std::chrono::seconds(60);
  auto ran = run_process(spec);
  EXPECT_TRUE(ran);
  return {ran->exit_code, ran->out, ran->err};
}

inline Ran run_q7(const std::vector<std::string>& words, const std::vector<std::pair<std::string, std::string>>& env,
                  const std::string& input = "") {
  return run_q7_program(q7::test::client_binary(), words, env, input);
}

// Runs `run_one(i)` for i in [0, n) at the same time and answers the results in order: each run is its own
// process, so a table of cases takes about as long as its slowest case.
template <class RunOne>
std::vector<Ran> run_side_by_side(size_t n, RunOne run_one) {
  std::vector<std::future<Ran>> runs;
  for (size_t i = 0; i < n; ++i) runs.push_back(std::async(std::launch::async, run_one, i));
  std::vector<Ran> results;
  for (auto& run : runs) results.push_back(run.get());
  return results;
}

}  // namespace q7::cli::test
