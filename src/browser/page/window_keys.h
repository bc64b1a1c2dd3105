// The shortcut tables of application windows that their browser tabs honour: while a page has the keyboard,
// the page helper catches the window's own chords and sends back the action's name. Threads: pure.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace q7::browser {

/// One window shortcut: the physical key, its modifiers and the window action's name (`k`); `soft` lets the
/// page have the chord first.
struct WinKey {
  std::string code;
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool meta = false;
  std::string k;
  bool soft = false;
  bool operator==(const WinKey&) const = default;
};

/// A code of 1 to 32 ASCII letters or digits, a name of 1 to 32 ASCII letters, digits or "-", and Control or
/// the Windows key held.
bool is_valid_window_key(const WinKey& key);

/// Reads the `keys` argument: an array of {code, ctrl, alt, shift, meta, k, soft?} (unknown members skipped).
/// Errors: the reader's text for a malformed entry; "not a window key table" for more than 256 entries or an
/// entry that is not a valid key.
std::expected<std::vector<WinKey>, std::string> read_window_keys(const Json& keys);

/// The table as pages get it: [{code, ctrl, alt, shift, meta, k, soft}, ...] in that member order.
std::string window_keys_json(const std::vector<WinKey>& keys);

/// The line that hands a table to a tab's page helper (its `windowKeys` operation; no answer awaited).
std::string window_keys_script(std::string_view nonce, const std::vector<WinKey>& keys);

}  // namespace q7::browser
