// Drives `q7-harness` from a test: writes JSON lines to its standard input and reads back every output line.
//
//   auto out = q7::test::run_harness({R"({"id":1,"cmd":"platform_caps"})"});
//   auto answer = q7::test::answer_of(out, 1);   // {"id":1,"ok":...}
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace q7::test {

struct HarnessRun {
  int exit_code = -1;
  std::vector<nlohmann::json> lines;  // every output line, parsed
  std::string out;                    // standard output as written (members in the order sent)
  std::string err;                    // standard error
};

/// Runs the harness on `input` (one JSON text per line) with extra environment values; a run longer than
/// `timeout_ms` is killed. `args` go on the harness's command line (its test flags).
HarnessRun run_harness(const std::vector<std::string>& input,
                       const std::vector<std::pair<std::string, std::string>>& env = {}, int timeout_ms = 20000,
                       const std::vector<std::string>& args = {});

/// The answer line of command `id`, or none.
std::optional<nlohmann::json> answer_of(const HarnessRun& run, int id);

/// The event lines named `event`, in order.
std::vector<nlohmann::json> events_named(const HarnessRun& run, const std::string& event);

}  // namespace q7::test
