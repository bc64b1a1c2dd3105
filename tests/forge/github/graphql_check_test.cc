// Every GitHub GraphQL document q7 sends, with its lean variants and the output of the alias builders, checked
// against the published schema of the GitHub API; and the readers run over answers made up from that schema
// (tests/forge/node, installed by scripts/install-deps.sh).
#include <gtest/gtest.h>

#include "forge/core/pulls_internal.h"
#include "forge/github/github_documents.h"
#include "forge/github/github_internal.h"
#include "forge/pulls/auto_merge_internal.h"
#include "forge/pulls/comment_internal.h"
#include "forge/pulls/history_internal.h"
#include "forge/pulls/inbox_internal.h"
#include "forge/pulls/merging_internal.h"
#include "forge/pulls/pr_state_internal.h"
#include "forge/pulls/submit_internal.h"
#include "support/test_env.h"
#include "util/process.h"

namespace q7::forge {
namespace {

std::string node_dir() { return Q7_SOURCE_DIR "/tests/forge/node"; }

void run_node(const std::vector<std::string>& args, int expected_exit = 0) {
  ProcessSpec spec;
  spec.argv = {"node"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.cwd = node_dir();
  spec.timeout = std::chrono::seconds(120);
  auto ran = run_process(spec);
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(ran->exit_code, expected_exit) << ran->err << ran->out;
}

TEST(GithubGraphqlCheck, DocumentsValidate) {
  Json documents = Json::array({github_list_document(true), github_list_document(false), github_files_document()});
  for (const auto& document : github_conversation_documents()) documents.push_back(document);
  for (bool lean : {false, true}) {
    documents.push_back(github_detail_document(!lean, true));
    documents.push_back(github_detail_document(!lean, false));
    for (size_t heads : {0, 1, 50}) documents.push_back(github_status_query_text(heads, lean));
  }
  // A mutation needs at least one field: the viewed marks are sent for one file or more.
  for (size_t files : {1, 50}) {
    documents.push_back(github_viewed_mutation(files, true));
    documents.push_back(github_viewed_mutation(files, false));
  }
  for (const auto& document : github_comment_mutation_documents()) documents.push_back(document);
  for (const auto& document : github_review_mutation_documents()) documents.push_back(document);
  for (bool reduced : {false, true}) documents.push_back(github_checks_document(reduced));
  documents.push_back(github_timeline_document());
  for (bool with_total : {true, false}) documents.push_back(github_inbox_document(with_total));
  for (const auto& document : github_merge_readiness_documents()) documents.push_back(document);
  for (const auto& document : github_state_mutation_documents()) documents.push_back(document);
  for (const auto& document : github_auto_merge_mutation_documents()) documents.push_back(document);
  test::TempDir dir;
  test::write_text(dir.path() / "documents.json", documents.dump());
  run_node({node_dir() + "/graphql_check.mjs", (dir.path() / "documents.json").string()});
}

// The builder's text for no files has neither a field nor a use of $id: the server would refuse it, so viewed
// marks are only ever sent for one file or more.
TEST(GithubGraphqlCheck, ViewedMarksForNoFilesAreNotADocument) {
  EXPECT_EQ(github_viewed_mutation(0, true), "mutation($id: ID!) { }");
  test::TempDir dir;
  test::write_text(dir.path() / "documents.json", Json::array({github_viewed_mutation(0, false)}).dump());
  run_node({node_dir() + "/graphql_check.mjs", (dir.path() / "documents.json").string()}, 1);
}

const Json& at(const Json& value, const char* pointer) {
  static const Json none;
  Json::json_pointer p(pointer);
  return value.contains(p) ? value.at(p) : none;
}

// Answers of every shape the schema allows, half of them with fields left null: the readers take each without
// failing, and a complete pull-request node always reads as a detail.
TEST(GithubGraphqlMock, ReadersTakeEveryAnswerTheSchemaAllows) {
  constexpr int kSeeds = 200;
  Json pull_vars = {{"owner", "o"}, {"name", "n"}, {"number", 1}};
  Json paged = pull_vars;
  paged["after"] = nullptr;
  Json threads = paged;
  Json status = {{"owner", "o"}, {"name", "n"}, {"h0", "a"}, {"h1", "b"}};
  Json documents = Json::array(
      {{{"document", github_detail_document(true, true)}, {"variables", pull_vars}},
       {{"document", github_files_document()}, {"variables", paged}},
       {{"document", github_conversation_documents()[1]}, {"variables", threads}},
       {{"document", github_list_document(true)}, {"variables", {{"q", "x"}, {"first", 25}, {"after", nullptr}}}},
       {{"document", github_status_query_text(2, false)}, {"variables", status}},
       {{"document", github_checks_document(false)}, {"variables", pull_vars}},
       {{"document", github_timeline_document()}, {"variables", pull_vars}}});
  test::TempDir dir;
  test::write_text(dir.path() / "documents.json", documents.dump());
  run_node({node_dir() + "/graphql_mock.mjs", (dir.path() / "documents.json").string(),
            (dir.path() / "answers.json").string(), std::to_string(kSeeds)});
  Json answers = Json::parse(test::read_text(dir.path() / "answers.json"));
  ASSERT_EQ(answers.size(), documents.size());
  size_t details = 0;
  for (int seed = 0; seed < kSeeds; ++seed) {
    auto detail = github_read_pull_request(answers[0][seed], "h/o/n#1", "h", "gh-1");
    if (seed % 2 == 0 && !detail) {
      EXPECT_LT(at(answers[0][seed], "/repository/pullRequest/number").get<int64_t>(), 0) << detail.error().message;
    }
    details += detail.has_value();
    std::vector<PrFileEntry> files;
    github_read_file_page(at(answers[1][seed], "/repository/pullRequest/files"), files);
    std::vector<PrThread> conversations;
    github_read_thread_page(at(answers[2][seed], "/repository/pullRequest"), conversations);
    for (const char* pointer : {"/search/nodes", "/repository/b0/nodes", "/repository/b1/nodes"}) {
      const Json& nodes = at(answers[pointer[1] == 's' ? 3 : 4][seed], pointer);
      if (!nodes.is_array()) continue;
      for (const auto& node : nodes) (void)github_parse_pr_summary(node, "h", "gh-1");
    }
    PrChecks checks = github_parse_checks("h", at(answers[5][seed], "/repository/pullRequest"));
    EXPECT_LE(checks.checks.size(), 100u);
    (void)read_github_timeline(at(answers[6][seed], "/repository/pullRequest/timelineItems/nodes"));
  }
  EXPECT_GE(details, static_cast<size_t>(kSeeds / 2));
}

}  // namespace
}  // namespace q7::forge
