// The frame of the numbered-page lists.
#include <fmt/format.h>

#include "forge/core/pr_list_pages_internal.h"

namespace q7::forge {

ForgeResult<NumberedListStart> start_numbered_list(const PrTarget& target, const PrListRequest& request) {
  auto page = parse_page_token(request.cursor);
  if (!page) return std::unexpected(page.error());
  auto key = parse_pr_key(fmt::format("{}/{}#1", target.account.host, request.project));
  if (!key) return std::unexpected(ForgeError::bad("invalid project"));
  return NumberedListStart{.page = *page, .project = key->project};
}

}  // namespace q7::forge
