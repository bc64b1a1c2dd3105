// The browser agent's action records: what an agent sends to `browser_agent` ({"action":"click","ref":"e3"} or
// ["click", null, "e3", ...]), read strictly into an `Action`, plus the small decisions the dispatcher makes
// from a record alone (its classes, its step text, its input mode, element refs and targets).
//
// The reader reads the fields of the action's row in the action table (action_table.h) in declared order with
// their kinds; object and array forms, the value kinds and every error text are shared. Unknown members are
// skipped. The classes and the step text are the row's too. Threads: pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace q7::browser {

/// One read record: the variant and every field (absent optional fields are null; defaults applied).
struct Action {
  size_t index = 0;
  std::string name;
  Json fields = Json::object();

  std::optional<std::string> text(std::string_view key) const;
  std::optional<bool> flag(std::string_view key) const;
  std::optional<uint64_t> unsigned_number(std::string_view key) const;
  /// The field's value, null when absent.
  const Json& value(std::string_view key) const;
  bool has(std::string_view key) const { return !value(key).is_null(); }
};

/// Reads a record; the error is the reader's bare text ("missing field `url`", "unknown variant `clik`, …").
std::expected<Action, std::string> action_from_value(const Json& value);
/// `action_from_value` with "bad action: " before a failure's text.
std::expected<Action, std::string> or_bad_action_error(const Json& value);

/// The request without its "action" and "tab" members; a value that is not an object gives an empty object.
Json strip_action_and_tab(const Json& request);

// ---- Classes of actions ----

/// A `find` that steps like the find bar (with `backwards`, or without a query and a role) rather than listing
/// elements.
bool is_find_bar(const Action& action);
bool action_allowed_on_popup(const Action& action);
bool action_blocked_by_dialog(const Action& action);
bool action_is_acting(const Action& action);
/// Whether the dispatcher wakes a sleeping tab before the action.
bool action_wakes_tab(const Action& action);

/// The short step text a tab's agent log shows for the action ("Click button “Go”"), or none.
std::optional<std::string> describe_agent_step(const Action& action);

// ---- Input modes ----

/// The native-input refusal of a host without trusted input.
std::string native_input_refusal();
enum class InputMode { kDom, kNative };
/// `input`: absent, "auto" and "dom" are in-page input; "native" is trusted input where the host has it
/// (`native`), refused elsewhere; other words name the choices.
std::expected<InputMode, std::string> parse_input_mode(const std::optional<std::string>& input, bool native = false);
enum class TypeMode { kDom, kKeys, kInsert, kPaste };
/// `type`'s `mode`: absent, "auto" and "dom" are in-page typing; "keys", "insert", "paste" need trusted input
/// (`native`) and are refused without it.
std::expected<TypeMode, std::string> parse_type_mode(const std::optional<std::string>& mode, bool native = false);

// ---- Refs and targets ----

/// "e12" (element), "f2" (frame) or "f2e3" (element of a frame); numbers of 1 to 9 digits within 32 bits.
struct AgentRef {
  std::optional<uint32_t> frame;
  std::optional<uint32_t> element;
  bool operator==(const AgentRef&) const = default;
};
std::optional<AgentRef> parse_agent_ref(std::string_view text);

/// The element target a value names: an object holding a non-null `ref`, `selector`, `text` or `role`, copied
/// with those of `ref`, `selector`, `text`, `role`, `name` it holds non-null; none otherwise.
std::optional<Json> parse_element_target(const Json& value);

/// The frame the element refs of an action's arguments point at (none: the page's own), with frame-prefixed
/// refs rewritten to their frame-local form. Whether that frame is known is the engine's to say.
std::expected<std::optional<uint32_t>, std::string> frame_of_action_args(Json& args);

/// Every element ref "e<n>" inside the value's strings written "f<frame>e<n>" (arrays and objects walked).
Json prefix_frame_refs_in_value(const Json& value, uint32_t frame);

/// The answer with `input` "dom" when it is an object; other values unchanged.
Json force_dom_input(Json answer);

/// null gives "", a text itself, anything else its JSON text without enclosing double quotes.
std::string value_as_text(const Json& value);

/// The nested action one field of a `fill` becomes: (action name, its arguments), or the refusal.
std::expected<std::pair<std::string, Json>, std::string> fill_step_for_field(std::string_view kind, const Json& field);

/// "t1.popup3" for a pop-up, else the fallback.
std::string popup_tab_id_or(bool popup, std::string_view parent, uint64_t number, std::string_view fallback);

}  // namespace q7::browser
