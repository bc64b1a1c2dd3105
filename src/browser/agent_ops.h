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

/// The items of a comma-separated text, trimmed, lower-cased (ASCII letters) and without empty ones.
std::vector<std::string> lower_list_items(std::string_view text);

}  // namespace q7::browser
