/*
 * Runs q7-harness to its end with all input given up front, then lets answer_of and events_named
 * search the parsed output lines.
 */
#include "support/harness_client.h"

#include <sstream>

#include "util/process.h"

namespace q7::test {

HarnessRun run_harness(const std::vector<std::string>& input,
                       const std::vector<std::pair<std::string, std::string>>& env, int timeout_ms,
                       const std::vector<std::string>& args) {
  ProcessSpec spec;
  spec.argv = {std::string(Q7_BIN_DIR) + "/q7-harness"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env_set = env;
  std::string text;
  for (const auto& line : input) text += line + "\n";
  spec.stdin_data = text;
  spec.timeout = std::chrono::milliseconds(timeout_ms);
  HarnessRun run;
  auto output = run_process(spec);
  // Without a process result, exit_code stays -1, `lines` stays empty and err carries the error
  // text.
  if (!output) {
    run.err = output.error().text();
    return run;
  }
  run.exit_code = output->exit_code;
  run.err = output->err;
  run.out = output->out;
  std::istringstream lines(output->out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    // Parsing without exceptions keeps a malformed line as {"unparsed": text}, so the test can see
    // it and later lines are still read.
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    run.lines.push_back(parsed.is_discarded() ? nlohmann::json{{"unparsed", line}} : parsed);
  }
  return run;
}

std::optional<nlohmann::json> answer_of(const HarnessRun& run, int id) {
  for (const auto& line : run.lines) {
    // The first match in output order wins.
    if (line.is_object() && line.contains("id") && line["id"] == id) return line;
  }
  return std::nullopt;
}

std::vector<nlohmann::json> events_named(const HarnessRun& run, const std::string& event) {
  std::vector<nlohmann::json> found;
  for (const auto& line : run.lines) {
    // value() throws on anything but an object, so the type is checked first.
    if (line.is_object() && line.value("event", "") == event) found.push_back(line);
  }
  return found;
}

}  // namespace q7::test
