// Folder browser/page: what runs in a tab's page and what the core reads back from it: the page helper and
// its channel (this header, page_message.cc), the page-world scripts (page_world.h), the window and dictation
// keys a page passes back, find in page and the pickers, reader view with the saved archives it reads
// (web_archive.h, mhtml.h), and the browser table's page-tool commands.
// Threads: the script builders and readers are pure; the commands follow core/command.h.
//
// The page helper: the document-start script of every browser tab, assembled per tab from a fixed template.
//
// It gives the host a private channel with the page: the page posts envelopes {n, t, …} over the tab's "ipc"
// handler, and the host calls operations through `window.__q7agent(nonce, id, op, args)`, which answers
// "denied" for another nonce and otherwise "queued", then posts one "res" envelope. The host runs it in an
// isolated script world, so the page's own scripts can neither call it nor read the nonce. Threads: pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "browser/data/records.h"

namespace q7::browser {

/// The spots of the template: the wrapped agent page model and the frame-path function go in whole; in the text
/// around them the nonce (verbatim: hexadecimal only), the scope's JSON text or null, whether the page is a
/// browser tab (not a web app's page), and the passkey mode ("observe") are replaced once, in this order.
std::string assemble_page_helper(std::string_view nonce, const std::optional<NavScope>& scope, bool browser_tab);

/// The helper of a tab's sub-frames (the top frame's helper is `assemble_page_helper`'s, for the top frame only):
/// it answers the host's frame calls and reports a sub-frame's camera hints and unsent text, its messages carrying
/// `secret` (`frame_helper_secret`) instead of the tab's nonce, so a frame of another site never holds the nonce.
/// Injected in every frame, it does nothing in the top one.
std::string assemble_frame_helper(std::string_view secret);

/// The page-world script of every frame: in a sub-frame, `getUserMedia` first fires "q7permhint-<a><v>" (a, v:
/// 1 when audio or video is asked) at the frame's window, which the helper there forwards with the frame's
/// origin. The event carries nothing else; the page can forge it only for its own frame.
std::string_view permission_hint_script();

/// The agent page model's script (agent/model/*.js joined in order), as compiled in.
std::string_view agent_model_script();

/// The helper's files as compiled in: page_helper.js (the template with its spots), page_helper_frame.js (the
/// sub-frames' part) and permission_hint.js.
std::string_view page_helper_template();
std::string_view page_helper_frame_part();
std::string_view permission_hint_text();

/// The agent page model wrapped so that it defines `Q7_AGENT` inside the helper: its code goes in as the text of a
/// function the helper compiles at the model's first call.
std::string wrapped_agent_model();

}  // namespace q7::browser
