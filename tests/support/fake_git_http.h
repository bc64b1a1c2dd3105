// Git's smart HTTP protocol on the fake code host: fetches and clones of "<fake>/<project>.git" are answered by
// `git http-backend` (run as a CGI program per request) from a bare repository, so a clone's remote can be both
// recognised as the fake host's repository and fetched from.
#pragma once

#include <filesystem>
#include <string>

#include "support/fake_forge.h"

namespace q7::test {

/// Serves the bare repository `bare` at "/<project>.git" ("acme/widgets" → "/acme/widgets.git") for fetching.
void serve_git_repository(FakeForge& fake, const std::string& project, const std::filesystem::path& bare);

}  // namespace q7::test
