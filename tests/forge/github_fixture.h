// What the GitHub-road tests of the pull-request commands share: an account "octo" connected by token to the
// fake code host, pull-request nodes of the GitHub model, and calling one command of a table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/command.h"
#include "forge/forge.h"
#include "support/fake_forge.h"
#include "support/fake_github.h"

namespace q7::test {

/// Connects "octo" with a token to the fake host's GitHub road (file secret store); the account id.
std::string connect_fake_github(FakeForge& fake, forge::ForgeState& state, const std::string& token = "tok_abcdef");

/// A pull request of acme/widgets as the loaders read it: "Fix" by ann, feature into main, open, not a draft.
Json github_pull_node(uint64_t number, std::string_view head, std::string_view base = "b1");

/// The fields the merge checks read besides the common ones: a clean, mergeable pull request 7 "Fix" whose
/// auto-merge can be enabled, with the host's default merge and squash messages.
Json github_merge_fields();

/// The named command's answer; "no command <name>" when the table has none.
CommandResult run_command(const CommandTable& table, std::string_view name, const Json& args);
/// The answer as JSON, or the error text as a JSON string.
Json command_json(const CommandTable& table, std::string_view name, const Json& args);

/// The account and the GitHub model of the fake host, with pull requests 7 and 8 of acme/widgets at `head`.
struct GithubPullsFixture {
  explicit GithubPullsFixture(std::string_view head, const Json& node_extra = Json::object(),
                              const std::string& token = "tok_abcdef");

  FakeForge fake;
  FakeGithub github{fake};
  forge::ForgeState state;
  std::string account;
  /// The key of pull request 7.
  std::string key;
};

}  // namespace q7::test
