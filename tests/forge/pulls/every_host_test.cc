// The same cases on a connected account of each of the six kinds of code host, on its loopback fake: what every
// host's road must refuse before anything is kept or sent.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "core/app_dirs.h"
#include "forge/azure_fixture.h"
#include "forge/bitbucket_dc_fixture.h"
#include "forge/bitbucket_fixture.h"
#include "forge/core/outbox_internal.h"
#include "forge/github_fixture.h"
#include "forge/host_fixture.h"

namespace q7::forge {
namespace {

namespace fs = std::filesystem;

// One account of one kind behind one face: its pull request 7, its commands and its fake's log.
struct AnyHost {
  std::string name;
  std::string key;
  std::shared_ptr<void> owner;
  ForgeState* state = nullptr;
  test::FakeForge* fake = nullptr;
  CommandTable* table = nullptr;

  CommandResult call(const std::string& command, const Json& args) const {
    return test::run_command(*table, command, args);
  }
  PrTarget target() const { return *resolve_pr_target(*state, key); }
};

struct GithubHost : test::GithubPullsFixture {
  GithubHost() : GithubPullsFixture("abc1234") {}
  CommandTable table = forge_commands(state);
};

template <class Fixture>
AnyHost any_host(std::string name, std::shared_ptr<Fixture> fixture, std::string key) {
  AnyHost host{.name = std::move(name), .key = std::move(key), .owner = fixture};
  host.state = &fixture->state;
  host.fake = &fixture->fake;
  host.table = &fixture->table;
  return host;
}

std::vector<AnyHost> six_hosts() {
  std::vector<AnyHost> hosts;
  auto github = std::make_shared<GithubHost>();
  hosts.push_back(any_host("GitHub", github, github->key));
  for (ForgeKind kind : {ForgeKind::kGitlab, ForgeKind::kGitea}) {
    auto host = std::make_shared<HostFixture>(kind);
    hosts.push_back(any_host(kind == ForgeKind::kGitlab ? "GitLab" : "Gitea", host, host->key(7)));
  }
  auto cloud = std::make_shared<BitbucketFixture>();
  hosts.push_back(any_host("Bitbucket Cloud", cloud, cloud->key(7)));
  auto dc = std::make_shared<DcFixture>();
  hosts.push_back(any_host("Bitbucket Data Center", dc, "bbdc.test/PROJ/app#7"));
  auto azure = std::make_shared<AzureFixture>();
  hosts.push_back(any_host("Azure DevOps", azure, AzureFixture::key(7)));
  for (const auto& host : hosts) host.fake->clear_log();
  return hosts;
}

fs::path drafts_folder() { return *app_data_dir() / "pr-review"; }

Json line_at(const std::string& path) {
  return {{"path", path}, {"end", {{"side", "right"}, {"line", 4u}, {"old", 4u}, {"new", 4u}, {"type", "ctx"}}}};
}

TEST(EveryHost, ACommentOnAPathThatNamesNoFileIsRefusedAndNeitherKeptNorSent) {
  fs::remove_all(drafts_folder());
  enum class Road { kLine, kFile, kReviewDraft, kKeptDraft, kResend };
  const std::pair<Road, const char*> roads[] = {{Road::kLine, "line comment"},
                                                {Road::kFile, "file comment"},
                                                {Road::kReviewDraft, "review draft"},
                                                {Road::kKeptDraft, "saved draft"},
                                                {Road::kResend, "resend of a kept comment"}};
  for (const auto& host : six_hosts()) {
    const PrTarget target = host.target();
    for (const std::string path : {"", ".", "./", "./."}) {
      for (const auto& [road, what] : roads) {
        const std::string id = "client-anchor";
        Json anchor = road == Road::kFile ? Json{{"path", path}, {"file", true}} : line_at(path);
        Json comment = {{"key", host.key},     {"clientId", id},   {"anchor", anchor},
                        {"body", "a comment"}, {"mode", "single"}, {"headSha", "abc1234"}};
        CommandResult result;
        if (road == Road::kLine || road == Road::kFile) {
          result = host.call("pr_comment_add", comment);
        } else if (road == Road::kReviewDraft) {
          comment["mode"] = "review";
          result = host.call("pr_comment_add", comment);
        } else if (road == Road::kKeptDraft) {
          comment.erase("key");
          result = host.call("pr_draft_save", {{"key", host.key}, {"entry", comment}});
        } else {
          // Kept by an earlier version that did not check the path.
          OutboxEntry kept{.clientId = id,
                           .anchor = FileAnchor{.path = path},
                           .body = "a comment",
                           .headSha = "abc1234",
                           .state = OutboxState::kFailed,
                           .error = "network:timeout"};
          ASSERT_TRUE(write_outbox_entries(drafts_folder(), target.account.id, target.key.canonical(), {kept}));
          result = host.call("pr_outbox_retry", {{"key", host.key}, {"clientId", id}});
        }
        const std::string where = host.name + ", " + what + " at \"" + path + "\"";
        ASSERT_FALSE(result) << where;
        EXPECT_EQ(result.error(), "bad:empty path") << where;
        EXPECT_TRUE(host.fake->requests().empty()) << where << ": " << host.fake->requests().front().target;
        auto stored = load_outbox_entries(drafts_folder(), target.account.id, target.key.canonical());
        ASSERT_TRUE(stored) << where;
        if (road == Road::kResend) {
          ASSERT_EQ(stored->size(), 1u) << where;
          EXPECT_EQ(stored->front().attempts, 0u) << where << ": the kept comment is left as it was";
          EXPECT_EQ(stored->front().error, "network:timeout") << where;
        } else {
          EXPECT_TRUE(stored->empty()) << where;
        }
        ASSERT_TRUE(write_outbox_entries(drafts_folder(), target.account.id, target.key.canonical(), {}));
      }
    }
  }
  fs::remove_all(drafts_folder());
}

}  // namespace
}  // namespace q7::forge
