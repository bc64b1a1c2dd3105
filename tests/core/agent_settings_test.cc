#include "core/agent_settings.h"

#include <gtest/gtest.h>

namespace q7 {
namespace {

TEST(AgentSettings, ConfirmModeNames) {
  EXPECT_EQ(confirm_mode_name(ConfirmMode::kExternal), "external");
  EXPECT_EQ(parse_confirm_mode("changes"), ConfirmMode::kChanges);
  EXPECT_EQ(parse_confirm_mode("Changes"), std::nullopt);
}

}  // namespace
}  // namespace q7
