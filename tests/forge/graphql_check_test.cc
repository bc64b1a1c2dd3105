// Every GitHub GraphQL document q7 sends, with its lean variants, checked against the published schema of the
// GitHub API (tests/forge/node, installed by scripts/install-deps.sh).
#include <gtest/gtest.h>

#include "forge/pulls_internal.h"
#include "support/test_env.h"
#include "util/process.h"

namespace q7::forge {
namespace {

TEST(GithubGraphqlCheck, DocumentsValidate) {
  Json documents = Json::array({github_list_document(true), github_list_document(false), github_files_document(),
                                github_threads_document()});
  for (bool auto_merge : {true, false}) {
    for (bool total : {true, false}) documents.push_back(github_detail_document(auto_merge, total));
  }
  test::TempDir dir;
  test::write_text(dir.path() / "documents.json", documents.dump());
  ProcessSpec spec;
  spec.argv = {"node", std::string(Q7_SOURCE_DIR) + "/tests/forge/node/graphql_check.mjs", (dir.path() / "documents.json").string()};
  spec.cwd = std::string(Q7_SOURCE_DIR) + "/tests/forge/node";
  spec.timeout = std::chrono::seconds(60);
  auto ran = run_process(spec);
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(ran->exit_code, 0) << ran->err << ran->out;
}

}  // namespace
}  // namespace q7::forge
