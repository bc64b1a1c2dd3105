// The agent settings file, config.json in the control folder, as the control area reads it at start: the
// defaults when it is absent, its values when it is valid, and a damaged file set aside once with a notice.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "control/control.h"
#include "support/corrupt_stores.h"
#include "support/test_env.h"

namespace q7::control {
namespace {

std::shared_ptr<ControlState> read_settings(const std::filesystem::path& folder) {
  ControlOptions options;
  options.control_folder = folder;
  return load_control_settings(std::move(options));
}

TEST(ControlSettingsFile, ReadsTheFileOrFallsBackToTheDefaults) {
  struct Case {
    std::optional<std::string> file;  // none: no file
    bool enabled, external;
    ConfirmMode confirm;
    bool corrupt;
  };
  const std::vector<Case> cases = {
      {std::nullopt, true, false, ConfirmMode::kNone, false},
      {"{}", true, false, ConfirmMode::kNone, false},
      {R"({"confirm":"never"})", true, false, ConfirmMode::kNone, false},
      {R"({"confirm":"destructive","external":true})", true, true, ConfirmMode::kNone, false},
      {R"({"enabled":false,"confirm":"changes","other":[1]})", false, false, ConfirmMode::kChanges, false},
      {R"({"confirm":"always"})", true, false, ConfirmMode::kNone, true},
      {"", true, false, ConfirmMode::kNone, true},
      {R"({"enabled":false,"enabled":true})", true, false, ConfirmMode::kNone, true},
      {R"({"external":"yes"})", true, false, ConfirmMode::kNone, true},
      {"[]", true, false, ConfirmMode::kNone, true},
  };
  for (const auto& c : cases) {
    q7::test::TempDir dir;
    if (c.file) q7::test::write_text(dir / "config.json", *c.file);
    auto read = read_settings(dir.path());
    std::string label = c.file.value_or("(none)");
    EXPECT_EQ(read->config.enabled, c.enabled) << label;
    EXPECT_EQ(read->config.external, c.external) << label;
    EXPECT_EQ(read->config.confirm, c.confirm) << label;
    EXPECT_EQ(read->config_notice.has_value(), c.corrupt) << label;
    if (!c.corrupt) continue;
    EXPECT_FALSE(std::filesystem::exists(dir / "config.json")) << label;
    std::optional<std::filesystem::path> kept;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) kept = entry.path();
    ASSERT_TRUE(kept) << label;
    EXPECT_TRUE(kept->filename().string().starts_with("config.corrupt-")) << *kept;
    EXPECT_EQ(*read->config_notice,
              "Agent settings could not be read, so the defaults apply (\"Allow agents outside q7\" is "
              "off). The damaged file is kept as " +
                  kept->string() + ".");
  }
}

TEST(ControlSettingsFile, ADamagedFileIsSetAsideOnceWithOneLine) {
  for (const auto& c : q7::test::store_corruptions(R"({"enabled":false,"confirm":"changes"})", R"(["enabled"])")) {
    SCOPED_TRACE(c.name);
    q7::test::TempDir dir;
    q7::test::write_text(dir / "config.json", c.bytes);
    testing::internal::CaptureStderr();
    auto read = read_settings(dir.path());
    auto again = read_settings(dir.path());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(read->config.enabled);
    EXPECT_TRUE(read->config_notice);
    EXPECT_FALSE(again->config_notice);
    q7::test::expect_set_aside_once(dir.path(), "config.corrupt-", c.bytes, err);
    EXPECT_TRUE(err.ends_with("; using the default agent settings\n")) << err;
  }
}

TEST(ControlSettingsFile, AnUnreadableFileKeepsItsPlace) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  q7::test::TempDir dir;
  q7::test::write_text(dir / "config.json", "{}");
  ::chmod((dir / "config.json").c_str(), 0);
  auto read = read_settings(dir.path());
  ASSERT_TRUE(read->config_notice);
  EXPECT_TRUE(read->config_notice->starts_with("Agent settings could not be read (Permission denied"));
  EXPECT_TRUE(std::filesystem::exists(dir / "config.json"));
}

}  // namespace
}  // namespace q7::control
