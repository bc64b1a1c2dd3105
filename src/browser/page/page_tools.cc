#include "browser/page/page_tools.h"

#include "util/json.h"

namespace q7::browser {

// The match window.find selects is drawn as the page's selection, which is pale grey while the keyboard is in
// the find field outside the page: it is marked with a highlight of its own ("q7-find") as well.
std::string find_script(std::string_view query, bool backwards) {
  return std::string(find_in_page_function()) + "(" +
         Json(std::string(query)).dump(-1, ' ', false, Json::error_handler_t::replace) + "," +
         (backwards ? "true" : "false") + ")";
}

std::expected<FindResult, std::string> parse_find_answer(std::string_view text) {
  auto value = parse_json(text);
  if (!value) return std::unexpected(value.error().message);
  if (value->is_string()) {
    auto inner = parse_json(value->get<std::string>());
    if (!inner) return std::unexpected(inner.error().message);
    value = std::move(inner);
  }
  FindResult result;
  if (value->is_array() && value->size() >= 2) {
    if ((*value)[0].is_boolean()) result.found = (*value)[0].get<bool>();
    if ((*value)[1].is_number_unsigned() && (*value)[1].get<uint64_t>() <= UINT32_MAX) {
      result.count = static_cast<uint32_t>((*value)[1].get<uint64_t>());
    }
  }
  return result;
}

}  // namespace q7::browser
