// What each kind of code host offers and where its REST addresses live.
//
// Capabilities are a fixed table per kind (Gitea and Forgejo adjusted by the features probed on the server);
// the pull request view offers only what they allow and uses the host's words. The address builders check a
// project path's form before an address is made: page text never reaches a request path unchecked, and every
// segment taken from it is percent-encoded. Each host builds its own addresses in its folder, most of them from
// `owner_name_url`. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "forge/core/records_internal.h"
#include "forge/core/text_internal.h"
#include "forge/forge.h"

namespace q7::forge {

struct ForgeAccount;

/// ("Comment", comment), ("Approve", approve), (`third`, requestChanges).
std::vector<Verdict> standard_verdicts(std::string_view third);
/// The fixed record of a kind.
PrCapabilities host_capabilities(ForgeKind kind);
/// The fixed record of the account's kind, adjusted by the server's review features where its row says how.
PrCapabilities capabilities_for_host(const ForgeAccount& account);

/// "<API base of kind at host><middle><owner>/<name>", both segments percent-encoded; failure bad `message`
/// unless the project is exactly owner/name, then the host's own failure.
ForgeResult<std::string> owner_name_url(ForgeKind kind, std::string_view host, std::string_view project,
                                        std::string_view message, std::string_view middle);
/// "<repo>/pulls/<number>", the pull request's address on the hosts that share GitHub's REST paths; the
/// failure of `repo` as it stands.
ForgeResult<std::string> pulls_url(ForgeResult<std::string> repo, uint64_t number);

}  // namespace q7::forge
