// Where the user's folders are: $HOME first, as GLib and the XDG convention take it, then the password database.
#include "platform/dirs.h"

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace q7::platform {
namespace {

TEST(UserFolders, FollowHomeBeforeThePasswordDatabase) {
  const std::filesystem::path elsewhere = q7::test::sandbox_dir() / "elsewhere";
  q7::test::ScopedEnv home("HOME", elsewhere.string());
  q7::test::ScopedEnv data("XDG_DATA_HOME", std::nullopt);
  q7::test::ScopedEnv config("XDG_CONFIG_HOME", "relative/config");  // not absolute: the default applies
  EXPECT_EQ(user_home(), elsewhere);
  EXPECT_EQ(data_home(), elsewhere / ".local/share");
  EXPECT_EQ(config_home(), elsewhere / ".config");

  struct Case {
    const char* name;
    std::optional<std::string> home;
  };
  for (const Case& c : {Case{"no HOME", std::nullopt}, Case{"a relative HOME", "home"}, Case{"an empty HOME", ""}}) {
    q7::test::ScopedEnv unusable("HOME", c.home);
    EXPECT_EQ(user_home(), q7::test::real_user_home()) << c.name << ": the password database's entry";
  }
}

}  // namespace
}  // namespace q7::platform
