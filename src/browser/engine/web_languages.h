// The languages a tab's web context prefers, from the desktop's locale names. Threads: pure.
#pragma once

#include <string>
#include <vector>

namespace q7::browser {

/// The language tags of `locale_names` (as the system lists them, most wanted first: "de_AT.UTF-8", "de_AT",
/// "de", "C"), each as a BCP 47 tag ("de-AT"), once each, in order. A name that is no language ("C", "POSIX",
/// anything not shaped as a tag) is left out; when none is left, "en-US", so a page always reads a valid tag.
std::vector<std::string> web_languages(const std::vector<std::string>& locale_names);

}  // namespace q7::browser
