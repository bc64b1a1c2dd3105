// The text view as the body of a request to the interface's own origin (q7app://app/fs/text-view?root=…&path=…):
// the editor reads a large file's text without its being escaped into a JSON answer and parsed again in the page.
//
// The answer is the one `fs_read_text_view` gives for the same root and path with no `maxBytes`: the text as a
// UTF-8 body, its other members as headers (X-Q7-Encoding, X-Q7-Truncated, X-Q7-Total-Bytes, X-Q7-Editable), the
// same refusals and error texts as the body of a 403 (root not open nor granted) or 422 answer; 400 for a query
// without both members, 405 for a method but GET. Safety: the path is served on the interface's origin only (the
// shell's interface route), so only the interface's own scripts can read an answer; a request that names another
// origin is refused, every answer carries "nosniff" and the same-origin resource policy (no other page may load
// it as a script, style or picture), and nothing is cached.
//
// Threads: no state of its own. The `handle_` functions return at once and answer from the blocking pool.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "project/app_state.h"
#include "shell/shell.h"

namespace q7 {

inline constexpr std::string_view kTextViewRoute = "/fs/text-view";

struct TextViewQuery {
  std::string root;
  std::string path;
};
/// "root" and "path" from the query (percent-encoded, "+" taken as it is); none when either is missing or not
/// UTF-8, or holds a NUL.
std::optional<TextViewQuery> read_text_view_query(std::string_view uri);

/// The answer to `request`. Blocks on the file system.
SchemeResponse serve_text_view(const AppState& app, const SchemeRequest& request);

void handle_text_view_request(const AppState& app, SchemeRequest request, SchemeResponder respond);

/// The old side of a file's whole diff (q7app://app/git/base-file?root=…&repo=…&path=…&side=index|head): the
/// bytes of `path` (relative to the repository `repo` of the open project `root`) as the index or the last
/// commit keeps them, as the body, so that the git view shows a large diff while git still compares the sides.
/// The same origin, method and caching rules as the text view; 403 for a root that is not open, 422 when the
/// repository or the file is not there or holds more than the text view's limit, 400 for a bad query.
inline constexpr std::string_view kBaseFileRoute = "/git/base-file";

SchemeResponse serve_base_file(const AppState& app, const SchemeRequest& request);

void handle_base_file_request(const AppState& app, SchemeRequest request, SchemeResponder respond);

}  // namespace q7
