// The pull-request lists of the hosts that page by number (Gitea and Forgejo, Bitbucket Cloud, Bitbucket Data
// Center, Azure DevOps): the checks every such list makes before a request. Each host's road, with the state
// words it sends and the page it answers, is in that host's own file; its row of the host table points at it.
//
// Threads: blocks on requests (call off the main thread).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "forge/core/pulls_internal.h"

namespace q7::forge {

/// Where a numbered list starts: the page of the cursor and the project as the kind's key rule reads it.
struct NumberedListStart {
  uint32_t page = 1;
  std::string project;
};
/// The cursor ("{page}", 1 to 20, else bad "invalid page"), then the project: "{host}/{project}#1" must pass
/// the key rule of the account's kind, else bad "invalid project".
ForgeResult<NumberedListStart> start_numbered_list(const PrTarget& target, const PrListRequest& request);

/// Results the host refused (elements of its list that are not objects) are left out of the page, and its notes
/// say how many.
void note_refused_results(PrListPage& page, std::string_view host, size_t refused);
/// One numbered page of a list the host answers as a bare array, searched as text and filtered by login: the
/// summaries `summary_of` gives (an entry it passes over still counts towards a full page), and the next cursor.
ForgeResult<PrListPage> read_array_list_page(ForgeState& state, const PrTarget& target, const std::string& url,
                                             uint32_t page,
                                             const std::function<std::optional<PrSummary>(const Json&)>& summary_of);
/// One numbered page of a list the host answers as an object (the Bitbucket kinds), searched as text and filtered
/// by "me": the summaries `summary_of` gives of its "/values", and the next cursor when `has_more` reads one in
/// the answer and fewer than 20 pages were read. A `url` that does not parse is bad "invalid project".
ForgeResult<PrListPage> read_values_list_page(ForgeState& state, const PrTarget& target, const std::string& url,
                                              uint32_t page,
                                              const std::function<std::optional<PrSummary>(const Json&)>& summary_of,
                                              bool (*has_more)(const Json& answer));

}  // namespace q7::forge
