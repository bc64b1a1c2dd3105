// How a window is built: the record the configuration lists and the window shell opens.
#pragma once

#include <optional>
#include <string>

namespace q7 {

/// How a window is built. Sizes and positions are logical pixels.
struct WindowOptions {
  std::string label;
  /// The page: a path of the built-in interface ("index.html") or an absolute address.
  std::string page = "index.html";
  std::string title = "q7";
  double width = 1440;
  double height = 900;
  double min_width = 640;
  double min_height = 480;
  std::optional<double> x;
  std::optional<double> y;
  bool visible = true;
  bool focus = true;
  bool resizable = true;
  bool decorations = true;
  bool maximized = false;
  bool fullscreen = false;
};

}  // namespace q7
