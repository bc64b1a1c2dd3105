/*
 * Moves screenshot marks from a frame's viewport to the page's, and splits comma-separated words.
 * Marks climb one iframe at a time: each climb shifts them into the iframe's shown part, drops
 * those wholly outside it, then shifts them back, both through the same offset step. Bad input
 * gives an empty or shorter result, not an error.
 */
#include "browser/agent/agent_ops.h"

#include <cmath>

namespace q7::browser {

Json offset_marks_into_view(const Json& marks, double dx, double dy, double width, double height) {
  Json out = Json::array();
  if (!marks.is_array()) return out;
  for (const auto& mark : marks) {
    if (!mark.is_object()) continue;
    auto box = mark.find("box");
    if (box == mark.end() || !box->is_array()) continue;
    std::vector<double> numbers;
    for (const auto& n : *box) {
      if (n.is_number()) numbers.push_back(n.get<double>());
    }
    if (numbers.size() != 4) continue;
    double x = numbers[0] + dx, y = numbers[1] + dy, w = numbers[2], h = numbers[3];
    // The cut uses the unrounded box, and touching an edge counts as outside: with width 300, a
    // mark at x 300 goes, while one at 299.6 stays and is reported at 300. A kept box is not
    // trimmed.
    if (x + w <= 0 || y + h <= 0 || (width > 0 && x >= width) || (height > 0 && y >= height)) continue;
    auto rounded = [](double v) { return std::isfinite(v) ? Json(std::round(v)) : Json(); };
    Json moved = mark;
    moved["box"] = Json::array({rounded(x), rounded(y), w, h});
    out.push_back(std::move(moved));
  }
  return out;
}

Json carry_marks_up(const Json& marks, const std::vector<FramePlace>& places) {
  Json carried = marks.is_array() ? marks : Json::array();
  for (const auto& place : places) {
    if (!(place.width > 0 && place.height > 0)) return Json::array();
    // Into the shown part's own units, cut there, then back to the viewport's.
    carried = offset_marks_into_view(carried, place.x - place.left, place.y - place.top, place.width, place.height);
    // With x 80 and left 100, a mark at 50 becomes 30 inside the shown part, then 130, which is 50
    // + 80.
    carried = offset_marks_into_view(carried, place.left, place.top, 0, 0);
  }
  return carried;
}

std::vector<std::string> lower_list_items(std::string_view text) {
  std::vector<std::string> items;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (true) {
    auto comma = text.find(',');
    auto item = text.substr(0, comma);
    while (!item.empty() && blank(item.front())) item.remove_prefix(1);
    while (!item.empty() && blank(item.back())) item.remove_suffix(1);
    if (!item.empty()) {
      std::string lowered(item);
      for (auto& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      items.push_back(std::move(lowered));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return items;
}

}  // namespace q7::browser
