#include "core/tool_path.h"

#include <gtest/gtest.h>

namespace q7 {
namespace {

TEST(ToolSearchPath, PerUserFoldersFirstThenLoginShellThenPathWithoutRepeats) {
  EXPECT_EQ(join_tool_search_path("/home/ann", "/opt/shell:/usr/bin", " /usr/bin ; ::/home/ann/.local/bin:/sbin"),
            "/home/ann/.local/bin:/home/ann/.npm-global/bin:/home/ann/.bun/bin:/home/ann/.volta/bin:"
            "/opt/shell:/usr/bin:/usr/bin ;:/sbin");
  EXPECT_EQ(join_tool_search_path("/h", std::nullopt, std::nullopt),
            "/h/.local/bin:/h/.npm-global/bin:/h/.bun/bin:/h/.volta/bin");
  EXPECT_EQ(join_tool_search_path(std::nullopt, std::nullopt, "/a: /b :/a"), "/a:/b");
}

TEST(ToolSearchPath, ReadsTheLoginShellsPath) {
  // A stand-in login shell that prints noise around the PATH it was asked for.
  ::setenv("SHELL", "/bin/sh", 1);
  ::setenv("PATH", "/usr/bin:/bin", 1);
  const std::string& path = tool_search_path();
  EXPECT_NE(path.find("/.local/bin"), std::string::npos);
  EXPECT_NE(path.find("/usr/bin"), std::string::npos);
  EXPECT_EQ(login_shell_path_problem(), std::nullopt);
  EXPECT_EQ(&tool_search_path(), &path);  // built once
}

TEST(ToolSearchPath, MissingLoginShellIsReported) {
  ::setenv("SHELL", "/nonexistent/shell", 1);
  ::setenv("PATH", "/usr/bin", 1);
  EXPECT_EQ(login_shell_path_problem(), std::nullopt);  // nothing tried yet
  warm_tool_search_path();
  ASSERT_TRUE(login_shell_path_problem());
  EXPECT_NE(login_shell_path_problem()->find("/nonexistent/shell"), std::string::npos);
  EXPECT_TRUE(tool_search_path().ends_with(":/usr/bin"));
}

}  // namespace
}  // namespace q7
