// A sandbox for agent setup tests: agent environment variables cleared, a folder of fake agent programs as the
// search list, and helpers to read and write files.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "agents/agents.h"
#include "support/test_env.h"

namespace q7::agents::test {

namespace fs = std::filesystem;
using q7::test::read_text;
using q7::test::write_text;

// A fake `claude` with plugin support: it logs each call, keeps installed_plugins.json like the real one, leaves
// empty plugin tables in settings.json on uninstall as the real one does, and answers `mcp remove` of a missing
// server with the real program's words.
inline constexpr const char* kFakeClaude = R"(#!/bin/sh
echo "$*" >> "$FAKE_LOG"
dir="${CLAUDE_CONFIG_DIR:-$HOME/.claude}"
case "$1 $2" in
  "plugin marketplace") exit 0 ;;
  "plugin install") /bin/mkdir -p "$dir/plugins"; printf '{"plugins":{"q7@q7":[{}]}}' > "$dir/plugins/installed_plugins.json"
    printf '{"enabledPlugins":{"q7@q7":true},"extraKnownMarketplaces":{"q7":{}}}' > "$dir/settings.json"
    /bin/mkdir -p "$dir/plugins/cache/q7/q7/1.0"; : > "$dir/plugins/cache/q7/q7/1.0/plugin.json"; exit 0 ;;
  "plugin uninstall") /bin/rm -f "$dir/plugins/installed_plugins.json"; : > "$dir/plugins/cache/q7/q7/1.0/.orphaned_at"
    printf '{"enabledPlugins":{},"extraKnownMarketplaces":{}}' > "$dir/settings.json"
    # Like Claude Code, it notes the plugin as declined in its own file.
    state="${CLAUDE_CONFIG_DIR:-$HOME}/.claude.json"
    if /bin/grep -q '"q7@q7"' "$state" 2>/dev/null; then
      :
    elif /bin/grep -q '"declinedPlugins": \[' "$state" 2>/dev/null; then
      /bin/sed -i 's/"declinedPlugins": \[/"declinedPlugins": ["q7@q7", /' "$state"
    elif [ -f "$state" ]; then
      /bin/sed -i '$ s/}$/,"declinedPlugins":["q7@q7"]}/' "$state"
    fi
    exit 0 ;;
  "mcp remove") echo "No MCP server found with name: q7" >&2; exit 1 ;;
  "mcp add") exit 0 ;;
esac
exit 3
)";

// A `claude` without plugin support.
inline constexpr const char* kOldClaude = R"(#!/bin/sh
echo "$*" >> "$FAKE_LOG"
case "$1" in
  plugin) echo "error: unknown command 'plugin'" >&2; exit 1 ;;
  mcp) exit 0 ;;
esac
exit 3
)";

class AgentSandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "GEMINI_CLI_HOME", "Q7_CONTROL_DIR", "Q7_ROLE"}) {
      ::unsetenv(name);
    }
    home = q7::test::sandbox_dir() / "home";
    bin = q7::test::sandbox_dir() / "bin";
    fs::create_directories(bin);
    ::setenv("FAKE_LOG", (q7::test::sandbox_dir() / "calls.log").c_str(), 1);
  }

  AgentPaths paths() const { return detect_agent_mcp_configs(bin.string()); }

  void add_program(const std::string& name, const std::string& script = "#!/bin/sh\nexit 0\n") {
    write_text(bin / name, script);
    fs::permissions(bin / name, fs::perms::owner_all);
  }

  std::string calls() const { return read_text(q7::test::sandbox_dir() / "calls.log"); }

  static unsigned mode_of(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
  }

  fs::path home;
  fs::path bin;
  const std::string exe = "/opt/q7/bin/q7";
};

}  // namespace q7::agents::test
