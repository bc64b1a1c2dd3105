// The frame of the numbered-page lists.
#include "forge/pulls/pr_list_pages_internal.h"

#include <fmt/format.h>


namespace q7::forge {

ForgeResult<NumberedListStart> start_numbered_list(const PrTarget& target, const PrListRequest& request) {
  auto page = parse_page_token(request.cursor);
  if (!page) return std::unexpected(page.error());
  auto key = parse_pr_key(fmt::format("{}/{}#1", target.account.host, request.project));
  if (!key) return std::unexpected(ForgeError::bad("invalid project"));
  return NumberedListStart{.page = *page, .project = key->project};
}

std::vector<std::string_view> list_state_values(ForgeKind kind, ListState state) {
  int at = static_cast<int>(state);
  switch (kind) {
    case ForgeKind::kGitea: {
      constexpr std::string_view kValues[] = {"open", "closed", "closed", "all"};
      return {kValues[at]};
    }
    case ForgeKind::kBitbucket:
      switch (state) {
        case ListState::kOpen: return {"OPEN"};
        case ListState::kClosed: return {"DECLINED", "SUPERSEDED"};
        case ListState::kMerged: return {"MERGED"};
        case ListState::kAll: return {"OPEN", "MERGED", "DECLINED", "SUPERSEDED"};
      }
      break;
    case ForgeKind::kBitbucketDc: {
      constexpr std::string_view kValues[] = {"OPEN", "DECLINED", "MERGED", "ALL"};
      return {kValues[at]};
    }
    case ForgeKind::kAzure: {
      constexpr std::string_view kValues[] = {"active", "abandoned", "completed", "all"};
      return {kValues[at]};
    }
    case ForgeKind::kGithub:
    case ForgeKind::kGitlab: break;
  }
  return {};
}

PrListPage numbered_list_page(ForgeKind kind) {
  switch (kind) {
    case ForgeKind::kAzure: return {.querySyntax = "none", .authorFilter = "me"};
    case ForgeKind::kBitbucket:
    case ForgeKind::kBitbucketDc: return {.querySyntax = "text", .authorFilter = "me"};
    default: return {.querySyntax = "text", .authorFilter = "login"};
  }
}

}  // namespace q7::forge
