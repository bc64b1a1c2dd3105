// Small pure operations the browser agent's actions share: the placing of a frame's screenshot marks onto the
// page, and the reading of a comma-separated list of words.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace q7::browser {

/// The marks (objects with `box` [x, y, w, h] in CSS px) that stay visible once moved by (dx, dy) into a
/// viewport of `width` × `height` (0: unknown, nothing is cut on that side), in their order, each box moved and
/// its position rounded half away from zero. Marks without a four-number box are dropped.
Json offset_marks_into_view(const Json& marks, double dx, double dy, double width, double height);

/// Where an iframe shows its frame in the viewport of the page it sits in (through that page's frames of the
/// same site): the frame's origin, and the part of the viewport the iframe covers.
struct FramePlace {
  double x = 0, y = 0;
  double left = 0, top = 0, width = 0, height = 0;
};
/// A frame's marks (boxes in its own viewport) carried up through `places`, the frame's own iframe first and the
/// page's last: at each step moved by the iframe's origin, and kept only when they meet the part it shows.
Json carry_marks_up(const Json& marks, const std::vector<FramePlace>& places);

/// The items of a comma-separated text, trimmed, lower-cased (ASCII letters) and without empty ones.
std::vector<std::string> lower_list_items(std::string_view text);

}  // namespace q7::browser
