/*
 * Keeps window placements in an ordered JSON object held in memory, loaded once from disk and
 * written back on request. Loading passes each entry through a reader and a writer, so what stays
 * in memory has one normal shape, and lookups use the same reader. Storing changes memory alone;
 * the caller must save afterwards for it to reach the file.
 */
#include "shell/window_placement.h"

#include <cmath>

#include "util/files.h"
#include "util/log.h"

namespace q7 {
namespace {

std::optional<WindowPlacement> read_placement(const OrderedJson& value) {
  if (!value.is_object()) return std::nullopt;
  auto number = [&](const char* key) -> std::optional<double> {
    auto found = value.find(key);
    if (found == value.end() || !found->is_number()) return std::nullopt;
    double n = found->get<double>();
    return std::isfinite(n) ? std::optional(n) : std::nullopt;
  };
  WindowPlacement placement;
  auto width = number("width");
  auto height = number("height");
  if (!width || !height || *width <= 0 || *height <= 0) return std::nullopt;
  placement.width = *width;
  placement.height = *height;
  placement.x = number("x");
  placement.y = number("y");
  // Half a position is no use, so an x without a y, or the reverse, drops both and the size still
  // counts.
  if (placement.x.has_value() != placement.y.has_value()) placement.x = placement.y = std::nullopt;
  if (auto maximized = value.find("maximized"); maximized != value.end()) {
    // A wrongly typed flag rejects the whole entry, while a non-numeric x merely counts as
    // unknown.
    if (!maximized->is_boolean()) return std::nullopt;
    placement.maximized = maximized->get<bool>();
  }
  return placement;
}

OrderedJson write_placement(const WindowPlacement& placement) {
  OrderedJson value = OrderedJson::object();
  value["width"] = placement.width;
  value["height"] = placement.height;
  if (placement.x && placement.y) {
    value["x"] = *placement.x;
    value["y"] = *placement.y;
  }
  value["maximized"] = placement.maximized;
  return value;
}

}  // namespace

WindowPlacementStore::WindowPlacementStore(std::filesystem::path file) : file_(std::move(file)) {
  auto text = read_file(file_);
  if (!text) {
    // A missing file is the normal first run and stays silent.
    if (text.error().code != ErrorCode::kNotFound) log("q7: cannot read {}: {}", file_.string(), text.error().text());
    return;
  }
  auto parsed = parse_ordered_json(*text);
  if (!parsed || !parsed->is_object()) {
    (void)set_aside_unreadable(file_, file_.string() + " is not a window state file");
    return;
  }
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    // Rewriting the parsed placement drops keys that the store does not know.
    if (auto placement = read_placement(it.value())) entries_[it.key()] = write_placement(*placement);
  }
}

std::optional<WindowPlacement> WindowPlacementStore::find(std::string_view label) const {
  auto found = entries_.find(std::string(label));
  if (found == entries_.end()) return std::nullopt;
  return read_placement(*found);
}

void WindowPlacementStore::put(const std::string& label, const WindowPlacement& placement) {
  // Erasing first moves a known label to the end and frees its slot: with 64 labels stored,
  // updating one leaves 63, so no other label is evicted. The loop also shrinks an oversized
  // loaded file, since loading applies no limit.
  entries_.erase(label);
  while (entries_.size() >= kMaxWindows) entries_.erase(entries_.begin());
  entries_[label] = write_placement(placement);
}

Result<void> WindowPlacementStore::save() const { return atomic_write_file(file_, entries_.dump(2) + "\n"); }

}  // namespace q7
