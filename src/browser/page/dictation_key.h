// The dictation shortcut as tab pages know it: while a page has the keyboard, its helper keeps the shortcut's
// presses from the page and hands them back, so dictation starts and stops from inside a tab too. Only
// modifier names, key codes and flags travel, never the characters the user types.
//
// Threads: pure; `DictationKeyState` lives in the engine's tables under the browser state's lock.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "util/json.h"

namespace q7::browser {

/// The shortcut: `kind` "key" (a key with modifiers), "lone" (one modifier alone) or "chord" (modifiers only).
/// `esc`: the registering window runs a dictation, so Escape is to be handed back as well.
struct DictationKey {
  std::string kind;
  std::string code;
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool meta = false;
  bool esc = false;
  bool operator==(const DictationKey&) const = default;
};

/// "chord" with an empty code, or "key"/"lone" with a code of 1 to 32 ASCII letters and digits.
bool is_dictation_shortcut(const DictationKey& key);

/// Reads the `key` argument: an object {kind, code, ctrl, alt, shift, meta, esc?} (unknown members skipped) or
/// an array of six or seven values in that order; null gives none. Errors name the field ("missing field
/// `code`", "`ctrl` is not a boolean", "not a dictation key record"); validity is not checked here.
std::expected<std::optional<DictationKey>, std::string> read_dictation_key(const Json& value);

/// What the browser keeps of the shortcut.
struct DictationKeyState {
  std::optional<DictationKey> key;
  std::set<std::string> esc_views;  // labels of the callers whose last shortcut had `esc` set
  OrderedJson last_sent;            // the value pages were last given; null until one was sent
};

/// Stores a new shortcut for the caller `label`: the label joins the Escape set when the key has `esc`, else
/// leaves it. Answers the value to hand to pages, or none when it equals the one they have.
std::optional<OrderedJson> store_dictation_key(DictationKeyState& state, const std::string& label,
                                               std::optional<DictationKey> key);

/// Drops `label` from the Escape set (its window or tab went away); the new value when that changed it.
std::optional<OrderedJson> drop_dictation_escape(DictationKeyState& state, const std::string& label);

/// The page form: null without a shortcut, else {kind, code, ctrl, alt, shift, meta, esc} with `esc` true
/// while the Escape set is not empty; none when it equals `last_sent` (which then takes the new value).
std::optional<OrderedJson> serialize_dictation_key(DictationKeyState& state);

/// The line that hands the page form to a tab's page helper (op "dictationKey", call id 0, no answer awaited).
std::string dictation_key_script(std::string_view nonce, const OrderedJson& value);

/// A key report of a page (`dictation` message fields) as the interface gets it, or none when it does not
/// pass: `e` "down", "up" or "blur"; `code` at most 32 ASCII letters and digits; `key` empty or one of "Alt",
/// "Meta", "Shift", "Escape", "Control". The answer holds e, code, key, letter, ctrl, alt, shift, meta, repeat.
std::optional<OrderedJson> checked_dictation_report(const Json& fields);

/// The answer of `browser_dictation_target` from the page's: {prev, frame} when the page found an editable
/// focus (`editable` true), `prev` cut to its first character; null otherwise.
OrderedJson dictation_target_answer(const Json& page);

}  // namespace q7::browser
