// The desktop's browser other than q7: a page q7 cannot serve (a passkey sign-in) goes there.
// Threads: main thread (GIO's application registry and launching).
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace q7 {

/// Starts the desktop's handler of https addresses that is not `own_entry` (q7's own desktop entry) with `url`
/// as its argument: the default handler when that is another program, else the first other one the desktop
/// lists. No shell is involved. Errors: "no other browser found", the desktop's reason for a failed start.
std::expected<void, std::string> open_in_other_browser(std::string_view url, std::string_view own_entry);

}  // namespace q7
