// The control endpoint a real q7-desktop publishes in its control folder, as the end-to-end cases read it.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "support/test_env.h"
#include "util/json.h"

namespace q7::control::test {

struct PublishedEndpoint {
  int port = 0;
  std::string token;
  int pid = 0;
};

/// Waits (a minute at most) for endpoint.json in `control` and reads it; none when it never came or is unreadable.
inline std::optional<PublishedEndpoint> wait_for_published_endpoint(const std::filesystem::path& control) {
  using namespace std::chrono_literals;
  const auto file = control / "endpoint.json";
  for (int i = 0; i < 600 && !std::filesystem::exists(file); ++i) std::this_thread::sleep_for(100ms);
  auto published = nlohmann::json::parse(q7::test::read_text(file), nullptr, false);
  if (!published.is_object()) return std::nullopt;
  const std::string endpoint = published.value("endpoint", "");
  const auto colon = endpoint.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  return PublishedEndpoint{std::stoi(endpoint.substr(colon + 1)), published.value("token", ""),
                           published.value("pid", 0)};
}

}  // namespace q7::control::test
