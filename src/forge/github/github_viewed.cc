// The user's viewed marks on GitHub: one file in one mutation, or up to 50 in one document of aliased mutations.
#include <fmt/format.h>

#include "forge/core/host_row.h"
#include "forge/core/text_internal.h"
#include "forge/github/github_internal.h"

namespace q7::forge {

// Sets or removes the user's viewed mark on files of a pull request, through one mutation per file
// or one document with many. In a batch, file number i travels as variable p{i} and its answer
// returns as field f{i}, so position alone ties a result to its path. A batch can succeed in part,
// which is why it returns the refused paths and not just success or failure.
ForgeResult<void> github_mark_viewed(ForgeState& state, const PrTarget& target, const std::string& node,
                                     const std::string& path, bool viewed) {
  std::string document = fmt::format(
      "mutation($id: ID!, $path: String!) {{ {}(input: {{ pullRequestId: $id, path: $path }}) {{ clientMutationId }} "
      "}}",
      viewed ? "markFileAsViewed" : "unmarkFileAsViewed");
  auto sent = github_graphql(github_view(state, target), document, Json{{"id", node}, {"path", path}});
  if (!sent) return std::unexpected(sent.error());
  return {};
}

// A field that is null or absent counts as refused. For the batch a, b, c and an answer with a
// filled f0 and a null f1, the result is b and c. If the data is no object at all, the whole batch
// is refused.
std::vector<std::string> github_refused_viewed_paths(const std::vector<std::string>& batch, const Json& data) {
  if (!data.is_object()) return batch;
  std::vector<std::string> refused;
  for (size_t i = 0; i < batch.size(); ++i) {
    auto field = data.find(fmt::format("f{}", i));
    if (field == data.end() || field->is_null()) refused.push_back(batch[i]);
  }
  return refused;
}

ForgeResult<ViewedBatchOutcome> github_mark_viewed_batch(ForgeState& state, const PrTarget& target,
                                                         const std::string& node, const std::vector<std::string>& batch,
                                                         bool viewed) {
  GithubView view = github_view(state, target);
  Json variables{{"id", node}};
  for (size_t i = 0; i < batch.size(); ++i) variables[fmt::format("p{}", i)] = batch[i];
  // The document is generated from the batch size alone, so its variables have to be numbered from
  // p0 without gaps, as in the loop above.
  Json body{{"query", github_viewed_mutation(batch.size(), viewed)}, {"variables", std::move(variables)}};
  // The plain answer is needed here, as `data` and `errors` may both be present and both are read.
  auto answer = forge_post_json(*view.http, github_graphql_url(view.host), *view.auth, std::move(body));
  if (!answer) return std::unexpected(answer.error());
  if (answer->is_object()) {
    auto data = answer->find("data");
    // Looked at before the errors: with data present, some marks may have been set, and returning
    // the error would hide that. The first error message goes along with the refused paths.
    if (data != answer->end() && !data->is_null()) {
      ViewedBatchOutcome outcome{.refused = github_refused_viewed_paths(batch, *data)};
      auto message = answer->value(Json::json_pointer("/errors/0/message"), Json());
      if (message.is_string())
        outcome.message = remove_secrets_then_cut(message.get<std::string>(), view.auth->secrets());
      return outcome;
    }
    // Without data no mark was confirmed, so the errors become the result of the whole call.
    if (auto errors = answer->find("errors"); errors != answer->end()) {
      return std::unexpected(github_graphql_error(*errors, view.auth->secrets()));
    }
  }
  return std::unexpected(ForgeError::network("GraphQL: empty answer"));
}

}  // namespace q7::forge
