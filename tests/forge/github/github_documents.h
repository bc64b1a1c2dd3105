// Test seams: the GraphQL documents the GitHub road sends, for the tests that check them against the schema and
// the requests a fake host records. The code that sends them builds them in place; nothing in src/ calls these.
#pragma once

#include <string>
#include <vector>

namespace q7::forge {

/// The pull request's changed files.
std::string github_files_document();
/// The conversation documents: the pull request's own comments, its review threads, and one thread's comments
/// past its first page.
std::vector<std::string> github_conversation_documents();
/// Every document the submission and discard send.
std::vector<std::string> github_review_mutation_documents();
/// The draft and ready mutations.
std::vector<std::string> github_state_mutation_documents();
/// The two auto-merge mutations.
std::vector<std::string> github_auto_merge_mutation_documents();
/// The checks query, or the reduced one for servers that lack required-ness or workflows.
std::string github_checks_document(bool reduced);
std::string github_timeline_document();
/// Every mutation document the comment road sends.
std::vector<std::string> github_comment_mutation_documents();
/// Every form of the readiness query.
std::vector<std::string> github_merge_readiness_documents();

}  // namespace q7::forge
