/*
 * Reads agent settings from config.json in a fresh folder and checks both the values and what
 * happens to the file. A missing or valid file gives no notice. Content that cannot be accepted
 * gives the defaults and a notice, and the file moves to a config.corrupt- name. A file that
 * cannot be opened also gives a notice but stays where it is.
 */
#include "core/agent_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/corrupt_stores.h"
#include "support/test_env.h"

namespace q7 {
namespace {

TEST(AgentSettings, ReadsTheFileOrFallsBackToTheDefaults) {
  struct Case {
    std::optional<std::string> file;  // none: no file
    bool enabled, external;
    ConfirmMode confirm;
    bool corrupt;
  };
  // "never" and "destructive" are accepted and read as kNone, while "always" counts as damage. An
  // unknown key such as "other" is ignored. In the duplicate-key row the last value equals the
  // default, so only the `corrupt` column tells rejection from last-one-wins.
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
    test::TempDir dir;
    if (c.file) test::write_text(dir / "config.json", *c.file);
    auto read = read_agent_settings(dir.path());
    std::string label = c.file.value_or("(none)");
    EXPECT_EQ(read.settings.enabled, c.enabled) << label;
    EXPECT_EQ(read.settings.external, c.external) << label;
    EXPECT_EQ(read.settings.confirm, c.confirm) << label;
    EXPECT_EQ(read.notice.has_value(), c.corrupt) << label;
    if (!c.corrupt) continue;
    EXPECT_FALSE(std::filesystem::exists(dir / "config.json")) << label;
    std::optional<std::filesystem::path> kept;
    // The folder held only config.json, so the entry found now is the renamed file.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) kept = entry.path();
    ASSERT_TRUE(kept) << label;
    EXPECT_TRUE(kept->filename().string().starts_with("config.corrupt-")) << *kept;
    EXPECT_EQ(*read.notice,
              "Agent settings could not be read, so the defaults apply (\"Allow agents outside q7\" is "
              "off). The damaged file is kept as " +
                  kept->string() + ".");
  }
}

TEST(AgentSettings, ADamagedFileIsSetAsideOnceWithOneLine) {
  // The sound text has `enabled` false, so reading true below shows that the defaults were used.
  for (const auto& c : test::store_corruptions(R"({"enabled":false,"confirm":"changes"})", R"(["enabled"])")) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::write_text(dir / "config.json", c.bytes);
    // The capture spans both reads, so a line printed by the second would show up in `err` too.
    testing::internal::CaptureStderr();
    auto read = read_agent_settings(dir.path());
    // The first read moved the file away, so this one finds none and has nothing to report.
    auto again = read_agent_settings(dir.path());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(read.settings.enabled);
    EXPECT_TRUE(read.notice);
    EXPECT_FALSE(again.notice);
    test::expect_set_aside_once(dir.path(), "config.corrupt-", c.bytes, err);
    EXPECT_TRUE(err.ends_with("; using the default agent settings\n")) << err;
  }
}

TEST(AgentSettings, AnUnreadableFileKeepsItsPlace) {
  // Mode 0 does not stop root from reading, so the failure could not be produced.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  test::TempDir dir;
  test::write_text(dir / "config.json", "{}");
  ::chmod((dir / "config.json").c_str(), 0);
  auto read = read_agent_settings(dir.path());
  ASSERT_TRUE(read.notice);
  EXPECT_TRUE(read.notice->starts_with("Agent settings could not be read (Permission denied"));
  EXPECT_TRUE(std::filesystem::exists(dir / "config.json"));
}

TEST(AgentSettings, ConfirmModeNames) {
  EXPECT_EQ(confirm_mode_name(ConfirmMode::kExternal), "external");
  EXPECT_EQ(parse_confirm_mode("changes"), ConfirmMode::kChanges);
  // Names match by exact case.
  EXPECT_EQ(parse_confirm_mode("Changes"), std::nullopt);
}

}  // namespace
}  // namespace q7
