// GitHub's inbox: the five searches of one account run as one GraphQL document per chunk of repositories.
#include <fmt/format.h>

#include <algorithm>

#include "forge/core/host_support.h"
#include "forge/github/github_internal.h"

namespace q7::forge {
namespace {

// The order is part of the meaning: entry i becomes the variable "q{i}" and fills the section at
// index i of inbox_section_ids. Moving or adding an entry here alone would put results under the
// wrong section or leave a search without its variable.
constexpr std::string_view kQualifiers[] = {
    "is:pr is:open archived:false review-requested:@me",
    "is:pr is:open archived:false author:@me review:changes_requested",
    "is:pr is:open archived:false author:@me review:approved",
    "is:pr is:open archived:false author:@me review:required draft:false",
    "is:pr is:open archived:false author:@me draft:true",
};

// No list lets every project through, while an empty list lets none through.
bool passes(const std::optional<std::vector<std::string>>& projects, const PrSummary& item) {
  return !projects || std::ranges::find(*projects, item.project) != projects->end();
}

// Results the host refused (a repository of an organisation that wants single sign-on for this token) are
// absent from their section, and the section says how many and why.
void note_refused(const PartialAnswer& answer, const GithubView& view, InboxSection& section) {
  std::string list = "/" + section.id + "/nodes";
  size_t refused = github_refused_elements(answer, list);
  if (refused == 0) return;
  auto why = github_refusal_message(answer, list, view.auth->secrets());
  section.notes.push_back(
      {.text = fmt::format("{} {} not shown: {} refused {}{}", refused, refused == 1 ? "result" : "results", view.host,
                           refused == 1 ? "it" : "them", why ? " (" + *why + ")" : "")});
}

// Adds one chunk's answer to the sections, which already hold what earlier chunks gave. Totals add
// up and items are appended, so it must run once for each chunk.
void read_github_chunk(const PartialAnswer& answer, const GithubView& view, const PrTarget& account,
                       const std::optional<std::vector<std::string>>& projects, std::vector<InboxSection>& sections) {
  const Json& data = answer.data;
  for (InboxSection& section : sections) {
    note_refused(answer, view, section);
    const Json found = data.is_object() ? data.value(section.id, Json()) : Json();
    const Json count = found.is_object() ? found.value("issueCount", Json()) : Json();
    // A count that is missing, negative or not a whole number becomes 0; the sign is checked
    // before the unsigned read, which would turn -1 into a huge total.
    uint64_t issues = count.is_number_unsigned() || (count.is_number_integer() && count.get<int64_t>() >= 0)
                          ? count.get<uint64_t>()
                          : 0;
    section.total += issues;
    if (!found.is_object() || !found.contains("nodes") || !found["nodes"].is_array()) continue;
    const Json& nodes = found["nodes"];
    for (const Json& node : nodes) {
      auto item = github_parse_pr_summary(node, account.account.host, account.account.id);
      if (!item || !passes(projects, *item)) continue;
      // A pull request found again, in this chunk or an earlier one, is listed once in its
      // section. It may still appear in another section.
      bool known = std::ranges::any_of(section.items, [&](const PrSummary& s) { return s.key == item->key; });
      if (!known) section.items.push_back(std::move(*item));
    }
    // With 73 matches and 50 nodes the section is truncated. Nodes are counted before any are
    // filtered out, and the flag is never reset, so one cut chunk marks the section for good.
    if (nodes.size() < issues) section.truncated = true;
  }
}

}  // namespace

ForgeResult<std::vector<InboxSection>> load_github_inbox(ForgeState& state, const PrTarget& account,
                                                         const std::optional<std::vector<std::string>>& projects) {
  auto sections = empty_inbox_sections();
  // Without a project list a single chunk with an empty filter searches everything the account can
  // see.
  std::vector<std::string> chunks = {""};
  if (projects) chunks = github_search_repo_filters(*projects);
  GithubView view = github_view(state, account);
  // Each search is the whole of its section: an error at one fails the inbox, one below it hides a result.
  std::vector<std::string> searches;
  for (const auto& section : sections) searches.push_back("/" + section.id);
  // These are views into the strings of searches, which must therefore stay alive and unchanged
  // until the last chunk is read.
  std::vector<std::string_view> needed(searches.begin(), searches.end());
  for (const std::string& chunk : chunks) {
    Json variables = github_inbox_variables(chunk);
    auto data = github_graphql_partial(view, github_inbox_document(true), variables, needed);
    // Asked again without the comment totals only when the error is about them. The choice is made
    // anew for each chunk, and another error fails the whole inbox.
    if (!data && github_refuses_total_comments(data.error()))
      data = github_graphql_partial(view, github_inbox_document(false), variables, needed);
    if (!data) return std::unexpected(data.error());
    read_github_chunk(*data, view, account, projects, sections);
  }
  return sections;
}

// Each search is given its section's id as alias, which is how read_github_chunk finds it in the
// answer. The variables "$q0", "$q1" and so on must match the names made by
// github_inbox_variables.
std::string github_inbox_document(bool with_total_comments) {
  const auto& ids = inbox_section_ids();
  std::string text = "query(";
  for (size_t i = 0; i < ids.size(); ++i) text += fmt::format("{}$q{}: String!", i == 0 ? "" : ", ", i);
  text += ") {\n";
  for (size_t i = 0; i < ids.size(); ++i) {
    text += fmt::format(
        "  {}: search(query: $q{}, type: ISSUE, first: 50) {{ issueCount nodes {{ ... on PullRequest {{ ...PR }} }} "
        "}}\n",
        ids[i], i);
  }
  return text + "}" + github_pr_fragment(with_total_comments);
}

Json github_inbox_variables(std::string_view chunk) {
  Json variables = Json::object();
  for (size_t i = 0; i < std::size(kQualifiers); ++i) {
    // The chunk is joined on without a space, so a filter that is not empty has to begin with one.
    variables[fmt::format("q{}", i)] = fmt::format("{} sort:updated-desc{}", kQualifiers[i], chunk);
  }
  return variables;
}

}  // namespace q7::forge
