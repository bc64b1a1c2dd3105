#include "browser/data/replies.h"

#include "browser/data/record_io.h"
#include "core/clock.h"

namespace q7::browser {

uint64_t now_unix_ms() {
  auto ms = unix_millis_now();
  return ms < 0 ? 0 : uint64_t(ms);
}

std::string to_json_opt_string(const std::optional<std::string>& text) {
  if (!text) return "null";
  std::string out;
  append_json_string(out, *text);
  return out;
}

std::string to_json_find_result(uint64_t count, bool found) {
  std::string out;
  ObjectWriter w(out);
  w.flag("found", found);
  w.integer("count", count);
  return out;
}

std::string to_json_tab_info(const TabInfo& tab) { return tab_info_text(tab); }

std::string to_json_u64(uint64_t value) { return std::to_string(value); }

}  // namespace q7::browser
