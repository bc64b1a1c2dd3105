// The document-start scripts of a browser tab. Internal to the GTK tab host.
#pragma once

#include <string>
#include <string_view>

namespace q7 {

/// The isolated world that holds the page helper and its channel.
inline constexpr const char* kHelperWorld = "q7agent";

/// The page helper: installs `window.__q7agent(nonce, id, op, args)` in the isolated world. A call with another
/// nonce answers "denied"; a taken call answers "queued", runs the op in a later microtask and posts one `res`
/// message, with the nonce, over the "ipc" handler.
std::string page_helper_script(std::string_view nonce_json);

}  // namespace q7
