// A reader of the tab record's text form, for tests: the desktop hands tabs on as values and never reads the
// record back, so the reader lives here, where it checks the writer (what it writes reads back as the record)
// and turns the engine's answers into records for expectations.
#pragma once

#include <optional>
#include <string_view>

#include "browser/data/records.h"

namespace q7::browser {

Result<AgentState> agent_state_from_value(const Json& value);
Result<std::optional<PageDialog>> optional_page_dialog_from_value(const Json& value);
Result<std::optional<Emulation>> optional_emulation_from_value(const Json& value);
Result<std::optional<PasskeyNotice>> optional_passkey_notice_from_value(const Json& value);
/// One record from its JSON value (object or array form).
Result<TabInfo> tab_info_from_value(const Json& value);
/// One record from its JSON text: parsed whole (duplicate keys, trailing text and depth refused), then read.
Result<TabInfo> tab_info_from_text(std::string_view text);

}  // namespace q7::browser
