/*
 * Checks how q7 URLs turn into names of settings routes, first for single URLs parsed here and
 * then for whole JSON payloads handed over as text.
 */
#include "app/settings_route.h"

#include <gtest/gtest.h>

namespace q7 {
namespace {

TEST(SettingsRoute, OneUrlAtATime) {
  struct Case {
    std::string url;
    std::optional<std::string> route;
  };
  // An unknown page falls back to `settings:general`, but only up to 32 characters: 33 give no
  // route. `by` must be exactly `agent` to pick the agent form, so `by=agents` does not.
  const std::vector<Case> cases = {
      {"q7://settings", "settings:general"},
      {"q7://settings/agents?by=agent", "settings-agent:agentControl"},
      {"q7://settings/voice?x=1&by=agent", "settings-agent:voice"},
      {"q7://settings/voice?by=agents", "settings:voice"},
      {"q7://settings/Default_Apps", "settings:defaultApps"},
      {"q7://settings/unknown-page", "settings:general"},
      {"q7:settings/voice", "settings:voice"},
      {"q7:/settings///voice", "settings:voice"},
      {"q7://settings//voice//", "settings:voice"},
      {"Q7://settings/voice", "settings:voice"},
      {"q7://settings/a/b", std::nullopt},
      {"q7://settings/" + std::string(33, 'a'), std::nullopt},
      {"q7://settings/" + std::string(32, 'a'), "settings:general"},
      {"q7://settings/vo%20ice", std::nullopt},
      {"q7://Settings/voice", std::nullopt},
      {"q7://setting/voice", std::nullopt},
      {"q7:settingsvoice", std::nullopt},
      {"https://settings/voice", std::nullopt},
  };
  for (const auto& c : cases) {
    auto url = parse_absolute_url(c.url);
    // Every case must parse, even one expected to have no route.
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(settings_route_of(*url), c.route) << c.url;
  }
}

TEST(SettingsRoute, WholePayloads) {
  EXPECT_EQ(settings_routes(R"(["q7://settings/voice","q7://settings/agents?by=agent"])"),
            (std::vector<std::string>{"settings:voice", "settings-agent:agentControl"}));
  // A valid URL of another scheme is skipped and the rest kept.
  EXPECT_EQ(settings_routes(R"(["https://example.com","q7://settings/voice"])"),
            (std::vector<std::string>{"settings:voice"}));
  // One broken element empties the whole answer, though a valid URL stands beside it.
  for (std::string bad : {R"(["q7://settings/voice","not a url"])", R"(["q7://settings/voice",5])",
                          R"("q7://settings/voice")", R"(["q7://settings/voice"] x)", "{}"}) {
    EXPECT_TRUE(settings_routes(bad).empty()) << bad;
  }
}

}  // namespace
}  // namespace q7
