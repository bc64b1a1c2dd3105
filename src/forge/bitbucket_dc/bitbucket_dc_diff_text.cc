// Bitbucket Data Center's structured diff answer written as git's unified diff text, and whether the server cut
// it short. Pure functions over the parsed answer (the diff benchmark builds this file alone).
#include <fmt/format.h>

#include "forge/bitbucket_dc/bitbucket_dc_internal.h"

namespace q7::forge {
namespace {

const Json* bbdc_diff_member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

const Json& bbdc_diff_array(const Json& object, const char* key) {
  static const Json empty = Json::array();
  const Json* found = bbdc_diff_member(object, key);
  return found != nullptr && found->is_array() ? *found : empty;
}

bool bbdc_diff_marked(const Json& object) {
  const Json* mark = bbdc_diff_member(object, "truncated");
  return mark != nullptr && *mark == Json(true);
}

// The text at "<key>/toString".
std::optional<std::string_view> bbdc_diff_path(const Json& diff, const char* key) {
  const Json* side = bbdc_diff_member(diff, key);
  if (side == nullptr) return std::nullopt;
  const Json* text = bbdc_diff_member(*side, "toString");
  if (text == nullptr || !text->is_string()) return std::nullopt;
  return std::string_view(text->get_ref<const std::string&>());
}

uint64_t bbdc_hunk_number(const Json& hunk, const char* key) {
  const Json* value = bbdc_diff_member(hunk, key);
  if (value == nullptr || !value->is_number_integer()) return 0;
  if (!value->is_number_unsigned() && value->get<int64_t>() < 0) return 0;
  return value->get<uint64_t>();
}

void bbdc_append_line(std::string& out, std::string_view a, std::string_view b = {}, std::string_view c = {}) {
  out.append(a).append(b).append(c).push_back('\n');
}

void bbdc_append_hunks(std::string& out, const Json& hunks) {
  for (const auto& hunk : hunks) {
    fmt::format_to(std::back_inserter(out), "@@ -{},{} +{},{} @@\n", bbdc_hunk_number(hunk, "sourceLine"),
                   bbdc_hunk_number(hunk, "sourceSpan"), bbdc_hunk_number(hunk, "destinationLine"),
                   bbdc_hunk_number(hunk, "destinationSpan"));
    for (const auto& segment : bbdc_diff_array(hunk, "segments")) {
      char prefix = ' ';
      if (const Json* type = bbdc_diff_member(segment, "type"); type != nullptr && type->is_string()) {
        const auto& text = type->get_ref<const std::string&>();
        prefix = text == "REMOVED" ? '-' : text == "ADDED" ? '+' : ' ';
      }
      for (const auto& line : bbdc_diff_array(segment, "lines")) {
        out.push_back(prefix);
        if (const Json* text = bbdc_diff_member(line, "line"); text != nullptr && text->is_string()) {
          out.append(text->get_ref<const std::string&>());
        }
        out.push_back('\n');
      }
    }
  }
}

}  // namespace

std::string bbdc_diff_to_text(const Json& answer) {
  std::string out;
  for (const auto& diff : bbdc_diff_array(answer, "diffs")) {
    auto old_path = bbdc_diff_path(diff, "source");
    auto new_path = bbdc_diff_path(diff, "destination");
    if (!old_path && !new_path) continue;
    std::string_view old_name = old_path.value_or(*new_path);
    std::string_view new_name = new_path.value_or(*old_path);
    bbdc_append_line(out, "diff --git a/", old_name, std::string(" b/").append(new_name));
    if (!old_path) {
      bbdc_append_line(out, "new file mode 100644");
    } else if (!new_path) {
      bbdc_append_line(out, "deleted file mode 100644");
    } else if (old_name != new_name) {
      bbdc_append_line(out, "rename from ", old_name);
      bbdc_append_line(out, "rename to ", new_name);
    }
    std::string old_label = old_path ? "a/" + std::string(*old_path) : "/dev/null";
    std::string new_label = new_path ? "b/" + std::string(*new_path) : "/dev/null";
    if (const Json* binary = bbdc_diff_member(diff, "binary"); binary != nullptr && *binary == Json(true)) {
      bbdc_append_line(out, fmt::format("Binary files {} and {} differ", old_label, new_label));
      continue;
    }
    const Json& hunks = bbdc_diff_array(diff, "hunks");
    if (hunks.empty()) continue;
    bbdc_append_line(out, "--- ", old_label);
    bbdc_append_line(out, "+++ ", new_label);
    bbdc_append_hunks(out, hunks);
  }
  return out;
}

bool bbdc_diff_truncated(const Json& answer) {
  if (bbdc_diff_marked(answer)) return true;
  for (const auto& diff : bbdc_diff_array(answer, "diffs")) {
    if (bbdc_diff_marked(diff)) return true;
    for (const auto& hunk : bbdc_diff_array(diff, "hunks")) {
      if (bbdc_diff_marked(hunk)) return true;
      for (const auto& segment : bbdc_diff_array(hunk, "segments")) {
        if (bbdc_diff_marked(segment)) return true;
      }
    }
  }
  return false;
}

}  // namespace q7::forge
