// The prototype scheme q7proto: one static page, the prototype shell (q7proto://localhost/shell/v1).
//
// The interface frames the shell and posts it HTML documents; the shell shows each in a sandboxed child frame
// through srcdoc (so the child inherits the shell's policy, sent as a header here), double-buffered: the shown
// frame stays until the new one has loaded. Messages, all with target origin "*":
//   shell -> parent  {type:"q7-shell-ready", v:1}                      once, at start
//   parent -> shell  {type:"q7-shell-doc", html, rev, scheme}          a document to show (rev finite)
//   shell -> parent  {type:"q7-shell-loaded", rev}                     that document loaded and replaced the last
// Messages from any window but the parent, or of another shape, are ignored.
//
// Threads: no state; answers at once on the calling thread.
#pragma once

#include <string_view>

#include "shell/shell.h"

namespace q7 {

inline constexpr std::string_view kProtoScheme = "q7proto";
inline constexpr std::string_view kProtoShellCsp =
    "default-src 'none'; script-src 'unsafe-inline' 'unsafe-eval' blob: data: https:; style-src 'unsafe-inline' "
    "blob: data: https:; img-src data: blob: https: http:; font-src data: https:; media-src data: blob: https:; "
    "connect-src https: http://localhost:* ws://localhost:*; frame-src blob: data: about: https:; object-src "
    "'none'; base-uri 'none'";

/// The shell page, UTF-8 HTML.
std::string_view proto_shell_page();

/// GET or HEAD of "/shell/v1" (query ignored): 200 with the page (no body for HEAD); another path: 404;
/// another method: 405 (before the path is looked at).
SchemeResponse answer_proto_request(const SchemeRequest& request);

}  // namespace q7
